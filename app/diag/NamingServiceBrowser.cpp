#include "NamingServiceBrowser.h"

#include "NamingWalk.h"

#include <algorithm>
#include <coroutine>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>

NamingFailureKind KindOf(const NamingError& error) {
  switch (error.failure) {
  case NamingFailure::NotFound:
    return NamingFailureKind::NotFound;
  case NamingFailure::CannotProceed:
    return NamingFailureKind::CannotProceed;
  case NamingFailure::InvalidName:
    return NamingFailureKind::InvalidName;
  case NamingFailure::AlreadyBound:
    return NamingFailureKind::AlreadyBound;
  case NamingFailure::SystemException:
    if (error.unreachable)
      return error.noAnswer ? NamingFailureKind::NoAnswer : NamingFailureKind::CannotConnect;
    return NamingFailureKind::SystemException;
  case NamingFailure::OtherException:
    break;
  }
  return NamingFailureKind::OtherException;
}


void CNamingServiceBrowser::Initialize(ArgumentVector& arguments, CMessageSink& sink) {
  if (m_initialized)
    return;
  m_initialized = true;
  m_client->Initialize(arguments, sink);
}

void CNamingServiceBrowser::ReportListingFailure(const FailurePlace& place, NamingFailureKind kind,
                                                 const QString& text, CMessageSink& sink) {
  if (m_failures.Remember(FailurePlace{place.path, Step::Reach, {}}, kind))
    sink.AppendError(ContextFailureReport(place.path, text));
  else if (const QString line = m_failures.ContextsFullLine(); !line.isEmpty())
    sink.AppendError(line);
}

// (A caller that reports every dead binding from the listings itself is told none: it
// remembers nothing of them either.)
void CNamingServiceBrowser::ReportDeadContext(const NamingPath& path, NamingFailureKind kind, const QString& text,
                                              const NamingSink& sink) {
  if (!sink.deadBindingLines)
    return;
  if (m_failures.Remember(FailurePlace{path, Step::Reach, {}}, kind))
    sink.lines->AppendError(DeadContextReport(path, text));
  else if (const QString line = m_failures.ContextsFullLine(); !line.isEmpty())
    sink.lines->AppendError(line);
}

void CNamingServiceBrowser::ReportDeadServer(const FailurePlace& place, const QString& text, const NamingSink& sink) {
  if (!sink.deadBindingLines || !m_failures.Remember(place, NamingFailureKind::SystemException))
    return;
  // One message, the binding's line and the failure below it: posted from the naming thread
  // as two, another thread's line could come between them in the pane.
  sink.lines->AppendError(DeadBindingReport(place.path, place.binding.front(), text));
}

void CNamingServiceBrowser::ReportUnnamed(const NamingPath& path, const NamingListing& listing,
                                          const NamingSink& sink) {
  if (!sink.deadBindingLines)
    return;
  const QString line = m_failures.CountLine(path, listing);
  if (!line.isEmpty())
    sink.lines->AppendError(line);
}

// ---------------------------------------------------------------------------------------
// Listings as jobs. Each context's listing is a coroutine over the client's calls: it reads
// as one call after another, in the order one call at a time makes them, while many
// listings, and the server checks of one batch, are out side by side. Everything runs on
// the thread that drives the browser, inside Start, Progress and Job::Cut.
//
// Cancelling, the one policy: a call nobody waits for any more (its listing was cut, given
// up, or failed part way) is dropped, and the client gives it up: over our broker that
// destroys its request, which forgets its id and sends a CancelRequest only in GIOP 1.2
// (services drop the connection on one in 1.0 and 1.1), and only when the socket takes it
// at once. Nothing else is cancelled. The one call sent after a cut, an iterator's
// destroy, is left to end on its own (CNamingBindingIterator::Release).

struct CNamingServiceBrowser::Task {
  struct promise_type {
    std::exception_ptr error;
    Task get_return_object() {
      return Task{std::coroutine_handle<promise_type>::from_promise(*this)};
    }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { error = std::current_exception(); }
  };
  std::coroutine_handle<promise_type> handle;
};

