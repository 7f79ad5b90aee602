#include "FakeNamingBrowser.h"
#include "ResultQueue.h"
#include "NamingPoll.h"
#include "NamingTree.h"
#include "NamingWalk.h"
#include "ReportedFailures.h"

#include <QTreeWidget>
#include <QtTest>

#include "AppTestSupport.h"
#include "TreeTestSupport.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {
struct RecordingSink : CMessageSink {
  QStringList status;
  QStringList errors;
  void AppendStatus(const QString& text, bool) override { status << text; }
  void AppendError(const QString& text, bool) override { errors << text; }
};

// The tree as indented lines, "+" for a context and "-" for a server ("x" a dead one, "#" a
// context binding whose object failed).
QStringList Dump(QTreeWidgetItem* parent, int depth = 0) {
  QStringList lines;
  for (int i = 0; i < parent->childCount(); ++i) {
    QTreeWidgetItem* child = parent->child(i);
    const QString mark = CNamingTree::IsDeadServer(child)    ? "x"
                         : CNamingTree::IsDeadContext(child) ? "#"
                         : CNamingTree::IsServerItem(child)  ? "-"
                                                             : "+";
    lines << QString(depth * 2, ' ') + mark + child->text(0);
    lines << Dump(child, depth + 1);
  }
  return lines;
}

QTreeWidgetItem* Child(QTreeWidgetItem* parent, const QString& text) {
  for (int i = 0; parent && i < parent->childCount(); ++i)
    if (parent->child(i)->text(0) == text)
      return parent->child(i);
  return nullptr;
}

NameComponent C(const std::string& id) { return {id, ""}; }

// A listing written as words: "+name" a context, "-name" a server, "xname" a dead server.
NamingListing Listing(const QStringList& words, NamingListing::Outcome outcome = NamingListing::Outcome::Complete) {
  NamingListing listing;
  listing.outcome = outcome;
  for (const QString& word : words) {
    const NameComponent name = C(word.mid(1).toStdString());
    if (word.startsWith('+')) {
      listing.contexts.push_back(name);
      continue;
    }
    listing.servers.push_back(name);
    if (word.startsWith('x'))
      listing.deadServers[name] = "Exception error in ListOrbixServers().\r\nCORBA::TRANSIENT";
  }
  return listing;
}

const QString kStaleTip = "Exception error in ListOrbixServers().\nCORBA::OBJECT_NOT_EXIST";
}  // namespace

class NamingTreeTest : public QObject {
  Q_OBJECT
  FakeNamingBrowser naming;
  RecordingSink sink;
  std::unique_ptr<QTreeWidget> widget;
  std::unique_ptr<CNamingTree> tree;

  QTreeWidgetItem* Root() { return widget->invisibleRootItem(); }

  // One refresh as the poller makes it: the walk, each listing applied to the tree.
  NamingWalkResult Walk(Clock::time_point deadline = Clock::now() + 1h, const std::function<bool()>& stop = {}) {
    return WalkNaming(naming, sink, deadline, stop,
                      [&](const NamingPath& path, const NamingListing& listing) { tree->ApplyListing(path, listing); });
  }
  bool Refresh() { return Walk().rootListed; }

private slots:
  void init() {
    naming = FakeNamingBrowser();
    sink = RecordingSink();
    tree.reset();
    widget = std::make_unique<QTreeWidget>();
    tree = std::make_unique<CNamingTree>(*widget);
  }

  void emptyServiceGivesEmptyTree() {
    const NamingWalkResult result = Walk();
    QVERIFY(result.rootListed);
    QVERIFY(result.complete);
    QCOMPARE(result.contexts, 1);
    QCOMPARE(widget->topLevelItemCount(), 0);
    QVERIFY(sink.errors.isEmpty());
    QVERIFY(sink.status.isEmpty());
  }

  void nestedContextsAndServers() {
    const int kor = naming.BindContext(0, "kor");
    const int v4 = naming.BindContext(kor, "varnex4");
    const int host = naming.BindContext(v4, "hostA");
    naming.BindServer(host, "srv1");
    naming.BindServer(host, "srv2");
    naming.BindServer(0, "TopServer");
    naming.BindContext(0, "empty");
    const NamingWalkResult result = Walk();
    QVERIFY(result.rootListed && result.complete);
    QCOMPARE(result.contexts, 5);
    QCOMPARE(result.servers, 3);
    QCOMPARE(result.deadServers, 0);
    QCOMPARE(Dump(Root()), (QStringList{"+kor", "  +varnex4", "    +hostA", "      -srv1", "      -srv2",
                                        "+empty", "-TopServer"}));
    QTreeWidgetItem* srv2 = Child(Child(Child(Child(Root(), "kor"), "varnex4"), "hostA"), "srv2");
    QVERIFY(srv2);
    QCOMPARE(CNamingTree::PathText(srv2), QString("kor/varnex4/hostA/srv2"));
    QCOMPARE(tree->ItemAt({C("kor"), C("varnex4")}), Child(Child(Root(), "kor"), "varnex4"));
  }

  // Parents come before their children, so that the item a listing goes to exists.
  void contextsAreListedParentsFirst() {
    const int a = naming.BindContext(0, "a");
    naming.BindContext(a, "a1");
    naming.BindContext(0, "b");
    QStringList order;
    WalkNaming(naming, sink, Clock::now() + 1h, {},
               [&](const NamingPath& path, const NamingListing&) { order << QString::fromStdString(JoinForTest(path)); });
    QCOMPARE(order, (QStringList{"", "a", "a|a1", "b"}));
  }

