// The walk over a naming client whose calls take their time: listings side by side, in any
// order their answers come, must give what one call at a time gives, in the same order.
#include "NamingServiceBrowser.h"
#include "NamingWalk.h"
#include "ReportedFailures.h"

#include "zp_time_scale.h"

#include <QtTest>

#include <cstdint>
#include <map>
#include <set>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

struct RecordingSink : CMessageSink {
  QStringList lines;
  void AppendStatus(const QString& text, bool) override { lines << "status: " + text; }
  void AppendError(const QString& text, bool) override { lines << "error: " + text; }
};

std::string Key(const NamingPath& path) {
  std::string key;
  for (const auto& c : path)
    key += "/" + c.id;
  return key;
}

// A naming graph: contexts by name, each binding a context by its name or a server.
struct Graph {
  struct Binding {
    std::string id;
    std::string context;  // empty: a server binding
    bool dead = false;
  };
  std::map<std::string, std::vector<Binding>> contexts;  // "root" is the root
  std::map<std::string, int> delays;  // rounds a call on a path (by its key) takes; 1 else
                                      // (kNever: it never answers)
  std::vector<std::string> lists;     // the contexts each list call was made on
  std::uint64_t made = 0;             // calls made so far
  int outstanding = 0;                // calls not yet ended
  int mostOutstanding = 0;
  int waits = 0;                      // the client's waits so far
  int reaching = 0;                   // resolves of a context's path not yet ended
  int mostReaching = 0;               // ... at most at once: the listings side by side
  // Bound as a context by one binding: "GONE" is an object that does not answer its narrow;
  // a context named here lives off the service and does not answer its first list (a
  // reference whose type names a naming context is not narrowed).
  std::set<std::string> offService;
  std::optional<CORBA::IT_ReferenceAddress> address;  // the service's; none: unknown
  std::chrono::milliseconds round{0};  // how long each of the client's waits takes
  // Each answer came the moment its call went out, and the client hands it on only when
  // its wait ends, as one that gathers answers does: the client says so.
  bool handedOnLate = false;
  // The client's holds on its sends: the calls made under one outermost hold leave
  // together, in one write to each peer.
  int holds = 0;                      // holds alive
  int callsHeld = 0;                  // calls made under the outermost hold alive
  int writesSinceWait = 0;            // outermost holds that let calls go since the last wait
  int mostWritesPerWait = 0;
};

constexpr int kNever = 1 << 30;

class Delayed;
// The calls out, in the order they were made: calls that end in the same wait end in that
// order, as the answers to requests written one after another on a link come back, and
// never in an order the heap chose.
using LiveCalls = std::map<std::uint64_t, Delayed*>;

// A call that ends after a number of the client's waits.
class Delayed : public CNamingCall {
public:
  Delayed(Graph& graph, LiveCalls& live, int rounds, bool reach = false)
      : m_graph(graph), m_live(live), m_rounds(rounds), m_reach(reach) {
    if (m_graph.handedOnLate)
      m_made = Clock::now();
    m_live.emplace(m_seq = m_graph.made++, this);
    if (m_graph.holds > 0)
      ++m_graph.callsHeld;
    else
      ++m_graph.writesSinceWait;  // a call on its own
    m_graph.mostOutstanding = std::max(m_graph.mostOutstanding, ++m_graph.outstanding);
    if (m_reach)
      m_graph.mostReaching = std::max(m_graph.mostReaching, ++m_graph.reaching);
  }
  ~Delayed() override {
    if (m_live.erase(m_seq))
      Ended();
  }
  bool Advance() override { return m_rounds <= 0; }
  const void* Awaiting() const override { return this; }
  bool Waits() const { return m_rounds >= kNever; }
  std::optional<Clock::time_point> Made() const { return m_made; }
  // One wait went by; true when the call ended with it.
  bool Tick() {
    if (m_rounds >= kNever || --m_rounds > 0)
      return false;
    m_live.erase(m_seq);
    Ended();
    return true;
  }

private:
  void Ended() {
    --m_graph.outstanding;
    if (m_reach)
      --m_graph.reaching;
  }
  Graph& m_graph;
  LiveCalls& m_live;
  std::uint64_t m_seq = 0;
  int m_rounds;
  bool m_reach;
  std::optional<Clock::time_point> m_made;
};

