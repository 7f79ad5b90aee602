#include "NamingWalk.h"

#include "CountText.h"

#include <QByteArray>

#include <cmath>
#include <cstdlib>
#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>
#include <string>

int NamingWalkWindow() {
  static const int window = [] {
    const char* text = std::getenv("ZP_NSWINDOW");
    if (!text || !*text)
      return kDefaultNamingWindow;
    bool ok = false;
    const int value = QByteArray(text).trimmed().toInt(&ok);
    return ok && value >= 1 && value <= kMaxNamingWindow ? value : kDefaultNamingWindow;
  }();
  return window;
}

namespace {

using Clock = std::chrono::steady_clock;

// What a listing says while it is listed side by side with others, kept until the walk
// passes the listing on, so that the panes read as they would one call at a time.
class CHeldSink : public CMessageSink, public CNamingOutages {
public:
  void AppendStatus(const QString& text, bool newLine) override { m_said.push_back({Kind::Status, text, newLine, NamingFailureKind::OtherException, {}}); }
  void AppendError(const QString& text, bool newLine) override { m_said.push_back({Kind::Error, text, newLine, NamingFailureKind::OtherException, {}}); }
  void ServiceFailed(NamingFailureKind kind, const QString& text,
                     const std::optional<CORBA::IT_ReferenceAddress>& address) override {
    m_said.push_back({Kind::Service, text, true, kind, address});
  }
  void PassOn(const NamingSink& sink) {
    for (const Said& said : m_said) {
      switch (said.kind) {
      case Kind::Status:
        sink.lines->AppendStatus(said.text, said.newLine);
        break;
      case Kind::Error:
        sink.lines->AppendError(said.text, said.newLine);
        break;
      case Kind::Service:
        // (Held only for a sink that takes outages.)
        sink.outages->ServiceFailed(said.failure, said.text, said.address);
        break;
      }
    }
    m_said.clear();
  }
  // Only the error lines: those the browser remembers as said, once while they last.
  void PassOnErrors(CMessageSink& sink) {
    for (const Said& said : m_said)
      if (said.kind == Kind::Error)
        sink.AppendError(said.text, said.newLine);
    m_said.clear();
  }

private:
  enum class Kind { Status, Error, Service };
  struct Said {
    Kind kind;
    QString text;
    bool newLine = true;
    NamingFailureKind failure = NamingFailureKind::OtherException;
    std::optional<CORBA::IT_ReferenceAddress> address;
  };
  std::vector<Said> m_said;
};

class Walk {
public:
  Walk(CNamingBrowser& browser, const NamingSink& sink, Clock::time_point deadline, const std::function<bool()>& stop,
       const NamingListed& listed, const NamingListed& partial, int window)
      : m_browser(browser), m_sink(sink), m_deadline(deadline), m_stop(stop), m_listed(listed),
        m_partial(partial), m_window(window) {}

