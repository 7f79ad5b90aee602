/*
 * Drives the naming tree against an in-memory naming graph and checks the items it leaves in a
 * real tree widget. Tests build bindings, refresh with ListFromRoot, and where needed change the
 * graph or a failure switch and refresh again. Results are read back as indented text, as item
 * pointers where identity matters, and as the errors and listed paths recorded on the way. Every
 * test starts from a fresh graph, sink, widget and tree.
 */
#include "FakeNamingBrowser.h"
#include "NamingTree.h"

#include <QTreeWidget>
#include <QtTest>

namespace {
struct RecordingSink : CMessageSink {
  QStringList status;
  QStringList errors;
  void AppendStatus(const QString& text, bool) override { status << text; }
  void AppendError(const QString& text, bool) override { errors << text; }
};

// The tree as indented lines, "+" for a context and "-" for a server.
QStringList Dump(QTreeWidgetItem* parent, int depth = 0) {
  QStringList lines;
  for (int i = 0; i < parent->childCount(); ++i) {
    QTreeWidgetItem* child = parent->child(i);
    lines << QString(depth * 2, ' ') + (CNamingTree::IsServerItem(child) ? "-" : "+") + child->text(0);
    lines << Dump(child, depth + 1);
  }
  return lines;
}

// Returns the first match by shown text, so it cannot tell apart siblings that differ only in
// kind; null when there is none.
QTreeWidgetItem* Child(QTreeWidgetItem* parent, const QString& text) {
  for (int i = 0; i < parent->childCount(); ++i)
    if (parent->child(i)->text(0) == text)
      return parent->child(i);
  return nullptr;
}
}  // namespace

class NamingTreeTest : public QObject {
  Q_OBJECT
  FakeNamingBrowser naming;
  RecordingSink sink;
  std::unique_ptr<QTreeWidget> widget;
  std::unique_ptr<CNamingTree> tree;

  QTreeWidgetItem* Root() { return widget->invisibleRootItem(); }

private slots:
  // Qt Test runs this before each test function. The graph and sink are assigned in place, and the
  // widget must exist before the tree, which keeps references to all three.
  void init() {
    naming = FakeNamingBrowser();
    sink = RecordingSink();
    widget = std::make_unique<QTreeWidget>();
    tree = std::make_unique<CNamingTree>(*widget, naming, sink);
  }

  void emptyServiceGivesEmptyTree() {
    QVERIFY(tree->ListFromRoot());
    QCOMPARE(widget->topLevelItemCount(), 0);
    QVERIFY(sink.errors.isEmpty());
  }

  void nestedContextsAndServers() {
    const int kor = naming.BindContext(0, "kor");
    const int v4 = naming.BindContext(kor, "varnex4");
    const int host = naming.BindContext(v4, "hostA");
    naming.BindServer(host, "srv1");
    naming.BindServer(host, "srv2");
    // Bound before "empty" yet dumped after it, since a listing's contexts are inserted before its
    // servers.
    naming.BindServer(0, "TopServer");
    naming.BindContext(0, "empty");
    QVERIFY(tree->ListFromRoot());
    QCOMPARE(Dump(Root()), (QStringList{"+kor", "  +varnex4", "    +hostA", "      -srv1", "      -srv2",
                                        "+empty", "-TopServer"}));
    QTreeWidgetItem* srv2 = Child(Child(Child(Child(Root(), "kor"), "varnex4"), "hostA"), "srv2");
    QVERIFY(srv2);
    QCOMPARE(CNamingTree::PathText(srv2), QString("kor/varnex4/hostA/srv2"));
  }

  void manyBindingsKeepTheirOrder() {
    for (int i = 0; i < 120; ++i)
      naming.BindServer(0, "server" + std::to_string(i));
    QVERIFY(tree->ListFromRoot());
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
    QVERIFY(tree->ListFromRoot());
    QTreeWidgetItem* keep = Child(Child(Root(), "ctx"), "keep");
    Child(Root(), "ctx")->setExpanded(true);
    widget->setCurrentItem(keep);
    QVERIFY(keep->isSelected());

    naming.Unbind(ctx, "gone");
    naming.Unbind(0, "doomed");
    naming.BindServer(ctx, "new");
    QVERIFY(tree->ListFromRoot());
    QCOMPARE(Dump(Root()), (QStringList{"+ctx", "  -keep", "  -new"}));
    // Pointer equality shows that the item was kept, not deleted and rebuilt with the same text;
    // its selection depends on that.
    QCOMPARE(Child(Child(Root(), "ctx"), "keep"), keep);
    QVERIFY(keep->isSelected());
    QVERIFY(Child(Root(), "ctx")->isExpanded());
  }

  // The stale binding is reported, and what came after it in the listing is not thrown
  // away: those bindings are unknown this time, not gone.
  void staleBindingKeepsLaterSiblings() {
    naming.BindServer(0, "a");
    naming.BindServer(0, "b");
    naming.BindServer(0, "c");
    QVERIFY(tree->ListFromRoot());
    naming.Unbind(0, "b");
    naming.Unbind(0, "c");
    // Rebinding puts b and c behind a again, so the second listing gives a and b, fails on b and
    // does not reach c.
    naming.BindServer(0, "b", /*stale=*/true);
    naming.BindServer(0, "c");
    QVERIFY(tree->ListFromRoot());
    QCOMPARE(Dump(Root()), (QStringList{"-a", "-b", "-c"}));
    QCOMPARE(sink.errors, QStringList{"Exception error in ListOrbixServers().\r\nCORBA::OBJECT_NOT_EXIST"});
  }

