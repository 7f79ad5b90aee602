#include "KeychainStore.h"

#include "SecretStoreModule.h"

#include <QEventLoop>
#include <QTimer>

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

namespace {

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

}  // namespace

CSecretStore::Status KeychainRead(const QString& service, const QString& key, int timeoutMs, QString& value) {
  auto* job = new QKeychain::ReadPasswordJob(service);
  job->setKey(key);
  return RunJob(job, timeoutMs, &value);
}

CSecretStore::Status KeychainWrite(const QString& service, const QString& key, const QString& value, int timeoutMs) {
  auto* job = new QKeychain::WritePasswordJob(service);
  job->setKey(key);
  job->setTextData(value);
  return RunJob(job, timeoutMs, nullptr);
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
