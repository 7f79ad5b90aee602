#include "NamingServiceBrowser.h"
#include "VarnexContext.h"

#include <QRegularExpression>
#include <QtTest>

#include <map>
#include <set>
#include <tuple>

namespace {

struct RecordingSink : CMessageSink {
  QStringList errors;
  void AppendStatus(const QString&, bool) override {}
  void AppendError(const QString& text, bool) override { errors << text; }
};

// A poller's sink that words the service's failures itself.
struct OutageSink : CMessageSink, CNamingOutages {
  QStringList errors;
  QList<std::tuple<NamingFailureKind, QString, std::optional<CORBA::IT_ReferenceAddress>>> failed;
  void AppendStatus(const QString&, bool) override {}
  void AppendError(const QString& text, bool) override { errors << text; }
  void ServiceFailed(NamingFailureKind kind, const QString& text,
                     const std::optional<CORBA::IT_ReferenceAddress>& address) override {
    failed.append({kind, text, address});
  }
  NamingSink Sink() { return NamingSink(*this, this); }
};

std::string Key(const NamingPath& path) {
  std::string key;
  for (const auto& c : path)
    key += "[" + c.id + "." + c.kind + "]";
  return key;
}

// A scripted naming service that records the remote calls made on it.
struct Script {
  bool rootIsNil = false;
  std::map<std::string, std::vector<NamingBindingInfo>> contexts;  // by path key; "" the root
  std::map<std::string, NamingError> failResolve;                  // path key -> failure
  std::set<std::string> staleServers;                              // CheckServer fails for them
  QString staleText = "CORBA::OBJECT_NOT_EXIST";                   // ... with this printing
  std::set<std::string> unboundSince;  // listed, then unbound before they are checked
  std::string serviceFailsAt;  // checking this binding fails in the naming service itself
  QString rootFailure;                                             // Root() fails with it
  int failNextNCall = -1;                                          // n-th next_n call fails
  bool failDestroy = false;
  bool unreachable = false;  // the failures of the service (not of a bound object) say so
  bool noAnswer = false;     // ... and that it took the call but did not answer
  std::optional<CORBA::IT_ReferenceAddress> address;  // where the service's reference leads
  // Path key -> where a context's server is; a context not named here has a reference
  // without an internet profile.
  std::map<std::string, CORBA::IT_ReferenceAddress> livesAt;
  std::vector<std::string> calls;
  int nextNCalls = 0;
};

// The identity of the context at `key`, as the script's service hands out its reference.
CORBA::IT_ReferenceIdentity IdentityOf(const Script& s, const std::string& key) {
  const std::string id = "id" + key;
  CORBA::IT_ReferenceIdentity identity;
  if (const auto at = s.livesAt.find(key); at != s.livesAt.end()) {
    identity.address = at->second;
    identity.key.assign(id.begin(), id.end());
  } else {
    identity.profiles.emplace_back(0x4e414d45, std::vector<std::uint8_t>(id.begin(), id.end()));
  }
  return identity;
}

NamingBindingInfo Server(const std::string& id) { return {{{id, ""}}, false}; }
NamingBindingInfo Context(const std::string& id) { return {{{id, ""}}, true}; }

class FakeIterator : public CNamingBindingIterator {
public:
  FakeIterator(Script& s, std::vector<NamingBindingInfo> left) : m_s(s), m_left(std::move(left)) {}
  NamingCallPtr<NamingBatch> NextN(std::uint32_t n) override {
    return NamingCallNow<NamingBatch>([&] {
      m_s.calls.push_back("next_n " + std::to_string(n));
      if (m_s.nextNCalls++ == m_s.failNextNCall)
        throw NamingError{NamingFailure::SystemException, "CORBA::COMM_FAILURE", false, m_s.unreachable};
      const std::size_t take = std::min<std::size_t>(n, m_left.size());
      NamingBatch batch;
      batch.bindings.assign(m_left.begin(), m_left.begin() + take);
      m_left.erase(m_left.begin(), m_left.begin() + take);
      batch.more = take > 0;
      return batch;
    });
  }
  NamingCallPtr<bool> Destroy() override {
    return NamingCallNow<bool>([&] {
      m_s.calls.push_back("destroy");
      if (m_s.failDestroy)
        throw NamingError{NamingFailure::SystemException, "CORBA::TRANSIENT"};
      return true;
    });
  }
  void Release() override {
    try {
      Destroy()->Take();
    } catch (...) {
    }
  }

private:
  Script& m_s;
  std::vector<NamingBindingInfo> m_left;
};

class FakeContext : public CNamingContext {
public:
  FakeContext(Script& s, std::string key) : m_s(s), m_key(std::move(key)) {}
  CORBA::IT_ReferenceIdentity Identity() override { return IdentityOf(m_s, m_key); }
  NamingCallPtr<std::unique_ptr<CNamingContext>> ResolveContext(const NamingPath& path) override {
    return NamingCallNow<std::unique_ptr<CNamingContext>>([&]() -> std::unique_ptr<CNamingContext> {
      const std::string key = m_key + Key(path);
      m_s.calls.push_back("resolve " + key);
      if (auto f = m_s.failResolve.find(key); f != m_s.failResolve.end())
        throw f->second;
      if (!m_s.contexts.count(key))
        return nullptr;  // bound, but not a context
      return std::make_unique<FakeContext>(m_s, key);
    });
  }
  NamingCallPtr<NamingFirstBatch> List(std::uint32_t n) override {
    return NamingCallNow<NamingFirstBatch>([&] {
      m_s.calls.push_back("list " + std::to_string(n));
      const auto& all = m_s.contexts[m_key];
      const std::size_t take = std::min<std::size_t>(n, all.size());
      NamingFirstBatch first;
      first.bindings.assign(all.begin(), all.begin() + take);
      if (take < all.size())
        first.rest =
            std::make_unique<FakeIterator>(m_s, std::vector<NamingBindingInfo>(all.begin() + take, all.end()));
      return first;
    });
  }
  NamingCallPtr<bool> CheckServer(std::span<const NameComponent> name) override {
    return NamingCallNow<bool>([&] {
      m_s.calls.push_back("check " + name.front().id);
      if (name.front().id == m_s.serviceFailsAt)
        throw NamingError{NamingFailure::SystemException, "CORBA::TIMEOUT", /*ofContext=*/true, m_s.unreachable};
      if (m_s.staleServers.count(name.front().id))
        throw NamingError{NamingFailure::SystemException, m_s.staleText, false, m_s.unreachable};
      if (m_s.unboundSince.count(name.front().id))
        throw NamingError{NamingFailure::NotFound, {}};
      return true;
    });
  }

private:
  Script& m_s;
  std::string m_key;
};

class FakeClient : public CNamingClient {
public:
  explicit FakeClient(Script& s) : m_s(s) {}
  void Initialize(ArgumentVector&, CMessageSink&) override { m_s.calls.push_back("initialize"); }
  NamingCallPtr<std::unique_ptr<CNamingContext>> Root() override {
    return NamingCallNow<std::unique_ptr<CNamingContext>>([&]() -> std::unique_ptr<CNamingContext> {
      if (m_s.rootIsNil)
        return nullptr;
      if (!m_s.rootFailure.isEmpty())
        throw NamingError{NamingFailure::SystemException, m_s.rootFailure, false, m_s.unreachable, m_s.noAnswer};
      return std::make_unique<FakeContext>(m_s, "");
    });
  }
  std::optional<CORBA::IT_ReferenceAddress> ServiceAddress() override { return m_s.address; }

private:
  Script& m_s;
};

std::vector<std::string> Ids(const std::vector<NameComponent>& names) {
  std::vector<std::string> ids;
  for (const auto& n : names)
    ids.push_back(n.id);
  return ids;
}

}  // namespace

