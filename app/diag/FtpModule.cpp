#include "FtpModule.h"
#include "FtpTest.h"

#include "call_failure.h"

namespace {

// Stands in for the connection when the module cannot be loaded: every step fails, and
// the login says why, so the test reports it as it reports any failed connection.
class CMissingFtpConnection : public CFtpConnection {
public:
  explicit CMissingFtpConnection(QString why) : m_why(std::move(why)) {}
  bool Open(const QString&, int, const QString&, const QString&, QString& detail) override {
    detail = QStringLiteral("  The FTP module could not be loaded: %1").arg(m_why);
    return false;
  }
  bool GetCurrentDirectory(QString&) override { return false; }
  bool SetCurrentDirectory(const QString&) override { return false; }
  bool RemoveFile(const QString&) override { return false; }
  Presence FilePresence(const QString&) override { return Presence::Unknown; }
  Transfer PutFile(const QString&, const QByteArray&, QString& detail) override {
    detail = m_why;
    return Transfer::CannotOpen;
  }
  Transfer GetFile(const QString&, QByteArray&, QString& detail) override {
    detail = m_why;
    return Transfer::CannotOpen;
  }
  QString LastErrorText() const override { return QString(); }
  QString ServerName() const override { return QString(); }
  bool IsOpen() const override { return false; }
  void Close() override {}

private:
  QString m_why;
};

}  // namespace

std::unique_ptr<CFtpConnection> MakeCurlFtpConnection() {
  QString error;
  auto entry = reinterpret_cast<FtpConnectionEntry>(OwnModuleSymbol(kFtpModuleName, "varnexdiag_ftp_connection", error));
  CFtpConnection* made = entry ? entry(kFtpModuleVersion, &zpclient::ThreadStopped) : nullptr;
  // Two failures meet here: a null entry leaves the lookup's own error text as the reason, while
  // an entry that returned null is reported as a version mismatch.
  if (!made)
    return std::make_unique<CMissingFtpConnection>(entry ? QStringLiteral("the module's version does not match")
                                                         : error);
  // The raw pointer from the entry is owned from here on.
  return std::unique_ptr<CFtpConnection>(made);
}
