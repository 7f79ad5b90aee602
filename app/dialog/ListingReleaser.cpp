#include "ListingReleaser.h"

#include "LeftBehind.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <pthread.h>

// Shared with the thread, so that a thread left running by a timed-out Finish never
// touches memory of the releaser's.
struct CListingReleaser::State {
  mutable std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable idle;
  std::deque<ItemListing> queue;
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
      std::deque<ItemListing> taken;
      taken.swap(queue);
      releasing = true;
      lock.unlock();
      // The rows are freed here, outside the lock: the owner queues more meanwhile.
      taken.clear();
      lock.lock();
      releasing = false;
      idle.notify_all();
    }
    finished = true;
    idle.notify_all();
  }
};

CListingReleaser::~CListingReleaser() { Finish(kFinishBound); }

void CListingReleaser::Release(ItemListing&& listing) {
  if (listing.rows.isEmpty() && listing.shownAfter.isEmpty())
    return;
  if (m_finished) {
    listing = {};
    return;
  }
  if (!m_state) {
    auto state = std::make_shared<State>();
    try {
      state->thread = std::thread([state] {
        pthread_setname_np(pthread_self(), "release");
        state->Run();
      });
    } catch (const std::system_error&) {
      // No thread to be had: the listing goes here, as it would have without one.
      listing = {};
      return;
    }
    m_state = std::move(state);
  }
  std::lock_guard lock(m_state->mutex);
  m_state->queue.push_back(std::move(listing));
  m_state->wake.notify_one();
}

bool CListingReleaser::Busy() const {
  if (!m_state)
    return false;
  std::lock_guard lock(m_state->mutex);
  return m_state->releasing || !m_state->queue.empty();
}

bool CListingReleaser::Finish(std::chrono::milliseconds bound) {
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
  return JoinOrLeaveBehind(std::move(thread), done, "release: listings were still being let go of; leaving them behind");
}
