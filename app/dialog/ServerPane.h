#pragma once

#include "NetworkSide.h"
#include "ProjectCache.h"

#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QString>
#include <QStringList>
#include <QVector>

#include <chrono>
#include <functional>
#include <map>
#include <vector>

class CActivityLine;
class CMessageSink;
class QLabel;
class QListWidget;

class QTreeWidget;

// The server and its projects: connect to the selected server, disconnect, close it, and
// browse what it holds (the projects tree, then the parts and assemblies of a model file
// or library, their rows shown as they arrive and kept for the next selection). Every
// server action is a job on the server thread, shown on the server's activity line.
class CServerPane : public QObject {
  Q_OBJECT
public:
  // Item data of the projects tree: the kind in the high 16 bits, the loaded flag in bit 0.
  static constexpr int kProjectItem = 0;
  static constexpr int kModelFileItem = 0x10000;
  static constexpr int kLibraryItem = 0x20000;
  static constexpr int kLoadedFlag = 1;

  // The controls the pane drives; the window makes them.
  struct Controls {
    QTreeWidget* repository = nullptr;     // 1001, kept still while a connect runs
    QListWidget* activeServers = nullptr;  // 1009, likewise
    QTreeWidget* parts = nullptr;          // 1013
    QTreeWidget* projects = nullptr;       // 1014
    QTreeWidget* assemblies = nullptr;     // 1015
    CActivityLine* activity = nullptr;     // the server thread's line
    // The titles of the parts and assemblies lists (optional): they say when a list is
    // incomplete.
    QLabel* partsTitle = nullptr;
    QLabel* assembliesTitle = nullptr;
  };
  // While connected and idle, the server is checked this often, each check bounded by
  // kWatchBound (and by ZP_CALLTIMEOUT): a server gone is noticed within their sum.
  static constexpr std::chrono::milliseconds kWatchInterval{1000};
  static constexpr std::chrono::milliseconds kWatchBound{2500};
  // `updateButtons` applies the window's button rules (busy: a server action starts).
  // The side and the panes outlive the pane.
  CServerPane(const Controls& controls, CNetworkSide& side, CMessageSink& panes,
              std::function<void(bool busy)> updateButtons);
  ~CServerPane() override;

  bool IsConnected() const { return m_connected; }
  // The watch found the connected server gone: the session is held until Disconnect (or
  // a new connect) lets it go, which then waits on nothing.
  bool IsLost() const { return m_lost; }
  // The pane's view of the connection, as a finished connect or disconnect leaves it.
  void SetConnectedState(bool connected) { m_connected = connected; }

  // Refills or empties the projects tree; with no server connected it is emptied.
  void RefreshProjects();
  // The buttons' and the projects tree's actions. `serverPath`: the selected binding.
  void OnConnect(const QString& host, const QString& serverPath);
  void OnDisconnect();
  void OnCloseServer();
  // Close Varnex Server's confirmation, naming the server and its host; the server is
  // closed only on Yes, and only if it is still the same session. Window-modal and not
  // blocking: the box is the pane's child (object name "confirmCloseServer").
  void AskToCloseServer(QWidget* parent);
  QMessageBox* CloseConfirmation() const { return m_confirmClose; }
  void OnProjectSelectionChanged();
  // The activity line's Stop: whatever the server thread runs or has queued stops.
  void StopServerJobs();

  // Runs a job on the server thread, showing `what` while it is queued or runs; `done`
  // runs on the GUI thread after it, told whether the job was stopped.
  void RunServerJob(const QString& what, CNetworkSide::Job job, std::function<void(bool stopped)> done = {});

private:
  void OnServerJobEnded(const QString& what, const CNetworkSide::JobEnd& end);
  void OnConnected(bool connected, bool listed, const QStringList& projects);
  void OnWatchTick();
  void OnServerLost(const QString& why, bool alreadySaid);
  void EndSession();
  // Marks a list's title as incomplete (`note` empty: complete).
  void SetListNote(bool parts, const QString& note);
  void ShowProjects(bool listed, const QStringList& names);
  void OnProjectOpened(const QString& project, bool modelFilesListed, const QStringList& modelFiles,
                       bool librariesListed, const QStringList& libraries);
  void OnRowsArrived(const QString& project, const QString& name, bool library, bool parts, const ItemRowArray& rows);
  void OnItemsFetched(const QString& project, const ModelFileRecord& record, bool partsListed,
                      bool assembliesListed);
  // The model file or library item selected in the projects tree, if it is that one.
  bool IsSelectedItem(const QString& project, const QString& name, bool library) const;

  void AutoSizeColumns(QTreeWidget& list);
  void ShowRows(QTreeWidget& list, const ItemRowArray& rows);
  void AppendRows(QTreeWidget& list, const ItemRowArray& rows);
  static qsizetype ShownRowCount(const ItemRowArray& rows);
  void ClearRows(QTreeWidget& list);

  Controls m_controls;
  CNetworkSide& m_side;
  CMessageSink& m_panes;
  std::function<void(bool busy)> m_updateButtons;

  bool m_connected = false;
  bool m_lost = false;
  // The connected server and its host, as the lines name them; a new one per session.
  QString m_serverName;
  QString m_host;
  int m_session = 0;
  QTimer m_watch;
  bool m_probing = false;
  QPointer<QMessageBox> m_confirmClose;
  QString m_partsTitleText;
  QString m_assembliesTitleText;
  // What the server said about the projects opened so far.
  QVector<ProjectRecord> m_projects;
  // The widest cell of each column of the parts and assemblies lists, kept as rows arrive.
  std::map<const QTreeWidget*, std::vector<int>> m_cellWidths;
};