template <class T> class DelayedOf final : public CNamingCallOf<T> {
public:
  template <class Make>
  DelayedOf(Graph& graph, LiveCalls& live, int rounds, Make make, bool reach)
      : m_delayed(graph, live, rounds, reach) {
    try {
      m_value.emplace(make());
    } catch (...) {
      m_error = std::current_exception();
    }
  }
  bool Advance() override { return m_delayed.Advance(); }
  const void* Awaiting() const override { return &m_delayed; }
  std::optional<Clock::time_point> AwaitingSince() const override { return m_delayed.Made(); }
  std::optional<Clock::time_point> AwaitingAnsweredAt() const override { return m_delayed.Made(); }
  T Take() override {
    if (m_error)
      std::rethrow_exception(m_error);
    return std::move(*m_value);
  }

private:
  Delayed m_delayed;
  std::optional<T> m_value;
  std::exception_ptr m_error;
};

struct Client;

class Context : public CNamingContext {
public:
  Context(Client& client, std::string name, NamingPath path) : m_client(client), m_name(std::move(name)), m_path(std::move(path)) {}
  CORBA::IT_ReferenceIdentity Identity() override;
  NamingCallPtr<std::unique_ptr<CNamingContext>> ResolveContext(const NamingPath& path) override;
  NamingCallPtr<NamingFirstBatch> List(std::uint32_t howMany) override;
  NamingCallPtr<bool> CheckServer(std::span<const NameComponent> name) override;

private:
  Client& m_client;
  std::string m_name;
  NamingPath m_path;
};

struct Client : CNamingClient {
  Graph& graph;
  LiveCalls live;
  explicit Client(Graph& g) : graph(g) {}

  template <class T, class Make> NamingCallPtr<T> Call(const NamingPath& path, Make make, bool reach = false) {
    const auto delay = graph.delays.find(Key(path));
    return std::make_unique<DelayedOf<T>>(graph, live, delay == graph.delays.end() ? 1 : delay->second, make,
                                          reach);
  }
  void Initialize(ArgumentVector&, CMessageSink&) override {}
  NamingCallPtr<std::unique_ptr<CNamingContext>> Root() override {
    return Call<std::unique_ptr<CNamingContext>>({}, [this]() -> std::unique_ptr<CNamingContext> {
      return std::make_unique<Context>(*this, "root", NamingPath{});
    });
  }
  std::optional<CORBA::IT_ReferenceAddress> ServiceAddress() override { return graph.address; }
  std::shared_ptr<void> HoldSends() override {
    if (graph.holds++ == 0)
      graph.callsHeld = 0;
    return std::shared_ptr<void>(nullptr, [&graph = graph](void*) {
      if (--graph.holds == 0 && graph.callsHeld > 0)
        ++graph.writesSinceWait;
    });
  }
  bool Wait(Clock::time_point until, std::vector<const void*>& ended) override {
    // (A wait sends what is held before it waits.)
    if (graph.holds > 0 && graph.callsHeld > 0) {
      ++graph.writesSinceWait;
      graph.callsHeld = 0;
    }
    graph.mostWritesPerWait = std::max(graph.mostWritesPerWait, graph.writesSinceWait);
    graph.writesSinceWait = 0;
    if (live.empty())
      return false;
    ++graph.waits;
    if (graph.round.count() > 0)
      std::this_thread::sleep_for(graph.round);
    bool moved = false;
    std::vector<Delayed*> out;
    for (const auto& [seq, call] : live)
      out.push_back(call);
    for (Delayed* call : out) {
      if (!call->Waits())
        moved = true;
      if (call->Tick())
        ended.push_back(call);
    }
    if (moved)
      return true;
    // Only calls that never answer are out: the wait lasts to its bound.
    std::this_thread::sleep_until(std::min(until, Clock::now() + std::chrono::seconds(5)));
    return false;
  }
};