class NamingServiceBrowserTest : public QObject {
  Q_OBJECT
  Script script;
  RecordingSink sink;
  std::unique_ptr<CNamingServiceBrowser> browser;

private slots:
  void init() {
    script = Script();
    script.contexts[""];
    sink = RecordingSink();
    browser = std::make_unique<CNamingServiceBrowser>(std::make_unique<FakeClient>(script));
  }

  void startsTheBrokerOnce() {
    ArgumentVector args;
    browser->Initialize(args, sink);
    browser->Initialize(args, sink);
    QCOMPARE(script.calls, std::vector<std::string>{"initialize"});
  }

  void emptyServiceIsListed() {
    const NamingListing l = browser->List({}, sink);
    QCOMPARE(l.outcome, NamingListing::Outcome::Complete);
    QVERIFY(l.contexts.empty() && l.servers.empty());
    QCOMPARE(script.calls, std::vector<std::string>{"list 50"});
    QVERIFY(sink.errors.isEmpty());
  }

  // A reference that leads to no naming context is said as that, once while it lasts.
  void nilRootIsSaidOnce() {
    script.rootIsNil = true;
    for (int i = 0; i < 2; ++i)
      QCOMPARE(browser->List({}, sink).outcome, NamingListing::Outcome::NotListed);
    QCOMPARE(sink.errors, QStringList{"The naming service's reference does not lead to a naming context."});
  }

  void batchesOf50() {
    for (int i = 0; i < 120; ++i)
      script.contexts[""].push_back(Server("s" + std::to_string(i)));
    const NamingListing l = browser->List({}, sink);
    QCOMPARE(l.outcome, NamingListing::Outcome::Complete);
    QCOMPARE(l.servers.size(), std::size_t(120));
    QCOMPARE(l.servers.back().id, std::string("s119"));
    std::vector<std::string> remote;
    for (const auto& c : script.calls)
      if (c.rfind("check", 0) != 0)
        remote.push_back(c);
    QCOMPARE(remote, (std::vector<std::string>{"list 50", "next_n 50", "next_n 50", "next_n 50", "destroy"}));
    QCOMPARE(script.calls.size(), std::size_t(5 + 120));  // one check per server
  }

  // A steady walk, which nobody waits for, asks for the most a batch may hold from the
  // start, and lists the same as a first walk; the walk after it is a first walk again.
  void steadyWalkAsksForLargeBatches() {
    for (int i = 0; i < 2500; ++i)
      script.contexts[""].push_back(i % 7 ? Server("s" + std::to_string(i)) : Context("c" + std::to_string(i)));
    script.staleServers = {"s1", "s1999"};
    const auto remote = [&] {
      std::vector<std::string> calls;
      for (const auto& c : script.calls)
        if (c.rfind("check", 0) != 0)
          calls.push_back(c);
      script.calls.clear();
      return calls;
    };
    const NamingListing first = browser->List({}, sink);
    QCOMPARE(remote().size(), std::size_t(1 + 2500 / 50 + 1));  // list, next_n to the empty batch, destroy
    const std::string most = std::to_string(CNamingServiceBrowser::kMostBatch);
    browser->SetSteady(true);
    const NamingListing steady = browser->List({}, sink);
    QCOMPARE(remote(),
             (std::vector<std::string>{"list " + most, "next_n " + most, "next_n " + most, "next_n " + most, "destroy"}));
    QCOMPARE(steady.outcome, first.outcome);
    QCOMPARE(Ids(steady.contexts), Ids(first.contexts));
    QCOMPARE(Ids(steady.servers), Ids(first.servers));
    QCOMPARE(steady.deadServers.size(), first.deadServers.size());
    browser->SetSteady(false);
    browser->List({}, sink);
    QCOMPARE(remote().front(), std::string("list 50"));
  }

  void oneBatchNeedsNoIterator() {
    for (int i = 0; i < 50; ++i)
      script.contexts[""].push_back(Context("c" + std::to_string(i)));
    const NamingListing l = browser->List({}, sink);
    QCOMPARE(l.contexts.size(), std::size_t(50));
    QCOMPARE(script.calls, std::vector<std::string>{"list 50"});
  }

  void contextsServersAndNamelessBindings() {
    script.contexts[""] = {Context("kor"), Server("srv"), NamingBindingInfo{{}, false}, Context("other")};
    const NamingListing l = browser->List({}, sink);
    QCOMPARE(Ids(l.contexts), (std::vector<std::string>{"kor", "other"}));
    QCOMPARE(Ids(l.servers), std::vector<std::string>{"srv"});
    QVERIFY(l.identity == IdentityOf(script, ""));
  }

  void subContextIsResolvedFromItsComponents() {
    const NamingPath path{{"a/b", ""}, {"c.d", "k"}};
    script.contexts[Key(path)] = {Server("x")};
    const NamingListing l = browser->List(path, sink);
    QCOMPARE(l.outcome, NamingListing::Outcome::Complete);
    QCOMPARE(script.calls.front(), "resolve " + Key(path));
    QVERIFY(l.identity == IdentityOf(script, Key(path)));
    QVERIFY(!(l.identity == IdentityOf(script, "")));
  }

  // An object bound where a context is looked for is that binding's failure, named by its
  // path, once while it lasts.
  void pathToAnObjectIsADeadContext() {
    for (int i = 0; i < 2; ++i) {
      const NamingListing l = browser->List({{"srv", ""}}, sink);
      QCOMPARE(l.outcome, NamingListing::Outcome::NotListed);
      QCOMPARE(l.deadContext, NotNamingContextText());
    }
    QCOMPARE(sink.errors, QStringList{"Context binding 'srv' does not answer as a naming context:\n" +
                                      NotNamingContextText()});
  }

