#pragma once

#include <algorithm>
#include <chrono>

// When a poller tries again after failures: `first` after the first, then twice as long
// each time up to `most` between tries, for as long as the failure lasts. A success starts
// over. By default 1 s, 2, 4, 8 ... up to 30 s.
class CRetryBackoff {
public:
  using Clock = std::chrono::steady_clock;
  using Duration = std::chrono::milliseconds;
  static constexpr Duration kFirst{1000};
  static constexpr Duration kMost{30000};

  CRetryBackoff() = default;
  CRetryBackoff(Duration first, Duration most) : m_first(first), m_most(std::max(first, most)) {}

  // Returns true when this failure begins a failing spell (the first since a success).
  bool Failed(Clock::time_point now) {
    const bool first = m_failures == 0;
    m_delay = first ? m_first : std::min<Duration>(m_delay * 2, m_most);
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
    m_delay = Duration(0);
  }
  // Something says the peer is back: the next try is due now. The spell goes on, so a
  // try that fails all the same waits as long as the one before would have.
  void DueNow() { m_next = Clock::time_point{}; }
  bool Failing() const { return m_failures > 0; }
  bool Due(Clock::time_point now) const { return m_failures == 0 || now >= m_next; }
  Duration Delay() const { return m_delay; }
  Clock::time_point Next() const { return m_next; }

private:
  Duration m_first = kFirst;
  Duration m_most = kMost;
  int m_failures = 0;
  Duration m_delay{0};
  Clock::time_point m_next{};
};
