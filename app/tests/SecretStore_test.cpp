#include "KeychainStore.h"
#include "SecretStore.h"

#include <QThread>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVirtualObject>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>

#include "AppTestSupport.h"

namespace {

// Stands in for the desktop's prompter on a private bus: every prompt the keyring daemon
// tries to show comes here, is counted, and is refused, so none is shown and none waits.
class CPromptCatcher : public QDBusVirtualObject {
public:
  std::atomic<int> calls{0};
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    ++calls;
    connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.AccessDenied"),
                                             QStringLiteral("no prompts in this test")));
    return true;
  }
  QString introspect(const QString&) const override { return {}; }
};

}  // namespace

// Runs against whatever secret store the environment offers (ZP_EXPECT_SECRET_STORE, set
// by run_with_keyring.sh): none (no session bus), a keyring daemon whose keyring is unlocked
// ("1"), or one that has no keyring yet ("no-keyring"). Without a store it must say so
// promptly; with an unlocked one a password must round-trip; and nothing may ever prompt.
class SecretStoreTest : public QObject {
  Q_OBJECT
  const QByteArray mode = qgetenv("ZP_EXPECT_SECRET_STORE");
  const bool expectStore = mode == "1";
  const bool expectNoKeyring = mode == "no-keyring";
  CPromptCatcher prompts;

  CSecretStore::Status MissingKeyAnswer() const {
    if (expectStore)
      return CSecretStore::Status::NotFound;
    return expectNoKeyring ? CSecretStore::Status::WouldPrompt : CSecretStore::Status::Unavailable;
  }

private slots:
  void initTestCase() {
    if (!expectStore && !expectNoKeyring)
      return;
    // Both names a keyring daemon may show its prompts through, taken before it looks.
    QDBusConnection bus = QDBusConnection::sessionBus();
    QVERIFY(bus.isConnected());
    QVERIFY(bus.registerVirtualObject("/org/gnome/keyring/Prompter", &prompts, QDBusConnection::SubPath));
    for (const char* name : {"org.gnome.keyring.SystemPrompter", "org.gnome.keyring.PrivatePrompter"})
      QVERIFY2(bus.registerService(name), name);
  }
  // No test but the one that asks the keychain directly may have made the daemon prompt.
  void cleanup() {
    if (QTest::currentTestFunction() != QLatin1String("promptsAreCaught"))
      QCOMPARE(prompts.calls.load(), 0);
  }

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

  // Whether the keychain may be asked, from what the desktop's store said: only a keyring
  // that is there and open is used; one that is missing or locked would prompt.
  void promptFreeOnly_data() {
    QTest::addColumn<bool>("wallet");
    QTest::addColumn<QVariant>("keyring");
    QTest::addColumn<QVariant>("locked");
    QTest::addColumn<int>("status");
    using S = CSecretStore::Status;
    const QVariant none;
    const QString login = "/org/freedesktop/secrets/collection/login";
    QTest::newRow("no secret service") << false << none << none << int(S::Unavailable);
    QTest::newRow("no default collection") << false << QVariant("/") << none << int(S::WouldPrompt);
    QTest::newRow("empty alias") << false << QVariant("") << none << int(S::WouldPrompt);
    QTest::newRow("default locked") << false << QVariant(login) << QVariant(true) << int(S::WouldPrompt);
    QTest::newRow("default unlocked") << false << QVariant(login) << QVariant(false) << int(S::Ok);
    QTest::newRow("lock state unanswered") << false << QVariant(login) << none << int(S::Unavailable);
    QTest::newRow("no wallet daemon") << true << none << none << int(S::Unavailable);
    QTest::newRow("wallet closed") << true << QVariant("kdewallet") << QVariant(true) << int(S::WouldPrompt);
    QTest::newRow("wallet open") << true << QVariant("kdewallet") << QVariant(false) << int(S::Ok);
    QTest::newRow("wallet state unanswered") << true << QVariant("kdewallet") << none << int(S::Unavailable);
  }
  void promptFreeOnly() {
    QFETCH(bool, wallet);
    QFETCH(QVariant, keyring);
    QFETCH(QVariant, locked);
    QFETCH(int, status);
    CStoreState state;
    state.kind = wallet ? CStoreState::Kind::Wallet : CStoreState::Kind::SecretService;
    if (keyring.isValid())
      state.keyring = keyring.toString();
    if (locked.isValid())
      state.locked = locked.toBool();
    QCOMPARE(int(PromptFreeStatus(state)), status);
  }

