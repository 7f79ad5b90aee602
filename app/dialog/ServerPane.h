#pragma once

#include "NetworkSide.h"
#include "ProjectCache.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVector>

#include <functional>
#include <map>
#include <vector>

class CActivityLine;
class CMessageSink;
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
  };
  // `updateButtons` applies the window's button rules (busy: a server action starts).
  // The side and the panes outlive the pane.
  CServerPane(const Controls& controls, CNetworkSide& side, CMessageSink& panes,
              std::function<void(bool busy)> updateButtons);
  ~CServerPane() override;

  bool IsConnected() const { return m_connected; }
  // The pane's view of the connection, as a finished connect or disconnect leaves it.
  void SetConnectedState(bool connected) { m_connected = connected; }

  // Refills or empties the projects tree; with no server connected it is emptied.
  void RefreshProjects();
  // The buttons' and the projects tree's actions. `serverPath`: the selected binding.
  void OnConnect(const QString& host, const QString& serverPath);
  void OnDisconnect();
  void OnCloseServer();
  void OnProjectSelectionChanged();
  // The activity line's Stop: whatever the server thread runs or has queued stops.
  void StopServerJobs();

  // Runs a job on the server thread, showing `what` while it is queued or runs; `done`
  // runs on the GUI thread after it, told whether the job was stopped.
  void RunServerJob(const QString& what, CNetworkSide::Job job, std::function<void(bool stopped)> done = {});

private:
  void OnServerJobEnded(const QString& what, const CNetworkSide::JobEnd& end);
  void OnConnected(bool connected, bool listed, const QStringList& projects);
  void ShowProjects(bool listed, const QStringList& names);
  void OnProjectOpened(const QString& project, bool modelFilesListed, const QStringList& modelFiles,
                       bool librariesListed, const QStringList& libraries);
  void OnRowsArrived(const QString& project, const QString& name, bool library, bool parts, const ItemRowArray& rows);
  void OnItemsFetched(const QString& project, const ModelFileRecord& record, bool fetched);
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
  // What the server said about the projects opened so far.
  QVector<ProjectRecord> m_projects;
  // The widest cell of each column of the parts and assemblies lists, kept as rows arrive.
  std::map<const QTreeWidget*, std::vector<int>> m_cellWidths;
};
