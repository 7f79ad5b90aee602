// The window never waits on the network: each scenario puts a peer of the test's own into a
// state that makes a remote call wait long (a large naming service, a large model file, a
// stopped or killed server, a slow and lossy link, a silent name server, a naming service
// that restarts, a host that stops answering echo) and watches the dialog's event loop
// with a heartbeat meanwhile. The figures each scenario checks are in its comment. ctest
// runs every function in a process of its own; all peers are the test's own.
#include "BrokerNaming.h"
#include "DiagnosticApp.h"
#include "FtpTest.h"
#include "LeftBehind.h"
#include "DialogTestSupport.h"
#include "IcmpPing.h"
#include "MainDialog.h"
#include "NullServices.h"
#include "ActivityLine.h"
#include "NamingTree.h"
#include "NetworkSide.h"
#include "Pollers.h"
#include "Profile.h"
#include "ScenarioSupport.h"
#include "SecretStore.h"
#include "TestNetNamespace.h"
#include "TreeTestSupport.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QSocketNotifier>
#include <QTreeView>
#include <QTreeWidget>
#include <QtTest>

#include "corba/interrupt.h"

#include <sys/mount.h>
#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <iostream>
#include <thread>

using namespace scenario;

namespace {

// An FTP server whose read never ends until the test is stopped, and whose clean-up (the
// removal of the test's file) then takes `cleanupMs`, deaf to the stop, as a clean-up does
// by design for up to its own bound.
class SlowCleanupFtp : public CFtpConnection {
public:
  SlowCleanupFtp(std::shared_ptr<std::atomic<bool>> reading, int cleanupMs)
      : m_reading(std::move(reading)), m_cleanupMs(cleanupMs) {}
  bool Open(const QString&, int, const QString&, const QString&, QString&) override { return m_open = true; }
  bool GetCurrentDirectory(QString& directory) override {
    directory = QStringLiteral("/");
    return true;
  }
  bool SetCurrentDirectory(const QString&) override { return true; }
  bool RemoveFile(const QString&) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(m_cleanupMs));
    return true;
  }
  Presence FilePresence(const QString&) override { return Presence::Absent; }
  Transfer PutFile(const QString&, const QByteArray&, QString&) override { return Transfer::Ok; }
  Transfer GetFile(const QString&, QByteArray&, QString& detail) override {
    *m_reading = true;
    while (!CORBA::IT_Interrupt::current()->interrupted())
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    detail = QStringLiteral("stopped");
    return Transfer::Failed;
  }
  QString LastErrorText() const override { return QString(); }
  QString ServerName() const override { return QStringLiteral("ftphost"); }
  bool IsOpen() const override { return m_open; }
  void Close() override { m_open = false; }

private:
  std::shared_ptr<std::atomic<bool>> m_reading;
  int m_cleanupMs;
  bool m_open = false;
};

// One line of a pane, as the window was told it, with when (ms since the dialog was made).
struct PaneLine {
  qint64 atMs;
  bool error;
  QString text;
};

// The dialog as the program makes it, keeping every line it is told for the test (the
// panes themselves keep only the last hundred).
class WatchedDialog : public CMainDialog {
public:
  using CMainDialog::CMainDialog;
  void AppendStatus(const QString& text, bool newLine = true) override {
    Keep(false, text, newLine);
    CMainDialog::AppendStatus(text, newLine);
  }
  void AppendError(const QString& text, bool newLine = true) override {
    Keep(true, text, newLine);
    CMainDialog::AppendError(text, newLine);
  }
  QVector<PaneLine> lines;
  QElapsedTimer clock;

  QStringList Lines(bool errors, qsizetype from = 0) const {
    QStringList out;
    for (qsizetype i = from; i < lines.size(); ++i)
      if (lines[i].error == errors)
        out << lines[i].text;
    return out;
  }
  // When a line containing `text` was first told, -1 if never.
  qint64 FirstAt(const QString& text) const {
    for (const PaneLine& line : lines)
      if (line.text.contains(text))
        return line.atMs;
    return -1;
  }

private:
  void Keep(bool error, const QString& text, bool newLine) {
    if (!clock.isValid())
      clock.start();
    for (qsizetype i = lines.size() - 1; !newLine && i >= 0; --i)
      if (lines[i].error == error) {
        lines[i].text += text;
        return;
      }
    lines.push_back({clock.elapsed(), error, text});
  }
};

int ServerItemsUnder(QTreeWidget* tree, const QStringList& path) {
  QTreeWidgetItem* context = apptest::FindTreeItem(tree, path);
  return context ? context->childCount() : 0;
}

// The state letter the kernel gives a process ("T" when stopped).
QString ProcessState(qint64 pid) {
  QFile in(QStringLiteral("/proc/%1/stat").arg(pid));
  if (!in.open(QIODevice::ReadOnly))
    return QStringLiteral("gone");
  const QString text = QString::fromLatin1(in.readAll());
  return text.mid(text.lastIndexOf(QLatin1Char(')')) + 2, 1);
}

QString Join(const QStringList& lines) { return lines.join(QLatin1Char('\n')); }

// A binding's path from the text the test made of it (its ids hold no "/").
NamingPath BindingOf(const QString& text) {
  NamingPath path;
  for (const QString& id : text.split(QLatin1Char('/')))
    path.push_back({id.toStdString(), {}});
  return path;
}

// What the test-only child (programExitsWithHangingCall) does: the program's own start-up
// (main.cpp), driven from inside through its window: it connects to the server named in
// ZP_SCENARIO_SERVER, says "connected" (or "connect failed" when the connect ended
// without a connection), opens a project on "open" and closes its window on "close"; the
// process then ends as the program's does.
int RunChild(int argc, char** argv) {
  theArguments() = ArgumentVector(argc, argv);
  CDiagnosticApp app(argc, argv);
  CMainDialog* dialog = nullptr;
  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  QTimer look;
  look.setInterval(20);
  QObject::connect(&look, &QTimer::timeout, [&] {
    if (!dialog) {
      for (QWidget* w : QApplication::topLevelWidgets())
        if ((dialog = qobject_cast<CMainDialog*>(w)))
          break;
      if (!dialog)
        return;
      FindControl<QComboBox>(dialog, 1000)->setEditText(QStringLiteral("127.0.0.1"));
      dialog->SetSelectedServer(BindingOf(qEnvironmentVariable("ZP_SCENARIO_SERVER")));
      dialog->UpdateButtons(false);
      FindControl<QPushButton>(dialog, 1010)->click();
      return;
    }
    if (dialog->ServerPane().IsConnected()) {
      look.stop();
      std::cout << "connected" << std::endl;
    } else if (FindControl<QPushButton>(dialog, 1010)->isEnabled()) {
      // Connect is disabled while a connect runs: enabled again, and not connected, it
      // failed.
      look.stop();
      const QStringList errors = FindControl<QPlainTextEdit>(dialog, 1006)->toPlainText().split('\n');
      std::cout << "connect failed: " << errors.mid(std::max<qsizetype>(0, errors.size() - 5)).join(" | ").toStdString()
                << std::endl;
    }
  });
  QObject::connect(&input, &QSocketNotifier::activated, [&] {
    char line[64] = {};
    const ssize_t n = ::read(STDIN_FILENO, line, sizeof line - 1);
    const QByteArray command = QByteArray(line, n > 0 ? static_cast<int>(n) : 0).trimmed();
    if (!dialog || n <= 0)
      return;
    if (command == "open") {
      auto* projects = FindControl<QTreeView>(dialog, 1014);
      if (projects->model()->rowCount() > 0)
        projects->setCurrentIndex(projects->model()->index(0, 0));
      std::cout << "opening" << std::endl;
    } else if (command == "close") {
      dialog->close();
    }
  });
  look.start();
  app.InitInstance();
  // As main.cpp ends.
  if (ThreadsLeftBehind() > 0)
    std::_Exit(0);
  return 0;
}

}  // namespace

class ScenarioTest : public QObject {
  Q_OBJECT

  QTemporaryDir dir;
  std::unique_ptr<CProfile> profile;
  NullSecretStore secrets;
  std::shared_ptr<NullPinger> noPing = std::make_shared<NullPinger>();
  std::shared_ptr<CIcmpPinger> icmp = std::make_shared<CIcmpPinger>();
  ArgumentVector arguments;
  std::shared_ptr<CNamingBrowser> naming;
  std::unique_ptr<WatchedDialog> dialog;
  Heartbeat beat;

