#include "Releaser.h"

#include "LeftBehind.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include <pthread.h>

// Shared with the thread, so that a thread left running by a timed-out Finish never
// touches memory of the releaser's.
struct CReleaser::State {
  mutable std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable idle;
  std::deque<std::unique_ptr<Held>> queue;
  bool releasing = false;
  bool quit = false;
  bool finished = false;
  std::thread thread;

  void Run() {
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [&] { return quit || !queue.empty(); });
      if (queue.empty())
        break;
      std::deque<std::unique_ptr<Held>> taken;
      taken.swap(queue);
      releasing = true;
      lock.unlock();
      // Freed here, outside the lock: the owner queues more meanwhile.
      taken.clear();
      lock.lock();
      releasing = false;
      idle.notify_all();
    }
    finished = true;
    idle.notify_all();
  }
};

CReleaser::CReleaser(std::string name) : m_name(std::move(name)) {}

CReleaser::~CReleaser() { Finish(kFinishBound); }

void CReleaser::Hand(std::unique_ptr<Held> held) {
  if (m_finished)
    return;  // `held` goes here
  if (!m_state) {
    auto state = std::make_shared<State>();
    try {
      state->thread = std::thread([state, name = m_name.substr(0, 15)] {
        pthread_setname_np(pthread_self(), name.c_str());
        state->Run();
      });
    } catch (const std::system_error&) {
      // No thread to be had: the value goes here, as it would have without one.
      return;
    }
    m_state = std::move(state);
  }
  std::lock_guard lock(m_state->mutex);
  m_state->queue.push_back(std::move(held));
  m_state->wake.notify_one();
}

bool CReleaser::Busy() const {
  if (!m_state)
    return false;
  std::lock_guard lock(m_state->mutex);
  return m_state->releasing || !m_state->queue.empty();
}

bool CReleaser::Finish(std::chrono::milliseconds bound) {
  if (m_finished)
    return true;
  m_finished = true;
  if (!m_state)
    return true;
  std::unique_lock lock(m_state->mutex);
  m_state->quit = true;
  m_state->wake.notify_one();
  const bool done = m_state->idle.wait_for(lock, bound, [&] { return m_state->finished; });
  std::thread thread = std::move(m_state->thread);
  lock.unlock();
  return JoinOrLeaveBehind(std::move(thread), done,
                           m_name + ": values were still being let go of; leaving them behind");
}
