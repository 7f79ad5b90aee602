#include "ServerSession.h"

#include "CommandText.h"
#include "CountText.h"
#include "ExceptionText.h"

#include <chrono>
#include <algorithm>
#include <climits>
#include <ostream>
#include <streambuf>
#include <string>
#include <sstream>

#include "ZP_Assembly.hh"
#include "ZP_AssemblySequence.hh"
#include "ZP_Bin.hh"
#include "ZP_BinSequence.hh"
#include "ZP_DataInstallation.hh"
#include "ZP_Library.hh"
#include "ZP_LibrarySequence.hh"
#include "ZP_ModelFile.hh"
#include "ZP_ModelingItem.hh"
#include "ZP_Part.hh"
#include "ZP_PartSequence.hh"
#include "ZP_ProjectSequence.hh"
#include "call_failure.h"
#include "call_timeout.h"
#include "corba/interrupt.h"
#include "seconds_text.h"
#include "zp_command_wait.h"
#include "zp_runtime.h"

namespace {

const char* const kConnectCheck = "$$$$; / TA QJ";
const char* const kExitCommand = "$$$$; / F E N";
const char* const kClearList = "$$$$; CL";
const char* const kClearListForSettings = "$$$$; CL;";
const char* const kPrintSettings = "/ MA TAV";
const char* const kScratchKey = "DataMgmt.ScratchDirectory:";

QString FromServer(const char* text) { return text ? QString::fromUtf8(text) : QString(); }

// A server's name of something, or nothing when its status says the name is not valid.
std::optional<QString> NameOf(ZP_TavItem_ptr item) {
  if (!item)
    return std::nullopt;
  CORBA::Long status = 0;
  CORBA::String_var name = item->GetName(status);
  if (status != 0 || !name.in())
    return std::nullopt;
  return FromServer(name.in());
}

// Name, part number and revision of a part or assembly; false when any status fails.
bool ReadItem(ZP_ModelingItem_ptr item, QString& name, QString& partNumber, QString& revision) {
  if (!item)
    return false;
  CORBA::Long s1 = 0, s2 = 0, s3 = 0;
  CORBA::String_var n = item->GetName(s1);
  CORBA::String_var p = item->GetPartNumber(s2);
  CORBA::String_var r = item->GetRevision(s3);
  if (s1 != 0 || s2 != 0 || s3 != 0)
    return false;
  name = FromServer(n.in());
  partNumber = FromServer(p.in());
  revision = FromServer(r.in());
  return true;
}

// A server's text cannot rearrange the pane: its control and direction characters show as "?".
QString Printable(const QString& text) { return PrintableText(text); }

// Hands rows to a progress callback in batches: a large listing shows its first rows while
// the rest are still being asked for, without a callback per row. The first row goes out
// on its own, at once: waiting out the interval for it only delays what the user sees
// first; the rest are grouped by time.
class RowBatcher {
public:
  RowBatcher(const CServerSession::RowsProgress& progress, bool parts) : m_progress(progress), m_parts(parts) {}
  ~RowBatcher() { Flush(); }
  void Add(const ItemRow& row) {
    if (!m_progress)
      return;
    m_batch.push_back(row);
    const auto now = std::chrono::steady_clock::now();
    if (!m_sent || m_batch.size() >= kMaxBatch || now - m_last >= kInterval)
      Flush();
  }
  void Flush() {
    if (!m_progress || m_batch.isEmpty())
      return;
    m_progress(m_parts, m_batch);
    m_batch.clear();
    m_sent = true;
    m_last = std::chrono::steady_clock::now();
  }

private:
  static constexpr qsizetype kMaxBatch = 500;
  static constexpr std::chrono::milliseconds kInterval{100};
  const CServerSession::RowsProgress& m_progress;
  bool m_parts;
  ItemRowArray m_batch;
  bool m_sent = false;
  std::chrono::steady_clock::time_point m_last = std::chrono::steady_clock::now();
};

// The runtime's diagnostic lines as error-pane lines: whatever the runtime says about the
// session (a command abandoned because its server no longer answers, a refused callback)
// reaches the window, not only the standard output.
class PaneLineBuffer : public std::streambuf {
public:
  explicit PaneLineBuffer(CMessageSink& sink) : m_sink(sink) {}

protected:
  int_type overflow(int_type c) override {
    if (c == traits_type::eof())
      return traits_type::not_eof(c);
    if (c == '\n')
      Flush();
    else if (m_line.size() < kMaxLine)
      m_line.push_back(static_cast<char>(c));
    return c;
  }
  int sync() override { return 0; }

private:
  static constexpr std::size_t kMaxLine = 4096;
  void Flush() {
    if (!m_line.empty())
      m_sink.AppendError(Printable(QString::fromStdString(m_line)));
    m_line.clear();
  }
  CMessageSink& m_sink;
  std::string m_line;
};

// How long each call of a disconnect may take: a server that stopped answering must not
// hold the disconnect for the whole bound of an ordinary call.
constexpr std::chrono::milliseconds kDisconnectCallBound{5000};
// The same for a server the liveness check found gone: it is asked once more, briefly (a
// server that came back is unlocked), and the disconnect never waits on it.
constexpr std::chrono::milliseconds kLostCallBound{300};

using zpclient::IsInterruption;
using zpclient::IsUnreachable;
using zpclient::ThreadStopped;

// "5 s", "2.5 s": `decimals` as zpclient::SecondsText takes them.
QString SecondsText(std::chrono::milliseconds duration, int decimals) {
  return QString::fromStdString(zpclient::SecondsText(static_cast<double>(duration.count()) / 1000.0, decimals));
}

}  // namespace

