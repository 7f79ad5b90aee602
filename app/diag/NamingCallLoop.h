#pragma once

#include "NamingClient.h"

#include "corba/flat_map.h"

#include <chrono>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

// The one loop the naming listings' calls go out in. Each listing is a coroutine (a Job)
// that reads as one call after another; the loop keeps many jobs' calls in flight at once
// over one naming client, admits calls under one limit (the call window), and resumes a
// job only when what it waits for has happened: its call ended, room opened for its next
// call, the walk was cut, or another listing moved on in a way that may answer a question
// it asked (see Later). Nothing is asked again on a fixed interval. Everything runs on the
// thread that drives the loop, inside Progress, a job's start and a cut.
//
// Cancelling, the one policy: a call nobody waits for any more (its listing was cut, given
// up, or failed part way) is dropped, and the client gives it up: over our broker that
// destroys its request, which forgets its id and sends a CancelRequest only in GIOP 1.2
// (services drop the connection on one in 1.0 and 1.1), and only when the socket takes it
// at once. Nothing else is cancelled.
class CNamingCallLoop {
public:
  using Clock = std::chrono::steady_clock;
  class Job;

  // A job's coroutine; it runs until its first wait when the loop first runs it.
  struct Task {
    struct promise_type {
      // A walk begins a listing for every context. Each frame (over a kilobyte) taken from
      // the heap anew had it sort out every small block freed since, thousands of calls'
      // worth; the thread keeps a few frames instead.
      static void* operator new(std::size_t size);
      static void operator delete(void* frame, std::size_t size) noexcept;
      std::exception_ptr error;
      Task get_return_object() { return Task{std::coroutine_handle<promise_type>::from_promise(*this)}; }
      std::suspend_always initial_suspend() noexcept { return {}; }
      std::suspend_always final_suspend() noexcept { return {}; }
      void return_void() noexcept {}
      void unhandled_exception() noexcept { error = std::current_exception(); }
    };
    std::coroutine_handle<promise_type> handle;
  };

  // The first call window of every walk but a steady one: one link's slow spell is not the
  // next's.
  static constexpr int kFirstWindow = 256;
  // About the least a peer spends on a call. A link whose quickest answer takes t keeps
  // the peer busy with t / kLeastCallTime calls out; more only queue there, each holding
  // its request, its reference and its reply here meanwhile.
  static constexpr std::chrono::microseconds kLeastCallTime{10};

  explicit CNamingCallLoop(CNamingClient& client);
  CNamingCallLoop(const CNamingCallLoop&) = delete;
  CNamingCallLoop& operator=(const CNamingCallLoop&) = delete;

  // The most calls out, for the walks that follow (1 to kMaxNamingWindow).
  void SetBound(int most);
  // Whether the walks that follow are steady ones (CNamingBrowser::SetSteady). A steady
  // walk starts at its bound on any link: on a quick one more calls out only queue at the
  // peers, but a walk pays for each round of answers it takes (its system calls, and a
  // wake-up of every peer it sends the next calls to), and calls queued there come back
  // in the rounds already paid for. Nobody waits for a steady walk's first rows, and what
  // its calls hold meanwhile is bounded by the bound all the same: 4,096 calls out halved
  // the writes of a loopback walk of 5,000 bindings in 200 contexts and took about a tenth
  // off its processor time, for about a megabyte more at its peak (contexts of 10, whose
  // 64 listings side by side keep fewer calls out, gained nothing and lost nothing).
  void SetSteady(bool steady);
  // How many calls may be out now: kFirstWindow (or the bound, when lower; the bound for a
  // steady walk) at first, one more with every call answered while the link holds more,
  // halved when a call ends unanswered in time.
  int Window() const { return m_window; }
  // How many calls out the link holds, by its quickest answer of this walk (0 before one).
  int LinkHolds() const;

  // Waits at most until `until` for answers and moves the jobs along; false when there was
  // nothing to wait for, or `until` passed first.
  bool Progress(Clock::time_point until);

private:
  struct Entry {
    std::unique_ptr<CNamingCall> call;
    const void* key = nullptr;
    Job* waiter = nullptr;
    bool ended = false;
    Clock::time_point sentAt;  // of the request it waits on
  };

  bool HasRoom() const { return m_out + m_reserved < m_window; }
  int First() const { return m_steady ? m_most : kFirstWindow; }
  // A walk starts at least at its first window, within the bound.
  void StartAtLeastFirst() { m_window = std::min(std::max(m_window, First()), m_most); }
  std::shared_ptr<Entry> Issue(Job& job, std::unique_ptr<CNamingCall> call);
  void Drop(const std::shared_ptr<Entry>& entry);
  void Park(const std::shared_ptr<Entry>& entry, Job& job);
  void Unpark(Job& job);
  bool Reserve(Job& job);
  void Unreserve(Job& job);
  void WaitForRoom(Job& job) {
    m_roomQueue.push_back(&job);
    Grant();
  }
  void AskLater(Job& job, Clock::time_point by) { m_later.push_back({&job, by}); }
  void Cut(Job& job);
  void Forget(Job& job);
  void RunNow(Job& job);
  void RunReady();
  void Key(const std::shared_ptr<Entry>& entry);
  void Note(Clock::duration took);
  void Grant();
  // Those asking again go on: all of them, or those whose time has come.
  void AskAgain();
  void AskAgainDue(Clock::time_point now);
  Clock::time_point NextAskDue() const;
  void Answered(const std::vector<const void*>& ended);

