// The checks from a shell (varnexdiag-check, and varnexdiag --check), run as programs
// against loopback peers of the test's own: a naming service with a stand-in server
// bound, a dead binding, a stopped server, the site's FTP server, no FTP server at all,
// and a host that does not resolve (in a network namespace of the test's own, so the
// lookup never leaves the machine). Each case checks the exit status, the lines (or the
// JSON document), that the first line's performance data keeps the monitoring plugins'
// grammar, and that the program ended within its deadline.
#include "ChildProgram.h"
#include "IcmpPing.h"
#include "MonitoringFormats.h"
#include "ScenarioSupport.h"
#include "TestNetNamespace.h"
#include "zp_ior.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

using namespace scenario;

namespace {

// The peers a case needs.
enum class Peers {
  None,         // nothing of the test's own
  Healthy,      // a naming service with one stand-in server bound
  DeadBinding,  // the same, and a binding whose object is gone
  DeadContext,  // the same, and a context binding whose object is gone
  Stopped,      // the same, the server stopped (SIGSTOP)
  Dies,         // the same, the server dies when asked for its settings (the FTP test's
                // scratch directory), in the middle of the session
  UnlockRefused,  // the same, the server answers its unlock with a failure status
  Empty,          // a naming service with nothing bound
  KorOnly,        // one with kor/other bound, and no kor/varnex4
  OtherHost,      // one with kor/varnex4/<another host>, and no context for this host
};

struct Ran {
  int exit = -1;
  QString out;
  QString err;
  qint64 ms = 0;
};

struct MessageSink : CMessageSink {
  QStringList errors;
  void AppendStatus(const QString&, bool) override {}
  void AppendError(const QString& text, bool) override { errors << text; }
};

// Whether this process may send an ICMP echo at all (an unprivileged datagram socket in the
// ping group range, or a raw one); if not, the cases leave the echo out, as IcmpPing_test
// skips its echo.
bool MayPing() {
  CIcmpPinger pinger;
  MessageSink sink;
  double seconds = 0;
  QString address;
  return pinger.PingHost("127.0.0.1", seconds, address, sink) || pinger.LastSocketKind() != CIcmpPinger::SocketKind::None;
}

}  // namespace

class CheckTest : public QObject {
  Q_OBJECT

  QTemporaryDir dir;
  bool mayPing = true;