struct CServerSession::RuntimeLines {
  explicit RuntimeLines(CMessageSink& sink) : buffer(sink), stream(&buffer) {}
  PaneLineBuffer buffer;
  std::ostream stream;
};

CServerSession::CServerSession(CMessageSink& sink)
    : m_sink(sink), m_runtimeLines(std::make_unique<RuntimeLines>(sink)) {
  ZP_SetDiagnosticStream(&m_runtimeLines->stream);
}

CServerSession::~CServerSession() { ZP_ReleaseDiagnosticStream(&m_runtimeLines->stream); }

bool CServerSession::Said(const std::optional<QString>& failure, bool result) {
  if (failure)
    m_sink.AppendError(*failure);
  return result;
}

bool CServerSession::Reported(const QString& where, const std::function<bool()>& operation) {
  bool result = false;
  const std::optional<QString> failure = Caught(where, operation, result);
  return Said(failure, result);
}

std::optional<QString> CServerSession::Caught(const QString& where, const std::function<bool()>& operation,
                                              bool& result) {
  result = false;
  try {
    result = operation();
    return std::nullopt;
  } catch (const CORBA::SystemException& e) {
    if (IsUnreachable(e))
      MarkSilent();
    std::ostringstream printed;
    printed << e;
    return FormatSystemExceptionText(where, QString::fromStdString(printed.str()));
  } catch (...) {
    return FormatExceptionText(where);
  }
}

bool CServerSession::Guarded(const QString& where, const std::function<bool()>& operation) {
  bool result = false;
  const std::optional<QString> failure = GuardedText(where, operation, result);
  return Said(failure, result);
}

std::optional<QString> CServerSession::GuardedText(const QString& where, const std::function<bool()>& operation,
                                                   bool& result) {
  result = false;
  if (Silent())
    return QStringLiteral("%1: not asked; the Varnex server did not answer %2.").arg(where, SilentFor());
  return Caught(where, operation, result);
}

bool CServerSession::Quietly(const std::function<void()>& operation) {
  try {
    operation();
    return true;
  } catch (const CORBA::OBJECT_NOT_EXIST&) {
  } catch (const CORBA::SystemException& e) {
    if (IsUnreachable(e))
      MarkSilent();
    if (IsUnreachable(e) || IsInterruption(e))
      return false;
    std::ostringstream printed;
    printed << e;
    m_sink.AppendError(FormatSystemExceptionText(QStringLiteral("DisconnectVarnexServer()"),
                                                 QString::fromStdString(printed.str())));
  } catch (...) {
    m_sink.AppendError(FormatExceptionText(QStringLiteral("DisconnectVarnexServer()")));
  }
  return false;
}

void CServerSession::MarkSilent() {
  m_silentSince = Clock::now();
  m_silentUntil = m_silentSince + zpclient::ServerCallTimeout();
}

bool CServerSession::Silent() const { return Clock::now() < m_silentUntil; }

QString CServerSession::SilentFor() const {
  const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - m_silentSince);
  return since < std::chrono::seconds(1) ? QStringLiteral("just now") : SecondsText(since, 1) + QStringLiteral(" ago");
}

QString CServerSession::WithLines(QString message, const QStringList& lines) {
  // One message, its lines below it: written from this thread as several, another
  // thread's line could come between them in the pane.
  for (const QString& line : lines)
    message += QLatin1Char('\n') + Printable(line);
  return message;
}

void CServerSession::LogStep(const QString& text, bool succeeded) {
  LogStep(text, succeeded ? QStringLiteral(" succeeded.") : QStringLiteral(" failed."));
}

void CServerSession::LogStep(const QString& text, const QString& outcome) {
  // One message, written once the outcome is known: posted as a step and its outcome from
  // this thread, another thread's line could come between them in the pane.
  m_sink.AppendStatus(text + outcome, true);
}

bool CServerSession::CheckCommandArgument(const QString& what, const QString& text) {
  if (CommandText::IsSafeArgument(text))
    return true;
  m_sink.AppendError(QStringLiteral("The %1 '%2' holds a character that cannot be sent in a command string.")
                         .arg(what, Printable(text)));
  return false;
}

bool CServerSession::HoldsConnection() const {
  return m_connected || m_server.in() || m_accessControl.in() || m_commandServer.in() || m_commandWait;
}

// Connection.

