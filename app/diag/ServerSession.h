#pragma once

#include "MessageSink.h"
#include "ProjectCache.h"
#include "ScratchDirectory.h"

#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "ZP_AccessControlServer.hh"
#include "ZP_CommandServer.hh"
#include "ZP_GUIServer.hh"
#include "ZP_ListRegion.hh"
#include "ZP_Project.hh"
#include "ZP_Server.hh"
#include "ZP_WorkbenchServer.hh"

class ZP_CommandWait;

// The one Varnex server connection of the process: connect, disconnect, the logged
// command strings, and the browsing of projects, model files, libraries, parts and
// assemblies. Every remote step is logged in the panes; a broker exception is caught at
// the boundary of the operation that made the call, reported in the error pane, and turns
// into that operation's failure, so no server can end the process. No line claims that a
// step succeeded when a part of it failed.
//
// Waits: a connect's calls and its command check share one bound of ZP_CALLTIMEOUT. Once
// a call has found the server unreachable or silent, the browsing calls and commands that
// follow within one ZP_CALLTIMEOUT are not made (each says so), so that one user action
// (opening a project: two operations, each of several calls) waits the bound once, not
// once per call. A connect or a disconnect asks the server afresh.
class CServerSession {
public:
  explicit CServerSession(CMessageSink& sink);
  ~CServerSession();
  CServerSession(const CServerSession&) = delete;
  CServerSession& operator=(const CServerSession&) = delete;

  // Connection.
  bool ConnectVarnexServer(int argc, char** argv, const QString& host, const QString& server);
  // Releases the connection; with exitServer the server is asked to exit first. Its last
  // status line says what it could not do (unlock, exit) when it fell short. True when
  // every step went through; false also when it was stopped, which lets go of nothing:
  // the next disconnect (in a job that was not stopped) unlocks and releases it all.
  bool DisconnectVarnexServer(bool exitServer);
  // The last line of the last disconnect ("Server successfully disconnected.", or what
  // it could not do).
  const QString& LastDisconnectLine() const { return m_lastDisconnectLine; }
  // The cheap liveness check of a connected server, for a watch while the session is
  // idle: one call the server's broker answers by itself, within `bound`. Gone: the
  // connection was refused, closed or reset, or the server did not answer in time (`why`
  // says which); the session is then known lost, and its disconnect asks the server only
  // briefly. Unknown: the check was stopped, or there is no session to check.
  // `alreadySaid`: a call of the session had just found the server unreachable or silent,
  // and said so in the error pane.
  enum class Liveness { Alive, Gone, Unknown };
  Liveness CheckAlive(std::chrono::milliseconds bound, QString& why, bool* alreadySaid = nullptr);
  // The liveness check found the server gone; until the next connect or disconnect.
  bool IsLost() const { return m_lost; }
  // Whether anything of a connection is held (the dialog disconnects on closing then).
  bool HoldsConnection() const;
  // True only after a connection completed every step.
  bool IsConnected() const { return m_connected; }
  // Called with the rows of a part or assembly listing as they arrive, in batches, before
  // the listing returns them all; empty: nothing is told.
  using RowsProgress = std::function<void(bool parts, const ItemRowArray& batch)>;
  void SetRowsProgress(RowsProgress progress) { m_rowsProgress = std::move(progress); }
  long SendCommandLogged(const QString& command);

  // Browsing.
  bool GetProjectsInDataInstallation(QStringList& names);
  bool GetModelFilesInProject(const QString& project, QStringList& names);
  bool GetLibrariesInProject(const QString& project, QStringList& names);
  bool GetPartsInLibrary(const QString& project, const QString& library, ItemRowArray& rows);
  bool GetAssembliesInLibrary(const QString& project, const QString& library, ItemRowArray& rows);
  // True when either list was read; `partsListed` and `assembliesListed` (when given) say
  // which.
  bool GetItemsInModelFile(const QString& project, const QString& modelFile, ItemRowArray& parts,
                           ItemRowArray& assemblies, bool* partsListed = nullptr, bool* assembliesListed = nullptr);
  bool GetPartsInActiveModelFile(QStringList& bins, QStringList& names, QStringList& partNumbers,
                                 QStringList& revisions);
  bool GetAssembliesInModelFile(QStringList& bins, QStringList& names, QStringList& partNumbers,
                                QStringList& revisions);

