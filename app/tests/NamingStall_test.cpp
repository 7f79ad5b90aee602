// The naming tree must not freeze the window on the very fault it exists to show: a
// binding whose server accepts and never answers, and a naming service that has stopped
// (SIGSTOP). A heartbeat of the test's own watches the dialog's event loop while the
// pollers run: the walks wait on the naming thread, so no gap may be longer than the
// heartbeat's bound (ScenarioSupport.h), however long a naming call waits; each failure is
// reported once however many ticks meet it. The naming service is the test's own, so that
// stopping it disturbs no other test.
#include "BrokerNaming.h"
#include "BrokerNamingTestSupport.h"
#include "IcmpPing.h"
#include "MainDialog.h"
#include "NullServices.h"
#include "NamingTree.h"
#include "Profile.h"
#include "ScenarioSupport.h"
#include "SecretStore.h"
#include "TreeTestSupport.h"

#include <QCheckBox>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSettings>
#include <QTreeWidget>
#include <QtTest>

using namespace brokernamingtest;

namespace {

// The naming time-out of this test, in seconds. One second proved too short for the
// naming service's own answers on a machine busy with the rest of the suite.
constexpr int kTimeoutSeconds = 2;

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

}  // namespace

class NamingStallTest : public QObject {
  Q_OBJECT

  OwnNamingService service;
  SilentServer silent;
  QTemporaryDir dir;
  std::unique_ptr<CProfile> profile;
  NullSecretStore secrets;
  std::shared_ptr<NullPinger> pinger = std::make_shared<NullPinger>();
  ArgumentVector arguments;
  std::shared_ptr<CNamingBrowser> naming;
  std::unique_ptr<CMainDialog> dialog;
  scenario::Heartbeat beat;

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
    dialog = std::make_unique<CMainDialog>(DialogServices{*profile, secrets, pinger, naming, arguments});
    // Only the naming poller runs: the ping poller's own failures are not this test's.
    FindControl<QCheckBox>(dialog.get(), 1021)->setChecked(false);
    dialog->show();
    QVERIFY(QTest::qWaitForWindowExposed(dialog.get()));
  }

  void cleanupTestCase() {
    service.Resume();
    dialog.reset();
  }

  // Every tick meets the silent server again; each costs one time-out, and only the first
  // says so.
  void serverThatNeverAnswers() {
    FindControl<QPushButton>(dialog.get(), 1029)->click();
    QVERIFY(dialog->Pollers().RepositoryTimer().isActive());
    beat.Start();
    scenario::RunFor(6000);
    beat.Stop();
    SCENARIO_CHECK_HEARTBEAT(beat, "a server that never answers");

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
    QVERIFY(service.Suspend());
    beat.Start();
    scenario::RunFor(5000);
    beat.Stop();
    SCENARIO_CHECK_HEARTBEAT(beat, "a stopped naming service");

    // One line for the outage: what failed (silent past its time-out), the failure and
    // where the service was looked for; the retries, one second and then two later, say
    // nothing more. The tree stays as it was listed, greyed.
    const int itemsBefore = Tree()->topLevelItemCount();
    const QStringList errors = ErrorLines().mid(errorsBefore);
    QVERIFY2(errors.size() == 1, qPrintable(errors.join('\n')));
    const QString address = service.Corbaloc().section(':', 2, 3).section('/', 0, 0);
    QVERIFY2(errors.at(0).startsWith("The naming service could not be listed at "), qPrintable(errors.at(0)));
    QVERIFY2(errors.at(0).contains(" (no answer in time): Exception error in ListOrbixServers(). CORBA::TIMEOUT"),
             qPrintable(errors.at(0)));
    // A service that takes the connection and says nothing is not said to be down: the
    // line names the bound it passed and the setting that sets it.
    QVERIFY2(errors.at(0).contains(QStringLiteral("The naming service at %1 did not answer within %2 s, the bound on "
                                                  "each naming-service call; ZP_NSTIMEOUT sets it (3 s by default).")
                                       .arg(address)
                                       .arg(kTimeoutSeconds)),
             qPrintable(errors.at(0)));
    QVERIFY(itemsBefore > 0);
    QVERIFY(dialog->Pollers().NamingTree().IsStale());
  }
};

QTEST_MAIN(NamingStallTest)
#include "NamingStall_test.moc"
