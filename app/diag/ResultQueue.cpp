#include "ResultQueue.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <utility>

CResultQueue::CResultQueue(int sources)
    : m_shares(static_cast<std::size_t>(sources)), m_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (m_fd < 0)
    throw std::runtime_error("cannot create the result queue's eventfd");
}

CResultQueue::~CResultQueue() { ::close(m_fd); }

void CResultQueue::Signal() {
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(m_fd, &one, sizeof one);
}

bool CResultQueue::Dropped(const Share& share, const Item& item) const {
  if (item.end)
    return false;
  return item.tag.job <= share.stoppedUpTo || item.tag.generation != share.generation;
}

void CResultQueue::NoteCut(Share& share, const Item& item) {
  if (item.end || item.tag.job > share.stoppedUpTo)
    return;
  if (std::find(share.cut.begin(), share.cut.end(), item.tag.job) == share.cut.end())
    share.cut.push_back(item.tag.job);
}

bool CResultQueue::TakeCut(int source, JobId job) {
  std::lock_guard lock(m_mutex);
  std::vector<JobId>& cut = m_shares.at(static_cast<std::size_t>(source)).cut;
  const auto it = std::find(cut.begin(), cut.end(), job);
  if (it == cut.end())
    return false;
  cut.erase(it);
  return true;
}

bool CResultQueue::Post(const Tag& tag, std::function<void()> work, const std::function<bool()>& abandon) {
  std::unique_lock lock(m_mutex);
  Share& share = m_shares.at(static_cast<std::size_t>(tag.source));
  Item item{tag, false, std::move(work)};
  for (;;) {
    if (m_closed)
      return false;
    if (Dropped(share, item)) {
      NoteCut(share, item);
      return false;
    }
    if (share.results < kMaxPendingPerSource)
      break;
    // Short steps: a stop of the posting job reaches it through `abandon`, which this
    // condition does not hear of.
    if (abandon && abandon())
      return false;
    m_room.wait_for(lock, std::chrono::milliseconds(50));
  }
  const bool wasEmpty = share.items.empty();
  share.items.push_back(std::move(item));
  ++share.results;
  if (wasEmpty)
    Signal();
  return true;
}

void CResultQueue::PostEnd(const Tag& tag, std::function<void()> work) {
  std::lock_guard lock(m_mutex);
  if (m_closed)
    return;
  m_shares.at(static_cast<std::size_t>(tag.source)).items.push_back(Item{tag, true, std::move(work)});
  Signal();
}

void CResultQueue::StopJobs(int source, JobId upTo) {
  std::deque<Item> dropped;
  {
    std::lock_guard lock(m_mutex);
    Share& share = m_shares.at(static_cast<std::size_t>(source));
    if (upTo <= share.stoppedUpTo)
      return;
    share.stoppedUpTo = upTo;
    // What the stopped jobs left waiting goes at once, so their ends come next.
    std::deque<Item> kept;
    for (Item& item : share.items) {
      if (Dropped(share, item)) {
        NoteCut(share, item);
        dropped.push_back(std::move(item));
      } else {
        kept.push_back(std::move(item));
      }
    }
    share.items = std::move(kept);
    share.results -= dropped.size();
    m_room.notify_all();
  }
  // The closures may hold large values (a listing's rows): they go on the releasing
  // thread, neither here on the owner's nor under the lock.
  if (!dropped.empty())
    m_releaser.Release(std::move(dropped));
}

void CResultQueue::SetGeneration(int source, Generation generation) {
  std::lock_guard lock(m_mutex);
  m_shares.at(static_cast<std::size_t>(source)).generation = generation;
  // Stale results are dropped as the owner reaches them, which costs next to nothing.
}

bool CResultQueue::TakeNext(Item& item, std::deque<Item>& dropped) {
  std::lock_guard lock(m_mutex);
  if (m_closed)
    return false;
  for (std::size_t tried = 0; tried < m_shares.size(); ++tried) {
    Share& share = m_shares[m_next];
    m_next = (m_next + 1) % m_shares.size();
    while (!share.items.empty()) {
      Item& front = share.items.front();
      if (!front.end) {
        --share.results;
        m_room.notify_all();
      }
      if (!Dropped(share, front)) {
        item = std::move(front);
        share.items.pop_front();
        return true;
      }
      // Moved aside, not destroyed: freeing a large result here would hold every
      // source's Post behind this lock.
      NoteCut(share, front);
      dropped.push_back(std::move(front));
      share.items.pop_front();
    }
  }
  return false;
}

void CResultQueue::NoteFailure(const Tag& tag, std::string what) {
  std::lock_guard lock(m_mutex);
  auto& failed = m_shares.at(static_cast<std::size_t>(tag.source)).failed;
  for (const auto& [job, text] : failed)
    if (job == tag.job)
      return;  // said once per job: the first is the cause
  failed.emplace_back(tag.job, std::move(what));
}

std::string CResultQueue::TakeFailure(int source, JobId job) {
  std::lock_guard lock(m_mutex);
  auto& failed = m_shares.at(static_cast<std::size_t>(source)).failed;
  for (auto it = failed.begin(); it != failed.end(); ++it)
    if (it->first == job) {
      std::string what = std::move(it->second);
      failed.erase(it);
      return what;
    }
  return {};
}

bool CResultQueue::Drain(std::chrono::milliseconds budget) {
  const auto until = std::chrono::steady_clock::now() + budget;
  {
    std::uint64_t count = 0;
    [[maybe_unused]] ssize_t n = ::read(m_fd, &count, sizeof count);
  }
  for (;;) {
    Item item;
    std::deque<Item> dropped;
    const bool taken = TakeNext(item, dropped);
    if (!dropped.empty())
      m_releaser.Release(std::move(dropped));
    if (!taken)
      return false;
    // A result that throws must not reach the owner's event loop (or leave the check's
    // wait): it is kept for its job's end, which says it as it says a job's own throw.
    // An end has no later end to say it: that goes to stderr.
    std::string thrown;
    try {
      item.work();
    } catch (const std::exception& e) {
      thrown = *e.what() ? e.what() : "an exception";
    } catch (...) {
      thrown = "an exception of unknown type";
    }
    if (!thrown.empty()) {
      if (item.end)
        std::cerr << "a job's end ended with an exception: " << thrown << std::endl;
      else
        NoteFailure(item.tag, std::move(thrown));
    }
    if (std::chrono::steady_clock::now() >= until) {
      if (Pending() == 0)
        return false;
      // Leaves the descriptor readable, so the event loop comes back for the rest.
      Signal();
      return true;
    }
  }
}

std::size_t CResultQueue::Pending() const {
  std::lock_guard lock(m_mutex);
  std::size_t pending = 0;
  for (const Share& share : m_shares)
    pending += share.items.size();
  return pending;
}

void CResultQueue::Close() {
  std::vector<std::deque<Item>> dropped;
  {
    std::lock_guard lock(m_mutex);
    m_closed = true;
    for (Share& share : m_shares) {
      dropped.push_back(std::move(share.items));
      share.items.clear();
      share.results = 0;
    }
    m_room.notify_all();
  }
  for (auto& items : dropped)
    if (!items.empty())
      m_releaser.Release(std::move(items));
}

bool CResultQueue::Closed() const {
  std::lock_guard lock(m_mutex);
  return m_closed;
}
