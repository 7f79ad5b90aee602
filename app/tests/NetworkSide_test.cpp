// The network side as its owners use it: jobs on the three threads, their results and
// ends back on the owner's thread, stops, generations and closing, with jobs that ignore
// their stop, flood the queue or throw. Run under the sanitizers too: a job that outlives
// its owner must touch nothing the owner freed.

#include "LeftBehind.h"
#include "NetworkSide.h"

#include "FtpTest.h"
#include "ServerSession.h"
#include "call_failure.h"

#include "corba/interrupt.h"

#include <gtest/gtest.h>

#include "zp_time_scale.h"

#include <poll.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

struct Panes : CMessageSink {
  QStringList status, errors;
  void AppendStatus(const QString& text, bool) override { status << text; }
  void AppendError(const QString& text, bool) override { errors << text; }
};

// An owner: the panes and whatever its results write to, on the test's thread.
struct Owner {
  Panes panes;
  std::shared_ptr<CNetworkSide> side = CNetworkSide::Create({}, &panes);
  std::vector<CNetworkSide::JobEnd> ends;
  std::vector<std::string> results;

  CNetworkSide::EndHandler RecordEnd() {
    return [this](const CNetworkSide::JobEnd& end) { ends.push_back(end); };
  }
  // Runs the owner's side of the queue until `done` or the bound.
  template <typename Done>
  bool PumpUntil(Done done, std::chrono::milliseconds bound = 5000ms) {
    const auto until = Clock::now() + zptest::Scaled(bound);
    while (Clock::now() < until) {
      side->Drain(30ms);
      if (done())
        return true;
      pollfd fd{side->NotifyFd(), POLLIN, 0};
      ::poll(&fd, 1, 5);
    }
    return false;
  }
};

// The way a wait we do not control behaves (curl between its progress callbacks, a
// removal that may ignore a stop for a second): it sleeps through the stop.
void IgnoreStopFor(std::chrono::milliseconds time) { std::this_thread::sleep_for(time); }

// A pane as the window's is: a message starts an entry, or continues the last one.
struct EntryPanes : CMessageSink {
  QStringList status, errors;
  static void Add(QStringList& entries, const QString& text, bool newLine) {
    if (newLine || entries.isEmpty())
      entries << text;
    else
      entries.last() += text;
  }
  void AppendStatus(const QString& text, bool newLine) override { Add(status, text, newLine); }
  void AppendError(const QString& text, bool newLine) override { Add(errors, text, newLine); }
};

// An FTP server that refuses every login, saying why.
class RefusingFtp : public CFtpConnection {
public:
  bool Open(const QString&, int, const QString&, const QString&, QString& detail) override {
    detail = QStringLiteral("530 Login incorrect.");
    return false;
  }
  bool GetCurrentDirectory(QString&) override { return false; }
  bool SetCurrentDirectory(const QString&) override { return false; }
  bool RemoveFile(const QString&) override { return false; }
  Presence FilePresence(const QString&) override { return Presence::Unknown; }
  Transfer PutFile(const QString&, const QByteArray&, QString&) override { return Transfer::Failed; }
  Transfer GetFile(const QString&, QByteArray&, QString&) override { return Transfer::Failed; }
  QString LastErrorText() const override { return {}; }
  QString ServerName() const override { return QStringLiteral("refusing"); }
  bool IsOpen() const override { return false; }
  void Close() override {}
};