  void manyBindingsKeepTheirOrder() {
    for (int i = 0; i < 120; ++i)
      naming.BindServer(0, "server" + std::to_string(i));
    QVERIFY(Refresh());
    QCOMPARE(widget->topLevelItemCount(), 120);
    QCOMPARE(widget->topLevelItem(0)->text(0), QString("server0"));
    QCOMPARE(widget->topLevelItem(119)->text(0), QString("server119"));
  }

  void changesBetweenTicksKeepTheSelection() {
    const int ctx = naming.BindContext(0, "ctx");
    naming.BindServer(ctx, "keep");
    naming.BindServer(ctx, "gone");
    const int doomed = naming.BindContext(0, "doomed");
    naming.BindServer(doomed, "inner");
    QVERIFY(Refresh());
    QTreeWidgetItem* keep = Child(Child(Root(), "ctx"), "keep");
    Child(Root(), "ctx")->setExpanded(true);
    widget->setCurrentItem(keep);
    QVERIFY(keep->isSelected());

    naming.Unbind(ctx, "gone");
    naming.Unbind(0, "doomed");
    naming.BindServer(ctx, "new");
    QVERIFY(Refresh());
    QCOMPARE(Dump(Root()), (QStringList{"+ctx", "  -keep", "  -new"}));
    QCOMPARE(Child(Child(Root(), "ctx"), "keep"), keep);
    QVERIFY(keep->isSelected());
    QVERIFY(Child(Root(), "ctx")->isExpanded());
  }

  // A dead server binding hides nothing: every binding of its context is listed, the dead
  // one greyed with its failure as tooltip, and said once while it stays dead.
  void deadBindingBetweenLiveOnes() {
    const int ctx = naming.BindContext(0, "ctx");
    naming.BindServer(ctx, "a");
    naming.BindServer(ctx, "b", /*stale=*/true);
    naming.BindServer(ctx, "c");
    const QStringList deathOfB{"Server binding 'ctx/b' does not answer:\n"
                               "Exception error in ListOrbixServers().\r\nCORBA::OBJECT_NOT_EXIST"};
    const NamingWalkResult first = Walk();
    QCOMPARE(first.servers, 3);
    QCOMPARE(first.deadServers, 1);
    QCOMPARE(Dump(Root()), (QStringList{"+ctx", "  -a", "  xb", "  -c"}));
    QTreeWidgetItem* a = Child(Child(Root(), "ctx"), "a");
    QTreeWidgetItem* b = Child(Child(Root(), "ctx"), "b");
    QCOMPARE(b->toolTip(0), kStaleTip);
    QCOMPARE(b->foreground(0).color(), widget->palette().color(QPalette::Disabled, QPalette::Text));
    QVERIFY(b->foreground(0) != a->foreground(0));
    QVERIFY(a->toolTip(0).isEmpty());
    QCOMPARE(sink.errors, deathOfB);

    Walk();
    QCOMPARE(sink.errors, deathOfB);
    QVERIFY(CNamingTree::IsDeadServer(b));

    // It answers again: the grey goes, and a later death is news again.
    naming.SetStale(ctx, "b", false);
    Walk();
    QCOMPARE(Child(Child(Root(), "ctx"), "b"), b);
    QVERIFY(!CNamingTree::IsDeadServer(b));
    QVERIFY(b->toolTip(0).isEmpty());
    QCOMPARE(b->foreground(0), a->foreground(0));
    QCOMPARE(sink.errors, deathOfB);
    naming.SetStale(ctx, "b", true);
    Walk();
    QVERIFY(CNamingTree::IsDeadServer(b));
    QCOMPARE(sink.errors, deathOfB + deathOfB);
  }

  // A context binding whose object failed is marked dead where it is bound, its failure as
  // its tooltip, and what was listed below it stays; the next listing of it brings it back.
  void deadContextIsMarkedWhereItIsBound() {
    tree->ApplyListing({}, Listing({"+a", "+b", "-s"}));
    tree->ApplyListing({C("a")}, Listing({"-inner"}));
    NamingListing dead;
    dead.deadContext = "Exception error in ListOrbixServers().\r\nCORBA::TRANSIENT";
    tree->ApplyListing({C("a")}, dead);
    NamingListing notContext;
    notContext.deadContext = "The object bound there is not a naming context.";
    tree->ApplyListing({C("b")}, notContext);
    QCOMPARE(Dump(Root()), (QStringList{"#a", "  -inner", "#b", "-s"}));
    QCOMPARE(Child(Root(), "a")->toolTip(0), QString("Exception error in ListOrbixServers().\nCORBA::TRANSIENT"));
    QVERIFY(!tree->IsStale());
    tree->ApplyListing({C("a")}, Listing({"-inner"}));
    QCOMPARE(Dump(Root()), (QStringList{"+a", "  -inner", "#b", "-s"}));
    QVERIFY(Child(Root(), "a")->toolTip(0).isEmpty());
    QVERIFY(!Child(Root(), "a")->data(0, Qt::ForegroundRole).isValid());
    // A context met again after it was dead is a link, not dead.
    NamingListing again;
    again.outcome = NamingListing::Outcome::Complete;
    again.metAgain = true;
    again.listedAt = {C("a")};
    tree->ApplyListing({C("b")}, again);
    QCOMPARE(Dump(Root()), (QStringList{"+a", "  -inner", "+b", "-s"}));
    QCOMPARE(Child(Root(), "b")->toolTip(0), QString("The same context as a: its bindings show there."));
  }