bool CServerSession::ConnectVarnexServer(int argc, char** argv, const QString& host, const QString& server) {
  // A stopped job asks nothing; what an earlier session holds stays for the next disconnect.
  if (ThreadStopped()) {
    m_sink.AppendError(QStringLiteral("ConnectVarnexServer() was stopped before it began."));
    return false;
  }
  DisconnectVarnexServer(false);
  // A new user action: what the last server did says nothing about this one.
  m_serverGone = false;
  m_silentUntil = {};
  const Clock::time_point deadline = Clock::now() + zpclient::ServerCallTimeout();
  m_sink.AppendStatus(QStringLiteral("ZP_Connect(argc,argv,\"%1\",\"%2\")...").arg(EchoText(host), EchoText(server)));
  bool succeeded = true;
  try {
    const QByteArray hostBytes = host.toLocal8Bit();
    const QByteArray serverBytes = server.toLocal8Bit();
    // The runtime says why a connect failed on its diagnostic stream; the error pane shows it.
    std::ostringstream said;
    ZP_SetDiagnosticStream(&said);
    try {
      m_server = ZP_Connect(argc, argv, hostBytes.constData(), serverBytes.constData());
    } catch (...) {
      ZP_SetDiagnosticStream(&m_runtimeLines->stream);
      throw;
    }
    ZP_SetDiagnosticStream(&m_runtimeLines->stream);
    const QStringList saidLines = QString::fromStdString(said.str()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    const CORBA::SystemException* programNameFailure = m_server.in() ? ZP_ProgramNameException() : nullptr;
    if (!m_server.in()) {
      m_sink.AppendError(WithLines(QStringLiteral("ZP_Connect() failed."), saidLines));
      succeeded = false;
    } else if (programNameFailure && IsUnreachable(*programNameFailure)) {
      // The binding leads to a server that cannot be reached or does not answer: the
      // runtime hands back its reference all the same, but nothing more is asked of it.
      MarkSilent();
      m_sink.AppendError(WithLines(
          QStringLiteral("ZP_Connect() failed: the server's binding was found, but the server does not answer."),
          saidLines));
      succeeded = false;
    } else if (programNameFailure && IsInterruption(*programNameFailure)) {
      m_sink.AppendError(QStringLiteral("ZP_Connect() was stopped before the server took the program name."));
      succeeded = false;
    } else {
      // The runtime's connect counts as done without the program name; the line says so.
      m_sink.AppendStatus(ZP_ProgramNameResult() == 0
                              ? QStringLiteral("ZP_Connect() succeeded.")
                              : QStringLiteral("ZP_Connect() succeeded, but the server did not take the program "
                                               "name."));
      // What the runtime said on the way still matters (a setting it could not use).
      if (!saidLines.isEmpty())
        m_sink.AppendError(WithLines(QString(), saidLines).mid(1));
      succeeded = ConnectSteps(deadline);
      if (succeeded) {
        m_sink.AppendStatus(QStringLiteral("Server successfully connected."));
        m_connected = true;
      }
    }
  } catch (const ConnectOutOfTime&) {
    succeeded = false;
  } catch (const CORBA::SystemException& e) {
    if (IsUnreachable(e))
      MarkSilent();
    std::ostringstream printed;
    printed << e;
    m_sink.AppendError(
        FormatSystemExceptionText(QStringLiteral("ConnectVarnexServer()"), QString::fromStdString(printed.str())));
    succeeded = false;
  } catch (...) {
    m_sink.AppendError(FormatExceptionText(QStringLiteral("ConnectVarnexServer()")));
    succeeded = false;
  }
  if (!succeeded) {
    Release(false, true);
    return false;
  }
  // Browsing calls each get the whole call bound again.
  try {
    if (CORBA::ORB_ptr orb = m_server->_it_get_orb_nc())
      orb->it_set_default_call_timeout(zpclient::ServerCallTimeout());
  } catch (const CORBA::Exception&) {
  }
  return true;
}

std::chrono::milliseconds CServerSession::BoundNextCall(Clock::time_point deadline, const QString& step) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left <= std::chrono::milliseconds::zero()) {
    m_sink.AppendError(QStringLiteral("The connect took longer than ZP_CALLTIMEOUT (%1); %2 was not asked.")
                           .arg(SecondsText(zpclient::ServerCallTimeout(), 3), step));
    throw ConnectOutOfTime{};
  }
  if (CORBA::ORB_ptr orb = m_server->_it_get_orb_nc())
    orb->it_set_default_call_timeout(left);
  return left;
}

bool CServerSession::ConnectSteps(Clock::time_point deadline) {
  // The steps go on after a failure, each logging its own; an exception ends them all.
  bool succeeded = true;
  BoundNextCall(deadline, QStringLiteral("GetAccessControlServer()"));
  m_accessControl = m_server->GetAccessControlServer();
  if (!m_accessControl.in()) {
    m_sink.AppendError(QStringLiteral("GetAccessControlServer() failed."));
    succeeded = false;
  } else {
    m_sink.AppendStatus(QStringLiteral("GetAccessControlServer() succeeded."));
    BoundNextCall(deadline, QStringLiteral("LockServer()"));
    // A lock cut off part way (a stop, a bound) may have been taken: it is unlocked later.
    m_locked = true;
    const CORBA::Long lock = m_accessControl->LockServer();
    if (lock != 0) {
      m_locked = false;
      m_sink.AppendError(QStringLiteral("LockServer() failed with error code %1.").arg(lock));
      succeeded = false;
    } else {
      m_sink.AppendStatus(QStringLiteral("LockServer() succeeded."));
    }
  }

  BoundNextCall(deadline, QStringLiteral("GetCommandServer()"));
  m_commandServer = m_server->GetCommandServer();
  if (!m_commandServer.in()) {
    m_sink.AppendError(QStringLiteral("GetCommandServer() failed."));
    succeeded = false;
  } else {
    m_sink.AppendStatus(QStringLiteral("GetCommandServer() succeeded."));
    m_commandWait.reset(new (std::nothrow) ZP_CommandWait(m_commandServer.in()));
    if (!m_commandWait) {
      m_sink.AppendError(QStringLiteral("new ZP_CommandWait failed."));
      succeeded = false;
    }
  }

  BoundNextCall(deadline, QStringLiteral("GetWorkbenchServer()"));
  m_workbench = m_server->GetWorkbenchServer();
  if (!m_workbench.in()) {
    m_sink.AppendError(QStringLiteral("GetWorkbenchServer() failed."));
    succeeded = false;
  } else {
    m_sink.AppendStatus(QStringLiteral("GetWorkbenchServer() succeeded."));
  }

  BoundNextCall(deadline, QStringLiteral("GetGUIServer()"));
  m_gui = m_server->GetGUIServer();
  if (!m_gui.in()) {
    m_sink.AppendError(QStringLiteral("GetGUIServer() failed."));
    succeeded = false;
  } else {
    m_sink.AppendStatus(QStringLiteral("GetGUIServer() succeeded."));
  }

  // The command check: a server that takes the command and never finishes it ends the
  // connect when the connect's bound passes, and is then unlocked like after any failure.
  if (m_commandServer.in() && m_commandWait) {
    const QString check = QString::fromLatin1(kConnectCheck);
    const auto left = BoundNextCall(deadline, QStringLiteral("the command check"));
    if (SendCommandLogged(check, left, false) != 0)
      succeeded = false;
  }
  return succeeded;
}

