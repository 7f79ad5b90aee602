// The dialog's naming tree over our broker against a naming service of this test's own:
// it must start empty, it may hold bindings that would disturb other tests (objects that
// are gone, a cycle), and the test stops it at the end. The site lends its stand-in
// server's reference, so that the servers in the tree answer as servers.
#include "TreeTestSupport.h"
#include "BrokerNaming.h"
#include "BrokerNamingTestSupport.h"
#include "ControlTips.h"
#include "DialogTestSupport.h"
#include "IcmpPing.h"
#include "FluidArea.h"
#include "MainDialog.h"
#include "NamingTree.h"
#include "Profile.h"
#include "SecretStore.h"

#include <QDir>
#include <QPlainTextEdit>
#include <QSettings>
#include <QTreeWidget>
#include <QtTest>

using namespace brokernamingtest;

namespace {

struct NoSecrets : CSecretStore {
  Status Read(const QString&, QString&) override { return Status::Unavailable; }
  void Write(const QString&, const QString&, std::function<void(Status)> done) override {
    QTimer::singleShot(0, [done] { done(Status::Unavailable); });
  }
};

struct NoPing : CEchoPinger {
  bool PingHost(const QString&, double&, QString& address, CMessageSink&) override {
    address.clear();
    return false;
  }
};

QTreeWidgetItem* FindItem(QTreeWidget* tree, const QString& path) {
  return apptest::FindTreeItem(tree, path.split('/'));
}

QStringList ChildTexts(QTreeWidgetItem* item) {
  QStringList texts;
  for (int i = 0; item && i < item->childCount(); ++i)
    texts << item->child(i)->text(0);
  return texts;
}

}  // namespace

class BrokerNamingOwnTest : public QObject {
  Q_OBJECT

  OwnNamingService service;
  QTemporaryDir dir;
  QString contextIor;
  std::unique_ptr<CProfile> profile;
  NoSecrets secrets;
  std::shared_ptr<NoPing> pinger = std::make_shared<NoPing>();
  ArgumentVector arguments;
  std::shared_ptr<CNamingBrowser> naming;
  std::unique_ptr<CMainDialog> dialog;

  QTreeWidget* Tree() { return FindControl<QTreeWidget>(dialog.get(), 1001); }
  QStringList ErrorLines() {
    return FindControl<QPlainTextEdit>(dialog.get(), 1006)->toPlainText().split('\n', Qt::SkipEmptyParts);
  }
  int Bind(const QStringList& arguments, QString* output = nullptr) {
    return Nameclt(service.Corbaloc(), arguments, output);
  }
  QString ServerIor() const {
    const QString standin = SiteValue("ZP_SITE_STANDIN_IOR");
    return standin.isEmpty() ? contextIor : standin;
  }

private slots:
  void initTestCase() {
    QVERIFY(service.Start());
    for (const char* word : {"varnexdiag", "-ORBInitRef"})
      arguments.Add(word);
    arguments.Add(("NameService=" + service.Corbaloc()).toUtf8().constData());
    profile = std::make_unique<CProfile>(
        std::make_unique<QSettings>(dir.filePath("settings.ini"), QSettings::IniFormat));
    naming = MakeBrokerNamingBrowser();
    dialog = std::make_unique<CMainDialog>(DialogServices{*profile, secrets, pinger, naming, arguments});
    QVERIFY(Tree());
  }

  void cleanupTestCase() { dialog.reset(); }

  // One naming walk of the dialog, and its results shown.
  void Tick() {
    dialog->Pollers().OnNamingWalkTick();
    QVERIFY(apptest::WaitIdle(*dialog));
  }

  // First: nothing is bound yet. The listing fails in nothing; the window says only that
  // the service holds no kor/varnex4, once.
  void emptyServiceGivesAnEmptyTreeAndSaysSo() {
    RecordingSink sink;
    const NamingListing listing = naming->List({}, sink);
    QCOMPARE(listing.outcome, NamingListing::Outcome::Complete);
    QVERIFY(listing.contexts.empty() && listing.servers.empty());
    Tick();
    Tick();
    QCOMPARE(Tree()->topLevelItemCount(), 0);
    QCOMPARE(ErrorLines(), QStringList{"The naming service holds no 'kor/varnex4': its root has no context 'kor'. No "
                                       "server has registered with it yet, or it is not the naming service the site "
                                       "uses."});
    QVERIFY(sink.errors.isEmpty());
    // The cases after this one count their own lines.
    FindControl<QPlainTextEdit>(dialog.get(), 1006)->clear();
  }

