// The server session against stand-in servers of the test's own, through the dialog's
// buttons and projects tree. ctest runs every test function in a process of its own, so
// each starts with a runtime that has never connected.
#include "TreeTestSupport.h"
#include "DialogTestSupport.h"
#include "FakeNamingBrowser.h"
#include "MainDialog.h"
#include "ServerSession.h"
#include "ServerTestSupport.h"

#include <QComboBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTreeView>
#include <QtTest>

#include <map>
#include <utility>
#include <vector>

using namespace servertest;

namespace {

QString LocalContext() {
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  return QString::fromLocal8Bit(host).section('.', 0, 0).toLower();
}

int CountOf(const QStringList& lines, const QString& text) { return static_cast<int>(lines.filter(text).size()); }

}  // namespace

class ServerSessionTest : public QObject {
  Q_OBJECT

  QTemporaryDir dir;
  std::unique_ptr<CProfile> profile;
  NullSecretStore secrets;
  std::shared_ptr<NullPinger> pinger = std::make_shared<NullPinger>();
  std::shared_ptr<FakeNamingBrowser> naming = std::make_shared<FakeNamingBrowser>();
  ArgumentVector arguments;
  std::unique_ptr<CMainDialog> dialog;

  QStringList Status() { return PaneLines(dialog.get(), 1017); }
  QStringList Errors() { return PaneLines(dialog.get(), 1006); }
  QTreeView* Projects() { return Control<QTreeView>(dialog.get(), 1014); }
  void Click(int id) {
    auto* b = Control<QPushButton>(dialog.get(), id);
    QVERIFY2(b->isEnabled(), qPrintable(QString("button %1 is disabled").arg(id)));
    b->click();
    QVERIFY(apptest::WaitIdle(*dialog));
  }
  void Connect(const OwnStandin& standin) {
    dialog->SetSelectedServer(
        {{"kor", ""}, {"varnex4", ""}, {LocalContext().toStdString(), ""}, {standin.name().toStdString(), ""}});
    dialog->UpdateButtons(false);
    Click(1010);
  }
  QModelIndex Item(const QString& path) {
    return apptest::FindTreeIndex(Projects(), path.split('/', Qt::SkipEmptyParts));
  }
  void Select(const QString& path) {
    const QModelIndex item = Item(path);
    QVERIFY2(item.isValid(), qPrintable("no item " + path));
    SetCurrent(item);
  }
  // Selects an item of the projects tree and waits for what the selection asked the server.
  void SetCurrent(const QModelIndex& item) {
    Projects()->setCurrentIndex(item);
    QVERIFY(apptest::WaitIdle(*dialog));
  }
  // The record lines of remote work: browsing operations and commands.
  static QStringList Remote(const QStringList& record) {
    return record.filter(QRegularExpression("^(Call |SendCommand )"));
  }
  // The window's confirmation of Close Varnex Server, while it is open.
  QMessageBox* CloseConfirmation() { return dialog->findChild<QMessageBox*>("confirmCloseServer"); }
  void AnswerCloseConfirmation(QMessageBox::StandardButton answer) {
    QMessageBox* box = CloseConfirmation();
    QVERIFY(box);
    QVERIFY(box->isVisible());
    box->button(answer)->click();
    QVERIFY(apptest::WaitIdle(*dialog));
  }
  // The title over the parts (1013) or assemblies (1015) list.
  QString ListTitle(bool parts) {
    const QString start = parts ? "Parts in Selected Model File" : "Assemblies in Selected Model File";
    for (QLabel* label : dialog->findChildren<QLabel*>())
      if (label->text().startsWith(start))
        return label->text();
    return {};
  }
  // The texts under the item at path ("": the projects).
  QStringList Children(const QString& path) {
    const QModelIndex item = Item(path);
    if (!path.isEmpty() && !item.isValid())
      return {};
    return apptest::ChildTexts(Projects(), item);
  }

private slots:
  void initTestCase() {
#ifndef ZP_STANDIN_SERVER
    QSKIP("the stand-in server is not built");
#endif
    if (SiteValue("ZP_SITE_NAMING_CORBALOC").isEmpty())
      QSKIP("the loopback site is not running");
  }
  void init() {
    for (QString w : {QString("varnexdiag"), QString("-ORBInitRef"),
                      "NameService=" + SiteValue("ZP_SITE_NAMING_CORBALOC")})
      arguments.Add(w.toLocal8Bit().constData());
    profile = std::make_unique<CProfile>(std::make_unique<QSettings>(dir.filePath("settings.ini"), QSettings::IniFormat));
    dialog = std::make_unique<CMainDialog>(DialogServices{*profile, secrets, pinger, naming, arguments});
    Control<QComboBox>(dialog.get(), 1000)->setEditText("127.0.0.1");
  }
  void cleanup() {
    dialog.reset();
    // Its writes are in the file before the next test's profile reads it.
    profile.reset();
  }

