#include "FtpTestRun.h"

#include "KeptLines.h"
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

}  // namespace

std::optional<FtpTestRun> RunFtpTestOnServerThread(CNetworkSide& side, const FtpConnectionFactory& factory,
                                                   const QString& host, int port, bool anonymous, const QString& user,
                                                   const QString& password) {
  const auto began = std::chrono::steady_clock::now();
  std::unique_ptr<CFtpConnection> connection = factory ? factory() : MakeCurlFtpConnection();
  CLoginWatch watched(*connection);
  // The panes get the test's lines; its error lines are kept as well: a failed test's report
  // line says what failed in the test's own words.
  CKeptLines lines(&side.Panes());
  CFtpTest test(lines, watched);
  test.Run(host, port, anonymous, user, password, [&side, &lines](QString& directory) {
    const ScratchDirectory scratch = side.Session().GetScratchFileDirectory();
    if (scratch.Found()) {
      directory = scratch.directory;
      return true;
    }
    lines.AppendError(ScratchFailureText(scratch));
    return false;
  });
  if (zpclient::ThreadStopped())
    return std::nullopt;
  FtpTestRun run;
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  run.trip = test.Outcome();
  run.errors = lines.TakeErrors();
  run.loggedIn = watched.LoggedIn();
  return run;
}
