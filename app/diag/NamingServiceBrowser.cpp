#include "NamingServiceBrowser.h"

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

CNamingServiceBrowser::CNamingServiceBrowser(std::unique_ptr<CNamingClient> client) : m_client(std::move(client)) {}

void CNamingServiceBrowser::Initialize(ArgumentVector& arguments, CMessageSink& sink) {
  if (m_initialized)
    return;
  m_initialized = true;
  m_client->Initialize(arguments, sink);
}

void CNamingServiceBrowser::ReportListingFailure(const FailurePlace& place, NamingFailureKind kind,
                                                 const QString& text, CMessageSink& sink) {
  if (m_failures.Remember(FailurePlace{place.path, Step::Reach, {}}, kind))
    sink.AppendError(text);
}

void CNamingServiceBrowser::ReportDeadServer(const FailurePlace& place, const QString& text, CMessageSink& sink) {
  if (!m_failures.Remember(place, NamingFailureKind::SystemException))
    return;
  // One message, the binding's line and the failure below it: posted from the naming thread
  // as two, another thread's line could come between them in the pane.
  sink.AppendError(DeadBindingReport(place.path, place.binding.front(), text));
}

void CNamingServiceBrowser::ReportUnnamed(const NamingPath& path, const NamingListing& listing, CMessageSink& sink) {
  const QString line = m_failures.CountLine(path, listing);
  if (!line.isEmpty())
    sink.AppendError(line);
}

void CNamingServiceBrowser::BeginWalk(const NamingPath& start, int startDepth, int window,
                                      std::chrono::steady_clock::time_point deadline) {
  m_client->BeginWalk(start, startDepth, window, deadline);
}

void CNamingServiceBrowser::EndWalk() { m_client->EndWalk(); }

NamingListing CNamingServiceBrowser::List(const NamingPath& path, CMessageSink& sink,
                                          const std::function<void(const NamingListing&)>& batch) {
  return ListWhile(path, sink, {}, batch);
}

NamingListing CNamingServiceBrowser::ListWhile(const NamingPath& path, CMessageSink& sink,
                                               const std::function<bool()>& goOn,
                                               const std::function<void(const NamingListing&)>& batch) {
  NamingListing listing;
  std::unique_ptr<CNamingBindingIterator> rest;
  FailurePlace place{path, Step::Reach, {}};
  QString failure;
  NamingFailureKind kind = NamingFailureKind::OtherException;
  bool ofService = false;  // a call on the naming service itself, or a peer out of reach
  try {
    std::unique_ptr<CNamingContext> root = m_client->Root();
    if (!root) {
      // Said by a poller that reports outages; to others, as before, nothing to list.
      if (auto* outage = dynamic_cast<CNamingOutageSink*>(&sink))
        outage->ServiceFailed(NamingFailureKind::NotNamingContext, {}, m_client->ServiceAddress());
      return listing;
    }
    std::unique_ptr<CNamingContext> resolved = path.empty() ? nullptr : root->ResolveContext(path);
    CNamingContext* context = path.empty() ? root.get() : resolved.get();
    if (!context)
      return listing;

    place.step = Step::Listing;
    listing.outcome = NamingListing::Outcome::Complete;
    listing.identity = context->Identity();
    std::vector<NamingBindingInfo> bindings;
    context->List(kBatchSize, bindings, rest);
    const auto cut = [&] {
      if (!goOn || goOn())
        return false;
      listing.outcome = NamingListing::Outcome::Cut;
      return true;
    };
    for (;;) {
      for (const NamingBindingInfo& binding : bindings) {
        if (binding.name.empty())
          continue;
        if (binding.isContext) {
          listing.contexts.push_back(binding.name.front());
          continue;
        }
        // Past the cut a server binding is not checked, and so not listed: unknown, not
        // gone. The contexts already in hand still are.
        if (listing.outcome == NamingListing::Outcome::Cut || cut())
          continue;
        listing.servers.push_back(binding.name.front());
        // A dead server is one binding's trouble: the rest of its context is listed all the
        // same, or one stale entry would hide every binding after it.
        QString dead;
        try {
          context->CheckServer(binding.name);
        } catch (const NamingCut&) {
          // The bound came while the check waited: the binding is as unknown as those
          // past the cut.
          listing.servers.pop_back();
          listing.outcome = NamingListing::Outcome::Cut;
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
      if (!rest || listing.outcome == NamingListing::Outcome::Cut || cut())
        break;
      if (batch)
        batch(listing);
      bindings.clear();
      rest->NextN(kBatchSize, bindings);
      if (bindings.empty()) {
        auto done = std::move(rest);
        try {
          done->Destroy();
        } catch (const NamingCut&) {
          // Every binding is in hand; only the iterator's end was not waited for.
        }
        break;
      }
    }
    ReportUnnamed(path, listing, sink);
    if (listing.outcome == NamingListing::Outcome::Complete) {
      m_failures.ListedWhole(listing, path);
    } else if (rest) {
      // Cut short: the iterator must not outlive us in the service, if it can help it.
      auto done = std::move(rest);
      try {
        done->Release();
      } catch (...) {
      }
    }
    return listing;
  } catch (const NamingCut&) {
    // The walk's bound ended a wait: before the context was reached nothing is known of
    // it; after, the listing is cut where it stood. Neither is a failure of the service.
    if (place.step == Step::Reach)
      return listing;
    listing.outcome = NamingListing::Outcome::Cut;
    ReportUnnamed(path, listing, sink);
    if (rest) {
      auto done = std::move(rest);
      try {
        done->Release();
      } catch (...) {
      }
    }
    return listing;
  } catch (const NamingError& error) {
    failure = NamingFailureText(error.failure, error.printed);
    kind = KindOf(error);
    // Calls on the root's reference are calls on the service the broker was pointed at;
    // a context below may live elsewhere.
    if (error.unreachable && (place.step == Step::Reach || path.empty()))
      failure += QStringLiteral("\r\n") + NamingUnreachableHint(m_client->ServiceAddress());
    // Reaching a context is a resolve on the root, so on the service; listing one below
    // the root is a call on wherever it lives, and a context of another server out of
    // reach is that server's failure, not an outage of the service (its address is the
    // front of the context's identity).
    const QString service = m_client->ServiceAddress();
    const bool onService = place.step == Step::Reach || service.isEmpty() || listing.identity.empty() ||
                           QString::fromStdString(listing.identity).startsWith(service + QLatin1Char('/'));
    ofService = path.empty() || (error.unreachable && onService);
  } catch (...) {
    failure = NamingFailureText(NamingFailure::OtherException);
    ofService = path.empty();
  }
  auto* outage = ofService ? dynamic_cast<CNamingOutageSink*>(&sink) : nullptr;
  if (outage) {
    outage->ServiceFailed(kind, failure, m_client->ServiceAddress());
  } else {
    // The poller lists every second and retries a root it could not list, so even that is
    // reported once while it lasts.
    ReportListingFailure(place, kind, failure, sink);
  }
  // The bindings not reached are unknown, not gone; the iterator must not outlive us in
  // the service either.
  if (listing.outcome == NamingListing::Outcome::Complete)
    listing.outcome = NamingListing::Outcome::Interrupted;
  ReportUnnamed(path, listing, sink);
  if (rest) {
    try {
      rest->Destroy();
    } catch (...) {
    }
  }
  return listing;
}