NamingCallPtr<std::unique_ptr<CNamingContext>> Context::ResolveContext(const NamingPath& path) {
  return m_client.Call<std::unique_ptr<CNamingContext>>(path, [this, path]() -> std::unique_ptr<CNamingContext> {
    std::string name = m_name;
    for (const NameComponent& component : path) {
      const auto& bindings = m_client.graph.contexts.at(name);
      const auto found = std::find_if(bindings.begin(), bindings.end(),
                                      [&](const Graph::Binding& b) { return b.id == component.id; });
      if (found == bindings.end())
        throw NamingError{NamingFailure::NotFound, {}};
      if (found->context == "GONE")
        throw NamingError{NamingFailure::SystemException, "CORBA::TRANSIENT", false, true, false, true};
      if (found->context.empty() || !m_client.graph.contexts.count(found->context))
        return nullptr;  // bound, but not a context
      name = found->context;
    }
    return std::make_unique<Context>(m_client, name, path);
  }, true);
}

// What a list left for later batches.
class Iterator : public CNamingBindingIterator {
public:
  Iterator(Client& client, NamingPath path, std::vector<NamingBindingInfo> rest)
      : m_client(client), m_path(std::move(path)), m_rest(std::move(rest)) {}
  NamingCallPtr<NamingBatch> NextN(std::uint32_t howMany) override {
    return m_client.Call<NamingBatch>(m_path, [this, howMany] {
      NamingBatch batch;
      const auto n = static_cast<std::ptrdiff_t>(std::min<std::size_t>(howMany, m_rest.size()));
      batch.bindings.assign(m_rest.begin(), m_rest.begin() + n);
      m_rest.erase(m_rest.begin(), m_rest.begin() + n);
      batch.more = !m_rest.empty();
      return batch;
    });
  }
  NamingCallPtr<bool> Destroy() override { return m_client.Call<bool>(m_path, [] { return true; }); }

private:
  Client& m_client;
  NamingPath m_path;
  std::vector<NamingBindingInfo> m_rest;
};

NamingCallPtr<NamingFirstBatch> Context::List(std::uint32_t howMany) {
  return m_client.Call<NamingFirstBatch>(m_path, [this, howMany] {
    m_client.graph.lists.push_back(m_name);
    if (m_client.graph.offService.count(m_name))
      throw NamingError{NamingFailure::SystemException, "CORBA::TRANSIENT", false, true};
    NamingFirstBatch first;
    for (const Graph::Binding& b : m_client.graph.contexts.at(m_name))
      first.bindings.push_back({{{b.id, ""}}, !b.context.empty()});
    if (first.bindings.size() > howMany) {
      first.rest = std::make_unique<Iterator>(
          m_client, m_path, std::vector<NamingBindingInfo>(first.bindings.begin() + howMany, first.bindings.end()));
      first.bindings.resize(howMany);
    }
    return first;
  });
}

NamingCallPtr<bool> Context::CheckServer(std::span<const NameComponent> name) {
  NamingPath at = m_path;
  at.push_back(name.front());
  return m_client.Call<bool>(at, [this, id = name.front().id] {
    for (const Graph::Binding& b : m_client.graph.contexts.at(m_name))
      if (b.id == id && b.dead)
        throw NamingError{NamingFailure::SystemException, "CORBA::OBJECT_NOT_EXIST"};
    return true;
  });
}

QString Describe(const NamingPath& path, const NamingListing& listing) {
  QString line = QString::fromStdString(Key(path)) + " " + QString::number(int(listing.outcome));
  for (const auto& c : listing.contexts)
    line += " c:" + QString::fromStdString(c.id);
  for (const auto& s : listing.servers)
    line += " s:" + QString::fromStdString(s.id) + (listing.deadServers.count(s) ? "!" : "");
  if (listing.metAgain)
    line += " again:" + QString::fromStdString(Key(listing.listedAt));
  if (!listing.deadContext.isEmpty())
    line += " dead";
  return line;
}

CORBA::IT_ReferenceIdentity Context::Identity() {
  CORBA::IT_ReferenceIdentity identity;
  const std::vector<std::uint8_t> key(m_name.begin(), m_name.end());
  if (m_client.graph.offService.count(m_name))
    identity.address = CORBA::IT_ReferenceAddress{"127.0.0.2", 9};
  else
    identity.address = m_client.graph.address;
  if (identity.address)
    identity.key = key;
  else
    identity.profiles.emplace_back(0x4e414d45, key);  // no internet profile: its octets
  return identity;
}