  // A binding whose object has gone hides none of its siblings: every binding is listed,
  // the dead one greyed with its failure as tooltip, and named in the error pane once while
  // it stays dead.
  void goneObjectIsReportedAndItsSiblingsStay() {
    QCOMPARE(Bind({"bind_new_context", "stale"}, &contextIor), 0);
    for (const char* name : {"a1", "a2", "a3", "a4"})
      QCOMPARE(Bind({"bind", QStringLiteral("stale/") + name, ServerIor()}), 0);
    Tick();
    QStringList before = ChildTexts(FindItem(Tree(), "stale"));
    QCOMPARE(before.size(), 4);
    QVERIFY(ErrorLines().isEmpty());
    const auto dead = [&] {
      QStringList names;
      for (const QString& name : before)
        if (CNamingTree::IsDeadServer(FindItem(Tree(), "stale/" + name)))
          names << name;
      names.sort();
      return names;
    };

    // Each kind of dead reference: one that claims to be a server (the check must ask the
    // object, not the reference), and one that claims nothing. After the binding has
    // recovered, failing again is news again.
    for (const char* typeId : {"IDL:ZP_Server:1.0", ""}) {
      QCOMPARE(Bind({"rebind", "stale/a1", GoneObjectIor(typeId)}), 0);
      QCOMPARE(Bind({"rebind", "stale/a4", GoneObjectIor(typeId)}), 0);
      const int errorsBefore = ErrorLines().size();
      Tick();
      const QStringList errors = ErrorLines().mid(errorsBefore);
      for (const char* name : {"a1", "a4"}) {
        const qsizetype at = errors.indexOf(QStringLiteral("Server binding 'stale/%1' does not answer:").arg(name));
        QVERIFY2(at >= 0 && at + 2 < errors.size(), qPrintable(errors.join('\n')));
        QCOMPARE(errors.at(at + 1), QString("Exception error in ListOrbixServers()."));
        QVERIFY2(errors.at(at + 2).startsWith("CORBA::TRANSIENT"), qPrintable(errors.at(at + 2)));
        const QString tip = FindItem(Tree(), QStringLiteral("stale/") + name)->toolTip(0);
        QVERIFY2(tip.startsWith("Exception error in ListOrbixServers().\nCORBA::TRANSIENT"), qPrintable(tip));
      }
      QCOMPARE(errors.filter("does not answer").size(), 2);
      QCOMPARE(ChildTexts(FindItem(Tree(), "stale")), before);
      QCOMPARE(dead(), (QStringList{"a1", "a4"}));
      Tick();
      Tick();
      QCOMPARE(ErrorLines().size(), errorsBefore + errors.size());
      QCOMPARE(dead(), (QStringList{"a1", "a4"}));
      QCOMPARE(Bind({"rebind", "stale/a1", ServerIor()}), 0);
      QCOMPARE(Bind({"rebind", "stale/a4", ServerIor()}), 0);
      Tick();
      QCOMPARE(ErrorLines().size(), errorsBefore + errors.size());
      QCOMPARE(dead(), QStringList{});
      QVERIFY(FindItem(Tree(), "stale/a1")->toolTip(0).isEmpty());
    }

    // Once the bindings are mended, the listing is whole again.
    QCOMPARE(Bind({"rebind", "stale/a1", ServerIor()}), 0);
    QCOMPARE(Bind({"unbind", "stale/a4"}), 0);
    const int errorsBefore = ErrorLines().size();
    Tick();
    QCOMPARE(ErrorLines().size(), errorsBefore);
    before.removeAll("a4");
    QCOMPARE(ChildTexts(FindItem(Tree(), "stale")), before);
  }

  // An object bound as a context that has gone is that binding's failure, told alike
  // whatever type its reference names (a reference that names the extended naming context
  // is not asked before it is listed): shown dead where it is bound, named once while it
  // stays dead, with no word about the service; the tree stays live.
  void goneObjectBoundAsAContextIsThatBindingsFailure() {
    int round = 0;
    // (The naming tool binds as a context only what it can narrow to one without asking.)
    for (const char* typeId : {"IDL:omg.org/CosNaming/NamingContextExt:1.0", "IDL:omg.org/CosNaming/NamingContext:1.0"}) {
      const QString name = QStringLiteral("gonectx%1").arg(round++);
      QCOMPARE(Bind({"bind_context", name, GoneObjectIor(typeId)}), 0);
      const int errorsBefore = ErrorLines().size();
      for (int tick = 0; tick < 3; ++tick) {
        Tick();
        QTreeWidgetItem* item = FindItem(Tree(), name);
        QVERIFY2(item && CNamingTree::IsDeadContext(item), typeId);
        QVERIFY2(item->toolTip(0).startsWith("Exception error in ListOrbixServers().\nCORBA::TRANSIENT"),
                 qPrintable(item->toolTip(0)));
        QVERIFY(!dialog->Pollers().NamingTree().IsStale());  // not greyed: the tree's own tooltip
        QCOMPARE(Tree()->toolTip(), dialog->Tips().EnabledTip(Tree()));
      }
      const QStringList errors = ErrorLines().mid(errorsBefore);
      QVERIFY2(errors.size() >= 3 && errors.filter("does not answer").size() == 1 &&
                   errors.filter("naming service").isEmpty(),
               qPrintable(QString(typeId) + ":\n" + errors.join('\n')));
      QCOMPARE(errors.at(0), QStringLiteral("Context binding '%1' does not answer as a naming context:").arg(name));
      QCOMPARE(errors.at(1), QString("Exception error in ListOrbixServers()."));
      QVERIFY2(errors.at(2).startsWith("CORBA::TRANSIENT"), qPrintable(errors.at(2)));
      QCOMPARE(Bind({"unbind", name}), 0);
      Tick();
      QVERIFY(!FindItem(Tree(), name));
      // Bound again and still dead: news again.
      const int errorsGone = ErrorLines().size();
      QCOMPARE(Bind({"bind_context", name, GoneObjectIor(typeId)}), 0);
      Tick();
      QCOMPARE(ErrorLines().mid(errorsGone).filter("does not answer").size(), 1);
      QCOMPARE(Bind({"unbind", name}), 0);
      Tick();
    }
  }