  // A stale server is one binding's trouble: it is listed, named dead with its failure,
  // and the listing goes on through the rest of the context.
  void staleServersAreListedAndTheListingGoesOn() {
    for (int i = 0; i < 120; ++i)
      script.contexts[""].push_back(Server("s" + std::to_string(i)));
    script.staleServers = {"s0", "s75", "s119"};
    const NamingListing l = browser->List({}, sink);
    QCOMPARE(l.outcome, NamingListing::Outcome::Complete);
    QCOMPARE(l.servers.size(), std::size_t(120));
    const QString text = "Exception error in ListOrbixServers().\r\nCORBA::OBJECT_NOT_EXIST";
    QCOMPARE(l.deadServers, (std::map<NameComponent, QString>{{{"s0", ""}, text}, {{"s75", ""}, text},
                                                              {{"s119", ""}, text}}));
    QCOMPARE(script.calls.back(), std::string("destroy"));
    // Each dead binding is one message: nothing another thread writes can come between its
    // line and its failure.
    QCOMPARE(sink.errors, (QStringList{"Server binding 's0' does not answer:\n" + text,
                                       "Server binding 's75' does not answer:\n" + text,
                                       "Server binding 's119' does not answer:\n" + text}));
  }

  // A binding unbound between the listing and its check (its server went away) is gone,
  // as the next listing will say: not listed, and no line about a server that does not
  // answer. The rest of the context is listed as usual, a dead one among them.
  void serverUnboundSinceTheListingIsGone() {
    for (int i = 0; i < 120; ++i)
      script.contexts[""].push_back(Server("s" + std::to_string(i)));
    script.unboundSince = {"s0", "s42", "s119"};
    script.staleServers = {"s43"};
    const NamingListing l = browser->List({}, sink);
    QCOMPARE(l.outcome, NamingListing::Outcome::Complete);
    std::vector<std::string> expected;
    for (int i = 0; i < 120; ++i)
      if (i != 0 && i != 42 && i != 119)
        expected.push_back("s" + std::to_string(i));
    QCOMPARE(Ids(l.servers), expected);
    const QString text = "Exception error in ListOrbixServers().\r\nCORBA::OBJECT_NOT_EXIST";
    QCOMPARE(l.deadServers, (std::map<NameComponent, QString>{{{"s43", ""}, text}}));
    QCOMPARE(sink.errors, QStringList{"Server binding 's43' does not answer:\n" + text});
  }

  // The error pane names the binding by its path from the root, ids as the tree shows them.
  void deadServerIsNamedByItsPath() {
    const NamingPath path{{"a/b", ""}, {"c", "k"}};
    script.contexts[Key(path)] = {Server("x"), Server("dead"), Server("y")};
    script.staleServers = {"dead"};
    script.staleText = "CORBA::TRANSIENT";
    const NamingListing l = browser->List(path, sink);
    QCOMPARE(l.outcome, NamingListing::Outcome::Complete);
    QCOMPARE(Ids(l.servers), (std::vector<std::string>{"x", "dead", "y"}));
    QCOMPARE(sink.errors, (QStringList{"Server binding 'a/b/c/dead' does not answer:\n"
                                       "Exception error in ListOrbixServers().\r\nCORBA::TRANSIENT"}));
  }

  // When the naming service itself fails while a binding is checked, the rest of the
  // context cannot be listed either: the listing ends there, as any failure of it does.
  void serviceFailingDuringACheckEndsTheListing() {
    for (int i = 0; i < 120; ++i)
      script.contexts[""].push_back(Server("s" + std::to_string(i)));
    script.serviceFailsAt = "s60";
    const NamingListing l = browser->List({}, sink);
    QCOMPARE(l.outcome, NamingListing::Outcome::Interrupted);
    QCOMPARE(l.servers.size(), std::size_t(61));
    QVERIFY(l.deadServers.empty());
    QCOMPARE(script.calls.back(), std::string("destroy"));
    QCOMPARE(sink.errors, QStringList{"Exception error in ListOrbixServers().\r\nCORBA::TIMEOUT"});
  }

  // A listing cut short keeps the deaths it met before the cut.
  void deadServerBeforeAFailingIteration() {
    for (int i = 0; i < 120; ++i)
      script.contexts[""].push_back(Server("s" + std::to_string(i)));
    script.staleServers = {"s3"};
    script.failNextNCall = 0;
    const NamingListing l = browser->List({}, sink);
    QCOMPARE(l.outcome, NamingListing::Outcome::Interrupted);
    QCOMPARE(l.servers.size(), std::size_t(50));
    QCOMPARE(l.deadServers.size(), std::size_t(1));
    QCOMPARE(sink.errors.size(), 2);
    QCOMPARE(sink.errors.at(1), QString("Exception error in ListOrbixServers().\r\nCORBA::COMM_FAILURE"));
  }

  // A large context keeps several batches out at once: when the first batch is handed
  // over, the checks of the batches behind it have gone out already. The calls still leave
  // in the order one call at a time makes them, and a dead binding is said in its place.
  void batchesBehindTheFirstGoOutBeforeItIsTaken() {
    const int kServers = 500;
    for (int i = 0; i < kServers; ++i)
      script.contexts[""].push_back(Server("s" + std::to_string(i)));
    script.staleServers = {"s7", "s260"};
    std::vector<std::size_t> callsAtBatch;
    const NamingListing l =
        browser->List({}, sink, [&](const NamingListing&) { callsAtBatch.push_back(script.calls.size()); });
    QCOMPARE(l.outcome, NamingListing::Outcome::Complete);
    QCOMPARE(int(l.servers.size()), kServers);
    QCOMPARE(l.deadServers.size(), std::size_t(2));
    QCOMPARE(sink.errors.size(), 2);
    QVERIFY(sink.errors.at(0).contains("s7"));
    QVERIFY(sink.errors.at(1).contains("s260"));
    std::vector<std::string> oneAtATime{"list 50"};
    for (int i = 0; i < kServers; ++i) {
      oneAtATime.push_back("check s" + std::to_string(i));
      if (i % 50 == 49)
        oneAtATime.push_back("next_n 50");
    }
    oneAtATime.push_back("destroy");
    QCOMPARE(script.calls, oneAtATime);
    // One call at a time, the first batch is handed over after its 50 checks and one
    // next_n; here the batches behind it have gone out as well, as far as the look-ahead
    // goes.
    QVERIFY(!callsAtBatch.empty());
    const std::size_t ahead = CNamingServiceBrowser::kBatchesAhead;
    QCOMPARE(callsAtBatch.front(), 1 + ahead * 51);
  }