class CNamingServiceBrowser::Scheduler {
public:
  static constexpr std::chrono::milliseconds kAskAgain{10};

  // About the least a peer spends on a call. A link whose quickest answer takes t keeps
  // the peer busy with t / kLeastCallTime calls out; more only queue there, each holding
  // its request, its reference and its reply here meanwhile.
  static constexpr std::chrono::microseconds kLeastCallTime{10};

  struct Entry {
    std::unique_ptr<CNamingCall> call;
    const void* key = nullptr;
    Job* waiter = nullptr;
    bool ended = false;
    std::chrono::steady_clock::time_point sentAt;  // of the request it waits on
  };

  explicit Scheduler(CNamingClient& client) : m_client(client) { SetBound(NamingWalkWindow()); }

  void SetBound(int most) {
    m_most = std::clamp(most, 1, kMaxNamingWindow);
    // Each walk starts at least at the first window: one link's slow spell is not the next's.
    m_window = std::min(std::max(m_window, CNamingServiceBrowser::kFirstWindow), m_most);
    // What was quick on the last walk's link says nothing of this one's.
    m_quickest.reset();
  }
  int Window() const { return m_window; }
  bool HasRoom() const { return m_out < m_window; }
  int Listings() const {
    return std::max(CNamingBrowser::kLeastListingsAtOnce,
                    std::min({m_window, LinkHolds(), CNamingServiceBrowser::kMostListingsAtOnce}));
  }
  std::uint32_t Batch() const {
    return static_cast<std::uint32_t>(std::clamp(LinkHolds(), static_cast<int>(CNamingServiceBrowser::kBatchSize),
                                                 static_cast<int>(CNamingServiceBrowser::kMostBatch)));
  }

  std::shared_ptr<Entry> Issue(std::unique_ptr<CNamingCall> call) {
    auto entry = std::make_shared<Entry>();
    entry->call = std::move(call);
    if (entry->call->Advance()) {
      entry->ended = true;
      return entry;
    }
    ++m_out;
    Key(entry);
    return entry;
  }

  // The call is not wanted any more: one still out is given up.
  void Drop(const std::shared_ptr<Entry>& entry) {
    if (!entry->ended) {
      m_byKey.erase(entry->key);
      entry->ended = true;
      --m_out;
      Grant();
    }
    entry->waiter = nullptr;
    entry->call.reset();
  }

  void Park(const std::shared_ptr<Entry>& entry, Job* job);
  void WaitForRoom(Job* job) { m_roomQueue.push_back(job); }
  // The job goes on after the next answers (or at once, when nothing is out).
  void AskLater(Job* job) { m_later.push_back(job); }

  void Cut(Job* job);
  void Forget(Job* job) {
    std::erase(m_roomQueue, job);
    std::erase(m_later, job);
    std::erase(m_ready, job);
    Unpark(job);
  }

  bool Progress(std::chrono::steady_clock::time_point until) {
    if (!m_ready.empty()) {
      RunReady();
      return true;
    }
    if (m_byKey.empty()) {
      if (m_later.empty())
        return false;
      Later();
      RunReady();
      return true;
    }
    m_ended.clear();
    // Listings to ask again are asked at least every few milliseconds, answers or not.
    const bool later = !m_later.empty();
    const auto now = std::chrono::steady_clock::now();
    const auto wake = later ? std::min(until, now + kAskAgain) : until;
    if (!m_client.Wait(wake, m_ended)) {
      if (!later || std::chrono::steady_clock::now() >= until)
        return false;
      Later();
      RunReady();
      return true;
    }
    {
      const auto answered = std::chrono::steady_clock::now();
      // What the answers let go out leaves together.
      const std::shared_ptr<void> held = m_client.HoldSends();
      for (const void* key : m_ended) {
        const auto found = m_byKey.find(key);
        if (found == m_byKey.end())
          continue;
        const std::shared_ptr<Entry> entry = found->second;
        m_byKey.erase(found);
        const auto took = answered - entry->sentAt;
        if (!entry->call->Advance()) {
          Note(took);
          Key(entry);
          continue;
        }
        entry->ended = true;
        --m_out;
        if (entry->call->Unanswered()) {
          m_window = std::max(1, m_window / 2);
        } else {
          Note(took);
          if (m_window < std::min(m_most, std::max(CNamingServiceBrowser::kFirstWindow, LinkHolds())))
            ++m_window;
        }
        if (entry->waiter) {
          m_ready.push_back(entry->waiter);
          entry->waiter = nullptr;
        }
      }
      Grant();
      Later();
      RunReady();
    }
    return true;
  }

