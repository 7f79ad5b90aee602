// The FTP round trip against the loopback site's FTP server, checked through the panes and
// through the command log the server keeps.
#include "FtpModule.h"
#include "FtpTest.h"
#include "ServerTestSupport.h"

#include <QDir>
#include <QFile>
#include <QtTest>

using servertest::RecordingSink;
using servertest::SiteValue;

namespace {

// Passes everything to the real connection, but can lose the last byte of a download.
class ShortReadConnection : public CForwardingFtpConnection {
public:
  using CForwardingFtpConnection::CForwardingFtpConnection;
  // The real download runs first and its result is returned unchanged, so the only sign of trouble
  // is the content, one byte short. An empty download stays empty, since chop has nothing to cut.
  Transfer GetFile(const QString& n, QByteArray& c, QString& d) override {
    const Transfer t = CForwardingFtpConnection::GetFile(n, c, d);
    c.chop(1);
    return t;
  }
};

// Counts hidden files and subdirectories too, so anything a run leaves behind shows up when the
// list is compared with entriesBefore.
QStringList ScratchEntries() {
  return QDir(SiteValue("ZP_SITE_SCRATCH")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
}

}  // namespace

// Each test drives CFtpTest through Run(), then reads the messages in the sink and the server's
// log through Commands(). init() renews the sink, the log position and the directory listing
// beforehand, so no test sees another's messages or commands. Qt Test runs the slots in the order
// declared, which the libcurl test depends on.
class FtpTestTest : public QObject {
  Q_OBJECT

  RecordingSink sink;
  // Length of the server's command log when the current test began; Commands() skips that many
  // entries, since the log still holds what earlier tests sent.
  qsizetype logStart = 0;
  QStringList entriesBefore;

  QString user() { return SiteValue("ZP_SITE_FTP_USER"); }
  QString password() { return SiteValue("ZP_SITE_FTP_PASSWORD"); }
  int port() { return SiteValue("ZP_SITE_FTP_PORT").toInt(); }
  // The commands the server received since the test began.
  QStringList Commands() { return servertest::FtpCommands().mid(logStart); }

  // The callback stands in for the lookup of the scratch directory: it hands over the given path,
  // and its return value tells CFtpTest whether one was found.
  void Run(CFtpConnection& connection, bool anonymous, const QString& pw, const QString& scratch,
           bool scratchFound = true) {
    CFtpTest test(sink, connection);
    test.Run("127.0.0.1", port(), anonymous, user(), pw, [&](QString& d) {
      d = scratch;
      return scratchFound;
    });
  }
  void Run(bool anonymous, const QString& pw, const QString& scratch) {
    auto connection = MakeCurlFtpConnection();
    Run(*connection, anonymous, pw, scratch);
  }
  // QVERIFY returns only from this helper when it fails; the test is marked as failed, but the
  // calling slot goes on. The log is searched without the logStart cut.
  void ExpectNoSecret() {
    QVERIFY(!sink.All().contains(password()));
    QVERIFY(!servertest::FtpLogText().contains(password()));
  }

private slots:
  // A skip here makes Qt Test skip all the slots, so none runs without a server to talk to.
  void initTestCase() {
    if (SiteValue("ZP_SITE_FTP_PORT").isEmpty())
      QSKIP("the loopback site is not running");
  }
  void init() {
    sink = RecordingSink();
    logStart = servertest::FtpCommands().size();
    entriesBefore = ScratchEntries();
  }

  // libcurl is not part of the program: it comes with the FTP module, loaded by the first
  // connection (this test runs first). A module that is not there is named with the reason.
  void libcurlLoadsWithTheFirstConnection() {
    // Reads the process's memory map afresh on each call, as the libraries loaded change between
    // calls. If it can't be read the result is empty, and the checks after the connection is made
    // then fail.
    auto mapped = [] {
      QFile maps("/proc/self/maps");
      return maps.open(QIODevice::ReadOnly) ? maps.readAll() : QByteArray();
    };
    QVERIFY(!mapped().contains("libcurl"));
    QVERIFY(!mapped().contains("varnexdiag-ftp.so"));
    auto connection = MakeCurlFtpConnection();
    QVERIFY(mapped().contains("varnexdiag-ftp.so"));
    QVERIFY(mapped().contains("libcurl"));
    Run(*connection, false, password(), "/scratch/");
    QVERIFY2(sink.errors.isEmpty(), qPrintable(sink.errors.join('\n')));

    QString error;
    QVERIFY(!OwnModuleSymbol("varnexdiag-no-such-module.so", "entry", error));
    QVERIFY2(error.contains("varnexdiag-no-such-module.so"), qPrintable(error));
    // Here the module does exist and only the entry is missing, which is a different failure from
    // the missing file above.
    QVERIFY(!OwnModuleSymbol(kFtpModuleName, "no_such_entry", error));
    QVERIFY(!error.isEmpty());
  }