  // The listing so far, after each batch that more bindings may follow (the iterator is
  // still open).
  void batchesAreHandedOverAsTheyArrive_data() {
    QTest::addColumn<int>("bindings");
    QTest::addColumn<int>("failNextN");
    QTest::addColumn<QList<int>>("sizes");
    QTest::newRow("one batch") << 50 << -1 << QList<int>{};
    QTest::newRow("three batches") << 120 << -1 << QList<int>{50, 100, 120};
    QTest::newRow("exactly two batches") << 100 << -1 << QList<int>{50, 100};
    QTest::newRow("cut in the second") << 120 << 1 << QList<int>{50, 100};
    QTest::newRow("cut in the first iteration") << 120 << 0 << QList<int>{50};
  }
  void batchesAreHandedOverAsTheyArrive() {
    QFETCH(int, bindings);
    QFETCH(int, failNextN);
    QFETCH(QList<int>, sizes);
    for (int i = 0; i < bindings; ++i)
      script.contexts[""].push_back(i % 2 ? Server("s" + std::to_string(i)) : Context("c" + std::to_string(i)));
    script.failNextNCall = failNextN;
    QList<int> got;
    browser->List({}, sink, [&](const NamingListing& soFar) {
      QCOMPARE(soFar.outcome, NamingListing::Outcome::Complete);
      got << int(soFar.contexts.size() + soFar.servers.size());
    });
    QCOMPARE(got, sizes);
  }

  // The caller's bound cuts a listing before the next remote call: a server check or the
  // next batch. What was listed stays, no server is listed unchecked, and the iterator is
  // destroyed. `allowed` is how many times the caller says "go on".
  void listingIsCutBeforeTheNextRemoteCall_data() {
    QTest::addColumn<int>("allowed");
    QTest::addColumn<int>("checks");
    QTest::addColumn<int>("nextNs");
    QTest::addColumn<int>("servers");
    QTest::addColumn<QList<int>>("batches");
    // The first batch holds 49 server bindings and one context binding.
    QTest::newRow("before the first check") << 0 << 0 << 0 << 0 << QList<int>{};
    QTest::newRow("between checks") << 10 << 10 << 0 << 10 << QList<int>{};
    QTest::newRow("before the second batch") << 49 << 49 << 0 << 49 << QList<int>{};
    QTest::newRow("in the second batch") << 50 << 49 << 1 << 49 << QList<int>{49};
    QTest::newRow("not cut") << 1000 << 120 << 3 << 120 << QList<int>{49, 99, 120};
  }
  void listingIsCutBeforeTheNextRemoteCall() {
    QFETCH(int, allowed);
    QFETCH(int, checks);
    QFETCH(int, nextNs);
    QFETCH(int, servers);
    QFETCH(QList<int>, batches);
    for (int i = 0; i < 120; ++i)
      script.contexts[""].push_back(Server("s" + std::to_string(i)));
    script.contexts[""].insert(script.contexts[""].begin() + 20, Context("inFirstBatch"));
    int asked = 0;
    QList<int> got;
    const NamingListing l = browser->ListWhile(
        {}, sink, [&] { return asked++ < allowed; },
        [&](const NamingListing& soFar) { got << int(soFar.servers.size()); });
    QCOMPARE(l.outcome, servers == 120 ? NamingListing::Outcome::Complete : NamingListing::Outcome::Cut);
    QCOMPARE(int(l.servers.size()), servers);
    // A context binding in a batch already fetched is listed, cut or not.
    QCOMPARE(Ids(l.contexts), std::vector<std::string>{"inFirstBatch"});
    QCOMPARE(got, batches);
    int checked = 0;
    int fetched = 0;
    for (const auto& c : script.calls) {
      checked += c.rfind("check", 0) == 0;
      fetched += c.rfind("next_n", 0) == 0;
    }
    QCOMPARE(checked, checks);
    QCOMPARE(fetched, nextNs);
    QCOMPARE(script.calls.back(), std::string("destroy"));
    QVERIFY(sink.errors.isEmpty());
  }

  // A cut listing says nothing about the bindings it did not reach: a dead one stays known
  // dead, and is not news when a later listing meets it again.
  void cutListingForgetsNoDeadBinding() {
    for (int i = 0; i < 10; ++i)
      script.contexts[""].push_back(Server("s" + std::to_string(i)));
    script.staleServers = {"s7"};
    browser->List({}, sink);
    QCOMPARE(sink.errors.size(), 1);
    int asked = 0;
    const NamingListing cut = browser->ListWhile({}, sink, [&] { return asked++ < 3; });
    QCOMPARE(cut.outcome, NamingListing::Outcome::Cut);
    QVERIFY(cut.deadServers.empty());
    browser->List({}, sink);
    QCOMPARE(sink.errors.size(), 1);
  }

  // A dead binding that left the service is forgotten with it: bound dead again, it is news.
  void deadBindingThatWasUnboundIsForgotten() {
    script.contexts[""] = {Server("s0"), Server("s1")};
    script.staleServers = {"s1"};
    browser->List({}, sink);
    QCOMPARE(sink.errors.size(), 1);
    browser->List({}, sink);
    QCOMPARE(sink.errors.size(), 1);
    script.contexts[""] = {Server("s0")};
    browser->List({}, sink);
    script.contexts[""] = {Server("s0"), Server("s1")};
    browser->List({}, sink);
    QCOMPARE(sink.errors.size(), 2);
  }