  CNamingClient& m_client;
  int m_most = 1;
  int m_window = 0;
  bool m_steady = false;
  int m_out = 0;       // calls out, each holding its room until it ends or is dropped
  int m_reserved = 0;  // room granted to jobs for their next call, not taken yet
  // The quickest answer of this walk: the link's round trip with nothing queued.
  std::optional<Clock::duration> m_quickest;
  // The calls out by their keys: a walk keys thousands of calls a second.
  CORBA::IT_FlatMap<const void*, std::shared_ptr<Entry>> m_byKey;
  std::deque<Job*> m_roomQueue;  // jobs waiting for room to send, first come first served
  std::deque<Job*> m_ready;
  // Jobs that asked a question the walk could not answer yet, with when to ask at the
  // latest; asked again when another job decided one or ended.
  std::vector<std::pair<Job*, Clock::time_point>> m_later;
  bool m_decided = false;  // a job's question was answered while the jobs ran
  bool m_jobEnded = false;  // a job ended since the walk last asked for progress
  std::vector<const void*> m_ended;
  bool m_running = false;
};

// A job of the loop: a coroutine over the client's calls, and its state while it waits.
class CNamingCallLoop::Job {
public:
  // A call of this job, out or ended; dropped with it.
  template <class T> class Pending {
  public:
    Pending() = default;
    Pending(Job& job, NamingCallPtr<T> call) : m_loop(&job.m_loop), m_typed(call.get()) {
      m_entry = m_loop->Issue(job, std::move(call));
    }
    Pending(Pending&& other) noexcept { *this = std::move(other); }
    Pending& operator=(Pending&& other) noexcept {
      Reset();
      m_loop = other.m_loop;
      m_typed = other.m_typed;
      m_entry = std::move(other.m_entry);
      other.m_entry.reset();
      return *this;
    }
    ~Pending() { Reset(); }
    void Reset() {
      if (m_entry)
        m_loop->Drop(m_entry);
      m_entry.reset();
    }
    bool Ended() const { return m_entry && m_entry->ended; }
    T Take() { return m_typed->Take(); }
    const std::shared_ptr<Entry>& entry() const { return m_entry; }

  private:
    CNamingCallLoop* m_loop = nullptr;
    CNamingCallOf<T>* m_typed = nullptr;
    std::shared_ptr<Entry> m_entry;
  };

  // Waits for the call's outcome; a wait the walk cuts throws NamingCut.
  template <class T> struct GetAwaiter {
    Job& job;
    Pending<T>& pending;
    bool await_ready() const { return pending.Ended() || job.m_cut; }
    void await_suspend(std::coroutine_handle<>) { job.m_loop.Park(pending.entry(), job); }
    T await_resume() {
      if (!pending.Ended())
        throw NamingCut{};
      return pending.Take();
    }
  };
  // Waits until the call has ended, its outcome left for later; a cut ends the wait early.
  template <class T> struct SettleAwaiter {
    Job& job;
    Pending<T>& pending;
    bool await_ready() const { return pending.Ended() || job.m_cut; }
    void await_suspend(std::coroutine_handle<>) { job.m_loop.Park(pending.entry(), job); }
    void await_resume() {}
  };
  template <class T> struct CallAwaiter {
    Pending<T> pending;
    GetAwaiter<T> get;
    CallAwaiter(Job& job, NamingCallPtr<T> call) : pending(job, std::move(call)), get{job, pending} {}
    bool await_ready() const { return get.await_ready(); }
    void await_suspend(std::coroutine_handle<> h) { get.await_suspend(h); }
    T await_resume() { return get.await_resume(); }
  };
  // Room for the job's next call, or the cut: true when the room is there, held for the
  // job's next Issue (or Call); false once the walk is cut.
  struct RoomAwaiter {
    Job& job;
    bool await_ready() const { return job.m_cut || job.m_loop.Reserve(job); }
    void await_suspend(std::coroutine_handle<>) { job.m_loop.WaitForRoom(job); }
    bool await_resume() {
      if (job.m_cut) {
        job.m_loop.Unreserve(job);
        return false;
      }
      return true;
    }
  };
  // Until another job decides a question or ends, or `by` at the latest; a cut ends it too.
  struct LaterAwaiter {
    Job& job;
    Clock::time_point by;
    bool await_ready() const { return job.m_cut; }
    void await_suspend(std::coroutine_handle<>) { job.m_loop.AskLater(job, by); }
    void await_resume() {}
  };

  explicit Job(CNamingCallLoop& loop) : m_loop(loop) {}
  virtual ~Job();
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  void Begin(Task task);
  bool TaskDone() const { return !m_task.handle || m_task.handle.done(); }
  std::exception_ptr TaskError() const { return m_task.handle ? m_task.handle.promise().error : nullptr; }
  void CutTask() { m_loop.Cut(*this); }
  bool WasCut() const { return m_cut; }
  // A question of the job was answered: those that asked one may have their answer now.
  void Decided() { m_loop.m_decided = true; }

  template <class T> Pending<T> Issue(NamingCallPtr<T> call) { return Pending<T>(*this, std::move(call)); }
  template <class T> GetAwaiter<T> Get(Pending<T>& pending) { return GetAwaiter<T>{*this, pending}; }
  template <class T> SettleAwaiter<T> Settle(Pending<T>& pending) { return SettleAwaiter<T>{*this, pending}; }
  template <class T> CallAwaiter<T> Call(NamingCallPtr<T> call) { return CallAwaiter<T>(*this, std::move(call)); }
  RoomAwaiter Room() { return RoomAwaiter{*this}; }
  LaterAwaiter Later(Clock::time_point by) { return LaterAwaiter{*this, by}; }

protected:
  // After the coroutine ran to its end.
  virtual void Ended() {}

private:
  friend class CNamingCallLoop;
  void Resume();

  CNamingCallLoop& m_loop;
  bool m_cut = false;
  bool m_holdsRoom = false;         // room reserved for its next call
  std::weak_ptr<Entry> m_parkedOn;  // the call this job waits for, if it waits for one
  Task m_task;
};