// Tells the service's own failures apart from the rest, as the window's poller does.
struct OutageSink : CMessageSink, CNamingOutages {
  QStringList lines;
  QStringList outages;
  void AppendStatus(const QString& text, bool) override { lines << "status: " + text; }
  void AppendError(const QString& text, bool) override { lines << "error: " + text; }
  void ServiceFailed(NamingFailureKind, const QString& text, const std::optional<CORBA::IT_ReferenceAddress>&) override {
    outages << text;
  }
  NamingSink Sink() { return NamingSink(*this, this); }
};

struct Record {
  QStringList events;
  QStringList lines;
  NamingWalkResult result;
  std::vector<std::string> lists;
  int mostOutstanding = 0;
  int mostReaching = 0;     // listings reaching their contexts at once
  int waits = 0;            // the client's waits: round trips, on a link whose waits take time
  int leftOutstanding = 0;  // calls the walk left out when it ended
  int window = 0;           // the browser's call window after the walk
  int mostWritesPerWait = 0;  // the writes of calls between two of the client's waits, at most
};

// `steadyBefore`: a steady walk through the same browser first, not recorded.
Record Walk(Graph graph, int window, Clock::duration bound = std::chrono::hours(1), bool steady = false,
            bool steadyBefore = false) {
  graph.lists.clear();
  Record record;
  CNamingServiceBrowser browser(std::make_unique<Client>(graph));
  if (steadyBefore) {
    browser.SetSteady(true);
    RecordingSink ignored;
    WalkNaming(browser, ignored, Clock::now() + bound, {}, [](const NamingPath&, const NamingListing&) {}, {},
               window);
  }
  browser.SetSteady(steady);
  RecordingSink sink;
  record.result = WalkNaming(
      browser, sink, Clock::now() + bound, {},
      [&](const NamingPath& path, const NamingListing& listing) { record.events << Describe(path, listing); }, {},
      window);
  record.lines = sink.lines;
  record.lists = graph.lists;
  record.mostOutstanding = graph.mostOutstanding;
  record.mostReaching = graph.mostReaching;
  record.waits = graph.waits;
  record.leftOutstanding = graph.outstanding;
  record.window = browser.CallWindow();
  record.mostWritesPerWait = graph.mostWritesPerWait;
  return record;
}

}  // namespace