  // Runs a program to its end, without a display, with the given environment additions.
  Ran Run(const QString& program, const QStringList& arguments, const QStringList& environment, int timeoutMs) {
    apptest::ChildProgram process;
    apptest::ChildProgram::Setup setup;
    setup.unset = QStringList{"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "VARNEXDIAG_FTP_PASSWORD"};
    // No secret store answers here: a case that needs a password gives it otherwise.
    setup.set = QStringList{"DBUS_SESSION_BUS_ADDRESS=unix:path=" + dir.filePath("no-such-bus")};
    setup.set << environment;
    setup.output = apptest::ChildProgram::Channel::Pipe;
    setup.errors = apptest::ChildProgram::Channel::Pipe;
    QElapsedTimer clock;
    clock.start();
    Ran ran;
    if (!process.Start(program, arguments, setup)) {
      ran.err = process.Error();
      return ran;
    }
    if (!process.WaitForExit(timeoutMs)) {
      process.Kill();
      ran.err = "did not end within " + QString::number(timeoutMs) + " ms; " + process.ReadErrors();
      return ran;
    }
    ran.ms = clock.elapsed();
    ran.exit = process.ExitCode();
    ran.out = QString::fromLocal8Bit(process.ReadOutput());
    ran.err = QString::fromLocal8Bit(process.ReadErrors());
    return ran;
  }

private slots:
  void initTestCase() {
#ifndef ZP_STANDIN_SERVER
    QSKIP("the stand-in server is not built");
#endif
    if (apptest::SiteValue("ZP_SITE_FTP_PORT").isEmpty())
      QSKIP("the loopback site is not running");
    mayPing = MayPing();
    if (!mayPing)
      qInfo("this process may open no ICMP socket: the cases leave the echo out");
  }

  // The table: what runs, against which peers, and what it must say. In `arguments`,
  // NAMING stands for the broker options of the case's naming service and SERVER for its
  // stand-in's name; in `expected`, each pattern must match a whole line of the output.
  void check_data() {
    QTest::addColumn<int>("peers");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QStringList>("environment");
    QTest::addColumn<int>("exitStatus");
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<bool>("everyLineOk");
    // The performance data's labels; the echo's comes first when this process may ping.
    // Empty: whatever the walk got to before the deadline.
    QTest::addColumn<QStringList>("labels");

    const QString site = "ZP_FTP_PORT=" + apptest::SiteValue("ZP_SITE_FTP_PORT");
    const QString password = "VARNEXDIAG_FTP_PASSWORD=" + apptest::SiteValue("ZP_SITE_FTP_PASSWORD");
    const QString user = apptest::SiteValue("ZP_SITE_FTP_USER");

    QTest::newRow("healthy")
        << int(Peers::Healthy)
        << QStringList{"NAMING", "127.0.0.1", "--server", "SERVER", "--project", "Alpha", "--ftp", "--ftp-user", user,
                       "--warn-rtt", "1000", "--deadline", "20"}
        << QStringList{site, password} << 0
        << QStringList{"OK - every check OK - 127\\.0\\.0\\.1: \\d+ ok, 0 warning, 0 critical, 0 unknown in [0-9.]+ s \\| "
                       ".*walk_time=[0-9.]+ms;;;0 contexts=\\d+;;;0 server_bindings=1;;;0 dead_bindings=0;;0;0;1 .*",
                       "OK resolve 127\\.0\\.0\\.1: 127\\.0\\.0\\.1",
                       "OK naming kor/varnex4: \\d+ contexts, 1 server binding, it answers; walked in .* ms",
                       "OK server SERVER: Server successfully connected .*",
                       "OK projects SERVER: \\d+ projects?: .*Alpha.*",
                       "OK project Alpha: \\d+ model files? \\(.*\\), \\d+ librar(y|ies) \\(.*\\)",
                       "OK ftp 127\\.0\\.0\\.1: Send rate=\\S+ KB/sec, read rate=\\S+ KB/sec; round trip of 99999 bytes .*",
                       "OK disconnect SERVER: Server successfully disconnected; it was not asked to exit\\."}
        << true
        << QStringList{"walk_time", "contexts", "server_bindings", "dead_bindings", "connect_time", "projects",
                       "ftp_send_rate", "ftp_read_rate", "ftp_round_trip", "run_time"};
    // The window's text, then where the service was looked for.
    const QString downPort = QString::number(apptest::FreePort());
    QTest::newRow("naming service down")
        << int(Peers::None)
        << QStringList{"-ORBInitRef", "NameService=corbaloc::127.0.0.1:" + downPort + "/NameService", "127.0.0.1",
                       "--deadline", "10"}
        << QStringList{} << 2
        << QStringList{"CRITICAL - naming kor/varnex4: Exception error in ListOrbixServers\\(\\)\\. .* - 127\\.0\\.0\\.1: "
                       ".* 1 critical.* \\| (echo_time=\\S+ )?run_time=[0-9.]+s;;;0",
                       "CRITICAL naming kor/varnex4: Exception error in ListOrbixServers\\(\\)\\. .*TRANSIENT.* "
                       "Is the naming service running at 127\\.0\\.0\\.1:" + downPort +
                           ", and is that the port the site uses\\? \\(listing 'kor/varnex4'\\)"}
        << false << QStringList{"run_time"};
    const quint16 iorPort = apptest::FreePort();
    QTest::newRow("naming service down, given by a reference")
        << int(Peers::None)
        << QStringList{"-ORBInitRef",
                       "NameService=" + QString::fromStdString(zptest::IorAt(
                                            "IDL:omg.org/CosNaming/NamingContextExt:1.0", "127.0.0.1", iorPort,
                                            "NameService")),
                       "127.0.0.1", "--deadline", "10"}
        << QStringList{} << 2
        << QStringList{"CRITICAL naming kor/varnex4: Exception error in ListOrbixServers\\(\\)\\. .*TRANSIENT.* "
                       "Is the naming service running at 127\\.0\\.0\\.1:" + QString::number(iorPort) +
                           ", and is that the port the site uses\\? \\(listing 'kor/varnex4'\\)"}
        << false << QStringList{"run_time"};
    const QStringList walkLabels{"walk_time", "contexts", "server_bindings", "dead_bindings", "run_time"};
    QTest::newRow("dead binding among live ones")
        << int(Peers::DeadBinding) << QStringList{"NAMING", "127.0.0.1", "--deadline", "10"} << QStringList{} << 2
        << QStringList{"CRITICAL - naming kor/varnex4: \\d+ contexts, 2 server bindings, 1 of them does not answer "
                       "\\(and 1 more problem\\) - 127\\.0\\.0\\.1: .* \\| .*dead_bindings=1;;0;0;2 .*",
                       "CRITICAL naming kor/varnex4: \\d+ contexts, 2 server bindings, 1 of them does not answer",
                       "CRITICAL binding kor/varnex4/[^/]+/Dead00000: does not answer: .*"}
        << false << walkLabels;
    QTest::newRow("dead binding within the thresholds")
        << int(Peers::DeadBinding)
        << QStringList{"NAMING", "127.0.0.1", "--warn-dead", "0", "--crit-dead", "5", "--deadline", "10"}
        << QStringList{} << 1
        << QStringList{"WARNING - naming kor/varnex4: .* - 127\\.0\\.0\\.1: .* \\| .*dead_bindings=1;0;5;0;2 .*",
                       "WARNING naming kor/varnex4: \\d+ contexts, 2 server bindings, 1 of them does not answer; dead "
                       "bindings 1 is outside the warning range 0",
                       "WARNING binding kor/varnex4/[^/]+/Dead00000: does not answer: .*"}
        << false << walkLabels;
    QTest::newRow("dead context among live bindings")
        << int(Peers::DeadContext) << QStringList{"NAMING", "127.0.0.1", "--deadline", "10"} << QStringList{} << 2
        << QStringList{"CRITICAL - naming kor/varnex4: \\d+ contexts, 1 server binding, it answers, 1 bound as a "
                       "context does not answer as a naming context, walked in [0-9.]+ ms \\(and 1 more problem\\) - "
                       "127\\.0\\.0\\.1: .* \\| .*server_bindings=1;;;0 dead_bindings=0;;0;0;1 .*",
                       "CRITICAL naming kor/varnex4: \\d+ contexts, 1 server binding, it answers; 1 bound as a context "
                       "does not answer as a naming context; walked in [0-9.]+ ms",
                       "CRITICAL binding kor/varnex4/[^/]+/GoneContext: does not answer as a naming context: "
                       "Exception error in ListOrbixServers\\(\\)\\. CORBA::TRANSIENT .*"}
        << false << walkLabels;
    // A naming service without the servers' context says so, not that a name was not found.
    const QString noVarnex = "; no server has registered with it, or it is not the naming service the site uses";
    QTest::newRow("no kor in the naming service")
        << int(Peers::Empty) << QStringList{"NAMING", "127.0.0.1", "--deadline", "10"} << QStringList{} << 2
        << QStringList{"CRITICAL naming kor/varnex4: the naming service holds no 'kor/varnex4': its root has no "
                       "context 'kor'" + QRegularExpression::escape(noVarnex)}
        << false << QStringList{"run_time"};
    // The server's line knows what the walk found.
    QTest::newRow("kor without varnex4")
        << int(Peers::KorOnly) << QStringList{"NAMING", "127.0.0.1", "--server", "Alpha1", "--deadline", "10"}
        << QStringList{} << 2
        << QStringList{"CRITICAL naming kor/varnex4: the naming service holds no 'kor/varnex4': 'kor' has no "
                       "context 'varnex4'" + QRegularExpression::escape(noVarnex),
                       "CRITICAL server Alpha1: .*\\(the naming service holds no 'kor/varnex4': 'kor' has no context "
                       "'varnex4'\\)"}
        << false << QStringList{"run_time"};
    QTest::newRow("no context for the host")
        << int(Peers::OtherHost) << QStringList{"NAMING", "127.0.0.1", "--deadline", "10"} << QStringList{} << 2
        << QStringList{"CRITICAL naming kor/varnex4: 2 contexts, 1 server binding, 1 of them does not answer; no "
                       "server of the host '127\\.0\\.0\\.1' can be found: 'kor/varnex4' has no context '" +
                       QRegularExpression::escape(LocalContext()) + "' for this host"}
        << false << walkLabels;
    QTest::newRow("walk over its critical threshold")
        << int(Peers::Healthy) << QStringList{"NAMING", "127.0.0.1", "--crit-walk", "0.001", "-t", "10"}
        << QStringList{} << 2
        << QStringList{"CRITICAL - naming kor/varnex4: .*, walk time [0-9.]+ ms is outside the critical range 0\\.001 - "
                       ".* \\| .*walk_time=[0-9.]+ms;;0\\.001;0 .*"}
        << false << walkLabels;
    QTest::newRow("server stopped, deadline reached")
        << int(Peers::Stopped) << QStringList{"NAMING", "127.0.0.1", "--server", "SERVER", "--deadline", "2"}
        << QStringList{} << 2
        << QStringList{"CRITICAL server SERVER: stopped at the deadline \\(2 s\\): Connecting to 'SERVER' on "
                       "'127\\.0\\.0\\.1' had gone on for [0-9.]+ s without an end.*",
                       "UNKNOWN projects SERVER: not run: the run was cut at the deadline \\(2 s\\) before it began"}
        << false << QStringList{};
    // A setting the run cannot use is a note on a healthy site, not a finding.
    QTest::newRow("unusable naming time-out")
        << int(Peers::Healthy) << QStringList{"NAMING", "127.0.0.1", "--deadline", "20"}
        << QStringList{"ZP_NSTIMEOUT=abc"} << 0
        << QStringList{"OK naming kor/varnex4: .*, (it|every one) answers; walked in [0-9.]+ ms; note: ZP_NSTIMEOUT='abc' "
                       "is not a number of seconds; using 3 s\\."}
        << true << QStringList{};
    // The port is this machine's setting: the line names where it tried.
    const QString refusedPort = QString::number(apptest::FreePort());
    QTest::newRow("FTP refused")
        << int(Peers::None) << QStringList{"127.0.0.1", "--no-naming", "--ftp", "--ftp-user", user, "--deadline", "10"}
        << QStringList{"ZP_FTP_PORT=" + refusedPort, password} << 2
        << QStringList{"CRITICAL ftp 127\\.0\\.0\\.1: Error trying to establish an FTP connection to host "
                       "'127\\.0\\.0\\.1': .+ \\(FTP server 127\\.0\\.0\\.1, port " + refusedPort + "\\)"}
        << false << QStringList{"run_time"};
    // The server dies in the session: the FTP line says why it could not run (the settings
    // command that got no answer), and the disconnect, which could not unlock it, is not OK.
    QTest::newRow("server dies in the session")
        << int(Peers::Dies)
        << QStringList{"NAMING", "127.0.0.1", "--no-naming", "--server", "SERVER", "--ftp", "--ftp-user", user,
                       "--deadline", "20"}
        << QStringList{site, password} << 2
        << QStringList{"OK server SERVER: Server successfully connected .*",
                       "CRITICAL ftp 127\\.0\\.0\\.1: (.* )?The server's scratch directory could not be read: "
                       "the command \"/ MA TAV\" failed with error code -?[0-9]+\\..*",
                       "CRITICAL disconnect SERVER: .*Server disconnected; .*not unlocked\\."}
        << false << QStringList{};
    // The connect fails: the FTP test is not run in another folder than the server's, and
    // its line says why.
    QTest::newRow("FTP with a server that failed")
        << int(Peers::Healthy)
        << QStringList{"NAMING", "127.0.0.1", "--no-naming", "--server", "NoSuchServer", "--ftp", "--ftp-user", user,
                       "--deadline", "20"}
        << QStringList{site, password} << 2
        << QStringList{"CRITICAL server NoSuchServer: .*\\S.*",
                       "UNKNOWN ftp 127\\.0\\.0\\.1: not run: the server 'NoSuchServer' was not connected, so its "
                       "scratch directory is not known"}
        << false << QStringList{};
    // An unlock the server answers with a failure status leaves it locked: not OK.
    QTest::newRow("unlock refused")
        << int(Peers::UnlockRefused)
        << QStringList{"NAMING", "127.0.0.1", "--no-naming", "--server", "SERVER", "--deadline", "20"}
        << QStringList{} << 2
        << QStringList{"OK server SERVER: Server successfully connected .*",
                       "CRITICAL disconnect SERVER: UnlockServer\\(\\) failed with error code 5\\..*it was not "
                       "unlocked.*"}
        << false << QStringList{};
    QTest::newRow("host does not resolve")
        << int(Peers::None) << QStringList{"nohost.invalid", "--no-naming", "--deadline", "10"} << QStringList{} << 2
        << QStringList{"CRITICAL resolve nohost\\.invalid: Unable to resolve host 'nohost\\.invalid' to an IP address\\.",
                       "CRITICAL ping nohost\\.invalid: no echo sent: the host's name does not resolve"}
        << false << QStringList{"run_time"};
  }

  void check() {
    QFETCH(int, peers);
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, environment);
    QFETCH(int, exitStatus);
    QFETCH(QStringList, expected);
    QFETCH(bool, everyLineOk);
    QFETCH(QStringList, labels);

    // The unresolvable name is looked up where the resolver can reach nobody.
    std::unique_ptr<TestNetNamespace> ns;
    if (arguments.contains("nohost.invalid")) {
      ns = std::make_unique<TestNetNamespace>();
      if (!ns->Ok())
        QSKIP(qPrintable("no network namespace: " + ns->Error()));
    }
    NamingService naming;
    Standin standin;
    const QString name = QString("Check%1").arg(getpid());
    if (peers != int(Peers::None)) {
      QVERIFY(naming.Start());
    }
    if (peers == int(Peers::KorOnly) || peers == int(Peers::OtherHost)) {
      // Another host's server, gone: only the contexts matter here.
      const QString gone = QString("corbaloc::127.0.0.1:%1/Gone").arg(apptest::FreePort());
      const QStringList where = peers == int(Peers::KorOnly) ? QStringList{"kor", "other"}
                                                             : QStringList{"kor", "varnex4", "not-" + LocalContext()};
      const QString bound = BindMany(naming.Corbaloc(), where, "Elsewhere", 1, gone);
      QVERIFY2(bound.isEmpty(), qPrintable(bound));
    }
    if (peers != int(Peers::None) && peers != int(Peers::Empty) && peers != int(Peers::KorOnly) &&
        peers != int(Peers::OtherHost)) {
      QStringList extra{"--scratch", "/scratch/"};
      if (peers == int(Peers::Dies))
        extra << "--die-on-command" << "/ MA TAV";
      if (peers == int(Peers::UnlockRefused))
        extra << "--unlock-status" << "5";
      QVERIFY(standin.Start(naming.Corbaloc(), name, extra));
    }
    if (peers == int(Peers::DeadBinding)) {
      // An object of a port where nobody listens: asking it is refused at once.
      const QString gone = QString("corbaloc::127.0.0.1:%1/Gone").arg(apptest::FreePort());
      const QString bound = BindMany(naming.Corbaloc(), {"kor", "varnex4", LocalContext()}, "Dead", 1, gone);
      QVERIFY2(bound.isEmpty(), qPrintable(bound));
    }
    if (peers == int(Peers::DeadContext)) {
      // A context left behind by a naming service that has gone, its reference naming the
      // extended interface: the binding is dead, the naming service that holds it is not.
      const QString gone = QString::fromStdString(
          zptest::IorAt("IDL:omg.org/CosNaming/NamingContextExt:1.0", "127.0.0.1", apptest::FreePort(), "gone"));
      const QString where = QStringList{"kor", "varnex4", LocalContext(), "GoneContext"}.join('/');
      QCOMPARE(Nameclt(naming.Corbaloc(), {"bind_context", where, gone}), 0);
    }
    if (peers == int(Peers::Stopped))
      QVERIFY(standin.Process().Stop());

    QStringList words;
    for (const QString& a : arguments) {
      if (a == "NAMING")
        words << "-ORBInitRef" << "NameService=" + naming.Corbaloc();
      else if (a == "SERVER")
        words << name;
      else
        words << a;
    }
    if (!mayPing)
      words << "--no-ping";
    const double deadline = words.contains("--deadline") ? words[words.indexOf("--deadline") + 1].toDouble() : 60.0;
    const Ran ran = Run(ZP_CHECK_PROGRAM, words, environment, int(deadline * 1000) + apptest::Scaled(15000));
    if (peers == int(Peers::Stopped))
      standin.Process().Continue();
    const QString shown = QString("exit %1 after %2 ms; output:\n%3\nerrors:\n%4")
                              .arg(ran.exit).arg(ran.ms).arg(ran.out, ran.err);
    QVERIFY2(ran.exit == exitStatus, qPrintable(shown));
    // Bounded: the deadline, then at most the stop's and the disconnect's graces (and the
    // program's start and exit, slower under a sanitizer).
    QVERIFY2(ran.ms < deadline * 1000 + apptest::Scaled(4000), qPrintable(shown));

    const QStringList lines = ran.out.split('\n', Qt::SkipEmptyParts);
    QVERIFY2(!lines.isEmpty() && QRegularExpression("^(OK|WARNING|CRITICAL|UNKNOWN) - ").match(lines.first()).hasMatch(),
             qPrintable(shown));
    QString problem;
    QStringList perfLabels = monitoring::PerfDataLabels(lines.first(), problem);
    QVERIFY2(problem.isEmpty(), qPrintable(problem + "\n" + shown));
    if (perfLabels.startsWith("echo_time")) {
      QVERIFY2(mayPing, qPrintable(shown));
      perfLabels.removeFirst();
    }
    if (!labels.isEmpty())
      QCOMPARE(perfLabels, labels);
    for (QString pattern : expected) {
      pattern.replace("SERVER", QRegularExpression::escape(name));
      const QRegularExpression re(QRegularExpression::anchoredPattern(pattern));
      QVERIFY2(std::any_of(lines.begin(), lines.end(), [&](const QString& l) { return re.match(l).hasMatch(); }),
               qPrintable("no line matches " + pattern + "\n" + shown));
    }
    // A connect that did not finish is never followed by a disconnect that says OK.
    if (lines.filter(QRegularExpression("^OK server ")).isEmpty())
      QVERIFY2(lines.filter(QRegularExpression("^OK disconnect ")).isEmpty(), qPrintable(shown));
    for (const QString& line : lines.mid(1)) {
      QVERIFY2(QRegularExpression("^(OK|WARNING|CRITICAL|UNKNOWN) [a-z]+( \\S+)?: .*$").match(line).hasMatch(),
               qPrintable("malformed line: " + line));
      if (everyLineOk)
        QVERIFY2(line.startsWith("OK "), qPrintable(shown));
    }
    // The password never shows.
    const QString secret = apptest::SiteValue("ZP_SITE_FTP_PASSWORD");
    QVERIFY(!ran.out.contains(secret) && !ran.err.contains(secret));
    if (peers == int(Peers::Healthy) && arguments.contains("SERVER")) {
      // The disconnect left the server running.
      // The disconnect unlocked the server and did not ask it to exit; it runs on.
      QVERIFY(standin.Process().Running());
      const QStringList record = standin.Record();
      QVERIFY2(record.filter(QRegularExpression("^(LockServer|UnlockServer)$")) == QStringList({"LockServer", "UnlockServer"}),
               qPrintable(record.join('\n')));
      QVERIFY2(record.filter("F E N").isEmpty(), qPrintable(record.join('\n')));
    }
  }