  void interruptedListingAddsWhatItGotAndDeletesNothing() {
    for (int i = 0; i < 120; ++i)
      naming.BindServer(0, "s" + std::to_string(i));
    QVERIFY(tree->ListFromRoot());
    naming.BindServer(0, "late");
    // s0 to s74 are listed, so s75 to s119 stay as unknown and "late" is not seen. The count
    // remains 120 until a complete listing adds it at index 120.
    naming.interruptAfter = 75;
    QVERIFY(tree->ListFromRoot());
    QCOMPARE(widget->topLevelItemCount(), 120);
    QCOMPARE(sink.errors.size(), 1);
    naming.interruptAfter = -1;
    QVERIFY(tree->ListFromRoot());
    QCOMPARE(widget->topLevelItemCount(), 121);
    QCOMPARE(widget->topLevelItem(120)->text(0), QString("late"));
  }

  void cycleIsWalkedOnce() {
    const int a = naming.BindContext(0, "a");
    naming.BindServer(a, "srv");
    // Makes three listings: the root, a, and back. The third gives the root's identity again, so
    // back gets no children and the walk ends.
    naming.BindExistingContext(a, "back", 0);
    QVERIFY(tree->ListFromRoot());
    QCOMPARE(Dump(Root()), (QStringList{"+a", "  +back", "  -srv"}));
    QCOMPARE(naming.listed.size(), std::size_t(3));
    // A second refresh walks it the same way, once more and no deeper.
    naming.listed.clear();
    QVERIFY(tree->ListFromRoot());
    QCOMPARE(Dump(Root()), (QStringList{"+a", "  +back", "  -srv"}));
    QCOMPARE(naming.listed.size(), std::size_t(3));
  }

  void cycleWithoutIdentitiesStopsAtTheDepthLimit() {
    naming.giveIdentities = false;
    naming.BindExistingContext(0, "self", 0);
    QVERIFY(tree->ListFromRoot());
    // Each listing finds "self" again one level deeper. Depths 0 to 64 are listed and the last
    // result is dropped, which gives 65.
    QCOMPARE(naming.listed.size(), std::size_t(CNamingTree::kMaxDepth + 1));
  }

  void serviceStoppedFailsTheRootOnce() {
    naming.BindServer(0, "srv");
    QVERIFY(tree->ListFromRoot());
    naming.stopped = true;
    // A root that is NotListed returns before any pruning, hence one error and an untouched item.
    QVERIFY(!tree->ListFromRoot());
    QCOMPARE(sink.errors.size(), 1);
    QVERIFY(sink.errors.first().startsWith("Exception error in ListOrbixServers().\r\nCORBA::TRANSIENT"));
    // Failing changes nothing by itself; the poller clears the tree.
    QCOMPARE(widget->topLevelItemCount(), 1);
    tree->ClearRepositoryTree();
    QCOMPARE(widget->topLevelItemCount(), 0);
  }

  void failedSubContextKeepsItsSubtree() {
    const int a = naming.BindContext(0, "a");
    naming.BindServer(a, "inside");
    QVERIFY(tree->ListFromRoot());
    // Rebinding "a" to a context that cannot be reached by its old path is not possible in
    // the fake, so make the sub-listing fail by listing a missing path directly.
    QVERIFY(!tree->ListContext(Child(Root(), "a"), {{"missing", ""}}));
    // The path is resolved from the root whatever item is passed, so the lookup fails and returns
    // before a's children are compared.
    QCOMPARE(Dump(Root()), (QStringList{"+a", "  -inside"}));
    QCOMPARE(sink.errors, QStringList{"Server not found in naming context."});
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
    QVERIFY(tree->ListFromRoot());
    QCOMPARE(Dump(Root()), (QStringList{"+a/b", "  -x", "+a", "  +b", "    -y", "+c.d", "  -z"}));
    // Index 0 is the root's own listing; index 1 is its first child, asked for as one component
    // and not as "a" then "b".
    QCOMPARE(JoinForTest(naming.listed.at(1)), std::string("a/b"));
    QCOMPARE(naming.listed.at(1).size(), std::size_t(1));
    QVERIFY(sink.errors.isEmpty());
  }

  void sameIdWithDifferentKindsAreDistinct() {
    const int one = naming.BindContext(0, "dup", "one");
    naming.BindServer(one, "s1");
    const int two = naming.BindContext(0, "dup", "two");
    naming.BindServer(two, "s2");
    // If lookups ignored the kind, the second "dup" would reuse the first item, and pruning it for
    // the second context would delete s1.
    QVERIFY(tree->ListFromRoot());
    QCOMPARE(Dump(Root()), (QStringList{"+dup", "  -s1", "+dup", "  -s2"}));
  }

  void contextAndServerOfTheSameName() {
    const int ctx = naming.BindContext(0, "twin");
    naming.BindServer(ctx, "inner");
    naming.BindServer(0, "twin");
    QVERIFY(tree->ListFromRoot());
    naming.Unbind(0, "twin");  // removes both bindings named "twin"
    naming.BindServer(0, "twin");
    // The context item is checked against the listed contexts and goes, together with "inner"; the
    // server item is checked against the listed servers and stays.
    QVERIFY(tree->ListFromRoot());
    QCOMPARE(Dump(Root()), (QStringList{"-twin"}));
  }
};

// QTreeWidget needs the widget application object this macro creates. The moc output is included
// below because the Q_OBJECT class is declared in this source file.
QTEST_MAIN(NamingTreeTest)
#include "NamingTree_test.moc"