bool CServerSession::DisconnectVarnexServer(bool exitServer) {
  // A new user action (also the one that ends a silent server's session): its calls are made.
  m_silentUntil = {};
  return Release(exitServer, false);
}

CServerSession::Liveness CServerSession::CheckAlive(std::chrono::milliseconds bound, QString& why, bool* alreadySaid) {
  if (!m_connected || !m_server.in() || m_lost || ThreadStopped())
    return Liveness::Unknown;
  why.clear();
  if (alreadySaid)
    *alreadySaid = Silent();
  try {
    CORBA::ORB_ptr orb = m_server->_it_get_orb_nc();
    if (orb)
      orb->it_set_default_call_timeout(std::min(bound, zpclient::ServerCallTimeout()));
    bool gone = false;
    try {
      gone = m_server->_non_existent();
    } catch (...) {
      if (orb)
        orb->it_set_default_call_timeout(zpclient::ServerCallTimeout());
      throw;
    }
    if (orb)
      orb->it_set_default_call_timeout(zpclient::ServerCallTimeout());
    if (!gone)
      return Liveness::Alive;
    why = QStringLiteral("the server object no longer exists");
  } catch (const CORBA::SystemException& e) {
    if (IsInterruption(e) || !IsUnreachable(e))
      return Liveness::Unknown;
    std::ostringstream printed;
    printed << e;
    why = Printable(QString::fromStdString(printed.str()));
  } catch (...) {
    return Liveness::Unknown;
  }
  m_lost = true;
  m_serverGone = true;
  MarkSilent();
  return Liveness::Gone;
}

bool CServerSession::Release(bool exitServer, bool afterFailedConnect) {
  const QString where = QStringLiteral("DisconnectVarnexServer()");
  const bool wasConnected = m_connected;
  // A stopped job's calls all fail at once: it lets go of nothing, so that the server can
  // still be unlocked by the next disconnect.
  if (ThreadStopped()) {
    if (HoldsConnection()) {
      m_lastDisconnectLine = QStringLiteral("The disconnect was stopped; the server is let go by the next one.");
      m_sink.AppendStatus(m_lastDisconnectLine);
    }
    m_connected = false;
    return false;
  }
  m_lastDisconnectLine.clear();
  const bool lost = m_lost;
  m_lost = false;
  if (m_server.in()) {
    try {
      if (CORBA::ORB_ptr orb = m_server->_it_get_orb_nc())
        orb->it_set_default_call_timeout(
            std::min(orb->it_default_call_timeout(), lost ? kLostCallBound : kDisconnectCallBound));
    } catch (const CORBA::Exception&) {
      // A broker already gone bounds nothing; the calls below then fail at once.
    }
  }
  if (lost)
    m_silentUntil = {};
  // What this disconnect could not do, for its last line.
  QStringList shortfalls;
  m_gui = nullptr;
  m_workbench = nullptr;
  // A server that has gone away cannot be unlocked; what this connection holds is
  // released all the same, so a later disconnect has nothing left to trip over.
  if (m_accessControl.in()) {
    const bool locked = m_locked;
    m_locked = false;
    bool unlocked = !locked;
    // Within the connect that found the server silent it is not asked again; a server
    // known gone is asked quietly, the window has said why once.
    if (locked && !(afterFailedConnect && Silent())) {
      // The server's answer counts: a failure status leaves it locked.
      CORBA::Long status = 0;
      if (m_serverGone)
        unlocked = Quietly([&] { status = m_accessControl->UnlockServer(); }) && status == 0;
      else
        unlocked = Reported(where, [&] {
          status = m_accessControl->UnlockServer();
          return true;
        }) && status == 0;
      if (status != 0)
        m_sink.AppendError(QStringLiteral("UnlockServer() failed with error code %1.").arg(status));
    }
    if (!unlocked && lost && m_server.in()) {
      // It did not answer even now: the rest of the clean-up waits on it not at all.
      try {
        if (CORBA::ORB_ptr orb = m_server->_it_get_orb_nc())
          orb->it_set_default_call_timeout(std::chrono::milliseconds(1));
      } catch (const CORBA::Exception&) {
      }
    }
    if (!unlocked)
      shortfalls << (lost      ? QStringLiteral("the connection was lost, so it was not unlocked")
                     : Silent() ? QStringLiteral("it does not answer, so it was not unlocked")
                                : QStringLiteral("it was not unlocked"));
    m_accessControl = nullptr;
  }
  if (m_commandWait && exitServer) {
    // A server that did not answer the unlock is not sent the command.
    const bool sent = !Silent();
    const long result = SendCommandLogged(QString::fromLatin1(kExitCommand), std::chrono::milliseconds::zero(), true);
    if (result == 0) {
      m_sink.AppendStatus(QStringLiteral("Varnex exited successfully."));
    } else if (result == ZP_RESULT_SERVER_EXITING) {
      m_sink.AppendStatus(QStringLiteral("Varnex server has terminated."));
    } else {
      m_sink.AppendError(QStringLiteral("Problems exiting Varnex."));
      shortfalls << (sent ? QStringLiteral("the exit command failed") : QStringLiteral("it was not asked to exit"));
    }
  }
  // The waiter uses the command server without a reference of its own: it goes first.
  bool clean = Reported(where, [&] {
    m_commandWait.reset();
    return true;
  });
  m_commandServer = nullptr;

  if (m_server.in()) {
    clean = Reported(QStringLiteral("ZP_Disconnect()"), [&] {
      m_sink.AppendStatus(QStringLiteral("ZP_Disconnect()..."));
      const long result = ZP_Disconnect(m_server.in());
      m_server = nullptr;
      if (result != 0)
        shortfalls << QStringLiteral("the client runtime's shutdown ended with error code %1").arg(result);
      const QString more =
          shortfalls.isEmpty() ? QString() : QStringLiteral("; ") + shortfalls.join(QStringLiteral("; "));
      if (!wasConnected)
        m_lastDisconnectLine = QStringLiteral("Disconnected after the failed connect%1.").arg(more);
      else if (shortfalls.isEmpty())
        m_lastDisconnectLine = QStringLiteral("Server successfully disconnected.");
      else
        m_lastDisconnectLine = QStringLiteral("Server disconnected%1.").arg(more);
      m_sink.AppendStatus(m_lastDisconnectLine);
      return true;
    }) && clean;
    m_server = nullptr;
    // The runtime's disconnect ends its brokers for good; the utility connects again later
    // through new ones.
    ZP_Reset();
  }
  m_connected = false;
  return clean && shortfalls.isEmpty();
}

