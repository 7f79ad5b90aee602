/*
 * Simulates a naming service in memory as a vector of contexts, each holding a list of bindings. A
 * context binding refers to its target by index, while a server binding has -1 there. The binding
 * calls shape this tree, and ListWhile walks a path from context 0 and builds a listing, applying
 * the delays, outages and interruptions set on the object. Failed paths and dead servers are
 * remembered between listings so that an unchanged failure is not worded again.
 */
#include "FakeNamingBrowser.h"

#include <algorithm>
#include <thread>

#include <QStringList>

FakeNamingBrowser::FakeNamingBrowser() { m_contexts.emplace_back(); }

int FakeNamingBrowser::NewContext() {
  m_contexts.emplace_back();
  return static_cast<int>(m_contexts.size()) - 1;
}

// The child is created before m_contexts[parent] is indexed, because growing the vector may move
// its elements.
int FakeNamingBrowser::BindContext(int parent, const std::string& id, const std::string& kind) {
  const int child = NewContext();
  m_contexts[parent].push_back({{id, kind}, child, false});
  return child;
}

// Binds a context that already exists, so one context can be reached by several paths or even from
// itself.
void FakeNamingBrowser::BindExistingContext(int parent, const std::string& id, int context) {
  m_contexts[parent].push_back({{id, ""}, context, false});
}

void FakeNamingBrowser::BindServer(int parent, const std::string& id, bool stale, const std::string& kind) {
  m_contexts[parent].push_back({{id, kind}, -1, stale});
}

void FakeNamingBrowser::SetStale(int parent, const std::string& id, bool stale, const std::string& kind) {
  // The test for a negative index leaves a context binding of the same name untouched.
  for (Binding& b : m_contexts[parent])
    if (b.context < 0 && b.name == NameComponent{id, kind})
      b.stale = stale;
}

void FakeNamingBrowser::Unbind(int parent, const std::string& id, const std::string& kind) {
  auto& bindings = m_contexts[parent];
  bindings.erase(std::remove_if(bindings.begin(), bindings.end(),
                                [&](const Binding& b) { return b.name == NameComponent{id, kind}; }),
                 bindings.end());
}

void FakeNamingBrowser::Initialize(ArgumentVector& arguments, CMessageSink&) {
  ++initializeCalls;
  initializeArgumentCount = arguments.GetCount();
}

NamingListing FakeNamingBrowser::List(const NamingPath& path, const NamingSink& sink,
                                      const std::function<void(const NamingListing&)>& batch) {
  return ListWhile(path, sink, {}, batch);
}