// A message of several lines written on one network thread is one entry in the pane, with
// another thread writing to the same pane as fast as it can: no line of the other thread
// comes between its parts.
TEST(NetworkSide, AMessageOfSeveralLinesIsOneEntryWhateverAnotherThreadWrites) {
  EntryPanes panes;
  auto side = CNetworkSide::Create({}, &panes);
  std::atomic<bool> flooding{true};
  bool pingEnded = false, serverEnded = false;
  side->Run(
      CNetworkSide::kPing,
      [&flooding](CNetworkSide& s) {
        while (flooding && !zpclient::ThreadStopped()) {
          s.Panes().AppendError(QStringLiteral("ping line"));
          s.Panes().AppendStatus(QStringLiteral("ping line"));
          std::this_thread::sleep_for(20us);
        }
      },
      [&](const CNetworkSide::JobEnd&) { pingEnded = true; });
  constexpr int kTests = 100;
  side->Run(
      CNetworkSide::kServer,
      [&flooding](CNetworkSide& s) {
        RefusingFtp connection;
        CFtpTest test(s.Panes(), connection);
        for (int i = 0; i < kTests; ++i)
          test.Run(QStringLiteral("ftp%1").arg(i), 21, true, {}, {}, [](QString&) { return false; });
        flooding = false;
      },
      [&](const CNetworkSide::JobEnd&) { serverEnded = true; });
  const auto until = Clock::now() + zptest::Scaled(20000ms);
  while (!(pingEnded && serverEnded) && Clock::now() < until) {
    side->Drain(30ms);
    pollfd fd{side->NotifyFd(), POLLIN, 0};
    ::poll(&fd, 1, 5);
  }
  flooding = false;
  ASSERT_TRUE(pingEnded && serverEnded);
  int refusals = 0;
  for (const QString& entry : panes.errors) {
    if (entry == QStringLiteral("ping line"))
      continue;
    EXPECT_EQ(entry, QStringLiteral("Error trying to establish an FTP connection to host 'ftp%1':\n"
                                    "530 Login incorrect.")
                         .arg(refusals));
    ++refusals;
  }
  EXPECT_EQ(refusals, kTests);
  side->Close({}, 0ms, zptest::Scaled(2000ms));
}

TEST(NetworkSide, ResultsAndEndsArriveOnTheOwnersThreadOncePerJob) {
  Owner owner;
  const auto ownerThread = std::this_thread::get_id();
  std::thread::id ranOn;
  for (CNetworkSide::Source source : {CNetworkSide::kPing, CNetworkSide::kNaming, CNetworkSide::kServer})
    owner.side->Run(
        source,
        [&owner, &ranOn, source](CNetworkSide& side) {
          side.Panes().AppendStatus(QStringLiteral("line %1").arg(int(source)));
          side.Post([&owner, &ranOn, source] {
            ranOn = std::this_thread::get_id();
            owner.results.push_back("result " + std::to_string(source));
          });
        },
        owner.RecordEnd());
  ASSERT_TRUE(owner.PumpUntil([&] { return owner.side->Idle(); }));
  EXPECT_EQ(owner.ends.size(), 3u);
  EXPECT_EQ(owner.results.size(), 3u);
  EXPECT_EQ(owner.panes.status.size(), 3);
  EXPECT_EQ(ranOn, ownerThread);
  for (const auto& end : owner.ends) {
    EXPECT_FALSE(end.stopped);
    EXPECT_TRUE(end.current);
    EXPECT_TRUE(end.failure.empty());
  }
  owner.side->Close({}, 500ms, 300ms);
}

TEST(NetworkSide, AJobThatThrowsStillEndsOnceAndSaysWhat) {
  Owner owner;
  owner.side->Run(CNetworkSide::kServer, [](CNetworkSide&) { throw std::runtime_error("broken listing"); },
                  owner.RecordEnd());
  owner.side->Run(CNetworkSide::kServer, [](CNetworkSide&) { throw 42; }, owner.RecordEnd());
  ASSERT_TRUE(owner.PumpUntil([&] { return owner.side->Idle(); }));
  ASSERT_EQ(owner.ends.size(), 2u);
  EXPECT_EQ(owner.ends[0].failure, "broken listing");
  EXPECT_FALSE(owner.ends[1].failure.empty());
  EXPECT_FALSE(owner.side->Busy(CNetworkSide::kServer));
  owner.side->Close({}, 500ms, 300ms);
}

// Stop with a full backlog: what the stopped job left waiting is dropped, its end comes at
// once, and the source is idle again well within a second.
TEST(NetworkSide, StopWithAFullBacklogEndsTheJobAtOnce) {
  Owner owner;
  std::atomic<std::size_t> posted{0};
  owner.side->Run(
      CNetworkSide::kNaming,
      [&posted](CNetworkSide& side) {
        for (;;) {
          if (!side.Post([] {}))
            return;
          ++posted;
        }
      },
      owner.RecordEnd());
  const auto until = Clock::now() + 5s;
  while (posted < CResultQueue::kMaxPendingPerSource && Clock::now() < until)
    std::this_thread::sleep_for(1ms);
  ASSERT_GE(posted, CResultQueue::kMaxPendingPerSource);

  const auto stopped = Clock::now();
  owner.side->Stop(CNetworkSide::kNaming);
  ASSERT_TRUE(owner.PumpUntil([&] { return !owner.side->Busy(CNetworkSide::kNaming); }, 1000ms));
  EXPECT_LT(Clock::now() - stopped, zptest::Scaled(1s));
  ASSERT_EQ(owner.ends.size(), 1u);
  EXPECT_TRUE(owner.ends[0].stopped);
  EXPECT_TRUE(owner.side->Idle());
  owner.side->Close({}, 500ms, 300ms);
}

