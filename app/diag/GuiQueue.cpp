/*
 * Carries closures from worker threads to the GUI thread through a locked deque, with an eventfd
 * to wake the event loop. Post signals only when the queue was empty; Drain clears that signal,
 * runs closures in order, and signals again if its budget ends first. A full queue holds posters
 * back.
 */
#include "GuiQueue.h"

#include "corba/interrupt.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>

CGuiQueue::CGuiQueue() : m_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (m_fd < 0)
    throw std::runtime_error("cannot create the GUI queue's eventfd");
}

CGuiQueue::~CGuiQueue() { ::close(m_fd); }

void CGuiQueue::Post(std::function<void()> work) {
  std::unique_lock lock(m_mutex);
  // Waits in short steps, so that a stop of the posting worker is seen soon.
  while (m_items.size() >= kMaxPending) {
    // Looked at only while the queue is full; with room, a stopped worker's closure is still
    // queued.
    if (CORBA::IT_Interrupt::current()->interrupted())
      return;
    m_room.wait_for(lock, std::chrono::milliseconds(50));
  }
  const bool wasEmpty = m_items.empty();
  m_items.push_back(std::move(work));
  if (wasEmpty) {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(m_fd, &one, sizeof one);
  }
}

bool CGuiQueue::Drain(std::chrono::milliseconds budget) {
  const auto until = std::chrono::steady_clock::now() + budget;
  {
    // Cleared before any closure is taken: a later Post that finds the queue empty signals anew,
    // so its wake is not lost.
    std::uint64_t count = 0;
    [[maybe_unused]] ssize_t n = ::read(m_fd, &count, sizeof count);
  }
  for (;;) {
    std::function<void()> work;
    {
      std::lock_guard lock(m_mutex);
      if (m_items.empty())
        return false;
      work = std::move(m_items.front());
      m_items.pop_front();
      m_room.notify_all();
    }
    work();
    // Checked after a closure has run, so even a zero budget runs one.
    if (std::chrono::steady_clock::now() >= until) {
      std::lock_guard lock(m_mutex);
      if (m_items.empty())
        return false;
      // Leaves the descriptor readable, so the event loop comes back for the rest.
      const std::uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(m_fd, &one, sizeof one);
      return true;
    }
  }
}

std::size_t CGuiQueue::Pending() const {
  std::lock_guard lock(m_mutex);
  return m_items.size();
}
