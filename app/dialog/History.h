#pragma once

#include <cassert>
#include <chrono>
#include <cstddef>
#include <vector>

// The last values pushed, at most `capacity` of them, oldest first. A push beyond the
// capacity drops the oldest; the memory is taken once, when the ring is made, so however
// long the window runs its history costs the same.
template <typename T>
class CHistoryRing {
public:
  explicit CHistoryRing(std::size_t capacity) : m_slots(capacity) { assert(capacity > 0); }

  void Push(const T& value) {
    m_slots[(m_first + m_size) % m_slots.size()] = value;
    if (m_size < m_slots.size())
      ++m_size;
    else
      m_first = (m_first + 1) % m_slots.size();
  }
  void Clear() {
    m_first = 0;
    m_size = 0;
  }

  std::size_t Size() const { return m_size; }
  std::size_t Capacity() const { return m_slots.size(); }
  bool Empty() const { return m_size == 0; }
  // 0 is the oldest value held, Size() - 1 the newest.
  const T& operator[](std::size_t i) const {
    assert(i < m_size);
    return m_slots[(m_first + i) % m_slots.size()];
  }
  const T& Newest() const { return (*this)[m_size - 1]; }

  // The index of the first value for which `after` holds, or Size() when none does;
  // `after` must be false for the oldest values and true from some point on (a time
  // bound over values pushed in time order).
  template <typename Pred>
  std::size_t FirstWhere(Pred after) const {
    std::size_t low = 0, high = m_size;
    while (low < high) {
      const std::size_t mid = low + (high - low) / 2;
      if (after((*this)[mid]))
        high = mid;
      else
        low = mid + 1;
    }
    return low;
  }

private:
  std::vector<T> m_slots;
  std::size_t m_first = 0;
  std::size_t m_size = 0;
};

// One ping of the host in the field, as it came back to the window.
struct EchoSample {
  std::chrono::steady_clock::time_point at;
  double seconds = 0.0;  // the echo time; meaningless when lost
  bool lost = false;     // no echo came back (no answer in time, or no address to ask)
};

// One naming walk's end, as it came back to the window.
struct WalkSample {
  std::chrono::steady_clock::time_point at;
  double seconds = 0.0;  // how long the walk took
  int servers = 0;       // server bindings listed
  int deadServers = 0;   // ... of which did not answer
  bool outage = false;   // the naming service could not be listed
  bool complete = true;  // false: the walk's bound cut it short, its counts are partial
};