  void readAnswersPromptly() {
    CKeychainSecretStore store("Kel/varnexdiag-test", 5000);
    QString value;
    QElapsedTimer clock;
    clock.start();
    const auto status = store.Read("no-such-key", value);
    QVERIFY(clock.elapsed() < apptest::Scaled(6000));
    QCOMPARE(status, MissingKeyAnswer());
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
    QCOMPARE(status, MissingKeyAnswer());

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
    QVERIFY(clock.elapsed() < apptest::Scaled(1000));
    qputenv("DBUS_SESSION_BUS_ADDRESS", address);
    qputenv("XDG_RUNTIME_DIR", runtime);
    QVERIFY(CKeychainSecretStore::SessionBusPresent() || address.isEmpty());
  }

  void writeThenRead() {
    CKeychainSecretStore store("Kel/varnexdiag-test", 5000);
    auto write = [&](const QString& value) {
      bool done = false;
      auto written = CSecretStore::Status::Unavailable;
      store.Write("FtpPassword", value, [&](CSecretStore::Status s) {
        done = true;
        written = s;
      });
      [&] { QTRY_VERIFY_WITH_TIMEOUT(done, apptest::Scaled(10000)); }();
      return written;
    };
    if (!expectStore) {
      QCOMPARE(write("s3cret pass"), expectNoKeyring ? CSecretStore::Status::WouldPrompt
                                                     : CSecretStore::Status::Unavailable);
      if (expectNoKeyring) {
        // Nothing was made in the user's name: still no keyring.
        QCOMPARE(AskStoreState(apptest::Scaled(5000)).keyring.value_or("no answer"), QString("/"));
      }
      return;
    }
    QCOMPARE(write("s3cret pass"), CSecretStore::Status::Ok);
    QString value;
    QCOMPARE(store.Read("FtpPassword", value), CSecretStore::Status::Ok);
    QCOMPARE(value, QString("s3cret pass"));

    // Locked since (a screen lock, the user's own choice): neither a read nor a write may
    // ask to unlock it, and the locked keyring keeps what it held.
    const CStoreState state = AskStoreState(apptest::Scaled(5000));
    QCOMPARE(PromptFreeStatus(state), CSecretStore::Status::Ok);
    auto lock = QDBusMessage::createMethodCall("org.freedesktop.secrets", "/org/freedesktop/secrets",
                                               "org.freedesktop.Secret.Service", "Lock");
    lock << QVariant::fromValue(QList<QDBusObjectPath>{QDBusObjectPath(*state.keyring)});
    QCOMPARE(QDBusConnection::sessionBus().call(lock, QDBus::Block, apptest::Scaled(5000)).type(),
             QDBusMessage::ReplyMessage);
    value.clear();
    QCOMPARE(store.Read("FtpPassword", value), CSecretStore::Status::WouldPrompt);
    QVERIFY(value.isEmpty());
    QCOMPARE(write("another"), CSecretStore::Status::WouldPrompt);
  }

  // The catcher does see a prompt when the keychain is asked directly: so its count of none
  // above means none was tried.
  void promptsAreCaught() {
    if (!expectNoKeyring)
      QSKIP("needs a keyring daemon without a keyring");
    const int before = prompts.calls.load();
    auto* job = new QKeychain::WritePasswordJob("Kel/varnexdiag-test");
    job->setAutoDelete(true);
    job->setInsecureFallback(false);
    job->setKey("FtpPassword");
    job->setTextData("unasked");
    bool finished = false;
    connect(job, &QKeychain::Job::finished, this, [&] { finished = true; });
    job->start();
    QTRY_VERIFY_WITH_TIMEOUT(finished, apptest::Scaled(10000));
    QVERIFY(prompts.calls.load() > before);
    prompts.calls = 0;
  }
};

QTEST_GUILESS_MAIN(SecretStoreTest)
#include "SecretStore_test.moc"