  void connectAndDisconnect() {
    OwnStandin standin(UniqueName("good"), {});
    QVERIFY(standin.ready());
    Connect(standin);
    QVERIFY2(Errors().isEmpty(), qPrintable(Errors().join('\n')));
    QVERIFY(dialog->ServerPane().IsConnected());
    QCOMPARE(Status().mid(0, 9),
             (QStringList{QString("ZP_Connect(argc,argv,\"127.0.0.1\",\"%1\")...").arg(standin.name()),
                          "ZP_Connect() succeeded.", "GetAccessControlServer() succeeded.", "LockServer() succeeded.",
                          "GetCommandServer() succeeded.", "GetWorkbenchServer() succeeded.",
                          "GetGUIServer() succeeded.", "ZP_CommandWait::SendCommand(\"$$$$; / TA QJ\")... succeeded.",
                          "Server successfully connected."}));
    QCOMPARE(Status().at(9), QString("GetProjectsInDataInstallation() succeeded."));
    QCOMPARE(Children(""), (QStringList{"Alpha", "Beta"}));
    QVERIFY(!Control<QPushButton>(dialog.get(), 1010)->isEnabled());
    QVERIFY(Control<QPushButton>(dialog.get(), 1039)->isEnabled());

    const qsizetype before = Status().size();
    Click(1012);
    QCOMPARE(Status().mid(before), (QStringList{"ZP_Disconnect()...", "Server successfully disconnected."}));
    QVERIFY(!dialog->ServerPane().IsConnected());
    QCOMPARE(Projects()->model()->rowCount(), 0);
    QVERIFY(!Projects()->isEnabled());
    QCOMPARE(standin.Record().filter(QRegularExpression("^(LockServer|UnlockServer)$")),
             (QStringList{"LockServer", "UnlockServer"}));

    // Connecting again works, without a restart.
    const qsizetype again = Status().size();
    Connect(standin);
    QVERIFY2(Errors().isEmpty(), qPrintable(Errors().join('\n')));
    QVERIFY(dialog->ServerPane().IsConnected());
    QCOMPARE(Status().mid(again).first(), QString("ZP_Connect(argc,argv,\"127.0.0.1\",\"%1\")...").arg(standin.name()));
    QVERIFY(Status().mid(again).contains("Server successfully connected."));
    QCOMPARE(Children(""), (QStringList{"Alpha", "Beta"}));
    Click(1012);
    QVERIFY(!dialog->ServerPane().IsConnected());
  }

  void lockFailure() {
    OwnStandin standin(UniqueName("locked"), {"--lock-status", "7"});
    QVERIFY(standin.ready());
    Connect(standin);
    QCOMPARE(Errors(), QStringList{"LockServer() failed with error code 7."});
    // The later steps still run and log; then the connection is dropped.
    QVERIFY(Status().contains("GetGUIServer() succeeded."));
    QVERIFY(Status().contains("ZP_CommandWait::SendCommand(\"$$$$; / TA QJ\")... succeeded."));
    QVERIFY(!Status().contains("Server successfully connected."));
    // After a failed connect no line says the server was disconnected successfully.
    QCOMPARE(Status().last(), QString("Disconnected after the failed connect."));
    QVERIFY(Status().filter("successfully").isEmpty());
    QVERIFY(!dialog->ServerPane().IsConnected());
    // A lock this connection never got is not released on the server.
    QVERIFY(!standin.Record().contains("UnlockServer"));
  }

