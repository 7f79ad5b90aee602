// The naming client over our broker against the loopback site's naming service, every
// binding under a context of this test's own. ZP_Disconnect ends the client runtime for
// the whole process, so the test that calls it comes last.
#include "BrokerNaming.h"
#include "ReportedFailures.h"
#include "BrokerNamingTestSupport.h"
#include "NamingTree.h"
#include "TreeTestSupport.h"

#include "zp_runtime.h"

#include <QTreeWidget>
#include <QtTest>

using namespace brokernamingtest;

namespace {

// Passes every call to the real client and records the listing calls, so that the batches
// the service gave can be seen.
struct Calls {
  std::vector<std::string> log;
};

// A call passed through, its outcome handed to `taken` when it is taken.
template <class T> class PassedCall final : public CNamingCallOf<T> {
public:
  PassedCall(NamingCallPtr<T> inner, std::function<T(T)> taken) : m_inner(std::move(inner)), m_taken(std::move(taken)) {}
  bool Advance() override { return m_inner->Advance(); }
  const void* Awaiting() const override { return m_inner->Awaiting(); }
  bool Unanswered() const override { return m_inner->Unanswered(); }
  T Take() override { return m_taken(m_inner->Take()); }

private:
  NamingCallPtr<T> m_inner;
  std::function<T(T)> m_taken;
};

template <class T> NamingCallPtr<T> Passed(NamingCallPtr<T> inner, std::function<T(T)> taken) {
  return std::make_unique<PassedCall<T>>(std::move(inner), std::move(taken));
}

class RecordingIterator : public CNamingBindingIterator {
public:
  RecordingIterator(std::unique_ptr<CNamingBindingIterator> inner, Calls& calls)
      : m_inner(std::move(inner)), m_calls(calls) {}
  NamingCallPtr<NamingBatch> NextN(std::uint32_t howMany) override {
    return Passed<NamingBatch>(m_inner->NextN(howMany), [this, howMany](NamingBatch batch) {
      m_calls.log.push_back("next_n " + std::to_string(howMany) + " -> " + std::to_string(batch.bindings.size()));
      return batch;
    });
  }
  NamingCallPtr<bool> Destroy() override {
    m_calls.log.push_back("destroy");
    return m_inner->Destroy();
  }
  void Release() override { m_inner->Release(); }

private:
  std::unique_ptr<CNamingBindingIterator> m_inner;
  Calls& m_calls;
};

class RecordingContext : public CNamingContext {
public:
  using Context = std::unique_ptr<CNamingContext>;
  RecordingContext(Context inner, Calls& calls) : m_inner(std::move(inner)), m_calls(calls) {}
  CORBA::IT_ReferenceIdentity Identity() override { return m_inner->Identity(); }
  NamingCallPtr<Context> ResolveContext(const NamingPath& path) override {
    return Passed<Context>(m_inner->ResolveContext(path), [this](Context resolved) -> Context {
      return resolved ? std::make_unique<RecordingContext>(std::move(resolved), m_calls) : nullptr;
    });
  }
  NamingCallPtr<NamingFirstBatch> List(std::uint32_t howMany) override {
    return Passed<NamingFirstBatch>(m_inner->List(howMany), [this, howMany](NamingFirstBatch first) {
      m_calls.log.push_back("list " + std::to_string(howMany) + " -> " + std::to_string(first.bindings.size()));
      if (first.rest)
        first.rest = std::make_unique<RecordingIterator>(std::move(first.rest), m_calls);
      return first;
    });
  }
  NamingCallPtr<bool> CheckServer(std::span<const NameComponent> name) override {
    m_calls.log.push_back("check");
    return m_inner->CheckServer(name);
  }

private:
  Context m_inner;
  Calls& m_calls;
};

class RecordingClient : public CNamingClient {
public:
  using Context = std::unique_ptr<CNamingContext>;
  RecordingClient(CNamingClient& inner, Calls& calls) : m_inner(inner), m_calls(calls) {}
  void Initialize(ArgumentVector&, CMessageSink&) override {}
  NamingCallPtr<Context> Root() override {
    return Passed<Context>(m_inner.Root(), [this](Context root) -> Context {
      return root ? std::make_unique<RecordingContext>(std::move(root), m_calls) : nullptr;
    });
  }
  bool Wait(std::chrono::steady_clock::time_point until, std::vector<const void*>& ended) override {
    return m_inner.Wait(until, ended);
  }
  std::shared_ptr<void> HoldSends() override { return m_inner.HoldSends(); }

private:
  CNamingClient& m_inner;
  Calls& m_calls;
};

// The call's outcome, the client pumped until it has one (each call has its own bound).
template <class T> T Await(CNamingClient& client, NamingCallPtr<T> call) {
  std::vector<const void*> ended;
  while (!call->Advance())
    client.Wait(std::chrono::steady_clock::time_point::max(), ended);
  return call->Take();
}

NameComponent C(const std::string& id, const std::string& kind = "") { return {id, kind}; }

std::vector<std::string> Ids(const std::vector<NameComponent>& names) {
  std::vector<std::string> ids;
  for (const auto& n : names)
    ids.push_back(n.id);
  return ids;
}

QStringList ChildTexts(QTreeWidgetItem* item) {
  QStringList texts;
  for (int i = 0; i < item->childCount(); ++i)
    texts << item->child(i)->text(0);
  return texts;
}

QTreeWidgetItem* Child(QTreeWidgetItem* item, const QString& text) {
  for (int i = 0; i < item->childCount(); ++i)
    if (item->child(i)->text(0) == text)
      return item->child(i);
  return nullptr;
}

}  // namespace

