#include "TreeTestSupport.h"
#include "AppTestSupport.h"
#include "DialogTestSupport.h"
#include "ActivityLine.h"
#include "ControlTips.h"
#include "DialogUnits.h"
#include "FluidArea.h"
#include "HistoryPlot.h"
#include "ExceptionText.h"
#include "FakeNamingBrowser.h"
#include "IcmpPing.h"
#include "LogPane.h"
#include "MainDialog.h"
#include "NamingTree.h"
#include "VarnexContext.h"
#include "Profile.h"
#include "SecretStore.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QGuiApplication>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QThread>
#include <QTreeView>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>
#include <QtTest>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace {

struct FakeSecretStore : CSecretStore {
  bool available = true;
  bool refuseWrites = false;             // reads answer, writes fail as unavailable would
  Status refusal = Status::Unavailable;  // what it answers while not available
  QMap<QString, QString> values;
  int writes = 0;
  // Reads happen on a thread of their own: counted there, and whether any ran on the GUI's.
  std::atomic<int> reads{0};
  std::atomic<bool> readOnGuiThread{false};
  FakeSecretStore() = default;
  FakeSecretStore& operator=(const FakeSecretStore&) {
    available = true;
    refuseWrites = false;
    refusal = Status::Unavailable;
    values.clear();
    writes = 0;
    reads = 0;
    readOnGuiThread = false;
    return *this;
  }
  Status Read(const QString& key, QString& value) override {
    ++reads;
    if (QThread::currentThread() == qApp->thread())
      readOnGuiThread = true;
    if (!available)
      return refusal;
    if (!values.contains(key))
      return Status::NotFound;
    value = values[key];
    return Status::Ok;
  }
  void Write(const QString& key, const QString& value, std::function<void(Status)> done) override {
    ++writes;
    const bool ok = available && !refuseWrites;
    if (ok)
      values[key] = value;
    const Status status = ok ? Status::Ok : refusal;
    QTimer::singleShot(0, [done, status] { done(status); });
  }
};

// Runs on the dialog's ping thread; the test reads what it saw under the lock, and changes
// its answers only while no ping runs.
struct FakePinger : CEchoPinger {
  QMap<QString, QString> addresses;  // hosts that answer, with their addresses
  QStringList Calls() const {
    std::lock_guard lock(mutex);
    return calls;
  }
  FakePinger& operator=(const FakePinger&) { addresses.clear(); calls.clear(); return *this; }
  // For a host set while pings run.
  void Answer(const QString& host, const QString& address) {
    std::lock_guard lock(mutex);
    addresses[host] = address;
  }
  bool PingHost(const QString& host, double& seconds, QString& address, CMessageSink& sink) override {
    {
      std::lock_guard lock(mutex);
      calls << host;
    }
    address.clear();
    {
      std::lock_guard lock(mutex);
      address = addresses.value(host);
    }
    if (address.isEmpty()) {
      sink.AppendError(QString("Unable to resolve host '%1' to an IP address.").arg(EchoText(host)));
      return false;
    }
    seconds = 0.0031;
    return true;
  }

private:
  mutable std::mutex mutex;
  QStringList calls;
};

// An FTP server that takes or refuses the login; it has nothing else to offer, so a test
// that gets past the login stops at the scratch directory, which needs a connected server.
struct FakeFtpConnection : CFtpConnection {
  FakeFtpConnection(bool accepts, int stallMs) : accepts(accepts), stallMs(stallMs) {}
  bool accepts;
  int stallMs;  // how long the login takes, deaf to any stop (as a wait we do not control)
  bool open = false;
  bool Open(const QString&, int, const QString&, const QString&, QString& detail) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(stallMs));
    open = accepts;
    if (!accepts)
      detail = "530 Login incorrect.";
    return accepts;
  }
  bool GetCurrentDirectory(QString&) override { return false; }
  bool SetCurrentDirectory(const QString&) override { return false; }
  bool RemoveFile(const QString&) override { return false; }
  Presence FilePresence(const QString&) override { return Presence::Unknown; }
  Transfer PutFile(const QString&, const QByteArray&, QString&) override { return Transfer::Failed; }
  Transfer GetFile(const QString&, QByteArray&, QString&) override { return Transfer::Failed; }
  QString LastErrorText() const override { return QString(); }
  QString ServerName() const override { return "ftphost"; }
  bool IsOpen() const override { return open; }
  void Close() override { open = false; }
};

QString ComputerName() {
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  return QString::fromLocal8Bit(name);
}

// The displayed state of any control, for the tables below.
QString TextOf(QWidget* w) {
  if (auto* b = qobject_cast<QAbstractButton*>(w)) return b->text();
  if (auto* e = qobject_cast<QLineEdit*>(w)) return e->text();
  if (auto* c = qobject_cast<QComboBox*>(w)) return c->currentText();
  if (auto* l = qobject_cast<QLabel*>(w)) return l->text();
  if (auto* p = qobject_cast<QPlainTextEdit*>(w)) return p->toPlainText();
  return QString();
}

QTreeWidgetItem* FindItem(QTreeWidget* tree, const QString& path) {
  return apptest::FindTreeItem(tree, path.split('/'));
}

}  // namespace

class MainDialogTest : public QObject {
  Q_OBJECT

  QTemporaryDir dir;
  QString settingsFile;
  std::unique_ptr<CProfile> profile;
  FakeSecretStore secrets;
  std::shared_ptr<FakePinger> pinger;
  std::shared_ptr<FakeNamingBrowser> naming;
  ArgumentVector arguments;
  std::atomic<bool> ftpAccepts{true};
  std::atomic<int> ftpStallMs{0};
  std::unique_ptr<CMainDialog> dialog;

  // A new dialog over the same settings file and stores, as a second run would see them.
  void Open() {
    dialog.reset();
    // The last run's writes are on disk before this one reads the file.
    profile.reset();
    profile = std::make_unique<CProfile>(std::make_unique<QSettings>(settingsFile, QSettings::IniFormat));
    dialog = std::make_unique<CMainDialog>(DialogServices{
        *profile, secrets, pinger, naming, arguments,
        [this] { return std::make_unique<FakeFtpConnection>(ftpAccepts.load(), ftpStallMs.load()); }});
  }
  // The FTP test with a server that takes the login or refuses it, to its end.
  void FtpTestWith(bool accepted) {
    ftpAccepts = accepted;
    dialog->RunFtpTest();
    QVERIFY(apptest::WaitIdle(*dialog));
  }
  void TypePassword(const QString& password) {
    if (Control<QCheckBox>(1036)->isChecked())
      Control<QCheckBox>(1036)->click();
    Control<QLineEdit>(1038)->setText(password);
    FocusOut(Control(1038));
  }
  template <typename T = QWidget>
  T* Control(int id) {
    T* w = FindControl<T>(dialog.get(), id);
    if (!w)
      qFatal("no control %d", id);
    return w;
  }
  // What the file holds once the profile's writer has written all it was handed.
  QVariant Stored(const QString& key) {
    if (profile && !profile->WaitUntilWritten())
      qWarning("the settings writer is still busy");
    QSettings raw(settingsFile, QSettings::IniFormat);
    return raw.value(key);
  }
  // One poller tick, and what it started, to its end.
  void Tick(void (CPollers::*tick)()) {
    (dialog->Pollers().*tick)();
    QVERIFY(apptest::WaitIdle(*dialog));
  }
  // The rows of a parts or assemblies list, each as "bin|name|part number|revision".
  QStringList Rows(int id) {
    QStringList rows;
    const QAbstractItemModel* list = Control<QTreeView>(id)->model();
    for (int i = 0; i < list->rowCount(); ++i) {
      QStringList cells;
      for (int c = 0; c < 4; ++c)
        cells << list->index(i, c).data().toString();
      rows << cells.join('|');
    }
    return rows;
  }
  QStringList ErrorLines() { return Control<QPlainTextEdit>(1006)->toPlainText().split('\n', Qt::SkipEmptyParts); }
  QStringList StatusLines() { return Control<QPlainTextEdit>(1017)->toPlainText().split('\n', Qt::SkipEmptyParts); }
  // What the status pane says about the secret store, without the FTP test's own lines.
  QStringList StoreLines() { return StatusLines().filter(QRegularExpression("secret store|keyring")); }
  void FocusOut(QWidget* w) {
    QFocusEvent out(QEvent::FocusOut);
    QApplication::sendEvent(w, &out);
  }

private slots:
  // Closing while the FTP test waits deaf to its stop: the window is gone within a second,
  // and the job, still running, ends into a network side that is still alive (the
  // sanitizer builds watch what it touches after the dialog was freed).
  void closingDuringAStalledFtpTest() {
    ftpStallMs = apptest::Scaled(1500);
    dialog->RunFtpTest();
    QTest::qWait(200);
    QElapsedTimer clock;
    clock.start();
    dialog.reset();
    QVERIFY2(clock.elapsed() < apptest::Scaled(1000), qPrintable(QString::number(clock.elapsed())));
    QTest::qWait(apptest::Scaled(2000));
  }

  void init() {
    settingsFile = dir.filePath(QString("%1.ini").arg(QTest::currentTestFunction()));
    QFile::remove(settingsFile);
    secrets = FakeSecretStore();
    pinger = std::make_shared<FakePinger>();
    naming = std::make_shared<FakeNamingBrowser>();
    arguments = ArgumentVector();
    ftpAccepts = true;
    ftpStallMs = 0;
    for (const char* w : {"varnexdiag", "-ORBInitRef", "NameService=corbaloc::127.0.0.1:1/NameService"})
      arguments.Add(w);
    Open();
  }
  void cleanup() {
    dialog.reset();
    profile.reset();
    // A read the dialog asked for may still run on the store's thread; the next test's
    // store is set up only once it is over.
    QTRY_COMPARE_WITH_TIMEOUT(CSecretStore::ReadsRunning(), 0, apptest::Scaled(10000));
  }

  void initialState_data() {
    QTest::addColumn<int>("id");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<int>("checked");  // -1: not a check box
    QTest::addColumn<QString>("text");
    const QString host = ComputerName();
    QTest::newRow("1000 host") << 1000 << true << -1 << host;
    QTest::newRow("1001 repository") << 1001 << true << -1 << "";
    QTest::newRow("1002 port") << 1002 << false << -1 << "1570";
    QTest::newRow("1003 ping result") << 1003 << true << -1 << "";
    QTest::newRow("1004 broker ping") << 1004 << true << -1 << "";
    QTest::newRow("1005 address") << 1005 << true << -1 << "";
    QTest::newRow("1006 errors") << 1006 << true << -1 << "";
    QTest::newRow("1009 active servers") << 1009 << false << -1 << "";
    QTest::newRow("1010 connect") << 1010 << false << -1 << "Connect to Selected Server";
    QTest::newRow("1012 disconnect") << 1012 << false << -1 << "Disconnect Server";
    QTest::newRow("1013 parts") << 1013 << true << -1 << "";
    QTest::newRow("1014 projects") << 1014 << false << -1 << "";
    QTest::newRow("1015 assemblies") << 1015 << true << -1 << "";
    QTest::newRow("1016 close server") << 1016 << false << -1 << "Close Varnex Server";
    QTest::newRow("1017 status") << 1017 << true << -1 << "";
    QTest::newRow("1021 ping box") << 1021 << true << 1 << "";
    QTest::newRow("1022 broker ping box") << 1022 << false << 1 << "";
    QTest::newRow("1023 repository box") << 1023 << true << 1 << "";
    QTest::newRow("1024 active servers box") << 1024 << false << 1 << "";
    QTest::newRow("1029 run") << 1029 << true << -1 << "Run!";
    QTest::newRow("1030 IIOP") << 1030 << false << 1 << "Use IIOP Orbix Communications";
    QTest::newRow("1036 anonymous") << 1036 << true << 1 << "Anonymous login";
    QTest::newRow("1037 user") << 1037 << false << -1 << "";
    QTest::newRow("1038 password") << 1038 << false << -1 << "";
    QTest::newRow("1039 test FTP") << 1039 << false << -1 << "Test Connection";
    QTest::newRow("1044 server info") << 1044 << true << -1 << "";
    QTest::newRow("1045 server label") << 1045 << true << -1 << "(No server selected)";
    QTest::newRow("1047 translate") << 1047 << false << -1 << "Translate Part";
    QTest::newRow("1048 server name") << 1048 << false << -1 << "";
    QTest::newRow("1049 create") << 1049 << false << -1 << "Create";
    QTest::newRow("1050 launch command") << 1050 << false << -1 << "";
    QTest::newRow("1051 delete") << 1051 << false << -1 << "Delete Selected Server";
  }
  void initialState() {
    QFETCH(int, id);
    QFETCH(bool, enabled);
    QFETCH(int, checked);
    QFETCH(QString, text);
    QWidget* w = Control(id);
    QCOMPARE(w->isEnabled(), enabled);
    QCOMPARE(TextOf(w), text);
    if (checked >= 0)
      QCOMPARE(qobject_cast<QAbstractButton*>(w)->isChecked(), checked == 1);
  }