  // A request to end (SIGTERM from a scheduler, SIGINT from a terminal, SIGHUP from a lost
  // session) while the connect waits on a stopped server: the report is printed, what was
  // cut off is CRITICAL, what had not begun says so, and the process ends promptly.
  void endedBySignal_data() {
    QTest::addColumn<int>("signal");
    QTest::addColumn<QString>("name");
    QTest::newRow("SIGTERM") << int(SIGTERM) << "SIGTERM";
    QTest::newRow("SIGINT") << int(SIGINT) << "SIGINT";
    QTest::newRow("SIGHUP") << int(SIGHUP) << "SIGHUP";
  }
  void endedBySignal() {
    QFETCH(int, signal);
    QFETCH(QString, name);
    NamingService naming;
    Standin standin;
    const QString server = QString("Signal%1").arg(getpid());
    QVERIFY(naming.Start());
    QVERIFY(standin.Start(naming.Corbaloc(), server, {"--scratch", "/scratch/"}));
    QVERIFY(standin.Process().Stop());
    auto resume = qScopeGuard([&] { standin.Process().Continue(); });
    apptest::ChildProgram process;
    apptest::ChildProgram::Setup setup;
    setup.set = QStringList{"DBUS_SESSION_BUS_ADDRESS=unix:path=" + dir.filePath("no-such-bus")};
    setup.output = apptest::ChildProgram::Channel::Pipe;
    setup.errors = apptest::ChildProgram::Channel::Pipe;
    QVERIFY2(process.Start(ZP_CHECK_PROGRAM,
                           {"-ORBInitRef", "NameService=" + naming.Corbaloc(), "127.0.0.1", "--no-ping", "--no-naming",
                            "--server", server, "--deadline", "60"},
                           setup),
             qPrintable(process.Error()));
    // Long enough for the connect to be waiting on the stopped server.
    QTest::qWait(apptest::Scaled(1500));
    QElapsedTimer clock;
    clock.start();
    QVERIFY(process.Signal(signal));
    QVERIFY(process.WaitForExit(apptest::Scaled(15000)));
    const qint64 ms = clock.elapsed();
    const QString out = QString::fromLocal8Bit(process.ReadOutput());
    const QString shown = QString("exit %1 after %2 ms; output:\n%3\nerrors:\n%4")
                              .arg(process.ExitCode()).arg(ms).arg(out, QString::fromLocal8Bit(process.ReadErrors()));
    QVERIFY2(process.ExitedNormally() && process.ExitCode() == 2, qPrintable(shown));
    // The stopped jobs' second, then the server's second to be let go.
    QVERIFY2(ms < apptest::Scaled(4000), qPrintable(shown));
    const QStringList lines = out.split('\n', Qt::SkipEmptyParts);
    QVERIFY2(!lines.isEmpty() && lines.first().startsWith("CRITICAL - "), qPrintable(shown));
    for (const QString& pattern :
         {QString("CRITICAL server %1: stopped by %2: Connecting to '%1' on '127\\.0\\.0\\.1' had gone on for "
                  "[0-9.]+ s without an end.*"),
          QString("UNKNOWN projects %1: not run: the run was cut by %2 before it began")}) {
      const QRegularExpression re(QRegularExpression::anchoredPattern(pattern.arg(QRegularExpression::escape(server), name)));
      QVERIFY2(std::any_of(lines.begin(), lines.end(), [&](const QString& l) { return re.match(l).hasMatch(); }),
               qPrintable("no line matches " + re.pattern() + "\n" + shown));
    }
  }