class NamingWalkTest : public QObject {
  Q_OBJECT

private slots:
  void sideBySideGivesWhatOneCallAtATimeGives_data() {
    QTest::addColumn<int>("which");
    QTest::newRow("a context bound twice, the later one slow") << 0;
    QTest::newRow("a cycle back to the root, and one to a sibling") << 1;
    QTest::newRow("dead servers in siblings answering out of order") << 2;
    QTest::newRow("a non-context bound as one") << 3;
    QTest::newRow("dead objects bound as contexts, on and off the service") << 4;
  }
  void sideBySideGivesWhatOneCallAtATimeGives() {
    QFETCH(int, which);
    Graph graph;
    switch (which) {
    case 0:
      graph.contexts["root"] = {{"one", "X"}, {"two", "X"}, {"s", ""}};
      graph.contexts["X"] = {{"inner", "Y"}, {"srv", ""}};
      graph.contexts["Y"] = {{"deep", ""}};
      graph.delays["/two"] = 7;
      break;
    case 1:
      graph.contexts["root"] = {{"a", "A"}, {"b", "B"}};
      graph.contexts["A"] = {{"back", "root"}, {"x", ""}};
      graph.contexts["B"] = {{"toA", "A"}, {"y", ""}};
      graph.delays["/a"] = 5;
      break;
    case 2:
      graph.contexts["root"] = {{"a", "A"}, {"b", "B"}, {"c", "C"}};
      graph.contexts["A"] = {{"a1", "", true}, {"a2", ""}};
      graph.contexts["B"] = {{"b1", "", true}};
      graph.contexts["C"] = {{"c1", ""}, {"c2", "", true}};
      graph.delays["/a/a1"] = 9;
      graph.delays["/b"] = 4;
      break;
    case 3:
      graph.contexts["root"] = {{"a", "A"}, {"fake", "NOPE"}, {"c", "C"}};
      graph.contexts["A"] = {{"x", ""}};
      graph.contexts["C"] = {{"y", "", true}};
      graph.delays["/c"] = 3;
      break;
    case 4:
      graph.address = CORBA::IT_ReferenceAddress{"127.0.0.1", 1};
      graph.contexts["root"] = {{"gone", "GONE"}, {"a", "A"}, {"far", "FAR"}, {"b", "B"}};
      graph.contexts["A"] = {{"x", ""}, {"inner", "GONE"}};
      graph.contexts["FAR"] = {{"never", ""}};
      graph.contexts["B"] = {{"y", "", true}};
      graph.offService = {"FAR"};
      graph.delays["/gone"] = 5;
      graph.delays["/a"] = 3;
      break;
    }
    const Record one = Walk(graph, 1);
    QVERIFY(one.result.complete);
    QCOMPARE(one.mostOutstanding, 1);
    QCOMPARE(one.leftOutstanding, 0);
    for (int window : {2, 3, 16, 1024}) {
      const Record many = Walk(graph, window);
      QCOMPARE(many.events, one.events);
      QCOMPARE(many.lines, one.lines);
      QCOMPARE(many.result.contexts, one.result.contexts);
      QCOMPARE(many.result.servers, one.result.servers);
      QCOMPARE(many.result.deadServers, one.result.deadServers);
      QVERIFY(many.result.complete);
      QCOMPARE(many.leftOutstanding, 0);
      QVERIFY2(many.mostOutstanding > 1 && many.mostOutstanding <= window,
               qPrintable(QString::number(many.mostOutstanding)));
      // What the answers of a wait let go out, and the first calls of the listings they
      // start, leave together.
      QCOMPARE(many.mostWritesPerWait, 1);
    }
  }

  // A context met again is listed once: no list call is made for it a second time, and it
  // is passed on as a link to where it was listed.
  void contextMetAgainIsNotListedAgain() {
    Graph graph;
    graph.contexts["root"] = {{"a", "A"}, {"b", "B"}};
    graph.contexts["A"] = {{"back", "root"}, {"shared", "S"}};
    graph.contexts["B"] = {{"shared", "S"}};
    graph.contexts["S"] = {{"s1", ""}};
    for (int window : {1, 64}) {
      const Record walk = Walk(graph, window);
      QVERIFY2(walk.lists.size() == 4, qPrintable(QString::number(window) + ": " + walk.events.join('|')));
      const std::multiset<std::string> listed(walk.lists.begin(), walk.lists.end());
      for (const char* name : {"root", "A", "B", "S"})
        QCOMPARE(listed.count(name), std::size_t(1));
      QVERIFY(walk.events.contains("/a/back 1 again:"));
      QVERIFY(walk.events.contains("/b/shared 1 again:/a/shared"));
    }
  }

  // A later sibling reached first, while an earlier one bound to the same context is slow to
  // reach: the one already listing keeps its listing and the other is the link to it. Either
  // way round, the context and those below it are listed once.
  void contextBoundTwiceIsListedOnceWhicheverIsReachedFirst() {
    Graph graph;
    graph.contexts["root"] = {{"one", "X"}, {"two", "X"}, {"s", ""}};
    graph.contexts["X"] = {{"inner", "Y"}, {"srv", "", true}};
    graph.contexts["Y"] = {{"deep", ""}};
    graph.delays["/one"] = 40;  // "two" is reached long before "one", past its wait for it
    graph.round = std::chrono::milliseconds(1);
    int raced = 0;
    for (int window : {2, 16, 1024}) {
      const Record walk = Walk(graph, window);
      const QString seen = QString::number(window) + ": " + walk.events.join('|') + " / " + walk.lines.join('|');
      QVERIFY2(walk.result.complete, qPrintable(seen));
      const std::multiset<std::string> listed(walk.lists.begin(), walk.lists.end());
      QVERIFY2(walk.lists.size() == 3 && listed.count("root") == 1 && listed.count("X") == 1 && listed.count("Y") == 1,
               qPrintable(seen));
      const QString x = " 1 c:inner s:srv!";
      const bool oneFirst = walk.events.contains("/one" + x) && walk.events.contains("/two 1 again:/one") &&
                            walk.events.contains("/one/inner 1 s:deep");
      const bool twoFirst = walk.events.contains("/two" + x) && walk.events.contains("/one 1 again:/two") &&
                            walk.events.contains("/two/inner 1 s:deep");
      QVERIFY2(oneFirst != twoFirst, qPrintable(seen));
      QCOMPARE(walk.events.size(), 4);
      // The dead binding below is said once, under the path that was listed.
      QCOMPARE(walk.lines.filter("srv").size(), 1);
      QVERIFY2(walk.lines.filter(twoFirst ? "'two/srv'" : "'one/srv'").size() == 1, qPrintable(seen));
      raced += twoFirst;
    }
    qInfo("the later sibling was listed first in %d of 3 walks", raced);
  }