  // The window as the program makes it, its naming service at `corbaloc`. Pollers stay
  // paused until Run! is pressed; `ping` and `walk` say which of them will run then.
  void Open(const QString& corbaloc, bool realPing, bool ping, bool walk, const QString& host = "127.0.0.1",
            FtpConnectionFactory ftp = {}) {
    for (const QString& w : {QStringLiteral("varnexdiag"), QStringLiteral("-ORBInitRef"), "NameService=" + corbaloc})
      arguments.Add(w.toLocal8Bit().constData());
    profile = std::make_unique<CProfile>(std::make_unique<QSettings>(dir.filePath("settings.ini"), QSettings::IniFormat));
    naming = MakeBrokerNamingBrowser();
    dialog = std::make_unique<WatchedDialog>(
        DialogServices{*profile, secrets, realPing ? std::shared_ptr<CEchoPinger>(icmp) : std::shared_ptr<CEchoPinger>(noPing), naming, arguments,
                       std::move(ftp)});
    dialog->clock.start();
    Control<QComboBox>(1000)->setEditText(host);
    Control<QCheckBox>(1021)->setChecked(ping);
    Control<QCheckBox>(1023)->setChecked(walk);
    dialog->show();
    // The first paint of the whole window is the window's own start, not a wait; the
    // heartbeats begin after it.
    (void)QTest::qWaitForWindowExposed(dialog.get());
    RunFor(200);
  }
  template <typename T = QWidget>
  T* Control(int id) {
    T* w = FindControl<T>(dialog.get(), id);
    if (!w)
      qFatal("no control %d", id);
    return w;
  }
  QPushButton* StopButton(const char* line) { return dialog->findChild<QPushButton*>(QString("stop.") + line); }
  QTreeWidget* Naming() { return Control<QTreeWidget>(1001); }
  QTreeView* Projects() { return Control<QTreeView>(1014); }
  void Run() { Control<QPushButton>(1029)->click(); }

  // Connects through the Connect button to the stand-in's binding; true once connected.
  bool Connect(Standin& standin, int timeoutMs = 30000) {
    dialog->SetSelectedServer(BindingOf(standin.Path()));
    dialog->UpdateButtons(false);
    Control<QPushButton>(1010)->click();
    return RunUntil([&] { return dialog->JobsIdle() && !dialog->ServerActivity().IsActive(); }, timeoutMs) &&
           dialog->ServerPane().IsConnected();
  }
  bool SelectProjectItem(const QStringList& path) {
    const QModelIndex item = apptest::FindTreeIndex(Projects(), path);
    if (!item.isValid())
      return false;
    Projects()->setCurrentIndex(item);
    return true;
  }
  // Answers Close Varnex Server's confirmation, once it shows.
  bool ConfirmClose() {
    QMessageBox* box = nullptr;
    if (!RunUntil([&] { return (box = dialog->findChild<QMessageBox*>("confirmCloseServer")) && box->isVisible(); },
                  5000))
      return false;
    box->button(QMessageBox::Yes)->click();
    return true;
  }
  QString ListTitle(bool parts) {
    const QString start = parts ? "Parts in Selected Model File" : "Assemblies in Selected Model File";
    for (QLabel* label : dialog->findChildren<QLabel*>())
      if (label->text().startsWith(start))
        return label->text();
    return {};
  }
  bool Idle() { return dialog->JobsIdle() && !dialog->ServerActivity().IsActive(); }

  // The connected server killed (SIGKILL: its connection closes) or stopped (SIGSTOP: it
  // stops answering) while nothing runs: the window says so within 5 s, without a click,
  // in one error line naming the server and its host; the server controls change; then
  // Disconnect is done within 1 s and Connect is offered again.
  void ServerGoneWhileIdle(bool killed) {
    const qint64 kNoticedMs = apptest::Scaled(5000);
    const qint64 kDisconnectMs = apptest::Scaled(1000);
    NamingService service;
    QVERIFY(service.Start());
    Standin standin;
    QVERIFY(standin.Start(service.Corbaloc(), QStringLiteral("Idle%1").arg(getpid())));
    Open(service.Corbaloc(), false, false, false);
    QVERIFY(Connect(standin));
    // A while connected and idle first: the watch keeps quiet about a server that answers.
    RunFor(2 * int(CServerPane::kWatchInterval.count()) + 500);
    QVERIFY2(dialog->Lines(true).isEmpty(), qPrintable(Join(dialog->Lines(true))));
    const qsizetype before = dialog->lines.size();
    beat.Start();
    QElapsedTimer clock;
    clock.start();
    if (killed)
      standin.Process().Kill();
    else
      QVERIFY(standin.Process().Stop());
    auto continued = qScopeGuard([&] {
      if (!killed)
        standin.Process().Continue();
    });
    // Noticed, and the check that noticed it has ended (the controls are then final).
    const bool noticed = RunUntil([&] { return dialog->ServerPane().IsLost() && dialog->JobsIdle(); }, 15000);
    const qint64 noticedMs = clock.elapsed();
    auto* disconnect = Control<QPushButton>(1012);
    // One way on: Disconnect; Connect waits for it, and its tip says so.
    const bool controls = disconnect->isEnabled() && !Control<QPushButton>(1010)->isEnabled() &&
                          !Control<QPushButton>(1016)->isEnabled() && !Control<QPushButton>(1039)->isEnabled() &&
                          !Control<QPushButton>(1047)->isEnabled() && !Projects()->isEnabled();
    const QString connectTip = Control<QPushButton>(1010)->toolTip();
    // The lists keep what they showed, greyed, their titles saying why.
    const bool greyed = !Control<QTreeView>(1013)->isEnabled() && !Control<QTreeView>(1015)->isEnabled() &&
                        ListTitle(true).endsWith("(the connection was lost):") &&
                        ListTitle(false).endsWith("(the connection was lost):");
    clock.restart();
    disconnect->click();
    const bool done = RunUntil([&] { return Idle(); }, 15000);
    const qint64 disconnectMs = clock.elapsed();
    beat.Stop();
    const QStringList errors = dialog->Lines(true, before);
    const QStringList status = dialog->Lines(false, before);
    Report(killed ? "server killed while idle" : "server stopped while idle",
           QString("noticed after %1 ms; Disconnect done in %2 ms; errors: [%3]; last status: %4; %5")
               .arg(noticedMs).arg(disconnectMs).arg(errors.join(" | "))
               .arg(status.isEmpty() ? "-" : status.last()).arg(beat.Describe()));
    QVERIFY(noticed);
    QVERIFY2(noticedMs <= kNoticedMs, qPrintable(QString::number(noticedMs)));
    QVERIFY(controls);
    QCOMPARE(connectTip, QString("Disabled: the connection to the server was lost and its session is still held. "
                                 "Press Disconnect Server to let it go; then Connect works again."));
    QVERIFY2(greyed, qPrintable(ListTitle(true) + " / " + ListTitle(false)));
    QVERIFY(done);
    QVERIFY2(disconnectMs <= kDisconnectMs, qPrintable(QString::number(disconnectMs)));
    QCOMPARE(errors.size(), 1);
    QVERIFY2(errors[0].startsWith(QString("The connection to the Varnex server '%1' on '127.0.0.1' was lost: ")
                                      .arg(standin.Name())),
             qPrintable(errors[0]));
    QVERIFY2(errors[0].endsWith(". Disconnect lets go of it; then Connect works again."), qPrintable(errors[0]));
    QCOMPARE(status.last(), QString("Server disconnected; the connection was lost, so it was not unlocked."));
    QVERIFY2(status.filter("successfully").isEmpty(), qPrintable(status.join('\n')));
    QVERIFY(!dialog->ServerPane().IsConnected());
    QVERIFY(!dialog->ServerPane().IsLost());
    QVERIFY(!disconnect->isEnabled());
    QVERIFY(Control<QPushButton>(1010)->isEnabled());
    // Let go: nothing of the lost server is said any more.
    QCOMPARE(ListTitle(true), QString("Parts in Selected Model File:"));
    QCOMPARE(ListTitle(false), QString("Assemblies in Selected Model File:"));
    QVERIFY(Control<QTreeView>(1013)->isEnabled() && Control<QTreeView>(1015)->isEnabled());
    SCENARIO_CHECK_HEARTBEAT(beat, killed ? "a server killed while idle" : "a server stopped while idle");
  }

  static void Report(const char* scenario, const QString& figures) {
    qInfo("%s: %s", scenario, qPrintable(figures));
  }

private slots:
  void initTestCase() {
#ifndef ZP_STANDIN_SERVER
    QSKIP("the stand-in server is not built");
#endif
  }
  void cleanup() {
    beat.Stop();
    dialog.reset();
    // Its writes are in the file before the next test's profile reads it.
    profile.reset();
    // As the program ends: the closing window's unlock and disconnect go out within their
    // bound; a server thread still running after that must not see this process's static
    // objects destroyed under it, so the process ends here, as main's _Exit does.
    if (!WaitForThreadsLeftBehind()) {
      std::fflush(stdout);
      std::fflush(stderr);
      std::_Exit(QTest::currentTestFailed() ? 1 : 0);
    }
  }