  void dialogFrame() {
    QCOMPARE(dialog->windowTitle(), QString("Pelldrin Utility"));
    const auto buttons = dialog->findChildren<QPushButton*>();
    // The template's eight, and a Stop button for each network thread.
    QCOMPARE(buttons.size(), 11);
    for (QPushButton* b : buttons)
      QVERIFY2(!b->isDefault() && !b->autoDefault(), qPrintable(b->objectName()));
    for (const char* name : {"stop.ping", "stop.naming", "stop.server"})
      QVERIFY2(!dialog->findChild<QPushButton*>(name)->isVisible(), name);
    QVERIFY(apptest::WaitIdle(*dialog));
    QAbstractItemModel* parts = Control<QTreeView>(1013)->model();
    QCOMPARE(parts->headerData(0, Qt::Horizontal).toString(), QString("Bin"));
    QCOMPARE(parts->headerData(3, Qt::Horizontal).toString(), QString("Revision"));
    QCOMPARE(Control<QTreeView>(1015)->model()->columnCount(), 4);
    QCOMPARE(naming->initializeCalls, 1);
    QCOMPARE(naming->initializeArgumentCount, 3);
    // The layout is wider than high, in the template's 617 by 449 proportion; the window
    // starts at its size, or at the screen's when that is smaller.
    const QSize layout = dialog->findChild<CFluidArea*>("content")->LayoutSize();
    const double ratio = double(layout.width()) / layout.height();
    QVERIFY2(ratio > 1.1 && ratio < 2.2, qPrintable(QString::number(ratio)));
    const QSize screen = QGuiApplication::primaryScreen()->availableGeometry().size();
    QCOMPARE(dialog->size(), layout.boundedTo(screen));
  }