  // A deadline or a signal that cuts the connect (here, while it waits for a command check
  // the server never completes, or any step before) still unlocks the server and lets it
  // go within its second: run after run, at moments spread over the connect, the server
  // is never left locked. ZP_TEST_UNLOCK_RUNS sets how many runs (10 by default).
  void interruptedConnectUnlocks() {
    const int runs = qEnvironmentVariableIsSet("ZP_TEST_UNLOCK_RUNS") ? qEnvironmentVariableIntValue("ZP_TEST_UNLOCK_RUNS")
                                                                       : 10;
    NamingService naming;
    Standin standin;
    const QString server = QString("Unlock%1").arg(getpid());
    QVERIFY(naming.Start());
    QVERIFY(standin.Start(naming.Corbaloc(), server, {"--scratch", "/scratch/", "--never-complete", "$$$$; / TA QJ"}));
    const int cutBy[] = {0, SIGTERM, SIGINT, SIGHUP};
    int locked = 0;
    int early = 0;
    QStringList figures;
    for (int run = 0; run < runs; ++run) {
      const int signal = cutBy[run % 4];
      // Spread over the start-up, the naming lookup, the lock and the command check.
      const int cutMs = 150 + (run * 173) % 1100;
      QStringList words{"-ORBInitRef", "NameService=" + naming.Corbaloc(), "127.0.0.1", "--no-ping", "--no-naming",
                        "--server", server, "--deadline",
                        signal == 0 ? QString::number(cutMs / 1000.0, 'f', 3) : QString("30")};
      apptest::ChildProgram process;
      apptest::ChildProgram::Setup setup;
      setup.set = QStringList{"DBUS_SESSION_BUS_ADDRESS=unix:path=" + dir.filePath("no-such-bus")};
      setup.output = apptest::ChildProgram::Channel::Pipe;
      setup.errors = apptest::ChildProgram::Channel::Pipe;
      QVERIFY2(process.Start(ZP_CHECK_PROGRAM, words, setup), qPrintable(process.Error()));
      if (signal != 0) {
        QTest::qWait(cutMs);
        process.Signal(signal);
      }
      QElapsedTimer clock;
      clock.start();
      QVERIFY(process.WaitForExit(apptest::Scaled(20000)));
      const qint64 endMs = clock.elapsed();
      const QString out = QString::fromLocal8Bit(process.ReadOutput());
      const QStringList record = standin.Record();
      const auto locks = record.filter(QRegularExpression("^LockServer$")).size();
      const auto unlocks = record.filter(QRegularExpression("^UnlockServer$")).size();
      const QString shown = QString("run %1 (%2 after %3 ms): exit %4, ended %5 ms after the cut; %6 LockServer, %7 "
                                    "UnlockServer so far; output:\n%8")
                                .arg(run).arg(signal == 0 ? QString("deadline") : QString(sigabbrev_np(signal)))
                                .arg(cutMs).arg(process.ExitCode()).arg(endMs).arg(locks).arg(unlocks).arg(out);
      // A signal that comes before the program's main has blocked it ends the process
      // (nothing connected yet); one that comes after but before the server's check began
      // leaves that check and those after it unknown (the name's resolve may have ended
      // OK before it: on a slow start the server's thread begins later), so exit 3; any
      // later one ends the run with its report.
      const bool cutEarly = !process.ExitedNormally();
      const QStringList lines = out.split('\n', Qt::SkipEmptyParts);
      static const QRegularExpression notRun("^UNKNOWN \\S+ .*: not run: the run was cut .* before it began$");
      const bool cutBeforeTheRun =
          process.ExitedNormally() && process.ExitCode() == 3 && lines.size() > 1 &&
          lines.first().startsWith("UNKNOWN - ") && lines.filter(QRegularExpression("^UNKNOWN server ")).size() == 1 &&
          std::all_of(lines.begin() + 1, lines.end(), [](const QString& l) {
            return notRun.match(l).hasMatch() || l.startsWith("OK resolve ");
          });
      QVERIFY2(cutEarly || cutBeforeTheRun || process.ExitCode() == 2, qPrintable(shown));
      if (cutEarly || cutBeforeTheRun)
        ++early;
      if (locks > unlocks)
        ++locked;
      QVERIFY2(locks <= unlocks, qPrintable(shown));
      figures << QString("%1/%2:%3ms").arg(locks).arg(unlocks).arg(endMs);
    }
    qInfo("interrupted connects: %d runs (%d cut before the run began), %d left the server locked; "
          "locks/unlocks:end after the cut: %s",
          runs, early, locked, qPrintable(figures.join(' ')));
  }