  // 5,000 server bindings in one context, all to one live stand-in: the pollers walk them
  // into the tree (5,000 items), a binding added or removed shows within two walks, and
  // the heartbeat stays within its bound throughout.
  void namingTreeOf5000Bindings() {
    constexpr int kBindings = 5000;
    NamingService service;
    QVERIFY(service.Start());
    Standin standin;
    QVERIFY(standin.Start(service.Corbaloc(), QStringLiteral("Farm%1").arg(getpid())));
    const QStringList farm{"kor", "varnex4", "farm"};
    QElapsedTimer bindTime;
    bindTime.start();
    const QString error = BindMany(service.Corbaloc(), farm, "S", kBindings, standin.Ior());
    QVERIFY2(error.isEmpty(), qPrintable(error));
    const qint64 boundMs = bindTime.elapsed();

    Open(service.Corbaloc(), false, false, true);
    beat.Start();
    Run();
    QElapsedTimer clock;
    clock.start();
    QVERIFY2(RunUntil([&] { return ServerItemsUnder(Naming(), farm) == kBindings; }, 45000),
             qPrintable(QString("%1 of %2 bindings shown").arg(ServerItemsUnder(Naming(), farm)).arg(kBindings)));
    const qint64 completeMs = clock.elapsed();

    // Walks counted by the spinner, which moves once at the end of each.
    auto* spinner = Control<QCheckBox>(1023);
    int walks = 0;
    QString lastSpin = spinner->text();
    auto countWalks = [&] {
      if (spinner->text() != lastSpin) {
        lastSpin = spinner->text();
        ++walks;
      }
    };
    // Counted from the change on: nameclt's run turns the event loop, so walks that ended
    // while it ran, some before the change was made, are passed over; the walk still out
    // when it returns may have listed before the change, hence two.
    auto shownWithinTwoWalks = [&](const std::function<bool()>& shown, int& walksTaken) {
      walks = 0;
      lastSpin = spinner->text();
      const bool ok = RunUntil([&] { countWalks(); return shown() || walks > 2; }, 45000) && shown();
      walksTaken = walks;
      return ok && walks <= 2;
    };
    QElapsedTimer walkClock;
    walkClock.start();
    walks = 0;
    QVERIFY(RunUntil([&] { countWalks(); return walks >= 2; }, 45000));
    const qint64 walkMs = walkClock.elapsed() / 2;

    QCOMPARE(Nameclt(service.Corbaloc(), {"bind", "kor/varnex4/farm/Added", standin.Ior()}), 0);
    int addWalks = 0;
    QVERIFY2(shownWithinTwoWalks([&] { return apptest::FindTreeItem(Naming(), farm + QStringList{"Added"}); }, addWalks),
             qPrintable(QString("the added binding showed after %1 walks").arg(addWalks)));
    QCOMPARE(Nameclt(service.Corbaloc(), {"unbind", "kor/varnex4/farm/S00042"}), 0);
    int removeWalks = 0;
    QVERIFY2(shownWithinTwoWalks([&] { return !apptest::FindTreeItem(Naming(), farm + QStringList{"S00042"}); },
                                 removeWalks),
             qPrintable(QString("the removed binding went after %1 walks").arg(removeWalks)));
    QCOMPARE(ServerItemsUnder(Naming(), farm), kBindings);
    beat.Stop();
    Report("naming tree of 5000 bindings",
           QString("bound in %1 ms; tree complete %2 ms after Run!; a walk takes about %3 ms; added shown after %4 "
                   "walk(s), removed gone after %5 walk(s); %6")
               .arg(boundMs).arg(completeMs).arg(walkMs).arg(addWalks).arg(removeWalks).arg(beat.Describe()));
    SCENARIO_CHECK_HEARTBEAT(beat, "walking 5,000 bindings");
    QVERIFY2(dialog->Lines(true).isEmpty(), qPrintable(Join(dialog->Lines(true))));
  }

  // A naming service where no server has registered: the window says, within 5 s of Run!,
  // that it holds no kor/varnex4. Then 1,100 dead bindings under the host's context (more
  // than the error pane's memory names one by one): the first walk names 1,024 and counts
  // the rest in one line, and walks 2 to 5 write nothing more.
  void namingServiceWithoutVarnexThenThousandsDead() {
    const qint64 kSaidMs = apptest::Scaled(5000);
    constexpr int kDead = 1100;
    NamingService service;
    QVERIFY(service.Start());
    Open(service.Corbaloc(), false, false, true);
    beat.Start();
    const qint64 runAt = dialog->clock.elapsed();
    Run();
    const QString missing = "The naming service holds no 'kor/varnex4': its root has no context 'kor'.";
    QVERIFY(RunUntil([&] { return dialog->FirstAt(missing) >= 0; }, 20000));
    const qint64 saidMs = dialog->FirstAt(missing) - runAt;

    // A port where nobody listens: every check is refused at once. The binding blocks the
    // test thread; that is not the window's wait, so the heartbeat leaves it out.
    const QString gone = QString("corbaloc::127.0.0.1:%1/Gone").arg(apptest::FreePort());
    const QStringList context{"kor", "varnex4", LocalContext()};
    beat.Stop();
    SCENARIO_CHECK_HEARTBEAT(beat, "walking a naming service without kor/varnex4");
    const QString bound = BindMany(service.Corbaloc(), context, "Dead", kDead, gone);
    beat.Start();
    QVERIFY2(bound.isEmpty(), qPrintable(bound));
    const auto deadShown = [&] {
      const QTreeWidgetItem* item = apptest::FindTreeItem(Naming(), context);
      if (!item || item->childCount() != kDead)
        return false;
      for (int i = 0; i < item->childCount(); ++i)
        if (!CNamingTree::IsDeadServer(item->child(i)))
          return false;
      return true;
    };
    QVERIFY(RunUntil(deadShown, 45000));
    // Walks counted by the spinner, which moves once at the end of each; the walk that
    // showed them all has ended after the next move.
    auto* spinner = Control<QCheckBox>(1023);
    int walks = 0;
    QString lastSpin = spinner->text();
    const auto countWalks = [&] {
      if (spinner->text() != lastSpin) {
        lastSpin = spinner->text();
        ++walks;
      }
      return walks;
    };
    QVERIFY(RunUntil([&] { return countWalks() >= 1; }, 45000));
    const qsizetype afterFirst = dialog->lines.size();
    const QStringList first = dialog->Lines(true);
    walks = 0;
    QVERIFY(RunUntil([&] { return countWalks() >= 4; }, 60000));
    beat.Stop();
    const QStringList later = dialog->Lines(true, afterFirst);
    const int named = static_cast<int>(first.filter(QRegularExpression("^Server binding '.*' does not answer:")).size());
    const QStringList counted = first.filter(QRegularExpression("^\\d+ server bindings? under '"));
    Report("naming service without kor/varnex4, then 1,100 dead bindings",
           QString("said %1 ms after Run!; walk 1 named %2 dead bindings and counted: %3; walks 2-5 wrote %4 error "
                   "lines; %5")
               .arg(saidMs).arg(named).arg(Join(counted)).arg(later.size()).arg(beat.Describe()));
    QVERIFY2(saidMs <= kSaidMs, qPrintable(QString::number(saidMs)));
    QCOMPARE(named, 1024);
    QCOMPARE(counted.size(), 1);
    QVERIFY2(counted.first().startsWith(QString("76 server bindings under 'kor/varnex4/%1' do not answer besides those "
                                                "named")
                                            .arg(LocalContext())),
             qPrintable(counted.first()));
    QVERIFY2(later.isEmpty(), qPrintable(Join(later)));
    QCOMPARE(dialog->Lines(true).filter("holds no 'kor/varnex4'").size(), 1);
    SCENARIO_CHECK_HEARTBEAT(beat, "walking 1,100 dead bindings");
  }

  // A model file of 10,000 parts and 10,000 assemblies that must first be activated: the
  // first rows show within 0.5 s of the activation's end (the moment the listing can
  // begin; the log says when), all 20,000 arrive, and the heartbeat stays within bound.
  void largeModelFile() {
    constexpr int kParts = 10000;
    constexpr int kAssemblies = 10000;
    const qint64 kFirstRowsMs = apptest::Scaled(500);
    NamingService service;
    QVERIFY(service.Start());
    Standin standin;
    QVERIFY(standin.Start(service.Corbaloc(), QStringLiteral("Big%1").arg(getpid()), {},
                          LargeModel(kParts, kAssemblies, false)));
    Open(service.Corbaloc(), false, false, false);
    QVERIFY(Connect(standin));
    QVERIFY(SelectProjectItem({"Big"}));
    QVERIFY(RunUntil(
        [&] { return dialog->JobsIdle() && apptest::FindTreeIndex(Projects(), {"Big", "Huge"}).isValid(); }, 20000));

    QAbstractItemModel* parts = Control<QTreeView>(1013)->model();
    QAbstractItemModel* assemblies = Control<QTreeView>(1015)->model();
    qint64 firstRowMs = -1;
    QMetaObject::Connection watch = QObject::connect(parts, &QAbstractItemModel::rowsInserted, [&] {
      if (firstRowMs < 0)
        firstRowMs = dialog->clock.elapsed();
    });
    beat.Start();
    const qint64 clickMs = dialog->clock.elapsed();
    QVERIFY(SelectProjectItem({"Big", "Huge"}));
    QVERIFY2(RunUntil([&] { return dialog->JobsIdle(); }, 55000),
             qPrintable(QString("%1 parts, %2 assemblies so far")
                            .arg(parts->rowCount()).arg(assemblies->rowCount())));
    beat.Stop();
    QObject::disconnect(watch);
    const qint64 doneMs = dialog->clock.elapsed();
    const qint64 activatedMs = dialog->FirstAt("ActivateModelFile(\"Big\",\"Huge\") succeeded.");
    QVERIFY2(activatedMs >= 0, qPrintable(Join(dialog->Lines(false))));
    QVERIFY(firstRowMs >= 0);
    Report("large model file",
           QString("activation took %1 ms after the click; first rows %2 ms after the activation (%3 ms after the "
                   "click); all %4 parts and %5 assemblies after %6 ms; %7")
               .arg(activatedMs - clickMs).arg(firstRowMs - activatedMs).arg(firstRowMs - clickMs)
               .arg(parts->rowCount()).arg(assemblies->rowCount()).arg(doneMs - clickMs)
               .arg(beat.Describe()));
    QVERIFY2(firstRowMs - activatedMs <= kFirstRowsMs, qPrintable(QString::number(firstRowMs - activatedMs)));
    QCOMPARE(parts->rowCount(), kParts);
    QCOMPARE(assemblies->rowCount(), kAssemblies);
    SCENARIO_CHECK_HEARTBEAT(beat, "listing 20,000 items");
  }

