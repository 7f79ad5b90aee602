#include "FtpTestRunner.h"

#include "ExceptionText.h"
#include "NetworkSide.h"
#include "ServerPane.h"
#include "ServerSession.h"
#include "call_failure.h"

#include <QPointer>

#include <chrono>
#include <memory>
#include <utility>

namespace {

const QString kPasswordKey = QString::fromLatin1(CKeychainSecretStore::kFtpPasswordKey);

// What the FTP test's connection was told by the server about the login: the password is
// worth remembering only once the server has accepted it.
class CLoginWatch : public CForwardingFtpConnection {
public:
  using CForwardingFtpConnection::CForwardingFtpConnection;
  bool LoggedIn() const { return m_loggedIn; }

  bool Open(const QString& host, int port, const QString& user, const QString& password, QString& detail) override {
    m_loggedIn = CForwardingFtpConnection::Open(host, port, user, password, detail);
    return m_loggedIn;
  }

private:
  bool m_loggedIn = false;
};

// Passes the test's lines on to the panes and keeps its error lines: a failed test's report
// line says what failed in the test's own words.
class CKeptErrors : public CMessageSink {
public:
  explicit CKeptErrors(CMessageSink& panes) : m_panes(panes) {}
  void AppendStatus(const QString& text, bool newLine = true) override { m_panes.AppendStatus(text, newLine); }
  void AppendError(const QString& text, bool newLine = true) override {
    m_panes.AppendError(text, newLine);
    if (newLine || errors.isEmpty())
      errors << text;
    else
      errors.last() += text;
  }
  QStringList errors;

private:
  CMessageSink& m_panes;
};

}  // namespace

CFtpTestRunner::CFtpTestRunner(CServerPane& serverPane, CSecretStore& secrets, FtpConnectionFactory factory,
                               CMessageSink& panes)
    : m_serverPane(serverPane), m_secrets(secrets), m_factory(std::move(factory)), m_panes(panes) {}

CFtpTestRunner::~CFtpTestRunner() = default;

void CFtpTestRunner::Run(const QString& host, bool anonymous, const QString& user, const QString& password) {
  const int port = FtpPort();
  FtpConnectionFactory factory = m_factory;
  m_serverPane.RunServerJob(QStringLiteral("FTP test with '%1'").arg(EchoText(host)),
                            [this, factory, host, port, anonymous, user, password](CNetworkSide& side) {
    const auto began = std::chrono::steady_clock::now();
    std::unique_ptr<CFtpConnection> connection = factory ? factory() : MakeCurlFtpConnection();
    CLoginWatch watched(*connection);
    CKeptErrors lines(side.Panes());
    CFtpTest test(lines, watched);
    test.Run(host, port, anonymous, user, password,
             [&side](QString& directory) { return side.Session().GetScratchFileDirectory(directory); });
    if (zpclient::ThreadStopped())
      return;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    side.Post([this, result = FtpCheckResult(host, port, test.Outcome(), lines.errors, seconds)] { m_last = result; });
    // The server took the password: now it is worth remembering, and asking the store is
    // the answer to what the user just did.
    if (watched.LoggedIn() && !anonymous)
      side.Post([this, password] { OfferPassword(password); });
  }, [this, host](bool stopped) {
    // A stopped test measured nothing, but it ran: the report says so.
    if (!stopped)
      return;
    CheckResult r;
    r.order = CheckOrder::kFtp;
    r.check = QStringLiteral("ftp");
    r.target = host;
    r.status = CheckStatus::Unknown;
    r.message = QStringLiteral("the test was stopped before it ended");
    m_last = r;
  });
}

void CFtpTestRunner::RequestPassword(std::function<void(const QString&)> arrived) {
  if (m_read != Read::NotAsked)
    return;
  m_read = Read::Pending;
  m_arrived = std::move(arrived);
  m_secrets.ReadInBackground(kPasswordKey, this, [this](CSecretStore::Status status, const QString& password) {
    OnPasswordRead(status, password);
  });
}

void CFtpTestRunner::OnPasswordRead(CSecretStore::Status status, const QString& password) {
  m_read = Read::Done;
  switch (status) {
  case CSecretStore::Status::Ok:
    m_storedPassword = password;
    if (m_arrived)
      m_arrived(password);
    break;
  case CSecretStore::Status::NotFound:
    break;
  case CSecretStore::Status::Unavailable:
  case CSecretStore::Status::Declined:
  case CSecretStore::Status::WouldPrompt:
    m_passwordRemembered = false;
    SayPasswordNotRemembered(status);
    break;
  }
  m_arrived = nullptr;
  if (!m_offerAfterRead.isEmpty())
    OfferPassword(std::exchange(m_offerAfterRead, QString()));
}

void CFtpTestRunner::OfferPassword(const QString& password) {
  // What the store holds decides whether this one is new: until it has answered, the
  // offer waits, and an offer that was never read for asks it first.
  if (m_read != Read::Done && !password.isEmpty() && m_passwordRemembered) {
    m_offerAfterRead = password;
    RequestPassword(nullptr);
    return;
  }
  if (!m_passwordRemembered || password.isEmpty() || password == m_storedPassword)
    return;
  m_storedPassword = password;
  QPointer<CFtpTestRunner> self(this);
  m_secrets.Write(kPasswordKey, password, [self](CSecretStore::Status status) {
    if (!self || status == CSecretStore::Status::Ok)
      return;
    self->m_passwordRemembered = false;
    self->SayPasswordNotRemembered(status);
  });
}

void CFtpTestRunner::SayPasswordNotRemembered(CSecretStore::Status status) {
  if (m_saidPasswordNotRemembered)
    return;
  m_saidPasswordNotRemembered = true;
  switch (status) {
  case CSecretStore::Status::Declined:
    m_panes.AppendStatus(
        QStringLiteral("Access to the secret store was declined; the FTP password will not be remembered."));
    break;
  case CSecretStore::Status::WouldPrompt:
    // The store is there, but using it would put a prompt over the window.
    m_panes.AppendStatus(QStringLiteral(
        "The desktop's keyring is locked or not set up; the FTP password is kept for this session only."));
    break;
  default:
    m_panes.AppendStatus(QStringLiteral("No secret store is available; the FTP password will not be remembered."));
    break;
  }
}