  // The JSON document: the documented fields of every check, the overall status and exit
  // status, the password from a file this time.
  void json_data() {
    QTest::addColumn<bool>("healthy");
    QTest::newRow("healthy") << true;
    QTest::newRow("naming service down") << false;
  }
  void json() {
    QFETCH(bool, healthy);
    NamingService naming;
    Standin standin;
    const QString name = QString("CheckJson%1").arg(getpid());
    QString corbaloc = QString("corbaloc::127.0.0.1:%1/NameService").arg(apptest::FreePort());
    if (healthy) {
      QVERIFY(naming.Start());
      QVERIFY(standin.Start(naming.Corbaloc(), name, {"--scratch", "/scratch/"}));
      corbaloc = naming.Corbaloc();
    }
    const QString passwordFile = dir.filePath("ftp-password");
    QFile file(passwordFile);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(apptest::SiteValue("ZP_SITE_FTP_PASSWORD").toUtf8() + "\n");
    file.close();
    QVERIFY(file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    QStringList words{"-ORBInitRef", "NameService=" + corbaloc, "127.0.0.1", "--json", "--deadline", "20"};
    if (healthy)
      words << "--server" << name << "--ftp" << "--ftp-user" << apptest::SiteValue("ZP_SITE_FTP_USER")
            << "--ftp-password-file" << passwordFile;
    if (!mayPing)
      words << "--no-ping";
    const Ran ran = Run(ZP_CHECK_PROGRAM, words, {"ZP_FTP_PORT=" + apptest::SiteValue("ZP_SITE_FTP_PORT")}, apptest::Scaled(35000));
    const QString shown = QString("exit %1; output:\n%2\nerrors:\n%3").arg(ran.exit).arg(ran.out, ran.err);
    QCOMPARE(ran.exit, healthy ? 0 : 2);
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(ran.out.toUtf8(), &error);
    QVERIFY2(error.error == QJsonParseError::NoError && document.isObject(), qPrintable(shown));
    const QJsonObject top = document.object();
    QCOMPARE(top.value("host").toString(), QString("127.0.0.1"));
    QCOMPARE(top.value("status").toString(), QString(healthy ? "OK" : "CRITICAL"));
    QCOMPARE(top.value("exit").toInt(-1), healthy ? 0 : 2);
    QVERIFY(top.value("elapsed").isDouble() && top.value("elapsed").toDouble() > 0);
    QStringList checks;
    for (const QJsonValue& v : top.value("checks").toArray()) {
      const QJsonObject c = v.toObject();
      for (const char* field : {"check", "target", "status", "unit", "message"})
        QVERIFY2(c.value(field).isString(), qPrintable(QString(field) + " in " + shown));
      QVERIFY2(c.value("value").isDouble() || c.value("value").isNull(), qPrintable(shown));
      QVERIFY2(c.value("elapsed").isDouble() && c.value("elapsed").toDouble() >= 0, qPrintable(shown));
      QVERIFY(QStringList({"OK", "WARNING", "CRITICAL", "UNKNOWN"}).contains(c.value("status").toString()));
      checks << c.value("check").toString();
      if (c.value("check") == "ping") {
        QCOMPARE(c.value("unit").toString(), QString("ms"));
        QVERIFY(c.value("value").toDouble() > 0);
      }
      if (c.value("check") == "naming") {
        QCOMPARE(c.value("status").toString(), QString(healthy ? "OK" : "CRITICAL"));
        QCOMPARE(c.value("value").isNull(), !healthy);
        if (!healthy)
          QVERIFY2(c.value("message").toString().contains("ListOrbixServers()"), qPrintable(shown));
      }
    }
    QStringList wanted{"resolve", "naming"};
    if (mayPing)
      wanted.insert(1, "ping");
    if (healthy)
      wanted << "server" << "projects" << "ftp" << "disconnect";
    QCOMPARE(checks, wanted);
  }

  // Command lines that cannot run: one UNKNOWN line on the standard output, where a
  // monitoring system takes what it shows, naming what is wrong and where the usage is;
  // nothing on the standard error; exit status 3; through the window's spelling as well.
  void badOptions_data() {
    QTest::addColumn<bool>("window");
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("no host") << false << QStringList{};
    QTest::newRow("two hosts") << false << QStringList{"a", "b"};
    QTest::newRow("unknown option") << false << QStringList{"--frobnicate", "host"};
    QTest::newRow("deadline not a number") << false << QStringList{"--deadline", "soon", "host"};
    QTest::newRow("negative threshold") << false << QStringList{"--warn-rtt", "-5", "host"};
    QTest::newRow("missing value") << false << QStringList{"host", "--warn-walk"};
    QTest::newRow("project without server") << false << QStringList{"--project", "Alpha", "host"};
    QTest::newRow("password on the command line") << false << QStringList{"--ftp", "--ftp-password", "hunter2", "host"};
    QTest::newRow("through the window") << true << QStringList{"--check", "--frobnicate", "host"};
    QTest::newRow("a threshold that is no range") << false << QStringList{"--crit-rtt", "20:10", "host"};
    QTest::newRow("-H and a host") << false << QStringList{"-H", "host", "other"};
    QTest::newRow("-t not a number") << false << QStringList{"-t", "soon", "host"};
    // Broker options the broker cannot take: the run could not look at the site at all.
    QTest::newRow("misspelt broker option")
        << false << QStringList{"-ORBInitref", "NameService=corbaloc::127.0.0.1:2809/NameService", "host"};
    QTest::newRow("initial reference without a name")
        << false << QStringList{"-ORBInitRef", "corbaloc::127.0.0.1:2809/NameService", "host"};
    QTest::newRow("port out of range")
        << false << QStringList{"-ORBInitRef", "NameService=corbaloc::127.0.0.1:99999/NameService", "host"};
    QTest::newRow("junk IOR") << false << QStringList{"-ORBInitRef", "NameService=IOR:zz00", "host"};
    QTest::newRow("listen endpoint") << false << QStringList{"-ORBListenEndpoint", "127.0.0.1:http", "host"};
    QTest::newRow("bad broker option through the window")
        << true << QStringList{"--check", "-ORBInitRef", "NameService=IOR:abc", "host"};
    // A run that needs the naming service (its walk, or a server's binding) with no
    // reference to it configured: a configuration error, not a finding.
    QTest::newRow("no naming service configured") << false << QStringList{"--no-ping", "host"};
    QTest::newRow("a server without a naming service")
        << false << QStringList{"--no-naming", "--no-ping", "--server", "X", "host"};
  }
  void badOptions() {
    QFETCH(bool, window);
    QFETCH(QStringList, arguments);
    // Nothing from the environment configures the naming service for these.
    const Ran ran = Run(window ? ZP_WINDOW_PROGRAM : ZP_CHECK_PROGRAM, arguments,
                        {"ZP_ORB_INITREF=", "ZP_ORB_DEFAULT_INITREF="}, apptest::Scaled(10000));
    QCOMPARE(ran.exit, 3);
    QVERIFY2(ran.err.isEmpty(), qPrintable(ran.err));
    QVERIFY2(QRegularExpression("^UNKNOWN - varnexdiag-check: [^\\n]+ \\(varnexdiag-check --help shows the usage\\)\\n$")
                 .match(ran.out)
                 .hasMatch(),
             qPrintable(ran.out));
    QVERIFY(!ran.out.contains("hunter2"));
  }

  // The FTP password file: one the checking user alone may read is used; one that others
  // may read or change, or that gives no password, stops the run before it begins, in
  // one line that names the file and what to do.
  void passwordFile_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("said");  // empty: the file is used
    QTest::newRow("owner alone") << QByteArray("secret\n") << 0600 << QString();
    QTest::newRow("owner, read only") << QByteArray("secret") << 0400 << QString();
    QTest::newRow("readable by every user")
        << QByteArray("secret\n") << 0644
        << "the password file 'FILE' may be read or changed by other users \\(mode 0644\\): make it readable by its "
           "owner alone, chmod 600 'FILE'";
    QTest::newRow("readable by the group")
        << QByteArray("secret\n") << 0640 << "the password file 'FILE' may be read or changed by other users \\(mode 0640\\).*";
    QTest::newRow("writable by the group")
        << QByteArray("secret\n") << 0620 << "the password file 'FILE' may be read or changed by other users \\(mode 0620\\).*";
    QTest::newRow("empty") << QByteArray() << 0600 << "the password file 'FILE' is empty: its first line is the password";
    QTest::newRow("empty first line")
        << QByteArray("\nsecret\n") << 0600 << "the password file 'FILE' begins with an empty line: its first line is the password";
  }
  void passwordFile() {
    QFETCH(QByteArray, content);
    QFETCH(int, mode);
    QFETCH(QString, said);
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString path = folder.filePath("ftp.password");
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
    file.close();
    QCOMPARE(::chmod(QFile::encodeName(path).constData(), static_cast<mode_t>(mode)), 0);
    // Nothing answers on the FTP port: a file that is used gets as far as the round trip.
    const QString port = QString::number(apptest::FreePort());
    const Ran ran = Run(ZP_CHECK_PROGRAM,
                        {"127.0.0.1", "--no-naming", "--no-ping", "--ftp", "--ftp-user", "diag",
                         "--ftp-password-file", path, "-t", "10"},
                        {"ZP_FTP_PORT=" + port}, apptest::Scaled(15000));
    if (said.isEmpty()) {
      QVERIFY2(ran.exit == 2, qPrintable(ran.out + ran.err));
      QVERIFY2(ran.out.contains(QRegularExpression("\\nCRITICAL ftp 127\\.0\\.0\\.1: .* \\(FTP server 127\\.0\\.0\\.1, port " +
                                                   port + "\\)\\n")),
               qPrintable(ran.out));
      return;
    }
    QCOMPARE(ran.exit, 3);
    QVERIFY2(ran.err.isEmpty(), qPrintable(ran.err));
    const QString line = "^UNKNOWN - varnexdiag-check: " + QString(said).replace("FILE", QRegularExpression::escape(path)) + "\n$";
    QVERIFY2(QRegularExpression(line).match(ran.out).hasMatch(), qPrintable(ran.out + "\nnot matched by\n" + line));
    QVERIFY(!ran.out.contains("secret"));
  }