  // The report's text of the tree: contexts end in "/", dead bindings give their failure
  // on one line, a context met again is a link to where its bindings show, and a stale
  // tree says so first; the tree's own tooltip comes back once it is no longer stale.
  // A path reads the same wherever it is shown: the ids from the root down, kinds left out,
  // in the error pane, the dump's links, the selected server and the check's lines.
  void pathsReadTheSameEverywhere_data() {
    QTest::addColumn<QStringList>("ids");
    QTest::addColumn<QString>("text");
    QTest::newRow("the root") << QStringList{} << "";
    QTest::newRow("one context") << QStringList{"kor"} << "kor";
    QTest::newRow("a server") << QStringList{"kor", "varnex4", "hostA", "srv"} << "kor/varnex4/hostA/srv";
    QTest::newRow("ids kept as they are") << QStringList{"a b", "\u00e9t\u00e9"} << "a b/\u00e9t\u00e9";
  }
  void pathsReadTheSameEverywhere() {
    QFETCH(QStringList, ids);
    QFETCH(QString, text);
    NamingPath path;
    for (const QString& id : ids)
      path.push_back({id.toStdString(), "kind"});
    QCOMPARE(NamingPathText(path), text);
    if (path.empty())
      return;
    // The tree's item of the path, and the link of a context met again there, say the same.
    const NameComponent elsewhere{"elsewhere", ""};
    for (std::size_t depth = 0; depth < path.size(); ++depth) {
      NamingListing level;
      level.outcome = NamingListing::Outcome::Complete;
      level.contexts.push_back(path[depth]);
      if (depth == 0)
        level.contexts.push_back(elsewhere);
      tree->ApplyListing(NamingPath(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(depth)), level);
    }
    QTreeWidgetItem* item = tree->ItemAt(path);
    QVERIFY(item);
    QCOMPARE(CNamingTree::PathText(item), text);
    NamingListing again;
    again.outcome = NamingListing::Outcome::Complete;
    again.metAgain = true;
    again.listedAt = path;
    tree->ApplyListing({elsewhere}, again);
    QCOMPARE(CNamingTree::LinkTarget(tree->ItemAt({elsewhere})), std::optional<QString>(text));
  }

  void textDumpSaysDeadLinksAndStale() {
    tree->ApplyListing({}, Listing({"+a", "+b", "+r", "-s", "xgone"}));
    tree->ApplyListing({C("a")}, Listing({"-inner"}));
    NamingListing again;
    again.outcome = NamingListing::Outcome::Complete;
    again.metAgain = true;
    again.listedAt = {C("a")};
    tree->ApplyListing({C("b")}, again);
    NamingListing root = again;
    root.listedAt = {};
    tree->ApplyListing({C("r")}, root);
    QCOMPARE(tree->TextDump(),
             QString("a/\n"
                     "  inner\n"
                     "b/  -> link: the same context as a, its bindings show there\n"
                     "r/  -> link: the root context again, its bindings show at the top\n"
                     "s\n"
                     "gone  [dead: Exception error in ListOrbixServers(). CORBA::TRANSIENT]\n"));
    QCOMPARE(CNamingTree::LinkTarget(Child(Root(), "b")), std::optional<QString>("a"));
    QCOMPARE(CNamingTree::LinkTarget(Child(Root(), "r")), std::optional<QString>(""));
    QVERIFY(!CNamingTree::LinkTarget(Child(Root(), "a")));

    // Listed again as a context of its own, the link goes; dead, it says so instead.
    tree->ApplyListing({C("b")}, Listing({}));
    QVERIFY(!CNamingTree::LinkTarget(Child(Root(), "b")));
    NamingListing dead;
    dead.deadContext = "CORBA::OBJECT_NOT_EXIST";
    tree->ApplyListing({C("r")}, dead);
    QVERIFY(tree->TextDump().contains("\nr/  [dead context: CORBA::OBJECT_NOT_EXIST]\n"));

    widget->setToolTip("the tree's own tip");
    tree->SetStale(kStaleTip);
    tree->SetStale(kStaleTip + "!");
    QCOMPARE(tree->StaleNote(), kStaleTip + "!");
    QVERIFY(tree->TextDump().startsWith(
        "(stale: the tree as last listed; Exception error in ListOrbixServers(). CORBA::OBJECT_NOT_EXIST!)\na/\n"));
    tree->ClearStale();
    QVERIFY(tree->StaleNote().isEmpty());
    QCOMPARE(widget->toolTip(), QString("the tree's own tip"));
    QVERIFY(tree->TextDump().startsWith("a/\n"));
  }

  void interruptedListingAddsWhatItGotAndDeletesNothing() {
    for (int i = 0; i < 120; ++i)
      naming.BindServer(0, "s" + std::to_string(i));
    QVERIFY(Refresh());
    naming.BindServer(0, "late");
    naming.interruptAfter = 75;
    QVERIFY(Refresh());
    QCOMPARE(widget->topLevelItemCount(), 120);
    QCOMPARE(sink.errors.size(), 1);
    naming.interruptAfter = -1;
    QVERIFY(Refresh());
    QCOMPARE(widget->topLevelItemCount(), 121);
    QCOMPARE(widget->topLevelItem(120)->text(0), QString("late"));
  }

