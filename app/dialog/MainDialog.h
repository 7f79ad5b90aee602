#pragma once

#include "ArgumentVector.h"
#include "Backoff.h"
#include "FtpTest.h"
#include "MessageSink.h"
#include "NamingBrowser.h"
#include "NetworkSide.h"
#include "ProjectCache.h"
#include "SecretStore.h"

#include <QDialog>
#include <QTimer>

#include <map>
#include <memory>
#include <vector>

class CActivityLine;
class CLogPane;
class QSocketNotifier;
class CNamingTree;
class CProfile;
class CServerPanel;
class CEchoPinger;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

// The services the dialog works through; the program passes the real ones, tests fakes.
// The pinger and the naming browser are used only on the network threads, and belong to
// the dialog's network side from then on (a job may outlive the dialog).
struct DialogServices {
  CProfile& profile;
  CSecretStore& secrets;
  std::shared_ptr<CEchoPinger> pinger;
  std::shared_ptr<CNamingBrowser> naming;
  ArgumentVector& arguments;
  // Makes the FTP test's connection; empty: the program's own (libcurl).
  FtpConnectionFactory ftp = {};
};

// The utility's only window: every control (its numeric id is its object name), the two
// message panes, the button rules, the server selection and the pollers. The window never
// waits on the network: the ping, the naming walk and the server session (with the FTP
// test) each run on a network thread of their own, and their results come back as values
// through a queue that the event loop drains. Every job in progress shows on its activity
// line with a Stop button.
class CMainDialog : public QDialog, public CMessageSink {
  Q_OBJECT
public:
  static constexpr int kDefaultPort = 1570;
  static constexpr int kSecondPort = 1770;
  static constexpr int kRestartDelayMs = 2000;
  static constexpr int kPingPeriodMs = 500;
  static constexpr int kRepositoryPeriodMs = 1000;
  static constexpr int kIdlePollerPeriodMs = 1000;

  explicit CMainDialog(DialogServices services, QWidget* parent = nullptr);
  ~CMainDialog() override;

  void AppendStatus(const QString& text, bool newLine = true) override;
  void AppendError(const QString& text, bool newLine = true) override;

  void UpdateButtons(bool busy);
  QString GetHostText() const;
  int GetPortValue() const;
  void GetFtpSettings(bool& anonymous, QString& user, QString& password) const;
  void SetIpAddressText(const QString& text);
  QString GetSelectedServer() const { return m_selectedServer; }
  void SetSelectedServer(const QString& path) { m_selectedServer = path; }
  void ShowServerInformation();
  void ShowEchoTime(double seconds);

  void RememberHost(const QString& host);
  void RememberPort(int port);

  void RestartPollers();
  void StopPollers();
  void AdvanceSpinner(int controlId);
  bool IsRunning() const { return m_running; }
  // Poller timers, exposed so that tests can see which are set.
  const QTimer& RestartTimer() const { return m_timerRestart; }
  const QTimer& PingTimer() const { return m_timerPing; }
  const QTimer& BrokerPingTimer() const { return m_timerBrokerPing; }
  const QTimer& ActiveServersTimer() const { return m_timerActiveServers; }
  const QTimer& RepositoryTimer() const { return m_timerRepository; }

  void OnPingTick();
  void OnRepositoryTick();
  // Whether no network job is queued or running and no result waits to be shown.
  bool JobsIdle() const;
  // The activity lines of the ping, the naming walk and the server session.
  CActivityLine& PingActivity() const { return *m_pingActivity; }
  CActivityLine& NamingActivity() const { return *m_namingActivity; }
  CActivityLine& ServerActivity() const { return *m_serverActivity; }
  bool IsConnected() const { return m_connected; }
  // The button rules' view of the connection, as a finished connect or disconnect leaves it.
  void SetConnectedState(bool connected) { m_connected = connected; }
  void ShowAboutBox();

  // Refills or empties the projects tree; with no server connected it is emptied.
  void RefreshProjects();