  void RunReady();
  // Runs a listing just begun, unless a listing runs now (then it runs after it).
  void RunNow(Job* job) {
    m_ready.push_back(job);
    RunReady();
  }

private:
  // A job waits for one call at a time: the one it is parked on no longer wakes it.
  void Unpark(Job* job);
  void Key(const std::shared_ptr<Entry>& entry) {
    entry->key = entry->call->Awaiting();
    entry->sentAt = std::chrono::steady_clock::now();
    m_byKey[entry->key] = entry;
  }
  // How many calls out the link holds, by its quickest answer so far.
  int LinkHolds() const {
    if (!m_quickest)
      return 0;
    return static_cast<int>(std::min<std::int64_t>(*m_quickest / kLeastCallTime, kMaxNamingWindow));
  }
  void Note(std::chrono::steady_clock::duration took) {
    if (!m_quickest || took < *m_quickest)
      m_quickest = took;
  }
  void Later() {
    m_ready.insert(m_ready.end(), m_later.begin(), m_later.end());
    m_later.clear();
  }
  void Grant() {
    for (int room = m_window - m_out; room > 0 && !m_roomQueue.empty(); --room) {
      m_ready.push_back(m_roomQueue.front());
      m_roomQueue.pop_front();
    }
  }

  CNamingClient& m_client;
  int m_most = 1;
  int m_window = 0;
  int m_out = 0;  // calls out, each holding its room until it ends or is dropped
  // The quickest answer of this walk: the link's round trip with nothing queued.
  std::optional<std::chrono::steady_clock::duration> m_quickest;
  std::unordered_map<const void*, std::shared_ptr<Entry>> m_byKey;
  std::deque<Job*> m_roomQueue;  // listings waiting for room to send, first come first served
  std::deque<Job*> m_ready;
  std::vector<Job*> m_later;  // listings to ask again once more answers have come
  std::vector<const void*> m_ended;
  bool m_running = false;
};

class CNamingServiceBrowser::Job : public CNamingListingJob {
public:
  using Entry = Scheduler::Entry;

  // A call of this listing, out or ended; dropped with it.
  template <class T> class Pending {
  public:
    Pending() = default;
    Pending(Scheduler& scheduler, NamingCallPtr<T> call) : m_scheduler(&scheduler), m_typed(call.get()) {
      m_entry = scheduler.Issue(std::move(call));
    }
    Pending(Pending&& other) noexcept { *this = std::move(other); }
    Pending& operator=(Pending&& other) noexcept {
      Reset();
      m_scheduler = other.m_scheduler;
      m_typed = other.m_typed;
      m_entry = std::move(other.m_entry);
      other.m_entry.reset();
      return *this;
    }
    ~Pending() { Reset(); }
    void Reset() {
      if (m_entry)
        m_scheduler->Drop(m_entry);
      m_entry.reset();
    }
    bool Ended() const { return m_entry && m_entry->ended; }
    T Take() { return m_typed->Take(); }
    const std::shared_ptr<Entry>& entry() const { return m_entry; }

  private:
    Scheduler* m_scheduler = nullptr;
    CNamingCallOf<T>* m_typed = nullptr;
    std::shared_ptr<Entry> m_entry;
  };

