// The FTP round trip against FTP servers of the test's own on 127.0.0.1, made to misbehave
// the ways a real site's can: a server without SIZE, and a server that stops answering for
// good (as one stopped with SIGSTOP would), in the middle of a transfer or of a reply. A
// stall must end the test within about half a minute, with the cause in the error pane.
#include "ChildProgram.h"
#include "FtpTest.h"
#include "ServerTestSupport.h"

#include "corba/interrupt.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>


using apptest::Accepts;
using apptest::FreePort;
using servertest::RecordingSink;

namespace {

// How long a stalled test may take in all: the connection's stall bound, about 30 s, with
// room for a loaded machine (more room under a sanitizer).
const qint64 kStalledTestMs = 30000 + apptest::Scaled(15000);

// The site's FTP server program, run with a root, a user and options of the test's own.
class OwnFtpServer {
public:
  explicit OwnFtpServer(const QStringList& options) {
    QDir(m_root.path()).mkpath(QStringLiteral("scratch"));
    m_port = FreePort();
    apptest::ChildProgram::Setup setup;
    setup.set = QStringList{QStringLiteral("ZP_FTPD_PASSWORD=") + Password()};
    // A session of its own: the server stops itself, and a stopped process in the test's
    // own process group would be woken and hung up on when that group is orphaned.
    setup.newSession = true;
    m_process.Start(QStringLiteral(ZP_SYSTEM_PYTHON),
                    QStringList{QStringLiteral(ZP_FTPD_SCRIPT), QStringLiteral("--port"), QString::number(m_port),
                                QStringLiteral("--root"), m_root.path(), QStringLiteral("--user"), User(),
                                QStringLiteral("--log"), m_root.filePath(QStringLiteral("commands.log"))}
                        << options,
                    setup);
    for (int i = 0; i < 1000 && m_process.Running() && !Accepts(m_port); ++i)
      QThread::msleep(10);
    m_ready = Accepts(m_port);
  }
  // A stopped server still dies of SIGKILL.
  ~OwnFtpServer() { m_process.Kill(); }
  bool Ready() const { return m_ready; }
  quint16 Port() const { return m_port; }
  static QString User() { return QStringLiteral("tester"); }
  static QString Password() { return QStringLiteral("own-server-pw"); }
  QString ScratchFile(const QString& name) const { return m_root.filePath(QStringLiteral("scratch/") + name); }
  QStringList Commands() const { return apptest::FtpCommandsLogged(m_root.filePath(QStringLiteral("commands.log"))); }

private:
  QTemporaryDir m_root;
  apptest::ChildProgram m_process;
  quint16 m_port = 0;
  bool m_ready = false;
};

// The program's connection, except that the thread is stopped (as the Stop button does)
// just as the read-back begins.
class StopOnReadConnection : public CForwardingFtpConnection {
public:
  StopOnReadConnection() : CForwardingFtpConnection(MakeCurlFtpConnection()) {}
  Transfer GetFile(const QString& n, QByteArray& c, QString& d) override {
    CORBA::IT_Interrupt::current()->interrupt();
    return CForwardingFtpConnection::GetFile(n, c, d);
  }
};

// Runs the round trip into /scratch/ and returns how long it took, in ms.
qint64 RunTest(OwnFtpServer& server, RecordingSink& sink, CFtpConnection* own = nullptr) {
  auto made = own ? nullptr : MakeCurlFtpConnection();
  CFtpConnection* connection = own ? own : made.get();
  CFtpTest test(sink, *connection);
  QElapsedTimer clock;
  clock.start();
  test.Run(QStringLiteral("127.0.0.1"), server.Port(), false, OwnFtpServer::User(), OwnFtpServer::Password(),
           [](QString& directory) {
             directory = QStringLiteral("/scratch/");
             return true;
           });
  return clock.elapsed();
}

}  // namespace

