/*
 * Drives one FTP round trip over a connection it is given: log in, store a file of blanks, read it
 * back, compare the sizes and remove it, with progress and errors written to the sink. Run sets
 * the order; PutFtpFile, GetFtpFile and RemoveFtpFile each begin with ChangeToRemoteDirectory,
 * which sends no directory change when the server is already in the right place, and then use the
 * bare file name. Once the store has succeeded, RemoveOwnFile follows whatever the read gave. The
 * measured rates collect in m_outcome, which Run clears first.
 */
#include "FtpTest.h"

#include "CommandText.h"
#include "ExceptionText.h"

#include "call_failure.h"

#include <QStringList>

#include <cmath>
#include <chrono>
#include <cstdlib>

namespace {

struct SplitPath {
  QString drive;      // "C:" or empty
  QString directory;  // up to and including the last separator
  QString fileName;   // the rest
};

// Either kind of slash separates, so "C:\temp\a.txt" gives "C:", "\temp\" and "a.txt". Without a
// slash lastIndexOf yields -1, the directory is empty and the whole rest is the file name.
SplitPath Split(const QString& path) {
  SplitPath out;
  QString rest = path;
  if (rest.size() >= 2 && rest[0].isLetter() && rest[0].unicode() < 128 && rest[1] == QLatin1Char(':')) {
    out.drive = rest.left(2);
    rest = rest.mid(2);
  }
  const qsizetype slash = std::max(rest.lastIndexOf(QLatin1Char('/')), rest.lastIndexOf(QLatin1Char('\\')));
  out.directory = rest.left(slash + 1);
  out.fileName = rest.mid(slash + 1);
  return out;
}

// Both sides of the directory comparison go through this, so "\temp" and "/temp/" match as
// "/temp/"; an empty text becomes "/", the root.
QString WithTrailingSlash(QString text) {
  text.replace(QLatin1Char('\\'), QLatin1Char('/'));
  if (!text.endsWith(QLatin1Char('/')))
    text += QLatin1Char('/');
  return text;
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// 100 KB over the measured time, as the status line shows it and as a figure of the same
// value; a transfer faster than the clock can tell shows "inf".
void MeasureRate(double seconds, std::optional<double>& kbps, QString& text) {
  // nearbyint and "%.0f" round the same way, so figure and text agree: 0.8 seconds gives 125 in
  // both. Zero seconds divides to infinity, which prints as "inf".
  kbps = std::nearbyint(100.0 / seconds);
  text = QString::asprintf("%.0f", 100.0 / seconds);
}

// A message and its detail below it, as one message: written from a network thread as two,
// another thread's line could come between them in the pane. An empty detail is an empty
// line, unless `emptyShown` is false.
void Say(CMessageSink& sink, void (CMessageSink::*append)(const QString&, bool), const QString& message,
         const QString& detail, bool emptyShown = true) {
  if (detail.isEmpty() && !emptyShown)
    (sink.*append)(message, true);
  else
    (sink.*append)(message + QLatin1Char('\n') + detail, true);
}

}  // namespace

int FtpPort() {
  const char* text = std::getenv("ZP_FTP_PORT");
  if (!text || !*text)
    return 21;
  bool ok = false;
  const int port = QString::fromLatin1(text).trimmed().toInt(&ok);
  // Text that is no number, such as "21x", and numbers out of range, such as 0 or 65536, fall back
  // to 21.
  return ok && port > 0 && port < 65536 ? port : 21;
}

CFtpTest::CFtpTest(CMessageSink& sink, CFtpConnection& connection) : m_sink(sink), m_connection(connection) {}

// The mask has a fixed length, so it does not show how long the password is; an empty password
// stays visible as empty.
QString CFtpTest::MaskedPassword(const QString& password) {
  return password.isEmpty() ? QString() : QStringLiteral("********");
}

// To be called straight after the failing step, since the connection keeps the answer to its last
// failed command.
QString CFtpTest::GetSystemErrorText() const {
  const QString text = m_connection.LastErrorText().trimmed();
  return text.isEmpty() ? QStringLiteral("No error message.") : text;
}

void CFtpTest::Run(const QString& host, int port, bool anonymous, const QString& user, const QString& password,
                   const std::function<bool(QString&)>& scratchDirectory) {
  m_outcome = FtpRoundTrip{};
  const QString usedUser = anonymous ? QString() : user;
  const QString usedPassword = anonymous ? QString() : password;
  m_sink.AppendStatus(
      QStringLiteral("Attempting to establish an FTP connection on host '%1' using username '%2' and password '%3'...")
          .arg(EchoText(host), EchoText(usedUser), MaskedPassword(usedPassword)));
  QString detail;
  if (!m_connection.Open(host, port, usedUser, usedPassword, detail)) {
    Say(m_sink, &CMessageSink::AppendError,
        QStringLiteral("Error trying to establish an FTP connection to host '%1':").arg(EchoText(host)),
        detail);
    m_connection.Close();
    return;
  }

  // A lambda, so that each early return inside it still reaches the Close below.
  [&] {
    QString directory;
    if (!scratchDirectory(directory))
      return;
    const QString path = CommandText::TestFilePath(directory);
    // Blanks hold no zero byte, so GetFtpFile, which cuts at the first one, gives the full 99999
    // bytes back when the transfer was intact.
    const QByteArray content(kContentSize, ' ');

    // The time covers all of PutFtpFile, its directory changes and presence check included, not
    // just the transfer.
    const auto t0 = std::chrono::steady_clock::now();
    if (!PutFtpFile(path, content))
      return;
    MeasureRate(SecondsSince(t0), m_outcome.sendKBps, m_outcome.sendRateText);
    m_sink.AppendStatus(QStringLiteral("Successfully sent file using FTP. Send rate=%1 KB/sec.").arg(m_outcome.sendRateText));

    // From here on the file is this run's: it is removed whatever the read gives.
    const auto t1 = std::chrono::steady_clock::now();
    QByteArray text;
    if (GetFtpFile(path, text)) {
      // Both sizes are counted with one added, so an intact file compares as 100000 with 100000
      // and one a byte short is reported as 99999 against 100000.
      const int retrieved = static_cast<int>(text.size()) + 1;
      if (retrieved != kContentSize + 1) {
        m_sink.AppendError(
            QStringLiteral("Error! File sent size is different than file retrieved size:\r\n  Sent size=%1\r\n  Retrieved size=%2")
                .arg(kContentSize + 1)
                .arg(retrieved));
      } else {
        MeasureRate(SecondsSince(t1), m_outcome.readKBps, m_outcome.readRateText);
        m_sink.AppendStatus(
            QStringLiteral("Successfully read file using FTP. Read rate=%1 KB/sec.").arg(m_outcome.readRateText));
      }
    }
    RemoveOwnFile(path, host, port, usedUser, usedPassword);
  }();
  m_connection.Close();
}

void CFtpTest::RemoveOwnFile(const QString& path, const QString& host, int port, const QString& user,
                             const QString& password) {
  // Asked once, so that one answer picks the bound. After a stop the limit must be set before any
  // further command, as the connection could otherwise go on obeying the stop; it then covers
  // removal on the open connection as well as a new login.
  const bool stopped = zpclient::ThreadStopped();
  if (stopped)
    m_connection.LimitToCleanup(kCleanupAfterStop);
  if (m_connection.IsOpen()) {
    RemoveFtpFile(path);
    return;
  }
  // The read ended the control connection (a bound, the server hanging up) or the test was
  // stopped: the file would otherwise stay, and every later test would stop at it.
  m_connection.Close();
  // The longer bound applies just to a lost connection: 5000 ms here against 1000 ms after a stop,
  // set before Open so that the login counts towards it.
  if (!stopped)
    m_connection.LimitToCleanup(kCleanupAfterLoss);
  m_sink.AppendStatus(QStringLiteral("Connecting again to remove the test file '%1'...").arg(path));
  QString detail;
  if (!m_connection.Open(host, port, user, password, detail)) {
    Say(m_sink, &CMessageSink::AppendError,
        QStringLiteral("The test file '%1' could not be removed: the FTP connection could not be made again:")
            .arg(path),
        detail);
    return;
  }
  RemoveFtpFile(path);
}

// Brings the server to the directory of path and hands back the file name, which is set even when
// the change fails. For "C:\temp\a.txt" with the server in "/home", the target "C:/temp/" differs
// from "/home/", so it tries "C:", then "/", then "temp".
bool CFtpTest::ChangeToRemoteDirectory(const QString& path, QString& fileName) {
  const SplitPath target = Split(path);
  fileName = target.fileName;
  const QString targetDirectory = WithTrailingSlash(target.directory);
  const QString targetText = target.drive + targetDirectory;

  QString currentText;
  if (!m_connection.GetCurrentDirectory(currentText)) {
    Say(m_sink, &CMessageSink::AppendError, QStringLiteral("Error trying to get current FTP directory:"),
        GetSystemErrorText());
    return false;
  }
  currentText = WithTrailingSlash(currentText);
  // Compared exactly: on a server whose names are case-sensitive, a directory that
  // differs only in case is another directory.
  if (targetText == currentText)
    return true;

  const SplitPath current = Split(currentText);
  // The drive change is sent just when path names a drive other than the current one, letter case
  // ignored. Its failure is a warning and not an end, so the directory steps that follow decide
  // the result.
  if (!target.drive.isEmpty() && target.drive.compare(current.drive, Qt::CaseInsensitive) != 0 &&
      !m_connection.SetCurrentDirectory(target.drive)) {
    Say(m_sink, &CMessageSink::AppendStatus,
        QStringLiteral("Warning! Failed to set remote FTP drive to '%1':").arg(target.drive),
        GetSystemErrorText() + QLatin1Char('\n') +
            QStringLiteral("Assuming remote FTP drive is set to '%1' and continuing.").arg(target.drive));
  }

  if (current.directory != QStringLiteral("/")) {
    m_sink.AppendStatus(QStringLiteral("Changing remote FTP directory to '%1'...").arg(QStringLiteral("/")));
    if (!m_connection.SetCurrentDirectory(QStringLiteral("/"))) {
      Say(m_sink, &CMessageSink::AppendError,
          QStringLiteral("Error trying to set remote FTP directory to '%1':").arg(QStringLiteral("/")),
          GetSystemErrorText());
      return false;
    }
  }
  // Empty parts are skipped, so "/a//b/" gives "a" and "b", each taken relative to the one before.
  for (const QString& component : targetDirectory.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
    m_sink.AppendStatus(QStringLiteral("Changing remote FTP directory to '%1'...").arg(component));
    if (!m_connection.SetCurrentDirectory(component)) {
      Say(m_sink, &CMessageSink::AppendError,
          QStringLiteral("Error trying to set remote FTP directory to '%1':").arg(component),
          GetSystemErrorText());
      return false;
    }
  }
  return true;
}

bool CFtpTest::PutFtpFile(const QString& path, const QByteArray& content) {
  QString fileName;
  if (!ChangeToRemoteDirectory(path, fileName))
    return false;
  // Neither removed nor overwritten: a file of that name that this run did not create
  // may be someone's work. Only a name the server says is free is written.
  switch (m_connection.FilePresence(fileName)) {
  case CFtpConnection::Presence::Absent:
    break;
  case CFtpConnection::Presence::Present:
    m_sink.AppendError(QStringLiteral("The file '%1' already exists on host '%2'; the FTP test leaves it alone and stops.")
                           .arg(path, m_connection.ServerName()));
    return false;
  case CFtpConnection::Presence::Unknown:
    Say(m_sink, &CMessageSink::AppendError,
        QStringLiteral("Unable to tell whether the file '%1' exists on host '%2'; the FTP test stops rather "
                       "than risk overwriting it:")
            .arg(path, m_connection.ServerName()),
        GetSystemErrorText());
    return false;
  }
  QString detail;
  switch (m_connection.PutFile(fileName, content, detail)) {
  case CFtpConnection::Transfer::Ok:
    return true;
  case CFtpConnection::Transfer::CannotOpen:
    Say(m_sink, &CMessageSink::AppendError,
        QStringLiteral("Unable to open file '%1' via FTP.").arg(path), detail, false);
    return false;
  case CFtpConnection::Transfer::Failed:
    Say(m_sink, &CMessageSink::AppendError,
        QStringLiteral("Error trying to write file '%1' on host '%2' using FTP:").arg(path, m_connection.ServerName()),
        detail);
    return false;
  }
  return false;
}

bool CFtpTest::GetFtpFile(const QString& path, QByteArray& text) {
  QString fileName;
  if (!ChangeToRemoteDirectory(path, fileName))
    return false;
  QString detail;
  // Received into a local first: text is written on success only, and after a failure the caller's
  // array is as it was.
  QByteArray content;
  switch (m_connection.GetFile(fileName, content, detail)) {
  case CFtpConnection::Transfer::Ok: {
    // The content is read as text: it ends at the first zero byte.
    const qsizetype zero = content.indexOf('\0');
    text = zero < 0 ? content : content.left(zero);
    return true;
  }
  case CFtpConnection::Transfer::CannotOpen:
    Say(m_sink, &CMessageSink::AppendError,
        QStringLiteral("Unable to open file '%1' via FTP.").arg(path), detail, false);
    return false;
  case CFtpConnection::Transfer::Failed:
    Say(m_sink, &CMessageSink::AppendError,
        QStringLiteral("Error trying to read file '%1' on host '%2' using FTP:\r\n")
            .arg(path, m_connection.ServerName()),
        detail);
    return false;
  }
  return false;
}

// Finds the directory again for itself, which a new login needs, since that starts in a directory
// of the server's choosing.
bool CFtpTest::RemoveFtpFile(const QString& path) {
  QString fileName;
  if (!ChangeToRemoteDirectory(path, fileName))
    return false;
  if (m_connection.RemoveFile(fileName))
    return true;
  Say(m_sink, &CMessageSink::AppendError,
      QStringLiteral("Error trying to remove remote file '%1':").arg(path),
      GetSystemErrorText());
  return false;
}