  // Waits for the call's outcome; a wait the walk cuts throws NamingCut.
  template <class T> struct GetAwaiter {
    Job& job;
    Pending<T>& pending;
    bool await_ready() const { return pending.Ended() || job.m_cut; }
    void await_suspend(std::coroutine_handle<>) { job.m_scheduler.Park(pending.entry(), &job); }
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
    void await_suspend(std::coroutine_handle<>) { job.m_scheduler.Park(pending.entry(), &job); }
    void await_resume() {}
  };
  template <class T> struct CallAwaiter {
    Pending<T> pending;
    GetAwaiter<T> get;
    CallAwaiter(Job& job, NamingCallPtr<T> call)
        : pending(job.m_scheduler, std::move(call)), get{job, pending} {}
    bool await_ready() const { return get.await_ready(); }
    void await_suspend(std::coroutine_handle<> h) { get.await_suspend(h); }
    T await_resume() { return get.await_resume(); }
  };
  struct LaterAwaiter {
    Job& job;
    bool await_ready() const { return job.m_cut; }
    void await_suspend(std::coroutine_handle<>) { job.m_scheduler.AskLater(&job); }
    void await_resume() {}
  };
  struct RoomAwaiter {
    Job& job;
    bool await_ready() const { return job.m_cut; }
    void await_suspend(std::coroutine_handle<>) { job.m_scheduler.WaitForRoom(&job); }
    void await_resume() {}
  };

  Job(Scheduler& scheduler, const NamingListingRequest& request) : m_scheduler(scheduler), request(request) {}
  ~Job() override {
    m_scheduler.Forget(this);
    if (m_task.handle)
      m_task.handle.destroy();
  }

  void Begin(Task task) {
    m_task = task;
    m_scheduler.RunNow(this);
  }
  void Resume() {
    if (m_task.handle && !m_task.handle.done())
      m_task.handle.resume();
    if (Done() && m_task.handle.promise().error && listing.outcome == NamingListing::Outcome::Complete)
      listing.outcome = NamingListing::Outcome::Interrupted;
  }

  bool Done() const override { return !m_task.handle || m_task.handle.done(); }
  void Cut() override { m_scheduler.Cut(this); }
  bool AskedReached() const override { return askedReached; }
  NamingListing& Listing() override { return listing; }
  bool WasCut() const { return m_cut; }

  template <class T> Pending<T> Issue(NamingCallPtr<T> call) { return Pending<T>(m_scheduler, std::move(call)); }
  template <class T> GetAwaiter<T> Get(Pending<T>& pending) { return GetAwaiter<T>{*this, pending}; }
  template <class T> SettleAwaiter<T> Settle(Pending<T>& pending) { return SettleAwaiter<T>{*this, pending}; }
  template <class T> CallAwaiter<T> Call(NamingCallPtr<T> call) { return CallAwaiter<T>(*this, std::move(call)); }
  RoomAwaiter Room() { return RoomAwaiter{*this}; }
  LaterAwaiter Later() { return LaterAwaiter{*this}; }
  bool HasRoom() const { return m_scheduler.HasRoom(); }

  Scheduler& m_scheduler;
  NamingListingRequest request;
  NamingListing listing;
  bool askedReached = false;
  bool m_cut = false;
  std::weak_ptr<Entry> m_parkedOn;  // the call this job waits for, if it waits for one
  Task m_task;
};

void CNamingServiceBrowser::Scheduler::Park(const std::shared_ptr<Entry>& entry, Job* job) {
  entry->waiter = job;
  job->m_parkedOn = entry;
}

void CNamingServiceBrowser::Scheduler::Unpark(Job* job) {
  if (const std::shared_ptr<Entry> entry = job->m_parkedOn.lock())
    if (entry->waiter == job)
      entry->waiter = nullptr;
  job->m_parkedOn.reset();
}