  void roundTripLeavesTheScratchDirectoryAsItWas() {
    Run(false, password(), "/scratch/");
    QVERIFY2(sink.errors.isEmpty(), qPrintable(sink.errors.join('\n')));
    QCOMPARE(sink.statuses.first(),
             QString("Attempting to establish an FTP connection on host '127.0.0.1' using username '%1' and "
                     "password '********'...")
                 .arg(user()));
    QVERIFY(sink.statuses.contains("Changing remote FTP directory to 'scratch'..."));
    QVERIFY(sink.statuses.filter(QRegularExpression("^Successfully sent file using FTP. Send rate=\\S+ KB/sec.$")).size() == 1);
    QVERIFY(sink.statuses.filter(QRegularExpression("^Successfully read file using FTP. Read rate=\\S+ KB/sec.$")).size() == 1);
    QCOMPARE(ScratchEntries(), entriesBefore);

    const QStringList commands = Commands();
    const QStringList expected{"USER " + user(), "PWD", "CWD scratch", "TYPE I", "SIZE test_ftp.tmp",
                               "STOR test_ftp.tmp", "RETR test_ftp.tmp", "DELE test_ftp.tmp", "QUIT"};
    // Matches the expected commands as a subsequence: others may come in between, but the order
    // must hold. If PWD never came, for example, at would stay at 1 after USER and fall short of
    // the 9 expected.
    qsizetype at = 0;
    for (const QString& c : commands)
      if (at < expected.size() && c == expected[at])
        ++at;
    QVERIFY2(at == expected.size(), qPrintable(commands.join(" | ")));
    // Once in the directory, the transfers and the removal need no further change.
    QCOMPARE(commands.filter(QRegularExpression("^CWD ")).size(), 1);
    ExpectNoSecret();
  }

  // A test file that this run did not make is someone's: it is neither overwritten nor
  // removed, and the pane says why the test stopped.
  void existingTestFileSurvivesByteForByte() {
    const QString file = SiteValue("ZP_SITE_SCRATCH") + "/test_ftp.tmp";
    QByteArray theirs;
    // 7919 is odd, so any 256 bytes in a row hold every byte value once (0, 239, 222, ...), zero
    // bytes and line ends included. A change made by text conversion would show as well as an
    // overwrite.
    for (int i = 0; i < 3000; ++i)
      theirs.append(static_cast<char>((i * 7919) % 256));
    {
      // The inner scope closes the file, so all its bytes are written out before the server looks
      // at it.
      QFile out(file);
      QVERIFY(out.open(QIODevice::WriteOnly));
      out.write(theirs);
    }
    Run(false, password(), "/scratch/");
    QCOMPARE(sink.errors, QStringList{"The file '/scratch/test_ftp.tmp' already exists on host '127.0.0.1'; the FTP "
                                      "test leaves it alone and stops."});
    QVERIFY(sink.statuses.filter("Successfully").isEmpty());
    QVERIFY(Commands().contains("SIZE test_ftp.tmp"));
    QVERIFY(Commands().filter(QRegularExpression("^(STOR|RETR|DELE) ")).isEmpty());
    QFile in(file);
    QVERIFY(in.open(QIODevice::ReadOnly));
    QCOMPARE(in.readAll(), theirs);
    in.close();
    // Left in place, this file would make the later round trips stop at the same message.
    QVERIFY(QFile::remove(file));
  }

  void deeperDirectoryIsEnteredOneComponentAtATime() {
    QDir(SiteValue("ZP_SITE_SCRATCH")).mkpath("deep/er");
    Run(false, password(), "/scratch/deep/er");
    QVERIFY2(sink.errors.isEmpty(), qPrintable(sink.errors.join('\n')));
    const QStringList changes = sink.statuses.filter("Changing remote FTP directory");
    QCOMPARE(changes, (QStringList{"Changing remote FTP directory to 'scratch'...",
                                   "Changing remote FTP directory to 'deep'...",
                                   "Changing remote FTP directory to 'er'..."}));
    QCOMPARE(QDir(SiteValue("ZP_SITE_SCRATCH") + "/deep/er").entryList(QDir::Files), QStringList());
    QDir(SiteValue("ZP_SITE_SCRATCH") + "/deep").removeRecursively();
  }