long CServerSession::SendCommandLogged(const QString& command) {
  return SendCommandLogged(command, std::chrono::milliseconds::zero(), false);
}

long CServerSession::SendCommandLogged(const QString& command, std::chrono::milliseconds bound, bool exitCommand,
                                       QString* failure) {
  const QString step = QStringLiteral("ZP_CommandWait::SendCommand(\"%1\")...").arg(command);
  if (Silent()) {
    const QString said = QStringLiteral("was not sent: the Varnex server did not answer %1").arg(SilentFor());
    if (failure)
      *failure = said;
    LogStep(step, QLatin1Char(' ') + said.mid(4) + QLatin1Char('.'));
    return ZP_RESULT_SYSTEM_EXCEPTION;
  }
  long result = ZP_RESULT_SYSTEM_EXCEPTION;
  if (m_commandWait) {
    const QByteArray bytes = command.toLocal8Bit();
    result = m_commandWait->SendCommand(bytes.constData(), ZP_CommandWait::CollectErrors, nullptr, bound);
    // The waiter ends with this code when the server's connection broke or it stopped
    // answering (and says which server), when the wait was stopped, and when a bound
    // passed on a server that still answers (which is not gone).
    if (result == ZP_RESULT_SYSTEM_EXCEPTION) {
      const ZP_CommandWait::Cut cut = m_commandWait->lastCut();
      if (cut != ZP_CommandWait::Cut::BoundPassed)
        m_serverGone = true;
      if (cut == ZP_CommandWait::Cut::ServerGone)
        MarkSilent();
    }
  }
  if (result == 0)
    LogStep(step, true);
  else if (exitCommand && result == ZP_RESULT_SERVER_EXITING)
    // What the exit command asks for: done, not failed.
    LogStep(step, QStringLiteral(" done: the server announced its exit."));
  else
    LogStep(step, QStringLiteral(" failed with error code %1.").arg(result));
  if (result != 0 && failure)
    *failure = QStringLiteral("failed with error code %1").arg(result);
  return result;
}

// Browsing.

ZP_Project_ptr CServerSession::FindProject(const QString& name) {
  ZP_DataInstallation_var installation = m_server->GetDataInstallation();
  if (!installation.in())
    return nullptr;
  CORBA::Long status = 0;
  const QByteArray filter = name.toUtf8();
  ZP_ProjectSequence_var projects = installation->GetProjects(filter.constData(), status);
  if (status != 0 || !projects)
    return nullptr;
  // The filter is a pattern to the server: only the project of exactly this name counts.
  for (CORBA::ULong i = 0; i < projects->length(); ++i) {
    ZP_Project_ptr project = (*projects)[i].in();
    if (NameOf(project) == name)
      return ZP_Project::_duplicate(project);
  }
  return nullptr;
}

bool CServerSession::GetProjectsInDataInstallation(QStringList& names) {
  bool result = false;
  if (m_connected)
    result = Guarded(QStringLiteral("GetProjectsInDataInstallation()"), [&] {
      ZP_DataInstallation_var installation = m_server->GetDataInstallation();
      if (!installation.in())
        return false;
      CORBA::Long status = 0;
      ZP_ProjectSequence_var projects = installation->GetProjects("*", status);
      if (status != 0 || !projects)
        return false;
      names.clear();
      for (CORBA::ULong i = 0; i < projects->length(); ++i)
        if (auto name = NameOf((*projects)[i].in()))
          names << *name;
      return true;
    });
  LogStep(QStringLiteral("GetProjectsInDataInstallation()"), result);
  return result;
}

bool CServerSession::GetModelFilesInProject(const QString& project, QStringList& names) {
  bool result = false;
  if (m_connected)
    result = Guarded(QStringLiteral("GetModelFilesInProject()"), [&] {
      ZP_Project_var found = FindProject(project);
      if (!found.in())
        return false;
      QStringList fileNames;
      return GetModelFileNames(found.in(), names, fileNames);
    });
  LogStep(QStringLiteral("GetModelFilesInProject(\"%1\")").arg(project), result);
  return result;
}

bool CServerSession::GetModelFileNames(ZP_Project_ptr project, QStringList& names, QStringList& fileNames) {
  names.clear();
  fileNames.clear();
  CORBA::Long detail = 0, status = 0;
  ZP_Project::ModelFileInfoSequence_var info = project->GetModelFileInfo("*", detail, status);
  if (status != 0) {
    m_sink.AppendStatus(
        QStringLiteral("ZP_Project::GetModelFileInfo() failed with error code %1; using mnemonics to get model files.")
            .arg(status));
    return GetModelFileNamesByCommand(project, names, fileNames);
  }
  if (!info)
    return false;
  for (CORBA::ULong i = 0; i < info->length(); ++i) {
    names << FromServer((*info)[i].name);
    fileNames << FromServer((*info)[i].fileName);
  }
  return true;
}