  // However many bindings are dead, each is said once while it stays dead: the first
  // CReportedFailures::kMaxNamed by name, the rest counted per context. Every walk after the
  // first writes nothing, and a named binding that answers and dies again is said again.
  void manyDeadBindingsAreSaidOnce_data() {
    QTest::addColumn<int>("contexts");
    QTest::addColumn<int>("perContext");
    QTest::newRow("1,000 in the root") << 1 << 1000;
    QTest::newRow("1,100 in the root") << 1 << 1100;
    QTest::newRow("5,000 in 100 contexts") << 100 << 50;
  }
  void manyDeadBindingsAreSaidOnce() {
    QFETCH(int, contexts);
    QFETCH(int, perContext);
    std::vector<NamingPath> paths;
    script.contexts[""].clear();
    for (int c = 0; c < contexts; ++c) {
      const NamingPath path = contexts == 1 ? NamingPath{} : NamingPath{{"c" + std::to_string(c), ""}};
      paths.push_back(path);
      auto& bindings = script.contexts[Key(path)];
      for (int i = 0; i < perContext; ++i) {
        const std::string id = "s" + std::to_string(c) + "." + std::to_string(i);
        bindings.push_back(Server(id));
        script.staleServers.insert(id);
      }
    }
    const auto walk = [&] {
      const qsizetype before = sink.errors.size();
      for (const NamingPath& path : paths)
        browser->List(path, sink);
      return sink.errors.mid(before);
    };
    // Named, plus the numbers the count lines give, is every dead binding.
    const QStringList first = walk();
    static const QRegularExpression counted("^(\\d+) server bindings? under (.*) (does|do) not answer besides");
    int named = 0, counts = 0;
    for (const QString& line : first) {
      if (const auto m = counted.match(line); m.hasMatch()) {
        counts += m.captured(1).toInt();
      } else {
        QVERIFY2(line.startsWith("Server binding '") && line.contains("' does not answer:\n"), qPrintable(line));
        ++named;
      }
    }
    const int dead = contexts * perContext;
    QCOMPARE(named, std::min<int>(dead, int(CReportedFailures::kMaxNamed)));
    QCOMPARE(named + counts, dead);
    for (int again = 2; again <= 5; ++again)
      QVERIFY2(walk().isEmpty(), qPrintable(QString("walk %1").arg(again)));

    // The first binding was named: answering, it is forgotten; dead again, it is news (by
    // name, or in its context's count when that context has one).
    const std::string firstId = "s0.0";
    script.staleServers.erase(firstId);
    QVERIFY(walk().isEmpty());
    script.staleServers.insert(firstId);
    const QStringList anew = walk();
    QCOMPARE(anew.size(), 1);
    const bool byName = anew.first().startsWith(
        QString::fromStdString("Server binding '" + std::string(contexts == 1 ? "" : "c0/") + firstId + "'"));
    QVERIFY2(byName || counted.match(anew.first()).hasMatch(), qPrintable(anew.first()));
    QCOMPARE(byName, dead <= int(CReportedFailures::kMaxNamed) || contexts > 1);
  }

  // The memory past its bound, with room for two named failures: counts per context, said
  // when they grow, lowered by a whole listing so that a binding that answers and dies again
  // is counted again; a context's own failure is named apart from the bindings.
  void countedFailures() {
    CReportedFailures memory(2);
    using P = CReportedFailures::Place;
    using S = CReportedFailures::Step;
    const NamingPath root, x{{"x", ""}};
    const auto server = [](const NamingPath& path, const std::string& id) {
      return P{path, S::Server, {{id, ""}}};
    };
    const auto listing = [](std::initializer_list<const char*> dead, bool whole = true) {
      NamingListing l;
      l.outcome = whole ? NamingListing::Outcome::Complete : NamingListing::Outcome::Interrupted;
      for (const char* id : dead) {
        l.servers.push_back({id, ""});
        l.deadServers[{id, ""}] = "gone";
      }
      return l;
    };
    const auto k = NamingFailureKind::SystemException;
    QVERIFY(memory.Remember(server(root, "a"), k));
    QVERIFY(memory.Remember(server(root, "b"), k));
    QVERIFY(!memory.Remember(server(root, "c"), k));
    QVERIFY(!memory.Remember(server(root, "d"), k));
    QCOMPARE(memory.CountLine(root, listing({"a", "b", "c", "d"})),
             QString("2 server bindings under the root context do not answer besides those named; past 2 named "
                     "failures, dead bindings are counted rather than named."));
    QVERIFY(!memory.Remember(server(root, "c"), k));
    QCOMPARE(memory.CountLine(root, listing({"a", "b", "c", "d"})), QString());
    // A part listing that finds fewer tells nothing; a whole one lowers the count.
    QCOMPARE(memory.CountLine(root, listing({"a", "b", "d"}, false)), QString());
    QCOMPARE(memory.CountLine(root, listing({"a", "b", "c", "d"})), QString());
    QCOMPARE(memory.CountLine(root, listing({"a", "b", "d"})), QString());
    QVERIFY(memory.CountLine(root, listing({"a", "b", "c", "d"})).startsWith("2 server bindings"));
    // Another context's dead binding past the bound, alone.
    QVERIFY(!memory.Remember(server(x, "e"), k));
    QCOMPARE(memory.CountLine(x, listing({"e"})),
             QString("1 server binding under 'x' does not answer besides those named; past 2 named failures, "
                     "dead bindings are counted rather than named."));
    // A context's failure has its own room.
    QVERIFY(memory.Remember(P{x, S::Reach, {}}, NamingFailureKind::NotFound));
    QVERIFY(!memory.Remember(P{x, S::Reach, {}}, NamingFailureKind::NotFound));
    // A named binding that answers and dies again is news; once its context counts, it is
    // counted there, and not named on one walk and counted on the next.
    memory.Answered(server(root, "a"));
    QCOMPARE(memory.NamedBindings(), std::size_t(1));
    QVERIFY(!memory.Remember(server(root, "a"), k));
    QVERIFY(memory.CountLine(root, listing({"a", "b", "c", "d"})).startsWith("3 server bindings"));
    // Every dead binding of a context gone: its count goes, and its room with it.
    QCOMPARE(memory.CountLine(x, listing({})), QString());
    memory.ListedWhole(listing({}), x);
    QVERIFY(memory.Remember(server(x, "e"), k));
  }

  // Failing contexts past the bound, with room for two: the third is not named, one line
  // says there are more, and nothing more is said of them (the poller lists every second)
  // until a named one is over; then the next is named, and the line is said again when the
  // room is gone again.
  void failingContextsPastTheBound() {
    CReportedFailures memory(2);
    using P = CReportedFailures::Place;
    using S = CReportedFailures::Step;
    const auto context = [](const char* id) { return P{NamingPath{{id, ""}}, S::Reach, {}}; };
    const auto k = NamingFailureKind::CannotConnect;
    QVERIFY(memory.Remember(context("a"), k));
    QVERIFY(memory.Remember(context("b"), k));
    QCOMPARE(memory.ContextsFullLine(), QString());
    const QString line("More than 2 contexts cannot be listed or do not answer as naming contexts; further ones are "
                       "not reported while these last.");
    QVERIFY(!memory.Remember(context("c"), k));
    QCOMPARE(memory.ContextsFullLine(), line);
    for (int walk = 0; walk < 3; ++walk) {
      QVERIFY(!memory.Remember(context("c"), k));
      QVERIFY(!memory.Remember(context("d"), k));
      QCOMPARE(memory.ContextsFullLine(), QString());
    }
    // Dead bindings keep their own room.
    QVERIFY(memory.Remember(P{{}, S::Server, {{"s", ""}}}, NamingFailureKind::SystemException));
    NamingListing whole;
    whole.outcome = NamingListing::Outcome::Complete;
    memory.ListedWhole(whole, NamingPath{{"a", ""}});
    QVERIFY(memory.Remember(context("c"), k));
    QVERIFY(!memory.Remember(context("d"), k));
    QCOMPARE(memory.ContextsFullLine(), line);
  }