  void cycleIsWalkedOnce() {
    QString loopIor;
    QCOMPARE(Bind({"bind_new_context", "loop"}, &loopIor), 0);
    QCOMPARE(Bind({"bind_new_context", "loop/inner"}), 0);
    QCOMPARE(Bind({"bind", "loop/inner/srv", ServerIor()}), 0);
    QCOMPARE(Bind({"bind_context", "loop/inner/back", loopIor}), 0);
    const int errorsBefore = ErrorLines().size();
    for (int tick = 0; tick < 2; ++tick) {
      Tick();
      QTreeWidgetItem* back = FindItem(Tree(), "loop/inner/back");
      QVERIFY(back);
      QVERIFY(!CNamingTree::IsServerItem(back));
      QCOMPARE(back->childCount(), 0);
      QCOMPARE(ChildTexts(FindItem(Tree(), "loop")), QStringList{"inner"});
      QVERIFY(FindItem(Tree(), "loop/inner/srv"));
    }
    QCOMPARE(ErrorLines().size(), errorsBefore);
  }

  // Saved for a person to look at.
  void screenshotAfterABrowse() {
    const QString hostContext = SiteValue("ZP_SITE_STANDIN_CONTEXT").isEmpty()
                                    ? QStringLiteral("cadhost01")
                                    : SiteValue("ZP_SITE_STANDIN_CONTEXT");
    for (const QString& context : {QString("kor"), QString("kor/varnex4"), "kor/varnex4/" + hostContext})
      QCOMPARE(Bind({"bind_new_context", context}), 0);
    QCOMPARE(Bind({"bind", "kor/varnex4/" + hostContext + "/VarnexServer", ServerIor()}), 0);
    // At the layout's size, whatever the test screen's.
    dialog->resize(dialog->findChild<CFluidArea*>("content")->LayoutSize());
    dialog->show();
    QVERIFY(QTest::qWaitForWindowExposed(dialog.get()));
    Tick();
    Tree()->expandAll();
    QTreeWidgetItem* server = FindItem(Tree(), "kor/varnex4/" + hostContext + "/VarnexServer");
    QVERIFY(server);
    Tree()->setCurrentItem(server);
    QCOMPARE(dialog->GetSelectedServer(), "kor/varnex4/" + hostContext + "/VarnexServer");
    const QString outputDir = qEnvironmentVariable("ZP_APP_TEST_OUTPUT", QDir::currentPath());
    QVERIFY(QDir().mkpath(outputDir));
    const QString file = outputDir + "/naming-browse.png";
    QVERIFY(dialog->grab().save(file));
    qInfo("screenshot: %s", qPrintable(file));
  }

  // Last: the service goes away. One line says so, with the failure and where the
  // service was looked for; the tree stays as listed, greyed; the tries after it say
  // nothing.
  void stoppedServiceIsReportedOnceAndKeepsTheTree() {
    Tick();
    const int items = Tree()->topLevelItemCount();
    QVERIFY(items > 0);
    const int errorsBefore = ErrorLines().size();
    service.Stop();
    Tick();
    QCOMPARE(Tree()->topLevelItemCount(), items);
    QVERIFY(dialog->Pollers().NamingTree().IsStale());
    const QStringList errors = ErrorLines().mid(errorsBefore);
    QCOMPARE(errors.size(), 1);
    QVERIFY2(errors.at(0).startsWith("The naming service could not be listed at "), qPrintable(errors.at(0)));
    // Refused, or cut on a connection the service held open: either way the broker's own
    // printing of the system exception, then where the service was looked for.
    QVERIFY2(errors.at(0).contains(" (cannot connect): Exception error in ListOrbixServers(). CORBA::TRANSIENT") ||
                 errors.at(0).contains(" (cannot connect): Exception error in ListOrbixServers(). CORBA::COMM_FAILURE"),
             qPrintable(errors.at(0)));
    const QString address = service.Corbaloc().section(':', 2, 3).section('/', 0, 0);
    QVERIFY2(errors.at(0).contains(
                 QStringLiteral("Is the naming service running at %1, and is that the port the site uses?").arg(address)),
             qPrintable(errors.at(0)));
    QTest::qWait(1100);
    Tick();
    Tick();
    QCOMPARE(ErrorLines().size(), errorsBefore + 1);
    QCOMPARE(Tree()->topLevelItemCount(), items);
  }
};

QTEST_MAIN(BrokerNamingOwnTest)
#include "BrokerNamingOwn_test.moc"