// One source's flood neither delays nor blocks another's results.
TEST(NetworkSide, AFloodOfOneSourceDoesNotHoldAnother) {
  Owner owner;
  std::atomic<bool> flooding{true};
  owner.side->Run(CNetworkSide::kNaming, [&flooding](CNetworkSide& side) {
    while (flooding && side.Post([] { std::this_thread::sleep_for(10us); })) {
    }
  });
  while (owner.side->Drain(0ms) == false)
    std::this_thread::sleep_for(1ms);
  bool pinged = false;
  const auto asked = Clock::now();
  owner.side->Run(CNetworkSide::kPing, [&pinged](CNetworkSide& side) { side.Post([&pinged] { pinged = true; }); });
  EXPECT_TRUE(owner.PumpUntil([&] { return pinged; }, 2000ms));
  EXPECT_LT(Clock::now() - asked, zptest::Scaled(1s));
  flooding = false;
  owner.side->Stop(CNetworkSide::kNaming);
  owner.side->Close({}, 500ms, 300ms);
}

// The result of an old host arrives after the host changed: the owner has moved the
// source on, so the result is dropped by rule, and the end says it is not current.
TEST(NetworkSide, AResultOfAnOldGenerationIsDropped) {
  Owner owner;
  std::atomic<bool> release{false};
  owner.side->Run(
      CNetworkSide::kPing,
      [&owner, &release](CNetworkSide& side) {
        while (!release)
          std::this_thread::sleep_for(1ms);
        side.Panes().AppendError(QStringLiteral("old host does not answer"));
        side.Post([&owner] { owner.results.push_back("old host"); });
      },
      owner.RecordEnd());
  owner.side->Advance(CNetworkSide::kPing);
  owner.side->Run(
      CNetworkSide::kPing, [&owner](CNetworkSide& side) { side.Post([&owner] { owner.results.push_back("new host"); }); },
      owner.RecordEnd());
  release = true;
  ASSERT_TRUE(owner.PumpUntil([&] { return owner.side->Idle(); }));
  EXPECT_EQ(owner.results, std::vector<std::string>{"new host"});
  EXPECT_TRUE(owner.panes.errors.isEmpty());
  ASSERT_EQ(owner.ends.size(), 2u);
  EXPECT_FALSE(owner.ends[0].current);
  EXPECT_TRUE(owner.ends[1].current);
  owner.side->Close({}, 500ms, 300ms);
}

// Closing while every thread waits on a stoppable wait: all three end at once and none is
// left behind.
TEST(NetworkSide, ClosingWhileEachThreadWaitsEndsThemAll) {
  auto owner = std::make_unique<Owner>();
  std::atomic<int> started{0};
  for (CNetworkSide::Source source : {CNetworkSide::kPing, CNetworkSide::kNaming, CNetworkSide::kServer})
    owner->side->Run(source, [&started](CNetworkSide& side) {
      ++started;
      CORBA::IT_Interrupt::current()->sleep_for(30s);
      side.Panes().AppendStatus(QStringLiteral("after the stop"));
    });
  while (started < 3)
    std::this_thread::sleep_for(1ms);
  const auto from = Clock::now();
  owner->side->Close({}, 500ms, 300ms);
  EXPECT_LT(Clock::now() - from, zptest::Scaled(1s));
  EXPECT_EQ(ThreadsLeftBehind(), 0);
  EXPECT_TRUE(owner->panes.status.isEmpty());
  owner.reset();
}

