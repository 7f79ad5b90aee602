/*
 * Lists naming contexts through a naming client and turns its exceptions into listing outcomes and
 * error-pane text. List resolves the path, fetches bindings in batches and checks each server as
 * it goes. Report drops a failure whose text matches the one remembered for the same place, and a
 * listing that runs to its end forgets that context's failures.
 */
#include "NamingServiceBrowser.h"

CNamingServiceBrowser::CNamingServiceBrowser(std::unique_ptr<CNamingClient> client) : m_client(std::move(client)) {}

void CNamingServiceBrowser::Initialize(ArgumentVector& arguments, CMessageSink& sink) {
  if (m_initialized)
    return;
  // Set before the call, so an attempt that fails is not repeated.
  m_initialized = true;
  m_client->Initialize(arguments, sink);
}

void CNamingServiceBrowser::Report(const FailurePlace& place, bool remember, const QString& text,
                                   CMessageSink& sink) {
  if (remember) {
    auto known = m_failures.find(place);
    if (known != m_failures.end() && known->second == text)
      return;
    // A new place arriving at a full map empties it, which bounds memory; failures that persist
    // are then reported once more.
    if (known == m_failures.end() && m_failures.size() >= kMaxRememberedFailures)
      m_failures.clear();
    m_failures[place] = text;
  }
  sink.AppendError(text);
}

void CNamingServiceBrowser::ContextRecovered(const NamingPath& path) {
  // An empty second part sorts before any binding name, so the scan starts at the context's own
  // entry and takes in those of its bindings.
  auto it = m_failures.lower_bound({path, {}});
  while (it != m_failures.end() && it->first.first == path)
    it = m_failures.erase(it);
}

NamingListing CNamingServiceBrowser::List(const NamingPath& path, CMessageSink& sink) {
  NamingListing listing;
  std::unique_ptr<CNamingBindingIterator> rest;
  FailurePlace place{path, {}};
  try {
    std::unique_ptr<CNamingContext> root = m_client->Root();
    if (!root)
      return listing;
    std::unique_ptr<CNamingContext> resolved = path.empty() ? nullptr : root->ResolveContext(path);
    CNamingContext* context = path.empty() ? root.get() : resolved.get();
    if (!context)
      return listing;

    // From here on a throw counts as an interruption; before it the outcome stays NotListed.
    listing.outcome = NamingListing::Outcome::Complete;
    listing.identity = context->Identity();
    std::vector<NamingBindingInfo> batch;
    context->List(kBatchSize, batch, rest);
    for (;;) {
      for (const NamingBindingInfo& binding : batch) {
        if (binding.name.empty())
          continue;
        if (binding.isContext) {
          listing.contexts.push_back(binding.name.front());
          continue;
        }
        listing.servers.push_back(binding.name.front());
        place.second = binding.name;
        context->CheckServer(binding.name);
        Recovered(place);
        // A later failure, such as one in NextN, then belongs to the context and not to this
        // binding.
        place.second.clear();
      }
      if (!rest)
        break;
      batch.clear();
      rest->NextN(kBatchSize, batch);
      if (batch.empty()) {
        // Moved out first so that, if Destroy throws, the cleanup below finds no iterator to
        // destroy a second time.
        auto done = std::move(rest);
        done->Destroy();
        break;
      }
    }
    ContextRecovered(path);
    return listing;
  } catch (const NamingError& error) {
    // A root that cannot be listed at all is the poller's to repeat or not.
    const bool remember = !path.empty() || listing.outcome != NamingListing::Outcome::NotListed;
    Report(place, remember, NamingFailureText(error.failure, error.printed), sink);
  } catch (...) {
    const bool remember = !path.empty() || listing.outcome != NamingListing::Outcome::NotListed;
    Report(place, remember, NamingFailureText(NamingFailure::OtherException), sink);
  }
  // The bindings not reached are unknown, not gone; the iterator must not outlive us in
  // the service either.
  if (listing.outcome == NamingListing::Outcome::Complete)
    listing.outcome = NamingListing::Outcome::Interrupted;
  if (rest) {
    try {
      rest->Destroy();
    } catch (...) {
    }
  }
  return listing;
}