  void noCommandServer() {
    OwnStandin standin(UniqueName("nocommands"), {"--no-command-server"});
    QVERIFY(standin.ready());
    Connect(standin);
    QCOMPARE(Errors(), QStringList{"GetCommandServer() failed."});
    QVERIFY(Status().filter("SendCommand").isEmpty());
    QVERIFY(standin.Record().filter("SendCommand").isEmpty());
    QCOMPARE(Status().last(), QString("Disconnected after the failed connect."));
    QVERIFY(standin.Record().contains("UnlockServer"));
    QVERIFY(!dialog->ServerPane().IsConnected());
  }

  void closeServerThatExits() {
    OwnStandin standin(UniqueName("exits"), {});
    QVERIFY(standin.ready());
    Connect(standin);
    QVERIFY(dialog->ServerPane().IsConnected());
    const qsizetype before = Status().size();
    // A confirmation first, naming the server and its host; No leaves the server alone.
    Click(1016);
    QMessageBox* box = CloseConfirmation();
    QVERIFY(box);
    QVERIFY2(box->text().contains("'" + standin.name() + "'") && box->text().contains("'127.0.0.1'"),
             qPrintable(box->text()));
    AnswerCloseConfirmation(QMessageBox::No);
    QTRY_VERIFY(!CloseConfirmation());
    QCOMPARE(Status().size(), before);
    QVERIFY(dialog->ServerPane().IsConnected());
    QVERIFY(standin.running());
    Click(1016);
    AnswerCloseConfirmation(QMessageBox::Yes);
    // The server's announcement of its exit is what the command asks for: done, not failed.
    QCOMPARE(Status().mid(before),
             (QStringList{"ZP_CommandWait::SendCommand(\"$$$$; / F E N\")... done: the server announced its exit.",
                          "Varnex server has terminated.", "ZP_Disconnect()...", "Server successfully disconnected."}));
    QVERIFY2(Errors().isEmpty(), qPrintable(Errors().join('\n')));
    QVERIFY(standin.WaitForExit(10000));
    QVERIFY(!dialog->ServerPane().IsConnected());
  }

  void browseModelFilesAndLibraries() {
    OwnStandin standin(UniqueName("browse"), {});
    QVERIFY(standin.ready());
    Connect(standin);
    Select("Alpha");
    QCOMPARE(Children("Alpha"), (QStringList{"Engine", "Gearbox", "Standard"}));
    QVERIFY(Projects()->isExpanded(Item("Alpha")));
    QVERIFY(Status().contains("GetModelFilesInProject(\"Alpha\") succeeded."));
    QVERIFY(Status().contains("GetLibrariesInProject(\"Alpha\") succeeded."));

    // Engine is already the server's active model file: no activation command.
    Select("Alpha/Engine");
    QCOMPARE(Rows(dialog.get(), 1013), (QStringList{"Main|Piston|P-100|A", "Main|Crankshaft|P-200|B", "Spares|Gasket|P-300|C"}));
    QCOMPARE(Rows(dialog.get(), 1015), QStringList{"Main|Engine Block|A-10|A"});
    QVERIFY(standin.Record().filter("OKAY").isEmpty());
    QVERIFY(Status().contains("GetItemsInModelFile(\"Alpha\",\"Engine\") succeeded. 3 parts and 1 assemblies."));

    // Gearbox is activated by command, at the path the listing gives.
    Select("Alpha/Gearbox");
    QVERIFY(standin.Record().contains("SendCommand $$$$; / F O N; PK Alpha; FIL /vx/alpha/gearbox.mf; OKAY"));
    QVERIFY(Status().contains("GetModelFilePath(\"Alpha\",\"Gearbox\") succeeded; modelFilePath=\"/vx/alpha/gearbox.mf\"."));
    QVERIFY(Status().contains("ActivateModelFile(\"Alpha\",\"Gearbox\") succeeded."));
    QCOMPARE(Rows(dialog.get(), 1013), QStringList{"Main|Gear|P-400|A"});
    QCOMPARE(Rows(dialog.get(), 1015), QStringList{"Main|Housing|A-20|D"});

    Select("Alpha/Standard");
    QCOMPARE(Rows(dialog.get(), 1013), (QStringList{"Alpha-Standard|Bolt|L-1|A", "Alpha-Standard|Nut|L-2|A"}));
    QCOMPARE(Rows(dialog.get(), 1015), QStringList{"Alpha-Standard|Bolt Kit|L-10|B"});

    // Cached selections cost no remote call and show the same rows.
    const QStringList before = Remote(standin.Record());
    Select("Alpha/Engine");
    QCOMPARE(Rows(dialog.get(), 1013).size(), 3);
    Select("Alpha/Gearbox");
    QCOMPARE(Rows(dialog.get(), 1013), QStringList{"Main|Gear|P-400|A"});
    Select("Alpha");
    Select("Alpha/Standard");
    QCOMPARE(Rows(dialog.get(), 1015), QStringList{"Alpha-Standard|Bolt Kit|L-10|B"});
    QCOMPARE(Remote(standin.Record()), before);
    QVERIFY2(Errors().isEmpty(), qPrintable(Errors().join('\n')));
  }