class BrokerNamingTest : public QObject {
  Q_OBJECT

  QString corbaloc;
  QString top;            // this test's own context in the shared service
  QString contextIor;     // an object that is not a server (a naming context)
  QStringList bound;      // what to take away at the end, in binding order
  ArgumentVector arguments;
  CBrokerNamingClient* client = nullptr;  // owned by the browser
  std::unique_ptr<CNamingServiceBrowser> browser;
  RecordingSink sink;

  void BindContext(const QString& name, QString* ior = nullptr) {
    QVERIFY2(Nameclt(corbaloc, {"bind_new_context", top + "/" + name}, ior) == 0, qPrintable(name));
    bound << "c:" + top + "/" + name;
  }
  void BindObject(const QString& name, const QString& ior) {
    QVERIFY2(Nameclt(corbaloc, {"bind", top + "/" + name, ior}) == 0, qPrintable(name));
    bound << "o:" + top + "/" + name;
  }
  void Unbind(const QString& name) { QCOMPARE(Nameclt(corbaloc, {"unbind", top + "/" + name}), 0); }
  QString ServerIor() const {
    const QString standin = SiteValue("ZP_SITE_STANDIN_IOR");
    return standin.isEmpty() ? contextIor : standin;
  }
  NamingPath Top() const { return {C(top.toStdString())}; }
  NamingPath Under(std::initializer_list<NameComponent> rest) const {
    NamingPath path = Top();
    path.insert(path.end(), rest);
    return path;
  }
  // One refresh of the tree from `path`, as a repository tick makes it.
  bool Tick(QTreeWidget& tree, const NamingPath& path) {
    CNamingTree logic(tree);
    return apptest::WalkIntoTree(logic, *browser, sink, path);
  }

private slots:
  void initTestCase() {
    corbaloc = SiteValue("ZP_SITE_NAMING_CORBALOC");
    if (corbaloc.isEmpty())
      QSKIP("the test runs without the loopback site");
    top = QStringLiteral("BrokerNamingTest-%1").arg(::getpid());
    QVERIFY(Nameclt(corbaloc, {"bind_new_context", top}) == 0);
    bound << "c:" + top;
    BindContext("plainctx", &contextIor);
    QVERIFY(contextIor.startsWith("IOR:"));

    BindContext("many");
    for (int i = 0; i < 120; ++i)
      BindObject(QStringLiteral("many/srv%1").arg(i, 3, 10, QLatin1Char('0')), ServerIor());

    for (const char* word : {"varnexdiag", "-ORBInitRef"})
      arguments.Add(word);
    arguments.Add(("NameService=" + corbaloc).toUtf8().constData());
    auto owned = std::make_unique<CBrokerNamingClient>();
    client = owned.get();
    browser = std::make_unique<CNamingServiceBrowser>(std::move(owned));
    browser->Initialize(arguments, sink);
    QCOMPARE(client->BrokerStarts(), 1);
    QVERIFY(sink.errors.isEmpty());
  }

  void cleanupTestCase() {
    for (auto it = bound.crbegin(); it != bound.crend(); ++it) {
      const QString name = it->mid(2);
      Nameclt(corbaloc, {it->startsWith("c:") ? "remove_context" : "unbind", name});
    }
  }

  void init() { sink = RecordingSink(); }