class FtpOwnServerTest : public QObject {
  Q_OBJECT

private slots:
  // Without SIZE, a listing of the one name tells whether the file is there.
  void serverWithoutSize() {
    OwnFtpServer server({QStringLiteral("--no-size")});
    QVERIFY(server.Ready());

    RecordingSink clean;
    RunTest(server, clean);
    QVERIFY2(clean.errors.isEmpty(), qPrintable(clean.errors.join('\n')));
    QCOMPARE(clean.statuses.filter(QStringLiteral("Successfully read file")).size(), 1);
    QVERIFY(server.Commands().contains(QStringLiteral("NLST test_ftp.tmp")));
    QVERIFY(!QFile::exists(server.ScratchFile(QStringLiteral("test_ftp.tmp"))));

    QFile existing(server.ScratchFile(QStringLiteral("test_ftp.tmp")));
    QVERIFY(existing.open(QIODevice::WriteOnly));
    const QByteArray theirs("someone else's file\n");
    existing.write(theirs);
    existing.close();
    const qsizetype before = server.Commands().size();
    RecordingSink sink;
    RunTest(server, sink);
    QCOMPARE(sink.errors, QStringList{"The file '/scratch/test_ftp.tmp' already exists on host '127.0.0.1'; the "
                                      "FTP test leaves it alone and stops."});
    QVERIFY(existing.open(QIODevice::ReadOnly));
    QCOMPARE(existing.readAll(), theirs);
    QVERIFY(server.Commands().mid(before).filter(QRegularExpression("^(STOR|DELE|RETR)")).isEmpty());
  }

  // The server stops in the middle of sending the file back: the data stall bound ends
  // the read, and the pane says it timed out.
  void dataStall() {
    OwnFtpServer server({QStringLiteral("--freeze-on"), QStringLiteral("RETR"), QStringLiteral("--freeze-after"),
                         QStringLiteral("1"), QStringLiteral("--send-rate"), QStringLiteral("8192")});
    QVERIFY(server.Ready());
    RecordingSink sink;
    const qint64 ms = RunTest(server, sink);
    QVERIFY2(ms < kStalledTestMs, qPrintable(QString("the stalled test took %1 ms").arg(ms)));
    QVERIFY(sink.statuses.filter(QStringLiteral("Successfully sent file")).size() == 1);
    // The stall cost the control connection; the server, stopped for good, does not answer a
    // new login either, so the file stays, and the pane says so.
    QCOMPARE(sink.errors, (QStringList{"Error trying to read file '/scratch/test_ftp.tmp' on host '127.0.0.1' using "
                                       "FTP:\r\n\n"
                                       "  Timeout was reached",
                                       "The test file '/scratch/test_ftp.tmp' could not be removed: the FTP connection "
                                       "could not be made again:\n"
                                       "  Timeout was reached"}));
    QVERIFY(sink.statuses.contains("Connecting again to remove the test file '/scratch/test_ftp.tmp'..."));
  }

