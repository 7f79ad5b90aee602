#include "KeychainStore.h"

#include "SecretStoreModule.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>

CSecretStore::Status KeychainStatus(QKeychain::Error error, const QString& errorText) {
  switch (error) {
  case QKeychain::NoError:
    return CSecretStore::Status::Ok;
  case QKeychain::EntryNotFound:
    return CSecretStore::Status::NotFound;
  case QKeychain::AccessDenied:
  case QKeychain::AccessDeniedByUser:
    return CSecretStore::Status::Declined;
  case QKeychain::OtherError:
    // A store whose prompt (to unlock it, or to create a first keyring) is cancelled or
    // dismissed answers with no code of its own, only a text that says so; that is the
    // user's refusal, not a missing store.
    if (errorText.contains(QLatin1String("cancel"), Qt::CaseInsensitive) ||
        errorText.contains(QLatin1String("dismiss"), Qt::CaseInsensitive))
      return CSecretStore::Status::Declined;
    return CSecretStore::Status::Unavailable;
  default:
    return CSecretStore::Status::Unavailable;
  }
}

CSecretStore::Status PromptFreeStatus(const CStoreState& state) {
  if (!state.keyring)
    return CSecretStore::Status::Unavailable;
  // No default collection: the store's first write would ask for a password for a new one.
  if (state.kind == CStoreState::Kind::SecretService &&
      (state.keyring->isEmpty() || *state.keyring == QLatin1String("/")))
    return CSecretStore::Status::WouldPrompt;
  if (!state.locked)
    return CSecretStore::Status::Unavailable;
  return *state.locked ? CSecretStore::Status::WouldPrompt : CSecretStore::Status::Ok;
}

namespace {

// One call on the session bus, waiting at most until `deadline`; the reply's arguments, or
// nothing for an error or no reply in time.
std::optional<QList<QVariant>> Call(const QDBusMessage& call, const QDeadlineTimer& deadline) {
  const qint64 left = deadline.remainingTime();
  if (left == 0)
    return std::nullopt;
  const QDBusMessage reply =
      QDBusConnection::sessionBus().call(call, QDBus::Block, int(std::max<qint64>(1, left)));
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
    return std::nullopt;
  return reply.arguments();
}

void AskSecretService(CStoreState& state, const QDeadlineTimer& deadline) {
  const QString service = QStringLiteral("org.freedesktop.secrets");
  // Neither question prompts: an alias is read, not made, and a property is only looked at.
  auto alias = QDBusMessage::createMethodCall(service, QStringLiteral("/org/freedesktop/secrets"),
                                              QStringLiteral("org.freedesktop.Secret.Service"),
                                              QStringLiteral("ReadAlias"));
  alias << QStringLiteral("default");
  const auto path = Call(alias, deadline);
  if (!path)
    return;
  state.keyring = path->first().value<QDBusObjectPath>().path();
  if (state.keyring->isEmpty() || *state.keyring == QLatin1String("/"))
    return;
  auto locked = QDBusMessage::createMethodCall(service, *state.keyring,
                                               QStringLiteral("org.freedesktop.DBus.Properties"),
                                               QStringLiteral("Get"));
  locked << QStringLiteral("org.freedesktop.Secret.Collection") << QStringLiteral("Locked");
  if (const auto value = Call(locked, deadline)) {
    const QVariant v = value->first().value<QDBusVariant>().variant();
    if (v.metaType().id() == QMetaType::Bool)
      state.locked = v.toBool();
  }
}

void AskWallet(CStoreState& state, const QDeadlineTimer& deadline) {
  // Whichever generation of the wallet daemon the session runs.
  for (const char* daemon : {"kwalletd6", "kwalletd5"}) {
    const QString service = QStringLiteral("org.kde.") + QLatin1String(daemon);
    const QString path = QStringLiteral("/modules/") + QLatin1String(daemon);
    const QString interface = QStringLiteral("org.kde.KWallet");
    const auto name = Call(QDBusMessage::createMethodCall(service, path, interface, QStringLiteral("networkWallet")),
                           deadline);
    if (!name)
      continue;
    state.keyring = name->first().toString();
    auto open = QDBusMessage::createMethodCall(service, path, interface, QStringLiteral("isOpen"));
    open << *state.keyring;
    if (const auto answer = Call(open, deadline); answer && answer->first().metaType().id() == QMetaType::Bool)
      state.locked = !answer->first().toBool();
    return;
  }
}

}  // namespace