bool CServerSession::GetLibrariesInProject(const QString& project, QStringList& names) {
  bool result = false;
  if (m_connected)
    result = Guarded(QStringLiteral("GetLibrariesInProject()"), [&] {
      ZP_Project_var found = FindProject(project);
      return found.in() && GetLibraryNames(found.in(), names);
    });
  LogStep(QStringLiteral("GetLibrariesInProject(\"%1\")").arg(project), result);
  return result;
}

bool CServerSession::GetLibraryNames(ZP_Project_ptr project, QStringList& names) {
  names.clear();
  CORBA::Long status = 0;
  ZP_LibrarySequence_var libraries = project->GetLibraries("*", status);
  if (status != 0 || !libraries)
    return false;
  for (CORBA::ULong i = 0; i < libraries->length(); ++i)
    if (auto name = NameOf((*libraries)[i].in()))
      names << *name;
  return true;
}

bool CServerSession::ItemsInLibrary(bool parts, const QString& project, const QString& library, ItemRowArray& rows) {
  if (!m_connected)
    return false;
  return Guarded(parts ? QStringLiteral("GetPartsInLibrary()") : QStringLiteral("GetAssembliesInLibrary()"), [&] {
    ZP_DataInstallation_var installation = m_server->GetDataInstallation();
    if (!installation.in())
      return false;
    const QByteArray p = project.toUtf8(), l = library.toUtf8();
    CORBA::Long status = 0;
    std::vector<ZP_ModelingItem_var> items;
    if (parts) {
      ZP_PartSequence_var seq = installation->GetParts(p.constData(), l.constData(), "*", status);
      if (status != 0 || !seq)
        return false;
      for (CORBA::ULong i = 0; i < seq->length(); ++i)
        items.emplace_back(ZP_ModelingItem::_duplicate((*seq)[i].in()));
    } else {
      ZP_AssemblySequence_var seq = installation->GetAssemblies(p.constData(), l.constData(), "*", status);
      if (status != 0 || !seq)
        return false;
      for (CORBA::ULong i = 0; i < seq->length(); ++i)
        items.emplace_back(ZP_ModelingItem::_duplicate((*seq)[i].in()));
    }
    rows.clear();
    RowBatcher batcher(m_rowsProgress, parts);
    int unread = 0;
    for (const auto& item : items) {
      ItemRow row;
      row.bin = project + QLatin1Char('-') + library;
      if (ReadItem(item.in(), row.name, row.partNumber, row.revision)) {
        rows.push_back(row);
        batcher.Add(row);
      } else {
        ++unread;
      }
    }
    // The items the server would not describe are left out, as always, but not in silence.
    if (unread > 0)
      m_sink.AppendError(QStringLiteral("%1: %2 of %3 could not be read and %4 not listed.")
                             .arg(parts ? QStringLiteral("GetPartsInLibrary()") : QStringLiteral("GetAssembliesInLibrary()"))
                             .arg(unread)
                             .arg(CountText(items.size(), QStringLiteral("item"), QStringLiteral("items")),
                                  CountVerb(unread, QStringLiteral("is"), QStringLiteral("are"))));
    return true;
  });
}

bool CServerSession::GetPartsInLibrary(const QString& project, const QString& library, ItemRowArray& rows) {
  return ItemsInLibrary(true, project, library, rows);
}

bool CServerSession::GetAssembliesInLibrary(const QString& project, const QString& library, ItemRowArray& rows) {
  return ItemsInLibrary(false, project, library, rows);
}

bool CServerSession::GetItemsInModelFile(const QString& project, const QString& modelFile, ItemRowArray& parts,
                                       ItemRowArray& assemblies, bool* partsListedOut, bool* assembliesListedOut) {
  bool partsListed = false;
  bool assembliesListed = false;
  if (ActivateModelFile(project, modelFile)) {
    QStringList bins, names, partNumbers, revisions;
    auto rebuild = [&](ItemRowArray& rows) {
      rows.clear();
      for (qsizetype i = 0; i < names.size(); ++i)
        rows.push_back({bins[i], names[i], partNumbers[i], revisions[i]});
    };
    if (GetPartsInActiveModelFile(bins, names, partNumbers, revisions)) {
      partsListed = true;
      rebuild(parts);
    }
    if (GetAssembliesInModelFile(bins, names, partNumbers, revisions)) {
      assembliesListed = true;
      rebuild(assemblies);
    }
  }
  if (partsListedOut)
    *partsListedOut = partsListed;
  if (assembliesListedOut)
    *assembliesListedOut = assembliesListed;
  // Either listing makes the result; the line says which one failed, if one did.
  const bool result = partsListed || assembliesListed;
  const QString step = QStringLiteral("GetItemsInModelFile(\"%1\",\"%2\")").arg(project, modelFile);
  if (partsListed && assembliesListed) {
    LogStep(step,
            QStringLiteral(" succeeded. %1 parts and %2 assemblies.").arg(parts.size()).arg(assemblies.size()));
  } else if (partsListed) {
    LogStep(step,
            QStringLiteral(" listed the parts only: %1; the assemblies could not be listed.")
                .arg(CountText(parts.size(), QStringLiteral("part"), QStringLiteral("parts"))));
  } else if (assembliesListed) {
    LogStep(step, QStringLiteral(" listed the assemblies only: %1; the parts could not be listed.")
                      .arg(CountText(assemblies.size(), QStringLiteral("assembly"), QStringLiteral("assemblies"))));
  } else {
    LogStep(step, false);
  }
  return result;
}