  void rootOfTheServiceIsListed() {
    const NamingListing listing = browser->List({}, sink);
    QCOMPARE(listing.outcome, NamingListing::Outcome::Complete);
    QVERIFY(std::find(listing.contexts.begin(), listing.contexts.end(), C(top.toStdString())) !=
            listing.contexts.end());
    QVERIFY(!listing.identity.empty());
    // The root lives where the service's reference leads: its failures are the service's.
    QVERIFY(client->ServiceAddress());
    QVERIFY(listing.identity.address == client->ServiceAddress());
    // The same context reached twice is known as the same.
    QCOMPARE(browser->List({}, sink).identity, listing.identity);
    QVERIFY2(sink.errors.isEmpty(), qPrintable(sink.errors.join('\n')));
  }

  void nestedContextsAndServers() {
    BindContext("nest");
    BindContext("nest/kor");
    BindContext("nest/kor/varnex4");
    BindContext("nest/kor/varnex4/cadhost01");
    BindObject("nest/kor/varnex4/cadhost01/VarnexServer", ServerIor());
    BindContext("nest/Empty");
    BindObject("nest/NotAServer", contextIor);

    QTreeWidget tree;
    QVERIFY(Tick(tree, Under({C("nest")})));
    QVERIFY2(sink.errors.isEmpty(), qPrintable(sink.errors.join('\n')));
    QTreeWidgetItem* root = tree.invisibleRootItem();
    // Contexts first, then servers; among each, the order the service gave.
    const QStringList top = ChildTexts(root);
    QCOMPARE(top.size(), 3);
    QCOMPARE(QSet<QString>(top.begin(), top.begin() + 2), (QSet<QString>{"kor", "Empty"}));
    QCOMPARE(top.last(), QString("NotAServer"));
    QVERIFY(!CNamingTree::IsServerItem(Child(root, "kor")));
    QVERIFY(!CNamingTree::IsServerItem(Child(root, "Empty")));
    // Every object binding is a leaf, whatever it answered to the server check.
    QVERIFY(CNamingTree::IsServerItem(Child(root, "NotAServer")));
    QTreeWidgetItem* host = Child(Child(Child(root, "kor"), "varnex4"), "cadhost01");
    QVERIFY(host);
    QCOMPARE(ChildTexts(host), QStringList{"VarnexServer"});
    QVERIFY(CNamingTree::IsServerItem(host->child(0)));
    QCOMPARE(Child(root, "Empty")->childCount(), 0);
  }

  void hundredTwentyBindingsComeInBatchesTheLinkHolds() {
    Calls calls;
    CNamingServiceBrowser recorded(std::make_unique<RecordingClient>(*client, calls));
    const NamingListing listing = recorded.List(Under({C("many")}), sink);
    QVERIFY2(sink.errors.isEmpty(), qPrintable(sink.errors.join('\n')));
    QCOMPARE(listing.outcome, NamingListing::Outcome::Complete);
    QCOMPARE(listing.servers.size(), std::size_t(120));
    QVERIFY(listing.contexts.empty());
    std::vector<std::string> ids = Ids(listing.servers);
    std::sort(ids.begin(), ids.end());
    QVERIFY(std::adjacent_find(ids.begin(), ids.end()) == ids.end());
    QCOMPARE(ids.front(), std::string("srv000"));
    QCOMPARE(ids.back(), std::string("srv119"));

    std::vector<std::string> listingCalls;
    int checks = 0;
    for (const std::string& call : calls.log) {
      if (call == "check")
        ++checks;
      else
        listingCalls.push_back(call);
    }
    QCOMPARE(checks, 120);
    // Each batch is as large as the link holds calls: 50 on a quick link, more where a
    // sanitizer's or a busy host's loopback counts as slower, so the first may hold all 120.
    // Either way: a list, next_n until the iterator gives nothing, each given at most what
    // was asked, and the iterator destroyed; a service that gave everything at once may
    // give no iterator at all.
    QVERIFY(!listingCalls.empty());
    const bool destroyed = listingCalls.back() == "destroy";
    if (destroyed)
      listingCalls.pop_back();
    QVERIFY(!listingCalls.empty());
    static const QRegularExpression batch(QStringLiteral("^(list|next_n) (\\d+) -> (\\d+)$"));
    int given = 0;
    bool quick = true;
    for (std::size_t i = 0; i < listingCalls.size(); ++i) {
      const QRegularExpressionMatch m = batch.match(QString::fromStdString(listingCalls[i]));
      QVERIFY2(m.hasMatch(), listingCalls[i].c_str());
      QCOMPARE(m.captured(1), i == 0 ? QStringLiteral("list") : QStringLiteral("next_n"));
      const int asked = m.captured(2).toInt(), got = m.captured(3).toInt();
      QVERIFY2(asked >= 50 && asked <= 1000 && got <= asked, listingCalls[i].c_str());
      // Only the last next_n comes back empty; the list itself never does here.
      QVERIFY2((got == 0) == (i > 0 && i + 1 == listingCalls.size()), listingCalls[i].c_str());
      quick = quick && asked == 50;
      given += got;
    }
    QCOMPARE(given, 120);
    // Without an iterator there is nothing to ask again, nor to destroy.
    QVERIFY2(destroyed || listingCalls.size() == 1, "an iterator was asked but not destroyed");
    if (quick)
      QCOMPARE(listingCalls, (std::vector<std::string>{"list 50 -> 50", "next_n 50 -> 50", "next_n 50 -> 20",
                                                       "next_n 50 -> 0"}));
  }