  // What the listings of a walk prove of kor/varnex4 and the host's context in it: only a
  // whole listing proves a context absent. Each row gives the listings, as "<path>:<outcome>
  // <bindings>", a binding "+id" a context and "id" an object.
  void varnexContextFromListings_data() {
    QTest::addColumn<QStringList>("listings");
    QTest::addColumn<QString>("missing");
    QTest::addColumn<bool>("found");
    QTest::addColumn<QString>("hostMissing");  // of the host context "h1"
    QTest::newRow("an empty service") << QStringList{":whole"} << "its root has no context 'kor'" << false << "";
    QTest::newRow("a root listed in part") << QStringList{":part x"} << "" << false << "";
    QTest::newRow("kor bound as an object") << QStringList{":whole kor"}
                                            << "'kor' is bound, but not as a naming context" << false << "";
    QTest::newRow("kor without varnex4") << QStringList{":whole +kor", "kor:whole +other"}
                                         << "'kor' has no context 'varnex4'" << false << "";
    QTest::newRow("kor not listed") << QStringList{":whole +kor"} << "" << false << "";
    QTest::newRow("kor listed in part") << QStringList{":whole +kor", "kor:part +other"} << "" << false << "";
    QTest::newRow("no context for the host")
        << QStringList{":whole +kor", "kor:whole +varnex4", "kor/varnex4:whole +h2"} << "" << true
        << "'kor/varnex4' has no context 'h1' for this host";
    QTest::newRow("the host bound as an object")
        << QStringList{":whole +kor", "kor:whole +varnex4", "kor/varnex4:whole h1"} << "" << true
        << "'kor/varnex4/h1' is bound, but not as a naming context";
    QTest::newRow("the host's context there")
        << QStringList{":whole +kor", "kor:whole +varnex4", "kor/varnex4:whole +h2 +h1"} << "" << true << "";
    QTest::newRow("kor/varnex4 listed in part")
        << QStringList{":whole +kor", "kor:whole +varnex4", "kor/varnex4:part +h2"} << "" << true << "";
    QTest::newRow("contexts elsewhere say nothing")
        << QStringList{":whole +kor +x", "x:whole", "kor:whole +varnex4", "kor/varnex4:whole +h1"} << "" << true << "";
  }
  void varnexContextFromListings() {
    QFETCH(QStringList, listings);
    QFETCH(QString, missing);
    QFETCH(bool, found);
    QFETCH(QString, hostMissing);
    CVarnexContext part;
    for (const QString& row : listings) {
      NamingPath path;
      for (const QString& id : row.section(':', 0, 0).split('/', Qt::SkipEmptyParts))
        path.push_back({id.toStdString(), ""});
      const QStringList words = row.section(':', 1).split(' ', Qt::SkipEmptyParts);
      NamingListing listing;
      listing.outcome = words.first() == "whole" ? NamingListing::Outcome::Complete
                                                 : NamingListing::Outcome::Interrupted;
      for (const QString& word : words.mid(1)) {
        if (word.startsWith('+'))
          listing.contexts.push_back({word.mid(1).toStdString(), ""});
        else
          listing.servers.push_back({word.toStdString(), ""});
      }
      part.Listed(path, listing);
    }
    QCOMPARE(part.Missing(), missing);
    QCOMPARE(part.Found(), found);
    QCOMPARE(part.HostMissing("h1"), hostMissing);
  }

  void failingNextNAndDestroy() {
    for (int i = 0; i < 120; ++i)
      script.contexts[""].push_back(Context("c" + std::to_string(i)));
    script.failNextNCall = 1;
    script.failDestroy = true;
    const NamingListing l = browser->List({}, sink);
    QCOMPARE(l.outcome, NamingListing::Outcome::Interrupted);
    QCOMPARE(l.contexts.size(), std::size_t(100));
    QCOMPARE(script.calls.back(), std::string("destroy"));
    QCOMPARE(sink.errors.size(), 1);
  }

  // The poller lists every second: a failure that lasts is reported once, and again when
  // it comes back after its place listed cleanly (a context's also when it changes). Each
  // tick below is "<what fails> <its printing>": a server binding (s0 to s2 of the root),
  // the sub-context x that cannot be resolved, the root itself, the iteration of the
  // root's bindings; "ok" and "x-ok" list the root and x without a failure. The counts are
  // error lines: a dead binding takes two, its name and its failure.
  void repeatedFailuresAreReportedOnce_data() {
    QTest::addColumn<QStringList>("ticks");
    QTest::addColumn<QList<int>>("reported");
    QTest::newRow("a binding that keeps failing") << QStringList{"s1 A", "s1 A", "s1 A"} << QList<int>{1, 0, 0};
    QTest::newRow("recovered, then failing again")
        << QStringList{"s1 A", "s1 A", "ok", "s1 A"} << QList<int>{1, 0, 0, 1};
    QTest::newRow("a dead binding failing differently") << QStringList{"s1 A", "s1 B", "s1 B"}
                                                        << QList<int>{1, 0, 0};
    QTest::newRow("another binding fails") << QStringList{"s1 A", "s2 A", "s1 A"} << QList<int>{1, 1, 1};
    QTest::newRow("a sub-context that cannot be resolved") << QStringList{"x A", "x A", "x-ok", "x A"}
                                                           << QList<int>{1, 0, 0, 1};
    // Known by its kind, not by its text: a failure whose printing changes from try to try
    // (another minor code) is the same failure.
    QTest::newRow("a sub-context whose failure text alternates") << QStringList{"x A", "x B", "x A", "x B"}
                                                                 << QList<int>{1, 0, 0, 0};
    QTest::newRow("an iteration that keeps failing") << QStringList{"next A", "next A"} << QList<int>{1, 0};
    // The poller retries a root it could not list, with back-off.
    QTest::newRow("a root that cannot be listed") << QStringList{"root A", "root A", "root A"}
                                                  << QList<int>{1, 0, 0};
    QTest::newRow("a root that recovered and failed anew")
        << QStringList{"root A", "root A", "ok", "root A", "root A"} << QList<int>{1, 0, 0, 1, 0};
    // Reaching the root and listing it failing by turns is one failure of one context.
    QTest::newRow("a root failing in reaching and in listing by turns")
        << QStringList{"root A", "next B", "root A", "next B"} << QList<int>{1, 0, 0, 0};
  }
  void repeatedFailuresAreReportedOnce() {
    QFETCH(QStringList, ticks);
    QFETCH(QList<int>, reported);
    script.contexts[""] = {Server("s0"), Server("s1"), Server("s2")};
    for (int i = 0; i < 60; ++i)
      script.contexts[""].push_back(Context("c" + std::to_string(i)));
    script.contexts[Key({{"x", ""}})] = {Server("y")};
    QList<int> got;
    for (const QString& tick : ticks) {
      const QString what = tick.section(' ', 0, 0);
      const QString text = tick.section(' ', 1);
      script.staleServers.clear();
      if (what.startsWith('s'))
        script.staleServers.insert(what.toStdString());
      script.staleText = text;
      script.failResolve.clear();
      if (what == "x")
        script.failResolve[Key({{"x", ""}})] = NamingError{NamingFailure::SystemException, text};
      script.rootFailure = what == "root" ? text : QString();
      script.failNextNCall = what == "next" ? script.nextNCalls : -1;
      const qsizetype before = sink.errors.size();
      browser->List(what.startsWith('x') ? NamingPath{{"x", ""}} : NamingPath{}, sink);
      got << static_cast<int>(sink.errors.size() - before);
    }
    QCOMPARE(got, reported);
  }