bool CServerSession::ItemsInActiveModelFile(bool parts, QStringList& bins, QStringList& names,
                                          QStringList& partNumbers, QStringList& revisions) {
  if (!m_connected)
    return false;
  const QString where = parts ? QStringLiteral("GetPartsInActiveModelFile()") : QStringLiteral("GetAssembliesInModelFile()");
  return Guarded(where, [&] {
    ZP_ModelFile_var modelFile = m_server->GetActiveModelFile();
    if (!modelFile.in())
      return false;
    CORBA::Long status = 0;
    ZP_BinSequence_var binSeq = modelFile->GetBins("*", status);
    if (status != 0 || !binSeq)
      return false;
    bins.clear();
    names.clear();
    partNumbers.clear();
    revisions.clear();
    RowBatcher batcher(m_rowsProgress, parts);
    int unlistedBins = 0;
    int unreadItems = 0;
    for (CORBA::ULong b = 0; b < binSeq->length(); ++b) {
      ZP_Bin_ptr bin = (*binSeq)[b].in();
      if (!bin)
        continue;
      std::vector<ZP_ModelingItem_var> items;
      CORBA::Long itemStatus = 0;
      if (parts) {
        ZP_PartSequence_var seq = bin->GetParts("*", "*", "*", -2, itemStatus);
        if (itemStatus != 0 || !seq) {
          ++unlistedBins;
          continue;
        }
        for (CORBA::ULong i = 0; i < seq->length(); ++i)
          items.emplace_back(ZP_ModelingItem::_duplicate((*seq)[i].in()));
      } else {
        ZP_AssemblySequence_var seq = bin->GetAssemblies("*", "*", "*", -2, itemStatus);
        if (itemStatus != 0 || !seq) {
          ++unlistedBins;
          continue;
        }
        for (CORBA::ULong i = 0; i < seq->length(); ++i)
          items.emplace_back(ZP_ModelingItem::_duplicate((*seq)[i].in()));
      }
      // The bin's name is asked again for every item, right before the item's own three
      // calls: the order of remote calls is part of what a server sees.
      for (const auto& item : items) {
        const std::optional<QString> binName = NameOf(bin);
        QString name, partNumber, revision;
        const bool itemRead = ReadItem(item.in(), name, partNumber, revision);
        if (!binName || !itemRead) {
          ++unreadItems;
          continue;
        }
        bins << *binName;
        names << name;
        partNumbers << partNumber;
        revisions << revision;
        batcher.Add({*binName, name, partNumber, revision});
      }
    }
    // What the server would not list or describe is left out, as always, but not in silence.
    if (unlistedBins > 0 || unreadItems > 0)
      m_sink.AppendError(QStringLiteral("%1: %2 of %3 could not be listed and %4 could not be read; "
                                        "they are not listed.")
                             .arg(where)
                             .arg(unlistedBins)
                             .arg(CountText(binSeq->length(), QStringLiteral("bin"), QStringLiteral("bins")),
                                  CountText(unreadItems, QStringLiteral("item"), QStringLiteral("items"))));
    return true;
  });
}

bool CServerSession::GetPartsInActiveModelFile(QStringList& bins, QStringList& names, QStringList& partNumbers,
                                             QStringList& revisions) {
  const bool result = ItemsInActiveModelFile(true, bins, names, partNumbers, revisions);
  LogStep(QStringLiteral("GetPartsInActiveModelFile()"), result);
  return result;
}

bool CServerSession::GetAssembliesInModelFile(QStringList& bins, QStringList& names, QStringList& partNumbers,
                                            QStringList& revisions) {
  const bool result = ItemsInActiveModelFile(false, bins, names, partNumbers, revisions);
  LogStep(QStringLiteral("GetAssembliesInModelFile()"), result);
  return result;
}

// Command strings and the list region.

long CServerSession::ReadListLine(ZP_ListRegion_ptr region, int index, QString& line, int* pieces) {
  line.clear();
  QString joined;
  // A line ending in "&" goes on at the next lower index; the walk is bounded by index 0.
  for (int i = index;; --i) {
    if (i < 0 || i > SHRT_MAX)
      return 1;
    CORBA::Long status = 0;
    CORBA::String_var text = region->GetLines(static_cast<CORBA::Short>(i), 1, status);
    if (status != 0)
      return status;
    QString piece = FromServer(text.in());
    if (piece.isEmpty())
      return 1;
    piece = piece.trimmed();
    if (piece.endsWith(QLatin1Char('&'))) {
      piece.chop(1);
      joined += piece;
      continue;
    }
    joined += piece;
    line = joined;
    if (pieces)
      *pieces = index - i + 1;
    return 0;
  }
}

bool CServerSession::GetModelFileNamesByCommand(ZP_Project_ptr project, QStringList& names, QStringList& fileNames) {
  names.clear();
  fileNames.clear();
  if (!m_connected || !project)
    return false;
  const std::optional<QString> projectName = NameOf(project);
  if (!projectName || !CheckCommandArgument(QStringLiteral("project name"), *projectName))
    return false;
  SendCommandLogged(QString::fromLatin1(kClearList));
  if (SendCommandLogged(CommandText::ListingCommand(*projectName)) != 0)
    return false;
  ZP_ListRegion_var region = m_gui.in() ? m_gui->GetListRegion() : nullptr;
  if (!region.in())
    return false;
  QString line;
  for (int index = 0; ReadListLine(region.in(), index, line) == 0; ++index) {
    if (auto entry = CommandText::ParseListingLine(line, *projectName)) {
      names << entry->modelFile;
      fileNames << entry->fileName;
    }
  }
  return true;
}