  // An object bound as a context that does not answer, or is not a naming context, is that
  // binding's failure: passed on as dead, named by its path once while it stays dead, never
  // the service's, told alike whether its reference was narrowed or not.
  void deadContextIsTheBindingsFailure() {
    Graph graph;
    graph.address = CORBA::IT_ReferenceAddress{"127.0.0.1", 1};
    graph.contexts["root"] = {{"gone", "GONE"}, {"a", "A"}, {"notctx", "NOPE"}, {"far", "FAR"}};
    graph.contexts["A"] = {{"x", ""}};
    graph.contexts["FAR"] = {{"never", ""}};
    graph.offService = {"FAR"};
    for (int window : {1, 64}) {
      CNamingServiceBrowser browser(std::make_unique<Client>(graph));
      for (int walkNo = 1; walkNo <= 3; ++walkNo) {
        OutageSink sink;
        QStringList events;
        const NamingWalkResult result = WalkNaming(
            browser, sink.Sink(), Clock::now() + std::chrono::hours(1), {},
            [&](const NamingPath& path, const NamingListing& listing) { events << Describe(path, listing); }, {},
            window);
        const QString seen = QStringLiteral("window %1, walk %2: ").arg(window).arg(walkNo) + events.join('|') +
                             " / " + sink.lines.join('|');
        QVERIFY2(sink.outages.isEmpty(), qPrintable(seen + " / " + sink.outages.join('|')));
        QVERIFY(result.complete && result.rootListed);
        QCOMPARE(result.deadContexts, 3);
        QCOMPARE(result.contexts, 2);
        QCOMPARE(events, (QStringList{" 1 c:gone c:a c:notctx c:far", "/gone 0 dead", "/a 1 s:x", "/notctx 0 dead",
                                      "/far 0 dead"}));
        if (walkNo > 1) {
          QVERIFY2(sink.lines.isEmpty(), qPrintable(seen));
          continue;
        }
        QCOMPARE(sink.lines.size(), 3);
        const QString transient = "Exception error in ListOrbixServers().\r\nCORBA::TRANSIENT";
        QCOMPARE(sink.lines.at(0), "error: Context binding 'gone' does not answer as a naming context:\n" + transient);
        QCOMPARE(sink.lines.at(1), "error: Context binding 'notctx' does not answer as a naming context:\n" +
                                       NotNamingContextText());
        QCOMPARE(sink.lines.at(2), "error: Context binding 'far' does not answer as a naming context:\n" + transient);
        for (const QString& line : sink.lines)
          QVERIFY2(!line.contains("naming service running"), qPrintable(line));
      }
    }
  }

