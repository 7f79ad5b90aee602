#include "NamingServiceBrowser.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

namespace {

// Room for `more` items behind those `list` holds, growing it as push_back would (by half
// or more), so that a list made up over many batches is moved a few times, not each time.
template <class T> void MakeRoom(std::vector<T>& list, std::size_t more) {
  const std::size_t want = list.size() + more;
  if (want > list.capacity())
    list.reserve(std::max(want, list.capacity() + list.capacity() / 2));
}

}  // namespace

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
// Listings as jobs of the call loop (NamingCallLoop.h): each context's listing reads as one
// call after another, in the order one call at a time makes them, while many listings, and
// the server checks of one batch, are out side by side. The one call sent after a cut, an
// iterator's destroy, is left to end on its own (CNamingBindingIterator::Release).

class CNamingServiceBrowser::Job : public CNamingCallLoop::Job, public CNamingListingJob {
public:
  Job(CNamingCallLoop& loop, const NamingListingRequest& request) : CNamingCallLoop::Job(loop), request(request) {}

  bool Done() const override { return TaskDone(); }
  void Cut() override { CutTask(); }
  bool AskedReached() const override { return askedReached; }
  NamingListing& Listing() override { return listing; }

  NamingListingRequest request;
  NamingListing listing;
  bool askedReached = false;

private:
  void Ended() override {
    if (TaskError() && listing.outcome == NamingListing::Outcome::Complete)
      listing.outcome = NamingListing::Outcome::Interrupted;
  }
};

CNamingServiceBrowser::CNamingServiceBrowser(std::unique_ptr<CNamingClient> client)
    : m_client(std::move(client)), m_loop(std::make_unique<CNamingCallLoop>(*m_client)) {}

CNamingServiceBrowser::~CNamingServiceBrowser() = default;

void CNamingServiceBrowser::SetCallWindow(int most) { m_loop->SetBound(most); }
int CNamingServiceBrowser::CallWindow() const { return m_loop->Window(); }

int CNamingServiceBrowser::ListingsAtOnce() const {
  return std::max(kLeastListingsAtOnce, std::min({m_loop->Window(), m_loop->LinkHolds(), kMostListingsAtOnce}));
}

std::uint32_t CNamingServiceBrowser::BatchSize() const {
  const auto least = static_cast<int>(m_steady ? kMostBatch : kBatchSize);
  return static_cast<std::uint32_t>(std::clamp(m_loop->LinkHolds(), least, static_cast<int>(kMostBatch)));
}

bool CNamingServiceBrowser::Progress(std::chrono::steady_clock::time_point until) { return m_loop->Progress(until); }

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

CNamingServiceBrowser::ListingFailure CNamingServiceBrowser::ClassifyFailure(std::exception_ptr thrown,
                                                                             const NamingPath& path, Step step,
                                                                             const CORBA::IT_ReferenceIdentity& identity,
                                                                             bool firstAnswered) {
  ListingFailure failure;
  try {
    std::rethrow_exception(thrown);
  } catch (const NamingError& error) {
    failure.text = NamingFailureText(error.failure, error.printed);
    failure.kind = KindOf(error);
    // Calls on the root's reference are calls on the service the broker was pointed at;
    // a context below may live elsewhere.
    const std::optional<CORBA::IT_ReferenceAddress> service = m_client->ServiceAddress();
    if (error.unreachable && !error.ofBinding && (step == Step::Reach || path.empty()))
      failure.text += QStringLiteral("\r\n") + NamingUnreachableHint(service, failure.kind == NamingFailureKind::NoAnswer);
    // Reaching a context is a resolve on the root, so on the service; listing one below
    // the root is a call on wherever it lives, and a context of another server out of
    // reach is that server's failure, not an outage of the service (the context's identity
    // says where it lives). The object bound where a context should be failing its narrow
    // is that binding's failure alone.
    const bool onService = step == Step::Reach || !service || identity.empty() || identity.address == service;
    failure.ofService = path.empty() || (error.unreachable && onService && !error.ofBinding);
    // A reference whose type names a naming context is not asked first (no `_is_a`): its
    // first `list` is the first the object bound there is asked, and it failing off the
    // service is that binding's failure, told as one whose narrow failed.
    failure.ofBinding = !path.empty() && (error.ofBinding || (!failure.ofService && !firstAnswered && !onService &&
                                                              step == Step::Listing));
  } catch (...) {
    failure.text = NamingFailureText(NamingFailure::OtherException);
    failure.ofService = path.empty();
  }
  return failure;
}

std::unique_ptr<CNamingListingJob> CNamingServiceBrowser::Start(const NamingListingRequest& request) {
  auto job = std::make_unique<Job>(*m_loop, request);
  job->Begin(Body(*job));
  return job;
}