  NamingWalkResult Run(const NamingPath& start, int startDepth) {
    m_started = Clock::now();
    if (Stopped()) {
      m_result.complete = false;
      return m_result;
    }
    m_browser.SetCallWindow(m_window);
    m_sideBySide = m_browser.ListsSideBySide() && m_window > 1;
    // Every call the walk makes between two of its waits leaves in one write a peer when
    // the next wait begins (a wait sends what is held first): the calls the answers let go
    // out, the first calls of the listings they start, and those of the questions asked
    // again once the walk has taken in the listings that ended, which the next step makes
    // without waiting. A hold for each step would let those go in two writes.
    const std::shared_ptr<void> held = m_browser.HoldSends();
    // The start is listed whatever the bound: the bound is asked before each call after it.
    Node* root = NewNode(nullptr, start, startDepth, 0);
    StartNode(root);
    Collect();
    // Listings are passed on depth first, parents before children, in the order one call at
    // a time gives them; side by side, those below and beside are listed meanwhile.
    std::vector<Node*> order{root};
    while (!order.empty()) {
      // (A stop is noticed before the next listing becomes the one passed on next.)
      MayGoOn();
      Node* node = order.back();
      m_head = node;
      if (!node->started) {
        if (!MayGoOn()) {
          order.pop_back();
          continue;
        }
        StartNode(node);
        Collect();
      }
      if (!node->finished) {
        Wait();
        continue;
      }
      order.pop_back();
      // After a stop only the listing it cut through is passed on, as one call at a time
      // would; after the bound, everything listed in time is.
      if (node != root && !MayGoOn() && !m_cutByDeadline && node != m_stopHead)
        continue;
      if (PassOn(*node))
        for (auto child = node->children.rbegin(); child != node->children.rend(); ++child)
          order.push_back(*child);
    }
    m_head = nullptr;
    CutAll();
    // Listings cut, or finished and not passed on (after a stop), are dropped; but the
    // browser has taken the failures they said as reported, and says them no more while
    // they last: they are said now, in the walk's order, rather than never.
    std::vector<Node*> unsaid;
    for (const auto& node : m_nodes)
      if (node->held)
        unsaid.push_back(node.get());
    std::sort(unsaid.begin(), unsaid.end(), [](const Node* a, const Node* b) { return a->place < b->place; });
    for (Node* node : unsaid)
      node->held->PassOnErrors(*m_sink.lines);
    if (!m_result.complete)
      m_result.unlisted = std::max(0, m_found - m_result.contexts - m_failed);
    if (!m_result.complete && m_cutByDeadline) {
      const auto elapsed = std::chrono::duration<double>(Clock::now() - m_started).count();
      m_sink.lines->AppendStatus(QStringLiteral("The naming walk stopped at its bound after %1 s: %2 listed%3, "
                                         "%4 more found and not listed.")
                              .arg(static_cast<long long>(std::lround(elapsed)))
                              .arg(CountText(m_result.contexts, QStringLiteral("context"), QStringLiteral("contexts")))
                              .arg(m_listingsCut == 0   ? QString()
                                   : m_listingsCut == 1 ? QStringLiteral(" (the last of them in part)")
                                                        : QStringLiteral(" (%1 of them in part)").arg(m_listingsCut))
                              .arg(m_result.unlisted));
    }
    return m_result;
  }

private:
  struct Node {
    Node* parent = nullptr;
    NamingPath path;
    int depth = 0;
    std::vector<int> place;  // the child indices from the start: depth-first order
    std::unique_ptr<CHeldSink> held;
    std::unique_ptr<CNamingListingJob> job;
    bool started = false;
    bool finished = false;
    bool cutWhenFinished = false;
    bool reached = false;  // its identity was decided on
    Clock::time_point startedAt;
    std::optional<Clock::time_point> askedAt;  // when it was first reached
    NamingListing listing;
    std::vector<Node*> children;
  };

  bool Stopped() const { return m_stop && m_stop(); }

  // Whether to go on with another call; once cut, the walk stays cut.
  bool MayGoOn() {
    if (!m_result.complete)
      return false;
    if (Stopped()) {
      m_result.complete = false;
      m_stopHead = m_head;
    } else if (Clock::now() >= m_deadline) {
      m_result.complete = false;
      m_cutByDeadline = true;
    }
    return m_result.complete;
  }

  Node* NewNode(Node* parent, NamingPath path, int depth, int index) {
    auto node = std::make_unique<Node>();
    node->parent = parent;
    node->path = std::move(path);
    node->depth = depth;
    if (parent) {
      node->place = parent->place;
      node->place.push_back(index);
    }
    node->held = std::make_unique<CHeldSink>();
    Node* made = node.get();
    m_nodes.push_back(std::move(node));
    ++m_found;
    return made;
  }

