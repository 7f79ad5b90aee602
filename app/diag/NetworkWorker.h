#pragma once

#include "JobThread.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

// A thread of its own (a CJobThread) that runs network jobs one at a time, so that no
// remote wait ever happens on the thread that owns it (the window's, or the check
// program's main thread).
// Whatever a job touches (a broker, the client runtime, a socket) is confined to this
// thread; results travel back to the owner's thread as closures over plain values (see
// CNetworkSide, which gives every job its end and its place in the result queue).
//
// Every job submitted runs, so that whatever it posts when it ends always arrives; a job
// stopped while queued starts stopped and should end at once. Stopping a running job
// interrupts it: the interruption ends the broker's waits of this thread (and every wait that watches the
// thread's interrupt: the ICMP and FTP waits, name lookups, the command waiter) at once;
// the job then unwinds and the next one starts with the interruption cleared.
class CNetworkWorker {
public:
  using JobId = std::uint64_t;

  explicit CNetworkWorker(std::string name);
  // Stops everything and waits for the thread (see Shutdown).
  ~CNetworkWorker();
  CNetworkWorker(const CNetworkWorker&) = delete;
  CNetworkWorker& operator=(const CNetworkWorker&) = delete;

  // Any thread: queues a job; the id stops it.
  JobId Submit(std::function<void()> job);
  // Any thread: a queued job will start stopped, a running one is interrupted. An id that
  // has ended is ignored.
  void Stop(JobId id);
  // Any thread: stops every queued and running job.
  void StopAll();
  // Any thread: whether a job is queued or running.
  bool Busy() const;
  // Any thread: waits up to `until` for no job to be queued or running.
  bool WaitIdle(std::chrono::steady_clock::time_point until) const;
  // Stops everything and waits up to `bound` for the thread to end. False when it did not
  // end in time: the thread is then left to finish on its own (it holds nothing of ours but
  // its own state and what its job holds), and the process should not wait for it
  // (ThreadsLeftBehind, LeftBehind.h).
  bool Shutdown(std::chrono::milliseconds bound);
  // Shutdown in two steps, so that several workers stop together: every worker is asked
  // first, then each is waited for until one common time.
  void RequestQuit();
  // Any thread: the thread ends once it has run every job queued (a job queued behind a
  // stopped one still runs); Finish then waits for that as for a quit.
  void RequestQuitAfterQueue();
  // A worker that Finish gave up on counts itself out of ThreadsLeftBehind as it ends.
  bool Finish(std::chrono::steady_clock::time_point until);

private:
  std::string m_name;
  CJobThread m_thread;
};