CNamingCallLoop::Task CNamingServiceBrowser::Body(Job& job) {
  const NamingPath& path = job.request.path;
  const NamingSink& sink = *job.request.sink;
  NamingListing& listing = job.listing;
  std::unique_ptr<CNamingBindingIterator> rest;
  FailurePlace place{path, Step::Reach, {}};
  std::optional<ListingFailure> failure;
  bool cutWhileWaiting = false;
  bool firstAnswered = false;  // the context's first `list`
  // Whether the walk is cut or stops: asked before each remote call of the listing.
  const auto stops = [&] { return job.WasCut() || (job.request.goOn && !job.request.goOn()); };
  try {
    if (!co_await job.Room())
      throw NamingCut{};
    Job::Pending<std::unique_ptr<CNamingContext>> rootCall = job.Issue(m_client->Root());
    // The path is resolved on the service's reference while the root's narrow is out.
    std::unique_ptr<CNamingContext> asItStands = path.empty() ? nullptr : m_client->RootAsItStands();
    Job::Pending<std::unique_ptr<CNamingContext>> early;
    if (asItStands) {
      if (!co_await job.Room())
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
      if (!co_await job.Room())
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
      NamingReached answer;
      while (!(answer = job.request.reached(listing.identity)).list) {
        co_await job.Later(answer.askAgainBy);
        if (job.WasCut())
          throw NamingCut{};
      }
      // Its answer may be what another listing waits for.
      job.Decided();
      if (!*answer.list) {
        listing.outcome = NamingListing::Outcome::Complete;
        co_return;
      }
    }
    place.step = Step::Listing;
    listing.outcome = NamingListing::Outcome::Complete;
    if (!co_await job.Room())
      throw NamingCut{};
    NamingFirstBatch first = co_await job.Call(context->List(BatchSize()));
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
        // (At once: a list grown check by check would pass through the heap's sizes.)
        batch.checks.reserve(batch.bindings.size());
        for (const NamingBindingInfo& binding : batch.bindings) {
          if (binding.name.empty() || binding.isContext)
            continue;
          // Past the cut a server binding is not checked, and so not listed: unknown, not
          // gone. The contexts already in hand still are.
          if (cutIssuing || (cutIssuing = stops())) {
            batch.cutIssuing = true;
            continue;
          }
          if (!co_await job.Room()) {
            cutIssuing = batch.cutIssuing = true;
            continue;
          }
          batch.checks.push_back({&binding, job.Issue(context->CheckServer(binding.name))});
        }
        if (rest && !cutIssuing && !(cutIssuing = stops())) {
          if (!co_await job.Room()) {
            cutIssuing = true;
          } else {
            next = job.Issue(rest->NextN(BatchSize()));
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
      // Room for the batch's names at once: grown a name at a time, a listing's list
      // passes the heap's small sizes step by step, and each such step has it sort out
      // every block freed since (thousands of calls' worth on a walk).
      const auto contextsIn = std::count_if(batch.bindings.begin(), batch.bindings.end(), [](const auto& binding) {
        return !binding.name.empty() && binding.isContext;
      });
      MakeRoom(listing.contexts, static_cast<std::size_t>(contextsIn));
      MakeRoom(listing.servers, batch.checks.size());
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
          if (error.failure == NamingFailure::NotFound) {
            // Unbound since the context was listed (a server that went away, an
            // administrator's unbind): gone, as the next listing will say, not a binding
            // that does not answer.
            listing.servers.pop_back();
            continue;
          }
          dead = NamingFailureText(error.failure, error.printed);
        } catch (...) {
          dead = NamingFailureText(NamingFailure::OtherException);
        }
        // (The place is made only when needed: most walks remember no failure at all.)
        if (dead.isEmpty()) {
          if (!m_failures.Empty())
            m_failures.Answered(FailurePlace{path, Step::Server, {binding.name.begin(), binding.name.end()}});
          continue;
        }
        listing.deadServers[binding.name.front()] = dead;
        ReportDeadServer(FailurePlace{path, Step::Server, {binding.name.begin(), binding.name.end()}}, dead, sink);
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
          if (!co_await job.Room())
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
  } catch (...) {
    failure = ClassifyFailure(std::current_exception(), path, place.step, listing.identity, firstAnswered);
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
  if (!failure)
    co_return;
  if (failure->ofBinding) {
    CORBA::IT_ReferenceIdentity identity = std::move(listing.identity);
    listing = NamingListing{};
    listing.identity = std::move(identity);
    listing.deadContext = failure->text;
    ReportDeadContext(path, failure->kind, failure->text, sink);
    co_return;
  }
  listing.failure = failure->kind;
  if (failure->ofService && sink.outages) {
    sink.outages->ServiceFailed(failure->kind, failure->text, m_client->ServiceAddress());
  } else {
    // The poller lists every second and retries a root it could not list, so even that is
    // reported once while it lasts.
    ReportListingFailure(place, failure->kind, failure->text, *sink.lines);
  }
  // The bindings not reached are unknown, not gone; the iterator must not outlive us in
  // the service either.
  if (listing.outcome == NamingListing::Outcome::Complete)
    listing.outcome = NamingListing::Outcome::Interrupted;
  ReportUnnamed(path, listing, sink);
  if (rest) {
    auto done = std::move(rest);
    try {
      if (co_await job.Room())
        co_await job.Call(done->Destroy());
    } catch (...) {
    }
  }
}