  // Command strings and the list region.
  bool GetModelFileNamesByCommand(ZP_Project_ptr project, QStringList& names, QStringList& fileNames);
  bool ActivateModelFile(const QString& project, const QString& modelFile);
  bool GetModelFilePath(const QString& project, const QString& modelFile, QString& path);
  // The first list-region line that `matches` accepts; `text` is what the log shows.
  bool GetListRegionLine(const QString& text, const std::function<bool(const QString&)>& matches,
                         QString& line);
  // The server's scratch directory, or why it could not be had; the step's status line
  // only: the caller says the failure (ScratchFailureText) where its failures go.
  ScratchDirectory GetScratchFileDirectory();
  // 0 when a line was read; a line that ends in "&" is joined with the lines of the next
  // lower indexes. `pieces` (when given) is how many list lines the line took.
  static long ReadListLine(ZP_ListRegion_ptr region, int index, QString& line, int* pieces = nullptr);

private:
  using Clock = std::chrono::steady_clock;
  // Thrown inside a connect when its bound has passed before a step (already reported).
  struct ConnectOutOfTime {};

  // The connect's steps after ZP_Connect; false when one failed.
  bool ConnectSteps(Clock::time_point deadline);
  // Gives the connect's next call what is left of the connect's bound; throws
  // ConnectOutOfTime, after saying which step was not asked, when nothing is left.
  std::chrono::milliseconds BoundNextCall(Clock::time_point deadline, const QString& step);
  // The disconnect; `afterFailedConnect`: the clean-up of a connect that failed, part of
  // that connect's action.
  bool Release(bool exitServer, bool afterFailedConnect);
  // `failure` (when given) gets what became of a command that did not succeed, in words
  // that follow its name ("failed with error code 3").
  long SendCommandLogged(const QString& command, std::chrono::milliseconds bound, bool exitCommand,
                         QString* failure = nullptr);
  // The server did not answer a call, or could not be reached: calls are not made for a
  // while (see the class comment).
  void MarkSilent();
  bool Silent() const;
  // When the server last failed to answer ("just now", "3 s ago"), for the lines of the
  // calls not made.
  QString SilentFor() const;
  bool GetModelFileNames(ZP_Project_ptr project, QStringList& names, QStringList& fileNames);
  bool GetLibraryNames(ZP_Project_ptr project, QStringList& names);
  ZP_Project_ptr FindProject(const QString& name);
  bool ItemsInActiveModelFile(bool parts, QStringList& bins, QStringList& names, QStringList& partNumbers,
                              QStringList& revisions);
  bool ItemsInLibrary(bool parts, const QString& project, const QString& library, ItemRowArray& rows);
  // Refuses (with a message) a server text that cannot go into a command string.
  bool CheckCommandArgument(const QString& what, const QString& text);
  void LogStep(const QString& text, bool succeeded);
  // `message` with `lines` (printable) below it, as one message.
  static QString WithLines(QString message, const QStringList& lines);
  // A step and its outcome, as one status line.
  void LogStep(const QString& text, const QString& outcome);
  // Runs a step of a disconnect from a server known gone: that it cannot be reached is no
  // news; anything else is reported as the disconnect's. True when the step went through.
  bool Quietly(const std::function<void()>& operation);
  // Runs one remote operation; an exception becomes an error-pane report and false. One
  // that finds the server unreachable marks it silent.
  bool Reported(const QString& where, const std::function<bool()>& operation);
  // Reported, for a browsing operation: not run at all (and said so) while the server is
  // silent.
  bool Guarded(const QString& where, const std::function<bool()>& operation);
  // Reported and Guarded without the report: the error text, for the caller to carry;
  // `result` is the operation's (false when it did not end).
  std::optional<QString> Caught(const QString& where, const std::function<bool()>& operation, bool& result);
  std::optional<QString> GuardedText(const QString& where, const std::function<bool()>& operation, bool& result);
  // Says the failure, if there is one, in the error pane; gives back `result`.
  bool Said(const std::optional<QString>& failure, bool result);

  CMessageSink& m_sink;
  ZP_Server_var m_server;
  ZP_AccessControlServer_var m_accessControl;
  ZP_CommandServer_var m_commandServer;
  ZP_WorkbenchServer_var m_workbench;
  ZP_GUIServer_var m_gui;
  std::unique_ptr<ZP_CommandWait> m_commandWait;
  // This connection may hold the server's lock: set before LockServer is asked, since a
  // call cut off part way may have locked it all the same.
  bool m_locked = false;
  bool m_connected = false;
  // A command ended because the server's connection broke or it stopped answering.
  bool m_serverGone = false;
  // The liveness check found the server gone while the session was idle.
  bool m_lost = false;
  QString m_lastDisconnectLine;
  // When the server last failed to answer, and until when calls are not made.
  Clock::time_point m_silentSince{};
  Clock::time_point m_silentUntil{};
  RowsProgress m_rowsProgress;
  struct RuntimeLines;
  std::unique_ptr<RuntimeLines> m_runtimeLines;
};
