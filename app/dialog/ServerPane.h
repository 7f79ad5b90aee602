#pragma once

#include "NamingBrowser.h"
#include "NetworkSide.h"
#include "ProjectCache.h"
#include "ServerModels.h"

#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QString>
#include <QStringList>
#include <QVector>

#include <chrono>
#include <functional>

class CActivityLine;
class CMessageSink;
class QLabel;
class QListWidget;
class QModelIndex;
class QTreeView;
class QTreeWidget;

// The server and its projects: connect to the selected server, disconnect, close it, and
// browse what it holds (the projects tree, then the parts and assemblies of a model file
// or library, their rows shown as they arrive and kept for the next selection). Every
// server action is a job on the server thread, shown on the server's activity line.
class CServerPane : public QObject {
  Q_OBJECT
public:
  // The controls the pane drives; the window makes them, the pane gives the projects tree
  // and the two lists their models (children of the views).
  struct Controls {
    QTreeWidget* repository = nullptr;     // 1001, kept still while a connect runs
    QListWidget* activeServers = nullptr;  // 1009, likewise
    QTreeView* parts = nullptr;            // 1013
    QTreeView* projects = nullptr;         // 1014
    QTreeView* assemblies = nullptr;       // 1015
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
  // The server of the last connect and its host, as the lines name them (empty before
  // any); whether it is connected is IsConnected's.
  QString ServerName() const {
    return m_serverPath.empty() ? QString() : QString::fromStdString(m_serverPath.back().id);
  }
  QString ServerHost() const { return m_host; }
  // The binding's path and the host text of the session's server (empty before the first
  // connect); whether a session holds it is IsConnected() or IsLost().
  const NamingPath& SessionPath() const { return m_serverPath; }
  const QString& SessionHost() const { return m_host; }
  // The pane's view of the connection, as a finished connect or disconnect leaves it.
  void SetConnectedState(bool connected) { m_connected = connected; }

  // Refills or empties the projects tree; with no server connected it is emptied.
  void RefreshProjects();
  // The buttons' and the projects tree's actions. `serverPath`: the selected binding, whose
  // last component names the server.
  void OnConnect(const QString& host, const NamingPath& serverPath);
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

  // What the server jobs' results do to the window, on the GUI thread. Public so that a
  // benchmark can hand the pane results of its own making, without a server.
  void ShowProjects(bool listed, const QStringList& names);
  void OnProjectOpened(const QString& project, bool modelFilesListed, const QStringList& modelFiles,
                       bool librariesListed, const QStringList& libraries);
  void OnRowsArrived(const QString& project, const QString& name, bool library, bool parts, const ItemRowArray& rows);
  void OnItemsFetched(const QString& project, const ModelFileRecord& record, bool partsListed,
                      bool assembliesListed);

  // Nothing is left to measure or to let go of: every listing is done with.
  bool ListingsIdle() const { return m_measuring.isEmpty() && !m_side.Releaser().Busy(); }
  // A listing that did not stream in is measured this many rows per turn of the event loop.
  static constexpr qsizetype kMeasuredPerPass = 512;

  CProjectsModel& ProjectsModel() const { return *m_projectsModel; }
  CItemRowsModel& PartsModel() const { return *m_partsModel; }
  CItemRowsModel& AssembliesModel() const { return *m_assembliesModel; }

private:
  void OnServerJobEnded(const QString& what, const CNetworkSide::JobEnd& end);
  void OnConnected(bool connected, bool listed, const QStringList& projects);
  void OnWatchTick();
  void OnServerLost(const QString& why, bool alreadySaid);
  void EndSession();
  // Marks a list's title as incomplete (`note` empty: complete).
  void SetListNote(bool parts, const QString& note);
  // A title that says why the list is as it is (the connection was lost), in place of a note.
  void SetListTitle(bool parts, const QString& why);
  // The lists enabled again and their titles as at start: nothing of the last server shows.
  void ResetLists();
  // The item selected in the projects tree (invalid: none).
  QModelIndex SelectedProjectItem() const;
  // The model file or library item selected in the projects tree, if it is that one.
  bool IsSelectedItem(const QString& project, const QString& name, bool library) const;

  void AutoSizeColumns(QTreeView& list);
  void ShowRows(QTreeView& list, const ItemListing& listing);
  void ClearRows(QTreeView& list);
  CItemRowsModel& RowsOf(const QTreeView& list) const;
  // A listing of rows that did not stream in, to be measured a slice at a time; `parts`:
  // in the parts list's font, else the assemblies list's.
  void MeasureLater(bool parts, const ItemListing& listing);
  void OnMeasureTick();
  // Hands every listing the pane and its lists hold to the releaser.
  void ReleaseAll();

  // A model file's or library's listing as the server answered it in full, kept so that a
  // second selection costs no remote call and no pass over its rows.
  struct CachedItems {
    QString name;
    // A library and a model file may share a name; each keeps its own rows.
    bool library = false;
    ItemListing parts;
    ItemListing assemblies;
  };
  struct CachedProject {
    QString name;
    QVector<CachedItems> items;
  };
  const CachedItems* FindCached(const QString& project, const QString& name, bool library) const;
  // The kept listing that shares its rows with `listing`, if any.
  ItemListing* KeptWith(bool parts, const ItemListing& listing);

  Controls m_controls;
  CNetworkSide& m_side;
  CMessageSink& m_panes;
  std::function<void(bool busy)> m_updateButtons;

  bool m_connected = false;
  bool m_lost = false;
  // The connected server's binding (its last component names it) and its host; a new one
  // per session.
  NamingPath m_serverPath;
  QString m_host;
  int m_session = 0;
  QTimer m_watch;
  bool m_probing = false;
  QPointer<QMessageBox> m_confirmClose;
  QString m_partsTitleText;
  QString m_assembliesTitleText;
  // The views' models: children of the views, which outlive the pane.
  CProjectsModel* m_projectsModel = nullptr;
  CItemRowsModel* m_partsModel = nullptr;
  CItemRowsModel* m_assembliesModel = nullptr;
  // What the server said about the model files and libraries opened so far, in the order
  // their projects were first kept.
  QVector<CachedProject> m_cache;
  // Listings still being measured, each sharing its rows with a kept listing or a list on
  // screen (a listing neither wants any more is let go of); one slice per turn of the
  // event loop, the one on screen first.
  struct Measuring {
    bool parts = true;
    ItemListing listing;
  };
  QVector<Measuring> m_measuring;
  QTimer m_measureTimer;
  // Hands a listing the pane lets go of to the side's releasing thread (the rows of a
  // large one are freed there, not on the GUI thread); the destructor hands over all the
  // pane and its lists hold.
  void LetGo(ItemListing&& listing);
};