  void browsingCallOrder() {
    // Per item, in order: the bin's name, then the item's name, part number and revision.
    const QString model = R"(
project P
  modelfile M /p/m.mf
    bin B1
      part X X-1 A
      part Y Y-1 B
      assembly Z Z-1 C
    bin B2
      part W W-1 D
active P M
)";
    OwnStandin standin(UniqueName("order"), {}, model);
    QVERIFY(standin.ready());
    Connect(standin);
    Select("P");
    const qsizetype before = Remote(standin.Record()).size();
    Select("P/M");
    QCOMPARE(Rows(dialog.get(), 1013), (QStringList{"B1|X|X-1|A", "B1|Y|Y-1|B", "B2|W|W-1|D"}));
    QCOMPARE(Rows(dialog.get(), 1015), QStringList{"B1|Z|Z-1|C"});
    const QStringList calls = Remote(standin.Record()).mid(before);
    const qsizetype listing = calls.indexOf("Call GetBins");
    QVERIFY2(listing > 0, qPrintable(calls.join('\n')));
    auto itemCalls = [](const QString& bin, const QString& name) {
      return QStringList{"Call GetName " + bin, "Call GetName " + name, "Call GetPartNumber " + name,
                         "Call GetRevision " + name};
    };
    QStringList expected = {"Call GetActiveModelFile", "Call GetBins", "Call GetParts"};
    expected << itemCalls("B1", "X") << itemCalls("B1", "Y") << "Call GetParts" << itemCalls("B2", "W")
             << "Call GetActiveModelFile" << "Call GetBins" << "Call GetAssemblies" << itemCalls("B1", "Z")
             << "Call GetAssemblies";
    QCOMPARE(calls.mid(listing - 1), expected);
  }

  // The first row of each listing reaches the window on its own, before any other; the
  // rest follow in batches, none lost, none shown twice, in the server's order.
  void firstRowsAtOnce() {
    QString model = "project P\n  modelfile M /p/m.mf\n";
    QStringList parts, assemblies;
    for (const auto& [bin, count] : {std::pair{QString("B1"), 150}, std::pair{QString("B2"), 60}}) {
      model += "    bin " + bin + "\n";
      for (int i = 0; i < count; ++i) {
        model += QString("      part %1x%2 N-%2 A\n").arg(bin).arg(i);
        parts << QString("%1|%1x%2|N-%2|A").arg(bin).arg(i);
      }
      model += QString("      assembly %1y N-%1 B\n").arg(bin);
      assemblies << QString("%1|%1y|N-%1|B").arg(bin);
    }
    model += "active P M\n";
    OwnStandin standin(UniqueName("first"), {}, model);
    QVERIFY(standin.ready());
    Connect(standin);
    Select("P");

    // Every change to the lists, in order: rows added (how many) and rows taken away.
    struct Change {
      bool added;
      int rows;
    };
    std::map<int, std::vector<Change>> changes;
    for (int id : {1013, 1015}) {
      QAbstractItemModel* list = Control<QTreeView>(dialog.get(), id)->model();
      connect(list, &QAbstractItemModel::rowsInserted, this,
              [&changes, id](const QModelIndex&, int first, int last) { changes[id].push_back({true, last - first + 1}); });
      connect(list, &QAbstractItemModel::rowsRemoved, this,
              [&changes, id](const QModelIndex&, int first, int last) { changes[id].push_back({false, last - first + 1}); });
    }
    Select("P/M");
    QCOMPARE(Rows(dialog.get(), 1013), parts);
    QCOMPARE(Rows(dialog.get(), 1015), assemblies);
    for (const auto& [id, expected] : {std::pair{1013, parts.size()}, std::pair{1015, assemblies.size()}}) {
      const std::vector<Change>& seen = changes[id];
      QVERIFY2(!seen.empty() && seen.front().added, qPrintable(QString::number(id)));
      QCOMPARE(seen.front().rows, 1);
      int added = 0;
      for (const Change& change : seen) {
        QVERIFY2(change.added, "rows shown once, never taken away and shown again");
        added += change.rows;
      }
      QCOMPARE(added, static_cast<int>(expected));
    }
    QVERIFY2(Errors().isEmpty(), qPrintable(Errors().join('\n')));
  }

  void modelFilesByCommand() {
    // The info call fails, so the model files come from the listing command; a narrow
    // list region makes the server continue its lines with "&".
    OwnStandin standin(UniqueName("bycommand"), {"--model-file-info-status", "9", "--wrap-column", "14"});
    QVERIFY(standin.ready());
    Connect(standin);
    Select("Alpha");
    QVERIFY(Status().contains(
        "ZP_Project::GetModelFileInfo() failed with error code 9; using mnemonics to get model files."));
    QVERIFY(Status().contains("ZP_CommandWait::SendCommand(\"$$$$; CL\")... succeeded."));
    QCOMPARE(Children("Alpha"), (QStringList{"Gearbox", "Engine", "Standard"}));
    Select("Alpha/Gearbox");
    QVERIFY(Status().contains("GetModelFilePath(\"Alpha\",\"Gearbox\") succeeded; modelFilePath=\"/vx/alpha/gearbox.mf\"."));
    QCOMPARE(Rows(dialog.get(), 1013), QStringList{"Main|Gear|P-400|A"});
  }

  void activationMismatch() {
    OwnStandin standin(UniqueName("mismatch"), {"--activation-project", "Beta"});
    QVERIFY(standin.ready());
    Connect(standin);
    Select("Alpha");
    Select("Alpha/Gearbox");
    QVERIFY(Errors().contains("Expected the current project to be 'Alpha' when it appears to be 'Beta'."));
    QVERIFY(Status().contains("ActivateModelFile(\"Alpha\",\"Gearbox\") succeeded."));
  }

  void failedListingIsNotCached() {
    OwnStandin standin(UniqueName("noactivate"), {"--fail-activation"});
    QVERIFY(standin.ready());
    Connect(standin);
    Select("Alpha");
    Select("Alpha/Gearbox");
    QVERIFY(Status().contains("ActivateModelFile(\"Alpha\",\"Gearbox\") failed."));
    QVERIFY(Status().contains("GetItemsInModelFile(\"Alpha\",\"Gearbox\") failed."));
    QCOMPARE(Rows(dialog.get(), 1013), QStringList());
    Select("Alpha/Standard");
    Select("Alpha/Gearbox");
    QCOMPARE(CountOf(standin.Record(), "OKAY"), 2);
  }

  void wholeNameLookups() {
    // "A?" is also a pattern that matches "AB"; "XEngine"'s listing line holds "Engine".
    const QString model = R"(
project AB
  modelfile Engine /ab/engine.mf
    bin Main
      part WrongPart W-1 A
project A?
  modelfile Engine /a/engine.mf
    bin Main
      part RightPart R-1 A
  modelfile XEngine /a/xengine.mf
    bin Main
      part XPart X-1 A
active AB Engine
)";
    OwnStandin standin(UniqueName("names"), {}, model);
    QVERIFY(standin.ready());
    Connect(standin);
    Select("A?");
    QCOMPARE(Children("A?"), (QStringList{"Engine", "XEngine"}));
    Select("A?/Engine");
    QVERIFY(standin.Record().contains("SendCommand $$$$; / F O N; PK A?; FIL /a/engine.mf; OKAY"));
    QCOMPARE(Rows(dialog.get(), 1013), QStringList{"Main|RightPart|R-1|A"});
  }

  void libraryAndModelFileOfTheSameName() {
    const QString model = R"(
project P
  modelfile Shared /p/shared.mf
    bin Main
      part FromModelFile M-1 A
  library Shared
    part FromLibrary L-1 A
active P Shared
)";
    OwnStandin standin(UniqueName("samename"), {}, model);
    QVERIFY(standin.ready());
    Connect(standin);
    Select("P");
    const QModelIndex project = Item("P");
    QCOMPARE(Projects()->model()->rowCount(project), 2);
    auto child = [&](int row) { return Projects()->model()->index(row, 0, project); };
    SetCurrent(child(0));
    QCOMPARE(Rows(dialog.get(), 1013), QStringList{"Main|FromModelFile|M-1|A"});
    SetCurrent(child(1));
    QCOMPARE(Rows(dialog.get(), 1013), QStringList{"P-Shared|FromLibrary|L-1|A"});
    const QStringList before = Remote(standin.Record());
    SetCurrent(child(0));
    QCOMPARE(Rows(dialog.get(), 1013), QStringList{"Main|FromModelFile|M-1|A"});
    SetCurrent(child(1));
    QCOMPARE(Rows(dialog.get(), 1013), QStringList{"P-Shared|FromLibrary|L-1|A"});
    QCOMPARE(Remote(standin.Record()), before);
  }

  void unsafeNamesAreNotSent() {
    const QString model = R"(
project "Bad; F E N"
  modelfile Engine /bad/engine.mf
    bin Main
      part Piston P-1 A
project Good
  modelfile Evil "/x; F E N"
    bin Main
      part Piston P-1 A
)";
    OwnStandin standin(UniqueName("unsafe"), {"--model-file-info-status", "3"}, model);
    QVERIFY(standin.ready());
    Connect(standin);
    Select("Bad; F E N");
    QVERIFY(Errors().contains("The project name 'Bad; F E N' holds a character that cannot be sent in a command string."));
    QVERIFY(standin.Record().filter("PK Bad").isEmpty());
    Select("Good");
    Select("Good/Evil");
    QVERIFY(Errors().contains("The model-file path '/x; F E N' holds a character that cannot be sent in a command string."));
    QVERIFY(standin.Record().filter("OKAY").isEmpty());
    QVERIFY(standin.running());
  }

  void standinDyingMidBrowse() {
    OwnStandin standin(UniqueName("dying"), {"--die-on-call", "GetBins"});
    QVERIFY(standin.ready());
    Connect(standin);
    Select("Alpha");
    Select("Alpha/Engine");
    QVERIFY(standin.WaitForExit(5000));
    const QStringList errors = Errors();
    QVERIFY2(errors.size() >= 2, qPrintable(errors.join('\n')));
    QCOMPARE(errors[0], QString("Exception error in GetPartsInActiveModelFile()."));
    QVERIFY(errors[1].startsWith("CORBA::"));
    QVERIFY(Status().contains("GetItemsInModelFile(\"Alpha\",\"Engine\") failed."));
    // The assemblies are not asked of a server that has just stopped answering.
    QVERIFY2(errors.contains("GetAssembliesInModelFile(): not asked; the Varnex server did not answer just now."),
             qPrintable(errors.join('\n')));
    // The utility lives on and can still let the server go; that it could not unlock the
    // server is said, not a success. (The watch may have found the server gone by then.)
    QVERIFY(Projects()->isEnabled() || dialog->ServerPane().IsLost());
    Click(1012);
    QVERIFY2(Status().last() == "Server disconnected; it does not answer, so it was not unlocked." ||
                 Status().last() == "Server disconnected; the connection was lost, so it was not unlocked.",
             qPrintable(Status().last()));
    QVERIFY(!dialog->ServerPane().IsConnected());
  }

  // Parts listed and assemblies not: the log line says which, instead of a success.
  void partialItemListingSaysWhatFailed() {
    OwnStandin standin(UniqueName("halfway"), {"--die-on-call", "GetAssemblies"});
    QVERIFY(standin.ready());
    Connect(standin);
    Select("Alpha");
    Select("Alpha/Engine");
    QVERIFY(standin.WaitForExit(5000));
    QVERIFY2(Status().contains("GetItemsInModelFile(\"Alpha\",\"Engine\") listed the parts only: 3 parts; the "
                               "assemblies could not be listed."),
             qPrintable(Status().join('\n')));
    QVERIFY(Status().filter("GetItemsInModelFile").filter("succeeded").isEmpty());
    QCOMPARE(Rows(dialog.get(), 1013).size(), 3);
    // The lists say which one is incomplete; the model file is not kept, so selecting it
    // again asks again.
    QCOMPARE(ListTitle(true), QString("Parts in Selected Model File:"));
    QCOMPARE(ListTitle(false), QString("Assemblies in Selected Model File (incomplete: failed at 0):"));
    const int activations = CountOf(Status(), "ActivateModelFile(\"Alpha\",\"Engine\")");
    // The server is gone by now: the library fails in full, and both its lists say so.
    Select("Alpha/Standard");
    QCOMPARE(ListTitle(true), QString("Parts in Selected Model File (incomplete: failed at 0):"));
    QCOMPARE(ListTitle(false), QString("Assemblies in Selected Model File (incomplete: failed at 0):"));
    Select("Alpha/Engine");
    QVERIFY2(CountOf(Status(), "ActivateModelFile(\"Alpha\",\"Engine\")") > activations,
             qPrintable(Status().join('\n')));
  }

  // A bin that will not list its items: the rest is listed, and the error pane says what
  // was left out, rather than a listing that looks whole.
  void refusedBinIsSaid() {
    OwnStandin standin(UniqueName("refusedbin"), {"--refuse-items", "Spares"});
    QVERIFY(standin.ready());
    Connect(standin);
    Select("Alpha");
    Select("Alpha/Engine");
    QCOMPARE(Rows(dialog.get(), 1013), (QStringList{"Main|Piston|P-100|A", "Main|Crankshaft|P-200|B"}));
    QVERIFY2(Errors().contains("GetPartsInActiveModelFile(): 1 of 2 bins could not be listed and 0 items could not "
                               "be read; they are not listed."),
             qPrintable(Errors().join('\n')));
    QVERIFY(Errors().contains("GetAssembliesInModelFile(): 1 of 2 bins could not be listed and 0 items could not "
                              "be read; they are not listed."));
  }

  // A project whose model files were listed and whose libraries were not: it shows what
  // was listed, says it is incomplete, and is read again on its next selection.
  void partialProjectIsReadAgain() {
    OwnStandin standin(UniqueName("halfproject"), {"--die-on-call", "GetLibraries"});
    QVERIFY(standin.ready());
    Connect(standin);
    Select("Alpha");
    QVERIFY(standin.WaitForExit(5000));
    QVERIFY(Status().contains("GetModelFilesInProject(\"Alpha\") succeeded."));
    QVERIFY(Status().contains("GetLibrariesInProject(\"Alpha\") failed."));
    QCOMPARE(Children("Alpha"), (QStringList{"Engine", "Gearbox"}));
    QCOMPARE(Item("Alpha").data(Qt::ToolTipRole).toString(),
             QString("Incomplete: its libraries could not be listed; select the project again to read it again."));
    const int asked = CountOf(Status(), "GetModelFilesInProject(\"Alpha\")");
    Select("Alpha/Engine");
    Select("Alpha");
    QVERIFY2(CountOf(Status(), "GetModelFilesInProject(\"Alpha\")") == asked + 1, qPrintable(Status().join('\n')));
    // Read again from a server that is gone: nothing listed, nothing left over from before.
    QCOMPARE(Children("Alpha"), QStringList());
  }

  void closingTheDialogDisconnects() {
    OwnStandin standin(UniqueName("closing"), {});
    QVERIFY(standin.ready());
    Connect(standin);
    QVERIFY(dialog->ServerPane().IsConnected());
    dialog.reset();
    const QStringList record = standin.Record();
    QVERIFY(record.contains("UnlockServer"));
    QVERIFY(record.filter("F E N").isEmpty());
  }

  void scratchDirectory() {
    // A long path wraps over several list lines; the value line follows its key.
    const QString scratch = "/srv/varnex/scratch/area/for/transfers/";
    OwnStandin standin(UniqueName("scratch"), {"--scratch", scratch, "--wrap-column", "11"});
    QVERIFY(standin.ready());
    // A session of this thread's own: no button asks for the directory alone.
    CServerSession session(*dialog);
    QVERIFY(session.ConnectVarnexServer(arguments.GetCount(), arguments.GetItems(), "127.0.0.1", standin.name()));
    const ScratchDirectory found = session.GetScratchFileDirectory();
    QVERIFY(found.Found());
    QCOMPARE(found.directory, scratch);
    QCOMPARE(ScratchFailureText(found), QString());
    QVERIFY(Status().contains(QString("GetScratchFileDirectory() succeeded; scatchFileDirectory=\"%1\".").arg(scratch)));
  }

  // Why the directory could not be had travels as a value, worded once by the caller: the
  // session itself writes only its status line.
  void scratchDirectoryFailures_data() {
    QTest::addColumn<QStringList>("options");  // the stand-in's; none: no server connected
    QTest::addColumn<int>("cause");
    QTest::addColumn<QString>("text");  // a pattern for the whole failure line
    using Cause = ScratchDirectory::Cause;
    QTest::newRow("not connected") << QStringList{} << int(Cause::NotConnected)
                                   << "The server's scratch directory could not be read: the server is not connected\\.";
    QTest::newRow("unsafe path") << QStringList{"--scratch", "/srv/../etc"} << int(Cause::Unsafe)
                                 << "The server's scratch directory '/srv/\\.\\./etc' is not an absolute path that "
                                    "can be used safely\\.";
    QTest::newRow("no value") << QStringList{"--scratch", ""} << int(Cause::NotListed)
                              << "The server's scratch directory could not be read: the settings the server listed "
                                 "do not name it\\.";
    QTest::newRow("server dies on the settings command")
        << QStringList{"--die-on-command", "/ MA TAV"} << int(Cause::CommandFailed)
        << "The server's scratch directory could not be read: the command \"/ MA TAV\" failed with error code "
           "-?[0-9]+\\.";
    QTest::newRow("server dies reading the list")
        << QStringList{"--die-on-call", "GetLines"} << int(Cause::CallFailed)
        << "Exception error in GetScratchFileDirectory\\(\\)\\.\r\n\\S.*";
  }
  void scratchDirectoryFailures() {
    QFETCH(QStringList, options);
    QFETCH(int, cause);
    QFETCH(QString, text);
    CServerSession session(*dialog);
    std::optional<OwnStandin> standin;
    if (!options.isEmpty()) {
      standin.emplace(UniqueName("badscratch"), options);
      QVERIFY(standin->ready());
      QVERIFY(session.ConnectVarnexServer(arguments.GetCount(), arguments.GetItems(), "127.0.0.1", standin->name()));
    }
    const int errorsBefore = Errors().size();
    const int statusBefore = Status().size();
    const ScratchDirectory outcome = session.GetScratchFileDirectory();
    QCOMPARE(int(outcome.cause), cause);
    const QString line = ScratchFailureText(outcome);
    const QRegularExpression pattern(QRegularExpression::anchoredPattern(text),
                                     QRegularExpression::DotMatchesEverythingOption);
    QVERIFY2(pattern.match(line).hasMatch(), qPrintable(line));
    QVERIFY2(!Errors().mid(errorsBefore).contains(line), qPrintable(Errors().join('\n')));
    QVERIFY2(Status().mid(statusBefore).contains("GetScratchFileDirectory() failed."), qPrintable(Status().join('\n')));
    if (standin && standin->running())
      session.DisconnectVarnexServer(false);
  }
};

QTEST_MAIN(ServerSessionTest)
#include "ServerSession_test.moc"
