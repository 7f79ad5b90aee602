/*
 * Keeps a naming graph as numbered lists of bindings, so tests can build contexts, servers and
 * cycles and list them without a broker. The bind and unbind calls edit those lists, and List
 * walks them from context 0 along a path, component by component. Public switches decide when a
 * listing fails, and the counters and recorded paths let a test check what was asked.
 */
#include "FakeNamingBrowser.h"

#include <algorithm>

FakeNamingBrowser::FakeNamingBrowser() { m_contexts.emplace_back(); }

int FakeNamingBrowser::NewContext() {
  m_contexts.emplace_back();
  return static_cast<int>(m_contexts.size()) - 1;
}

int FakeNamingBrowser::BindContext(int parent, const std::string& id, const std::string& kind) {
  // Created before the parent's list is indexed: adding a context may move the outer vector's
  // storage, which would leave an earlier reference dangling.
  const int child = NewContext();
  m_contexts[parent].push_back({{id, kind}, child, false});
  return child;
}

void FakeNamingBrowser::BindExistingContext(int parent, const std::string& id, int context) {
  m_contexts[parent].push_back({{id, ""}, context, false});
}

void FakeNamingBrowser::BindServer(int parent, const std::string& id, bool stale, const std::string& kind) {
  m_contexts[parent].push_back({{id, kind}, -1, stale});
}

// Removes every binding of that name, context and server alike. The context's own list stays, so
// its number remains valid.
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

NamingListing FakeNamingBrowser::List(const NamingPath& path, CMessageSink& sink) {
  listed.push_back(path);
  NamingListing listing;
  if (stopped) {
    sink.AppendError(NamingFailureText(NamingFailure::SystemException,
                                       "CORBA::TRANSIENT\nminor: connect failed"));
    return listing;
  }
  int context = 0;
  for (const NameComponent& component : path) {
    const auto& bindings = m_contexts[context];
    auto it = std::find_if(bindings.begin(), bindings.end(),
                           [&](const Binding& b) { return b.context >= 0 && b.name == component; });
    if (it == bindings.end()) {
      sink.AppendError(NamingFailureText(NamingFailure::NotFound));
      return listing;
    }
    context = it->context;
  }
  listing.outcome = NamingListing::Outcome::Complete;
  if (giveIdentities)
    listing.identity = "context-" + std::to_string(context);
  int count = 0;
  for (const Binding& b : m_contexts[context]) {
    // With interruptAfter at 75, the first 75 bindings are given and the 76th fails; a root with
    // only 75 would list completely.
    if (context == 0 && interruptAfter >= 0 && count == interruptAfter) {
      sink.AppendError(NamingFailureText(NamingFailure::SystemException, "CORBA::COMM_FAILURE"));
      listing.outcome = NamingListing::Outcome::Interrupted;
      return listing;
    }
    ++count;
    if (b.context >= 0) {
      listing.contexts.push_back(b.name);
      continue;
    }
    // Added before the stale check, so the failing server is itself listed while its later
    // siblings are not.
    listing.servers.push_back(b.name);
    if (b.stale) {
      sink.AppendError(NamingFailureText(NamingFailure::SystemException, "CORBA::OBJECT_NOT_EXIST"));
      listing.outcome = NamingListing::Outcome::Interrupted;
      return listing;
    }
  }
  return listing;
}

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
