#include "ResultQueue.h"
#include "LeftBehind.h"
#include "JobThread.h"
#include "NetworkWorker.h"
#include "call_failure.h"

#include "corba/interrupt.h"

#include <gtest/gtest.h>

#include "zp_time_scale.h"

#include <algorithm>
#include <stdexcept>
#include <atomic>
#include <string>
#include <poll.h>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Runs the GUI side of a queue until `done` or the bound; what it ran is in `ran`.
template <typename Done>
bool DrainUntil(CResultQueue& queue, Done done, std::chrono::milliseconds bound = 5000ms) {
  const auto until = Clock::now() + zptest::Scaled(bound);
  while (Clock::now() < until) {
    queue.Drain(30ms);
    if (done())
      return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

TEST(NetworkWorker, RunsJobsInOrderOnAThreadOfItsOwn) {
  CNetworkWorker worker("test");
  std::mutex mutex;
  std::vector<int> order;
  std::thread::id seen;
  std::promise<void> last;
  for (int i = 0; i < 5; ++i)
    worker.Submit([&, i] {
      std::lock_guard lock(mutex);
      order.push_back(i);
      seen = std::this_thread::get_id();
      if (i == 4)
        last.set_value();
    });
  ASSERT_EQ(last.get_future().wait_for(zptest::Scaled(5s)), std::future_status::ready);
  std::lock_guard lock(mutex);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_NE(seen, std::this_thread::get_id());
}

// A stop reaches a job that waits the way network waits do: on its thread's interrupt.
TEST(NetworkWorker, StopEndsARunningWaitAtOnce) {
  CNetworkWorker worker("test");
  std::promise<bool> started, stoppedSeen;
  std::promise<Clock::duration> waited;
  const auto id = worker.Submit([&] {
    started.set_value(true);
    const auto from = Clock::now();
    const bool interrupted = CORBA::IT_Interrupt::current()->sleep_for(10s);
    waited.set_value(Clock::now() - from);
    stoppedSeen.set_value(interrupted && zpclient::ThreadStopped());
  });
  started.get_future().wait();
  std::this_thread::sleep_for(20ms);
  worker.Stop(id);
  auto w = waited.get_future();
  ASSERT_EQ(w.wait_for(zptest::Scaled(2s)), std::future_status::ready);
  EXPECT_LT(w.get(), zptest::Scaled(500ms));
  EXPECT_TRUE(stoppedSeen.get_future().get());

  // The next job starts with the stop cleared.
  std::promise<bool> next;
  worker.Submit([&] { next.set_value(zpclient::ThreadStopped()); });
  EXPECT_FALSE(next.get_future().get());
}

// A failed call is the peer's doing (not reached, or silent past the bound) or the job's
// own stop, never both; anything else says neither. Every part of the program judges by
// the same rule, so that a stop is never reported as a server gone.
TEST(NetworkWorker, AFailedCallIsThePeersOrTheJobsOwnStop) {
  struct Case {
    const char* what;
    std::function<void()> raise;
    bool unreachable;
    bool interruption;
  };
  const Case cases[] = {
      {"refused", [] { throw CORBA::TRANSIENT(2); }, true, false},
      {"connection broken", [] { throw CORBA::COMM_FAILURE(0, CORBA::COMPLETED_MAYBE); }, true, false},
      {"time-out policy", [] { throw CORBA::TIMEOUT(0); }, true, false},
      {"call bound", [] { throw CORBA::NO_RESPONSE(0); }, true, false},
      {"own stop", [] { throw CORBA::NO_RESPONSE(CORBA::IT_MINOR_INTERRUPTED); }, false, true},
      {"no such object", [] { throw CORBA::OBJECT_NOT_EXIST(0); }, false, false},
      {"bad parameter", [] { throw CORBA::BAD_PARAM(9); }, false, false},
  };
  for (const Case& c : cases) {
    try {
      c.raise();
      ADD_FAILURE() << c.what << ": nothing raised";
    } catch (const CORBA::SystemException& e) {
      EXPECT_EQ(zpclient::IsUnreachable(e), c.unreachable) << c.what;
      EXPECT_EQ(zpclient::IsInterruption(e), c.interruption) << c.what;
    }
  }
}

TEST(NetworkWorker, QueuedJobsStoppedByStopAllStillRunButStartStopped) {
  CNetworkWorker worker("test");
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::mutex mutex;
  std::vector<bool> stopped;
  worker.Submit([gate] { gate.wait(); });
  for (int i = 0; i < 3; ++i)
    worker.Submit([&] {
      std::lock_guard lock(mutex);
      stopped.push_back(zpclient::ThreadStopped());
    });
  worker.StopAll();
  std::promise<bool> after;
  worker.Submit([&] { after.set_value(zpclient::ThreadStopped()); });
  release.set_value();
  EXPECT_FALSE(after.get_future().get());
  std::lock_guard lock(mutex);
  EXPECT_EQ(stopped, (std::vector<bool>{true, true, true}));
}

// An id that has ended must not stop whatever runs after it.
TEST(NetworkWorker, StoppingAnEndedJobTouchesNothing) {
  CNetworkWorker worker("test");
  std::promise<void> first;
  const auto id = worker.Submit([&] { first.set_value(); });
  first.get_future().wait();
  while (worker.Busy())
    std::this_thread::sleep_for(1ms);
  std::promise<void> running;
  std::promise<bool> interrupted;
  const auto second = worker.Submit([&] {
    running.set_value();
    interrupted.set_value(CORBA::IT_Interrupt::current()->sleep_for(200ms));
  });
  running.get_future().wait();
  worker.Stop(id);
  EXPECT_FALSE(interrupted.get_future().get());
  worker.Stop(second);
}

TEST(NetworkWorker, ShutdownGivesUpOnAJobThatIgnoresItsStop) {
  auto worker = std::make_unique<CNetworkWorker>("stubborn");
  std::promise<void> started;
  worker->Submit([&started] {
    started.set_value();
    // Ignores the interrupt, as a wait we do not control would.
    std::this_thread::sleep_for(800ms);
  });
  started.get_future().wait();
  const auto from = Clock::now();
  EXPECT_FALSE(worker->Shutdown(100ms));
  EXPECT_LT(Clock::now() - from, zptest::Scaled(500ms));
  EXPECT_GT(ThreadsLeftBehind(), 0);
  worker.reset();
  // Let the detached thread end before the process does.
  std::this_thread::sleep_for(900ms);
}

// The thread every drain-and-join owner is built on, as the owners without a stop signal
// use it (the releasing thread, the settings writer, the secret store's thread).
TEST(JobThread, AQuitAfterTheQueueRunsEveryJobQueuedAndFreesEachOnTheThread) {
  CJobThread thread("drain");
  std::mutex mutex;
  std::vector<int> ran;
  std::vector<std::thread::id> freedOn;
  // Records where the job's captures go.
  struct Capture {
    Capture(std::vector<std::thread::id>* f, std::mutex* m) : freedOn(f), mutex(m) {}
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    std::vector<std::thread::id>* freedOn;
    std::mutex* mutex;
    ~Capture() {
      std::lock_guard lock(*mutex);
      freedOn->push_back(std::this_thread::get_id());
    }
  };
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  thread.Submit([released] { released.wait(); });
  for (int i = 0; i < 3; ++i)
    thread.Submit([&, i, capture = std::make_shared<Capture>(&freedOn, &mutex)] {
      (void)capture;
      std::lock_guard lock(mutex);
      ran.push_back(i);
      // Queued while the quit is already asked for: it still runs.
      if (i == 2)
        thread.Submit([&] {
          std::lock_guard inner(mutex);
          ran.push_back(3);
        });
    });
  // A stop has no signal to reach a running job with; a queued job still runs, stopped.
  thread.StopAll();
  thread.RequestQuitAfterQueue();
  release.set_value();
  EXPECT_TRUE(thread.Finish(Clock::now() + zptest::Scaled(5000ms)));
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3}));
  ASSERT_EQ(freedOn.size(), 3u);
  for (const auto& id : freedOn)
    EXPECT_NE(id, std::this_thread::get_id());
  EXPECT_FALSE(thread.Busy());
}

