#pragma once

#include "ArgumentVector.h"
#include "MessageSink.h"
#include "NetworkWorker.h"
#include "ResultQueue.h"

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

class CEchoPinger;
class CNamingBrowser;
class CServerSession;

// Everything the window's (or the check program's) network work touches, in one place:
// the three network threads (ping, naming, server), the pinger, the naming browser, the
// server session and the queue that brings results back to the owner's thread.
//
// Lifetime: the owner holds the side by a shared pointer, and so does every job while it
// is queued or runs. However late a job notices its stop, what it touches stays alive; a
// job left behind by Close finishes into a side that still exists, and the side is freed
// by whoever lets go of it last.
//
// Ends: every job's end reaches the owner exactly once while the owner is attached,
// whether the job finished, was stopped or threw. The side posts it, not the job, and
// outside the queue's bound.
//
// Generations: each source has one; a result is run only if its job was asked for the
// source's current generation (the host text, the connection), so the owner moves a
// source on and what the old generation still sends is dropped by rule.
//
// Jobs capture plain values and use the side they are handed; they never reach into the
// owner. What they post (closures that may use the owner) runs on the owner's thread,
// and only until Close.
class CNetworkSide : public std::enable_shared_from_this<CNetworkSide> {
public:
  enum Source : int { kPing = 0, kNaming = 1, kServer = 2 };
  static constexpr int kSources = 3;
  using JobId = CResultQueue::JobId;
  using Generation = CResultQueue::Generation;
  using Job = std::function<void(CNetworkSide&)>;

  struct JobEnd {
    // It was asked to stop while it ran, or a stop dropped some of its results before its
    // end was delivered (decided then, on the owner's thread): either way what it posted
    // did not all arrive, and the owner acts as on a stop.
    bool stopped = false;
    bool current = true;   // its generation is still the source's current one
    std::string failure;   // what it threw, or what the first of its results to throw threw
    std::chrono::milliseconds elapsed{0};  // from its submission to its end
  };
  using EndHandler = std::function<void(const JobEnd&)>;

  struct Parts {
    std::shared_ptr<CEchoPinger> pinger;
    std::shared_ptr<CNamingBrowser> naming;
    // The broker options: each broker gets a copy of its own, since a broker takes its
    // options out of the array it is given.
    std::vector<std::string> arguments;
    // Where the server session writes; none: the owner's panes.
    std::unique_ptr<CMessageSink> serverSink;
  };

  // `panes`: the owner's panes; what jobs write to Panes() is added there, on the owner's
  // thread. Null: what they write is dropped.
  static std::shared_ptr<CNetworkSide> Create(Parts parts, CMessageSink* panes);
  ~CNetworkSide();
  CNetworkSide(const CNetworkSide&) = delete;
  CNetworkSide& operator=(const CNetworkSide&) = delete;

  // Owner's thread.
  JobId Run(Source source, Job job, EndHandler end = {});
  // Stops the source's queued and running jobs; what they have posted and not yet shown
  // is dropped, and so is what they post from now on, so their ends follow at once. An
  // owner that wants to hear how its stopped jobs ended (the check program's report of
  // what the deadline cut off) keeps their results.
  enum class Results { Drop, Keep };
  void Stop(Source source, Results results = Results::Drop);
  void StopAll(Results results = Results::Drop);
  // A new generation for the source: results of jobs asked for an older one are dropped.
  Generation Advance(Source source);
  Generation Current(Source source) const { return m_generation[source]; }
  // A job of the source is queued or runs, or its end has not been delivered yet.
  bool Busy(Source source) const { return m_open[source] > 0; }
  // No job in flight and no result waiting.
  bool Idle() const;
  int NotifyFd() const { return m_queue.NotifyFd(); }
  // Runs what waits for about `budget`; true when more is left.
  bool Drain(std::chrono::milliseconds budget) { return m_queue.Drain(budget); }
  // The releasing thread: what the owner lets go of that is large (a listing's rows) goes
  // there, as the results the queue drops do.
  CReleaser& Releaser() { return m_queue.Releaser(); }
  // The owner lets go: nothing more is run on its thread and every job is stopped. `last`
  // (when given) is queued on the server thread behind the stopped server job and runs as
  // soon as that job returns; the threads get `bound` to end, and Close returns within
  // it, whatever a job does. A thread still running then is left behind and ends into
  // this side; the process end (WaitForThreadsLeftBehind, LeftBehind.h) waits for the
  // stopped job up to `afterStop`, then for `last` up to `grace` from its start.
  void Close(Job last, std::chrono::milliseconds grace, std::chrono::milliseconds bound,
             std::chrono::milliseconds afterStop = std::chrono::milliseconds(0));

  // A result of the running job, run on the owner's thread (see the class comment).
  // Waits while the source's share of the queue is full; false when it was dropped.
  bool Post(std::function<void()> result);
  CEchoPinger& Pinger() { return *m_parts.pinger; }
  CNamingBrowser& Naming() { return *m_parts.naming; }
  CServerSession& Session() { return *m_session; }
  // The server session's sink (the owner's panes unless the parts named another).
  CMessageSink& ServerSink() { return m_parts.serverSink ? *m_parts.serverSink : *m_postingSink; }
  // The owner's panes, as the running job writes to them.
  CMessageSink& Panes() { return *m_postingSink; }
  // A fresh copy of the broker options, for a broker to take its options from.
  ArgumentVector& NamingArguments() { return m_namingArguments; }
  ArgumentVector& ServerArguments() { return m_serverArguments; }

private:
  CNetworkSide(Parts parts, CMessageSink* panes);
  CNetworkWorker& Worker(Source source) { return *m_workers[source]; }

  Parts m_parts;
  CResultQueue m_queue;
  // What jobs write to Panes(): each message posted to the owner as a result of the job.
  std::unique_ptr<CMessageSink> m_postingSink;
  std::unique_ptr<CServerSession> m_session;
  ArgumentVector m_namingArguments;
  ArgumentVector m_serverArguments;
  // Owner's thread only.
  std::array<Generation, kSources> m_generation{};
  std::array<JobId, kSources> m_lastJob{};
  std::array<int, kSources> m_open{};
  bool m_closed = false;
  // Last, so they stop before anything their jobs use goes.
  std::array<std::unique_ptr<CNetworkWorker>, kSources> m_workers;
};