NamingListing FakeNamingBrowser::ListWhile(const NamingPath& path, const NamingSink& sink,
                                           const std::function<bool()>& goOn,
                                           const std::function<void(const NamingListing&)>& batch) {
  // Recorded before the delay and any failure, so unsuccessful attempts are in the list too.
  listed.push_back(path);
  if (listDelay.count() > 0)
    std::this_thread::sleep_for(listDelay);
  NamingListing listing;
  const auto fail = [&](const QString& text) {
    // The insert succeeds only for a path not already marked as failed; a later complete listing
    // of that path clears the mark.
    if (m_failedPaths.insert(path).second)
      sink.lines->AppendError(text);
  };
  if (stopped) {
    const QString text = NamingFailureText(NamingFailure::SystemException, stoppedSilent
                                                                               ? "CORBA::TIMEOUT\nminor: no reply"
                                                                               : "CORBA::TRANSIENT\nminor: connect failed");
    listing.failure = stoppedSilent ? NamingFailureKind::NoAnswer : NamingFailureKind::CannotConnect;
    // As the real browser does: a poller that words outages itself is told every time.
    if (sink.outages)
      sink.outages->ServiceFailed(stoppedSilent ? NamingFailureKind::NoAnswer : NamingFailureKind::CannotConnect, text,
                            serviceAddress);
    else
      fail(text);
    return listing;
  }
  int context = 0;
  // Starts at context 0, so an empty path lists the root. For a path a, b it finds a in the root,
  // then b among a's bindings; a server binding never matches.
  for (const NameComponent& component : path) {
    const auto& bindings = m_contexts[context];
    auto it = std::find_if(bindings.begin(), bindings.end(),
                           [&](const Binding& b) { return b.context >= 0 && b.name == component; });
    if (it == bindings.end()) {
      fail(NamingFailureText(NamingFailure::NotFound));
      listing.failure = NamingFailureKind::NotFound;
      return listing;
    }
    context = it->context;
  }
  listing.outcome = NamingListing::Outcome::Complete;
  if (giveIdentities) {
    // Each context an object of the service's own, its key its number.
    const std::string key = "context-" + std::to_string(context);
    listing.identity.address = serviceAddress;
    listing.identity.key.assign(key.begin(), key.end());
  }
  int count = 0;
  const auto& bindings = m_contexts[context];
  // Once cut, the answer stays true without asking goOn again.
  const auto cut = [&] {
    if (listing.outcome == NamingListing::Outcome::Cut)
      return true;
    if (!goOn || goOn())
      return false;
    listing.outcome = NamingListing::Outcome::Cut;
    return true;
  };
  for (const Binding& b : bindings) {
    // Applies to the root only. With interruptAfter at 2, two bindings are listed and the third
    // triggers the failure; with just two bindings the loop ends first and the listing is
    // complete.
    if (context == 0 && interruptAfter >= 0 && count == interruptAfter) {
      fail(NamingFailureText(NamingFailure::SystemException, "CORBA::COMM_FAILURE"));
      listing.outcome = NamingListing::Outcome::Interrupted;
      listing.failure = NamingFailureKind::CannotConnect;
      return listing;
    }
    // The next batch is not fetched once cut.
    if (count > 0 && count % kBatchSize == 0) {
      if (cut())
        return listing;
      // Passes everything listed so far, not just the newest bindings.
      if (batch)
        batch(listing);
    }
    ++count;
    if (b.context >= 0) {
      listing.contexts.push_back(b.name);
      continue;
    }
    // Skips the server but keeps looping, so contexts in the batch already fetched are still
    // listed.
    if (cut())
      continue;
    ++checks;
    if (checkDelay.count() > 0)
      std::this_thread::sleep_for(checkDelay);
    listing.servers.push_back(b.name);
    if (!b.stale) {
      // Forgets an earlier death, so the server is reported again if it goes stale later.
      m_reportedDead.erase({context, b.name});
      continue;
    }
    const QString text = NamingFailureText(NamingFailure::SystemException, "CORBA::OBJECT_NOT_EXIST");
    listing.deadServers[b.name] = text;
    // Keyed by context index, not path, so a server reached by two paths is reported once.
    if (m_reportedDead.insert({context, b.name}).second) {
      NamingPath whole = path;
      whole.push_back(b.name);
      QStringList ids;
      for (const NameComponent& c : whole)
        ids << QString::fromStdString(c.id);
      // One message, as the broker-backed browser writes it.
      if (sink.deadBindingLines)
        sink.lines->AppendError(QStringLiteral("Server binding '%1' does not answer:\n%2").arg(ids.join('/'), text));
    }
  }
  // A cut listing may lack servers, so it must not be used to clear remembered failures.
  if (listing.outcome == NamingListing::Outcome::Cut)
    return listing;
  m_failedPaths.erase(path);
  // Bindings gone from a context listed whole are forgotten with their deaths.
  for (auto it = m_reportedDead.lower_bound({context, NameComponent{}});
       it != m_reportedDead.end() && it->first == context;) {
    if (listing.deadServers.count(it->second))
      ++it;
    else
      it = m_reportedDead.erase(it);
  }
  return listing;
}

// Components a and b with kind k give "a|b.k"; an empty path gives an empty string.
std::string JoinForTest(const NamingPath& path) {
  std::string text;
  for (const NameComponent& c : path) {
    if (!text.empty())
      text += '|';
    text += c.id;
    if (!c.kind.empty())
      text += "." + c.kind;
  }
  return text;
}
