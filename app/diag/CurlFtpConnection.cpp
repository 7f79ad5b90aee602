// The FTP test's connection on libcurl. One easy handle carries the whole test, so the
// control connection (and with it the server's current directory) lives from the login
// to the close. Commands of our own go as quote commands marked "may fail" ('*'), so that
// a refusal leaves the connection up and the server's answer is read from the response
// lines; curl itself never changes directory (no-CWD file method), so every change of
// directory is ours and shows in the transcript.
//
// Every wait has a bound: the connection, each control reply and each data stall. Once a
// bound has ended a step, curl has closed the control connection; it is never opened
// again behind the test's back, so nothing after a stall waits on the server a second time.
//
// It is built into a module of its own (see FtpModule.h), so that libcurl and what it
// brings (TLS, Kerberos, LDAP, SSH) load only when a test runs. The module holds no state
// of the program's: whether the thread was told to stop is asked through the program.
#include "FtpModule.h"
#include "FtpTest.h"

#include "ExceptionText.h"

#include <curl/curl.h>

#include <QStringList>

#include <chrono>
#include <optional>

namespace {

// A server cannot make the test hold more than this of a file it sends back.
constexpr qsizetype kMaxDownload = 16 * 1024 * 1024;
// Nor more than this of a listing of one name.
constexpr qsizetype kMaxListing = 64 * 1024;
// How long a login may take, and how long the server may leave a reply or a transfer
// without progress, in seconds: a stalled server ends the test within about half a minute.
constexpr long kConnectSeconds = 15;
constexpr long kStallSeconds = 30;

void InitialiseCurlOnce() {
  static const bool done = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)done;
}

bool HasControlCharacter(const QString& text) {
  for (const QChar c : text)
    if (c.category() == QChar::Other_Control)
      return true;
  return false;
}

class CCurlFtpConnection : public CFtpConnection {
public:
  explicit CCurlFtpConnection(FtpStopQuery stopped) : m_stopped(stopped) { InitialiseCurlOnce(); }
  ~CCurlFtpConnection() override { Close(); }