  // What a failure is, from what the client threw.
  void failureKinds_data() {
    QTest::addColumn<int>("failure");
    QTest::addColumn<bool>("unreachable");
    QTest::addColumn<bool>("noAnswer");
    QTest::addColumn<int>("kind");
    using F = NamingFailure;
    using K = NamingFailureKind;
    QTest::newRow("refused") << int(F::SystemException) << true << false << int(K::CannotConnect);
    QTest::newRow("timed out") << int(F::SystemException) << true << true << int(K::NoAnswer);
    QTest::newRow("another system exception") << int(F::SystemException) << false << false
                                              << int(K::SystemException);
    QTest::newRow("not found") << int(F::NotFound) << false << false << int(K::NotFound);
    QTest::newRow("cannot proceed") << int(F::CannotProceed) << false << false << int(K::CannotProceed);
    QTest::newRow("invalid name") << int(F::InvalidName) << false << false << int(K::InvalidName);
    QTest::newRow("already bound") << int(F::AlreadyBound) << false << false << int(K::AlreadyBound);
    QTest::newRow("other") << int(F::OtherException) << false << false << int(K::OtherException);
  }
  void failureKinds() {
    QFETCH(int, failure);
    QFETCH(bool, unreachable);
    QFETCH(bool, noAnswer);
    QFETCH(int, kind);
    QCOMPARE(int(KindOf(NamingError{NamingFailure(failure), "text", false, unreachable, noAnswer})), kind);
  }

  // The same root failing in another way is news; failing again in the same way is not,
  // whatever the text.
  void anotherKindIsReportedAgain() {
    script.unreachable = true;
    const auto tick = [&](bool noAnswer, const QString& text) {
      script.noAnswer = noAnswer;
      script.rootFailure = text;
      const qsizetype before = sink.errors.size();
      browser->List({}, sink);
      return int(sink.errors.size() - before);
    };
    QCOMPARE(tick(false, "CORBA::TRANSIENT minor 1"), 1);
    QCOMPARE(tick(false, "CORBA::COMM_FAILURE minor 2"), 0);
    QCOMPARE(tick(true, "CORBA::TIMEOUT"), 1);
    QCOMPARE(tick(true, "CORBA::NO_RESPONSE"), 0);
  }

  // A sink that words outages itself is handed every failure of the service itself, each
  // time, with its kind and where the service is; nothing of it goes to the error pane.
  // The failures of a bound object, or of a context's own name, still do. A context is the
  // service's when it lives where the service is, however the address is written.
  void outageSinkIsToldOfTheServiceFailures_data() {
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("farHost");
    QTest::addColumn<int>("farPort");
    QTest::newRow("IPv4") << "10.1.2.3" << "10.9.9.9" << 2809;
    QTest::newRow("IPv6") << "fd00::5" << "fd00::9" << 2809;
    QTest::newRow("the same host, another port") << "fd00::5" << "fd00::5" << 2810;
  }
  void outageSinkIsToldOfTheServiceFailures() {
    QFETCH(QString, host);
    QFETCH(QString, farHost);
    QFETCH(int, farPort);
    OutageSink outage;
    script.address = CORBA::IT_ReferenceAddress{host.toStdString(), 2809};
    script.unreachable = true;
    script.rootFailure = "CORBA::TRANSIENT";
    for (int i = 0; i < 3; ++i)
      QCOMPARE(browser->List({}, outage.Sink()).outcome, NamingListing::Outcome::NotListed);
    QCOMPARE(outage.failed.size(), 3);
    QCOMPARE(std::get<0>(outage.failed.first()), NamingFailureKind::CannotConnect);
    QVERIFY2(std::get<1>(outage.failed.first()).startsWith("Exception error in ListOrbixServers().\r\nCORBA::TRANSIENT"),
             qPrintable(std::get<1>(outage.failed.first())));
    QVERIFY(std::get<2>(outage.failed.first()) == script.address);
    QVERIFY(outage.errors.isEmpty());

    // No naming context at the reference.
    script.rootFailure.clear();
    script.rootIsNil = true;
    browser->List({}, outage.Sink());
    QCOMPARE(outage.failed.size(), 4);
    QCOMPARE(std::get<0>(outage.failed.last()), NamingFailureKind::NotNamingContext);
    QVERIFY(outage.errors.isEmpty());
    // ... which a plain sink is told as such.
    browser->List({}, sink);
    QCOMPARE(sink.errors.size(), 1);
    QVERIFY2(sink.errors.first().contains("not lead to a naming context"), qPrintable(sink.errors.first()));

    // Resolving a context through a service that went away is the service's failure; a
    // name that is not there is the context's.
    script.rootIsNil = false;
    const NamingPath x{{"x", ""}};
    script.contexts[Key(x)] = {Server("s0")};
    script.failResolve[Key(x)] = NamingError{NamingFailure::SystemException, "CORBA::TIMEOUT", false, true, true};
    browser->List(x, outage.Sink());
    QCOMPARE(outage.failed.size(), 5);
    QCOMPARE(std::get<0>(outage.failed.last()), NamingFailureKind::NoAnswer);
    script.failResolve[Key(x)] = NamingError{NamingFailure::NotFound, {}};
    browser->List(x, outage.Sink());
    QCOMPARE(outage.failed.size(), 5);
    QCOMPARE(outage.errors, QStringList{"Server not found in naming context.\n(listing 'x')"});

    // A dead binding is reported as before.
    script.failResolve.clear();
    script.contexts[""] = {Server("s0")};
    script.staleServers = {"s0"};
    browser->List({}, outage.Sink());
    QCOMPARE(outage.failed.size(), 5);
    QCOMPARE(outage.errors.size(), 2);
    QVERIFY2(outage.errors.at(1).startsWith("Server binding 's0' does not answer:\n"), qPrintable(outage.errors.at(1)));

    // Listing a context out of reach: the service's own is an outage; one that lives on
    // another server is that server's failure, said once in the error pane, and the
    // service is not taken for down.
    script.staleServers.clear();
    const NamingPath own{{"own", ""}}, far{{"far", ""}};
    script.contexts[Key(own)] = {Server("a"), Server("b")};
    script.contexts[Key(far)] = {Server("a"), Server("b")};
    script.livesAt[Key(own)] = *script.address;
    script.livesAt[Key(far)] = {farHost.toStdString(), static_cast<std::uint16_t>(farPort)};
    // One binding a batch, so that the listing goes on in next_n.
    const auto listOne = [&](const NamingPath& p) {
      script.contexts[Key(p)].resize(CNamingServiceBrowser::kBatchSize + 1, Server("z"));
      script.failNextNCall = script.nextNCalls;
      return browser->List(p, outage.Sink()).outcome;
    };
    QCOMPARE(listOne(own), NamingListing::Outcome::Interrupted);
    QCOMPARE(outage.failed.size(), 6);
    const int errorsBefore = outage.errors.size();
    QCOMPARE(listOne(far), NamingListing::Outcome::Interrupted);
    QCOMPARE(outage.failed.size(), 6);
    QCOMPARE(outage.errors.size(), errorsBefore + 1);
    QVERIFY2(outage.errors.last().contains("CORBA::COMM_FAILURE"), qPrintable(outage.errors.last()));
  }

