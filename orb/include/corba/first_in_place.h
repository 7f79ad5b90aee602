// A list whose first element is kept in place and any more beside it, for lists that
// nearly always hold one (a reference's call targets, a name's components) and are made by
// the thousand, so that the usual one takes no block of its own.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace CORBA {

template <class T> class IT_FirstInPlace {
 public:
  void push_back(T value) {
    if (count_ == 0)
      first_ = std::move(value);
    else
      more_.push_back(std::move(value));
    ++count_;
  }
  void reserve(std::size_t n) {
    if (n > 1) more_.reserve(n - 1);
  }
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  const T& operator[](std::size_t i) const { return i == 0 ? first_ : more_[i - 1]; }

 private:
  std::size_t count_ = 0;
  T first_{};
  std::vector<T> more_;
};

}  // namespace CORBA
