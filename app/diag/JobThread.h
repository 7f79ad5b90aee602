#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// A thread of its own that runs jobs one at a time, in the order they were handed over,
// and that its owner ends within a bound: joined when it ended in time, let go of
// otherwise (LeftBehind.h). The network threads, the releasing thread, the settings
// writer and the secret store's thread are each one of these.
//
// Every job handed over runs (a quit that drops the queue aside), so that whatever its end
// posts always arrives. Jobs are destroyed on the thread, after they ran, outside the
// lock: a job that owns something large lets go of it there.
//
// A job can be stopped. Queued, it starts stopped; running, it is told through the stop
// signal the thread was made with (what its waits listen to). A thread made without one
// cannot reach a running job: a stop then only marks the queued ones.
class CJobThread {
public:
  using JobId = std::uint64_t;

  // How the thread's running job is told to stop. Both are called under the thread's lock,
  // from whichever thread stops the job (raise) or from the thread itself before each job
  // (clear), so they must be quick and take no lock of their own that a job may hold.
  struct StopSignal {
    std::function<void()> raise;
    std::function<void()> clear;
  };

  // `name`: the thread's name (the system shows at most 15 characters). `start`: runs on
  // the thread before any job, and gives the thread's stop signal; the constructor returns
  // once it has run. Throws std::system_error when no thread can be had.
  explicit CJobThread(std::string name, std::function<StopSignal()> start = {});
  // Unless Finish has been called: drops what is queued, stops the running job and waits
  // for the thread (1.5 s at most; an owner with a bound of its own calls Finish first).
  ~CJobThread();
  CJobThread(const CJobThread&) = delete;
  CJobThread& operator=(const CJobThread&) = delete;

  // Any thread: queues a job; the id stops it. After a RequestQuit the job is not queued
  // and is destroyed here.
  JobId Submit(std::function<void()> job);
  // Any thread: a queued job will start stopped, a running one is told to stop. An id
  // that has ended is ignored.
  void Stop(JobId id);
  // Any thread: stops every queued and running job.
  void StopAll();
  // Any thread: whether a job is queued or running.
  bool Busy() const;
  // Any thread: waits up to `until` for no job to be queued or running.
  bool WaitIdle(std::chrono::steady_clock::time_point until) const;

  // Ending in two steps, so that several threads stop together: each is asked first, then
  // each is waited for until one common time.
  // Any thread: drops what is queued (destroyed here, not run), stops the running job, and
  // the thread ends when that job returns.
  void RequestQuit();
  // Any thread: the thread ends once it has run every job queued, those queued meanwhile
  // included (a job queued behind a stopped one still runs).
  void RequestQuitAfterQueue();
  // Waits up to `until` for the thread to end, then joins it; true when it ended in time.
  // Past the time the thread is let go of: `why` goes to stderr, the thread counts as left
  // behind and counts itself out as it ends (the process end waits for it within what
  // KeepProcessUntil allows). On the thread itself (the last owner of a job's captures may
  // end it there) the thread is let go of at once. Call RequestQuit or
  // RequestQuitAfterQueue first.
  bool Finish(std::chrono::steady_clock::time_point until, const std::string& why = {});

  // Any thread: whether the calling thread is this one.
  bool IsCurrent() const;

private:
  struct State;
  std::shared_ptr<State> m_state;
};