  // The server panel's actions (the buttons and the projects tree call them).
  void OnConnect();
  void OnDisconnect();
  void OnCloseServer();
  void OnProjectSelectionChanged();
  void RunFtpTest();
  // Item data of the projects tree: the kind in the high 16 bits, the loaded flag in bit 0.
  static constexpr int kProjectItem = 0;
  static constexpr int kModelFileItem = 0x10000;
  static constexpr int kLibraryItem = 0x20000;
  static constexpr int kLoadedFlag = 1;

protected:
  void keyPressEvent(QKeyEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;

private:
  void CreateControls();
  void OnInitDialog();
  void LoadPassword();
  // Offers a password the FTP server has just accepted to the secret store, unless it is
  // the one already kept there or the store has refused before.
  void OfferPassword(const QString& password);
  void SayPasswordNotRemembered(CSecretStore::Status status);

  void OnRepositorySelectionChanged();
  QTreeWidgetItem* SelectedRepositoryItem() const;
  void OnActiveServerSelectionChanged();
  void OnPollerBoxClicked();
  void OnRunPause();
  void OnUseIiopClicked();
  void OnHostOrPortTyped();
  void OnHostOrPortChanged();
  void OnHostChosen(int index);
  void OnPortChosen(int index);
  void OnAnonymousLoginClicked();
  void OnCreate();
  void OnDeleteSelectedServer();
  void OnRestartTimer();
  void AutoSizeColumns(QTreeWidget& list);
  void ShowRows(QTreeWidget& list, const ItemRowArray& rows);
  void AppendRows(QTreeWidget& list, const ItemRowArray& rows);
  static qsizetype ShownRowCount(const ItemRowArray& rows);
  void ClearRows(QTreeWidget& list);
  // Enter presses a focused push button; in the host field it applies the host at once.
  // Neither Enter nor Escape ends the window.
  void OnEnter(QObject* watched);
  void ApplyHostNow();

  // Network jobs.
  void StartNetwork();
  void StopNetwork();
  void DrainResults();
  // Runs a job on the server thread, showing `what` while it is queued or runs; `done`
  // runs on the GUI thread after it, told whether the job was stopped.
  void RunServerJob(const QString& what, CNetworkSide::Job job, std::function<void(bool stopped)> done = {});
  void OnServerJobEnded(const QString& what, const CNetworkSide::JobEnd& end);
  // A job that threw says so once, in the error pane.
  void ReportJobFailure(const QString& what, const CNetworkSide::JobEnd& end);
  void StopServerJobs();
  void OnStopPing();
  void OnStopWalk();
  void OnPingDone(const QString& host, bool ok, double seconds, const QString& address);
  void OnWalkDone(bool rootListed);
  void OnConnected(bool connected, bool listed, const QStringList& projects);
  void ShowProjects(bool listed, const QStringList& names);
  void OnProjectOpened(const QString& project, bool modelFilesListed, const QStringList& modelFiles,
                       bool librariesListed, const QStringList& libraries);
  void OnRowsArrived(const QString& project, const QString& name, bool library, bool parts, const ItemRowArray& rows);
  void OnItemsFetched(const QString& project, const ModelFileRecord& record, bool fetched);
  // The model file or library item selected in the projects tree, if it is that one.
  bool IsSelectedItem(const QString& project, const QString& name, bool library) const;

  DialogServices m_services;

  // Controls, named by their ids.
  QComboBox* m_host = nullptr;               // 1000
  QTreeWidget* m_repository = nullptr;       // 1001
  QComboBox* m_port = nullptr;               // 1002
  QLineEdit* m_pingResult = nullptr;         // 1003
  QLineEdit* m_brokerPingResult = nullptr;   // 1004
  QLineEdit* m_ipAddress = nullptr;          // 1005
  CLogPane* m_errorPane = nullptr;           // 1006
  QListWidget* m_activeServers = nullptr;    // 1009
  QPushButton* m_connect = nullptr;          // 1010
  QPushButton* m_disconnect = nullptr;       // 1012
  QTreeWidget* m_parts = nullptr;            // 1013
  QTreeWidget* m_projectsTree = nullptr;     // 1014
  QTreeWidget* m_assemblies = nullptr;       // 1015
  QPushButton* m_closeServer = nullptr;      // 1016
  CLogPane* m_statusPane = nullptr;          // 1017
  QCheckBox* m_pingBox = nullptr;            // 1021
  QCheckBox* m_brokerPingBox = nullptr;      // 1022
  QCheckBox* m_repositoryBox = nullptr;      // 1023
  QCheckBox* m_activeServersBox = nullptr;   // 1024
  QPushButton* m_runPause = nullptr;         // 1029
  QCheckBox* m_useIiop = nullptr;            // 1030
  QCheckBox* m_anonymous = nullptr;          // 1036
  QLineEdit* m_ftpUser = nullptr;            // 1037
  QLineEdit* m_ftpPassword = nullptr;        // 1038
  QPushButton* m_testFtp = nullptr;          // 1039
  QPlainTextEdit* m_serverInfo = nullptr;    // 1044
  QLabel* m_serverLabel = nullptr;           // 1045
  QPushButton* m_translatePart = nullptr;    // 1047
  QLineEdit* m_serverName = nullptr;         // 1048
  QPushButton* m_create = nullptr;           // 1049
  QLineEdit* m_launchCommand = nullptr;      // 1050
  QPushButton* m_deleteServer = nullptr;     // 1051

  CActivityLine* m_pingActivity = nullptr;
  CActivityLine* m_namingActivity = nullptr;
  CActivityLine* m_serverActivity = nullptr;

  // Everything the network jobs touch; the jobs hold it too, so it lives as long as the
  // last of them.
  std::shared_ptr<CNetworkSide> m_side;
  QSocketNotifier* m_resultsNotifier = nullptr;
  bool m_walking = false;  // a walk is queued or runs; its end has not come yet
  bool m_connected = false;
  CRetryBackoff m_pingBackoff;
  CRetryBackoff m_namingBackoff;
  int m_walkedServers = 0;

  std::unique_ptr<CNamingTree> m_namingTree;

  bool m_exitOnDisconnect = false;
  QString m_selectedServer;
  QVector<ProjectRecord> m_projects;
  // The widest cell of each column of the parts and assemblies lists, kept as rows arrive.
  std::map<const QTreeWidget*, std::vector<int>> m_cellWidths;

  bool m_running = false;
  QTimer m_timerRestart;
  QTimer m_timerPing;
  QTimer m_timerBrokerPing;
  QTimer m_timerActiveServers;
  QTimer m_timerRepository;

  struct PingMemory {
    QString lastHost;
    QString lastAddress;
  } m_pingMemory;
  struct RepositoryMemory {
    QString lastHost;
    int lastPort = -10;
  } m_repositoryMemory;

  bool m_passwordRemembered = true;  // false once the secret store has not answered
  bool m_saidPasswordNotRemembered = false;
  QString m_storedPassword;
};

// The control of a dialog with the given numeric id, or null.
template <typename T>
T* FindControl(QWidget* dialog, int id) {
  return dialog->findChild<T*>(QString::number(id));
}