  // A service that cannot be reached gets a line after the failure text saying where it
  // was looked for; a failure of a bound object, or of a context that may live elsewhere,
  // gets none.
  void unreachableServiceGetsAHint_data() {
    QTest::addColumn<QString>("where");
    QTest::addColumn<bool>("unreachable");
    QTest::addColumn<QString>("host");  // the service's, at port 2809; empty: not known
    QTest::addColumn<QString>("text");
    const QString hint = "\r\nIs the naming service running at 10.1.2.3:2809, and is that the port the site uses?";
    const QString transient = "Exception error in ListOrbixServers().\r\nCORBA::TRANSIENT";
    QTest::newRow("the root") << "root" << true << "10.1.2.3" << transient + hint;
    QTest::newRow("the root, IPv6")
        << "root" << true << "fd00::5"
        << transient + "\r\nIs the naming service running at [fd00::5]:2809, and is that the port the site uses?";
    QTest::newRow("the root, address unknown")
        << "root" << true << ""
        << transient + "\r\nIs the naming service running, and does the broker's NameService reference name the "
                       "host and port the site uses?";
    QTest::newRow("the root, another failure") << "root" << false << "10.1.2.3" << transient;
    QTest::newRow("resolving from the root") << "x" << true << "10.1.2.3" << transient + hint;
    QTest::newRow("iterating the root") << "next" << true << "10.1.2.3"
                                        << "Exception error in ListOrbixServers().\r\nCORBA::COMM_FAILURE" + hint;
    QTest::newRow("the service, checking a binding of the root")
        << "check" << true << "10.1.2.3" << "Exception error in ListOrbixServers().\r\nCORBA::TIMEOUT" + hint;
    QTest::newRow("iterating a context below") << "x/next" << true << "10.1.2.3"
                                               << "Exception error in ListOrbixServers().\r\nCORBA::COMM_FAILURE";
  }
  void unreachableServiceGetsAHint() {
    QFETCH(QString, where);
    QFETCH(bool, unreachable);
    QFETCH(QString, host);
    QFETCH(QString, text);
    script.unreachable = unreachable;
    if (!host.isEmpty())
      script.address = CORBA::IT_ReferenceAddress{host.toStdString(), 2809};
    const NamingPath x{{"x", ""}};
    for (int i = 0; i < 60; ++i) {
      script.contexts[""].push_back(Server("s" + std::to_string(i)));
      script.contexts[Key(x)].push_back(Context("c" + std::to_string(i)));
    }
    if (where == "root")
      script.rootFailure = "CORBA::TRANSIENT";
    else if (where == "x")
      script.failResolve[Key(x)] = NamingError{NamingFailure::SystemException, "CORBA::TRANSIENT", false, unreachable};
    else if (where == "check")
      script.serviceFailsAt = "s3";
    else
      script.failNextNCall = 0;
    browser->List(where.startsWith('x') ? x : NamingPath{}, sink);
    // The text as given, then the path of a context below the root on a line of its own.
    QCOMPARE(sink.errors, QStringList{text + (where.startsWith('x') ? "\n(listing 'x')" : "")});
  }

  // A bound object that cannot be reached is that binding's trouble, not the service's.
  void deadBindingGetsNoHint() {
    script.contexts[""] = {Server("s0")};
    script.staleServers = {"s0"};
    script.staleText = "CORBA::TRANSIENT";
    script.unreachable = true;
    script.address = CORBA::IT_ReferenceAddress{"10.1.2.3", 2809};
    browser->List({}, sink);
    QCOMPARE(sink.errors, (QStringList{"Server binding 's0' does not answer:\n"
                                       "Exception error in ListOrbixServers().\r\nCORBA::TRANSIENT"}));
  }

  void failureTexts_data() {
    QTest::addColumn<int>("failure");
    QTest::addColumn<QString>("printed");
    QTest::addColumn<QString>("text");
    QTest::newRow("not found") << int(NamingFailure::NotFound) << "" << "Server not found in naming context.";
    QTest::newRow("cannot proceed") << int(NamingFailure::CannotProceed) << ""
                                    << "Naming service failed due to an internal error.";
    QTest::newRow("invalid name") << int(NamingFailure::InvalidName) << ""
                                  << "Naming service failed due to an invalid name.";
    QTest::newRow("already bound") << int(NamingFailure::AlreadyBound) << ""
                                   << "Naming context has already been bound.";
    QTest::newRow("system") << int(NamingFailure::SystemException) << "CORBA::TRANSIENT\nminor: 0x2  \n"
                            << "Exception error in ListOrbixServers().\r\nCORBA::TRANSIENT\r\nminor: 0x2";
    QTest::newRow("other") << int(NamingFailure::OtherException) << "" << "Exception error in ListOrbixServers().";
  }
  void failureTexts() {
    QFETCH(int, failure);
    QFETCH(QString, printed);
    QFETCH(QString, text);
    const NamingPath path{{"x", ""}};
    script.failResolve[Key(path)] = NamingError{NamingFailure(failure), printed};
    QCOMPARE(browser->List(path, sink).outcome, NamingListing::Outcome::NotListed);
    QCOMPARE(sink.errors, QStringList{text + "\n(listing 'x')"});
  }
};

QTEST_GUILESS_MAIN(NamingServiceBrowserTest)
#include "NamingServiceBrowser_test.moc"