  // Once its STOR has succeeded, the file is the test's own: a read-back that fails, with
  // the connection kept or lost, still ends with the file removed. A file that was there
  // before the test is still never touched.
  void failedReadRemovesOwnFileOnly_data() {
    QTest::addColumn<QString>("mode");
    QTest::newRow("refused") << "refuse";
    QTest::newRow("connection dropped") << "drop";
  }
  void failedReadRemovesOwnFileOnly() {
    QFETCH(QString, mode);
    OwnFtpServer server({QStringLiteral("--retr-fails"), mode});
    QVERIFY(server.Ready());
    const QString file = server.ScratchFile(QStringLiteral("test_ftp.tmp"));

    RecordingSink sink;
    RunTest(server, sink);
    const QStringList commands = server.Commands();
    QVERIFY2(commands.contains(QStringLiteral("RETR test_ftp.tmp")), qPrintable(commands.join(" | ")));
    QVERIFY2(commands.indexOf(QStringLiteral("DELE test_ftp.tmp")) > commands.indexOf(QStringLiteral("RETR test_ftp.tmp")),
             qPrintable(commands.join(" | ")));
    QVERIFY(!QFile::exists(file));
    // The pane says what failed: the read, and nothing about the removal.
    QVERIFY(sink.statuses.filter(QStringLiteral("Successfully read")).isEmpty());
    QVERIFY2(!sink.errors.isEmpty(), "no error for the failed read");
    if (mode == QLatin1String("refuse")) {
      QCOMPARE(sink.errors, (QStringList{"Unable to open file '/scratch/test_ftp.tmp' via FTP.\n"
                                         "  550 Reading is refused by this test server."}));
      QCOMPARE(commands.filter(QStringLiteral("USER ")).size(), 1);
    } else {
      QVERIFY2(sink.errors.first().startsWith(QStringLiteral("Unable to open file '/scratch/test_ftp.tmp' via FTP.")) ||
                   sink.errors.first().startsWith(QStringLiteral("Error trying to read file '/scratch/test_ftp.tmp'")),
               qPrintable(sink.errors.join('\n')));
      QVERIFY2(sink.errors.filter(QStringLiteral("remove")).isEmpty(), qPrintable(sink.errors.join('\n')));
      QVERIFY(sink.statuses.contains("Connecting again to remove the test file '/scratch/test_ftp.tmp'..."));
      QCOMPARE(commands.filter(QStringLiteral("USER ")).size(), 2);
    }

    QFile existing(file);
    QVERIFY(existing.open(QIODevice::WriteOnly));
    const QByteArray theirs("someone else's file\n");
    existing.write(theirs);
    existing.close();
    const qsizetype before = server.Commands().size();
    RecordingSink second;
    RunTest(server, second);
    QCOMPARE(second.errors, QStringList{"The file '/scratch/test_ftp.tmp' already exists on host '127.0.0.1'; the "
                                        "FTP test leaves it alone and stops."});
    QVERIFY(server.Commands().mid(before).filter(QRegularExpression("^(STOR|DELE|RETR)")).isEmpty());
    QVERIFY(existing.open(QIODevice::ReadOnly));
    QCOMPARE(existing.readAll(), theirs);
  }

  // Stopped during the read-back: the file is still removed, by a short attempt that the
  // stop does not cut, and the job ends soon.
  void stopDuringReadRemovesOwnFile() {
    OwnFtpServer server({QStringLiteral("--send-rate"), QStringLiteral("8192")});
    QVERIFY(server.Ready());
    StopOnReadConnection connection;
    RecordingSink sink;
    const qint64 ms = RunTest(server, sink, &connection);
    CORBA::IT_Interrupt::current()->clear();
    QVERIFY2(ms < 1000 + CFtpTest::kCleanupAfterStop.count(), qPrintable(QString("the stopped test took %1 ms").arg(ms)));
    const QStringList commands = server.Commands();
    QVERIFY2(commands.contains(QStringLiteral("DELE test_ftp.tmp")), qPrintable(commands.join(" | ")));
    QVERIFY(!QFile::exists(server.ScratchFile(QStringLiteral("test_ftp.tmp"))));
  }

  // The server stops before answering a command of the test's own.
  void controlStall() {
    OwnFtpServer server({QStringLiteral("--freeze-on"), QStringLiteral("CWD")});
    QVERIFY(server.Ready());
    RecordingSink sink;
    const qint64 ms = RunTest(server, sink);
    QVERIFY2(ms < kStalledTestMs, qPrintable(QString("the stalled test took %1 ms").arg(ms)));
    QCOMPARE(sink.errors,
             (QStringList{"Error trying to set remote FTP directory to 'scratch':\nTimeout was reached"}));
  }
};

QTEST_GUILESS_MAIN(FtpOwnServerTest)
#include "FtpOwnServer_test.moc"