  void destroyedIteratorIsGoneFromTheService() {
    std::unique_ptr<CNamingContext> root = Await(*client, client->Root());
    QVERIFY(root);
    std::unique_ptr<CNamingContext> many = Await(*client, root->ResolveContext(Under({C("many")})));
    QVERIFY(many);
    NamingFirstBatch first = Await(*client, many->List(50));
    QCOMPARE(first.bindings.size(), std::size_t(50));
    QVERIFY(first.rest);
    Await(*client, first.rest->Destroy());
    try {
      Await(*client, first.rest->NextN(50));
      QFAIL("the iterator still answers after it was destroyed");
    } catch (const NamingError& error) {
      QCOMPARE(error.failure, NamingFailure::SystemException);
      QVERIFY2(error.printed.contains("OBJECT_NOT_EXIST"), qPrintable(error.printed));
    }
  }

  // An id holding "/" or "." is one component: it never names the path it looks like.
  void pathsTravelAsComponents() {
    BindContext("odd");
    BindContext("odd/x");
    BindContext("odd/x/y");
    BindContext("odd/x\\/y");
    BindContext("odd/x\\/y/underSlashId");
    BindContext("odd/a.b");
    BindContext("odd/a.b/underKind");
    BindContext("odd/a\\.b");
    BindContext("odd/a\\.b/underDotId");

    const NamingListing odd = browser->List(Under({C("odd")}), sink);
    QCOMPARE(odd.outcome, NamingListing::Outcome::Complete);
    std::vector<NameComponent> contexts = odd.contexts;
    std::sort(contexts.begin(), contexts.end(),
              [](const auto& l, const auto& r) { return std::tie(l.id, l.kind) < std::tie(r.id, r.kind); });
    QCOMPARE(contexts, (std::vector<NameComponent>{C("a", "b"), C("a.b"), C("x"), C("x/y")}));

    QCOMPARE(Ids(browser->List(Under({C("odd"), C("x/y")}), sink).contexts),
             std::vector<std::string>{"underSlashId"});
    QCOMPARE(Ids(browser->List(Under({C("odd"), C("x"), C("y")}), sink).contexts), std::vector<std::string>{});
    QCOMPARE(Ids(browser->List(Under({C("odd"), C("a", "b")}), sink).contexts),
             std::vector<std::string>{"underKind"});
    QCOMPARE(Ids(browser->List(Under({C("odd"), C("a.b")}), sink).contexts),
             std::vector<std::string>{"underDotId"});
    QVERIFY2(sink.errors.isEmpty(), qPrintable(sink.errors.join('\n')));

    // The tree walks the same names through the same components.
    QTreeWidget tree;
    QVERIFY(Tick(tree, Under({C("odd")})));
    QTreeWidgetItem* root = tree.invisibleRootItem();
    QCOMPARE(root->childCount(), 4);
    QCOMPARE(ChildTexts(Child(root, "x/y")), QStringList{"underSlashId"});
    QCOMPARE(ChildTexts(Child(root, "x")), QStringList{"y"});
    QCOMPARE(Child(Child(root, "x"), "y")->childCount(), 0);
    QVERIFY2(sink.errors.isEmpty(), qPrintable(sink.errors.join('\n')));
  }