  // How one listing changes the children of the top level, which held "+a" (with a
  // child), "-s1" and "-s2" before.
  void applyListing_data() {
    QTest::addColumn<QStringList>("listing");
    QTest::addColumn<int>("outcome");
    QTest::addColumn<bool>("partial");
    QTest::addColumn<QStringList>("after");
    const int complete = int(NamingListing::Outcome::Complete);
    const int interrupted = int(NamingListing::Outcome::Interrupted);
    const int notListed = int(NamingListing::Outcome::NotListed);
    QTest::newRow("unchanged") << QStringList{"+a", "-s1", "-s2"} << complete << false
                               << QStringList{"+a", "  -inner", "-s1", "-s2"};
    QTest::newRow("removed and added, new ones last in listing order")
        << QStringList{"-s3", "+b", "-s2", "+a"} << complete << false
        << QStringList{"+a", "  -inner", "-s2", "+b", "-s3"};
    QTest::newRow("a removed context takes its subtree") << QStringList{"-s1", "-s2"} << complete << false
                                                         << QStringList{"-s1", "-s2"};
    QTest::newRow("empty and whole") << QStringList{} << complete << false << QStringList{};
    QTest::newRow("interrupted only adds") << QStringList{"-s3"} << interrupted << false
                                           << QStringList{"+a", "  -inner", "-s1", "-s2", "-s3"};
    QTest::newRow("not listed changes nothing") << QStringList{} << notListed << false
                                                << QStringList{"+a", "  -inner", "-s1", "-s2"};
    QTest::newRow("partial only adds") << QStringList{"-s3", "+b"} << complete << true
                                       << QStringList{"+a", "  -inner", "-s1", "-s2", "+b", "-s3"};
    QTest::newRow("a server where a context was") << QStringList{"-a", "-s1", "-s2"} << complete << false
                                                  << QStringList{"-s1", "-s2", "-a"};
    QTest::newRow("dead and alive") << QStringList{"+a", "xs1", "-s2", "xs4"} << complete << false
                                    << QStringList{"+a", "  -inner", "xs1", "-s2", "xs4"};
    QTest::newRow("dead in a partial listing") << QStringList{"xs2"} << complete << true
                                               << QStringList{"+a", "  -inner", "-s1", "xs2"};
  }
  void applyListing() {
    QFETCH(QStringList, listing);
    QFETCH(int, outcome);
    QFETCH(bool, partial);
    QFETCH(QStringList, after);
    tree->ApplyListing({}, Listing({"+a", "-s1", "-s2"}));
    tree->ApplyListing({C("a")}, Listing({"-inner"}));
    QTreeWidgetItem* s2 = Child(Root(), "s2");
    widget->setCurrentItem(s2);
    Child(Root(), "a")->setExpanded(true);

    const NamingListing applied = Listing(listing, NamingListing::Outcome(outcome));
    if (partial)
      tree->ApplyPartial({}, applied);
    else
      tree->ApplyListing({}, applied);
    QCOMPARE(Dump(Root()), after);
    // What stays is the same item, still selected or expanded.
    if (after.contains("-s2") || after.contains("xs2")) {
      QCOMPARE(Child(Root(), "s2"), s2);
      QVERIFY(s2->isSelected());
    }
    if (QTreeWidgetItem* a = Child(Root(), "a"); a && !CNamingTree::IsServerItem(a))
      QVERIFY(a->isExpanded());
    // A listing for a context no longer in the tree goes nowhere.
    tree->ApplyListing({C("a")}, Listing({"-late"}));
    if (!after.contains("+a"))
      QCOMPARE(Dump(Root()), after);
  }

  // The tree may lose items by other hands than the walk's (a clear, a deletion); a
  // listing for them is then ignored, and the others still find their items.
  void itemsRemovedByOthersAreNotUsed() {
    tree->ApplyListing({}, Listing({"+a", "+b"}));
    tree->ApplyListing({C("a")}, Listing({"+deep"}));
    tree->ApplyListing({C("a"), C("deep")}, Listing({"-x"}));
    delete widget->takeTopLevelItem(0);
    tree->ApplyListing({C("a"), C("deep")}, Listing({"-y"}));
    tree->ApplyListing({C("b")}, Listing({"-z"}));
    QCOMPARE(Dump(Root()), (QStringList{"+b", "  -z"}));
    widget->clear();
    tree->ApplyListing({C("b")}, Listing({"-z"}));
    QCOMPARE(widget->topLevelItemCount(), 0);
    tree->ApplyListing({}, Listing({"+b"}));
    tree->ApplyListing({C("b")}, Listing({"-z"}));
    QCOMPARE(Dump(Root()), (QStringList{"+b", "  -z"}));
    tree->ClearRepositoryTree();
    QCOMPARE(widget->topLevelItemCount(), 0);
    tree->ApplyListing({C("b")}, Listing({"-z"}));
    QCOMPARE(widget->topLevelItemCount(), 0);
  }