  void buttonRules_data() {
    QTest::addColumn<bool>("selected");
    QTest::addColumn<bool>("connected");
    QTest::addColumn<bool>("partRow");
    QTest::addColumn<QList<bool>>("expected");  // 1010, 1012, 1016, 1039, 1047
    QTest::newRow("nothing") << false << false << false << QList<bool>{false, false, false, false, false};
    QTest::newRow("server selected") << true << false << false << QList<bool>{true, false, false, false, false};
    QTest::newRow("connected, selected") << true << true << false << QList<bool>{false, true, true, true, false};
    QTest::newRow("connected, none selected") << false << true << false << QList<bool>{false, true, true, true, false};
    // A part row without a connection is a lost server's, greyed: it cannot be translated.
    QTest::newRow("part row selected") << false << false << true << QList<bool>{false, false, false, false, false};
    QTest::newRow("all") << true << true << true << QList<bool>{false, true, true, true, true};
  }
  void buttonRules() {
    QFETCH(bool, selected);
    QFETCH(bool, connected);
    QFETCH(bool, partRow);
    QFETCH(QList<bool>, expected);
    dialog->SetSelectedServer(selected ? NamingPath{{"a", ""}, {"srv", ""}} : NamingPath{});
    dialog->ServerPane().SetConnectedState(connected);
    if (partRow) {
      auto* parts = Control<QTreeView>(1013);
      dialog->ServerPane().PartsModel().Append({{"bin", "part", "1", "A"}});
      parts->selectionModel()->select(parts->model()->index(0, 0),
                                      QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    }
    dialog->UpdateButtons(false);
    const int ids[] = {1010, 1012, 1016, 1039, 1047};
    for (int i = 0; i < 5; ++i)
      QVERIFY2(Control(ids[i])->isEnabled() == expected[i], qPrintable(QString::number(ids[i])));
    // Busy: nothing starts another server action, but Disconnect stays at hand to stop it.
    dialog->UpdateButtons(true);
    for (int id : ids)
      QVERIFY2(Control(id)->isEnabled() == (id == 1012 && connected), qPrintable(QString::number(id)));
  }

  // The pane fed as its server jobs would feed it, without a server: batches of rows reach
  // only the list of the item still selected, "*" rows are counted and not shown, and a
  // listing kept whole is shown again as it streamed in, without asking the server.
  void streamedRowsReachTheSelectedItemOnly() {
    CServerPane& pane = dialog->ServerPane();
    auto* projects = Control<QTreeView>(1014);
    pane.SetConnectedState(true);
    pane.ShowProjects(true, {"P", "Q"});
    QVERIFY(projects->isEnabled());
    pane.OnProjectOpened("P", true, {"M", "N"}, true, {"M"});
    QVERIFY(projects->isExpanded(apptest::FindTreeIndex(projects, {"P"})));
    const QModelIndex project = apptest::FindTreeIndex(projects, {"P"});
    auto child = [&](int row) { return projects->model()->index(row, 0, project); };
    // Not listed from a server (there is none): the listing fails and says so.
    projects->setCurrentIndex(child(0));
    QVERIFY(apptest::WaitIdle(*dialog));

    const ItemRowArray first{{"B", "one", "1", "A"}, {"*", "hidden", "2", "A"}};
    const ItemRowArray second{{"B", "two", "3", "B"}, {"*", "hidden too", "4", "B"}, {"C", "three", "5", "C"}};
    pane.OnRowsArrived("P", "N", false, true, first);  // another model file
    pane.OnRowsArrived("P", "M", true, true, first);   // the library of the same name
    pane.OnRowsArrived("Q", "M", false, true, first);  // another project
    QCOMPARE(Rows(1013), QStringList());
    pane.OnRowsArrived("P", "M", false, true, first);
    pane.OnRowsArrived("P", "M", false, true, second);
    pane.OnRowsArrived("P", "M", false, false, {{"B", "whole", "9", "Z"}});
    const QStringList parts{"B|one|1|A", "B|two|3|B", "C|three|5|C"};
    QCOMPARE(Rows(1013), parts);
    QCOMPARE(Rows(1015), QStringList{"B|whole|9|Z"});
    QCOMPARE(pane.PartsModel().TotalRows(), 5);

    // The whole listing, as the server's record: the streamed rows stay, and are kept.
    ModelFileRecord record{"M", false, first + second, {{"B", "whole", "9", "Z"}}};
    pane.OnItemsFetched("P", record, true, true);
    QVERIFY(CProjectsModel::IsLoaded(child(0)));
    QVERIFY(!CProjectsModel::IsLoaded(child(2)));
    const ItemListing streamed = pane.PartsModel().Listing();

    // Away and back: shown from what was kept, no job started, the same rows and widths.
    projects->setCurrentIndex(project);
    QVERIFY(apptest::WaitIdle(*dialog));
    QCOMPARE(Rows(1013), QStringList());
    projects->setCurrentIndex(child(0));
    QVERIFY(dialog->JobsIdle());
    QVERIFY(!dialog->ServerActivity().IsActive());
    QCOMPARE(Rows(1013), parts);
    QCOMPARE(Rows(1015), QStringList{"B|whole|9|Z"});
    QCOMPARE(pane.PartsModel().Listing().rows.Chunks().constData(), streamed.rows.Chunks().constData());
    QCOMPARE(pane.PartsModel().Listing().widest, streamed.widest);

    // Disconnected: the tree, the lists and what was kept are emptied.
    pane.SetConnectedState(false);
    pane.ShowProjects(false, {});
    QCOMPARE(projects->model()->rowCount(), 0);
    QVERIFY(!projects->isEnabled());
    QCOMPARE(Rows(1013), QStringList());
  }

  // A large listing that completes while its item is not on screen is kept at once (its
  // item marked loaded) and measured a slice at a time; one on screen whose rows did not
  // stream in shows them all at once and is measured the same way. Either way, selected
  // before or after its measuring is done, it shows every row at once, asks the server
  // nothing, and ends with the widths of the same rows streamed in while selected.
  void unseenListingIsKeptAsStreamed_data() {
    QTest::addColumn<int>("count");
    QTest::addColumn<QString>("when");
    const int many = 3 * static_cast<int>(CServerPane::kMeasuredPerPass) + 7;
    QTest::newRow("a few, selected after") << 5 << "after";
    QTest::newRow("many, selected after") << many << "after";
    QTest::newRow("many, selected at once") << many << "at once";
    QTest::newRow("many, on screen, none streamed") << many << "on screen";
  }
  void unseenListingIsKeptAsStreamed() {
    QFETCH(int, count);
    QFETCH(QString, when);
    CServerPane& pane = dialog->ServerPane();
    auto* projects = Control<QTreeView>(1014);
    auto* partsList = Control<QTreeView>(1013);
    pane.SetConnectedState(true);
    pane.ShowProjects(true, {"P"});
    pane.OnProjectOpened("P", true, {"M", "N", "O"}, true, {});
    const QModelIndex project = apptest::FindTreeIndex(projects, {"P"});
    auto child = [&](int row) { return projects->model()->index(row, 0, project); };
    // The widest name late, past the first slices; "*" rows here and there.
    ItemRowArray parts;
    for (int i = 0; i < count; ++i)
      parts.push_back({i % 97 == 3 ? "*" : QString("B%1").arg(i / 500), i == count - 2 ? "the widest name, at the end" : QString("part %1").arg(i),
                       QString::number(i), "A"});
    const ItemRowArray assemblies{{"B", "assembly", "1", "A"}, {"*", "hidden", "2", "A"}};
    auto expected = [](const ItemRowArray& rows) {
      QStringList shown;
      for (const ItemRow& r : rows)
        if (r.bin != "*")
          shown << QStringList{r.bin, r.name, r.partNumber, r.revision}.join('|');
      return shown;
    };

    // M streams in while selected (no server: its own job fails at once).
    projects->setCurrentIndex(child(0));
    QVERIFY(apptest::WaitIdle(*dialog));
    for (qsizetype at = 0; at < parts.size(); at += 500)
      pane.OnRowsArrived("P", "M", false, true, parts.mid(at, 500));
    pane.OnRowsArrived("P", "M", false, false, assemblies);
    pane.OnItemsFetched("P", ModelFileRecord{"M", false, parts, assemblies}, true, true);
    const ItemListing streamed = pane.PartsModel().Listing();
    QVector<int> streamedWidths;
    for (int c = 0; c < 4; ++c)
      streamedWidths << partsList->columnWidth(c);

    // N completes while O is selected, or while N itself is selected with nothing streamed.
    projects->setCurrentIndex(child(when == "on screen" ? 1 : 2));
    QVERIFY(apptest::WaitIdle(*dialog));
    pane.OnItemsFetched("P", ModelFileRecord{"N", false, parts, assemblies}, true, true);
    QVERIFY(CProjectsModel::IsLoaded(child(1)));
    if (when == "after")
      QTRY_VERIFY_WITH_TIMEOUT(pane.ListingsIdle(), apptest::Scaled(30000));
    if (when != "on screen")
      projects->setCurrentIndex(child(1));
    // Every row at once, from what was kept: no job, the lists as streamed.
    QVERIFY(dialog->JobsIdle());
    QVERIFY(!dialog->ServerActivity().IsActive());
    QCOMPARE(Rows(1013), expected(parts));
    QCOMPARE(Rows(1015), expected(assemblies));
    QCOMPARE(pane.PartsModel().Listing().Measuring(), when != "after" && count > CServerPane::kMeasuredPerPass);
    QTRY_VERIFY_WITH_TIMEOUT(pane.ListingsIdle(), apptest::Scaled(30000));
    QCOMPARE(pane.PartsModel().Listing().widest, streamed.widest);
    QCOMPARE(pane.AssembliesModel().Listing().widest, pane.AssembliesModel().Measured(assemblies).widest);
    for (int c = 0; c < 4; ++c)
      QCOMPARE(partsList->columnWidth(c), streamedWidths[c]);
    QCOMPARE(Rows(1013), expected(parts));

    // Away and back: the kept listing, measured whole, shared with the list again.
    projects->setCurrentIndex(child(2));
    QVERIFY(apptest::WaitIdle(*dialog));
    projects->setCurrentIndex(child(1));
    QVERIFY(dialog->JobsIdle());
    QVERIFY(!pane.PartsModel().Listing().Measuring());
    QCOMPARE(pane.PartsModel().Listing().widest, streamed.widest);
  }

  // A disconnect while listings are measured, or after, lets go of every row the pane held,
  // on the releasing thread: the server's arrays end with no other holder, and nothing is
  // left to measure. The same when the window closes instead.
  void disconnectLeavesNothingBehind_data() {
    QTest::addColumn<bool>("measuredFirst");
    QTest::addColumn<bool>("close");
    QTest::newRow("while measured") << false << false;
    QTest::newRow("measured first") << true << false;
    QTest::newRow("window closed while measured") << false << true;
  }
  void disconnectLeavesNothingBehind() {
    QFETCH(bool, measuredFirst);
    QFETCH(bool, close);
    CServerPane& pane = dialog->ServerPane();
    auto* projects = Control<QTreeView>(1014);
    pane.SetConnectedState(true);
    pane.ShowProjects(true, {"P"});
    pane.OnProjectOpened("P", true, {"M", "N", "O"}, true, {});
    const QModelIndex project = apptest::FindTreeIndex(projects, {"P"});
    auto child = [&](int row) { return projects->model()->index(row, 0, project); };
    auto rows = [](const QString& stem) {
      ItemRowArray made;
      for (int i = 0; i < 4 * CServerPane::kMeasuredPerPass; ++i)
        made.push_back({i % 50 == 0 ? "*" : "B", QString("%1 %2").arg(stem).arg(i), QString::number(i), "A"});
      return made;
    };
    const ItemRowArray n = rows("n"), o = rows("o"), m = rows("m");
    projects->setCurrentIndex(child(2));
    QVERIFY(apptest::WaitIdle(*dialog));
    // N kept unseen; O kept and on screen (its rows did not stream in); then, measured first,
    // M streamed while selected and failed: not kept, but shown.
    pane.OnItemsFetched("P", ModelFileRecord{"N", false, n, {}}, true, true);
    pane.OnItemsFetched("P", ModelFileRecord{"O", false, o, {}}, true, true);
    QVERIFY(pane.PartsModel().Listing().Measuring());
    if (measuredFirst) {
      QTRY_VERIFY_WITH_TIMEOUT(pane.ListingsIdle(), apptest::Scaled(30000));
      projects->setCurrentIndex(child(0));
      QVERIFY(apptest::WaitIdle(*dialog));
      pane.OnRowsArrived("P", "M", false, true, m);
      pane.OnItemsFetched("P", ModelFileRecord{"M", false, m, {}}, false, false);
      QCOMPARE(pane.PartsModel().TotalRows(), m.size());
    }
    for (const ItemRowArray* array : {&n, &o, &m})
      QVERIFY(!array->isDetached() || array == &m);

    if (close) {
      dialog.reset();
    } else {
      pane.SetConnectedState(false);
      pane.ShowProjects(false, {});
      QCOMPARE(Rows(1013), QStringList());
      QTRY_VERIFY_WITH_TIMEOUT(pane.ListingsIdle(), apptest::Scaled(10000));
    }
    // Nothing but the test holds the server's arrays, and the rows streamed are gone too.
    for (const ItemRowArray* array : {&n, &o, &m})
      QTRY_VERIFY_WITH_TIMEOUT(array->isDetached(), apptest::Scaled(10000));
    QVERIFY(m.front().name.isDetached());
    if (!close) {
      // Nothing is measured after: the event loop runs on with nothing to do.
      QTest::qWait(50);
      QVERIFY(pane.ListingsIdle());
      QCOMPARE(pane.PartsModel().TotalRows(), 0);
    }
  }

  // A binding's name is its own, whatever it holds: one with a "/" is connected to by that
  // name, and a new server is offered in its context.
  void serverNamedWithASlash() {
    const int a = naming->BindContext(0, "a");
    naming->BindServer(a, "cad/01");
    Tick(&CPollers::OnNamingWalkTick);
    auto* tree = Control<QTreeWidget>(1001);
    tree->setCurrentItem(apptest::FindTreeItem(tree, {"a", "cad/01"}));
    QCOMPARE(TextOf(Control(1045)), QString("a/cad/01:"));
    QCOMPARE(TextOf(Control(1048)), QString("a/TempServer"));
    QVERIFY(Control(1010)->isEnabled());
    Control<QPushButton>(1010)->click();
    QVERIFY2(dialog->ServerActivity().Text().startsWith("Connecting to 'cad/01' on "),
             qPrintable(dialog->ServerActivity().Text()));
    dialog->ServerPane().StopServerJobs();
    QVERIFY(apptest::WaitIdle(*dialog));
  }

  void serverSelectionFromTheTree() {
    const int a = naming->BindContext(0, "a");
    const int b = naming->BindContext(a, "b");
    naming->BindServer(b, "srv");
    naming->BindServer(0, "solo");
    Tick(&CPollers::OnNamingWalkTick);
    auto* tree = Control<QTreeWidget>(1001);

    tree->setCurrentItem(FindItem(tree, "a/b/srv"));
    QCOMPARE(dialog->GetSelectedServer(), QString("a/b/srv"));
    QCOMPARE(TextOf(Control(1045)), QString("a/b/srv:"));
    QCOMPARE(TextOf(Control(1048)), QString("a/b/TempServer"));
    // The information pane shows the step at once, with what the window knows, and fills
    // once the binding was looked up (the fake browser cannot: it says so).
    QCOMPARE(TextOf(Control(1044)).split('\n').value(0), QString("Getting server information..."));
    QVERIFY(TextOf(Control(1044)).contains("Session in this window: none"));
    QTRY_VERIFY2_WITH_TIMEOUT(TextOf(Control(1044)).contains("Reference: not read (at "), qPrintable(TextOf(Control(1044))),
                              apptest::Scaled(5000));
    QVERIFY(!TextOf(Control(1044)).contains("Getting server information..."));
    QCOMPARE(TextOf(Control(1050)), QString());
    QVERIFY(Control(1010)->isEnabled());
    QVERIFY(tree->isEnabled());
    QVERIFY(!Control(1049)->isEnabled());
    QVERIFY(!Control(1051)->isEnabled());

    // A context after a server: no selection, but the panel still shows the server, as it
    // was when it was left.
    tree->setCurrentItem(FindItem(tree, "a"));
    QCOMPARE(dialog->GetSelectedServer(), QString());
    QVERIFY(!Control(1010)->isEnabled());
    QCOMPARE(TextOf(Control(1045)), QString("a/b/srv:"));
    QVERIFY(TextOf(Control(1044)).contains("Not updated since "));

    // A binding whose check failed says it does not answer, and since when, at once.
    naming->BindServer(b, "gone", true);
    Tick(&CPollers::OnNamingWalkTick);
    tree->setCurrentItem(FindItem(tree, "a/b/gone"));
    QVERIFY2(TextOf(Control(1044)).contains("Answers: no, since "), qPrintable(TextOf(Control(1044))));
    QVERIFY(TextOf(Control(1044)).contains("Naming walk's check: failed since "));

    tree->setCurrentItem(FindItem(tree, "solo"));
    QCOMPARE(TextOf(Control(1048)), QString("TempServer"));
  }

  // Moving onto a server with the arrow keys leaves the keyboard focus in the tree: the
  // next Space toggles nothing else (Anonymous login follows the tree in the tab order).
  void selectingAServerByKeyKeepsTheFocus() {
    naming->BindServer(0, "first");
    naming->BindServer(0, "second");
    Tick(&CPollers::OnNamingWalkTick);
    dialog->show();
    QVERIFY(QTest::qWaitForWindowExposed(dialog.get()));
    auto* tree = Control<QTreeWidget>(1001);
    tree->setFocus();
    tree->setCurrentItem(FindItem(tree, "first"));
    QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(tree));
    const bool anonymous = Control<QCheckBox>(1036)->isChecked();
    QTest::keyClick(tree, Qt::Key_Down);
    QCOMPARE(dialog->GetSelectedServer(), QString("second"));
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(tree));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    QCOMPARE(Control<QCheckBox>(1036)->isChecked(), anonymous);
  }

  void connectedKeepsConnectDisabled() {
    naming->BindServer(0, "srv");
    Tick(&CPollers::OnNamingWalkTick);
    dialog->ServerPane().SetConnectedState(true);
    auto* tree = Control<QTreeWidget>(1001);
    tree->setCurrentItem(FindItem(tree, "srv"));
    QCOMPARE(dialog->GetSelectedServer(), QString("srv"));
    QVERIFY(!Control(1010)->isEnabled());
    QVERIFY(Control(1012)->isEnabled());
  }

  void selectedBindingThatLeavesClearsTheSelection() {
    const int ctx = naming->BindContext(0, "ctx");
    naming->BindServer(ctx, "srv");
    naming->BindServer(ctx, "other");
    Tick(&CPollers::OnNamingWalkTick);
    auto* tree = Control<QTreeWidget>(1001);
    tree->setCurrentItem(FindItem(tree, "ctx/srv"));
    QCOMPARE(dialog->GetSelectedServer(), QString("ctx/srv"));
    naming->BindServer(ctx, "added");
    Tick(&CPollers::OnNamingWalkTick);
    QCOMPARE(dialog->GetSelectedServer(), QString("ctx/srv"));  // kept between ticks
    naming->Unbind(ctx, "srv");
    Tick(&CPollers::OnNamingWalkTick);
    // The selection moves off the deleted item, and the dialog follows the tree.
    QVERIFY(!FindItem(tree, "ctx/srv"));
    QVERIFY(dialog->GetSelectedServer() != "ctx/srv");
    const QList<QTreeWidgetItem*> selected = tree->selectedItems();
    const bool serverSelected = !selected.isEmpty() && selected.first()->parent();
    QCOMPARE(dialog->GetSelectedServer(), serverSelected ? "ctx/" + selected.first()->text(0) : QString());
    QCOMPARE(Control(1010)->isEnabled(), serverSelected);
    QVERIFY(FindItem(tree, "ctx/added"));

    // With nothing left to move to, the selection empties.
    tree->setCurrentItem(FindItem(tree, "ctx/other"));
    naming->Unbind(0, "ctx");
    Tick(&CPollers::OnNamingWalkTick);
    QCOMPARE(tree->topLevelItemCount(), 0);
    QCOMPARE(dialog->GetSelectedServer(), QString());
    QVERIFY(!Control(1010)->isEnabled());
  }

  // A walk that finds the service as it was leaves the tree alone: the same items, and not
  // one signal of change from its model. What changes is applied, and only that; after a
  // new host, and after a walk that was stopped, the whole tree is filled anew.
  void unchangedWalkLeavesTheTreeAlone() {
    const int farm = naming->BindContext(naming->BindContext(0, "kor"), "farm");
    for (int i = 0; i < 130; ++i)  // listed in several batches
      naming->BindServer(farm, "S" + std::to_string(i), i == 7);
    const int inner = naming->BindContext(farm, "inner");
    naming->BindServer(inner, "deep");
    naming->BindServer(0, "top");
    auto* tree = Control<QTreeWidget>(1001);
    auto items = [tree] {
      std::vector<QTreeWidgetItem*> all;
      for (QTreeWidgetItemIterator it(tree); *it; ++it)
        all.push_back(*it);
      return all;
    };
    int changes = 0;
    QAbstractItemModel* model = tree->model();
    QObject watch;  // the connections end with the test function
    connect(model, &QAbstractItemModel::rowsInserted, &watch, [&changes] { ++changes; });
    connect(model, &QAbstractItemModel::rowsRemoved, &watch, [&changes] { ++changes; });
    connect(model, &QAbstractItemModel::rowsMoved, &watch, [&changes] { ++changes; });
    connect(model, &QAbstractItemModel::dataChanged, &watch, [&changes] { ++changes; });
    connect(model, &QAbstractItemModel::layoutChanged, &watch, [&changes] { ++changes; });
    connect(model, &QAbstractItemModel::modelReset, &watch, [&changes] { ++changes; });
    auto shown = [&](const QString& path) { return FindItem(tree, path) != nullptr; };

    Tick(&CPollers::OnNamingWalkTick);
    const std::vector<QTreeWidgetItem*> first = items();
    QCOMPARE(static_cast<int>(first.size()), 2 + 130 + 1 + 1 + 1);
    QVERIFY(CNamingTree::IsDeadServer(FindItem(tree, "kor/farm/S7")));
    QVERIFY(changes > 0);

    for (int walk = 0; walk < 3; ++walk) {
      changes = 0;
      Tick(&CPollers::OnNamingWalkTick);
      QCOMPARE(changes, 0);
      QVERIFY(items() == first);
    }

    // A binding gone deep down, one added and one dead no more: applied, the rest kept.
    QTreeWidgetItem* kept = FindItem(tree, "kor/farm/S100");
    naming->Unbind(inner, "deep");
    naming->BindServer(inner, "new");
    naming->SetStale(farm, "S7", false);
    Tick(&CPollers::OnNamingWalkTick);
    QVERIFY(!shown("kor/farm/inner/deep"));
    QVERIFY(shown("kor/farm/inner/new"));
    QVERIFY(!CNamingTree::IsDeadServer(FindItem(tree, "kor/farm/S7")));
    QCOMPARE(FindItem(tree, "kor/farm/S100"), kept);
    changes = 0;
    Tick(&CPollers::OnNamingWalkTick);
    QCOMPARE(changes, 0);

    // A change in a later batch of the large context, its earlier batches as they were.
    naming->Unbind(farm, "S120");
    naming->BindServer(farm, "S120b");
    Tick(&CPollers::OnNamingWalkTick);
    QVERIFY(!shown("kor/farm/S120"));
    QVERIFY(shown("kor/farm/S120b"));
    QCOMPARE(FindItem(tree, "kor/farm/S100"), kept);
    changes = 0;
    Tick(&CPollers::OnNamingWalkTick);
    QCOMPARE(changes, 0);

    // A context that goes and comes back is listed whole again, though its listing is as
    // it was: its items are new ones.
    naming->Unbind(farm, "inner");
    Tick(&CPollers::OnNamingWalkTick);
    QVERIFY(!shown("kor/farm/inner"));
    naming->BindExistingContext(farm, "inner", inner);
    Tick(&CPollers::OnNamingWalkTick);
    QVERIFY(shown("kor/farm/inner/new"));

    // A new host empties the tree; the next walk fills all of it.
    Control<QComboBox>(1000)->setEditText("elsewhere");
    Tick(&CPollers::OnNamingWalkTick);
    QCOMPARE(static_cast<int>(items().size()), 2 + 130 + 1 + 1 + 1);
    QVERIFY(shown("kor/farm/inner/new"));

    // A walk stopped before the window ran what it sent: what it sent was dropped, and the
    // next walk does not count on it.
    naming->BindServer(0, "late");
    naming->listDelay = std::chrono::milliseconds(100);
    dialog->Pollers().OnNamingWalkTick();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the root is listed meanwhile
    dialog->Pollers().OnStopWalk();
    QVERIFY(apptest::WaitIdle(*dialog));
    naming->listDelay = std::chrono::milliseconds(0);
    Control<QCheckBox>(1023)->setChecked(true);
    Tick(&CPollers::OnNamingWalkTick);
    QCOMPARE(static_cast<int>(items().size()), 2 + 130 + 1 + 1 + 1 + 1);
    QVERIFY(shown("kor/farm/S129"));
    QVERIFY(shown("late"));
  }

  // An outage keeps the tree as last listed, greyed, with its expansion, selection and
  // dead-binding marks; one line says when it began and one when it ended, however many
  // tries fail between; the service answering again refreshes the tree in place.
  void stoppedServiceKeepsTheTreeStale() {
    const int ctx = naming->BindContext(0, "ctx");
    naming->BindServer(ctx, "srv");
    naming->BindServer(ctx, "dead", /*stale=*/true);
    Tick(&CPollers::OnNamingWalkTick);
    auto* tree = Control<QTreeWidget>(1001);
    QTreeWidgetItem* context = FindItem(tree, "ctx");
    QVERIFY(context);
    context->setExpanded(true);
    tree->setCurrentItem(FindItem(tree, "ctx/srv"));
    QVERIFY(CNamingTree::IsDeadServer(FindItem(tree, "ctx/dead")));
    const QStringList errorsBefore = ErrorLines();
    const QStringList statusBefore = StatusLines();
    const QPalette normal = tree->palette();

    naming->stopped = true;
    Tick(&CPollers::OnNamingWalkTick);
    const auto kept = [&] {
      QTreeWidgetItem* srv = FindItem(tree, "ctx/srv");
      return FindItem(tree, "ctx") == context && context->isExpanded() && srv && tree->currentItem() == srv &&
             CNamingTree::IsDeadServer(FindItem(tree, "ctx/dead"));
    };
    QVERIFY(kept());
    QVERIFY(dialog->Pollers().NamingOutage());
    QVERIFY(dialog->Pollers().NamingTree().IsStale());
    QVERIFY(tree->palette().color(QPalette::Active, QPalette::Text) != normal.color(QPalette::Active, QPalette::Text));
    QVERIFY2(tree->toolTip().startsWith("The naming service has not answered since "), qPrintable(tree->toolTip()));
    QVERIFY2(tree->toolTip().contains("(cannot connect); the tree is as listed at "), qPrintable(tree->toolTip()));
    QStringList reported = ErrorLines().mid(errorsBefore.size());
    QCOMPARE(reported.size(), 1);
    QVERIFY2(reported.first().startsWith("The naming service could not be listed at "), qPrintable(reported.first()));
    QVERIFY2(reported.first().contains(" (cannot connect): Exception error in ListOrbixServers(). CORBA::TRANSIENT "
                                       "minor: connect failed; the tree stays as listed at "),
             qPrintable(reported.first()));
    QCOMPARE(dialog->Pollers().NamingTree().IsStale(), true);
    const std::size_t asked = naming->listed.size();
    Tick(&CPollers::OnNamingWalkTick);
    Tick(&CPollers::OnNamingWalkTick);
    QCOMPARE(naming->listed.size(), asked);
    // Tried again after its back-off, quietly while it lasts.
    QTest::qWait(1100);
    Tick(&CPollers::OnNamingWalkTick);
    QVERIFY(naming->listed.size() > asked);
    QCOMPARE(ErrorLines().mid(errorsBefore.size()), reported);
    QVERIFY(kept());

    // Back: the tree is refreshed in place, and one line says so.
    naming->Unbind(ctx, "srv");
    naming->BindServer(ctx, "new");
    naming->stopped = false;
    QTest::qWait(2100);
    Tick(&CPollers::OnNamingWalkTick);
    QCOMPARE(FindItem(tree, "ctx"), context);
    QVERIFY(context->isExpanded());
    QVERIFY(!FindItem(tree, "ctx/srv"));
    QVERIFY(FindItem(tree, "ctx/new"));
    QVERIFY(CNamingTree::IsDeadServer(FindItem(tree, "ctx/dead")));
    QVERIFY(!dialog->Pollers().NamingOutage());
    QVERIFY(!dialog->Pollers().NamingTree().IsStale());
    // The tree's own tooltip is back in place of the note.
    QCOMPARE(tree->toolTip(), dialog->Tips().EnabledTip(tree));
    QCOMPARE(tree->palette().color(QPalette::Active, QPalette::Text), normal.color(QPalette::Active, QPalette::Text));
    const QStringList status = StatusLines().mid(statusBefore.size());
    QCOMPARE(status.size(), 1);
    QVERIFY2(status.first().startsWith("The naming service answers again ("), qPrintable(status.first()));
    QCOMPARE(ErrorLines().mid(errorsBefore.size()), reported);

    // A second outage is news again.
    naming->stopped = true;
    Tick(&CPollers::OnNamingWalkTick);
    QCOMPARE(ErrorLines().size(), errorsBefore.size() + 2);
    // A change of host rebuilds the tree from scratch.
    naming->stopped = false;
    Control<QComboBox>(1000)->setEditText("elsewhere");
    Tick(&CPollers::OnNamingWalkTick);
    QCOMPARE(tree->topLevelItemCount(), 1);
  }

  // An outage that goes on failing another way says so, once for each change, and the grey
  // tree's note follows the latest kind.
  void outageChangingItsKindIsSaidOnceEach() {
    using namespace std::chrono_literals;
    dialog->Pollers().SetNamingRetry(10ms, 10ms);
    naming->BindServer(0, "srv");
    Tick(&CPollers::OnNamingWalkTick);
    const QStringList before = ErrorLines();
    auto* tree = Control<QTreeWidget>(1001);
    // Each try after the back-off has passed.
    const auto tryAgain = [&] {
      QTest::qWait(30);
      Tick(&CPollers::OnNamingWalkTick);
      return ErrorLines().mid(before.size());
    };
    naming->stopped = true;
    QCOMPARE(tryAgain().size(), 1);
    QVERIFY2(tree->toolTip().contains("(cannot connect); the tree is as listed at "), qPrintable(tree->toolTip()));
    naming->stoppedSilent = true;
    QStringList lines = tryAgain();
    QCOMPARE(lines.size(), 2);
    QVERIFY2(QRegularExpression("^The naming service still cannot be listed at \\d\\d:\\d\\d:\\d\\d, now with another "
                                "failure \\(no answer in time\\): Exception error in ListOrbixServers\\(\\)\\. "
                                "CORBA::TIMEOUT minor: no reply; trying again\\.$")
                 .match(lines.last())
                 .hasMatch(),
             qPrintable(lines.last()));
    QVERIFY2(tree->toolTip().contains("(no answer in time); the tree is as listed at "), qPrintable(tree->toolTip()));
    QVERIFY2(dialog->NamingActivity().Text().contains("(no answer in time)"), qPrintable(dialog->NamingActivity().Text()));
    QCOMPARE(tryAgain().size(), 2);
    naming->stoppedSilent = false;
    lines = tryAgain();
    QCOMPARE(lines.size(), 3);
    QVERIFY2(lines.last().contains("now with another failure (cannot connect)"), qPrintable(lines.last()));
    QVERIFY2(tree->toolTip().contains("(cannot connect)"), qPrintable(tree->toolTip()));
    QCOMPARE(tryAgain().size(), 3);
    // Its end is one line, as ever.
    const int statusBefore = StatusLines().size();
    naming->stopped = false;
    QCOMPARE(tryAgain().size(), 3);
    QCOMPARE(StatusLines().mid(statusBefore).filter("answers again").size(), 1);
    QVERIFY(!dialog->Pollers().NamingOutage());
  }

  // A naming service without kor/varnex4, or without the host's context in it, is said so
  // after the first walk that shows it, once while it lasts, in the error pane; its coming
  // is one status line.
  void missingVarnexContextIsSaidOnce() {
    Control<QComboBox>(1000)->setEditText("127.0.0.1");
    naming->BindServer(0, "other");
    const auto walk = [&](int times = 1) {
      const int before = ErrorLines().size();
      for (int i = 0; i < times; ++i)
        Tick(&CPollers::OnNamingWalkTick);
      return ErrorLines().mid(before);
    };
    const QString notTheSite = ". No server has registered with it yet, or it is not the naming service the site uses.";
    QCOMPARE(walk(3), QStringList{"The naming service holds no 'kor/varnex4': its root has no context 'kor'" + notTheSite});
    const int kor = naming->BindContext(0, "kor");
    QCOMPARE(walk(3), QStringList{"The naming service holds no 'kor/varnex4': 'kor' has no context 'varnex4'" + notTheSite});
    naming->Unbind(0, "kor");
    naming->BindServer(0, "kor");
    QCOMPARE(walk(2),
             QStringList{"The naming service holds no 'kor/varnex4': 'kor' is bound, but not as a naming context" +
                         notTheSite});
    naming->Unbind(0, "kor");
    const int kor2 = naming->BindContext(0, "kor");
    (void)kor;
    const int varnex = naming->BindContext(kor2, "varnex4");
    naming->BindContext(varnex, "another-host");
    const std::optional<std::string> local = HostContextOf("127.0.0.1");
    QVERIFY(local);
    QCOMPARE(walk(3), QStringList{QString("No server of the host '127.0.0.1' can be found in the naming service: "
                                          "'kor/varnex4' has no context '%1' for this host.")
                                      .arg(QString::fromStdString(*local))});
    const int statusBefore = StatusLines().size();
    naming->BindContext(varnex, *local);
    QCOMPARE(walk(3), QStringList{});
    const QStringList status = StatusLines().mid(statusBefore).filter("now holds");
    QCOMPARE(status.size(), 1);
    QVERIFY2(status.first().startsWith("The naming service now holds a context for the host '127.0.0.1' under "
                                       "'kor/varnex4' ("),
             qPrintable(status.first()));
  }

  // A service never listed since the host was set: the tree stays empty, and the line says
  // there is nothing to keep.
  void outageBeforeTheFirstListing() {
    naming->BindServer(0, "srv");
    naming->stopped = true;
    Tick(&CPollers::OnNamingWalkTick);
    QCOMPARE(Control<QTreeWidget>(1001)->topLevelItemCount(), 0);
    QVERIFY(dialog->Pollers().NamingTree().IsStale());
    QVERIFY2(ErrorLines().last().endsWith("; trying again."), qPrintable(ErrorLines().last()));
    QVERIFY2(dialog->Pollers().NamingTree().IsStale(), "greyed");
  }

  void anonymousLoginToggles() {
    auto* anonymous = Control<QCheckBox>(1036);
    anonymous->click();
    QVERIFY(Control(1037)->isEnabled());
    QVERIFY(Control(1038)->isEnabled());
    QCOMPARE(Stored("Options/FtpAnonymousLogin").toInt(), 0);
    anonymous->click();
    QVERIFY(!Control(1037)->isEnabled());
    QCOMPARE(Stored("Options/FtpAnonymousLogin").toInt(), 1);
  }

  void runAndPauseSetTheTimers() {
    auto* run = Control<QPushButton>(1029);
    run->click();
    QVERIFY(dialog->Pollers().IsRunning());
    QCOMPARE(run->text(), QString("Pause"));
    QVERIFY(dialog->Pollers().PingTimer().isActive());
    QVERIFY(dialog->Pollers().BrokerPingTimer().isActive());
    QVERIFY(dialog->Pollers().ActiveServersTimer().isActive());
    QVERIFY(dialog->Pollers().RepositoryTimer().isActive());
    QCOMPARE(dialog->Pollers().PingTimer().interval(), 500);
    QCOMPARE(dialog->Pollers().RepositoryTimer().interval(), 1000);
    Control<QCheckBox>(1021)->click();  // clearing a box stops its poller
    QVERIFY(!dialog->Pollers().PingTimer().isActive());
    QVERIFY(dialog->Pollers().RepositoryTimer().isActive());
    Control<QCheckBox>(1021)->click();
    QVERIFY(dialog->Pollers().PingTimer().isActive());
    run->click();
    QCOMPARE(run->text(), QString("Run!"));
    QVERIFY(!dialog->Pollers().PingTimer().isActive());
    QVERIFY(!dialog->Pollers().RepositoryTimer().isActive());
    QVERIFY(!dialog->Pollers().BrokerPingTimer().isActive());
  }

  void runWithAllBoxesClearedSetsNoTimer() {
    for (int id : {1021, 1022, 1023, 1024})
      Control<QCheckBox>(id)->setChecked(false);
    Control<QPushButton>(1029)->click();
    QCOMPARE(TextOf(Control(1029)), QString("Pause"));
    for (const QTimer* t : {&dialog->Pollers().PingTimer(), &dialog->Pollers().BrokerPingTimer(), &dialog->Pollers().ActiveServersTimer(),
                            &dialog->Pollers().RepositoryTimer()})
      QVERIFY(!t->isActive());
  }

  void pingPollerShowsTimeAndAddressAndRemembersTheHost() {
    pinger->addresses["hostA"] = "127.0.0.9";
    Control<QComboBox>(1000)->setEditText("hostA");
    for (int id : {1022, 1023, 1024})
      Control<QCheckBox>(id)->setChecked(false);
    Control<QPushButton>(1029)->click();
    QTRY_COMPARE(TextOf(Control(1003)), QString("3.1 msec"));
    QCOMPARE(TextOf(Control(1005)), QString("127.0.0.9"));
    QVERIFY(QStringList({"|", "/", "--", "\\"}).contains(TextOf(Control(1021))));
    // Remembered once it has answered for a few seconds with the text unchanged.
    QTRY_COMPARE_WITH_TIMEOUT(Stored("Options/Host").toString(), QString("hostA"), apptest::Scaled(6000));
    QCOMPARE(Stored("Hosts/Name1").toString(), QString("hostA"));
    QVERIFY(Control<QComboBox>(1000)->findText("hostA") >= 0);
    QTRY_VERIFY(pinger->Calls().size() >= 3);
    QCOMPARE(Stored("Hosts/Name2"), QVariant());  // remembered once
  }

  void failedHostIsTriedAgainWithBackoff() {
    // Back-offs long enough, in this build, that the tick right after a failure never
    // finds the retry due, however long the machine took to get there.
    const auto first = std::chrono::milliseconds(apptest::Scaled(300));
    dialog->Pollers().SetPingRetry(first, 2 * first);
    pinger->addresses["good"] = "127.0.0.2";
    Control<QComboBox>(1000)->setEditText("bad");
    // The field says what happens while the ping is under way; its result comes later.
    dialog->Pollers().OnPingTick();
    QCOMPARE(TextOf(Control(1005)), QString("resolving address..."));
    QVERIFY(apptest::WaitIdle(*dialog));
    QCOMPARE(TextOf(Control(1005)), QString());
    QCOMPARE(TextOf(Control(1003)), QString());
    const QStringList reported = ErrorLines();
    QCOMPARE(reported.size(), 2);
    QCOMPARE(reported.first(), QString("Unable to resolve host 'bad' to an IP address."));
    QVERIFY2(reported.last().startsWith("Ping of host 'bad' failed at "), qPrintable(reported.last()));
    QCOMPARE(Stored("Hosts/Name1"), QVariant());

    // Not again at once; after the first second's back-off, again, and quietly.
    Tick(&CPollers::OnPingTick);
    QCOMPARE(pinger->Calls(), QStringList{"bad"});
    QTest::qWait(int(first.count()) + 50);
    Tick(&CPollers::OnPingTick);
    QCOMPARE(pinger->Calls(), (QStringList{"bad", "bad"}));
    QCOMPARE(ErrorLines(), reported);

    // The host comes back: its time shows and one line says so.
    pinger->addresses["bad"] = "127.0.0.7";
    QTest::qWait(int(2 * first.count()) + 50);
    Tick(&CPollers::OnPingTick);
    QCOMPARE(pinger->Calls().size(), 3);
    QCOMPARE(TextOf(Control(1003)), QString("3.1 msec"));
    QVERIFY2(StatusLines().last().startsWith("Host 'bad' answers echo again"), qPrintable(StatusLines().last()));
    QCOMPARE(ErrorLines(), reported);

    // A new host is tried at once, whatever the back-off of the last.
    Control<QComboBox>(1000)->setEditText("good");
    Tick(&CPollers::OnPingTick);
    QCOMPARE(pinger->Calls().last(), QString("good"));
    QCOMPARE(TextOf(Control(1005)), QString("127.0.0.2"));
    dialog->Pollers().OnPingTick();
    QCOMPARE(TextOf(Control(1005)), QString("127.0.0.2"));  // same host: no "resolving" again
    QVERIFY(apptest::WaitIdle(*dialog));
  }

  // A host is remembered once the user has settled on it, whether it answered at once or
  // on a retry: Enter, leaving the field, or the text unchanged while it answered for
  // a few seconds. A fragment typed with a pause is pinged (the pause restarts the
  // pollers) but never remembered; an empty field is not pinged at all.
  void hostsAreRememberedOnceSettled_data() {
    QTest::addColumn<QString>("settle");  // "enter", "leave" or "wait"
    QTest::addColumn<bool>("retry");      // the host fails its first ping
    QTest::newRow("Enter") << "enter" << false;
    QTest::newRow("leaving the field") << "leave" << false;
    QTest::newRow("answering for a few seconds") << "wait" << false;
    QTest::newRow("Enter, answering on a retry") << "enter" << true;
    QTest::newRow("answering on a retry for a few seconds") << "wait" << true;
  }
  void hostsAreRememberedOnceSettled() {
    QFETCH(QString, settle);
    QFETCH(bool, retry);
    pinger->addresses["127.0"] = "127.0.0.0";
    if (!retry)
      pinger->addresses["127.0.0.1"] = "127.0.0.1";
    for (int id : {1022, 1023, 1024})
      Control<QCheckBox>(id)->setChecked(false);
    dialog->show();
    QVERIFY(QTest::qWaitForWindowExposed(dialog.get()));
    auto* host = Control<QComboBox>(1000)->lineEdit();
    host->setFocus();
    host->selectAll();
    QTest::keyClick(host, Qt::Key_Delete);
    Control<QPushButton>(1029)->click();
    // Paused on the empty field: nothing is pinged, nothing said.
    QTest::qWait(2600);
    QVERIFY(!pinger->Calls().contains(QString()));
    // A pause after a fragment that answers.
    QTest::keyClicks(host, "127.0");
    QTRY_VERIFY_WITH_TIMEOUT(pinger->Calls().contains("127.0"), apptest::Scaled(4000));
    QTRY_COMPARE_WITH_TIMEOUT(TextOf(Control(1005)), QString("127.0.0.0"), apptest::Scaled(2000));
    QTest::keyClicks(host, ".0.1");
    QVERIFY(dialog->Pollers().RestartTimer().isActive());
    QTRY_VERIFY_WITH_TIMEOUT(pinger->Calls().contains("127.0.0.1"), apptest::Scaled(4000));
    if (retry) {
      QTRY_VERIFY_WITH_TIMEOUT(ErrorLines().filter("Ping of host '127.0.0.1' failed").size() == 1, apptest::Scaled(2000));
      QVERIFY(apptest::WaitIdle(*dialog));
      pinger->Answer("127.0.0.1", "127.0.0.1");
    }
    QTRY_COMPARE_WITH_TIMEOUT(TextOf(Control(1003)), QString("3.1 msec"), apptest::Scaled(3000));
    QElapsedTimer answering;
    answering.start();
    if (settle == "enter") {
      QTest::keyClick(host, Qt::Key_Return);
      QTRY_COMPARE_WITH_TIMEOUT(Stored("Hosts/Name1").toString(), QString("127.0.0.1"), apptest::Scaled(1000));
    } else if (settle == "leave") {
      FocusOut(host);
      QTRY_COMPARE_WITH_TIMEOUT(Stored("Hosts/Name1").toString(), QString("127.0.0.1"), apptest::Scaled(1000));
    } else {
      QTRY_COMPARE_WITH_TIMEOUT(Stored("Hosts/Name1").toString(), QString("127.0.0.1"), apptest::Scaled(6000));
      QVERIFY2(answering.elapsed() >= 2500, qPrintable(QString::number(answering.elapsed())));
    }
    QCOMPARE(Stored("Options/Host").toString(), QString("127.0.0.1"));
    QCOMPARE(Stored("Hosts/Name2"), QVariant());
    QCOMPARE(Control<QComboBox>(1000)->findText("127.0"), -1);
    QVERIFY(!pinger->Calls().contains(QString()));
    // Remembered once, however long it goes on answering.
    QTest::qWait(600);
    QCOMPARE(Stored("Hosts/Name2"), QVariant());
  }

  // Two names of one address: the second still replaces "resolving address...".
  void newHostWithTheSameAddressShowsIt() {
    pinger->addresses["one"] = "127.0.0.5";
    pinger->addresses["two"] = "127.0.0.5";
    Control<QComboBox>(1000)->setEditText("one");
    Tick(&CPollers::OnPingTick);
    Control<QComboBox>(1000)->setEditText("two");
    Tick(&CPollers::OnPingTick);
    QCOMPARE(TextOf(Control(1005)), QString("127.0.0.5"));
  }

  void typingPausesThePollersForTwoSeconds() {
    pinger->addresses[ComputerName() + "x"] = "127.0.0.3";
    Control<QPushButton>(1029)->click();
    QVERIFY(dialog->Pollers().PingTimer().isActive());
    QTest::keyClicks(Control<QComboBox>(1000)->lineEdit(), "x");
    QVERIFY(!dialog->Pollers().PingTimer().isActive());
    QVERIFY(!dialog->Pollers().RepositoryTimer().isActive());
    QVERIFY(dialog->Pollers().RestartTimer().isActive());
    QCOMPARE(dialog->Pollers().RestartTimer().interval(), 2000);
    QTRY_VERIFY_WITH_TIMEOUT(dialog->Pollers().PingTimer().isActive(), apptest::Scaled(5000));
    QVERIFY(dialog->Pollers().RepositoryTimer().isActive());
    QVERIFY(!dialog->Pollers().RestartTimer().isActive());
    // Typing while paused arms the restart, which then sets no poller.
    Control<QPushButton>(1029)->click();
    QTest::keyClicks(Control<QComboBox>(1000)->lineEdit(), "y");
    QVERIFY(dialog->Pollers().RestartTimer().isActive());
    QTRY_VERIFY_WITH_TIMEOUT(!dialog->Pollers().RestartTimer().isActive(), apptest::Scaled(5000));
    QVERIFY(!dialog->Pollers().PingTimer().isActive());
  }

  void repositoryPollerFillsTheTree() {
    naming->BindServer(0, "srv");
    for (int id : {1021, 1022, 1024})
      Control<QCheckBox>(id)->setChecked(false);
    Control<QPushButton>(1029)->click();
    QTRY_COMPARE(Control<QTreeWidget>(1001)->topLevelItemCount(), 1);
    QVERIFY(QStringList({"|", "/", "--", "\\"}).contains(TextOf(Control(1023))));
    QVERIFY(pinger->Calls().isEmpty());
  }

  void spinnerCycles() {
    auto* box = Control<QCheckBox>(1021);
    QStringList seen;
    for (int i = 0; i < 5; ++i) {
      CPollers::AdvanceSpinner(*box);
      seen << box->text();
    }
    QCOMPARE(seen, (QStringList{"|", "/", "--", "\\", "|"}));
    box->setText("zz");
    CPollers::AdvanceSpinner(*box);
    QCOMPARE(box->text(), QString("|"));
  }

  void enterAndEscapeNeverEndTheDialog_data() {
    QTest::addColumn<int>("focus");
    QTest::addColumn<int>("key");
    QTest::newRow("enter in host") << 1000 << int(Qt::Key_Return);
    QTest::newRow("keypad enter in host") << 1000 << int(Qt::Key_Enter);
    QTest::newRow("escape in host") << 1000 << int(Qt::Key_Escape);
    QTest::newRow("enter in status pane") << 1017 << int(Qt::Key_Return);
    QTest::newRow("enter in tree") << 1001 << int(Qt::Key_Return);
    QTest::newRow("escape in tree") << 1001 << int(Qt::Key_Escape);
    QTest::newRow("enter in server information") << 1044 << int(Qt::Key_Return);
  }
  void enterAndEscapeNeverEndTheDialog() {
    QFETCH(int, focus);
    QFETCH(int, key);
    dialog->show();
    QVERIFY(QTest::qWaitForWindowExposed(dialog.get()));
    QWidget* target = Control(focus);
    if (auto* combo = qobject_cast<QComboBox*>(target))
      target = combo->lineEdit();
    QTest::keyClick(target, Qt::Key(key));
    QVERIFY(dialog->isVisible());
  }

  // Enter in the host field applies the host at once, without the two seconds' wait.
  void enterInTheHostAppliesItNow() {
    pinger->addresses["now"] = "127.0.0.4";
    for (int id : {1022, 1023, 1024})
      Control<QCheckBox>(id)->setChecked(false);
    dialog->show();
    QVERIFY(QTest::qWaitForWindowExposed(dialog.get()));
    Control<QPushButton>(1029)->click();
    QVERIFY(apptest::WaitIdle(*dialog));
    auto* host = Control<QComboBox>(1000)->lineEdit();
    host->selectAll();
    QTest::keyClicks(host, "now");
    QVERIFY(dialog->Pollers().RestartTimer().isActive());
    QTest::keyClick(host, Qt::Key_Return);
    QVERIFY(!dialog->Pollers().RestartTimer().isActive());
    QVERIFY(dialog->Pollers().PingTimer().isActive());
    QTRY_COMPARE_WITH_TIMEOUT(TextOf(Control(1005)), QString("127.0.0.4"), apptest::Scaled(1500));
    QVERIFY(dialog->isVisible());
  }

  void enterOnAFocusedButtonPressesIt() {
    dialog->show();
    QVERIFY(QTest::qWaitForWindowExposed(dialog.get()));
    Control<QPushButton>(1029)->setFocus();
    QTest::keyClick(dialog.get(), Qt::Key_Return);
    QVERIFY(dialog->isVisible());
    QVERIFY(dialog->Pollers().IsRunning());
  }

  void firstAndSecondRun() {
    // init() made the first run on an empty settings file.
    QCOMPARE(Stored("Options/Host").toString(), ComputerName());
    QCOMPARE(Stored("Options/OrbixPort").toInt(), 1770);
    QCOMPARE(Stored("OrbixPorts/Port1").toInt(), 1570);
    QCOMPARE(Stored("OrbixPorts/Port2").toInt(), 1770);
    QCOMPARE(Stored("OrbixPorts/Port3"), QVariant());
    QCOMPARE(Stored("Hosts/Name1"), QVariant());
    QCOMPARE(TextOf(Control(1002)), QString("1570"));
    auto* ports = Control<QComboBox>(1002);
    QCOMPARE(ports->count(), 2);
    QCOMPARE(ports->itemText(0), QString("1570"));
    QCOMPARE(ports->itemText(1), QString("1770"));

    Open();
    QCOMPARE(TextOf(Control(1002)), QString("1770"));
    QCOMPARE(Control<QComboBox>(1002)->count(), 2);
    QCOMPARE(Stored("OrbixPorts/Port3"), QVariant());
    QCOMPARE(TextOf(Control(1000)), ComputerName());
  }

  void rememberedValuesAreShown() {
    dialog.reset();
    profile.reset();  // its writes are in the file before the test writes or reads it
    {
      QSettings raw(settingsFile, QSettings::IniFormat);
      raw.clear();
      raw.setValue("Options/Host", "hostB");
      raw.setValue("Options/OrbixPort", "abc");  // wrong kind: as if absent
      raw.setValue("Options/UseIIOPProtocol", 0);
      raw.setValue("Options/FtpAnonymousLogin", 0);
      raw.setValue("Options/FtpUsername", "fred");
      raw.setValue("Hosts/Name1", "zeta");
      raw.setValue("Hosts/Name2", "Alpha");
      raw.setValue("Hosts/Name3", "beta");
    }
    Open();
    QCOMPARE(TextOf(Control(1000)), QString("hostB"));
    QCOMPARE(TextOf(Control(1002)), QString("1570"));
    QVERIFY(!Control<QCheckBox>(1030)->isChecked());
    QVERIFY(!Control<QCheckBox>(1036)->isChecked());
    QVERIFY(Control(1037)->isEnabled());
    QCOMPARE(TextOf(Control(1037)), QString("fred"));
    auto* hosts = Control<QComboBox>(1000);
    QCOMPARE(hosts->count(), 3);
    QCOMPARE(hosts->itemText(0), QString("Alpha"));
    QCOMPARE(hosts->itemText(2), QString("zeta"));
  }

  void rememberingAHostInAnotherCase() {
    dialog->RememberHost("hosta");
    dialog->RememberHost("HOSTA");
    QCOMPARE(Stored("Options/Host").toString(), QString("HOSTA"));
    QCOMPARE(Stored("Hosts/Name1").toString(), QString("hosta"));
    QCOMPARE(Stored("Hosts/Name2"), QVariant());
    dialog->RememberPort(1770);
    QCOMPARE(Stored("OrbixPorts/Port3"), QVariant());
  }

  void choosingAHostFromTheList() {
    dialog->RememberHost("listed");
    Control<QComboBox>(1000)->setEditText("typed");
    QCOMPARE(Stored("Options/Host").toString(), QString("listed"));
    const int index = Control<QComboBox>(1000)->findText("listed");
    emit Control<QComboBox>(1000)->activated(index);
    QCOMPARE(Stored("Options/Host").toString(), QString("listed"));
  }

  void userNameIsStoredOnLeaving() {
    Control<QCheckBox>(1036)->click();
    Control<QLineEdit>(1037)->setText("ftpuser");
    FocusOut(Control(1037));
    QCOMPARE(Stored("Options/FtpUsername").toString(), QString("ftpuser"));
  }

  void passwordGoesToTheSecretStoreOnly() {
    TypePassword("pa55word-xyz");
    FtpTestWith(true);
    QTRY_COMPARE(secrets.values.value("FtpPassword"), QString("pa55word-xyz"));
    FtpTestWith(true);
    QTest::qWait(0);
    QCOMPARE(secrets.writes, 1);  // unchanged text is not written again
    dialog.reset();
    profile.reset();  // its writes are in the file before the test writes or reads it
    QFile file(settingsFile);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray contents = file.readAll();
    QVERIFY(!contents.contains("pa55word-xyz"));
    QVERIFY(!contents.contains("FtpPassword"));

    Open();
    QTRY_COMPARE(TextOf(Control(1038)), QString("pa55word-xyz"));
    QVERIFY(!StatusLines().join('\n').contains("secret store"));
  }

  void withoutASecretStoreThePasswordIsNotRemembered() {
    secrets.available = false;
    Open();
    // Anonymous login needs no password: nobody has asked the store yet.
    QTest::qWait(50);
    QCOMPARE(secrets.reads.load(), 0);
    QVERIFY(StoreLines().isEmpty());
    Control<QCheckBox>(1036)->click();
    QTRY_COMPARE(StatusLines(), QStringList{"No secret store is available; the FTP password will not be remembered."});
    TypePassword("one");
    FtpTestWith(true);
    TypePassword("two");
    FtpTestWith(true);
    QTest::qWait(0);
    QCOMPARE(StoreLines().size(), 1);
    QCOMPARE(secrets.writes, 0);  // a store known to be absent is not asked again
    QCOMPARE(secrets.reads.load(), 1);
    QFile file(settingsFile);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(!file.readAll().contains("two"));
  }

  void storeThatFailsOnWriteIsSaidOnce() {
    secrets.refuseWrites = true;
    TypePassword("one");
    FtpTestWith(true);
    QTRY_COMPARE(StoreLines().size(), 1);
    TypePassword("two");
    FtpTestWith(true);
    QTest::qWait(0);
    QCOMPARE(StoreLines().size(), 1);
    QCOMPARE(secrets.writes, 1);
  }

  // The store is read when the password is first needed, never on the GUI thread and never
  // before the window is up: with anonymous login, once it is turned off; without, as soon
  // as the window's event loop runs. What the user typed meanwhile is not overwritten.
  void secretStoreIsReadWhenFirstNeeded() {
    secrets.values["FtpPassword"] = "kept";
    dialog->show();
    QVERIFY(QTest::qWaitForWindowExposed(dialog.get()));
    QTest::qWait(50);
    QCOMPARE(secrets.reads.load(), 0);
    QVERIFY(TextOf(Control(1038)).isEmpty());
    Control<QCheckBox>(1036)->click();
    QTRY_COMPARE(TextOf(Control(1038)), QString("kept"));
    QCOMPARE(secrets.reads.load(), 1);
    // Turning it off again asks nothing more.
    Control<QCheckBox>(1036)->click();
    Control<QCheckBox>(1036)->click();
    QTest::qWait(20);
    QCOMPARE(secrets.reads.load(), 1);

    // Anonymous login off from the last run: asked once the event loop runs, not in the
    // constructor.
    Open();
    QCOMPARE(secrets.reads.load(), 1);
    QTRY_COMPARE(TextOf(Control(1038)), QString("kept"));
    QCOMPARE(secrets.reads.load(), 2);

    Open();
    Control<QLineEdit>(1038)->setText("typed first");
    QTRY_COMPARE(secrets.reads.load(), 3);
    QTest::qWait(20);
    QCOMPARE(TextOf(Control(1038)), QString("typed first"));
    QVERIFY(!secrets.readOnGuiThread);
  }

  // The pane says what happened: no store at all, a store whose prompt was dismissed, or one
  // that would have prompted.
  void refusedStoreSaysWhy_data() {
    QTest::addColumn<bool>("onRead");
    QTest::addColumn<int>("refusal");
    QTest::addColumn<QString>("line");
    const QString unavailable = "No secret store is available; the FTP password will not be remembered.";
    const QString declined = "Access to the secret store was declined; the FTP password will not be remembered.";
    QTest::newRow("unavailable on read") << true << int(CSecretStore::Status::Unavailable) << unavailable;
    QTest::newRow("declined on read") << true << int(CSecretStore::Status::Declined) << declined;
    QTest::newRow("unavailable on write") << false << int(CSecretStore::Status::Unavailable) << unavailable;
    QTest::newRow("declined on write") << false << int(CSecretStore::Status::Declined) << declined;
    const QString sessionOnly =
        "The desktop's keyring is locked or not set up; the FTP password is kept for this session only.";
    QTest::newRow("keyring would prompt on read") << true << int(CSecretStore::Status::WouldPrompt) << sessionOnly;
    QTest::newRow("keyring would prompt on write") << false << int(CSecretStore::Status::WouldPrompt) << sessionOnly;
  }
  void refusedStoreSaysWhy() {
    QFETCH(bool, onRead);
    QFETCH(int, refusal);
    QFETCH(QString, line);
    secrets.refusal = CSecretStore::Status(refusal);
    if (onRead) {
      secrets.available = false;
      Control<QCheckBox>(1036)->click();
    } else {
      secrets.refuseWrites = true;
      TypePassword("one");
      FtpTestWith(true);
    }
    QTRY_COMPARE(StoreLines(), QStringList{line});
  }

  // The store is asked (and may prompt) only after a test whose login the server took with
  // that password; leaving the field, a refused login or an anonymous test ask nothing.
  void passwordIsOfferedOnlyAfterAnAcceptedLogin_data() {
    QTest::addColumn<bool>("anonymous");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<int>("writes");
    QTest::newRow("login accepted") << false << true << 1;
    QTest::newRow("login refused") << false << false << 0;
    QTest::newRow("anonymous login") << true << true << 0;
  }
  void passwordIsOfferedOnlyAfterAnAcceptedLogin() {
    QFETCH(bool, anonymous);
    QFETCH(bool, accepted);
    QFETCH(int, writes);
    TypePassword("s3cret");
    QTest::qWait(0);
    QCOMPARE(secrets.writes, 0);  // leaving the field asks nothing
    if (anonymous)
      Control<QCheckBox>(1036)->click();
    FtpTestWith(accepted);
    // The offer waits for the store's first answer, which comes from a thread of its own.
    QTRY_COMPARE(secrets.reads.load(), 1);
    QTest::qWait(20);
    QCOMPARE(secrets.writes, writes);
    QCOMPARE(secrets.values.value("FtpPassword"), writes ? QString("s3cret") : QString());
    QCOMPARE(StoreLines(), QStringList());
  }

  // The saved JSON report holds the FTP test that ran, failed or stopped, as the check
  // program's "ftp" line; before any ran, none.
  void theJsonReportHoldsTheFtpTest_data() {
    QTest::addColumn<bool>("stop");
    QTest::addColumn<QString>("expected");  // status and message start
    QTest::newRow("login refused") << false
                                   << "CRITICAL Error trying to establish an FTP connection to host 'ftpsite': 530 "
                                      "Login incorrect. (FTP server ftpsite, port ";
    QTest::newRow("stopped") << true << "UNKNOWN the test was stopped before it ended";
  }
  void theJsonReportHoldsTheFtpTest() {
    QFETCH(bool, stop);
    QFETCH(QString, expected);
    Control<QComboBox>(1000)->setEditText("ftpsite");
    const auto ftpLines = [&] {
      const QString path = dir.filePath(QString("%1.json").arg(QTest::currentDataTag()).replace(' ', '-'));
      if (!dialog->SaveReportTo(path))
        return QStringList{"not saved"};
      QFile file(path);
      if (!file.open(QIODevice::ReadOnly))
        return QStringList{"not read"};
      QStringList lines;
      for (const QJsonValue& v : QJsonDocument::fromJson(file.readAll()).object()["checks"].toArray())
        if (v.toObject()["check"].toString() == "ftp")
          lines << v.toObject()["target"].toString() + " " + v.toObject()["status"].toString() + " " +
                       v.toObject()["message"].toString();
      return lines;
    };
    QCOMPARE(ftpLines(), QStringList{});
    ftpAccepts = false;
    ftpStallMs = stop ? apptest::Scaled(300) : 0;
    dialog->RunFtpTest();
    if (stop)
      dialog->ServerPane().StopServerJobs();
    QVERIFY(apptest::WaitIdle(*dialog));
    const QStringList lines = ftpLines();
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines.first().startsWith("ftpsite " + expected), qPrintable(lines.first()));
  }

  // What was typed when the test started is what the server took, whatever the field
  // holds by the time the answer comes.
  void theTestedPasswordIsTheOneOffered() {
    TypePassword("tested");
    ftpAccepts = true;
    dialog->RunFtpTest();
    Control<QLineEdit>(1038)->setText("typed later");
    QVERIFY(apptest::WaitIdle(*dialog));
    QTRY_COMPARE(secrets.values.value("FtpPassword"), QString("tested"));
    QCOMPARE(secrets.writes, 1);
  }

  // Each settings file: what the lists show, what the port field shows, and the one status
  // line about what was not used (empty: none).
  void settingsFiles_data() {
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<QStringList>("hosts");
    QTest::addColumn<QStringList>("ports");
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("said");  // %1: the file
    QTest::newRow("ports out of range")
        << QByteArray("[OrbixPorts]\nPort1=99999\nPort2=70000\nPort3=2809\n[Options]\nOrbixPort=99999\n")
        << QStringList() << QStringList{"1570", "1770", "2809"} << "1570"
        << "Settings skipped in '%1': OrbixPorts/Port1 = 99999 (not a port in 1-65535), OrbixPorts/Port2 = 70000 "
           "(not a port in 1-65535), Options/OrbixPort = 99999 (not a port in 1-65535).";
    QTest::newRow("unreadable entries, later ones still load")
        << QByteArray("[Hosts]\nName1=b, c\nName2=zeta\nName3=Alpha\n[OrbixPorts]\nPort1=99999999999\nPort2=2809\n"
                      "[Options]\nHost=hostB\nUseIIOPProtocol=yes\nFtpUsername=a, b\n")
        << QStringList{"Alpha", "zeta"} << QStringList{"1570", "1770", "2809"} << "1570"
        << "Settings skipped in '%1': Hosts/Name1 = b, c (a list, not one text), OrbixPorts/Port1 = 99999999999 "
           "(not a port in 1-65535), Options/UseIIOPProtocol = yes (not a number), Options/FtpUsername = a, b (a list, not one "
           "text).";
    QTest::newRow("good file says nothing")
        << QByteArray("[Hosts]\nName1=beta\n[OrbixPorts]\nPort1=2809\n[Options]\nOrbixPort=2809\n")
        << QStringList{"beta"} << QStringList{"1570", "1770", "2809"} << "2809" << "";
    QTest::newRow("junk: named once, read as far as it goes")
        << QByteArray("\xff\xfe\x01junk\x02\ngarbage line\n[Hosts]\nName1=h1\n") << QStringList{"h1"}
        << QStringList{"1570", "1770"} << "1570"
        << "The settings file '%1' could not be read in full; what could be read is used, and the file is left as it "
           "is.";
    QTest::newRow("unparsable with a bad port: one line for both")
        << QByteArray("[OrbixPorts\nPort1=70000\n") << QStringList() << QStringList{"1570", "1770"} << "1570"
        << "The settings file '%1' could not be read in full; what could be read is used, and the file is left as it "
           "is. Settings skipped in '%1': OrbixPorts/Port1 = 70000 (not a port in 1-65535).";
  }
  void settingsFiles() {
    QFETCH(QByteArray, raw);
    QFETCH(QStringList, hosts);
    QFETCH(QStringList, ports);
    QFETCH(QString, port);
    QFETCH(QString, said);
    dialog.reset();
    profile.reset();  // its writes are in the file before the test writes or reads it
    {
      QFile f(settingsFile);
      QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
      f.write(raw);
    }
    Open();
    auto* hostList = Control<QComboBox>(1000);
    QStringList listed;
    for (int i = 0; i < hostList->count(); ++i)
      listed << hostList->itemText(i);
    QCOMPARE(listed, hosts);
    auto* portList = Control<QComboBox>(1002);
    listed.clear();
    for (int i = 0; i < portList->count(); ++i)
      listed << portList->itemText(i);
    QCOMPARE(listed, ports);
    QCOMPARE(TextOf(portList), port);
    QCOMPARE(StatusLines(), said.isEmpty() ? QStringList() : QStringList{said.arg(settingsFile)});
    // A skipped entry keeps its text in the file.
    if (!profile->Unparsable() && raw.contains("Port1=99999\n"))
      QCOMPARE(Stored("OrbixPorts/Port1").toString(), QString("99999"));
  }

  void unparsableFileIsLeftAsItIs() {
    dialog.reset();
    profile.reset();  // its writes are in the file before the test writes or reads it
    const QByteArray raw("[Hosts\nName1=a\n\xff\xfe junk\n");
    {
      QFile f(settingsFile);
      QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
      f.write(raw);
    }
    Open();
    dialog->RememberHost("newhost");
    dialog.reset();
    profile.reset();
    QFile f(settingsFile);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), raw);
  }

  void tenThousandHostsAreListedSorted() {
    dialog.reset();
    profile.reset();  // its writes are in the file before the test writes or reads it
    {
      QSettings raw(settingsFile, QSettings::IniFormat);
      raw.clear();
      // Remembered in the reverse of their sorted order.
      for (int i = 1; i <= 10000; ++i)
        raw.setValue(QString("Hosts/Name%1").arg(i), QString("h%1").arg(10001 - i, 5, 10, QChar('0')));
    }
    Open();
    auto* hosts = Control<QComboBox>(1000);
    QCOMPARE(hosts->count(), 10000);
    for (int i = 0; i < hosts->count(); i += 997)
      QCOMPARE(hosts->itemText(i), QString("h%1").arg(i + 1, 5, 10, QChar('0')));
    QCOMPARE(hosts->itemText(9999), QString("h10000"));
    QCOMPARE(StatusLines(), QStringList());
    // A host remembered later goes into its sorted place.
    dialog->RememberHost("h05000x");
    QCOMPARE(hosts->itemText(5000), QString("h05000x"));
    QCOMPARE(Stored("Hosts/Name10001").toString(), QString("h05000x"));
  }

  // The first start writes once; a start that changes nothing writes nothing.
  void startWritesOnlyWhatChanged() {
    QVERIFY(profile->WaitUntilWritten());
    QCOMPARE(profile->SyncCount(), 1);
    const QDateTime written = QFileInfo(settingsFile).lastModified();
    Open();
    QVERIFY(profile->WaitUntilWritten());
    QCOMPARE(profile->SyncCount(), 0);
    QCOMPARE(QFileInfo(settingsFile).lastModified(), written);
    QCOMPARE(Stored("Options/OrbixPort").toInt(), 1770);
    // Remembering what is remembered already writes nothing either.
    dialog->RememberPort(1770);
    dialog->RememberHost(ComputerName());
    QVERIFY(profile->WaitUntilWritten());
    QCOMPARE(profile->SyncCount(), 1);  // the host list gains the computer name, nothing else
    // A new host and its place in the list are one write; so are a new port and its place.
    dialog->RememberHost("newhost");
    QVERIFY(profile->WaitUntilWritten());
    QCOMPARE(profile->SyncCount(), 2);
    dialog->RememberPort(2809);
    QVERIFY(profile->WaitUntilWritten());
    QCOMPARE(profile->SyncCount(), 3);
    QCOMPARE(Stored("Options/Host").toString(), QString("newhost"));
    QCOMPARE(Stored("Hosts/Name2").toString(), QString("newhost"));
    QCOMPARE(Stored("Options/OrbixPort").toInt(), 2809);
    QCOMPARE(Stored("OrbixPorts/Port3").toInt(), 2809);
  }

  // What the user typed shows escaped in both panes and, when very long, shortened with its
  // length, so that the line saying what failed stays among the kept lines.
  void typedHostIsEchoedEscapedAndShort() {
    for (int id : {1022, 1023, 1024})
      Control<QCheckBox>(id)->setChecked(false);
    const QString host = QString("\x1b[2J") + QString(10000, 'x') + QChar(0x202e) + "moc.evil";
    Control<QComboBox>(1000)->setEditText(host);
    Tick(&CPollers::OnPingTick);
    const QString errors = Control<QPlainTextEdit>(1006)->toPlainText();
    QVERIFY(!errors.contains(QChar(0x1b)) && !errors.contains(QChar(0x202e)));
    const QString shown = "?[2J" + QString(196, 'x') + QString::fromUtf8("… (10013 characters)");
    const QStringList lines = ErrorLines();
    QCOMPARE(lines.size(), 2);
    QCOMPARE(lines[0], QString("Unable to resolve host '%1' to an IP address.").arg(shown));
    QVERIFY2(lines[1].startsWith(QString("Ping of host '%1' failed at ").arg(shown)), qPrintable(lines[1]));
    QVERIFY(Control<CLogPane>(1006)->DisplayedLineCount() < CLogPane::kMaxLines);

    // Whatever else echoes it (here the FTP test), the panes never show the raw characters.
    FtpTestWith(false);
    const QString both = Control<QPlainTextEdit>(1017)->toPlainText() + Control<QPlainTextEdit>(1006)->toPlainText();
    QVERIFY(!both.isEmpty());
    QVERIFY(!both.contains(QChar(0x1b)) && !both.contains(QChar(0x202e)));
  }

  void aboutBoxOpensAndCloses() {
    QString title;
    QTimer::singleShot(0, [&] {
      if (QWidget* box = QApplication::activeModalWidget()) {
        title = box->windowTitle();
        QTest::keyClick(box, Qt::Key_Return);
      }
    });
    dialog->ShowAboutBox();
    QCOMPARE(title, QString("About Pelldrin"));
  }

  void aboutBoxIsOnTheContextMenu() {
    dialog->show();
    QVERIFY(QTest::qWaitForWindowExposed(dialog.get()));
    QStringList entries;
    QString aboutTitle;
    QTimer::singleShot(0, [&] {
      auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
      if (!menu)
        return;
      for (QAction* a : menu->actions())
        entries << a->text();
      QTimer::singleShot(0, [&] {
        if (QWidget* box = QApplication::activeModalWidget()) {
          aboutTitle = box->windowTitle();
          QTest::keyClick(box, Qt::Key_Escape);
        }
      });
      menu->actions().last()->trigger();
      menu->close();
    });
    QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(5, 5), dialog->mapToGlobal(QPoint(5, 5)));
    QApplication::sendEvent(dialog.get(), &event);
    QCOMPARE(entries, (QStringList{"&Copy Report", "&Save Report...", "", "&About Pelldrin..."}));
    QTRY_COMPARE(aboutTitle, QString("About Pelldrin"));
    QVERIFY(dialog->isVisible());
  }

  // At the layout's size the controls are where the layout puts them, with nothing to
  // scroll; larger, the panes, the trees and the lists grow, and nothing leaves the window.
  void layoutAtItsSizeAndLarger() {
    auto* content = dialog->findChild<CFluidArea*>("content");
    QVERIFY(content);
    const CDialogUnits du(dialog->font());
    QCOMPARE(content->LayoutSize(), QSize(du.X(617), du.Y(537)));
    dialog->resize(content->LayoutSize());
    dialog->show();
    QVERIFY(QTest::qWaitForWindowExposed(dialog.get()));
    auto* scroll = dialog->findChild<QScrollArea*>();
    QTRY_COMPARE(scroll->viewport()->size(), content->LayoutSize());
    QVERIFY(!scroll->horizontalScrollBar()->isVisible() && !scroll->verticalScrollBar()->isVisible());
    const QList<std::pair<int, QRect>> layout{
        {1000, {31, 7, 70, 12}},    {1001, {225, 17, 118, 79}},  {1006, {7, 286, 208, 156}},
        {1009, {351, 17, 118, 79}}, {1013, {376, 247, 225, 82}}, {1014, {235, 319, 133, 114}},
        {1015, {376, 360, 225, 73}}, {1017, {7, 111, 208, 156}}, {1038, {536, 54, 65, 12}},
        {1039, {488, 73, 80, 13}},  {1044, {225, 113, 376, 60}}, {1049, {521, 186, 80, 13}},
        {1051, {479, 98, 122, 13}}};
    QMap<int, QRect> before;
    for (const auto& [id, units] : layout) {
      const QRect placed(Control(id)->mapTo(dialog.get(), QPoint(0, 0)), Control(id)->size());
      QCOMPARE(placed, du.ToPixels(units.x(), units.y(), units.width(), units.height()));
      before[id] = placed;
    }

    dialog->resize(content->LayoutSize() + QSize(300, 200));
    QTRY_COMPARE(content->size(), content->LayoutSize() + QSize(300, 200));
    for (int id : {1001, 1006, 1009, 1013, 1014, 1015, 1017}) {
      const QSize grown = Control(id)->size();
      QVERIFY2(grown.width() > before[id].width() && grown.height() > before[id].height(), qPrintable(QString::number(id)));
    }
    for (int id : {1038, 1039, 1049, 1051}) {  // fields and buttons keep their size
      QCOMPARE(Control(id)->size(), before[id].size());
    }
    for (const auto& [id, units] : layout)
      QVERIFY2(content->rect().contains(Control(id)->geometry()), qPrintable(QString::number(id)));
    QVERIFY(dialog->PingActivity().geometry().bottom() < content->height());
    // The plots widen with the window, keep their height, and stay above the activity lines.
    for (QWidget* plot : std::initializer_list<QWidget*>{&dialog->EchoPlot(), &dialog->WalkPlot()}) {
      QVERIFY(content->rect().contains(plot->geometry()));
      QVERIFY(plot->geometry().bottom() < dialog->PingActivity().geometry().top());
      QCOMPARE(plot->height(), du.Y(450 + 64) - du.Y(450));
    }
    QVERIFY(dialog->EchoPlot().geometry().right() < dialog->WalkPlot().geometry().left());
    QVERIFY(dialog->EchoPlot().geometry().bottom() > Control(1006)->geometry().bottom());
  }

  // The plots are fed by the pollers: each ping of the host in the field, lost ones
  // marked, and each walk with its count, outages marked; another host starts both anew.
  void plotsFollowThePollers() {
    Control<QComboBox>(1000)->setEditText("plotted");
    pinger->addresses["plotted"] = "127.0.0.6";
    for (int i = 0; i < 3; ++i)
      Tick(&CPollers::OnPingTick);
    pinger->addresses.remove("plotted");
    Tick(&CPollers::OnPingTick);
    const CHistoryRing<EchoSample>& echoes = dialog->EchoPlot().Samples();
    QCOMPARE(dialog->EchoPlot().Host(), QString("plotted"));
    QCOMPARE(echoes.Size(), std::size_t(4));
    for (std::size_t i = 0; i < 3; ++i) {
      QVERIFY(!echoes[i].lost);
      QCOMPARE(echoes[i].seconds, 0.0031);
    }
    QVERIFY(echoes[3].lost);
    QVERIFY2(dialog->EchoPlot().Caption().contains("): 1 of 4 lost; newest no echo at "),
             qPrintable(dialog->EchoPlot().Caption()));

    const int ctx = naming->BindContext(0, "ctx");
    naming->BindServer(ctx, "srv");
    naming->BindServer(ctx, "dead", /*stale=*/true);
    QVERIFY2(Control(1000)->toolTip().contains("(its NameService, its address not known until a walk reaches it)"),
             qPrintable(Control(1000)->toolTip()));
    naming->serviceAddress = CORBA::IT_ReferenceAddress{"127.0.0.1", 2809};
    Tick(&CPollers::OnNamingWalkTick);
    // The walks are of the broker's naming service, wherever the host field points: the
    // plot and the host field's tips name it, and say what the host picks.
    QCOMPARE(dialog->WalkPlot().Caption(), QString("Naming walks of the naming service at 127.0.0.1:2809: time "
                                                   "(bars), server bindings (line)"));
    QVERIFY2(dialog->WalkPlot().ToolTipAt(QPoint(0, 0)).startsWith("Each naming walk of the naming service at "
                                                                    "127.0.0.1:2809, "),
             qPrintable(dialog->WalkPlot().ToolTipAt(QPoint(0, 0))));
    for (QWidget* host : {Control(1000), static_cast<QWidget*>(Control<QComboBox>(1000)->lineEdit())})
      QCOMPARE(host->toolTip(),
               QString("The host to check: it is pinged, and its servers are looked for in their context "
                       "kor/varnex4/<host> of the naming service. That naming service is the broker's own (its "
                       "NameService, at 127.0.0.1:2809), whatever host is typed here. Type a name or address, or "
                       "choose a remembered one; Enter applies it at once."));
    naming->stopped = true;
    Tick(&CPollers::OnNamingWalkTick);
    const CHistoryRing<WalkSample>& walks = dialog->WalkPlot().Samples();
    QCOMPARE(dialog->WalkPlot().Service(), QString("plotted:%1").arg(CMainDialog::kDefaultPort));
    QCOMPARE(walks.Size(), std::size_t(2));
    QCOMPARE(walks[0].servers, 2);
    QCOMPARE(walks[0].deadServers, 1);
    QVERIFY(!walks[0].outage && walks[0].complete);
    QVERIFY(walks[0].seconds > 0.0);
    QVERIFY(walks[1].outage);
    QVERIFY(walks[0].at <= walks[1].at);
    QVERIFY2(dialog->WalkPlot().Caption().startsWith("Naming walks of the naming service at 127.0.0.1:2809: "),
             qPrintable(dialog->WalkPlot().Caption()));

    Control<QComboBox>(1000)->setEditText("elsewhere");
    QCOMPARE(dialog->EchoPlot().Samples().Size(), std::size_t(0));
    QCOMPARE(dialog->WalkPlot().Samples().Size(), std::size_t(0));
    QCOMPARE(dialog->WalkPlot().Service(), QString("elsewhere:%1").arg(CMainDialog::kDefaultPort));
  }

  // On a 1024 by 700 screen every control, the activity lines with their Stop buttons
  // included, can be scrolled into the window and used there.
  void everyControlReachableOnASmallScreen() {
    dialog->resize(1024, 700);
    dialog->show();
    QVERIFY(QTest::qWaitForWindowExposed(dialog.get()));
    for (CActivityLine* line : {&dialog->PingActivity(), &dialog->NamingActivity(), &dialog->ServerActivity()})
      line->Begin("waiting");
    auto* scroll = dialog->findChild<QScrollArea*>();
    QVERIFY(scroll);
    QVERIFY(scroll->verticalScrollBar()->maximum() > 0 && scroll->horizontalScrollBar()->maximum() > 0);
    QList<QWidget*> controls;
    for (int id : {1000, 1001, 1002, 1003, 1004, 1005, 1006, 1009, 1010, 1012, 1013, 1014, 1015, 1016, 1017, 1021,
                   1022, 1023, 1024, 1029, 1030, 1036, 1037, 1038, 1039, 1044, 1045, 1047, 1048, 1049, 1050, 1051})
      controls << Control(id);
    for (CActivityLine* line : {&dialog->PingActivity(), &dialog->NamingActivity(), &dialog->ServerActivity()})
      controls << line << line->StopButton();
    // The report's button sits above the status pane, clear of it and of the field above.
    auto* report = dialog->findChild<QWidget*>("report");
    QVERIFY(report);
    QVERIFY(!report->geometry().intersects(Control(1017)->geometry()));
    QVERIFY(!report->geometry().intersects(Control(1022)->geometry()));
    controls << report;
    controls << &dialog->EchoPlot() << &dialog->WalkPlot();
    const QRect window = dialog->rect();
    for (QWidget* w : controls) {
      // The whole control, not only its text cursor, is scrolled into view.
      const QRect inArea(w->mapTo(scroll->widget(), QPoint(0, 0)), w->size());
      scroll->ensureVisible(inArea.center().x(), inArea.center().y(), w->width() / 2 + 1, w->height() / 2 + 1);
      QCoreApplication::processEvents();
      QVERIFY2(w->isVisible(), qPrintable(w->objectName()));
      const QRect shown(w->mapTo(scroll->viewport(), QPoint(0, 0)), w->size());
      QVERIFY2(scroll->viewport()->rect().contains(shown),
               qPrintable(QString("%1 at %2,%3").arg(w->objectName()).arg(shown.x()).arg(shown.y())));
      const QRect inWindow(w->mapTo(dialog.get(), QPoint(0, 0)), w->size());
      QVERIFY2(window.contains(inWindow), qPrintable(w->objectName()));
    }
    // Scrolled to the bottom left, both plots are seen whole at once.
    scroll->horizontalScrollBar()->setValue(0);
    scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
    QCoreApplication::processEvents();
    for (QWidget* plot : std::initializer_list<QWidget*>{&dialog->EchoPlot(), &dialog->WalkPlot()}) {
      const QRect shown(plot->mapTo(scroll->viewport(), QPoint(0, 0)), plot->size());
      QVERIFY2(scroll->viewport()->rect().contains(shown), qPrintable(plot->objectName()));
    }
    // A click lands where the control is shown: the Stop button of the server's line.
    bool stopped = false;
    connect(&dialog->ServerActivity(), &CActivityLine::stopClicked, this, [&] { stopped = true; });
    scroll->ensureWidgetVisible(dialog->ServerActivity().StopButton(), 0, 0);
    QTest::mouseClick(dialog->ServerActivity().StopButton(), Qt::LeftButton);
    QVERIFY(stopped);
  }

  // Saved for a person to look at; the checks are elsewhere.
  void screenshotAfterABrowse() {
    const int kor = naming->BindContext(0, "kor");
    const int v4 = naming->BindContext(kor, "varnex4");
    const int host = naming->BindContext(v4, "cadhost01");
    naming->BindServer(host, "VarnexServer");
    naming->BindServer(host, "VarnexServer2");
    naming->BindContext(0, "Empty");
    naming->BindServer(0, "NameServiceAdmin");
    // At the layout's size, whatever the test screen's.
    dialog->resize(dialog->findChild<CFluidArea*>("content")->LayoutSize());
    dialog->show();
    QVERIFY(QTest::qWaitForWindowExposed(dialog.get()));
    // Two minutes of history before the ticks below, with a spike, lost echoes and an outage.
    const QString hostText = TextOf(Control(1000));
    const auto now = std::chrono::steady_clock::now();
    for (int i = 240; i > 0; --i) {
      const auto at = now - std::chrono::milliseconds(500 * i);
      dialog->EchoPlot().AddEcho(hostText, i % 37 != 0, i > 100 && i < 110 ? 0.009 : 0.0021 + 0.0004 * (i % 5), at);
    }
    for (int i = 60; i > 0; --i)
      dialog->WalkPlot().AddWalk(hostText, CMainDialog::kDefaultPort,
                                 WalkSample{now - std::chrono::seconds(2 * i), 0.04 + 0.01 * (i % 4), i > 30 ? 3 : 4, 0,
                                            i > 12 && i < 16, true});
    pinger->addresses[TextOf(Control(1000))] = "127.0.0.1";
    Tick(&CPollers::OnPingTick);
    Tick(&CPollers::OnNamingWalkTick);
    auto* tree = Control<QTreeWidget>(1001);
    tree->expandAll();
    tree->setCurrentItem(FindItem(tree, "kor/varnex4/cadhost01/VarnexServer"));
    dialog->AppendStatus("Step()...", true);
    dialog->AppendStatus(" succeeded.", false);
    dialog->AppendError("Exception error in Example().", true);
    const QString outputDir = qEnvironmentVariable("ZP_APP_TEST_OUTPUT", QDir::currentPath());
    QVERIFY(QDir().mkpath(outputDir));
    const QString file = outputDir + "/main-dialog.png";
    QVERIFY(dialog->grab().save(file));
    qInfo("screenshot: %s", qPrintable(file));
    // On a 1024 by 700 screen, scrolled down to the plots.
    dialog->resize(1024, 700);
    QTRY_COMPARE(dialog->size(), QSize(1024, 700));
    QCoreApplication::processEvents();
    auto* scroll = dialog->findChild<QScrollArea*>();
    scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
    QCoreApplication::processEvents();
    const QString small = outputDir + "/main-dialog-1024x700.png";
    QVERIFY(dialog->grab().save(small));
    qInfo("screenshot: %s", qPrintable(small));
  }
};

QTEST_MAIN(MainDialogTest)
#include "MainDialog_test.moc"