void CNamingServiceBrowser::Scheduler::Cut(Job* job) {
  if (job->m_cut || job->Done())
    return;
  job->m_cut = true;
  std::erase(m_roomQueue, job);
  std::erase(m_later, job);
  Unpark(job);
  if (std::find(m_ready.begin(), m_ready.end(), job) == m_ready.end())
    m_ready.push_back(job);
  RunReady();
}

void CNamingServiceBrowser::Scheduler::RunReady() {
  if (m_running)
    return;
  m_running = true;
  while (!m_ready.empty()) {
    Job* job = m_ready.front();
    m_ready.pop_front();
    job->Resume();
  }
  m_running = false;
}

CNamingServiceBrowser::CNamingServiceBrowser(std::unique_ptr<CNamingClient> client)
    : m_client(std::move(client)), m_scheduler(std::make_unique<Scheduler>(*m_client)) {}

CNamingServiceBrowser::~CNamingServiceBrowser() = default;

void CNamingServiceBrowser::SetCallWindow(int most) { m_scheduler->SetBound(most); }
int CNamingServiceBrowser::CallWindow() const { return m_scheduler->Window(); }
int CNamingServiceBrowser::ListingsAtOnce() const { return m_scheduler->Listings(); }

bool CNamingServiceBrowser::Progress(std::chrono::steady_clock::time_point until) {
  return m_scheduler->Progress(until);
}

NamingListing CNamingServiceBrowser::List(const NamingPath& path, const NamingSink& sink,
                                          const std::function<void(const NamingListing&)>& batch) {
  return ListWhile(path, sink, {}, batch);
}

NamingListing CNamingServiceBrowser::ListWhile(const NamingPath& path, const NamingSink& sink,
                                               const std::function<bool()>& goOn,
                                               const std::function<void(const NamingListing&)>& batch) {
  NamingListingRequest request;
  request.path = path;
  request.sink = sink;
  request.goOn = goOn;
  request.batch = batch;
  std::unique_ptr<CNamingListingJob> job = Start(request);
  while (!job->Done()) {
    // Every call out ends by its own bound; nothing out and not done cannot be, but would
    // end the listing rather than spin.
    if (!Progress(std::chrono::steady_clock::time_point::max()) && !job->Done())
      job->Cut();
  }
  return std::move(job->Listing());
}

std::unique_ptr<CNamingListingJob> CNamingServiceBrowser::Start(const NamingListingRequest& request) {
  auto job = std::make_unique<Job>(*m_scheduler, request);
  job->Begin(Body(*job));
  return job;
}