  // Thousands of bindings in one context, and thousands of contexts each with a binding:
  // all of them shown, in order, and a change among them applied in place.
  void thousandsOfBindings() {
    constexpr int kCount = 5000;
    const int big = naming.BindContext(0, "big");
    for (int i = 0; i < kCount; ++i)
      naming.BindServer(big, "s" + std::to_string(i), /*stale=*/i % 1000 == 7);
    for (int i = 0; i < kCount; ++i)
      naming.BindServer(naming.BindContext(0, "c" + std::to_string(i)), "inside");
    const NamingWalkResult result = Walk();
    QVERIFY(result.complete);
    QCOMPARE(result.contexts, kCount + 2);
    QCOMPARE(result.servers, 2 * kCount);
    QCOMPARE(result.deadServers, kCount / 1000);
    QTreeWidgetItem* bigItem = Child(Root(), "big");
    QCOMPARE(bigItem->childCount(), kCount);
    for (int i = 0; i < kCount; ++i) {
      QCOMPARE(bigItem->child(i)->text(0), QString("s%1").arg(i));
      QCOMPARE(CNamingTree::IsDeadServer(bigItem->child(i)), i % 1000 == 7);
    }
    QCOMPARE(widget->topLevelItemCount(), kCount + 1);
    QCOMPARE(Child(widget->topLevelItem(kCount), "inside")->parent()->text(0), QString("c%1").arg(kCount - 1));

    QTreeWidgetItem* kept = bigItem->child(kCount - 1);
    for (int i = 0; i < kCount; i += 2)
      naming.Unbind(big, "s" + std::to_string(i));
    naming.BindServer(big, "new");
    Walk();
    QCOMPARE(bigItem->childCount(), kCount / 2 + 1);
    QCOMPARE(bigItem->child(0)->text(0), QString("s1"));
    QCOMPARE(bigItem->child(kCount / 2 - 1), kept);
    QCOMPARE(bigItem->child(kCount / 2)->text(0), QString("new"));
  }

  // A large context shows its bindings batch by batch; the last word is the whole listing.
  void partialListingsOfALargeContext() {
    const int big = naming.BindContext(0, "big");
    for (int i = 0; i < 120; ++i)
      naming.BindServer(big, "s" + std::to_string(i));
    naming.BindExistingContext(big, "again", big);
    QList<int> partialSizes;
    QList<int> shownThen;
    const auto listed = [&](const NamingPath& path, const NamingListing& listing) { tree->ApplyListing(path, listing); };
    const auto partial = [&](const NamingPath& path, const NamingListing& soFar) {
      QCOMPARE(JoinForTest(path), std::string("big"));
      partialSizes << int(soFar.servers.size());
      tree->ApplyPartial(path, soFar);
      shownThen << Child(Root(), "big")->childCount();
    };
    WalkNaming(naming, sink, Clock::now() + 1h, {}, listed, partial);
    // The context met again (under "again") gives no partial listing of its own.
    QCOMPARE(partialSizes, (QList<int>{50, 100}));
    QCOMPARE(shownThen, (QList<int>{50, 100}));
    QCOMPARE(Child(Root(), "big")->childCount(), 121);
    QCOMPARE(Child(Child(Root(), "big"), "again")->childCount(), 0);
  }

  void cycleIsWalkedOnce() {
    const int a = naming.BindContext(0, "a");
    naming.BindServer(a, "srv");
    naming.BindExistingContext(a, "back", 0);
    QVERIFY(Refresh());
    QCOMPARE(Dump(Root()), (QStringList{"+a", "  +back", "  -srv"}));
    QCOMPARE(naming.listed.size(), std::size_t(3));
    QCOMPARE(Child(Child(Root(), "a"), "back")->toolTip(0), QString("The root context again: its bindings show at the top."));
    // A second refresh walks it the same way, once more and no deeper.
    naming.listed.clear();
    QVERIFY(Refresh());
    QCOMPARE(Dump(Root()), (QStringList{"+a", "  +back", "  -srv"}));
    QCOMPARE(naming.listed.size(), std::size_t(3));
  }

  // A context bound under two names shows its children under the first only.
  void contextBoundTwiceIsWalkedOnce() {
    const int shared = naming.BindContext(0, "one");
    naming.BindServer(shared, "srv");
    naming.BindExistingContext(0, "two", shared);
    const NamingWalkResult result = Walk();
    QCOMPARE(Dump(Root()), (QStringList{"+one", "  -srv", "+two"}));
    QCOMPARE(result.contexts, 3);
    QCOMPARE(result.servers, 1);
    // The second shows where its bindings are; the first is no link.
    QCOMPARE(Child(Root(), "two")->toolTip(0), QString("The same context as one: its bindings show there."));
    QCOMPARE(Child(Root(), "one")->toolTip(0), QString());
  }

  void cycleWithoutIdentitiesStopsAtTheDepthLimit() {
    naming.giveIdentities = false;
    naming.BindExistingContext(0, "self", 0);
    QVERIFY(Refresh());
    QCOMPARE(naming.listed.size(), std::size_t(kMaxNamingDepth + 1));
    QTreeWidgetItem* deepest = Root();
    for (int depth = 0; depth < kMaxNamingDepth; ++depth) {
      QCOMPARE(deepest->childCount(), 1);
      deepest = deepest->child(0);
    }
    QCOMPARE(deepest->childCount(), 0);
  }

  // The deadline is looked at before every listing: the root is listed, then nothing more,
  // and a status line says where the walk stopped and how many contexts it left unlisted.
  void deadlineCutsTheWalkAfterTheRoot() {
    naming.BindServer(naming.BindContext(0, "a"), "s");
    naming.BindContext(0, "b");
    tree->ApplyListing({}, Listing({"+a", "+b"}));
    tree->ApplyListing({C("a")}, Listing({"-old"}));
    const NamingWalkResult result = Walk(Clock::now() - 1s);
    QVERIFY(result.rootListed);
    QVERIFY(!result.complete);
    QCOMPARE(result.contexts, 1);
    QCOMPARE(result.unlisted, 2);
    QCOMPARE(naming.listed.size(), std::size_t(1));
    QCOMPARE(sink.status,
             QStringList{"The naming walk stopped at its bound after 0 s: 1 context listed, 2 more found and not "
                         "listed."});
    // What was not listed stays as it was.
    QCOMPARE(Dump(Root()), (QStringList{"+a", "  -old", "+b"}));
  }

