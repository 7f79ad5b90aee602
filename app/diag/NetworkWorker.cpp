#include "NetworkWorker.h"

#include "LeftBehind.h"
#include "corba/interrupt.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <iostream>
#include <mutex>
#include <thread>

#include <pthread.h>
#include <utility>
#include <algorithm>
#include <vector>

// Everything the thread uses lives here, shared with the thread itself, so a thread left
// running by a timed-out shutdown never touches freed memory of ours.
struct CNetworkWorker::State {
  std::string name;
  mutable std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable ended;
  std::deque<std::pair<JobId, std::function<void()>>> queue;
  JobId nextId = 1;
  JobId running = 0;
  JobId stopUpTo = 0;         // queued jobs up to this id start stopped
  std::vector<JobId> stopped;  // queued jobs that start stopped
  bool quit = false;
  bool quitWhenEmpty = false;  // ends once the queue has run out, running what it holds
  bool finished = false;
  bool leftBehind = false;  // Finish gave up on it: it counts itself out as it ends
  std::shared_ptr<CORBA::IT_Interrupt> interrupt;
  std::thread thread;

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
        // Cleared under the lock, so a Stop() meant for the job before cannot reach this one.
        interrupt->clear();
        auto mark = std::find(stopped.begin(), stopped.end(), running);
        if (running <= stopUpTo || mark != stopped.end()) {
          if (mark != stopped.end())
            stopped.erase(mark);
          interrupt->interrupt();
        }
      }
      try {
        job();
      } catch (const std::exception& e) {
        std::cerr << name << ": a job ended with an exception: " << e.what() << std::endl;
      } catch (...) {
        std::cerr << name << ": a job ended with an exception" << std::endl;
      }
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

CNetworkWorker::CNetworkWorker(std::string name) : m_state(std::make_shared<State>()) {
  m_state->name = std::move(name);
  std::promise<std::shared_ptr<CORBA::IT_Interrupt>> interrupt;
  auto published = interrupt.get_future();
  m_state->thread = std::thread([state = m_state, &interrupt] {
    // Named as the side names it, so that a profiler or /proc tells the threads apart (the
    // system takes at most 15 characters).
    pthread_setname_np(pthread_self(), state->name.substr(0, 15).c_str());
    interrupt.set_value(CORBA::IT_Interrupt::current());
    state->Run();
  });
  std::shared_ptr<CORBA::IT_Interrupt> handle = published.get();
  std::lock_guard lock(m_state->mutex);
  m_state->interrupt = std::move(handle);
}

CNetworkWorker::~CNetworkWorker() { Shutdown(std::chrono::milliseconds(1500)); }

CNetworkWorker::JobId CNetworkWorker::Submit(std::function<void()> job) {
  std::lock_guard lock(m_state->mutex);
  const JobId id = m_state->nextId++;
  if (m_state->quit)
    return id;
  m_state->queue.emplace_back(id, std::move(job));
  m_state->wake.notify_one();
  return id;
}

void CNetworkWorker::Stop(JobId id) {
  std::lock_guard lock(m_state->mutex);
  auto& queue = m_state->queue;
  for (auto it = queue.begin(); it != queue.end(); ++it)
    if (it->first == id) {
      m_state->stopped.push_back(id);
      return;
    }
  if (m_state->running == id && id != 0) {
    m_state->interrupt->interrupt();
  }
}

void CNetworkWorker::StopAll() {
  std::lock_guard lock(m_state->mutex);
  m_state->stopUpTo = m_state->nextId - 1;
  m_state->stopped.clear();
  if (m_state->running != 0) {
    m_state->interrupt->interrupt();
  }
}

bool CNetworkWorker::Busy() const {
  std::lock_guard lock(m_state->mutex);
  return m_state->running != 0 || !m_state->queue.empty();
}

bool CNetworkWorker::WaitIdle(std::chrono::steady_clock::time_point until) const {
  std::unique_lock lock(m_state->mutex);
  return m_state->ended.wait_until(lock, until, [&] { return m_state->running == 0 && m_state->queue.empty(); });
}

bool CNetworkWorker::Shutdown(std::chrono::milliseconds bound) {
  RequestQuit();
  return Finish(std::chrono::steady_clock::now() + bound);
}

void CNetworkWorker::RequestQuitAfterQueue() {
  std::lock_guard lock(m_state->mutex);
  m_state->quitWhenEmpty = true;
  m_state->wake.notify_all();
}

void CNetworkWorker::RequestQuit() {
  std::lock_guard lock(m_state->mutex);
  if (m_state->quit)
    return;
  m_state->quit = true;
  m_state->queue.clear();
  if (m_state->running != 0)
    m_state->interrupt->interrupt();
  m_state->wake.notify_all();
}

bool CNetworkWorker::Finish(std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(m_state->mutex);
  if (!m_state->thread.joinable())
    return true;
  // The last owner of what a job held may let go of it on the worker's own thread; that
  // thread cannot wait for itself.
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
                           m_state->name + ": a network job did not stop in time; leaving it behind");
}

bool CNetworkWorker::StopRequested() {
  return CORBA::IT_Interrupt::current()->interrupted();
}