  // A stop drops the listings finished but not yet passed on; the failures they found are
  // said all the same, since the browser took them as said and says them once while they last.
  void failuresOfListingsDroppedByAStopAreSaid() {
    Graph graph;
    graph.contexts["root"] = {{"a", "A"}, {"b", "B"}};
    graph.contexts["A"] = {{"x", ""}};
    graph.contexts["B"] = {{"b1", "", true}};
    graph.delays["/a"] = 1000;  // a, passed on first, is still out when the stop comes
    CNamingServiceBrowser browser(std::make_unique<Client>(graph));
    int said = 0;
    for (int walkNo = 1; walkNo <= 2; ++walkNo) {
      RecordingSink sink;
      QStringList events;
      // The stop comes a few answers after b's list went out: its server check has ended.
      int bListedAt = 0;
      const std::function<bool()> stop = [&] {
        if (!bListedAt && std::find(graph.lists.begin(), graph.lists.end(), "B") != graph.lists.end())
          bListedAt = graph.waits;
        return walkNo == 1 && bListedAt > 0 && graph.waits >= bListedAt + 3;
      };
      const NamingWalkResult result = WalkNaming(
          browser, sink, Clock::now() + std::chrono::hours(1), stop,
          [&](const NamingPath& path, const NamingListing& listing) { events << Describe(path, listing); }, {}, 64);
      if (walkNo == 1) {
        QVERIFY(!result.complete);
        QVERIFY2(!events.contains("/b 1 s:b1!"), qPrintable(events.join('|')));  // b was dropped
        graph.delays.erase("/a");
      } else {
        QVERIFY(result.complete);
        QVERIFY(events.contains("/b 1 s:b1!"));
      }
      said += static_cast<int>(sink.lines.filter("'b/b1' does not answer").size());
    }
    QCOMPARE(said, 1);
  }

  // A bound that passes while calls are out ends them, passes on what was listed in time
  // and counts the contexts found and not listed.
  // The window passes the first one only on a link that holds more calls than that: one
  // whose quickest answer takes longer than the least a peer spends on so many calls. Calls
  // answered at once keep it there; each wait of 5 ms (a link of 5 ms holds 500) lets it
  // grow with the answers, unless the client says each answer came at once and only its
  // handing on waited. A steady walk starts at its bound and keeps it on a quick link too,
  // and sends that many calls before its first answer; a first walk after it starts at the
  // first window again.
  void windowGrowsPastTheFirstOnlyOnASlowLink() {
    Graph graph;
    for (int c = 0; c < 12; ++c) {
      const std::string name = "C" + std::to_string(c);
      graph.contexts["root"].push_back({"c" + std::to_string(c), name});
      for (int i = 0; i < 50; ++i)
        graph.contexts[name].push_back({"s" + std::to_string(i), ""});
    }
    const int first = CNamingServiceBrowser::kFirstWindow;
    // A busy host can hold up every answer of one walk past 2.56 ms, which is a slow link as
    // far as the walk can tell; so the quick link is walked a few times and one walk that
    // kept the window is enough. A slow link must grow it every time.
    struct Case {
      std::chrono::milliseconds round;
      bool handedOnLate;
      bool grows;
    };
    for (const auto& [round, handedOnLate, grows] : {Case{std::chrono::milliseconds(0), false, false},
                                                     Case{std::chrono::milliseconds(5), false, true},
                                                     Case{std::chrono::milliseconds(5), true, false}}) {
      graph.round = round;
      graph.handedOnLate = handedOnLate;
      QStringList windows;
      bool kept = false;
      for (int attempt = 0; attempt < (grows ? 1 : 5) && !kept; ++attempt) {
        const Record walk = Walk(graph, kMaxNamingWindow);
        QVERIFY(walk.result.complete);
        QCOMPARE(walk.result.servers, 600);
        windows << QString::number(walk.window);
        kept = grows ? walk.window > first : walk.window == first;
      }
      QVERIFY2(kept, qPrintable(windows.join(' ')));
    }
    graph.round = std::chrono::milliseconds(0);
    graph.handedOnLate = false;
    for (const int bound : {first / 2, first * 2, kMaxNamingWindow}) {
      const Record steady = Walk(graph, bound, std::chrono::hours(1), true);
      QVERIFY(steady.result.complete);
      QCOMPARE(steady.result.servers, 600);
      QCOMPARE(steady.window, bound);
      // (12 contexts of 50: each binding's check is out at once under the larger bounds.)
      QVERIFY2(steady.mostOutstanding > std::min(bound, 600) / 2 && steady.mostOutstanding <= bound,
               qPrintable(QString::number(steady.mostOutstanding)));
    }
    const Record after = Walk(graph, kMaxNamingWindow, std::chrono::hours(1), false, true);
    QVERIFY(after.result.complete);
    QCOMPARE(after.window, first);
  }