  // A large model file's listing stopped while its assemblies stream in, then the model
  // file selected again: the stopped listing was not kept, the lists said they were
  // incomplete and how far they got, and the second selection reads all 20,000 items.
  void stoppedListingReadAgain() {
    constexpr int kParts = 10000;
    constexpr int kAssemblies = 10000;
    NamingService service;
    QVERIFY(service.Start());
    Standin standin;
    QVERIFY(standin.Start(service.Corbaloc(), QStringLiteral("Cut%1").arg(getpid()), {},
                          LargeModel(kParts, kAssemblies, false)));
    Open(service.Corbaloc(), false, false, false);
    QVERIFY(Connect(standin));
    QVERIFY(SelectProjectItem({"Big"}));
    QVERIFY(
        RunUntil([&] { return Idle() && apptest::FindTreeIndex(Projects(), {"Big", "Huge"}).isValid(); }, 20000));
    QAbstractItemModel* parts = Control<QTreeView>(1013)->model();
    QAbstractItemModel* assemblies = Control<QTreeView>(1015)->model();
    beat.Start();
    QVERIFY(SelectProjectItem({"Big", "Huge"}));
    // Stopped once some assemblies have arrived.
    QVERIFY2(RunUntil([&] { return assemblies->rowCount() > 0; }, 55000),
             qPrintable(QString("%1 parts, %2 assemblies").arg(parts->rowCount()).arg(assemblies->rowCount())));
    StopButton("server")->click();
    QVERIFY(RunUntil([&] { return Idle(); }, 10000));
    const int partsAtStop = parts->rowCount();
    const int assembliesAtStop = assemblies->rowCount();
    const QString partsTitle = ListTitle(true);
    const QString assembliesTitle = ListTitle(false);
    // Away and back: the model file is read again, in full.
    QVERIFY(SelectProjectItem({"Big"}));
    QVERIFY(RunUntil([&] { return Idle(); }, 10000));
    QElapsedTimer clock;
    clock.start();
    QVERIFY(SelectProjectItem({"Big", "Huge"}));
    QVERIFY2(RunUntil([&] { return Idle(); }, 55000),
             qPrintable(QString("%1 parts, %2 assemblies so far").arg(parts->rowCount()).arg(assemblies->rowCount())));
    beat.Stop();
    Report("listing stopped, then read again",
           QString("stopped at %1 parts and %2 assemblies (titles: '%3', '%4'); read again: %5 parts, %6 assemblies in "
                   "%7 ms; %8")
               .arg(partsAtStop).arg(assembliesAtStop).arg(partsTitle, assembliesTitle)
               .arg(parts->rowCount()).arg(assemblies->rowCount()).arg(clock.elapsed())
               .arg(beat.Describe()));
    QVERIFY(assembliesAtStop < kAssemblies);
    QCOMPARE(assembliesTitle, QString("Assemblies in Selected Model File (incomplete: stopped at %1):")
                                  .arg(QLocale().toString(assembliesAtStop)));
    // Assemblies had begun: the parts were listed in full before them.
    QCOMPARE(partsTitle, QString("Parts in Selected Model File:"));
    QCOMPARE(parts->rowCount(), kParts);
    QCOMPARE(assemblies->rowCount(), kAssemblies);
    QCOMPARE(ListTitle(true), QString("Parts in Selected Model File:"));
    QCOMPARE(ListTitle(false), QString("Assemblies in Selected Model File:"));
    SCENARIO_CHECK_HEARTBEAT(beat, "a stopped listing read again");
  }

  void serverKilledWhileIdle() { ServerGoneWhileIdle(true); }
  void serverStoppedWhileIdle() { ServerGoneWhileIdle(false); }

  // The server stopped (SIGSTOP) while connected, then a project clicked: the window keeps
  // its heartbeat, the server line shows the wait, and its Stop ends it within 0.5 s.
  void stoppedServerStop() { StoppedServer(false); }
  // The same wait, ended by Disconnect: the opening stops within 0.5 s. The disconnect
  // then waits on the silent server's unlock (for up to its 5 s call bound), and Stop ends
  // that wait within 0.5 s too, saying so.
  void stoppedServerDisconnect() { StoppedServer(true); }

  // The server killed (SIGKILL) while the connect's command check waits for its events:
  // the wait ends within 5 s with one error line, the heartbeat within bound.
  void serverKilledDuringConnect() { KilledServer(false); }
  // The same while a browsing command (the activation of a model file) waits.
  void serverKilledDuringCommand() { KilledServer(true); }

  // 800 ms round trips and 30 % packet loss between the window and both the naming service
  // and the server (a delaying relay of the test's own and a packet filter, inside a
  // network namespace of the test's own): the heartbeat stays within bound while the
  // pollers walk and while connecting.
  void slowLossyNetwork() {
    constexpr int kOneWayDelayMs = 400;
    constexpr int kLossPercent = 30;
    TestNetNamespace ns;
    if (!ns.Ok())
      QSKIP(qPrintable("no network namespace: " + ns.Error()));
    // Every naming call may take several round trips and retransmissions here.
    qputenv("ZP_NSTIMEOUT", "20");
    qputenv("ZP_ORB_LISTEN", "127.0.0.1:0");
    NamingService service;
    const quint16 namingPort = apptest::FreePort();
    const quint16 serverPort = apptest::FreePort();
    DelayRelay namingRelay(namingPort, kOneWayDelayMs);
    DelayRelay serverRelay(serverPort, kOneWayDelayMs);
    QVERIFY(namingRelay.Port() && serverRelay.Port());
    service.SetPort(namingPort);
    service.PublishPort(namingRelay.Port());
    QVERIFY(service.Start());
    Standin standin;
    QVERIFY(standin.Start(service.Corbaloc(), QStringLiteral("Far%1").arg(getpid()),
                          {"-ORBendPoint", QString("giop:tcp:127.0.0.1:%1").arg(serverPort), "-ORBendPointPublish",
                           QString("giop:tcp:127.0.0.1:%1").arg(serverRelay.Port())}));
    const QString ports = QString("%1, %2").arg(namingRelay.Port()).arg(serverRelay.Port());
    const QString rules = QString(
        "table inet scenario {\n"
        "  chain input {\n"
        "    type filter hook input priority 0; policy accept;\n"
        "    tcp dport { %1 } numgen random mod 100 < %2 drop\n"
        "    tcp sport { %1 } numgen random mod 100 < %2 drop\n"
        "  }\n"
        "}\n").arg(ports).arg(kLossPercent);
    QFile ruleFile(dir.filePath("loss.nft"));
    QVERIFY(ruleFile.open(QIODevice::WriteOnly));
    ruleFile.write(rules.toUtf8());
    ruleFile.close();
    QString nftOutput;
    const int nft = RunTool("nft", {"-f", ruleFile.fileName()}, 10000, &nftOutput);
    if (nft != 0)
      QSKIP(qPrintable("the kernel or the system refused the packet filter (nft): " + nftOutput.trimmed()));

    Open(service.Corbaloc(namingRelay.Port()), false, false, true);
    const QStringList path = standin.Path().split('/');
    beat.Start();
    Run();
    QElapsedTimer clock;
    clock.start();
    // With 30 % of the segments lost, TCP's own retransmissions make the time random and
    // sometimes long (a call's segments lost several times over wait out doubling
    // retransmission timers, the call its 20 s bound, and the walk starts again): on a
    // slow machine a walk has taken over 90 s, and on 2 busy cores one walk after another
    // failed so for over 130 s. What this scenario holds the window to is the heartbeat;
    // the bound only has to cover the walk's long tail.
    const bool listed = RunUntil([&] { return apptest::FindTreeItem(Naming(), path) != nullptr; }, 300000);
    const qint64 listedMs = clock.elapsed();
    beat.Stop();
    const QString walkBeat = beat.Describe();
    SCENARIO_CHECK_HEARTBEAT(beat, "walking over the slow link");
    QVERIFY2(listed, qPrintable(Join(dialog->Lines(true))));

    beat.Start();
    clock.restart();
    dialog->SetSelectedServer(BindingOf(standin.Path()));
    dialog->UpdateButtons(false);
    Control<QPushButton>(1010)->click();
    const bool ended = RunUntil([&] { return !dialog->ServerActivity().IsActive(); }, 90000);
    const qint64 connectMs = clock.elapsed();
    beat.Stop();
    Report("slow lossy network",
           QString("%1 ms one way, %2 % loss; the server showed in the tree %3 ms after Run! (%4); the connect %5 "
                   "after %6 ms (%7); relayed connections %8 + %9")
               .arg(kOneWayDelayMs).arg(kLossPercent).arg(listedMs).arg(walkBeat)
               .arg(dialog->ServerPane().IsConnected() ? "succeeded" : (ended ? "failed" : "still ran"))
               .arg(connectMs).arg(beat.Describe()).arg(namingRelay.Connections()).arg(serverRelay.Connections()));
    SCENARIO_CHECK_HEARTBEAT(beat, "connecting over the slow link");
    if (!ended)
      Control<QPushButton>(1012)->click();
  }

