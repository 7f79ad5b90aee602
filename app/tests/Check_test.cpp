// The checks from a shell (varnexdiag-check, and varnexdiag --check), run as programs
// against loopback peers of the test's own: a naming service with a stand-in server
// bound, a dead binding, a stopped server, the site's FTP server, no FTP server at all,
// and a host that does not resolve (in a network namespace of the test's own, so the
// lookup never leaves the machine). Each case checks the exit status, the lines (or the
// JSON document) and that the program ended within its deadline.
#include "IcmpPing.h"
#include "ScenarioSupport.h"
#include "TestNetNamespace.h"
#include "zp_ior.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

using namespace scenario;

namespace {

// The peers a case needs.
enum class Peers {
  None,         // nothing of the test's own
  Healthy,      // a naming service with one stand-in server bound
  DeadBinding,  // the same, and a binding whose object is gone
  Stopped,      // the same, the server stopped (SIGSTOP)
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
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "VARNEXDIAG_FTP_PASSWORD"})
      env.remove(QString::fromLatin1(name));
    // No secret store answers here: a case that needs a password gives it otherwise.
    env.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir.filePath("no-such-bus"));
    for (const QString& pair : environment)
      env.insert(pair.section('=', 0, 0), pair.section('=', 1));
    process.setProcessEnvironment(env);
    QElapsedTimer clock;
    clock.start();
    process.start(program, arguments);
    Ran ran;
    if (!process.waitForFinished(timeoutMs)) {
      process.kill();
      process.waitForFinished(5000);
      ran.err = "did not end within " + QString::number(timeoutMs) + " ms; " + process.readAllStandardError();
      return ran;
    }
    ran.ms = clock.elapsed();
    ran.exit = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    ran.out = QString::fromLocal8Bit(process.readAllStandardOutput());
    ran.err = QString::fromLocal8Bit(process.readAllStandardError());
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

    const QString site = "ZP_FTP_PORT=" + apptest::SiteValue("ZP_SITE_FTP_PORT");
    const QString password = "VARNEXDIAG_FTP_PASSWORD=" + apptest::SiteValue("ZP_SITE_FTP_PASSWORD");
    const QString user = apptest::SiteValue("ZP_SITE_FTP_USER");

    QTest::newRow("healthy")
        << int(Peers::Healthy)
        << QStringList{"NAMING", "127.0.0.1", "--server", "SERVER", "--project", "Alpha", "--ftp", "--ftp-user", user,
                       "--warn-rtt", "1000", "--deadline", "20"}
        << QStringList{site, password} << 0
        << QStringList{"OK summary 127\\.0\\.0\\.1: \\d+ ok, 0 warning, 0 critical, 0 unknown in [0-9.]+ s",
                       "OK resolve 127\\.0\\.0\\.1: 127\\.0\\.0\\.1",
                       "OK naming kor/varnex4: \\d+ contexts, 1 server bindings, every one answers; walked in .* ms",
                       "OK server SERVER: Server successfully connected .*",
                       "OK projects SERVER: \\d+ projects: .*Alpha.*",
                       "OK project Alpha: \\d+ model files \\(.*\\), \\d+ libraries \\(.*\\)",
                       "OK ftp 127\\.0\\.0\\.1: Send rate=\\S+ KB/sec, read rate=\\S+ KB/sec; round trip of 99999 bytes .*",
                       "OK disconnect SERVER: Server successfully disconnected; it was not asked to exit\\."}
        << true;
    // The window's text, then where the service was looked for.
    const QString downPort = QString::number(apptest::FreePort());
    QTest::newRow("naming service down")
        << int(Peers::None)
        << QStringList{"-ORBInitRef", "NameService=corbaloc::127.0.0.1:" + downPort + "/NameService", "127.0.0.1",
                       "--deadline", "10"}
        << QStringList{} << 2
        << QStringList{"CRITICAL summary 127\\.0\\.0\\.1: .* 1 critical.*",
                       "CRITICAL naming kor/varnex4: Exception error in ListOrbixServers\\(\\)\\. .*TRANSIENT.* "
                       "Is the naming service running at 127\\.0\\.0\\.1:" + downPort +
                           ", and is that the port the site uses\\?"}
        << false;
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
                           ", and is that the port the site uses\\?"}
        << false;
    QTest::newRow("dead binding among live ones")
        << int(Peers::DeadBinding) << QStringList{"NAMING", "127.0.0.1", "--deadline", "10"} << QStringList{} << 2
        << QStringList{"CRITICAL naming kor/varnex4: \\d+ contexts, 2 server bindings, 1 of them do not answer",
                       "CRITICAL binding kor/varnex4/[^/]+/Dead00000: does not answer: .*"}
        << false;
    QTest::newRow("server stopped, deadline reached")
        << int(Peers::Stopped) << QStringList{"NAMING", "127.0.0.1", "--server", "SERVER", "--deadline", "2"}
        << QStringList{} << 2
        << QStringList{"CRITICAL server SERVER: stopped at the deadline \\(2 s\\): Connecting to 'SERVER' on "
                       "'127\\.0\\.0\\.1' had gone on for [0-9.]+ s without an end.*"}
        << false;
    QTest::newRow("FTP refused")
        << int(Peers::None) << QStringList{"127.0.0.1", "--no-naming", "--ftp", "--ftp-user", user, "--deadline", "10"}
        << QStringList{"ZP_FTP_PORT=" + QString::number(apptest::FreePort()), password} << 2
        << QStringList{"CRITICAL ftp 127\\.0\\.0\\.1: Error trying to establish an FTP connection to host "
                       "'127\\.0\\.0\\.1': .+"}
        << false;
    QTest::newRow("host does not resolve")
        << int(Peers::None) << QStringList{"nohost.invalid", "--no-naming", "--deadline", "10"} << QStringList{} << 2
        << QStringList{"CRITICAL resolve nohost\\.invalid: Unable to resolve host 'nohost\\.invalid' to an IP address\\.",
                       "CRITICAL ping nohost\\.invalid: no echo sent: the host's name does not resolve"}
        << false;
  }

  void check() {
    QFETCH(int, peers);
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, environment);
    QFETCH(int, exitStatus);
    QFETCH(QStringList, expected);
    QFETCH(bool, everyLineOk);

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
      QVERIFY(standin.Start(naming.Corbaloc(), name, {"--scratch", "/scratch/"}));
    }
    if (peers == int(Peers::DeadBinding)) {
      // An object of a port where nobody listens: asking it is refused at once.
      const QString gone = QString("corbaloc::127.0.0.1:%1/Gone").arg(apptest::FreePort());
      const QString bound = BindMany(naming.Corbaloc(), {"kor", "varnex4", LocalContext()}, "Dead", 1, gone);
      QVERIFY2(bound.isEmpty(), qPrintable(bound));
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
    const Ran ran = Run(ZP_CHECK_PROGRAM, words, environment, int(deadline * 1000) + 15000);
    if (peers == int(Peers::Stopped))
      standin.Process().Continue();
    const QString shown = QString("exit %1 after %2 ms; output:\n%3\nerrors:\n%4")
                              .arg(ran.exit).arg(ran.ms).arg(ran.out, ran.err);
    QVERIFY2(ran.exit == exitStatus, qPrintable(shown));
    // Bounded: the deadline, then at most the stop's and the disconnect's graces.
    QVERIFY2(ran.ms < deadline * 1000 + 4000, qPrintable(shown));

    const QStringList lines = ran.out.split('\n', Qt::SkipEmptyParts);
    QVERIFY2(!lines.isEmpty() && lines.first().contains(" summary "), qPrintable(shown));
    for (QString pattern : expected) {
      pattern.replace("SERVER", QRegularExpression::escape(name));
      const QRegularExpression re(QRegularExpression::anchoredPattern(pattern));
      QVERIFY2(std::any_of(lines.begin(), lines.end(), [&](const QString& l) { return re.match(l).hasMatch(); }),
               qPrintable("no line matches " + pattern + "\n" + shown));
    }
    for (const QString& line : lines) {
      QVERIFY2(QRegularExpression("^(OK|WARNING|CRITICAL|UNKNOWN) [a-z]+( \\S+)?: .*$").match(line).hasMatch(),
               qPrintable("malformed line: " + line));
      if (everyLineOk)
        QVERIFY2(line.startsWith("OK "), qPrintable(shown));
    }
    // The password never shows.
    const QString secret = apptest::SiteValue("ZP_SITE_FTP_PASSWORD");
    QVERIFY(!ran.out.contains(secret) && !ran.err.contains(secret));
    if (peers == int(Peers::Healthy)) {
      // The disconnect left the server running.
      // The disconnect unlocked the server and did not ask it to exit; it runs on.
      QVERIFY(standin.Process().Running());
      const QStringList record = standin.Record();
      QVERIFY2(record.filter(QRegularExpression("^(LockServer|UnlockServer)$")) == QStringList({"LockServer", "UnlockServer"}),
               qPrintable(record.join('\n')));
      QVERIFY2(record.filter("F E N").isEmpty(), qPrintable(record.join('\n')));
    }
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
    QStringList words{"-ORBInitRef", "NameService=" + corbaloc, "127.0.0.1", "--json", "--deadline", "20"};
    if (healthy)
      words << "--server" << name << "--ftp" << "--ftp-user" << apptest::SiteValue("ZP_SITE_FTP_USER")
            << "--ftp-password-file" << passwordFile;
    if (!mayPing)
      words << "--no-ping";
    const Ran ran = Run(ZP_CHECK_PROGRAM, words, {"ZP_FTP_PORT=" + apptest::SiteValue("ZP_SITE_FTP_PORT")}, 35000);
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

  // Command lines that cannot run: the usage on the standard error, nothing on the
  // standard output, exit status 3; through the window's spelling as well.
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
  }
  void badOptions() {
    QFETCH(bool, window);
    QFETCH(QStringList, arguments);
    const Ran ran = Run(window ? ZP_WINDOW_PROGRAM : ZP_CHECK_PROGRAM, arguments, {}, 10000);
    QCOMPARE(ran.exit, 3);
    QVERIFY2(ran.out.isEmpty(), qPrintable(ran.out));
    QVERIFY2(ran.err.contains("Usage:"), qPrintable(ran.err));
    QVERIFY(!ran.err.contains("hunter2"));
  }

  // "varnexdiag --check" hands over before any window exists: it runs with no display.
  void windowHandsOver() {
    const Ran ran = Run(ZP_WINDOW_PROGRAM, {"--check", "127.0.0.1", "--no-naming", "--no-ping"}, {}, 10000);
    QVERIFY2(ran.exit == 0, qPrintable(ran.out + ran.err));
    QVERIFY2(ran.out.split('\n').contains("OK resolve 127.0.0.1: 127.0.0.1"), qPrintable(ran.out));
  }
};

QTEST_GUILESS_MAIN(CheckTest)
#include "Check_test.moc"
