#pragma once

#include <QString>
#include <qt6keychain/keychain.h>

#include <functional>

// Where the FTP password is remembered: the desktop's secret store, never the settings
// file. A store that does not answer is reported as Unavailable, one that refused access
// (its unlock prompt was dismissed) as Declined; the caller then does not remember the
// secret at all.
class CSecretStore {
public:
  enum class Status { Ok, NotFound, Unavailable, Declined };

  virtual ~CSecretStore() = default;
  // Blocks until the store answers (or gives up).
  virtual Status Read(const QString& key, QString& value) = 0;
  // Returns at once; `done` runs on the GUI thread when the store has answered.
  virtual void Write(const QString& key, const QString& value, std::function<void(Status)> done) = 0;
};

// How the store's answer reads here: a refusal by the user (a denied access, a cancelled
// or dismissed prompt) is Declined, any other failure Unavailable.
CSecretStore::Status KeychainStatus(QKeychain::Error error, const QString& errorText);

// The desktop secret store through QtKeychain, under the service "Kel/<application>".
class CKeychainSecretStore : public CSecretStore {
public:
  // The key the FTP password is kept under.
  static constexpr const char* kFtpPasswordKey = "FtpPassword";

  explicit CKeychainSecretStore(QString service, int readTimeoutMs = 5000);
  Status Read(const QString& key, QString& value) override;
  void Write(const QString& key, const QString& value, std::function<void(Status)> done) override;

  static QString DefaultService();

private:
  QString m_service;
  int m_readTimeoutMs;
};
