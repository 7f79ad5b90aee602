#include "NamingServiceBrowser.h"

CNamingServiceBrowser::CNamingServiceBrowser(std::unique_ptr<CNamingClient> client) : m_client(std::move(client)) {}

void CNamingServiceBrowser::Initialize(ArgumentVector& arguments, CMessageSink& sink) {
  if (m_initialized)
    return;
  m_initialized = true;
  m_client->Initialize(arguments, sink);
}

NamingListing CNamingServiceBrowser::List(const NamingPath& path, CMessageSink& sink) {
  NamingListing listing;
  std::unique_ptr<CNamingBindingIterator> rest;
  try {
    std::unique_ptr<CNamingContext> root = m_client->Root();
    if (!root)
      return listing;
    std::unique_ptr<CNamingContext> resolved = path.empty() ? nullptr : root->ResolveContext(path);
    CNamingContext* context = path.empty() ? root.get() : resolved.get();
    if (!context)
      return listing;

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
        context->CheckServer(binding.name);
      }
      if (!rest)
        break;
      batch.clear();
      rest->NextN(kBatchSize, batch);
      if (batch.empty()) {
        auto done = std::move(rest);
        done->Destroy();
        break;
      }
    }
    return listing;
  } catch (const NamingError& error) {
    sink.AppendError(NamingFailureText(error.failure, error.printed));
  } catch (...) {
    sink.AppendError(NamingFailureText(NamingFailure::OtherException));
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