  // Over a slow link the contexts found are listed side by side as far as the call window
  // lets calls out, and a context's bindings come in batches as large as the link holds, so
  // 200 sibling contexts take a few round trips, not four times as many listed 64 at a
  // time; a quick link, or a window bound at the least, keeps the least. What the walk
  // gives is what one call at a time gives all the same.
  void listingsSideBySideFollowTheLink() {
    Graph graph;
    for (int c = 0; c < 200; ++c) {
      const std::string name = "H" + std::to_string(c);
      graph.contexts["root"].push_back({"h" + std::to_string(c), name});
      for (int i = 0; i < 3; ++i)
        graph.contexts[name].push_back({"s" + std::to_string(i), "", c % 50 == 7 && i == 1});
    }
    const Record one = Walk(graph, 1);
    QVERIFY(one.result.complete);
    QCOMPARE(one.result.servers, 600);
    const int least = CNamingBrowser::kLeastListingsAtOnce;
    struct Case {
      std::chrono::milliseconds round;  // each wait of the link
      int window;
      int mostFrom, mostTo;  // the listings side by side at most, within
      int waitsTo;           // round trips at most: side by side six at best, the root's and its
                             // list (one batch, as the link holds that many; in batches of 50
                             // it takes four more and a destroy), then each context's root,
                             // reach, list and checks
      int tries;             // a busy host may slow every answer of a quick walk: one of
                             // this many walks that keeps the least is enough
    };
    for (const Case& c : {Case{std::chrono::milliseconds(10), kMaxNamingWindow, 200, 200, 12, 1},
                          Case{std::chrono::milliseconds(10), 100, least + 1, 100, 1000, 1},
                          Case{std::chrono::milliseconds(10), least, least, least, 1000, 1},
                          Case{std::chrono::milliseconds(0), kMaxNamingWindow, least, least, 1000, 5}}) {
      graph.round = c.round;
      QStringList seen;
      bool held = false;
      for (int attempt = 0; attempt < c.tries && !held; ++attempt) {
        graph.waits = 0;
        graph.mostReaching = 0;
        const Record many = Walk(graph, c.window);
        QCOMPARE(many.events, one.events);
        QCOMPARE(many.lines, one.lines);
        QVERIFY(many.result.complete);
        QCOMPARE(many.leftOutstanding, 0);
        seen << QStringLiteral("%1 side by side in %2 waits").arg(many.mostReaching).arg(many.waits);
        held = many.mostReaching >= c.mostFrom && many.mostReaching <= c.mostTo && many.waits <= c.waitsTo;
      }
      QVERIFY2(held, qPrintable(QStringLiteral("window %1, %2 ms: ").arg(c.window).arg(c.round.count()) +
                                seen.join(", ")));
    }
  }

  void boundEndsTheCallsOut() {
    Graph graph;
    graph.contexts["root"] = {{"a", "A"}, {"b", "B"}, {"c", "C"}};
    graph.contexts["A"] = {{"x", ""}};
    graph.contexts["B"] = {{"y", ""}, {"inner", "C"}};
    graph.contexts["C"] = {{"z", ""}};
    graph.delays["/b"] = kNever;  // reaching b never ends
    const auto started = Clock::now();
    const Record cut = Walk(graph, 64, zptest::Scaled(std::chrono::milliseconds(300)));
    QVERIFY(Clock::now() - started < zptest::Scaled(std::chrono::seconds(5)));
    QVERIFY(!cut.result.complete);
    QVERIFY(cut.result.rootListed);
    QCOMPARE(cut.leftOutstanding, 0);
    // a and c were listed in time and are passed on after the bound; b was not reached.
    QCOMPARE(cut.events, (QStringList{" 1 c:a c:b c:c", "/a 1 s:x", "/c 1 s:z"}));
    QCOMPARE(cut.result.contexts, 3);
    QCOMPARE(cut.result.unlisted, 1);
    QVERIFY2(cut.lines.size() == 1 && cut.lines.at(0).contains("3 contexts listed, 1 more found and not listed"),
             qPrintable(cut.lines.join('\n')));
  }
};

QTEST_GUILESS_MAIN(NamingWalkTest)
#include "NamingWalk_test.moc"
