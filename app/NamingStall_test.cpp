// The naming tree must not freeze the window on the very fault it exists to show: a
// binding whose server accepts and never answers, and a naming service that has stopped
// (SIGSTOP). A timer of the test's own watches the dialog's event loop while the pollers
// run: no gap may be longer than the naming time-out plus a margin, and each failure is
// reported once however many ticks meet it. The naming service is the test's own, so that
// stopping it disturbs no other test.
#include "BrokerNaming.h"
#include "BrokerNamingTestSupport.h"
#include "IcmpPing.h"
#include "MainDialog.h"
#include "NamingTree.h"
#include "Profile.h"
#include "SecretStore.h"
#include "TreeTestSupport.h"

#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSettings>
#include <QTreeWidget>
#include <QtTest>

#include <signal.h>

using namespace brokernamingtest;

namespace {

// The naming time-out of this test, in seconds, and what the window may take beyond it.
// One second proved too short for the naming service's own answers on a machine busy with
// the rest of the suite; the freeze being caught lasts the whole stall, not seconds.
constexpr int kTimeoutSeconds = 2;
constexpr qint64 kMarginMs = 2500;

struct NoSecrets : CSecretStore {
  Status Read(const QString&, QString&) override { return Status::NotFound; }
  void Write(const QString&, const QString&, std::function<void(Status)> done) override { done(Status::Ok); }
};

struct NoPing : CEchoPinger {
  bool PingHost(const QString&, double&, QString& address, CMessageSink&) override {
    address.clear();
    return false;
  }
};

// A server that accepts connections (the kernel does, into the backlog) and never answers.
class SilentServer {
public:
  SilentServer() {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(m_fd, 16) == 0 &&
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      m_port = ntohs(address.sin_port);
  }
  ~SilentServer() { ::close(m_fd); }
  quint16 Port() const { return m_port; }

private:
  int m_fd = -1;
  quint16 m_port = 0;
};

// The longest time the event loop went without running a 20 ms timer.
class LoopWatch {
public:
  LoopWatch() {
    m_timer.setInterval(20);
    QObject::connect(&m_timer, &QTimer::timeout, [this] { m_worst = std::max(m_worst, m_clock.restart()); });
  }
  // Lets the event loop run for `ms` and returns the longest gap seen meanwhile.
  qint64 WorstGapDuring(int ms) {
    m_worst = 0;
    m_clock.start();
    m_timer.start();
    QTest::qWait(ms);
    m_timer.stop();
    return std::max(m_worst, m_clock.elapsed());
  }

private:
  QTimer m_timer;
  QElapsedTimer m_clock;
  qint64 m_worst = 0;
};

}  // namespace

class NamingStallTest : public QObject {
  Q_OBJECT

  OwnNamingService service;
  SilentServer silent;
  QTemporaryDir dir;
  std::unique_ptr<CProfile> profile;
  NoSecrets secrets;
  NoPing pinger;
  ArgumentVector arguments;
  std::unique_ptr<CNamingBrowser> naming;
  std::unique_ptr<CMainDialog> dialog;
  LoopWatch watch;

  QTreeWidget* Tree() { return FindControl<QTreeWidget>(dialog.get(), 1001); }
  QStringList ErrorLines() {
    return FindControl<QPlainTextEdit>(dialog.get(), 1006)->toPlainText().split('\n', Qt::SkipEmptyParts);
  }
  int Bind(const QStringList& words) { return Nameclt(service.Corbaloc(), words); }

private slots:
  void initTestCase() {
    // Read once, on the first naming call of the process.
    qputenv("ZP_NSTIMEOUT", QByteArray::number(kTimeoutSeconds));
    QVERIFY(service.Start());
    QVERIFY(silent.Port() != 0);
    for (const char* context : {"kor", "kor/varnex4", "kor/varnex4/cadhost"})
      QCOMPARE(Bind({"bind_new_context", context}), 0);
    const QString hung = QString::fromStdString(zptest::IorAt("IDL:ZP_Server:1.0", "127.0.0.1", silent.Port()));
    QCOMPARE(Bind({"bind", "kor/varnex4/cadhost/Hung", hung}), 0);

    for (const char* word : {"varnexdiag", "-ORBInitRef"})
      arguments.Add(word);
    arguments.Add(("NameService=" + service.Corbaloc()).toUtf8().constData());
    profile = std::make_unique<CProfile>(
        std::make_unique<QSettings>(dir.filePath("settings.ini"), QSettings::IniFormat));
    naming = MakeBrokerNamingBrowser();
    dialog = std::make_unique<CMainDialog>(DialogServices{*profile, secrets, pinger, *naming, arguments});
    dialog->show();
    QVERIFY(QTest::qWaitForWindowExposed(dialog.get()));
  }

  void cleanupTestCase() {
    if (service.Pid() > 0)
      ::kill(static_cast<pid_t>(service.Pid()), SIGCONT);
    dialog.reset();
  }

  // Every tick meets the silent server again; each costs one time-out, and only the first
  // says so.
  void serverThatNeverAnswers() {
    FindControl<QPushButton>(dialog.get(), 1029)->click();
    QVERIFY(dialog->RepositoryTimer().isActive());
    const qint64 worst = watch.WorstGapDuring(6000);
    QVERIFY2(worst < kTimeoutSeconds * 1000 + kMarginMs, qPrintable(QString("the window froze for %1 ms").arg(worst)));

    const QStringList errors = ErrorLines();
    QCOMPARE(errors.filter(QRegularExpression("^CORBA::TIMEOUT")).size(), 1);
    QCOMPARE(errors.first(), QString("Server binding 'kor/varnex4/cadhost/Hung' does not answer:"));
    QCOMPARE(errors.at(1), QString("Exception error in ListOrbixServers()."));
    // The binding is listed all the same, as a server that does not answer.
    QTreeWidgetItem* hung = apptest::FindTreeItem(Tree(), QStringList{"kor", "varnex4", "cadhost", "Hung"});
    QVERIFY(hung);
    QVERIFY(CNamingTree::IsDeadServer(hung));
    QVERIFY2(hung->toolTip(0).contains("CORBA::TIMEOUT"), qPrintable(hung->toolTip(0)));
  }

  void stoppedNamingService() {
    const int errorsBefore = ErrorLines().size();
    QVERIFY(service.Pid() > 0);
    QCOMPARE(::kill(static_cast<pid_t>(service.Pid()), SIGSTOP), 0);
    const qint64 worst = watch.WorstGapDuring(5000);
    QVERIFY2(worst < kTimeoutSeconds * 1000 + kMarginMs, qPrintable(QString("the window froze for %1 ms").arg(worst)));

    const QStringList errors = ErrorLines().mid(errorsBefore);
    QCOMPARE(errors.size(), 2);
    QCOMPARE(errors.at(0), QString("Exception error in ListOrbixServers()."));
    QVERIFY2(errors.at(1).startsWith("CORBA::TIMEOUT"), qPrintable(errors.at(1)));
    QCOMPARE(Tree()->topLevelItemCount(), 0);
  }
};

QTEST_MAIN(NamingStallTest)
#include "NamingStall_test.moc"