// A Stop that comes after a job has returned but before its end is delivered: when it
// drops a result the job posted, the end says the job was stopped (the owner acts on the
// partial outcome, as on any stop); when everything the job posted had already run, the
// end says it finished.
TEST(NetworkSide, WhetherAJobWasStoppedIsDecidedWhenItsEndIsDelivered) {
  for (const bool resultShownFirst : {false, true}) {
    SCOPED_TRACE(resultShownFirst ? "its result already shown" : "its result still waiting");
    Owner owner;
    std::atomic<bool> release{false};
    std::atomic<bool> returned{false};
    owner.side->Run(
        CNetworkSide::kServer,
        [&](CNetworkSide& side) {
          side.Post([&owner] { owner.results.push_back("listing"); });
          while (!release)
            std::this_thread::sleep_for(1ms);
          returned = true;
        },
        owner.RecordEnd());
    if (resultShownFirst) {
      ASSERT_TRUE(owner.PumpUntil([&] { return !owner.results.empty(); }));
    }
    release = true;
    while (!returned)
      std::this_thread::sleep_for(1ms);
    owner.side->Stop(CNetworkSide::kServer);
    ASSERT_TRUE(owner.PumpUntil([&] { return owner.side->Idle(); }));
    ASSERT_EQ(owner.ends.size(), 1u);
    EXPECT_EQ(owner.ends[0].stopped, !resultShownFirst);
    EXPECT_EQ(owner.results.size(), resultShownFirst ? 1u : 0u);
    owner.side->Close({}, 500ms, 300ms);
  }
}

// The last job of a close (the window's unlock and disconnect) is queued behind a server
// job that ignores its stop for longer than the close waits: Close returns at once, the
// last job runs as soon as that job returns, unstopped, and the process end waits for it;
// the server thread then counts itself out of the threads left behind.
TEST(NetworkSide, TheLastJobOfACloseRunsOnceTheStoppedJobReturns) {
  Owner owner;
  const int leftBefore = ThreadsLeftBehind();
  std::atomic<bool> started{false};
  owner.side->Run(CNetworkSide::kServer, [&started](CNetworkSide&) {
    started = true;
    IgnoreStopFor(800ms);
  });
  while (!started)
    std::this_thread::sleep_for(1ms);
  std::atomic<bool> lastRan{false};
  std::atomic<bool> lastStopped{true};
  const auto from = Clock::now();
  owner.side->Close(
      [&](CNetworkSide&) {
        lastStopped = zpclient::ThreadStopped();
        lastRan = true;
      },
      zptest::Scaled(1000ms), 300ms, zptest::Scaled(3000ms));
  EXPECT_LT(Clock::now() - from, zptest::Scaled(600ms));
  EXPECT_FALSE(lastRan);
  EXPECT_TRUE(WaitForThreadsLeftBehind());
  EXPECT_GE(Clock::now() - from, 700ms);
  EXPECT_TRUE(lastRan);
  EXPECT_FALSE(lastStopped);
  EXPECT_EQ(ThreadsLeftBehind(), leftBefore);
}

// Closing while a job ignores its stop (a stalled read-back): Close returns within a
// second, the owner is freed at once, and the job finishes later into a side that is
// still alive, writing and posting as it ends. The sanitizers watch what it touches.
TEST(NetworkSide, ClosingDuringAStalledJobFreesTheOwnerAndTheJobEndsSafely) {
  auto owner = std::make_unique<Owner>();
  std::weak_ptr<CNetworkSide> alive = owner->side;
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  owner->side->Run(CNetworkSide::kServer, [&started, &finished](CNetworkSide& side) {
    started = true;
    IgnoreStopFor(1500ms);
    side.Panes().AppendError(QStringLiteral("Error reading the test file back"));
    side.Post([] {});
    side.ServerSink().AppendStatus(QStringLiteral("Removing the test file"));
    (void)side.Session().HoldsConnection();
    finished = true;
  });
  while (!started)
    std::this_thread::sleep_for(1ms);
  const auto from = Clock::now();
  owner->side->Close(
      [](CNetworkSide& side) {
        if (side.Session().HoldsConnection())
          side.Session().DisconnectVarnexServer(false);
      },
      500ms, 300ms);
  EXPECT_LT(Clock::now() - from, zptest::Scaled(1s));
  EXPECT_GT(ThreadsLeftBehind(), 0);
  owner.reset();  // the window is gone; the job still runs
  const auto until = Clock::now() + 5s;
  while ((!finished || !alive.expired()) && Clock::now() < until)
    std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(finished);
  // The last job let go of the side, which was then freed on the job's own thread.
  EXPECT_TRUE(alive.expired());
}

}  // namespace