  // The login already starts in "/", so no CWD is sent and the test file goes into the FTP root
  // itself; that is where its removal is checked.
  void currentDirectoryAlreadyTheTarget() {
    Run(false, password(), "/");
    QVERIFY2(sink.errors.isEmpty(), qPrintable(sink.errors.join('\n')));
    QVERIFY(sink.statuses.filter("Changing remote FTP directory").isEmpty());
    QVERIFY(Commands().filter(QRegularExpression("^CWD ")).isEmpty());
    QVERIFY(!QFile::exists(SiteValue("ZP_SITE_FTP_ROOT") + "/test_ftp.tmp"));
  }

  void wrongPassword() {
    // The wrong password contains the right one, so ExpectNoSecret() would also catch this one
    // being shown or logged.
    Run(false, password() + "x", "/scratch/");
    // One message: the failure, and the server's reply on the line below it.
    QCOMPARE(sink.errors.size(), 1);
    QVERIFY2(sink.errors[0].startsWith("Error trying to establish an FTP connection to host '127.0.0.1':\n  "),
             qPrintable(sink.errors[0]));
    QVERIFY(Commands().filter("STOR").isEmpty());
    QCOMPARE(sink.statuses.size(), 1);
    ExpectNoSecret();
  }

  void missingDirectory() {
    Run(false, password(), "/scratch/no-such-dir/");
    QCOMPARE(sink.errors.size(), 1);
    QVERIFY2(sink.errors[0].startsWith("Error trying to set remote FTP directory to 'no-such-dir':\n550"),
             qPrintable(sink.errors[0]));
    QVERIFY(Commands().filter("STOR").isEmpty());
    QVERIFY(Commands().filter("DELE").isEmpty());
  }

  // 100000 bytes go out and 99999 come back. The size mismatch must be reported in place of a
  // success, and the file, being this run's own, must still be deleted exactly once.
  void shortReadStillRemovesTheFile() {
    ShortReadConnection connection(MakeCurlFtpConnection());
    Run(connection, false, password(), "/scratch/");
    QCOMPARE(sink.errors, QStringList{"Error! File sent size is different than file retrieved size:\r\n"
                                      "  Sent size=100000\r\n  Retrieved size=99999"});
    QVERIFY(sink.statuses.filter("Successfully read").isEmpty());
    QCOMPARE(Commands().filter("DELE test_ftp.tmp").size(), 1);
    QCOMPARE(ScratchEntries(), entriesBefore);
  }

  // Run() still passes the site's user and password; the blank names in the status and USER
  // anonymous in the log show that neither is used.
  void anonymousLogin() {
    // The site lets anonymous users read only: the login works, the upload is refused,
    // and nothing is removed that this run did not create.
    Run(true, password(), "/scratch/");
    QCOMPARE(sink.statuses.first(),
             QString("Attempting to establish an FTP connection on host '127.0.0.1' using username '' and password ''..."));
    QVERIFY(Commands().contains("USER anonymous"));
    // The server's own reason follows, as it gave it.
    QCOMPARE(sink.errors, (QStringList{"Unable to open file '/scratch/test_ftp.tmp' via FTP.\n  550 Not enough privileges."}));
    QVERIFY(Commands().filter("DELE").isEmpty());
    QCOMPARE(ScratchEntries(), entriesBefore);
  }

  // The path is filled in as usual, so it is the false result alone that ends the test: no error,
  // and no change of directory or upload.
  void noScratchDirectoryEndsTheTest() {
    auto connection = MakeCurlFtpConnection();
    Run(*connection, false, password(), "/scratch/", false);
    QVERIFY(sink.errors.isEmpty());
    QCOMPARE(sink.statuses.size(), 1);
    QVERIFY(Commands().filter(QRegularExpression("^(CWD|STOR|DELE)")).isEmpty());
  }

  void ftpPort_data() {
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<int>("port");
    QTest::newRow("unset") << QByteArray() << 21;
    QTest::newRow("number") << QByteArray("2121") << 2121;
    QTest::newRow("not a number") << QByteArray("ftp") << 21;
    QTest::newRow("zero") << QByteArray("0") << 21;
    // 65535 is the highest TCP port, so 65536 is the first value past the range and falls back to
    // 21.
    QTest::newRow("too large") << QByteArray("65536") << 21;
  }
  void ftpPort() {
    QFETCH(QByteArray, value);
    QFETCH(int, port);
    // The "unset" row holds a null QByteArray, which stands for removing the variable. Each row
    // sets or removes it for itself, so the rows don't depend on their order.
    if (value.isNull())
      qunsetenv("ZP_FTP_PORT");
    else
      qputenv("ZP_FTP_PORT", value);
    QCOMPARE(FtpPort(), port);
    qunsetenv("ZP_FTP_PORT");
  }
};

QTEST_GUILESS_MAIN(FtpTestTest)
#include "FtpTest_test.moc"
