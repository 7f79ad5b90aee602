// Broker options and references the browsing broker cannot use: the error pane names the
// option and its value, once, through the same path the window's naming walk takes.
#include "BrokerNaming.h"

#include "CORBA.h"

#include <QtTest>

#include <memory>

namespace {

// Collects error texts in the order they arrive and drops status lines. A message said twice shows
// up as a second element, which is how the tests notice a repeated error.
struct Sink : CMessageSink {
  QStringList errors;
  void AppendStatus(const QString&, bool) override {}
  void AppendError(const QString& text, bool) override { errors << text; }
};

// Ends the browsing broker, so the next client starts one from its own options.
void DestroyBrowsingBroker() {
  // ORB_init takes the count by reference and a mutable, null-terminated word list, so these are
  // locals and not constants.
  int count = 1;
  char name[] = "test";
  char* words[] = {name, nullptr};
  // Asking for the same id while the broker is alive yields that broker and not a new one, so
  // destroy() ends the one the browser used.
  CORBA::ORB_var orb = CORBA::ORB_init(count, words, CBrokerNamingClient::kOrbId);
  orb->destroy();
}

QStringList Errors(const QStringList& options) {
  ArgumentVector arguments;
  // The first word stands for the program name, as in argv; the options under test follow it.
  arguments.Add("varnexdiag");
  for (const QString& option : options)
    arguments.Add(option.toUtf8().constData());
  // Declared before the browser, so it outlives it.
  Sink sink;
  CNamingServiceBrowser browser(std::make_unique<CBrokerNamingClient>());
  browser.Initialize(arguments, sink);
  // The poller lists every second: the failure is said once while it lasts.
  for (int i = 0; i < 3; ++i)
    if (browser.List({}, sink).outcome != NamingListing::Outcome::NotListed)
      sink.errors << QStringLiteral("(listed)");
  // Must come after the last List. If it were left out, the next call would get the old broker
  // with its old options.
  DestroyBrowsingBroker();
  return sink.errors;
}

}  // namespace

class BrokerOptionsTest : public QObject {
  Q_OBJECT

private slots:
  void initTestCase() {
    // Read on the first use in the process, which comes below.
    qputenv("ZP_NSTIMEOUT", "abc");
  }

  // Has to stay the first test: Qt Test runs the slots in the order they are declared, and the
  // note appears only once per process. Run later, it would turn up as an extra element in the
  // exact comparisons below.
  void namingTimeoutNoteIsSaidOnce() {
    const QStringList options{"-ORBInitRef", "NameService=IOR:abc"};
    const QStringList first = Errors(options);
    QVERIFY2(first.contains("ZP_NSTIMEOUT='abc' is not a number of seconds; using 3 s."), qPrintable(first.join('\n')));
    const QStringList second = Errors(options);
    QVERIFY2(second.filter("ZP_NSTIMEOUT").isEmpty(), qPrintable(second.join('\n')));
  }

  void malformedOptionIsNamedInTheErrorPane_data() {
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QString>("error");
    // Two prefixes tell when the failure is found: a word that lacks a value or the Name=URL form
    // stops the start, while a well-formed pair with a bad URL gets through and fails at the first
    // listing.
    const QString init = "Exception error in InitializeOrbix().\r\nCORBA::BAD_PARAM (minor 0x0, completed NO)\r\n";
    const QString list = "Exception error in ListOrbixServers().\r\nCORBA::BAD_PARAM (minor 0x9, completed NO)\r\n";
    QTest::newRow("no value") << QStringList{"-ORBInitRef"} << init + "-ORBInitRef needs a value";
    QTest::newRow("no name") << QStringList{"-ORBInitRef", "corbaloc::127.0.0.1:2809/NameService"}
                             << init + "-ORBInitRef 'corbaloc::127.0.0.1:2809/NameService' is not of the form Name=URL";
    QTest::newRow("port out of range")
        << QStringList{"-ORBInitRef", "NameService=corbaloc::127.0.0.1:99999/NameService"}
        << list + "-ORBInitRef NameService='corbaloc::127.0.0.1:99999/NameService': corbaloc port 99999 is out of "
                  "range (1 to 65535)";
    QTest::newRow("odd IOR") << QStringList{"-ORBInitRef", "NameService=IOR:abc"}
                             << list + "-ORBInitRef NameService='IOR:abc': the IOR has an odd number of hex digits "
                                       "(3); each octet takes two";
    // Positions count from 1 after the prefix, so the first 'z' of "zz00" is at 1.
    QTest::newRow("junk IOR") << QStringList{"-ORBInitRef", "NameService=IOR:zz00"}
                              << list + "-ORBInitRef NameService='IOR:zz00': the IOR holds 'z' at position 1 after "
                                        "'IOR:', which is not a hex digit";
    QTest::newRow("junk default") << QStringList{"-ORBDefaultInitRef", "junk:"}
                                  << list + "-ORBDefaultInitRef 'junk:': not an IOR, corbaloc or corbaname URL";
    QTest::newRow("nothing given") << QStringList{}
                                   << "Exception error in ListOrbixServers().\r\nno initial reference 'NameService' "
                                      "is configured (-ORBInitRef NameService=URL or -ORBDefaultInitRef URL)";
  }
  void malformedOptionIsNamedInTheErrorPane() {
    QFETCH(QStringList, options);
    QFETCH(QString, error);
    // Compares the whole list, so a repeated error or a "(listed)" entry from the three List calls
    // fails the case too.
    QCOMPARE(Errors(options), QStringList{error});
  }
};

QTEST_GUILESS_MAIN(BrokerOptionsTest)
#include "BrokerOptions_test.moc"