CStoreState AskStoreState(int timeoutMs) {
  CStoreState state;
  // The keychain uses the desktop's wallet on a KDE session, the Secret Service elsewhere.
  const QString desktop = qEnvironmentVariable("XDG_CURRENT_DESKTOP");
  if (desktop.split(QLatin1Char(':')).contains(QLatin1String("KDE"), Qt::CaseInsensitive))
    state.kind = CStoreState::Kind::Wallet;
  if (!QDBusConnection::sessionBus().isConnected())
    return state;
  const QDeadlineTimer deadline(timeoutMs);
  if (state.kind == CStoreState::Kind::Wallet)
    AskWallet(state, deadline);
  else
    AskSecretService(state, deadline);
  return state;
}

namespace {

// The store's own question never waits longer than this, whatever the request's bound.
constexpr int kStateTimeoutMs = 5000;

// Starts the job and waits for its answer on a loop of this thread. The job deletes itself
// when it finishes, even if we stopped waiting for it.
CSecretStore::Status RunJob(QKeychain::Job* job, int timeoutMs, QString* value) {
  job->setAutoDelete(true);
  job->setInsecureFallback(false);
  CSecretStore::Status status = CSecretStore::Status::Unavailable;
  bool finished = false;
  QEventLoop loop;
  QObject::connect(job, &QKeychain::Job::finished, &loop, [&](QKeychain::Job* j) {
    finished = true;
    status = KeychainStatus(j->error(), j->errorString());
    if (status == CSecretStore::Status::Ok && value)
      *value = static_cast<QKeychain::ReadPasswordJob*>(j)->textData();
    loop.quit();
  });
  QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
  job->start();
  if (!finished)
    loop.exec(QEventLoop::ExcludeUserInputEvents);
  if (!finished)
    QObject::disconnect(job, nullptr, &loop, nullptr);
  return status;
}

// The store's state, asked before the keychain within the request's own bound, so that a
// caller's bound holds for both.
CSecretStore::Status AskedFirst(const QDeadlineTimer& deadline) {
  return PromptFreeStatus(AskStoreState(int(std::min<qint64>(deadline.remainingTime(), kStateTimeoutMs))));
}

int Left(const QDeadlineTimer& deadline) { return int(std::max<qint64>(1, deadline.remainingTime())); }

}  // namespace

CSecretStore::Status KeychainRead(const QString& service, const QString& key, int timeoutMs, QString& value) {
  // A locked keyring's read would ask to unlock it.
  const QDeadlineTimer deadline(timeoutMs);
  if (const auto status = AskedFirst(deadline); status != CSecretStore::Status::Ok)
    return status;
  auto* job = new QKeychain::ReadPasswordJob(service);
  job->setKey(key);
  return RunJob(job, Left(deadline), &value);
}

CSecretStore::Status KeychainWrite(const QString& service, const QString& key, const QString& value, int timeoutMs) {
  const QDeadlineTimer deadline(timeoutMs);
  if (const auto status = AskedFirst(deadline); status != CSecretStore::Status::Ok)
    return status;
  auto* job = new QKeychain::WritePasswordJob(service);
  job->setKey(key);
  job->setTextData(value);
  return RunJob(job, Left(deadline), nullptr);
}

extern "C" ZP_MODULE_ENTRY int varnexdiag_secret_read(int version, const QString& service, const QString& key,
                                                      int timeoutMs, QString& value) {
  if (version != kSecretsModuleVersion)
    return int(CSecretStore::Status::Unavailable);
  return int(KeychainRead(service, key, timeoutMs, value));
}

extern "C" ZP_MODULE_ENTRY int varnexdiag_secret_write(int version, const QString& service, const QString& key,
                                                       const QString& value, int timeoutMs) {
  if (version != kSecretsModuleVersion)
    return int(CSecretStore::Status::Unavailable);
  return int(KeychainWrite(service, key, value, timeoutMs));
}