  void StartNode(Node* node) {
    node->started = true;
    node->startedAt = Clock::now();
    NamingListingRequest request;
    request.path = node->path;
    request.sink = NamingSink(*node->held, m_sink.outages ? node->held.get() : nullptr, m_sink.deadBindingLines);
    request.goOn = [this] { return MayGoOn(); };
    if (m_partial) {
      request.batch = [this, node](const NamingListing& soFar) {
        // Only the listing the walk passes on next shows its batches: one beside it may yet
        // turn out to be a context met again. So may one listed before it could be asked.
        if (node != m_head || node->depth >= kMaxNamingDepth)
          return;
        if (!soFar.identity.empty()) {
          const auto claim = m_claims.find(soFar.identity);
          if (claim != m_claims.end() && claim->second != node && claim->second->place < node->place)
            return;
        }
        m_partial(node->path, soFar);
      };
    }
    request.reached = [this, node](const CORBA::IT_ReferenceIdentity& identity) { return Reached(*node, identity); };
    m_running.push_back(node);
    node->job = m_browser.Start(request);
  }

  // Starts the contexts found, first found first, while fewer than the browser's
  // ListingsAtOnce() are under way: each listing under way holds its requests and its
  // frame, so a site of thousands of contexts does not hold them all at once. (Asked again
  // each time: it follows the link as the answers come.)
  bool StartWaiting() {
    bool started = false;
    const auto most = static_cast<std::size_t>(std::max(1, m_browser.ListingsAtOnce()));
    while (!m_toStart.empty() && m_running.size() < most && MayGoOn()) {
      Node* node = m_toStart.front();
      m_toStart.pop_front();
      if (node->started)
        continue;
      StartNode(node);
      started = true;
    }
    return started;
  }

  // A context reached with `identity`: false when it is not to be listed (too deep, or met
  // before in this walk, depth first).
  NamingReached Reached(Node& node, const CORBA::IT_ReferenceIdentity& identity) {
    if (node.depth >= kMaxNamingDepth)
      return {false};
    if (identity.empty())
      return {true};
    // Before a context is listed, those before it in depth-first order that are being
    // reached side by side are waited for: one of them may be the same context, and then
    // this one is met again and not listed at all.
    // Not for long, though: as long again as its own reach took at most, so that a slow peer
    // bound before it holds up nothing. Should that one be the same context after all, it
    // is the one met again (below): the context is being listed already, and is not listed
    // a second time.
    const auto now = Clock::now();
    if (!node.askedAt)
      node.askedAt = now;
    const auto waitsUntil = *node.askedAt + (*node.askedAt - node.startedAt);
    if (!m_claims.count(identity) && now <= waitsUntil)
      for (const Node* other : m_running)
        if (other != &node && !other->reached && other->place < node.place)
          return {std::nullopt, waitsUntil + Clock::duration(1)};
    node.reached = true;
    const auto [claim, fresh] = m_claims.emplace(identity, &node);
    if (fresh || claim->second == &node)
      return {true};
    // Met before in depth-first order, or listed side by side by one after it that got there
    // first: either way the one listing it keeps its listing, and this one is the link.
    node.listing.metAgain = true;
    node.listing.listedAt = claim->second->path;
    return {false};
  }

  void Wait() {
    if (!MayGoOn()) {
      CutAll();
      Collect();
      return;
    }
    if (!m_browser.Progress(m_deadline)) {
      // The bound passed, or nothing is out: a listing still under way cannot go on.
      MayGoOn();
      CutAll();
    }
    Collect();
  }

  void CutAll() {
    for (Node* node : std::vector<Node*>(m_running))
      if (node->job && !node->job->Done())
        node->job->Cut();
  }

  // Takes in the listings that have ended, and starts the contexts they found.
  void Collect() {
    bool again = true;
    while (again) {
      again = StartWaiting();
      for (std::size_t i = 0; i < m_running.size();) {
        Node* node = m_running[i];
        if (!node->job || !node->job->Done()) {
          ++i;
          continue;
        }
        m_running.erase(m_running.begin() + static_cast<std::ptrdiff_t>(i));
        Finished(*node);
        again = true;
      }
    }
  }