  // 5,000 bindings that do not answer: the text stays within 4 KiB and says how many
  // lines it left out; the JSON document names every one.
  void fiveThousandDeadBindings() {
    constexpr int kDead = 5000;
    NamingService naming;
    QVERIFY(naming.Start());
    const QString gone = QString("corbaloc::127.0.0.1:%1/Gone").arg(apptest::FreePort());
    const QString bound = BindMany(naming.Corbaloc(), {"kor", "varnex4", LocalContext()}, "Dead", kDead, gone);
    QVERIFY2(bound.isEmpty(), qPrintable(bound));
    const QStringList words{"-ORBInitRef", "NameService=" + naming.Corbaloc(), "127.0.0.1", "--no-ping", "-t", "50"};
    // The case is about the output: on a loaded machine a listing of 5,000 bindings may
    // take longer than the naming calls' usual bound.
    const QStringList slowNaming{"ZP_NSTIMEOUT=30"};
    const Ran text = Run(ZP_CHECK_PROGRAM, words, slowNaming, 50000 + apptest::Scaled(15000));
    QVERIFY2(text.exit == 2, qPrintable(QString("exit %1: %2%3").arg(text.exit).arg(text.out.left(4096), text.err)));
    const qsizetype bytes = text.out.toUtf8().size();
    QVERIFY2(bytes <= 4096, qPrintable(QString::number(bytes)));
    const QStringList lines = text.out.split('\n', Qt::SkipEmptyParts);
    QString problem;
    QVERIFY2(monitoring::PerfDataLabels(lines.first(), problem).contains("dead_bindings") && problem.isEmpty(),
             qPrintable(problem + "\n" + lines.first()));
    QVERIFY2(lines.first().contains(QString(" dead_bindings=%1;;0;0;%1 ").arg(kDead)), qPrintable(lines.first()));
    const int shown = lines.filter(QRegularExpression("^CRITICAL binding ")).size();
    QVERIFY2(shown >= 1, qPrintable(text.out));
    QCOMPARE(lines.last(), QString("... %1 more lines not shown (%1 binding); -v or --json shows every line")
                               .arg(kDead - shown));
    const Ran json = Run(ZP_CHECK_PROGRAM, words + QStringList{"--json"}, slowNaming, 50000 + apptest::Scaled(15000));
    QCOMPARE(json.exit, 2);
    int bindings = 0;
    QString said;
    for (const QJsonValue& v : QJsonDocument::fromJson(json.out.toUtf8()).object().value("checks").toArray()) {
      bindings += v.toObject().value("check") == "binding";
      if (v.toObject().value("check") != "binding")
        said += v.toObject().value("status").toString() + " " + v.toObject().value("check").toString() + ": " +
                v.toObject().value("message").toString().left(300) + "\n";
    }
    QVERIFY2(bindings == kDead, qPrintable(QString("%1 bindings in %2 ms:\n%3").arg(bindings).arg(json.ms).arg(said)));
    qInfo("5,000 dead bindings: %lld bytes of text in %lld ms; the JSON document %lld bytes", static_cast<long long>(bytes),
          static_cast<long long>(text.ms), static_cast<long long>(json.out.toUtf8().size()));
  }