  // Every context found is either listed or counted as not listed, at every depth.
  void deadlinePassingDuringASlowWalk() {
    for (int i = 0; i < 10; ++i)
      naming.BindContext(naming.BindContext(0, "c" + std::to_string(i)), "inner");
    naming.listDelay = 40ms;
    const NamingWalkResult result = Walk(Clock::now() + 100ms);
    QVERIFY(!result.complete);
    QVERIFY2(result.contexts >= 2 && result.contexts < 21, qPrintable(QString::number(result.contexts)));
    // Found: the root, its ten children, and the one child of each child listed.
    const auto childrenListed = std::count_if(naming.listed.begin(), naming.listed.end(),
                                              [](const NamingPath& p) { return p.size() == 1; });
    QCOMPARE(result.contexts, int(naming.listed.size()));
    QCOMPARE(result.contexts + result.unlisted, 11 + int(childrenListed));
    QCOMPARE(sink.status.size(), 1);
    QVERIFY2(QRegularExpression("^The naming walk stopped at its bound after \\d+ s: \\d+ contexts? listed, "
                                "\\d+ more found and not listed\\.$")
                 .match(sink.status.first())
                 .hasMatch(),
             qPrintable(sink.status.first()));
  }

  // A context of many slow server checks is cut within its listing when the bound passes:
  // the walk ends soon after the bound instead of after every check, the part listed is
  // passed on (and prunes nothing), and the line says the last context was listed in part.
  void deadlineCutsWithinALargeContext() {
    const int big = naming.BindContext(0, "big");
    naming.BindContext(big, "inside");
    for (int i = 0; i < 200; ++i)
      naming.BindServer(big, "s" + std::to_string(i));
    naming.BindContext(0, "after");
    naming.checkDelay = apptest::Scaled(20ms);  // 4 s for the whole context (scaled, as the bounds below)
    tree->ApplyListing({}, Listing({"+big", "+after"}));
    tree->ApplyListing({C("big")}, Listing({"-s199", "-gone"}));
    NamingListing last;
    const auto started = Clock::now();
    const NamingWalkResult result =
        WalkNaming(naming, sink, started + apptest::Scaled(200ms), {},
                   [&](const NamingPath& path, const NamingListing& listing) {
          tree->ApplyListing(path, listing);
          last = listing;
        });
    const auto took = Clock::now() - started;
    const auto tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    QVERIFY2(took < apptest::Scaled(2s), qPrintable(QString::number(tookMs)));
    QVERIFY(result.rootListed);
    QVERIFY(!result.complete);
    QCOMPARE(result.contexts, 2);
    QCOMPARE(last.outcome, NamingListing::Outcome::Cut);
    QVERIFY2(last.servers.size() > 0 && last.servers.size() < 200, qPrintable(QString::number(last.servers.size())));
    QCOMPARE(int(last.servers.size()), naming.checks);
    // "inside" of the cut context and "after" of the root.
    QCOMPARE(result.unlisted, 2);
    QCOMPARE(sink.status.size(), 1);
    QVERIFY2(sink.status.first().contains("2 contexts listed (the last of them in part), 2 more found and not listed."),
             qPrintable(sink.status.first()));
    // Bindings not reached are unknown, not gone.
    QVERIFY(Child(Child(Root(), "big"), "gone"));
    QVERIFY(Child(Child(Root(), "big"), "s199"));
  }

  // A stop cuts a listing the same way, and says nothing.
  void stopCutsWithinAListing() {
    const int big = naming.BindContext(0, "big");
    for (int i = 0; i < 200; ++i)
      naming.BindServer(big, "s" + std::to_string(i));
    const NamingWalkResult result = Walk(Clock::now() + 1h, [&] { return naming.checks >= 30; });
    QVERIFY(!result.complete);
    QCOMPARE(naming.checks, 30);
    QCOMPARE(result.servers, 30);
    QCOMPARE(result.unlisted, 0);
    QVERIFY(sink.status.isEmpty());
  }

  void stopEndsTheWalkQuietly() {
    for (int i = 0; i < 5; ++i)
      naming.BindContext(0, "c" + std::to_string(i));
    int asked = 0;
    const NamingWalkResult result = Walk(Clock::now() + 1h, [&] { return naming.listed.size() >= 3 && ++asked; });
    QVERIFY(result.rootListed);
    QVERIFY(!result.complete);
    QCOMPARE(result.contexts, 3);
    QCOMPARE(naming.listed.size(), std::size_t(3));
    QVERIFY(sink.status.isEmpty());

    // Stopped before it began: nothing is asked at all.
    naming.listed.clear();
    const NamingWalkResult none = Walk(Clock::now() + 1h, [] { return true; });
    QVERIFY(!none.rootListed);
    QVERIFY(!none.complete);
    QVERIFY(naming.listed.empty());
    QVERIFY(sink.status.isEmpty());
  }