  // Options the broker cannot take stop it from starting: said once, and no listing after.
  void brokerThatCannotStartIsReported() {
    ArgumentVector bad;
    for (const char* word : {"varnexdiag", "-ORBInitRef", "NameService"})
      bad.Add(word);
    CNamingServiceBrowser unstarted(std::make_unique<CBrokerNamingClient>());
    unstarted.Initialize(bad, sink);
    unstarted.Initialize(bad, sink);
    QCOMPARE(sink.errors.size(), 1);
    QVERIFY2(sink.errors.first().startsWith("Exception error in InitializeOrbix().\r\nCORBA::BAD_PARAM"),
             qPrintable(sink.errors.first()));
    QCOMPARE(unstarted.List({}, sink).outcome, NamingListing::Outcome::NotListed);
    QCOMPARE(sink.errors.size(), 1);
    // The browser's own broker is untouched.
    QCOMPARE(browser->List({}, sink).outcome, NamingListing::Outcome::Complete);
  }

  void missingContextIsReported() {
    const NamingListing listing = browser->List(Under({C("no-such-context")}), sink);
    QCOMPARE(listing.outcome, NamingListing::Outcome::NotListed);
    QCOMPARE(sink.errors.size(), 1);
    // The text as given, then the context's path.
    QVERIFY2(sink.errors.first().startsWith("Server not found in naming context.\n(listing '") &&
                 sink.errors.first().endsWith("/no-such-context')"),
             qPrintable(sink.errors.first()));
  }

  // A binding whose object has gone is listed with the others, named dead, and said once.
  void goneObjectIsListedDeadAmongItsSiblings() {
    BindContext("deadmix");
    BindObject("deadmix/live1", ServerIor());
    BindObject("deadmix/gone", GoneObjectIor("IDL:ZP_Server:1.0"));
    BindObject("deadmix/live2", ServerIor());
    const NamingPath path = Under({C("deadmix")});
    const NamingListing listing = browser->List(path, sink);
    QCOMPARE(listing.outcome, NamingListing::Outcome::Complete);
    std::vector<std::string> ids = Ids(listing.servers);
    std::sort(ids.begin(), ids.end());
    QCOMPARE(ids, (std::vector<std::string>{"gone", "live1", "live2"}));
    QCOMPARE(listing.deadServers.size(), std::size_t(1));
    QVERIFY(listing.deadServers.count(C("gone")));
    QCOMPARE(sink.errors.size(), 1);
    const QString header = QStringLiteral("Server binding '%1/deadmix/gone' does not answer:\n").arg(top);
    QVERIFY2(sink.errors.at(0).startsWith(header), qPrintable(sink.errors.at(0)));
    const QString failure = sink.errors.at(0).mid(header.size());
    QVERIFY2(failure.startsWith("Exception error in ListOrbixServers().\r\nCORBA::TRANSIENT"), qPrintable(failure));
    QCOMPARE(listing.deadServers.at(C("gone")), failure);
    QCOMPARE(browser->List(path, sink).deadServers.size(), std::size_t(1));
    QCOMPARE(sink.errors.size(), 1);
  }

  // A server whose reference names another type is asked whether it is a server, then
  // once more as narrowing it asks: the longest chain of requests a binding makes. Those
  // whose chains end early (a gone one) sit among them.
  void serverUnderAnotherTypeIsAskedAgain() {
    const QString standin = SiteValue("ZP_SITE_STANDIN_IOR");
    if (standin.isEmpty())
      QSKIP("the test needs the site's stand-in server");
    const char* const otherType = "IDL:omg.org/CORBA/Object:1.0";
    const QString retyped = QString::fromStdString(zptest::RetypedIor(standin.toStdString(), otherType));
    QVERIFY(retyped.startsWith("IOR:"));
    BindContext("retyped");
    BindObject("retyped/a", retyped);
    BindObject("retyped/gone", GoneObjectIor(otherType));
    BindObject("retyped/b", retyped);
    BindObject("retyped/c", retyped);
    const NamingPath path = Under({C("retyped")});
    for (int walk = 0; walk < 2; ++walk) {
      const NamingListing listing = browser->List(path, sink);
      QCOMPARE(listing.outcome, NamingListing::Outcome::Complete);
      std::vector<std::string> ids = Ids(listing.servers);
      std::sort(ids.begin(), ids.end());
      QCOMPARE(ids, (std::vector<std::string>{"a", "b", "c", "gone"}));
      QCOMPARE(listing.deadServers.size(), std::size_t(1));
      QVERIFY(listing.deadServers.count(C("gone")));
    }
    QCOMPARE(sink.errors.size(), 1);
  }