// Let go of past its bound, the thread is counted as left behind until its job returns,
// and what was queued behind that job is still its own to run (the closing window's last
// job relies on it).
TEST(JobThread, AThreadLetGoOfCountsItselfOutAsItEnds) {
  const int before = ThreadsLeftBehind();
  std::atomic<bool> lastRan{false};
  {
    CJobThread thread("slow");
    std::promise<void> started;
    thread.Submit([&started] {
      started.set_value();
      std::this_thread::sleep_for(300ms);
    });
    thread.Submit([&lastRan] { lastRan = true; });
    started.get_future().wait();
    thread.RequestQuitAfterQueue();
    const auto from = Clock::now();
    EXPECT_FALSE(thread.Finish(Clock::now() + 20ms, "slow: let go of by the test"));
    EXPECT_LT(Clock::now() - from, zptest::Scaled(250ms));
    EXPECT_EQ(ThreadsLeftBehind(), before + 1);
  }
  const auto until = Clock::now() + zptest::Scaled(5000ms);
  while (ThreadsLeftBehind() != before && Clock::now() < until)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(ThreadsLeftBehind(), before);
  EXPECT_TRUE(lastRan);
}

using Tag = CResultQueue::Tag;

TEST(ResultQueue, ResultsFromSeveralThreadsArriveInTheirOwnOrder) {
  CResultQueue queue(3);
  constexpr int kPerThread = 2000;
  std::vector<std::vector<int>> got(3);
  std::vector<std::thread> posters;
  for (int t = 0; t < 3; ++t)
    posters.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i)
        queue.Post(Tag{t, 1, 0}, [&got, t, i] { got[t].push_back(i); });
    });
  ASSERT_TRUE(DrainUntil(queue, [&] {
    return got[0].size() == kPerThread && got[1].size() == kPerThread && got[2].size() == kPerThread;
  }));
  for (auto& p : posters)
    p.join();
  for (const auto& g : got)
    for (int i = 0; i < kPerThread; ++i)
      ASSERT_EQ(g[i], i);
}