  // The walk as the poller runs it: on a thread of its own, each listing handed to the
  // GUI thread as a plain value through the window's result queue and applied there.
  void walkOnAWorkerAppliedOnTheGuiThread() {
    const int ctx = naming.BindContext(0, "ctx");
    for (int i = 0; i < 120; ++i)
      naming.BindServer(ctx, "s" + std::to_string(i), /*stale=*/i == 60);
    naming.BindServer(naming.BindContext(ctx, "inner"), "deep");
    RecordingSink workerSink;
    std::atomic<bool> done{false};
    NamingWalkResult result;
    CResultQueue queue(1);
    CNamingTree* applier = tree.get();
    std::thread worker([&] {
      const auto post = [&](bool whole) {
        return [=, &queue](const NamingPath& path, const NamingListing& listing) {
          queue.Post(CResultQueue::Tag{0, 1, 0},
                     [=] { whole ? applier->ApplyListing(path, listing) : applier->ApplyPartial(path, listing); });
        };
      };
      result = WalkNaming(naming, workerSink, Clock::now() + 1h, {}, post(true), post(false));
      done = true;
    });
    QTRY_VERIFY_WITH_TIMEOUT((queue.Drain(30ms), done.load()), apptest::Scaled(10000));
    worker.join();
    while (queue.Drain(30ms)) {
    }
    QVERIFY(result.complete);
    QCOMPARE(result.contexts, 3);
    QCOMPARE(result.deadServers, 1);
    QTreeWidgetItem* ctxItem = Child(Root(), "ctx");
    QCOMPARE(ctxItem->childCount(), 121);
    QCOMPARE(ctxItem->child(0)->text(0), QString("s0"));
    QVERIFY(CNamingTree::IsDeadServer(Child(ctxItem, "s60")));
    QVERIFY(Child(Child(ctxItem, "inner"), "deep"));
    QCOMPARE(workerSink.errors.size(), 1);
  }

  // The root's failure is said once while it lasts, over the poller's retries, and again
  // when it comes back after the root was listed.
  void serviceStoppedFailsTheRootOnce() {
    naming.BindServer(0, "srv");
    QVERIFY(Refresh());
    naming.stopped = true;
    for (int retry = 0; retry < 3; ++retry)
      QVERIFY(!Refresh());
    QCOMPARE(sink.errors.size(), 1);
    QVERIFY(sink.errors.first().startsWith("Exception error in ListOrbixServers().\r\nCORBA::TRANSIENT"));
    // Failing changes nothing by itself; the poller clears the tree.
    QCOMPARE(widget->topLevelItemCount(), 1);
    tree->ClearRepositoryTree();
    QCOMPARE(widget->topLevelItemCount(), 0);
    naming.stopped = false;
    QVERIFY(Refresh());
    naming.stopped = true;
    QVERIFY(!Refresh());
    QCOMPARE(sink.errors.size(), 2);
  }

  // A walk from a sub-context applies below that context's item, as one from the root does.
  void subContextWalkAppliesBelowItsItem() {
    const int a = naming.BindContext(0, "a");
    naming.BindServer(a, "inside");
    QVERIFY(apptest::WalkIntoTree(*tree, naming, sink, {}));
    QCOMPARE(Dump(Root()), (QStringList{"+a", "  -inside"}));
    naming.BindServer(a, "more");
    QVERIFY(apptest::WalkIntoTree(*tree, naming, sink, {C("a")}, {C("a")}));
    QCOMPARE(Dump(Root()), (QStringList{"+a", "  -inside", "  -more"}));
  }

  void failedSubContextKeepsItsSubtree() {
    const int a = naming.BindContext(0, "a");
    naming.BindServer(a, "inside");
    QVERIFY(apptest::WalkIntoTree(*tree, naming, sink, {}));
    // Rebinding "a" to a context that cannot be reached by its old path is not possible in
    // the fake, so make the sub-listing fail by listing a missing path directly.
    QVERIFY(!apptest::WalkIntoTree(*tree, naming, sink, {{"missing", ""}}, {C("a")}));
    QCOMPARE(Dump(Root()), (QStringList{"+a", "  -inside"}));
    QCOMPARE(sink.errors, QStringList{"Server not found in naming context."});
  }

