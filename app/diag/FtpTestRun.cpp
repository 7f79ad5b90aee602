#include "FtpTestRun.h"

#include "MessageSink.h"
#include "NetworkSide.h"
#include "ServerSession.h"
#include "call_failure.h"

#include <chrono>
#include <memory>

namespace {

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

std::optional<FtpTestRun> RunFtpTestOnServerThread(CNetworkSide& side, const FtpConnectionFactory& factory,
                                                   const QString& host, int port, bool anonymous, const QString& user,
                                                   const QString& password) {
  const auto began = std::chrono::steady_clock::now();
  std::unique_ptr<CFtpConnection> connection = factory ? factory() : MakeCurlFtpConnection();
  CLoginWatch watched(*connection);
  CKeptErrors lines(side.Panes());
  CFtpTest test(lines, watched);
  test.Run(host, port, anonymous, user, password,
           [&side](QString& directory) { return side.Session().GetScratchFileDirectory(directory); });
  if (zpclient::ThreadStopped())
    return std::nullopt;
  FtpTestRun run;
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  run.trip = test.Outcome();
  run.errors = lines.errors;
  run.loggedIn = watched.LoggedIn();
  return run;
}