// A producer far ahead of its owner waits instead of growing the queue, and only it
// waits: another source's results still go in and come out at once. A stopped producer
// gives up.
TEST(ResultQueue, AProducerAheadWaitsAloneInItsOwnShare) {
  CResultQueue queue(2);
  CNetworkWorker worker("producer");
  std::atomic<int> posted{0};
  const auto id = worker.Submit([&] {
    for (std::size_t i = 0; i < CResultQueue::kMaxPendingPerSource + 100; ++i) {
      queue.Post(Tag{0, 1, 0}, [] {}, zpclient::ThreadStopped);
      ++posted;
    }
  });
  const auto until = Clock::now() + 5s;
  while (posted < int(CResultQueue::kMaxPendingPerSource) && Clock::now() < until)
    std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(queue.Pending(), CResultQueue::kMaxPendingPerSource);

  // The other source is not held back by the flood, and is served first in turn.
  bool otherRan = false;
  EXPECT_TRUE(queue.Post(Tag{1, 1, 0}, [&] { otherRan = true; }));
  queue.Drain(0ms);
  queue.Drain(0ms);
  EXPECT_TRUE(otherRan);

  worker.Stop(id);
  while (worker.Busy() && Clock::now() < until)
    std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(worker.Busy());
  while (queue.Drain(100ms)) {
  }
  EXPECT_EQ(queue.Pending(), 0u);
}

TEST(ResultQueue, ADrainStopsAtItsBudgetAndLeavesTheRestSignalled) {
  CResultQueue queue(1);
  int ran = 0;
  for (int i = 0; i < 50; ++i)
    queue.Post(Tag{0, 1, 0}, [&ran] {
      ++ran;
      std::this_thread::sleep_for(2ms);
    });
  EXPECT_TRUE(queue.Drain(10ms));
  EXPECT_LT(ran, 50);
  EXPECT_GT(ran, 0);
  pollfd p{queue.NotifyFd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 1);
  while (queue.Drain(100ms)) {
  }
  EXPECT_EQ(ran, 50);
}

// What is dropped and what is kept: results of stopped jobs and of old generations go
// without running, ends always run, and after Close nothing runs and nothing waits.
TEST(ResultQueue, StoppedJobsAndOldGenerationsAreDroppedButEndsAreKept) {
  CResultQueue queue(2);
  std::vector<std::string> ran;
  auto note = [&ran](std::string what) { return [&ran, what] { ran.push_back(what); }; };
  queue.Post(Tag{0, 1, 0}, note("job 1 result"));
  queue.PostEnd(Tag{0, 1, 0}, note("job 1 end"));
  queue.Post(Tag{0, 2, 0}, note("job 2 result"));
  queue.StopJobs(0, 1);
  EXPECT_FALSE(queue.Post(Tag{0, 1, 0}, note("job 1 late result")));
  queue.PostEnd(Tag{0, 1, 0}, note("job 1 second end"));

  queue.Post(Tag{1, 1, 0}, note("generation 0"));
  queue.SetGeneration(1, 1);
  queue.Post(Tag{1, 2, 1}, note("generation 1"));
  queue.PostEnd(Tag{1, 1, 0}, note("generation 0 end"));
  while (queue.Drain(100ms)) {
  }
  std::sort(ran.begin(), ran.end());
  EXPECT_EQ(ran, (std::vector<std::string>{"generation 0 end", "generation 1", "job 1 end", "job 1 second end",
                                           "job 2 result"}));

  ran.clear();
  queue.Post(Tag{0, 3, 0}, note("before close"));
  queue.Close();
  EXPECT_FALSE(queue.Post(Tag{0, 3, 0}, note("after close")));
  queue.PostEnd(Tag{0, 3, 0}, note("end after close"));
  queue.Drain(100ms);
  EXPECT_TRUE(ran.empty());
  EXPECT_EQ(queue.Pending(), 0u);
}

