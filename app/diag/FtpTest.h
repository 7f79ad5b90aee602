#pragma once

#include "MessageSink.h"

#include <QByteArray>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

// One FTP control connection, as the round-trip test uses it. Directory changes are the
// caller's, one component at a time, so that every step shows in the panes and in the
// server's command log.
class CFtpConnection {
public:
  enum class Transfer { Ok, CannotOpen, Failed };
  enum class Presence { Absent, Present, Unknown };
  virtual ~CFtpConnection() = default;
  // Logs in (anonymously when user is empty). On failure `detail` says why.
  virtual bool Open(const QString& host, int port, const QString& user, const QString& password,
                    QString& detail) = 0;
  virtual bool GetCurrentDirectory(QString& directory) = 0;
  virtual bool SetCurrentDirectory(const QString& directory) = 0;
  virtual bool RemoveFile(const QString& name) = 0;
  // Whether a file of that name is in the current directory; Unknown when the server's
  // answers do not tell (LastErrorText then says what it answered).
  virtual Presence FilePresence(const QString& name) = 0;
  // Binary transfers of a file in the current directory; `detail` says why one failed.
  virtual Transfer PutFile(const QString& name, const QByteArray& content, QString& detail) = 0;
  virtual Transfer GetFile(const QString& name, QByteArray& content, QString& detail) = 0;
  // The server's answer to the last command that failed, empty when there was none.
  virtual QString LastErrorText() const = 0;
  virtual QString ServerName() const = 0;
  // False once the control connection is gone (a stall or the server dropped it); every
  // later command then fails at once instead of waiting on the server again.
  virtual bool IsOpen() const = 0;
  virtual void Close() = 0;
  // From now on every step, a new login included, ignores a stop of the thread, and all of
  // them together end within `bound`: the short attempt to remove the test's own file after
  // a stop or a lost connection. A connection without bounds of its own ignores it.
  virtual void LimitToCleanup(std::chrono::milliseconds bound) { (void)bound; }
};

// Passes every step to another connection, owned or not; a wrapper overrides only the steps
// it watches or changes, so no step (the cleanup's bound included) is lost on the way.
class CForwardingFtpConnection : public CFtpConnection {
public:
  explicit CForwardingFtpConnection(CFtpConnection& inner) : m_inner(inner) {}
  explicit CForwardingFtpConnection(std::unique_ptr<CFtpConnection> owned)
      : m_owned(std::move(owned)), m_inner(*m_owned) {}

  bool Open(const QString& host, int port, const QString& user, const QString& password,
            QString& detail) override {
    return m_inner.Open(host, port, user, password, detail);
  }
  bool GetCurrentDirectory(QString& directory) override { return m_inner.GetCurrentDirectory(directory); }
  bool SetCurrentDirectory(const QString& directory) override { return m_inner.SetCurrentDirectory(directory); }
  bool RemoveFile(const QString& name) override { return m_inner.RemoveFile(name); }
  Presence FilePresence(const QString& name) override { return m_inner.FilePresence(name); }
  Transfer PutFile(const QString& name, const QByteArray& content, QString& detail) override {
    return m_inner.PutFile(name, content, detail);
  }
  Transfer GetFile(const QString& name, QByteArray& content, QString& detail) override {
    return m_inner.GetFile(name, content, detail);
  }
  QString LastErrorText() const override { return m_inner.LastErrorText(); }
  QString ServerName() const override { return m_inner.ServerName(); }
  bool IsOpen() const override { return m_inner.IsOpen(); }
  void Close() override { m_inner.Close(); }
  void LimitToCleanup(std::chrono::milliseconds bound) override { m_inner.LimitToCleanup(bound); }

private:
  std::unique_ptr<CFtpConnection> m_owned;
  CFtpConnection& m_inner;
};

using FtpConnectionFactory = std::function<std::unique_ptr<CFtpConnection>()>;

// The connection the program uses (libcurl).
std::unique_ptr<CFtpConnection> MakeCurlFtpConnection();

// The FTP port: 21, or ZP_FTP_PORT from the environment when it is a port number.
int FtpPort();

// What a round trip measured, as values: each rate once its transfer completed (KB/s, 1 KB
// = 1000 bytes, as its status line shows it; infinite when the transfer was faster than
// the clock could tell), with the text that line showed.
struct FtpRoundTrip {
  std::optional<double> sendKBps;
  std::optional<double> readKBps;
  QString sendRateText;
  QString readRateText;
  bool Complete() const { return sendKBps.has_value() && readKBps.has_value(); }
};

// The round trip: log in, write a test file of 99999 bytes into the server's scratch
// directory, read it back, compare the sizes, report both rates and remove the file. A
// file of that name that is already there is not this run's: the test then stops and
// leaves it as it is. Once this run's STOR has succeeded the file is the test's own, and it
// is removed whatever happened to the read: on the same connection when it is still up,
// else (a bound or the server ended the read, or the test was stopped) by one short
// attempt on a new login.
class CFtpTest {
public:
  static constexpr int kContentSize = 99999;
  // How long that attempt may take: after a stop, the job must end soon; after a lost
  // connection, a server that stopped answering must not hold the test again for long.
  static constexpr std::chrono::milliseconds kCleanupAfterStop{1000};
  static constexpr std::chrono::milliseconds kCleanupAfterLoss{5000};

  CFtpTest(CMessageSink& sink, CFtpConnection& connection);

  // `scratchDirectory` asks the connected server for its scratch directory.
  void Run(const QString& host, int port, bool anonymous, const QString& user, const QString& password,
           const std::function<bool(QString&)>& scratchDirectory);

  // What the last Run measured.
  const FtpRoundTrip& Outcome() const { return m_outcome; }

  bool ChangeToRemoteDirectory(const QString& path, QString& fileName);
  bool PutFtpFile(const QString& path, const QByteArray& content);
  bool GetFtpFile(const QString& path, QByteArray& text);
  bool RemoveFtpFile(const QString& path);

  // What the status line shows for a password: never the password itself.
  static QString MaskedPassword(const QString& password);

private:
  QString GetSystemErrorText() const;
  // Removes the file this run stored, on a new login when the connection is gone.
  void RemoveOwnFile(const QString& path, const QString& host, int port, const QString& user,
                     const QString& password);

  CMessageSink& m_sink;
  CFtpConnection& m_connection;
  FtpRoundTrip m_outcome;
};