  // The poller's walk (PollNaming) sends the tree only what it does not show yet: the tree
  // it feeds is the one a plain walk gives, a walk that finds nothing changed sends
  // nothing, a change sends its own context, and a new epoch sends everything again.
  void pollSendsTheTreeOnlyWhatChanged() {
    const int a = naming.BindContext(0, "a");
    naming.BindServer(a, "inside");
    const int big = naming.BindContext(0, "big");
    for (int i = 0; i < 2 * FakeNamingBrowser::kBatchSize + 10; ++i)
      naming.BindServer(big, "srv" + std::to_string(100 + i));
    NamingPollMemory memory;
    QStringList sent;  // "listed <path>" or "added <path>", in the order sent
    NamingPollFeed feed;
    feed.progress = [](int) {};
    feed.listed = [&](const NamingPath& path, const NamingListing& listing, int) {
      sent << "listed /" + QString::fromStdString(JoinForTest(path));
      tree->ApplyListing(path, listing);
    };
    feed.added = [&](const NamingPath& path, NamingListing added, int) {
      sent << "added /" + QString::fromStdString(JoinForTest(path));
      tree->ApplyPartial(path, added);
    };
    NamingPollEnd end;
    const auto poll = [&](std::uint64_t epoch) {
      sent.clear();
      end = PollNaming(naming, sink, memory, epoch, QString(), feed);
    };
    // The tree a plain walk gives, for the fed one to be held to.
    const auto walked = [&] {
      QTreeWidget plain;
      CNamingTree plainTree(plain);
      apptest::WalkIntoTree(plainTree, naming, sink, {});
      return Dump(plain.invisibleRootItem());
    };

    poll(1);
    QVERIFY(end.rootListed && end.complete && !end.serviceFailed);
    QCOMPARE(end.servers, 2 * FakeNamingBrowser::kBatchSize + 11);
    QCOMPARE(end.service, naming.serviceAddress);
    QCOMPARE(sent.filter("listed "), (QStringList{"listed /", "listed /a", "listed /big"}));
    QCOMPARE(Dump(Root()), walked());

    poll(1);
    QCOMPARE(sent, QStringList());
    QCOMPARE(end.servers, 2 * FakeNamingBrowser::kBatchSize + 11);

    naming.BindServer(a, "more");
    poll(1);
    QCOMPARE(sent, QStringList{"listed /a"});
    QCOMPARE(Dump(Root()), walked());

    // A server bound at the end of the large context: its batches up to the new one are
    // what the tree shows; the context goes again, and nothing else.
    naming.BindServer(big, "srv999");
    poll(1);
    QVERIFY(!sent.isEmpty());
    QCOMPARE(sent.last(), QString("listed /big"));
    QCOMPARE(sent.filter("/big").size(), sent.size());
    QCOMPARE(Dump(Root()), walked());

    // The tree may no longer hold what was sent: everything goes again.
    poll(2);
    QCOMPARE(sent.filter("listed "), (QStringList{"listed /", "listed /a", "listed /big"}));
    QCOMPARE(Dump(Root()), walked());
    QVERIFY(sink.errors.isEmpty());
  }

  // Ids with "/" or "." are components of their own, never re-parsed into a path.
  void separatorsInIdsNameOnlyThemselves() {
    const int ab = naming.BindContext(0, "a/b");
    naming.BindServer(ab, "x");
    const int a = naming.BindContext(0, "a");
    const int b = naming.BindContext(a, "b");
    naming.BindServer(b, "y");
    const int dotted = naming.BindContext(0, "c.d");
    naming.BindServer(dotted, "z");
    QVERIFY(Refresh());
    QCOMPARE(Dump(Root()), (QStringList{"+a/b", "  -x", "+a", "  +b", "    -y", "+c.d", "  -z"}));
    QCOMPARE(JoinForTest(naming.listed.at(1)), std::string("a/b"));
    QCOMPARE(naming.listed.at(1).size(), std::size_t(1));
    QVERIFY(sink.errors.isEmpty());
  }

  void sameIdWithDifferentKindsAreDistinct() {
    const int one = naming.BindContext(0, "dup", "one");
    naming.BindServer(one, "s1");
    const int two = naming.BindContext(0, "dup", "two");
    naming.BindServer(two, "s2");
    QVERIFY(Refresh());
    QCOMPARE(Dump(Root()), (QStringList{"+dup", "  -s1", "+dup", "  -s2"}));
    naming.Unbind(0, "dup", "one");
    QVERIFY(Refresh());
    QCOMPARE(Dump(Root()), (QStringList{"+dup", "  -s2"}));
  }

  // An item keeps only what its text does not say: the names it gives back, and so the
  // paths the tree asks by, are the bindings' own bytes, kinds and all.
  void itemsGiveTheirNamesBack() {
    const std::vector<NameComponent> names{{"plain", ""},        {"plain", "kind"}, {"caf\xc3\xa9", ""},
                                           {"bad\xff\xfe", ""}, {"bad\xff", "k"},  {"", ""}};
    for (const NameComponent& name : names) {
      const int context = naming.BindContext(0, name.id, name.kind);
      naming.BindServer(context, name.id, false, name.kind);
    }
    QVERIFY(Refresh());
    QCOMPARE(widget->topLevelItemCount(), int(names.size()));
    for (int i = 0; i < widget->topLevelItemCount(); ++i) {
      QTreeWidgetItem* context = widget->topLevelItem(i);
      const NameComponent got = CNamingTree::ComponentOf(context);
      QVERIFY2(std::find(names.begin(), names.end(), got) != names.end(), got.id.c_str());
      QVERIFY(!CNamingTree::IsServerItem(context));
      QCOMPARE(context->childCount(), 1);
      QTreeWidgetItem* server = context->child(0);
      QVERIFY(CNamingTree::IsServerItem(server));
      QVERIFY(CNamingTree::ComponentOf(server) == got);
      QCOMPARE(tree->ItemAt({got}), context);
    }
    // A second walk finds every item where it was: nothing is taken for new.
    QTreeWidgetItem* first = widget->topLevelItem(0);
    QVERIFY(Refresh());
    QCOMPARE(widget->topLevelItem(0), first);
    QCOMPARE(widget->topLevelItemCount(), int(names.size()));
  }

  void contextAndServerOfTheSameName() {
    const int ctx = naming.BindContext(0, "twin");
    naming.BindServer(ctx, "inner");
    naming.BindServer(0, "twin");
    QVERIFY(Refresh());
    naming.Unbind(0, "twin");  // removes both bindings named "twin"
    naming.BindServer(0, "twin");
    QVERIFY(Refresh());
    QCOMPARE(Dump(Root()), (QStringList{"-twin"}));
  }
};

QTEST_MAIN(NamingTreeTest)
#include "NamingTree_test.moc"
