#pragma once

#include "Releaser.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// The one way back from the network threads to the thread that owns them (the window's,
// or the check program's main thread): closures over plain values, run on the owner's
// thread. The owner learns of new work through a descriptor (an eventfd) that it watches.
//
// Each source (one network thread) has a share of its own: what one source posts runs in
// the order it was posted, and a source that produces faster than the owner takes waits
// when its share holds kMaxPendingPerSource, so a large site can neither make the process
// hold memory without bound nor delay another source's results. The owner takes from the
// sources in turn.
//
// Every result is tagged with the job that posted it and the generation that job was
// asked for. The owner drops, without running them, the results of jobs it stopped and of
// generations it has moved past. A job's end is posted outside the bound and is never
// dropped while the owner lives, so the owner's count of running jobs stays exact. Once
// the owner has closed the queue nothing more is run, and posting never waits.
class CResultQueue {
public:
  static constexpr std::size_t kMaxPendingPerSource = 20000;
  using JobId = std::uint64_t;
  using Generation = std::uint64_t;

  struct Tag {
    int source = 0;
    JobId job = 0;
    Generation generation = 0;
  };

  explicit CResultQueue(int sources);
  ~CResultQueue();
  CResultQueue(const CResultQueue&) = delete;
  CResultQueue& operator=(const CResultQueue&) = delete;

  // Readable while something waits to be run.
  int NotifyFd() const { return m_fd; }

  // Any thread: a result; waits while the source's share is full. Dropped when its job was
  // stopped (also while it waits), when `abandon` says so, or when the queue is closed.
  // False when dropped.
  bool Post(const Tag& tag, std::function<void()> work, const std::function<bool()>& abandon = {});
  // Any thread: a job's end, never held back by the bound.
  void PostEnd(const Tag& tag, std::function<void()> work);

  // Owner: the results of the source's jobs up to `job` are dropped from now on (their
  // ends are kept).
  void StopJobs(int source, JobId upTo);
  // Owner, when it takes a job's end: whether a stop dropped any result of that job (one
  // left waiting, one posted after the stop, or one reached after it). Asked once per job:
  // the answer is forgotten as it is given.
  bool TakeCut(int source, JobId job);
  // Owner: the source's results of other generations are dropped from now on.
  void SetGeneration(int source, Generation generation);
  // Owner: runs what waits, for about `budget`; true when more is left. A result that
  // throws is caught; what it threw is kept for its job's end (TakeFailure).
  bool Drain(std::chrono::milliseconds budget);
  // Owner, when it takes a job's end: what the first of its results to throw threw, empty
  // when none did. Asked once per job, as TakeCut.
  std::string TakeFailure(int source, JobId job);
  // Owner: the thread that lets go of what the queue drops (and of what the owner hands it
  // besides), so that neither the owner nor anyone waiting on the queue's lock pays for it.
  CReleaser& Releaser() { return m_releaser; }
  std::size_t Pending() const;
  // Owner: nothing more is run; what waits is dropped and posting no longer waits.
  void Close();
  bool Closed() const;

private:
  struct Item {
    Tag tag;
    bool end = false;
    std::function<void()> work;
  };
  struct Share {
    std::deque<Item> items;
    std::size_t results = 0;  // items that are not ends: what the bound counts
    JobId stoppedUpTo = 0;
    Generation generation = 0;
    // Jobs a stop has cut (some result dropped), until the owner takes their ends; a few
    // at most, since every job's end follows its stop at once.
    std::vector<JobId> cut;
    // Jobs a result of which threw, with what it threw, until the owner takes their ends.
    std::vector<std::pair<JobId, std::string>> failed;
  };
  bool Dropped(const Share& share, const Item& item) const;
  static void NoteCut(Share& share, const Item& item);
  void Signal();
  // Takes the next item to run, round robin; false when nothing is left. What it skips
  // (dropped) is moved to `dropped`, to be let go of outside the lock.
  bool TakeNext(Item& item, std::deque<Item>& dropped);
  void NoteFailure(const Tag& tag, std::string what);

  mutable std::mutex m_mutex;
  std::condition_variable m_room;
  std::vector<Share> m_shares;
  std::size_t m_next = 0;
  bool m_closed = false;
  int m_fd = -1;
  // Last: its thread ends (bounded) before the queue's state goes.
  CReleaser m_releaser{"release"};
};
