#include "JobThread.h"

#include "LeftBehind.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <iostream>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <pthread.h>

// Everything the thread uses lives here, shared with the thread itself, so that a thread
// let go of by a timed-out Finish never touches freed memory of its owner's.
struct CJobThread::State {
  std::string name;
  mutable std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable ended;
  std::deque<std::pair<JobId, std::function<void()>>> queue;
  JobId nextId = 1;
  JobId running = 0;
  JobId stopUpTo = 0;          // queued jobs up to this id start stopped
  std::vector<JobId> stopped;  // queued jobs that start stopped
  bool quit = false;
  bool quitWhenEmpty = false;  // ends once the queue has run out, running what it holds
  bool finished = false;
  bool leftBehind = false;  // Finish gave up on it: it counts itself out as it ends
  StopSignal signal;
  std::thread thread;

  void Raise() {
    if (signal.raise)
      signal.raise();
  }

  void Run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [&] { return quit || quitWhenEmpty || !queue.empty(); });
        if (quit || queue.empty())
          break;
        running = queue.front().first;
        job = std::move(queue.front().second);
        queue.pop_front();
        // Cleared under the lock, so that a stop meant for the job before cannot reach
        // this one.
        if (signal.clear)
          signal.clear();
        auto mark = std::find(stopped.begin(), stopped.end(), running);
        if (running <= stopUpTo || mark != stopped.end()) {
          if (mark != stopped.end())
            stopped.erase(mark);
          Raise();
        }
      }
      try {
        job();
      } catch (const std::exception& e) {
        std::cerr << name << ": a job ended with an exception: " << e.what() << std::endl;
      } catch (...) {
        std::cerr << name << ": a job ended with an exception" << std::endl;
      }
      // What the job owns goes here, outside the lock, before it counts as ended.
      job = nullptr;
      std::lock_guard lock(mutex);
      running = 0;
      ended.notify_all();
    }
    std::lock_guard lock(mutex);
    finished = true;
    ended.notify_all();
    if (leftBehind)
      LeftBehindThreadEnded();
  }
};

CJobThread::CJobThread(std::string name, std::function<StopSignal()> start) : m_state(std::make_shared<State>()) {
  m_state->name = std::move(name);
  std::promise<StopSignal> signal;
  std::future<StopSignal> published = signal.get_future();
  const bool waitForStart = static_cast<bool>(start);
  m_state->thread = std::thread([state = m_state, start = std::move(start), signal = std::move(signal)]() mutable {
    // Named, so that a profiler or /proc tells the threads apart.
    pthread_setname_np(pthread_self(), state->name.substr(0, 15).c_str());
    signal.set_value(start ? start() : StopSignal{});
    state->Run();
  });
  if (!waitForStart)
    return;
  StopSignal made = published.get();
  std::lock_guard lock(m_state->mutex);
  m_state->signal = std::move(made);
}

CJobThread::~CJobThread() {
  {
    // Finished already, or let go of: what it still has queued is its own to run.
    std::lock_guard lock(m_state->mutex);
    if (!m_state->thread.joinable())
      return;
  }
  RequestQuit();
  Finish(std::chrono::steady_clock::now() + std::chrono::milliseconds(1500));
}

CJobThread::JobId CJobThread::Submit(std::function<void()> job) {
  std::unique_lock lock(m_state->mutex);
  const JobId id = m_state->nextId++;
  if (m_state->quit) {
    lock.unlock();
    return id;  // `job` goes here
  }
  m_state->queue.emplace_back(id, std::move(job));
  m_state->wake.notify_one();
  return id;
}

void CJobThread::Stop(JobId id) {
  std::lock_guard lock(m_state->mutex);
  for (const auto& queued : m_state->queue)
    if (queued.first == id) {
      m_state->stopped.push_back(id);
      return;
    }
  if (m_state->running == id && id != 0)
    m_state->Raise();
}

void CJobThread::StopAll() {
  std::lock_guard lock(m_state->mutex);
  m_state->stopUpTo = m_state->nextId - 1;
  m_state->stopped.clear();
  if (m_state->running != 0)
    m_state->Raise();
}

bool CJobThread::Busy() const {
  std::lock_guard lock(m_state->mutex);
  return m_state->running != 0 || !m_state->queue.empty();
}

bool CJobThread::WaitIdle(std::chrono::steady_clock::time_point until) const {
  std::unique_lock lock(m_state->mutex);
  return m_state->ended.wait_until(lock, until, [&] { return m_state->running == 0 && m_state->queue.empty(); });
}

void CJobThread::RequestQuit() {
  std::deque<std::pair<JobId, std::function<void()>>> dropped;
  {
    std::lock_guard lock(m_state->mutex);
    if (m_state->quit)
      return;
    m_state->quit = true;
    dropped.swap(m_state->queue);
    if (m_state->running != 0)
      m_state->Raise();
    m_state->wake.notify_all();
    m_state->ended.notify_all();
  }
  // Destroyed outside the lock: a job's captures may be the last hold on something large.
}

void CJobThread::RequestQuitAfterQueue() {
  std::lock_guard lock(m_state->mutex);
  m_state->quitWhenEmpty = true;
  m_state->wake.notify_all();
}

bool CJobThread::Finish(std::chrono::steady_clock::time_point until, const std::string& why) {
  std::unique_lock lock(m_state->mutex);
  if (!m_state->thread.joinable())
    return true;
  // That thread cannot wait for itself.
  const bool self = m_state->thread.get_id() == std::this_thread::get_id();
  const bool done = !self && m_state->ended.wait_until(lock, until, [&] { return m_state->finished; });
  // Under the lock the thread ends under too: it counts itself out when it does end.
  if (!done && !self)
    m_state->leftBehind = true;
  std::thread thread = std::move(m_state->thread);
  lock.unlock();
  if (self) {
    thread.detach();
    return true;
  }
  return JoinOrLeaveBehind(std::move(thread), done,
                           why.empty() ? m_state->name + ": a job did not end in time; leaving it behind" : why);
}

bool CJobThread::IsCurrent() const {
  std::lock_guard lock(m_state->mutex);
  return m_state->thread.get_id() == std::this_thread::get_id();
}