// A stop frees a producer that waits for room, and empties its share at once.
TEST(ResultQueue, StoppingAWaitingProducerEmptiesItsShare) {
  CResultQueue queue(1);
  std::atomic<bool> gaveUp{false};
  std::thread producer([&] {
    for (std::size_t i = 0; i <= CResultQueue::kMaxPendingPerSource; ++i)
      if (!queue.Post(Tag{0, 7, 0}, [] {})) {
        gaveUp = true;
        return;
      }
  });
  const auto until = Clock::now() + 5s;
  while (queue.Pending() < CResultQueue::kMaxPendingPerSource && Clock::now() < until)
    std::this_thread::sleep_for(1ms);
  queue.StopJobs(0, 7);
  producer.join();
  EXPECT_TRUE(gaveUp);
  EXPECT_EQ(queue.Pending(), 0u);
}

}  // namespace

namespace {

// A value whose copies each say, as they go, on which thread they went: the last to go
// before the test looks is the queue's.
struct FreedOn {
  std::shared_ptr<std::atomic<std::thread::id>> where;
  explicit FreedOn(std::shared_ptr<std::atomic<std::thread::id>> w) : where(std::move(w)) {}
  FreedOn(const FreedOn& other) = default;
  ~FreedOn() { where->store(std::this_thread::get_id()); }
};

}  // namespace

// Whatever the queue drops (a stop's, a new generation's as the owner reaches it, a
// close's) is freed on the releasing thread: neither on the owner's thread nor under the
// queue's lock. Each job a stop cut is told once, when its end is taken.
TEST(ResultQueue, DroppedResultsAreFreedOnTheReleasingThread) {
  enum class How { Stop, Generation, Close };
  for (const How how : {How::Stop, How::Generation, How::Close}) {
    SCOPED_TRACE(static_cast<int>(how));
    CResultQueue queue(1);
    auto where = std::make_shared<std::atomic<std::thread::id>>();
    FreedOn value(where);
    bool ran = false;
    queue.Post(Tag{0, 1, 0}, [value, &ran] { ran = true; });
    where->store(std::thread::id());
    switch (how) {
    case How::Stop:
      queue.StopJobs(0, 1);
      break;
    case How::Generation:
      queue.SetGeneration(0, 1);
      EXPECT_FALSE(queue.Drain(100ms));
      break;
    case How::Close:
      queue.Close();
      break;
    }
    ASSERT_TRUE(queue.Releaser().Finish(zptest::Scaled(5000ms)));
    EXPECT_FALSE(ran);
    EXPECT_NE(where->load(), std::thread::id());
    EXPECT_NE(where->load(), std::this_thread::get_id());
    EXPECT_EQ(queue.TakeCut(0, 1), how == How::Stop);
    EXPECT_FALSE(queue.TakeCut(0, 1));
  }
}

// A result that throws is caught on the owner's thread; the first throw of a job is kept
// for its end, once, and the results after it still run.
TEST(ResultQueue, AResultThatThrowsIsCaughtAndKeptForItsEnd) {
  CResultQueue queue(1);
  int ran = 0;
  queue.Post(Tag{0, 4, 0}, [] { throw std::runtime_error("bad row"); });
  queue.Post(Tag{0, 4, 0}, [] { throw 7; });
  queue.Post(Tag{0, 4, 0}, [&ran] { ++ran; });
  queue.PostEnd(Tag{0, 4, 0}, [&ran] { ++ran; });
  EXPECT_NO_THROW(while (queue.Drain(100ms)) {});
  EXPECT_EQ(ran, 2);
  EXPECT_EQ(queue.TakeFailure(0, 4), "bad row");
  EXPECT_EQ(queue.TakeFailure(0, 4), "");
}
