#include "SecretStore.h"

#include "Profile.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <qt6keychain/keychain.h>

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

CKeychainSecretStore::CKeychainSecretStore(QString service, int readTimeoutMs)
    : m_service(std::move(service)), m_readTimeoutMs(readTimeoutMs) {}

QString CKeychainSecretStore::DefaultService() {
  return QString::fromLatin1(CProfile::kOrganisation) + QLatin1Char('/') +
         QCoreApplication::applicationName();
}

CSecretStore::Status CKeychainSecretStore::Read(const QString& key, QString& value) {
  // The job deletes itself when it finishes, even if we stopped waiting for it.
  auto* job = new QKeychain::ReadPasswordJob(m_service);
  job->setAutoDelete(true);
  job->setInsecureFallback(false);
  job->setKey(key);

  Status status = Status::Unavailable;
  bool finished = false;
  QEventLoop loop;
  QObject::connect(job, &QKeychain::Job::finished, &loop, [&](QKeychain::Job*) {
    finished = true;
    status = KeychainStatus(job->error(), job->errorString());
    if (status == Status::Ok)
      value = job->textData();
    loop.quit();
  });
  QTimer::singleShot(m_readTimeoutMs, &loop, &QEventLoop::quit);
  job->start();
  if (!finished)
    loop.exec(QEventLoop::ExcludeUserInputEvents);
  if (!finished)
    QObject::disconnect(job, nullptr, &loop, nullptr);
  return status;
}

void CKeychainSecretStore::Write(const QString& key, const QString& value,
                                 std::function<void(Status)> done) {
  auto* job = new QKeychain::WritePasswordJob(m_service);
  job->setAutoDelete(true);
  job->setInsecureFallback(false);
  job->setKey(key);
  job->setTextData(value);
  QObject::connect(job, &QKeychain::Job::finished, job, [done = std::move(done)](QKeychain::Job* j) {
    if (done)
      done(KeychainStatus(j->error(), j->errorString()));
  });
  job->start();
}