  bool Open(const QString& host, int port, const QString& user, const QString& password, QString& detail) override {
    Close();
    m_host = host;
    m_lost = false;
    m_handle = curl_easy_init();
    if (!m_handle) {
      detail = QStringLiteral("  Error code: %1").arg(static_cast<uint>(CURLE_FAILED_INIT), 8, 16, QLatin1Char('0'));
      return false;
    }
    if (!BuildBaseUrl(host, port)) {
      detail = QStringLiteral("  The host name '%1' is not valid.").arg(EchoText(host));
      return false;
    }
    curl_easy_setopt(m_handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(m_handle, CURLOPT_HEADERFUNCTION, &CCurlFtpConnection::OnResponse);
    curl_easy_setopt(m_handle, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(m_handle, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_NOCWD));
    // Active mode: the server opens the data connection back to us.
    curl_easy_setopt(m_handle, CURLOPT_FTPPORT, "-");
    curl_easy_setopt(m_handle, CURLOPT_CONNECTTIMEOUT, kConnectSeconds);
    curl_easy_setopt(m_handle, CURLOPT_SERVER_RESPONSE_TIMEOUT, kStallSeconds);
    curl_easy_setopt(m_handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(m_handle, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
    curl_easy_setopt(m_handle, CURLOPT_TRANSFERTEXT, 0L);
    // A stop of the network thread aborts whatever curl waits for.
    curl_easy_setopt(m_handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(m_handle, CURLOPT_XFERINFOFUNCTION, &CCurlFtpConnection::OnProgress);
    curl_easy_setopt(m_handle, CURLOPT_XFERINFODATA, this);
    if (!user.isEmpty()) {
      const QByteArray u = user.toUtf8(), p = password.toUtf8();
      curl_easy_setopt(m_handle, CURLOPT_USERNAME, u.constData());
      curl_easy_setopt(m_handle, CURLOPT_PASSWORD, p.constData());
    }
    const CURLcode code = Perform(m_baseUrl, nullptr);
    if (code != CURLE_OK) {
      detail = Detail(code);
      return false;
    }
    return true;
  }

  static int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* self = static_cast<const CCurlFtpConnection*>(user);
    // The clean-up goes on after a stop: its own bound ends it.
    if (self && self->m_cleanupDeadline)
      return 0;
    return self && self->m_stopped && self->m_stopped() ? 1 : 0;
  }

  void LimitToCleanup(std::chrono::milliseconds bound) override {
    m_cleanupDeadline = std::chrono::steady_clock::now() + bound;
  }

  bool GetCurrentDirectory(QString& directory) override {
    if (!Quote(QStringLiteral("PWD"), 257))
      return false;
    // 257 "<directory>" ...; a quote inside the name is doubled.
    const QString line = m_lastResponse;
    const qsizetype open = line.indexOf(QLatin1Char('"'));
    if (open < 0)
      return false;
    QString out;
    for (qsizetype i = open + 1; i < line.size(); ++i) {
      if (line[i] == QLatin1Char('"')) {
        if (i + 1 < line.size() && line[i + 1] == QLatin1Char('"')) {
          out += QLatin1Char('"');
          ++i;
          continue;
        }
        directory = out;
        return true;
      }
      out += line[i];
    }
    return false;
  }

  bool SetCurrentDirectory(const QString& directory) override {
    return Quote(QStringLiteral("CWD ") + directory, 250);
  }

  bool RemoveFile(const QString& name) override { return Quote(QStringLiteral("DELE ") + name, 250); }

  Presence FilePresence(const QString& name) override {
    // Some servers give a size only in binary mode, so the mode is set first.
    if (!Quote(QStringLiteral("TYPE I"), 200))
      return Presence::Unknown;
    if (Quote(QStringLiteral("SIZE ") + name, 213))
      return Presence::Present;
    if (m_lastResponse.startsWith(QLatin1String("550")))
      return Presence::Absent;
    // A server without SIZE: a listing of that one name.
    if (!IsOpen() || !m_lastResponse.startsWith(QLatin1Char('5')) || HasControlCharacter(name))
      return Presence::Unknown;
    return ListedPresence(name);
  }

  Transfer PutFile(const QString& name, const QByteArray& content, QString& detail) override {
    if (!Usable(detail))
      return Transfer::Failed;
    struct Source {
      const QByteArray& data;
      qsizetype at = 0;
    } source{content};
    auto read = +[](char* buffer, size_t size, size_t count, void* user) -> size_t {
      auto* s = static_cast<Source*>(user);
      const size_t n = std::min(size * count, static_cast<size_t>(s->data.size() - s->at));
      memcpy(buffer, s->data.constData() + s->at, n);
      s->at += static_cast<qsizetype>(n);
      return n;
    };
    curl_easy_setopt(m_handle, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(m_handle, CURLOPT_READFUNCTION, read);
    curl_easy_setopt(m_handle, CURLOPT_READDATA, &source);
    curl_easy_setopt(m_handle, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(content.size()));
    const CURLcode code = Perform(FileUrl(name), nullptr, false);
    curl_easy_setopt(m_handle, CURLOPT_UPLOAD, 0L);
    curl_easy_setopt(m_handle, CURLOPT_READFUNCTION, nullptr);
    curl_easy_setopt(m_handle, CURLOPT_READDATA, nullptr);
    return Outcome(code, detail, CURLE_UPLOAD_FAILED);
  }

  Transfer GetFile(const QString& name, QByteArray& content, QString& detail) override {
    if (!Usable(detail))
      return Transfer::Failed;
    content.clear();
    auto write = +[](char* data, size_t size, size_t count, void* user) -> size_t {
      auto* out = static_cast<QByteArray*>(user);
      const size_t n = size * count;
      if (out->size() + static_cast<qsizetype>(n) > kMaxDownload)
        return 0;  // ends the transfer with an error
      out->append(data, static_cast<qsizetype>(n));
      return n;
    };
    curl_easy_setopt(m_handle, CURLOPT_WRITEFUNCTION, write);
    curl_easy_setopt(m_handle, CURLOPT_WRITEDATA, &content);
    const CURLcode code = Perform(FileUrl(name), nullptr, false);
    curl_easy_setopt(m_handle, CURLOPT_WRITEFUNCTION, nullptr);
    curl_easy_setopt(m_handle, CURLOPT_WRITEDATA, nullptr);
    // A refused RETR is "not found" to libcurl (550), whatever the server's reason.
    return Outcome(code, detail, code == CURLE_REMOTE_FILE_NOT_FOUND ? code : CURLE_FTP_COULDNT_RETR_FILE);
  }

  QString LastErrorText() const override { return m_lastError; }
  QString ServerName() const override { return m_host; }
  bool IsOpen() const override { return m_handle && !m_lost; }

  void Close() override {
    if (m_handle) {
      curl_easy_cleanup(m_handle);
      m_handle = nullptr;
    }
  }

private:
  static size_t OnResponse(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<CCurlFtpConnection*>(user);
    const size_t n = size * count;
    const QString line = QString::fromUtf8(data, static_cast<qsizetype>(n)).trimmed();
    // Only final replies ("NNN text"), not the continuation lines of multi-line ones.
    if (line.size() >= 3 && line[0].isDigit() && line[1].isDigit() && line[2].isDigit() &&
        (line.size() == 3 || line[3] == QLatin1Char(' ')))
      self->m_lastResponse = line;
    return n;
  }

  bool BuildBaseUrl(const QString& host, int port) {
    CURLU* url = curl_url();
    if (!url)
      return false;
    const QByteArray h = host.trimmed().toUtf8();
    const QByteArray p = QByteArray::number(port);
    const bool ok = !h.isEmpty() && curl_url_set(url, CURLUPART_SCHEME, "ftp", 0) == CURLUE_OK &&
                    curl_url_set(url, CURLUPART_HOST, h.constData(), 0) == CURLUE_OK &&
                    curl_url_set(url, CURLUPART_PORT, p.constData(), 0) == CURLUE_OK &&
                    curl_url_set(url, CURLUPART_PATH, "/", 0) == CURLUE_OK;
    char* text = nullptr;
    if (ok && curl_url_get(url, CURLUPART_URL, &text, 0) == CURLUE_OK && text) {
      m_baseUrl = QByteArray(text);
      curl_free(text);
    }
    curl_url_cleanup(url);
    return ok && !m_baseUrl.isEmpty();
  }

  // The file's URL relative to the current directory; curl sends its path as it stands.
  QByteArray FileUrl(const QString& name) const {
    char* escaped = curl_easy_escape(m_handle, name.toUtf8().constData(), 0);
    QByteArray url = m_baseUrl + QByteArray(escaped ? escaped : "");
    curl_free(escaped);
    return url;
  }

  CURLcode Perform(const QByteArray& url, curl_slist* quote, bool noBody = true) {
    m_lastResponse.clear();
    if (m_cleanupDeadline) {
      // Every step of the clean-up, the login included, within what is left of its bound.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*m_cleanupDeadline -
                                                                               std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        m_lost = true;
        m_lastError = QString::fromUtf8(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT));
        return CURLE_OPERATION_TIMEDOUT;
      }
      curl_easy_setopt(m_handle, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
      curl_easy_setopt(m_handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(left.count()));
    }
    curl_easy_setopt(m_handle, CURLOPT_URL, url.constData());
    curl_easy_setopt(m_handle, CURLOPT_QUOTE, quote);
    curl_easy_setopt(m_handle, CURLOPT_NOBODY, noBody ? 1L : 0L);
    const CURLcode code = curl_easy_perform(m_handle);
    curl_easy_setopt(m_handle, CURLOPT_QUOTE, nullptr);
    if (code != CURLE_OK)
      m_lastError = m_lastResponse;
    // A step that ended on a bound, or a server that hung up, leaves no control
    // connection; the next perform would silently log in anew.
    curl_socket_t socket = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(m_handle, CURLINFO_ACTIVESOCKET, &socket) != CURLE_OK || socket == CURL_SOCKET_BAD)
      m_lost = true;
    return code;
  }

  bool Usable(QString& detail) {
    if (IsOpen())
      return true;
    detail = QStringLiteral("  ") + ClosedText();
    return false;
  }

  static QString ClosedText() { return QStringLiteral("The connection to the FTP server is closed."); }

  // One command of ours; true when the server's last reply has the expected code.
  bool Quote(const QString& command, int expected) {
    m_lastError.clear();
    if (!IsOpen()) {
      m_lastError = ClosedText();
      return false;
    }
    if (HasControlCharacter(command)) {
      m_lastError = QStringLiteral("The command cannot be sent.");
      return false;
    }
    const QByteArray text = "*" + command.toUtf8();
    curl_slist* list = curl_slist_append(nullptr, text.constData());
    const CURLcode code = Perform(m_baseUrl, list);
    curl_slist_free_all(list);
    if (code != CURLE_OK) {
      if (m_lastError.isEmpty())
        m_lastError = Detail(code).trimmed();
      return false;
    }
    if (!m_lastResponse.startsWith(QString::number(expected))) {
      m_lastError = m_lastResponse;
      return false;
    }
    return true;
  }

  // NLST of the name in the current directory: the name listed means present; a listing
  // without it, or a server that says there is no such file, means absent.
  Presence ListedPresence(const QString& name) {
    QByteArray listing;
    auto write = +[](char* data, size_t size, size_t count, void* user) -> size_t {
      auto* out = static_cast<QByteArray*>(user);
      const size_t n = size * count;
      if (out->size() + static_cast<qsizetype>(n) > kMaxListing)
        return 0;
      out->append(data, static_cast<qsizetype>(n));
      return n;
    };
    const QByteArray command = "NLST " + name.toUtf8();
    curl_easy_setopt(m_handle, CURLOPT_CUSTOMREQUEST, command.constData());
    curl_easy_setopt(m_handle, CURLOPT_WRITEFUNCTION, write);
    curl_easy_setopt(m_handle, CURLOPT_WRITEDATA, &listing);
    m_lastError.clear();
    const CURLcode code = Perform(m_baseUrl, nullptr, false);
    curl_easy_setopt(m_handle, CURLOPT_CUSTOMREQUEST, nullptr);
    curl_easy_setopt(m_handle, CURLOPT_WRITEFUNCTION, nullptr);
    curl_easy_setopt(m_handle, CURLOPT_WRITEDATA, nullptr);
    if (code != CURLE_OK) {
      if (m_lastResponse.startsWith(QLatin1String("550")) || m_lastResponse.startsWith(QLatin1String("450")))
        return Presence::Absent;
      if (m_lastError.isEmpty())
        m_lastError = Detail(code).trimmed();
      return Presence::Unknown;
    }
    for (const QByteArray& line : listing.split('\n')) {
      const QString entry = QString::fromUtf8(line).trimmed();
      if (entry == name || entry.endsWith(QLatin1Char('/') + name))
        return Presence::Present;
    }
    return Presence::Absent;
  }

  Transfer Outcome(CURLcode code, QString& detail, CURLcode refused) {
    if (code == CURLE_OK)
      return Transfer::Ok;
    if (code == refused || code == CURLE_REMOTE_ACCESS_DENIED) {
      // The server's own reason ("550 Not enough privileges.") says what to change.
      if (m_lastResponse.startsWith(QLatin1Char('4')) || m_lastResponse.startsWith(QLatin1Char('5')))
        detail = QStringLiteral("  ") + m_lastResponse;
      return Transfer::CannotOpen;
    }
    detail = Detail(code);
    return Transfer::Failed;
  }

  // What went wrong in the step that failed: libcurl's text for its result (its error
  // buffer may still hold a message of an earlier, harmless hiccup) and the server's last
  // reply when that was a refusal (a preliminary or positive one explains nothing).
  QString Detail(CURLcode code) const {
    QString message = QString::fromUtf8(curl_easy_strerror(code));
    if (m_lastResponse.startsWith(QLatin1Char('4')) || m_lastResponse.startsWith(QLatin1Char('5')))
      message += QStringLiteral(" (") + m_lastResponse + QLatin1Char(')');
    if (message.isEmpty())
      return QStringLiteral("  Error code: %1").arg(static_cast<uint>(code), 8, 16, QLatin1Char('0'));
    return QStringLiteral("  ") + message;
  }

  CURL* m_handle = nullptr;
  bool m_lost = false;
  FtpStopQuery m_stopped = nullptr;
  // Set once the test only removes its own file (LimitToCleanup).
  std::optional<std::chrono::steady_clock::time_point> m_cleanupDeadline;
  QString m_host;
  QByteArray m_baseUrl;
  QString m_lastResponse;
  QString m_lastError;
};

}  // namespace

extern "C" ZP_MODULE_ENTRY CFtpConnection* varnexdiag_ftp_connection(int version, FtpStopQuery stopped) {
  if (version != kFtpModuleVersion)
    return nullptr;
  return new CCurlFtpConnection(stopped);
}
