#include "SecretStore.h"

#include <QElapsedTimer>
#include <QtTest>

// Runs against whatever secret store the environment offers. Without one (no session
// bus), the store must say so promptly; with one (ZP_EXPECT_SECRET_STORE=1, set by the
// run under a private session bus and keyring), a password must round-trip.
class SecretStoreTest : public QObject {
  Q_OBJECT
  bool expectStore = qgetenv("ZP_EXPECT_SECRET_STORE") == "1";

private slots:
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

  void writeThenRead() {
    CKeychainSecretStore store("Kel/varnexdiag-test", 5000);
    bool done = false;
    auto written = CSecretStore::Status::Unavailable;
    store.Write("FtpPassword", "s3cret pass", [&](CSecretStore::Status s) {
      done = true;
      written = s;
    });
    QTRY_VERIFY_WITH_TIMEOUT(done, 10000);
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
