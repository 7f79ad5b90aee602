// A list whose one element is kept in place and whose elements move to a block of their
// own only when there are more, for lists that nearly always hold one (a reference's call
// targets, a name's components) and are made by the thousand, so that the usual one takes
// no block. The elements lie side by side either way.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <utility>
#include <vector>

namespace CORBA {

template <class T> class IT_FirstInPlace {
 public:
  IT_FirstInPlace() = default;
  IT_FirstInPlace(std::initializer_list<T> values) {
    reserve(values.size());
    for (const T& value : values)
      push_back(value);
  }

  void push_back(T value) {
    if (count_ == 0) {
      first_ = std::move(value);
    } else {
      if (count_ == 1) {
        more_.reserve(2);
        more_.push_back(std::move(first_));
      }
      more_.push_back(std::move(value));
    }
    ++count_;
  }
  void reserve(std::size_t n) {
    if (n > 1) more_.reserve(n);
  }
  // Value-initialised elements are added; those past n are dropped.
  void resize(std::size_t n) {
    if (n <= 1) {
      if (count_ > 1) {
        if (n == 1) first_ = std::move(more_.front());
        more_.clear();
      }
      if (n == 1 && count_ == 0) first_ = T{};
    } else {
      if (count_ <= 1) {
        more_.clear();
        more_.reserve(n);
        if (count_ == 1) more_.push_back(std::move(first_));
      }
      more_.resize(n);
    }
    count_ = n;
  }
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  T* data() { return count_ > 1 ? more_.data() : &first_; }
  const T* data() const { return count_ > 1 ? more_.data() : &first_; }
  T* begin() { return data(); }
  T* end() { return data() + count_; }
  const T* begin() const { return data(); }
  const T* end() const { return data() + count_; }
  T& front() { return *data(); }
  const T& front() const { return *data(); }
  T& operator[](std::size_t i) { return data()[i]; }
  const T& operator[](std::size_t i) const { return data()[i]; }

 private:
  std::size_t count_ = 0;
  T first_{};  // the element while there is at most one
  std::vector<T> more_;  // all of them once there are more
};

}  // namespace CORBA