  void Finished(Node& node) {
    NamingListing listing = std::move(node.job->Listing());
    const bool asked = node.job->AskedReached();
    node.job.reset();
    node.finished = true;
    node.cutWhenFinished = !m_result.complete;
    if (!listing.metAgain)
      listing.metAgain = node.listing.metAgain, listing.listedAt = node.listing.listedAt;
    node.listing = std::move(listing);
    NamingListing& l = node.listing;
    if (l.outcome == NamingListing::Outcome::NotListed)
      return;
    node.reached = true;
    if (!asked && !Reached(node, l.identity).list.value_or(true)) {
      // A browser that lists before it can be told: what it listed is shown empty.
      l.contexts.clear();
      l.servers.clear();
      l.deadServers.clear();
      l.outcome = NamingListing::Outcome::Complete;
    }
    if (l.metAgain || node.depth >= kMaxNamingDepth)
      return;
    for (std::size_t i = 0; i < l.contexts.size(); ++i) {
      NamingPath childPath = node.path;
      childPath.push_back(l.contexts[i]);
      Node* child = NewNode(&node, std::move(childPath), node.depth + 1, static_cast<int>(i));
      node.children.push_back(child);
      if (m_sideBySide)
        m_toStart.push_back(child);
    }
  }

  // Passes the listing on; false when it is not (it could not be listed).
  bool PassOn(Node& node) {
    node.held->PassOn(m_sink);
    NamingListing& listing = node.listing;
    if (&node == m_nodes.front().get())
      m_result.rootFailure = listing.failure;
    if (listing.outcome == NamingListing::Outcome::NotListed) {
      if (!node.cutWhenFinished)
        ++m_failed;
      if (!listing.deadContext.isEmpty()) {
        ++m_result.deadContexts;
        if (m_listed)
          m_listed(node.path, listing);
      }
      return false;
    }
    if (listing.outcome == NamingListing::Outcome::Cut)
      ++m_listingsCut;
    ++m_result.contexts;
    if (&node == m_nodes.front().get())
      m_result.rootListed = true;
    m_result.servers += static_cast<int>(listing.servers.size());
    m_result.deadServers += static_cast<int>(listing.deadServers.size());
    if (m_listed)
      m_listed(node.path, listing);
    // Passed on: only its place in the walk is kept.
    listing = NamingListing{};
    node.held.reset();
    return true;
  }

  CNamingBrowser& m_browser;
  NamingSink m_sink;
  Clock::time_point m_deadline;
  const std::function<bool()>& m_stop;
  const NamingListed& m_listed;
  const NamingListed& m_partial;
  int m_window = 1;
  bool m_sideBySide = false;
  Clock::time_point m_started;
  bool m_cutByDeadline = false;
  int m_listingsCut = 0;  // listings cut part way
  int m_found = 0;        // contexts found (the start among them)
  int m_failed = 0;       // contexts that could not be listed, not for a cut
  std::vector<std::unique_ptr<Node>> m_nodes;
  std::vector<Node*> m_running;  // listings under way
  std::deque<Node*> m_toStart;   // contexts found, waiting for room among them
  Node* m_head = nullptr;        // the listing the walk passes on next
  Node* m_stopHead = nullptr;    // the one it was when a stop came
  // identity -> the context listed under it
  std::unordered_map<CORBA::IT_ReferenceIdentity, Node*, CORBA::IT_ReferenceIdentityHash> m_claims;
  NamingWalkResult m_result;
};

}  // namespace

NamingWalkResult WalkNaming(CNamingBrowser& browser, const NamingSink& sink, std::chrono::steady_clock::time_point deadline,
                            const std::function<bool()>& stop, const NamingListed& listed,
                            const NamingListed& partial, int window) {
  return WalkNamingFrom(browser, sink, {}, 0, deadline, stop, listed, partial, window);
}

NamingWalkResult WalkNamingFrom(CNamingBrowser& browser, const NamingSink& sink, const NamingPath& start,
                                int startDepth, std::chrono::steady_clock::time_point deadline,
                                const std::function<bool()>& stop, const NamingListed& listed,
                                const NamingListed& partial, int window) {
  return Walk(browser, sink, deadline, stop, listed, partial, window).Run(start, startDepth);
}