CNamingServiceBrowser::Task CNamingServiceBrowser::Body(Job& job) {
  const NamingPath& path = job.request.path;
  const NamingSink& sink = *job.request.sink;
  NamingListing& listing = job.listing;
  std::unique_ptr<CNamingBindingIterator> rest;
  FailurePlace place{path, Step::Reach, {}};
  QString failure;
  NamingFailureKind kind = NamingFailureKind::OtherException;
  bool ofService = false;  // a call on the naming service itself, or a peer out of reach
  bool failed = false;
  bool cutWhileWaiting = false;
  bool firstAnswered = false;  // the context's first `list`
  bool ofBinding = false;      // the object bound as the context failed
  // Whether the walk is cut or stops: asked before each remote call of the listing.
  const auto stops = [&] { return job.WasCut() || (job.request.goOn && !job.request.goOn()); };
  try {
    while (!job.HasRoom() && !job.WasCut())
      co_await job.Room();
    if (job.WasCut())
      throw NamingCut{};
    Job::Pending<std::unique_ptr<CNamingContext>> rootCall = job.Issue(m_client->Root());
    // The path is resolved on the service's reference while the root's narrow is out.
    std::unique_ptr<CNamingContext> asItStands = path.empty() ? nullptr : m_client->RootAsItStands();
    Job::Pending<std::unique_ptr<CNamingContext>> early;
    if (asItStands) {
      while (!job.HasRoom() && !job.WasCut())
        co_await job.Room();
      if (job.WasCut())
        throw NamingCut{};
      early = job.Issue(asItStands->ResolveContext(path));
    }
    std::unique_ptr<CNamingContext> root = co_await job.Get(rootCall);
    if (!root) {
      // Said by a poller that reports outages; to others, as before, nothing to list.
      listing.failure = NamingFailureKind::NotNamingContext;
      if (sink.outages)
        sink.outages->ServiceFailed(NamingFailureKind::NotNamingContext, {}, m_client->ServiceAddress());
      else if (m_client->Started())
        ReportListingFailure(FailurePlace{{}, Step::Reach, {}}, NamingFailureKind::NotNamingContext,
                             QStringLiteral("The naming service's reference does not lead to a naming context."),
                             *sink.lines);
      co_return;
    }
    std::unique_ptr<CNamingContext> resolved;
    if (asItStands) {
      resolved = co_await job.Get(early);
    } else if (!path.empty()) {
      while (!job.HasRoom() && !job.WasCut())
        co_await job.Room();
      if (job.WasCut())
        throw NamingCut{};
      resolved = co_await job.Call(root->ResolveContext(path));
    }
    CNamingContext* context = path.empty() ? root.get() : resolved.get();
    if (!context) {
      // What is bound there is not a naming context: that binding's failure alone.
      listing.deadContext = NotNamingContextText();
      ReportDeadContext(path, NamingFailureKind::NotNamingContext, listing.deadContext, sink);
      co_return;
    }

    listing.identity = context->Identity();
    if (job.request.reached) {
      // A context met again, or one too deep, is not listed: no call is made for it.
      job.askedReached = true;
      std::optional<bool> list;
      while (!(list = job.request.reached(listing.identity))) {
        co_await job.Later();
        if (job.WasCut())
          throw NamingCut{};
      }
      if (!*list) {
        listing.outcome = NamingListing::Outcome::Complete;
        co_return;
      }
    }
    place.step = Step::Listing;
    listing.outcome = NamingListing::Outcome::Complete;
    while (!job.HasRoom() && !job.WasCut())
      co_await job.Room();
    if (job.WasCut())
      throw NamingCut{};
    NamingFirstBatch first = co_await job.Call(context->List(m_scheduler->Batch()));
    firstAnswered = true;
    rest = std::move(first.rest);
    // The batches whose server checks went out and whose outcomes are not taken yet, in
    // order. A batch's checks go out as soon as the batch has come, behind those of the
    // batches before it, and the next batch is asked for behind them: the calls leave in
    // the order one call at a time makes them, while several batches are out at once. Their
    // outcomes are taken in that order, so what is listed and said is what one call at a
    // time gives; a batch's contexts are counted when its outcomes are taken.
    struct Check {
      const NamingBindingInfo* binding;
      Job::Pending<bool> call;
    };
    struct Batch {
      std::vector<NamingBindingInfo> bindings;
      std::vector<Check> checks;
      bool cutIssuing = false;       // the cut came while its calls went out
      bool askedAfter = false;       // the next batch was asked for behind its checks
      bool endsAfter = false;        // ... and the service said there are no more
      std::exception_ptr failsAfter;  // ... or asking for it failed
    };
    // (At most kBatchesAhead: a vector, which a deque's blocks would outweigh.)
    std::vector<Batch> batches;
    Job::Pending<NamingBatch> next;  // the batch asked for behind the last of `batches`
    bool nextOut = false;
    bool cutIssuing = false;
    // (The listing is marked cut when the batch the cut came in is taken, not before: the
    // batches before it read as they would one call at a time.)
    std::vector<NamingBindingInfo> arrived = std::move(first.bindings);
    bool issue = true;
    for (;;) {
      if (issue) {
        issue = false;
        Batch& batch = batches.emplace_back();
        batch.bindings = std::move(arrived);
        for (const NamingBindingInfo& binding : batch.bindings) {
          if (binding.name.empty() || binding.isContext)
            continue;
          // Past the cut a server binding is not checked, and so not listed: unknown, not
          // gone. The contexts already in hand still are.
          if (cutIssuing || (cutIssuing = stops())) {
            batch.cutIssuing = true;
            continue;
          }
          while (!job.HasRoom() && !job.WasCut())
            co_await job.Room();
          if (job.WasCut()) {
            cutIssuing = batch.cutIssuing = true;
            continue;
          }
          batch.checks.push_back({&binding, job.Issue(context->CheckServer(binding.name))});
        }
        if (rest && !cutIssuing && !(cutIssuing = stops())) {
          while (!job.HasRoom() && !job.WasCut())
            co_await job.Room();
          if (job.WasCut()) {
            cutIssuing = true;
          } else {
            next = job.Issue(rest->NextN(m_scheduler->Batch()));
            nextOut = true;
            batch.askedAfter = true;
          }
        }
        batch.cutIssuing = cutIssuing;
      }
      // Ahead while there is room for another batch: the next one's checks go out as soon
      // as it has come. Its outcome is left for its turn when it failed.
      if (nextOut && batches.size() < kBatchesAhead) {
        co_await job.Settle(next);
        if (!next.Ended()) {
          // Cut while it was out: the batches in hand are taken as far as they go.
          nextOut = false;
        } else {
          nextOut = false;
          try {
            NamingBatch got = next.Take();
            next.Reset();
            if (got.bindings.empty()) {
              batches.back().endsAfter = true;
            } else {
              arrived = std::move(got.bindings);
              issue = true;
            }
          } catch (...) {
            next.Reset();
            batches.back().failsAfter = std::current_exception();
          }
          continue;
        }
      }
      Batch& batch = batches.front();
      for (const NamingBindingInfo& binding : batch.bindings)
        if (!binding.name.empty() && binding.isContext)
          listing.contexts.push_back(binding.name.front());
      bool checksCut = false;
      for (Check& check : batch.checks) {
        if (checksCut)
          break;
        const NamingBindingInfo& binding = *check.binding;
        // A dead server is one binding's trouble: the rest of its context is listed all the
        // same, or one stale entry would hide every binding after it.
        QString dead;
        listing.servers.push_back(binding.name.front());
        try {
          co_await job.Get(check.call);
        } catch (const NamingCut&) {
          // The bound came while the check waited: the binding is as unknown as those
          // past the cut.
          listing.servers.pop_back();
          listing.outcome = NamingListing::Outcome::Cut;
          checksCut = true;
          continue;
        } catch (const NamingError& error) {
          if (error.ofContext)
            throw;
          dead = NamingFailureText(error.failure, error.printed);
        } catch (...) {
          dead = NamingFailureText(NamingFailure::OtherException);
        }
        // (The place is made only when needed: most walks remember no failure at all.)
        if (dead.isEmpty()) {
          if (!m_failures.Empty())
            m_failures.Answered(FailurePlace{path, Step::Server, binding.name});
          continue;
        }
        listing.deadServers[binding.name.front()] = dead;
        ReportDeadServer(FailurePlace{path, Step::Server, binding.name}, dead, sink);
      }
      if (batch.cutIssuing)
        listing.outcome = NamingListing::Outcome::Cut;
      const bool askedAfter = batch.askedAfter;
      const bool endsAfter = batch.endsAfter;
      const std::exception_ptr failsAfter = batch.failsAfter;
      batches.erase(batches.begin());
      if (!askedAfter || checksCut)
        break;
      if (job.request.batch)
        job.request.batch(listing);
      if (failsAfter)
        std::rethrow_exception(failsAfter);
      if (endsAfter) {
        auto done = std::move(rest);
        try {
          while (!job.HasRoom() && !job.WasCut())
            co_await job.Room();
          if (job.WasCut())
            throw NamingCut{};
          co_await job.Call(done->Destroy());
        } catch (const NamingCut&) {
          // Every binding is in hand; only the iterator's end was not waited for.
        }
        break;
      }
      // The batch behind it is in hand, unless the walk was cut while it was out.
      if (batches.empty())
        throw NamingCut{};
    }
    ReportUnnamed(path, listing, sink);
    if (listing.outcome == NamingListing::Outcome::Complete) {
      m_failures.ListedWhole(listing, path);
    } else if (rest) {
      // Cut short: the iterator must not outlive us in the service, if it can help it.
      rest->Release();
      rest.reset();
    }
    co_return;
  } catch (const NamingCut&) {
    cutWhileWaiting = true;
  } catch (const NamingError& error) {
    failed = true;
    failure = NamingFailureText(error.failure, error.printed);
    kind = KindOf(error);
    // Calls on the root's reference are calls on the service the broker was pointed at;
    // a context below may live elsewhere.
    if (error.unreachable && !error.ofBinding && (place.step == Step::Reach || path.empty()))
      failure += QStringLiteral("\r\n") +
                 NamingUnreachableHint(m_client->ServiceAddress(), kind == NamingFailureKind::NoAnswer);
    // Reaching a context is a resolve on the root, so on the service; listing one below
    // the root is a call on wherever it lives, and a context of another server out of
    // reach is that server's failure, not an outage of the service (its address is the
    // front of the context's identity). The object bound where a context should be failing
    // its narrow is that binding's failure alone.
    const QString service = m_client->ServiceAddress();
    const bool onService = place.step == Step::Reach || service.isEmpty() || listing.identity.empty() ||
                           QString::fromStdString(listing.identity).startsWith(service + QLatin1Char('/'));
    ofService = path.empty() || (error.unreachable && onService && !error.ofBinding);
    // A reference whose type names a naming context is not asked first (no `_is_a`): its
    // first `list` is the first the object bound there is asked, and it failing off the
    // service is that binding's failure, told as one whose narrow failed.
    ofBinding = !path.empty() && (error.ofBinding || (!ofService && !firstAnswered && !onService &&
                                                      place.step == Step::Listing));
  } catch (...) {
    failed = true;
    failure = NamingFailureText(NamingFailure::OtherException);
    ofService = path.empty();
  }
  if (cutWhileWaiting) {
    // The walk's bound ended a wait: before the context was reached nothing is known of
    // it; after, the listing is cut where it stood. Neither is a failure of the service.
    if (place.step == Step::Reach) {
      listing.outcome = NamingListing::Outcome::NotListed;
      co_return;
    }
    listing.outcome = NamingListing::Outcome::Cut;
    ReportUnnamed(path, listing, sink);
    if (rest) {
      rest->Release();
      rest.reset();
    }
    co_return;
  }
  if (!failed)
    co_return;
  if (ofBinding) {
    const std::string identity = std::move(listing.identity);
    listing = NamingListing{};
    listing.identity = identity;
    listing.deadContext = failure;
    ReportDeadContext(path, kind, failure, sink);
    co_return;
  }
  listing.failure = kind;
  if (ofService && sink.outages) {
    sink.outages->ServiceFailed(kind, failure, m_client->ServiceAddress());
  } else {
    // The poller lists every second and retries a root it could not list, so even that is
    // reported once while it lasts.
    ReportListingFailure(place, kind, failure, *sink.lines);
  }
  // The bindings not reached are unknown, not gone; the iterator must not outlive us in
  // the service either.
  if (listing.outcome == NamingListing::Outcome::Complete)
    listing.outcome = NamingListing::Outcome::Interrupted;
  ReportUnnamed(path, listing, sink);
  if (rest) {
    auto done = std::move(rest);
    try {
      while (!job.HasRoom() && !job.WasCut())
        co_await job.Room();
      if (!job.WasCut())
        co_await job.Call(done->Destroy());
    } catch (...) {
    }
  }
}
