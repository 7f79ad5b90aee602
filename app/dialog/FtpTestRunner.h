#pragma once

#include "FtpTest.h"
#include "SecretStore.h"

#include <QObject>
#include <QString>

class CMessageSink;
class CServerPane;

// The window's FTP test: the round trip with the host field's server, run on the server
// thread (its scratch directory comes from the connected server), and the FTP password's
// place in the secret store: read at start, and offered once the server has accepted it.
class CFtpTestRunner : public QObject {
  Q_OBJECT
public:
  // `factory` makes the test's connection; empty: the program's own (libcurl). The pane
  // and the panes outlive the runner.
  CFtpTestRunner(CServerPane& serverPane, CSecretStore& secrets, FtpConnectionFactory factory, CMessageSink& panes);
  ~CFtpTestRunner() override;

  // The password kept in the secret store, empty when there is none. A store that does
  // not answer or refuses is said once and not asked again.
  QString LoadPassword();
  // Runs the test with the settings as they are now.
  void Run(const QString& host, bool anonymous, const QString& user, const QString& password);

private:
  // Offers a password the FTP server has just accepted to the secret store, unless it is
  // the one already kept there or the store has refused before.
  void OfferPassword(const QString& password);
  void SayPasswordNotRemembered(CSecretStore::Status status);

  CServerPane& m_serverPane;
  CSecretStore& m_secrets;
  FtpConnectionFactory m_factory;
  CMessageSink& m_panes;

  bool m_passwordRemembered = true;  // false once the secret store has not answered
  bool m_saidPasswordNotRemembered = false;
  QString m_storedPassword;
};