  // A host name whose name server never answers (a mount namespace of the test's own, its
  // resolv.conf naming a loopback port that takes queries and never replies): the ping
  // poller's lookup waits, the heartbeat stays within bound and the ping line's Stop ends
  // the wait within 0.5 s.
  void silentDnsServer() {
    const qint64 kStopMs = apptest::Scaled(500);
    TestNetNamespace ns;
    if (!ns.Ok())
      QSKIP(qPrintable("no network namespace: " + ns.Error()));
    if (::unshare(CLONE_NEWNS) != 0)
      QSKIP(qPrintable(QString("no mount namespace: %1").arg(strerror(errno))));
    // Nothing mounted here may reach the rest of the machine.
    QVERIFY(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0);
    const int silent = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    QVERIFY(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
    QFile resolv(dir.filePath("resolv.conf"));
    QVERIFY(resolv.open(QIODevice::WriteOnly));
    resolv.write("nameserver 127.0.0.1\noptions timeout:30 attempts:3\n");
    resolv.close();
    QVERIFY(::mount(resolv.fileName().toLocal8Bit().constData(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0);
    const QString host = "cadserver.scenario.test";

    Open("corbaloc::127.0.0.1:1/NameService", true, true, false, host);
    beat.Start();
    Run();
    QVERIFY(RunUntil([&] { return dialog->PingActivity().IsActive(); }, 5000));
    RunFor(1500);
    QVERIFY2(dialog->PingActivity().IsActive(), "the lookup ended without the name server");
    const QString shown = dialog->PingActivity().Text();
    QVERIFY2(shown.contains(host), qPrintable(shown));
    QElapsedTimer clock;
    clock.start();
    StopButton("ping")->click();
    const bool stopped = RunUntil([&] { return !dialog->PingActivity().IsActive(); }, 5000);
    const qint64 stopMs = clock.elapsed();
    RunFor(300);
    beat.Stop();
    ::close(silent);
    Report("silent name server", QString("the line showed \"%1\"; Stop ended the wait in %2 ms; %3")
                                     .arg(shown).arg(stopMs).arg(beat.Describe()));
    QVERIFY(stopped);
    QVERIFY2(stopMs <= kStopMs, qPrintable(QString::number(stopMs)));
    SCENARIO_CHECK_HEARTBEAT(beat, "a name lookup that never ends");
    QVERIFY(!Control<QCheckBox>(1021)->isChecked());
  }

  // With a call hanging on a stopped server, destroying the dialog returns within 1 s.
  void closingWithHangingCall() {
    const qint64 kCloseMs = apptest::Scaled(1000);
    NamingService service;
    QVERIFY(service.Start());
    Standin standin;
    QVERIFY(standin.Start(service.Corbaloc(), QStringLiteral("Closing%1").arg(getpid())));
    Open(service.Corbaloc(), false, false, false);
    QVERIFY(Connect(standin));
    QVERIFY(standin.Process().Stop());
    QVERIFY(SelectProjectItem({"Alpha"}));
    RunFor(500);
    QVERIFY(dialog->ServerActivity().IsActive());
    QElapsedTimer clock;
    clock.start();
    dialog.reset();
    const qint64 closeMs = clock.elapsed();
    Report("closing with a hanging call", QString("the dialog was gone after %1 ms").arg(closeMs));
    QVERIFY2(closeMs <= kCloseMs, qPrintable(QString::number(closeMs)));
  }

  // The window closed during an FTP test whose clean-up goes on for 1.5 s after the stop,
  // with a server connected: the window goes at once, and the unlock and disconnect go out
  // as soon as that job returns; the stand-in records the unlock, and the process end
  // (WaitForThreadsLeftBehind) has waited for it.
  void closingDuringFtpCleanupUnlocks() {
    static constexpr int kCleanupMs = 1500;
    const qint64 kCloseMs = apptest::Scaled(1000);
    const qint64 kUnlockedMs = apptest::Scaled(5000);
    NamingService service;
    QVERIFY(service.Start());
    Standin standin;
    QVERIFY(standin.Start(service.Corbaloc(), QStringLiteral("FtpClose%1").arg(getpid())));
    auto reading = std::make_shared<std::atomic<bool>>(false);
    Open(service.Corbaloc(), false, false, false, "127.0.0.1",
         [reading] { return std::make_unique<SlowCleanupFtp>(reading, kCleanupMs); });
    QVERIFY(Connect(standin));
    Control<QPushButton>(1039)->click();
    QVERIFY(RunUntil([&] { return reading->load(); }, 5000));
    QElapsedTimer clock;
    clock.start();
    dialog.reset();
    const qint64 closeMs = clock.elapsed();
    const bool waited = WaitForThreadsLeftBehind();
    const qint64 waitedMs = clock.elapsed();
    const bool unlocked =
        RunUntil([&] { return standin.Record().contains("UnlockServer"); }, int(kUnlockedMs - clock.elapsed()));
    const qint64 unlockedMs = clock.elapsed();
    const QStringList record = standin.Record();
    Report("closing during an FTP clean-up",
           QString("the dialog was gone after %1 ms; the process end waited %2 ms; unlocked after %3 ms; "
                   "the server's record: [%4]")
               .arg(closeMs).arg(waitedMs).arg(unlockedMs)
               .arg(record.filter(QRegularExpression("LockServer|UnlockServer")).join(" | ")));
    QVERIFY2(closeMs <= kCloseMs, qPrintable(QString::number(closeMs)));
    QVERIFY(waited);
    QVERIFY(unlocked);
    QCOMPARE(record.filter(QRegularExpression("^(LockServer|UnlockServer)$")),
             (QStringList{"LockServer", "UnlockServer"}));
  }

  // The program itself (its start-up and its modal window, in a child process on the
  // offscreen platform) connected to a server that is then stopped, with a call hanging:
  // it exits within 1 s of its window closing and leaves no process behind.
  void programExitsWithHangingCall() {
    const qint64 kExitMs = apptest::Scaled(1000);
    NamingService service;
    QVERIFY(service.Start());
    Standin standin;
    QVERIFY(standin.Start(service.Corbaloc(), QStringLiteral("Program%1").arg(getpid())));
    apptest::ChildProgram program;
    apptest::ChildProgram::Setup setup;
    setup.set = QStringList{"ZP_SCENARIO_CHILD=1",
                            "ZP_SCENARIO_SERVER=" + standin.Path(),
                            "QT_QPA_PLATFORM=offscreen",
                            "HOME=" + dir.path(),
                            "XDG_CONFIG_HOME=" + dir.filePath("config"),
                            "DBUS_SESSION_BUS_ADDRESS=unix:path=" + dir.filePath("no-such-bus")};
    setup.input = apptest::ChildProgram::Channel::Pipe;
    setup.output = apptest::ChildProgram::Channel::Pipe;
    setup.newSession = true;
    QVERIFY2(program.Start(QCoreApplication::applicationFilePath(), {"-ORBInitRef", "NameService=" + service.Corbaloc()},
                           setup),
             qPrintable(program.Error()));
    const pid_t pid = program.Pid();
    auto cleanup = qScopeGuard([&] {
      standin.Process().Continue();
      if (program.Running()) {
        ::kill(-pid, SIGKILL);
        program.WaitForExit(5000);
      }
    });
    QByteArray said;
    // (Within the test's own time-out in every build, so that a failure says what was heard.)
    auto hear = [&](const QByteArray& word) {
      RunUntil([&] {
        said += program.ReadOutput();
        return said.contains(word) || said.contains("connect failed");
      }, 20000);
      return said.contains(word);
    };
    QVERIFY2(hear("connected"), said.constData());
    QVERIFY(standin.Process().Stop());
    QVERIFY(program.Write("open\n"));
    QVERIFY(hear("opening"));
    RunFor(500);
    QElapsedTimer clock;
    clock.start();
    QVERIFY(program.Write("close\n"));
    const bool exited = RunUntil([&] { return !program.Running(); }, std::max<int>(10000, kExitMs));
    const qint64 exitMs = clock.elapsed();
    // The program's session holds nothing any more: no process of it is left.
    const bool sessionEmpty = ::kill(-pid, 0) != 0 && errno == ESRCH;
    Report("program exits with a hanging call",
           QString("exited %1 ms after its window was closed, status %2; session empty: %3")
               .arg(exitMs).arg(program.ExitCode()).arg(sessionEmpty ? "yes" : "no"));
    QVERIFY(exited);
    QVERIFY(program.ExitedNormally());
    QVERIFY2(exitMs <= kExitMs, qPrintable(QString::number(exitMs)));
    QVERIFY(sessionEmpty);
  }

  // A server that takes the connect's command check and never finishes it (ZP_CALLTIMEOUT
  // 2 s here): the connect ends within one ZP_CALLTIMEOUT of its start, plus its clean-up,
  // with one error line naming the server and the bound; the server is unlocked, and no
  // line claims a success.
  void connectCheckNeverCompletes() {
    constexpr int kCallTimeoutMs = 2000;
    // The bound, then the unlock and the runtime's shutdown on a server that answers.
    const qint64 kEndMs = kCallTimeoutMs + apptest::Scaled(3000);
    qputenv("ZP_CALLTIMEOUT", QByteArray::number(kCallTimeoutMs / 1000));
    NamingService service;
    QVERIFY(service.Start());
    Standin standin;
    QVERIFY(standin.Start(service.Corbaloc(), QStringLiteral("Unfinished%1").arg(getpid()),
                          {"--never-complete", "$$$$; / TA QJ"}));
    Open(service.Corbaloc(), false, false, false);
    const qsizetype linesBefore = dialog->lines.size();
    beat.Start();
    QElapsedTimer clock;
    clock.start();
    const bool connected = Connect(standin, 30000);
    const qint64 endMs = clock.elapsed();
    beat.Stop();
    const QStringList errors = dialog->Lines(true, linesBefore);
    const QStringList status = dialog->Lines(false, linesBefore);
    const QStringList record = standin.Record();
    Report("connect check that never completes",
           QString("ZP_CALLTIMEOUT %1 ms; the connect ended %2 ms after the click; errors: [%3]; last status: %4; "
                   "the server's record: [%5]; %6")
               .arg(kCallTimeoutMs).arg(endMs).arg(errors.join(" | ")).arg(status.isEmpty() ? "-" : status.last())
               .arg(record.filter(QRegularExpression("LockServer|UnlockServer|SendCommand")).join(" | "))
               .arg(beat.Describe()));
    QVERIFY(!connected);
    QVERIFY(!dialog->ServerActivity().IsActive());
    QVERIFY2(endMs >= kCallTimeoutMs / 2, qPrintable(QString::number(endMs)));
    QVERIFY2(endMs <= kEndMs, qPrintable(QString::number(endMs)));
    QVERIFY2(errors.size() == 1 && errors.first().contains("did not finish the command within") &&
                 errors.first().contains("the command was abandoned"),
             qPrintable(errors.join('\n')));
    QVERIFY(status.contains("ZP_CommandWait::SendCommand(\"$$$$; / TA QJ\")... failed with error code 66601."));
    QVERIFY2(status.filter("successfully").isEmpty(), qPrintable(status.join('\n')));
    QCOMPARE(status.last(), QString("Disconnected after the failed connect."));
    // Locked by the connect, unlocked by its clean-up.
    QCOMPARE(record.filter(QRegularExpression("^(LockServer|UnlockServer)$")),
             (QStringList{"LockServer", "UnlockServer"}));
    SCENARIO_CHECK_HEARTBEAT(beat, "a connect whose command check never completes");
  }

  // The server line's Stop pressed while the connect waits for a command check the server
  // never completes: the connect ends, and the server it had locked is unlocked and let go
  // at once, without a click on Disconnect.
  void stoppedConnectUnlocks() {
    NamingService service;
    QVERIFY(service.Start());
    Standin standin;
    QVERIFY(standin.Start(service.Corbaloc(), QStringLiteral("Cut%1").arg(getpid()),
                          {"--never-complete", "$$$$; / TA QJ"}));
    Open(service.Corbaloc(), false, false, false);
    dialog->SetSelectedServer(BindingOf(standin.Path()));
    dialog->UpdateButtons(false);
    Control<QPushButton>(1010)->click();
    QVERIFY(RunUntil([&] { return standin.Record().contains("SendCommand $$$$; / TA QJ"); }, 20000));
    beat.Start();
    QElapsedTimer clock;
    clock.start();
    StopButton("server")->click();
    const bool unlocked = RunUntil([&] { return Idle() && standin.Record().contains("UnlockServer"); }, 10000);
    const qint64 unlockedMs = clock.elapsed();
    beat.Stop();
    const QStringList record = standin.Record();
    Report("connect stopped in its command check",
           QString("unlocked %1 ms after Stop; the server's record: [%2]; %3")
               .arg(unlockedMs).arg(record.filter(QRegularExpression("LockServer|UnlockServer")).join(" | "))
               .arg(beat.Describe()));
    QVERIFY(unlocked);
    QCOMPARE(record.filter(QRegularExpression("^(LockServer|UnlockServer)$")),
             (QStringList{"LockServer", "UnlockServer"}));
    QVERIFY(!dialog->ServerPane().IsConnected());
    QVERIFY(Control<QPushButton>(1010)->isEnabled());
    QVERIFY(!Control<QPushButton>(1012)->isEnabled());
    SCENARIO_CHECK_HEARTBEAT(beat, "a connect stopped in its command check");
  }

  // A project opened on a stopped server (ZP_CALLTIMEOUT 3 s here) ends within one
  // ZP_CALLTIMEOUT, not one per call: the model files' call waits the bound, and the
  // libraries are not asked of a server that has just not answered.
  void projectOnAStoppedServer() {
    constexpr int kCallTimeoutMs = 3000;
    // Less than two bounds: one call waited, the next not made.
    constexpr qint64 kEndMs = 2 * kCallTimeoutMs - 500;
    qputenv("ZP_CALLTIMEOUT", QByteArray::number(kCallTimeoutMs / 1000));
    NamingService service;
    QVERIFY(service.Start());
    Standin standin;
    QVERIFY(standin.Start(service.Corbaloc(), QStringLiteral("Halted%1").arg(getpid())));
    Open(service.Corbaloc(), false, false, false);
    QVERIFY(Connect(standin));
    QVERIFY(standin.Process().Stop());
    auto continued = qScopeGuard([&] { standin.Process().Continue(); });
    const qsizetype linesBefore = dialog->lines.size();
    beat.Start();
    QElapsedTimer clock;
    clock.start();
    QVERIFY(SelectProjectItem({"Alpha"}));
    const bool ended = RunUntil([&] { return dialog->JobsIdle() && !dialog->ServerActivity().IsActive(); }, 30000);
    const qint64 endMs = clock.elapsed();
    beat.Stop();
    const QStringList errors = dialog->Lines(true, linesBefore);
    const QStringList status = dialog->Lines(false, linesBefore);
    Report("project on a stopped server",
           QString("ZP_CALLTIMEOUT %1 ms; the opening ended %2 ms after the click; errors: [%3]; status: [%4]; %5")
               .arg(kCallTimeoutMs).arg(endMs).arg(errors.join(" | ")).arg(status.join(" | ")).arg(beat.Describe()));
    QVERIFY(ended);
    QVERIFY2(endMs >= kCallTimeoutMs - 200, qPrintable(QString::number(endMs)));
    QVERIFY2(endMs <= kEndMs, qPrintable(QString::number(endMs)));
    QCOMPARE(errors.filter("NO_RESPONSE").size(), 1);
    QCOMPARE(errors.filter(QRegularExpression("^GetLibrariesInProject\\(\\): not asked; the Varnex server did not "
                                              "answer ")).size(),
             1);
    QVERIFY(status.contains("GetModelFilesInProject(\"Alpha\") failed."));
    QVERIFY(status.contains("GetLibrariesInProject(\"Alpha\") failed."));
    SCENARIO_CHECK_HEARTBEAT(beat, "a project opened on a stopped server");
  }

  // No line claims a success after a failure: a connect to a binding whose server is dead,
  // a disconnect and a close of a server that no longer answers (ZP_CALLTIMEOUT 2 s).
  void noSuccessClaimedAfterFailure() {
    qputenv("ZP_CALLTIMEOUT", "2");
    NamingService service;
    QVERIFY(service.Start());
    Open(service.Corbaloc(), false, false, false);

    // The server killed: its binding stays, its address refuses.
    Standin dead;
    QVERIFY(dead.Start(service.Corbaloc(), QStringLiteral("Dead%1").arg(getpid())));
    dead.Process().Kill();
    qsizetype before = dialog->lines.size();
    QVERIFY(!Connect(dead));
    QStringList errors = dialog->Lines(true, before);
    QStringList status = dialog->Lines(false, before);
    // One message: the failure, and what the runtime said below it.
    QVERIFY2(!errors.isEmpty(), qPrintable(errors.join('\n')));
    QVERIFY2(errors[0].startsWith("ZP_Connect() failed: the server's binding was found, but the server does not "
                                  "answer.\nException while setting program name: CORBA::TRANSIENT"),
             qPrintable(errors[0]));
    QVERIFY2(status.filter(QRegularExpression("succeeded|successfully")).isEmpty(), qPrintable(status.join('\n')));
    QCOMPARE(status.last(), QString("Disconnected after the failed connect."));

    // Stopped while connected: the disconnect cannot unlock it, and says so.
    Standin frozen;
    QVERIFY(frozen.Start(service.Corbaloc(), QStringLiteral("Frozen%1").arg(getpid())));
    QVERIFY(Connect(frozen));
    QVERIFY(frozen.Process().Stop());
    before = dialog->lines.size();
    Control<QPushButton>(1012)->click();
    QVERIFY(RunUntil([&] { return dialog->JobsIdle() && !dialog->ServerActivity().IsActive(); }, 20000));
    errors = dialog->Lines(true, before);
    status = dialog->Lines(false, before);
    QVERIFY2(!errors.filter("NO_RESPONSE").isEmpty(), qPrintable(errors.join('\n')));
    QVERIFY2(status.filter("successfully").isEmpty(), qPrintable(status.join('\n')));
    QCOMPARE(status.last(), QString("Server disconnected; it does not answer, so it was not unlocked."));
    QVERIFY(!dialog->ServerPane().IsConnected());

    // Close Varnex Server on it: the unlock waits its bound, the exit command is not sent.
    frozen.Process().Continue();
    QVERIFY(Connect(frozen));
    QVERIFY(frozen.Process().Stop());
    before = dialog->lines.size();
    QElapsedTimer clock;
    clock.start();
    Control<QPushButton>(1016)->click();
    QVERIFY(ConfirmClose());
    QVERIFY(RunUntil([&] { return dialog->JobsIdle() && !dialog->ServerActivity().IsActive(); }, 20000));
    const qint64 closeMs = clock.elapsed();
    errors = dialog->Lines(true, before);
    status = dialog->Lines(false, before);
    Report("no success claimed after a failure",
           QString("the close of a stopped server took %1 ms; errors: [%2]; status: [%3]")
               .arg(closeMs).arg(errors.join(" | ")).arg(status.join(" | ")));
    QVERIFY(status.contains(
        "ZP_CommandWait::SendCommand(\"$$$$; / F E N\")... not sent: the Varnex server did not answer just now."));
    QVERIFY(errors.contains("Problems exiting Varnex."));
    QCOMPARE(status.last(),
             QString("Server disconnected; it does not answer, so it was not unlocked; it was not asked to exit."));
    frozen.Process().Continue();
  }

  // The naming service killed for 20 s and started again on the same port (its bindings
  // kept): the tree stays through the outage, greyed, and is back (refreshed in place)
  // within 5 s of the service answering, though the back-off had grown long.
  void namingServiceRestart() {
    const qint64 kBackMs = apptest::Scaled(5000);
    constexpr int kOutageMs = 20000;
    NamingService service;
    QVERIFY(service.Start());
    Standin standin;
    QVERIFY(standin.Start(service.Corbaloc(), QStringLiteral("Restart%1").arg(getpid())));
    const QStringList path = standin.Path().split('/');
    Open(service.Corbaloc(), false, false, true);
    beat.Start();
    Run();
    QVERIFY(RunUntil([&] { return apptest::FindTreeItem(Naming(), path) != nullptr; }, 20000));
    QTreeWidgetItem* item = apptest::FindTreeItem(Naming(), path);
    service.Kill();
    QVERIFY(RunUntil([&] { return dialog->Pollers().NamingOutage(); }, 10000));
    RunFor(kOutageMs);
    QCOMPARE(apptest::FindTreeItem(Naming(), path), item);
    QVERIFY(dialog->Pollers().NamingTree().IsStale());
    beat.Stop();
    // The restart blocks the test thread while the service comes up; that is not the
    // window's wait, so the heartbeat is kept to what the window does.
    QVERIFY(service.Start());
    QElapsedTimer clock;
    clock.start();
    beat.Start();
    const bool back = RunUntil([&] { return !dialog->Pollers().NamingOutage(); }, 40000);
    const qint64 backMs = clock.elapsed();
    beat.Stop();
    Report("naming service restart", QString("after a %1 s outage the tree was back %2 ms after the service answered; "
                                             "errors: %3; %4")
                                         .arg(kOutageMs / 1000).arg(backMs).arg(Join(dialog->Lines(true)))
                                         .arg(beat.Describe()));
    QVERIFY(back);
    QVERIFY2(backMs <= kBackMs, qPrintable(QString::number(backMs)));
    QCOMPARE(apptest::FindTreeItem(Naming(), path), item);
    QVERIFY(!dialog->Pollers().NamingTree().IsStale());
    SCENARIO_CHECK_HEARTBEAT(beat, "the naming service coming back");
    QCOMPARE(dialog->Lines(false).filter("The naming service answers again").size(), 1);
    QCOMPARE(dialog->Lines(true).filter("The naming service could not be listed").size(), 1);
  }

  // The naming service killed and started again 5 times: the tree is never empty, keeps
  // its expansion, selection and the mark of a dead binding, and each outage writes at
  // most two lines, one when it begins and one when it ends.
  void namingServiceFlapping() {
    constexpr int kFlaps = 5;
    NamingService service;
    QVERIFY(service.Start());
    Standin alive;
    Standin dead;
    QVERIFY(alive.Start(service.Corbaloc(), QStringLiteral("Flap%1").arg(getpid())));
    QVERIFY(dead.Start(service.Corbaloc(), QStringLiteral("FlapDead%1").arg(getpid())));
    const QStringList alivePath = alive.Path().split('/');
    const QStringList deadPath = dead.Path().split('/');
    dead.Process().Kill();
    Open(service.Corbaloc(), false, false, true);
    Run();
    const auto deadMarked = [&] { return CNamingTree::IsDeadServer(apptest::FindTreeItem(Naming(), deadPath)); };
    QVERIFY(RunUntil([&] { return apptest::FindTreeItem(Naming(), alivePath) && deadMarked(); }, 20000));
    QTreeWidgetItem* aliveItem = apptest::FindTreeItem(Naming(), alivePath);
    QTreeWidgetItem* context = aliveItem->parent();
    context->setExpanded(true);
    Naming()->setCurrentItem(aliveItem);
    RunFor(1500);
    const qsizetype linesBefore = dialog->lines.size();

    // Watched on every change of the tree's rows and every 10 ms.
    bool everEmpty = false;
    bool markLost = false;
    const auto look = [&] {
      everEmpty = everEmpty || Naming()->topLevelItemCount() == 0;
      markLost = markLost || !deadMarked();
    };
    QMetaObject::Connection removed = connect(Naming()->model(), &QAbstractItemModel::rowsRemoved, this, look);
    QTimer watch;
    connect(&watch, &QTimer::timeout, this, look);
    watch.start(10);
    beat.Start();
    for (int flap = 0; flap < kFlaps; ++flap) {
      service.Kill();
      QVERIFY2(RunUntil([&] { return dialog->Pollers().NamingOutage(); }, 10000), qPrintable(QString::number(flap)));
      RunFor(300 * flap);
      beat.Stop();
      QVERIFY(service.Start());
      beat.Start();
      QVERIFY2(RunUntil([&] { return !dialog->Pollers().NamingOutage(); }, 10000), qPrintable(QString::number(flap)));
    }
    beat.Stop();
    watch.stop();
    disconnect(removed);
    const QStringList errors = dialog->Lines(true, linesBefore);
    const QStringList status = dialog->Lines(false, linesBefore);
    Report("naming service flapping", QString("%1 outages: the tree %2 empty, the dead mark %3; %4 error lines, "
                                              "%5 status lines; %6")
                                          .arg(kFlaps).arg(everEmpty ? "went" : "was never")
                                          .arg(markLost ? "was lost" : "was kept").arg(errors.size())
                                          .arg(status.size()).arg(beat.Describe()));
    QVERIFY(!everEmpty);
    QVERIFY(!markLost);
    QCOMPARE(apptest::FindTreeItem(Naming(), alivePath), aliveItem);
    QVERIFY(context->isExpanded());
    QCOMPARE(Naming()->currentItem(), aliveItem);
    QCOMPARE(errors.size(), kFlaps);
    QCOMPARE(errors.filter("The naming service could not be listed at ").size(), kFlaps);
    QCOMPARE(status.size(), kFlaps);
    QCOMPARE(status.filter("The naming service answers again").size(), kFlaps);
    SCENARIO_CHECK_HEARTBEAT(beat, "a flapping naming service");
  }

  // A host that stops answering echo for 20 s (in a network namespace of the test's own)
  // and then answers again: its echo time is back within 2 s.
  void hostEchoRecovery() {
    const qint64 kBackMs = apptest::Scaled(2000);
    TestNetNamespace ns;
    if (!ns.Ok())
      QSKIP(qPrintable("no network namespace: " + ns.Error()));
    Open("corbaloc::127.0.0.1:1/NameService", true, true, false, "127.0.0.1");
    auto* echo = Control<QLineEdit>(1003);
    beat.Start();
    Run();
    QVERIFY2(RunUntil([&] { return !echo->text().isEmpty(); }, 10000), qPrintable(Join(dialog->Lines(true))));
    QVERIFY(ns.Set("ipv4/icmp_echo_ignore_all", "1"));
    QVERIFY(RunUntil([&] { return echo->text().isEmpty(); }, 10000));
    QVERIFY(RunUntil([&] { return !dialog->Lines(true).filter("Ping of host '127.0.0.1' failed").isEmpty(); }, 10000));
    // Long enough for a back-off that doubles to have grown past the bound.
    RunFor(20000);
    QVERIFY(ns.Set("ipv4/icmp_echo_ignore_all", "0"));
    QElapsedTimer clock;
    clock.start();
    const bool back = RunUntil([&] { return !echo->text().isEmpty(); }, 15000);
    const qint64 backMs = clock.elapsed();
    beat.Stop();
    Report("host echo recovery", QString("the echo time (%1) was back %2 ms after the host answered again; %3")
                                     .arg(echo->text()).arg(backMs).arg(beat.Describe()));
    QVERIFY(back);
    QVERIFY2(backMs <= kBackMs, qPrintable(QString::number(backMs)));
    SCENARIO_CHECK_HEARTBEAT(beat, "pinging a host that stops answering");
    QCOMPARE(dialog->Lines(false).filter("answers echo again").size(), 1);
  }

private:
  void StoppedServer(bool byDisconnect) {
    const qint64 kStopMs = apptest::Scaled(500);
    NamingService service;
    QVERIFY(service.Start());
    Standin standin;
    QVERIFY(standin.Start(service.Corbaloc(), QStringLiteral("Stopped%1").arg(getpid())));
    Open(service.Corbaloc(), false, false, false);
    QVERIFY(Connect(standin));
    QVERIFY(standin.Process().Stop());
    beat.Start();
    const qsizetype openedAt = dialog->lines.size();
    QVERIFY(SelectProjectItem({"Alpha"}));
    RunFor(1500);
    QVERIFY2(dialog->ServerActivity().IsActive(),
             qPrintable(QString("the opening ended on its own (the server's state: %1): ").arg(ProcessState(standin.Process().Pid())) +
                        Join(dialog->Lines(false, openedAt) + dialog->Lines(true, openedAt))));
    const QString shown = dialog->ServerActivity().Text();
    QVERIFY2(shown.contains("Opening project 'Alpha'"), qPrintable(shown));
    const qsizetype linesBefore = dialog->lines.size();
    QElapsedTimer clock;
    clock.start();
    if (byDisconnect)
      Control<QPushButton>(1012)->click();
    else
      StopButton("server")->click();
    const QString stoppedLine = "Stopped: Opening project 'Alpha'";
    const bool stopped = RunUntil([&] { return dialog->FirstAt(stoppedLine) >= 0; }, 5000);
    const qint64 stopMs = clock.elapsed();
    QString after;
    // The disconnect's own wait, and how Stop ended it.
    QString waiting;
    bool disconnectStopped = false;
    qint64 disconnectStopMs = -1;
    qint64 disconnectMs = -1;
    const QString disconnectStoppedLine = "Stopped: Disconnecting (after ";
    if (byDisconnect) {
      // What the disconnect does with a server that cannot answer: it waits on the unlock,
      // up to its call bound. A while into that wait, Stop.
      RunFor(500);
      waiting = dialog->ServerActivity().Text();
      QVERIFY2(dialog->ServerActivity().IsActive() && waiting.startsWith("Disconnecting"),
               qPrintable(waiting + " | " + Join(dialog->Lines(false, linesBefore) + dialog->Lines(true, linesBefore))));
      QVERIFY(StopButton("server")->isVisible());
      QElapsedTimer stopClock;
      stopClock.start();
      StopButton("server")->click();
      disconnectStopped = RunUntil([&] { return dialog->FirstAt(disconnectStoppedLine) >= 0; }, 10000);
      disconnectStopMs = stopClock.elapsed();
      disconnectMs = clock.elapsed();
      RunUntil([&] { return !dialog->ServerActivity().IsActive(); }, 5000);
      after = QString("the disconnect showed \"%1\"; Stop ended it %2 ms after its press, %3 ms after Disconnect")
                  .arg(waiting).arg(disconnectStopMs).arg(disconnectMs);
    } else {
      RunUntil([&] { return !dialog->ServerActivity().IsActive(); }, 5000);
    }
    beat.Stop();
    Report(byDisconnect ? "stopped server, Disconnect" : "stopped server, Stop",
           QString("the line showed \"%1\"; the opening stopped %2 ms after the press; afterwards: %3; lines: %4; %5")
               .arg(shown).arg(stopMs).arg(after.isEmpty() ? "-" : after)
               .arg(Join(dialog->Lines(false, linesBefore) + dialog->Lines(true, linesBefore)))
               .arg(beat.Describe()));
    QVERIFY(stopped);
    QVERIFY2(stopMs <= kStopMs, qPrintable(QString::number(stopMs)));
    if (byDisconnect) {
      // Only Stop ends the disconnect's wait this soon and says so: on its own the wait
      // lasts its call bound of 5 s, and the line it ends with is another.
      QVERIFY2(disconnectStopped, qPrintable(after));
      QVERIFY2(disconnectStopMs <= kStopMs, qPrintable(after));
      QVERIFY(dialog->Lines(false, linesBefore).filter("Server successfully disconnected.").isEmpty());
    }
    SCENARIO_CHECK_HEARTBEAT(beat, "a stopped server");
    QVERIFY(!dialog->ServerActivity().IsActive());
    if (byDisconnect)
      QVERIFY(!dialog->ServerPane().IsConnected());
    standin.Process().Continue();
  }

  void KilledServer(bool duringCommand) {
    const qint64 kEndMs = apptest::Scaled(5000);
    // Long enough that nothing but the kill ends the wait; short enough that the connect's
    // own command check is over before the browsing command is sent.
    const int eventDelayMs = duringCommand ? 2000 : 60000;
    NamingService service;
    QVERIFY(service.Start());
    Standin standin;
    QVERIFY(standin.Start(service.Corbaloc(), QStringLiteral("Killed%1").arg(getpid()),
                          {"--event-delay-ms", QString::number(eventDelayMs)}));
    Open(service.Corbaloc(), false, false, false);
    const QString waitedCommand = duringCommand ? "SendCommand $$$$; / F O N" : "SendCommand $$$$; / TA QJ";
    if (duringCommand) {
      QVERIFY(Connect(standin));
      QVERIFY(SelectProjectItem({"Alpha"}));
      QVERIFY(RunUntil(
          [&] { return dialog->JobsIdle() && apptest::FindTreeIndex(Projects(), {"Alpha", "Gearbox"}).isValid(); },
                       10000));
    }
    beat.Start();
    const qsizetype linesBefore = dialog->lines.size();
    if (duringCommand) {
      QVERIFY(SelectProjectItem({"Alpha", "Gearbox"}));
    } else {
      dialog->SetSelectedServer(BindingOf(standin.Path()));
      dialog->UpdateButtons(false);
      Control<QPushButton>(1010)->click();
    }
    QElapsedTimer look;
    look.start();
    QVERIFY2(RunUntil([&] {
               if (look.elapsed() < 20)
                 return false;
               look.restart();
               return !standin.Record().filter(waitedCommand).isEmpty();
             }, 20000),
             qPrintable(Join(standin.Record())));
    RunFor(100);
    QVERIFY(dialog->ServerActivity().IsActive());
    const QString shown = dialog->ServerActivity().Text();
    QVERIFY(standin.Process().Signal(SIGKILL));
    QElapsedTimer clock;
    clock.start();
    const qsizetype errorsBefore = dialog->Lines(true, linesBefore).size();
    const bool ended = RunUntil([&] { return !dialog->ServerActivity().IsActive(); }, 15000);
    const qint64 endMs = clock.elapsed();
    RunFor(300);
    beat.Stop();
    const QStringList errors = dialog->Lines(true, linesBefore).mid(errorsBefore);
    Report(duringCommand ? "server killed during a command" : "server killed during the connect",
           QString("the line showed \"%1\"; the wait ended %2 ms after the kill; errors after it: [%3]; status: [%4]; %5")
               .arg(shown).arg(endMs).arg(errors.join(" | ")).arg(dialog->Lines(false, linesBefore).join(" | "))
               .arg(beat.Describe()));
    QVERIFY(ended);
    QVERIFY2(endMs <= kEndMs, qPrintable(QString::number(endMs)));
    SCENARIO_CHECK_HEARTBEAT(beat, "a server killed during a command");
    // One line in the error pane, and it says what happened to the server.
    QVERIFY2(errors.size() == 1 && errors.first().contains("no longer answers"), qPrintable(errors.join('\n')));
  }
};

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsSet("ZP_SCENARIO_CHILD"))
    return RunChild(argc, argv);
  QApplication app(argc, argv);
  ScenarioTest test;
  QTEST_SET_MAIN_SOURCE_PATH
  return QTest::qExec(&test, argc, argv);
}

#include "Scenario_test.moc"
