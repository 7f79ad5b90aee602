#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

// The one way back from the network threads to the GUI thread: closures over plain values
// (texts, rows, listings), run on the GUI thread in the order they were posted. The GUI
// learns of new work through a descriptor (an eventfd) that it watches with its event loop.
//
// A worker that produces faster than the window takes waits at kMaxPending, so a large site
// cannot make the process hold memory without bound; the wait ends when the GUI catches up
// or the worker is stopped (what it posts is then dropped).
class CGuiQueue {
public:
  static constexpr std::size_t kMaxPending = 20000;

  CGuiQueue();
  ~CGuiQueue();
  CGuiQueue(const CGuiQueue&) = delete;
  CGuiQueue& operator=(const CGuiQueue&) = delete;

  // Readable while something waits to be run.
  int NotifyFd() const { return m_fd; }
  // Any thread.
  void Post(std::function<void()> work);
  // GUI thread: runs what waits, for about `budget`; true when more is left.
  bool Drain(std::chrono::milliseconds budget);
  std::size_t Pending() const;

private:
  mutable std::mutex m_mutex;
  std::condition_variable m_room;
  std::deque<std::function<void()>> m_items;
  int m_fd = -1;
};
