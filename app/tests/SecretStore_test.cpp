#include "KeychainStore.h"
#include "SecretStore.h"

#include <QThread>

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QtTest>

#include "AppTestSupport.h"

// Runs against whatever secret store the environment offers. Without one (no session
// bus), the store must say so promptly; with one (ZP_EXPECT_SECRET_STORE=1, set by the
// run under a private session bus and keyring), a password must round-trip.
class SecretStoreTest : public QObject {
  Q_OBJECT
  bool expectStore = qgetenv("ZP_EXPECT_SECRET_STORE") == "1";

private slots:
  // What the store answers, as the dialog reads it: a user's refusal is told apart from a
  // store that is not there.
  void answersAreRead_data() {
    QTest::addColumn<int>("error");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("status");
    using S = CSecretStore::Status;
    QTest::newRow("ok") << int(QKeychain::NoError) << QString() << int(S::Ok);
    QTest::newRow("not found") << int(QKeychain::EntryNotFound) << QString("Entry not found") << int(S::NotFound);
    QTest::newRow("denied by the user") << int(QKeychain::AccessDeniedByUser) << QString() << int(S::Declined);
    QTest::newRow("denied (locked, unlock dismissed)") << int(QKeychain::AccessDenied) << QString("Item locked")
                                                       << int(S::Declined);
    QTest::newRow("prompt cancelled") << int(QKeychain::OtherError) << QString("Operation was cancelled")
                                      << int(S::Declined);
    QTest::newRow("prompt dismissed") << int(QKeychain::OtherError) << QString("The prompt was Dismissed")
                                      << int(S::Declined);
    QTest::newRow("no backend") << int(QKeychain::NoBackendAvailable) << QString("No keychain service available")
                                << int(S::Unavailable);
    QTest::newRow("other failure") << int(QKeychain::OtherError)
                                   << QString("The name org.freedesktop.secrets was not provided by any .service files")
                                   << int(S::Unavailable);
    QTest::newRow("not implemented") << int(QKeychain::NotImplemented) << QString() << int(S::Unavailable);
  }
  void answersAreRead() {
    QFETCH(int, error);
    QFETCH(QString, text);
    QFETCH(int, status);
    QCOMPARE(int(KeychainStatus(QKeychain::Error(error), text)), status);
  }

  void readAnswersPromptly() {
    CKeychainSecretStore store("Kel/varnexdiag-test", 5000);
    QString value;
    QElapsedTimer clock;
    clock.start();
    const auto status = store.Read("no-such-key", value);
    QVERIFY(clock.elapsed() < 6000);
    if (expectStore)
      QCOMPARE(status, CSecretStore::Status::NotFound);
    else
      QCOMPARE(status, CSecretStore::Status::Unavailable);
    QVERIFY(value.isEmpty());
  }

  // The window's read: on a thread of its own, the answer back on this one as a value, and
  // nothing for a receiver that has gone.
  void readInBackground() {
    CKeychainSecretStore store("Kel/varnexdiag-test", 5000);
    QObject receiver;
    bool answered = false;
    QThread* answeredOn = nullptr;
    auto status = CSecretStore::Status::Ok;
    store.ReadInBackground("no-such-key", &receiver, [&](CSecretStore::Status s, const QString& value) {
      answered = true;
      answeredOn = QThread::currentThread();
      status = s;
      QVERIFY(value.isEmpty());
    });
    QVERIFY(!answered);
    QTRY_VERIFY_WITH_TIMEOUT(answered, apptest::Scaled(10000));
    QCOMPARE(answeredOn, QThread::currentThread());
    QCOMPARE(status, expectStore ? CSecretStore::Status::NotFound : CSecretStore::Status::Unavailable);

    auto gone = std::make_unique<QObject>();
    bool late = false;
    store.ReadInBackground("no-such-key", gone.get(), [&](CSecretStore::Status, const QString&) { late = true; });
    gone.reset();
    QTRY_COMPARE_WITH_TIMEOUT(CSecretStore::ReadsRunning(), 0, apptest::Scaled(10000));
    QCoreApplication::processEvents();
    QVERIFY(!late);
  }

  // Without a bus address and without the user's bus socket the store is not there, and
  // nothing is started to look for it (the bus library would otherwise launch a bus).
  void noSessionBusStartsNothing() {
    const QByteArray address = qgetenv("DBUS_SESSION_BUS_ADDRESS"), runtime = qgetenv("XDG_RUNTIME_DIR");
    QTemporaryDir empty;
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    qputenv("XDG_RUNTIME_DIR", empty.path().toLocal8Bit());
    QVERIFY(!CKeychainSecretStore::SessionBusPresent());
    CKeychainSecretStore store("Kel/varnexdiag-test", 5000);
    QString value;
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(store.Read("FtpPassword", value), CSecretStore::Status::Unavailable);
    QVERIFY(clock.elapsed() < 1000);
    qputenv("DBUS_SESSION_BUS_ADDRESS", address);
    qputenv("XDG_RUNTIME_DIR", runtime);
    QVERIFY(CKeychainSecretStore::SessionBusPresent() || address.isEmpty());
  }

  void writeThenRead() {
    CKeychainSecretStore store("Kel/varnexdiag-test", 5000);
    bool done = false;
    auto written = CSecretStore::Status::Unavailable;
    store.Write("FtpPassword", "s3cret pass", [&](CSecretStore::Status s) {
      done = true;
      written = s;
    });
    QTRY_VERIFY_WITH_TIMEOUT(done, apptest::Scaled(10000));
    if (!expectStore) {
      QCOMPARE(written, CSecretStore::Status::Unavailable);
      return;
    }
    QCOMPARE(written, CSecretStore::Status::Ok);
    QString value;
    QCOMPARE(store.Read("FtpPassword", value), CSecretStore::Status::Ok);
    QCOMPARE(value, QString("s3cret pass"));
  }
};

QTEST_GUILESS_MAIN(SecretStoreTest)
#include "SecretStore_test.moc"