  // The options every monitoring plugin has: -V, -h, -H and -t.
  void standardOptions() {
    Ran ran = Run(ZP_CHECK_PROGRAM, {"-V"}, {}, apptest::Scaled(10000));
    QCOMPARE(ran.exit, 0);
    QVERIFY2(QRegularExpression("^varnexdiag-check \\d+\\.\\d+\\.\\d+\\n$").match(ran.out).hasMatch(), qPrintable(ran.out));
    ran = Run(ZP_CHECK_PROGRAM, {"-h"}, {}, apptest::Scaled(10000));
    QCOMPARE(ran.exit, 0);
    QVERIFY2(ran.out.startsWith("Usage: varnexdiag-check ") && ran.out.contains("-t, --timeout S"), qPrintable(ran.out));
    ran = Run(ZP_CHECK_PROGRAM, {"-H", "127.0.0.1", "-t", "5", "--no-naming", "--no-ping"}, {}, apptest::Scaled(15000));
    QVERIFY2(ran.exit == 0, qPrintable(ran.out + ran.err));
    QVERIFY2(ran.out.split('\n').contains("OK resolve 127.0.0.1: 127.0.0.1"), qPrintable(ran.out));
  }

  // --prometheus: the file a textfile collector reads, parsed by the Prometheus client's
  // own parser, and nothing else left in its directory; a file that cannot be written
  // is an UNKNOWN line, and the run's findings still stand beside it.
  void prometheus() {
    QTemporaryDir out;
    QVERIFY(out.isValid());
    const QString path = out.filePath("varnex.prom");
    Ran ran = Run(ZP_CHECK_PROGRAM, {"127.0.0.1", "--no-naming", "--no-ping", "--prometheus", path}, {}, apptest::Scaled(15000));
    QVERIFY2(ran.exit == 0, qPrintable(ran.out + ran.err));
    QCOMPARE(QDir(out.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList{"varnex.prom"});
    QList<monitoring::PrometheusSample> samples;
    QString problem;
    QVERIFY2(monitoring::ParsePrometheusFile(ZP_SYSTEM_PYTHON, path, samples, problem), qPrintable(problem));
    QStringList names;
    for (const monitoring::PrometheusSample& s : samples) {
      QCOMPARE(s.labels.value("host"), QString("127.0.0.1"));
      names << s.name + (s.labels.contains("check") ? " " + s.labels.value("check") : QString());
    }
    QCOMPARE(names, (QStringList{"varnexdiag_check_status resolve", "varnexdiag_status", "varnexdiag_run_seconds",
                                 "varnexdiag_run_timestamp_seconds"}));

    ran = Run(ZP_CHECK_PROGRAM, {"127.0.0.1", "--no-naming", "--no-ping", "--prometheus", out.filePath("none/x.prom")},
              {}, apptest::Scaled(15000));
    QVERIFY2(ran.exit == 3, qPrintable(ran.out + ran.err));
    const QStringList lines = ran.out.split('\n', Qt::SkipEmptyParts);
    QVERIFY2(lines.contains("OK resolve 127.0.0.1: 127.0.0.1"), qPrintable(ran.out));
    QVERIFY2(lines.filter(QRegularExpression("^UNKNOWN prometheus \\S+/none/x\\.prom: not written: cannot create a file "
                                             "in '.*/none': .+$"))
                     .size() == 1,
             qPrintable(ran.out));
  }

  // "varnexdiag --check" hands over before any window exists: it runs with no display.
  void windowHandsOver() {
    const Ran ran = Run(ZP_WINDOW_PROGRAM, {"--check", "127.0.0.1", "--no-naming", "--no-ping"}, {}, apptest::Scaled(10000));
    QVERIFY2(ran.exit == 0, qPrintable(ran.out + ran.err));
    QVERIFY2(ran.out.split('\n').contains("OK resolve 127.0.0.1: 127.0.0.1"), qPrintable(ran.out));
  }
};

QTEST_GUILESS_MAIN(CheckTest)
#include "Check_test.moc"