bool CServerSession::ActivateModelFile(const QString& project, const QString& modelFile) {
  bool result = false;
  if (m_connected)
    result = Guarded(QStringLiteral("ActivateModelFile()"), [&] {
      ZP_Project_var associated = m_server->GetAssociatedProject();
      const std::optional<QString> associatedName = NameOf(associated.in());
      if (associatedName && associatedName->compare(project, Qt::CaseInsensitive) == 0) {
        ZP_ModelFile_var active = m_server->GetActiveModelFile();
        const std::optional<QString> activeName = NameOf(active.in());
        if (activeName && activeName->compare(modelFile, Qt::CaseInsensitive) == 0)
          return true;
      }
      QString path;
      if (!GetModelFilePath(project, modelFile, path))
        return false;
      if (!CheckCommandArgument(QStringLiteral("model-file path"), path))
        return false;
      if (SendCommandLogged(CommandText::ActivationCommand(project, path)) != 0)
        return false;
      // What counts is the project the server reports now, after the command.
      ZP_Project_var now = m_server->GetAssociatedProject();
      CORBA::String_var nowName;
      if (now.in()) {
        CORBA::Long status = 0;
        nowName = now->GetName(status);
      }
      if (!nowName.in())
        m_sink.AppendError(QStringLiteral("ZP_Server::GetActiveProject() returned a nil project name."));
      else if (FromServer(nowName.in()).compare(project, Qt::CaseInsensitive) != 0)
        m_sink.AppendError(QStringLiteral("Expected the current project to be '%1' when it appears to be '%2'.")
                               .arg(project, Printable(FromServer(nowName.in()))));
      return true;
    });
  LogStep(QStringLiteral("ActivateModelFile(\"%1\",\"%2\")").arg(project, modelFile), result);
  return result;
}

bool CServerSession::GetModelFilePath(const QString& project, const QString& modelFile, QString& path) {
  bool result = false;
  if (m_connected)
    result = Guarded(QStringLiteral("GetModelFilePath()"), [&] {
      if (!CheckCommandArgument(QStringLiteral("project name"), project))
        return false;
      SendCommandLogged(QString::fromLatin1(kClearList));
      if (SendCommandLogged(CommandText::ListingCommand(project)) != 0)
        return false;
      const QString key = modelFile + QStringLiteral(" MODEL FILE ") + project;
      QString line;
      if (!GetListRegionLine(
              key, [&](const QString& l) { return CommandText::ModelFilePathFromLine(l, modelFile, project).has_value(); },
              line))
        return false;
      path = *CommandText::ModelFilePathFromLine(line, modelFile, project);
      return true;
    });
  const QString step = QStringLiteral("GetModelFilePath(\"%1\",\"%2\")").arg(project, modelFile);
  if (result)
    LogStep(step, QStringLiteral(" succeeded; modelFilePath=\"%1\".").arg(path));
  else
    LogStep(step, false);
  return result;
}

bool CServerSession::GetListRegionLine(const QString& text, const std::function<bool(const QString&)>& matches,
                                     QString& line) {
  const QString step = QStringLiteral("GetListRegionLine(\"%1\")...").arg(text);
  bool found = Guarded(QStringLiteral("GetListRegionLine()"), [&] {
    ZP_ListRegion_var region = m_gui.in() ? m_gui->GetListRegion() : nullptr;
    if (!region.in())
      return false;
    QString read;
    for (int index = 0; ReadListLine(region.in(), index, read) == 0; ++index) {
      if (matches(read)) {
        line = read;
        return true;
      }
    }
    return false;
  });
  if (found)
    LogStep(step, QStringLiteral(" succeeded; textLine=\"%1\".").arg(Printable(line)));
  else
    LogStep(step, false);
  return found;
}

ScratchDirectory CServerSession::GetScratchFileDirectory() {
  using Cause = ScratchDirectory::Cause;
  const QString where = QStringLiteral("GetScratchFileDirectory()");
  ScratchDirectory outcome;
  if (m_commandWait) {
    bool found = false;
    const std::optional<QString> failure = GuardedText(where, [&] {
      SendCommandLogged(QString::fromLatin1(kClearListForSettings));
      const QString print = QString::fromLatin1(kPrintSettings);
      QString said;
      const long code = SendCommandLogged(print, std::chrono::milliseconds::zero(), false, &said);
      if (code != 0) {
        // A code of the server's own is its answer; the waiter's says the call got none.
        outcome = ScratchDirectory{code == ZP_RESULT_SYSTEM_EXCEPTION ? Cause::CommandFailed : Cause::CommandRefused,
                                   {}, print, said, code};
        return false;
      }
      outcome = ScratchDirectory{Cause::NotListed, {}, print, {}, 0};
      ZP_ListRegion_var region = m_gui.in() ? m_gui->GetListRegion() : nullptr;
      if (!region.in())
        return false;
      QString line;
      int pieces = 1;
      for (int index = 0; ReadListLine(region.in(), index, line, &pieces) == 0; ++index) {
        // The value is printed on the line after the key, which has the next lower index
        // (below every piece of a key line that the region continued with "&").
        if (!line.contains(QLatin1String(kScratchKey)) || index - pieces < 0)
          continue;
        QString next;
        if (ReadListLine(region.in(), index - pieces, next) != 0)
          continue;
        const std::optional<QString> value = CommandText::SettingValue(next);
        if (!value)
          continue;
        outcome = ScratchDirectory{CommandText::IsSafeScratchDirectory(*value) ? Cause::Found : Cause::Unsafe, *value,
                                   print, {}, 0};
        return outcome.Found();
      }
      return false;
    }, found);
    if (failure)
      outcome = ScratchDirectory{Cause::CallFailed, {}, where, *failure, 0};
  }
  if (outcome.Found())
    LogStep(where, QStringLiteral(" succeeded; scatchFileDirectory=\"%1\".").arg(outcome.directory));
  else
    LogStep(where, false);
  return outcome;
}
