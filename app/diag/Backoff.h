#pragma once

#include <algorithm>
#include <chrono>

// When a poller tries again after failures: 1 s after the first, then 2, 4, 8 ... up to
// 30 s between tries, for as long as the failure lasts. A success starts over.
class CRetryBackoff {
public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kFirst{1};
  static constexpr std::chrono::seconds kMost{30};

  // Returns true when this failure begins a failing spell (the first since a success).
  bool Failed(Clock::time_point now) {
    const bool first = m_failures == 0;
    m_delay = first ? kFirst : std::min<std::chrono::seconds>(m_delay * 2, kMost);
    ++m_failures;
    m_next = now + m_delay;
    return first;
  }
  // Returns true when this success ends a failing spell.
  bool Succeeded() {
    const bool recovered = m_failures > 0;
    Reset();
    return recovered;
  }
  void Reset() {
    m_failures = 0;
    m_delay = std::chrono::seconds(0);
  }
  bool Failing() const { return m_failures > 0; }
  bool Due(Clock::time_point now) const { return m_failures == 0 || now >= m_next; }
  std::chrono::seconds Delay() const { return m_delay; }

private:
  int m_failures = 0;
  std::chrono::seconds m_delay{0};
  Clock::time_point m_next{};
};
