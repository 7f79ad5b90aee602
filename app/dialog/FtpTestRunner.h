#pragma once

#include "CheckReport.h"
#include "FtpTest.h"
#include "SecretStore.h"

#include <QObject>
#include <QString>

#include <functional>
#include <optional>

class CMessageSink;
class CServerPane;

// The window's FTP test: the round trip with the host field's server, run on the server
// thread (its scratch directory comes from the connected server), and the FTP password's
// place in the secret store: read when first needed, on a thread of its own, and offered
// once the server has accepted it.
class CFtpTestRunner : public QObject {
  Q_OBJECT
public:
  // `factory` makes the test's connection; empty: the program's own (libcurl). The pane
  // and the panes outlive the runner.
  CFtpTestRunner(CServerPane& serverPane, CSecretStore& secrets, FtpConnectionFactory factory, CMessageSink& panes);
  ~CFtpTestRunner() override;

  // Asks the secret store for the password kept there, once; `arrived` gets it on the GUI
  // thread when the store has answered (not when it holds none). A store that does not
  // answer or refuses is said once and not asked again.
  void RequestPassword(std::function<void(const QString&)> arrived);
  // Whether the store has been asked (tests: nothing asks it before it is needed).
  bool PasswordRequested() const { return m_read != Read::NotAsked; }
  // Runs the test with the settings as they are now.
  void Run(const QString& host, bool anonymous, const QString& user, const QString& password);
  // How the last test that ran in this window ended, as the check program's "ftp" line
  // would say it; none until one has ended.
  const std::optional<CheckResult>& LastResult() const { return m_last; }

private:
  // Offers a password the FTP server has just accepted to the secret store, unless it is
  // the one already kept there or the store has refused before.
  void OfferPassword(const QString& password);
  void SayPasswordNotRemembered(CSecretStore::Status status);

  CServerPane& m_serverPane;
  CSecretStore& m_secrets;
  FtpConnectionFactory m_factory;
  CMessageSink& m_panes;

  void OnPasswordRead(CSecretStore::Status status, const QString& password);

  enum class Read { NotAsked, Pending, Done };
  Read m_read = Read::NotAsked;
  std::function<void(const QString&)> m_arrived;
  // A password the server took while the read was still out: offered once it is back.
  QString m_offerAfterRead;
  bool m_passwordRemembered = true;  // false once the secret store has not answered
  bool m_saidPasswordNotRemembered = false;
  QString m_storedPassword;
  std::optional<CheckResult> m_last;
};