  // An object that is not a naming context, looked for as one, is that binding's failure.
  void objectBindingIsNotListedAsAContext() {
    BindContext("leafonly");
    BindObject("leafonly/srv", ServerIor());
    const NamingListing listing = browser->List(Under({C("leafonly"), C("srv")}), sink);
    QCOMPARE(listing.outcome, NamingListing::Outcome::NotListed);
    QCOMPARE(listing.deadContext, NotNamingContextText());
    QCOMPARE(sink.errors.size(), 1);
    QVERIFY2(sink.errors.first().startsWith("Context binding '") &&
                 sink.errors.first().endsWith("leafonly/srv' does not answer as a naming context:\n" +
                                              NotNamingContextText()),
             qPrintable(sink.errors.first()));
  }

  void removedAndAddedBetweenTicksKeepTheSelection() {
    BindContext("sel");
    BindContext("sel/ctx");
    for (const char* name : {"s1", "s2", "s3"})
      BindObject(QStringLiteral("sel/ctx/") + name, ServerIor());
    QTreeWidget tree;
    QVERIFY(Tick(tree, Under({C("sel")})));
    QTreeWidgetItem* ctx = Child(tree.invisibleRootItem(), "ctx");
    QVERIFY(ctx);
    QStringList first = ChildTexts(ctx);
    QCOMPARE(QSet<QString>(first.begin(), first.end()), (QSet<QString>{"s1", "s2", "s3"}));
    tree.expandAll();
    QTreeWidgetItem* selected = Child(ctx, "s2");
    tree.setCurrentItem(selected);

    Unbind("sel/ctx/s3");
    BindObject("sel/ctx/s0", ServerIor());
    QVERIFY(Tick(tree, Under({C("sel")})));
    QVERIFY2(sink.errors.isEmpty(), qPrintable(sink.errors.join('\n')));
    QCOMPARE(Child(tree.invisibleRootItem(), "ctx"), ctx);
    first.removeAll("s3");
    QCOMPARE(ChildTexts(ctx), first + QStringList{"s0"});  // a new binding comes last
    QCOMPARE(tree.currentItem(), selected);
    QCOMPARE(tree.selectedItems(), QList<QTreeWidgetItem*>{selected});
    QVERIFY(ctx->isExpanded());

    // A removed context takes its subtree with it.
    for (const char* name : {"s1", "s2", "s0"})
      Unbind(QStringLiteral("sel/ctx/") + name);
    QCOMPARE(Nameclt(corbaloc, {"remove_context", top + "/sel/ctx"}), 0);
    QVERIFY(Tick(tree, Under({C("sel")})));
    QCOMPARE(tree.topLevelItemCount(), 0);
  }

  // Last: the runtime's disconnect ends the runtime's brokers, never the one this client
  // browses with.
  void browsingGoesOnAfterTheRuntimeDisconnects() {
    const NamingPath path = Under({C("many")});
    QCOMPARE(browser->List(path, sink).outcome, NamingListing::Outcome::Complete);

    std::vector<std::string> words = {"varnexdiag", "-ORBInitRef", ("NameService=" + corbaloc).toStdString()};
    std::vector<char*> argv;
    for (auto& w : words)
      argv.push_back(w.data());
    argv.push_back(nullptr);
    // The runtime starts its brokers on the first connect; they are not ours.
    const std::string server = Site().count("ZP_SITE_STANDIN_NAME") ? Site()["ZP_SITE_STANDIN_NAME"]
                                                                    : "NoSuchServer";
    ZP_Server_var connected = ZP_Connect(static_cast<int>(words.size()), argv.data(), "127.0.0.1", server.c_str());
    if (Site().count("ZP_SITE_STANDIN_NAME"))
      QVERIFY(!CORBA::is_nil(connected));
    QCOMPARE(ZP_Disconnect(connected.in()), 0L);
    connected = ZP_Server::_nil();

    const NamingListing after = browser->List(path, sink);
    QVERIFY2(sink.errors.isEmpty(), qPrintable(sink.errors.join('\n')));
    QCOMPARE(after.outcome, NamingListing::Outcome::Complete);
    QCOMPARE(after.servers.size(), std::size_t(120));
    QCOMPARE(client->BrokerStarts(), 1);
    QCOMPARE(browser->List(path, sink).outcome, NamingListing::Outcome::Complete);
    QCOMPARE(client->BrokerStarts(), 1);
  }
};

QTEST_MAIN(BrokerNamingTest)
#include "BrokerNaming_test.moc"
