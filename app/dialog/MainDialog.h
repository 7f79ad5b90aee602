#pragma once

#include "ArgumentVector.h"
#include "FtpTest.h"
#include "MessageSink.h"
#include "NamingBrowser.h"
#include "NetworkSide.h"
#include "Pollers.h"
#include "ReportedFailures.h"
#include "SecretStore.h"
#include "ServerPane.h"

#include <QDialog>

#include <memory>

class CActivityLine;
class CControlTips;
struct DiagnosisReport;
class QToolButton;
class CEchoPlot;
class CFluidArea;
class CEchoPinger;
class CFtpTestRunner;
class CLogPane;
class CProfile;
class CServerInformation;
class CWalkPlot;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QScrollArea;
class QSocketNotifier;
class QTreeView;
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
// message panes, the settings it starts with, the remembered hosts and ports, the server
// selection and the button rules. The window never waits on the network: it owns one
// network side, whose threads run the ping, the naming walk and the server session (with
// the FTP test), and three parts that drive them: the pollers, the server pane and the FTP
// test. Their results come back as values through the side's queue, which the event loop
// drains; every job in progress shows on its activity line with a Stop button.
class CMainDialog : public QDialog, public CMessageSink {
  Q_OBJECT
public:
  static constexpr int kDefaultPort = 1570;
  static constexpr int kSecondPort = 1770;

  explicit CMainDialog(DialogServices services, QWidget* parent = nullptr);
  ~CMainDialog() override;

  void AppendStatus(const QString& text, bool newLine = true) override;
  void AppendError(const QString& text, bool newLine = true) override;

  // The button rules; busy: a server action is starting.
  void UpdateButtons(bool busy);
  QString GetHostText() const;
  int GetPortValue() const;
  void GetFtpSettings(bool& anonymous, QString& user, QString& password) const;
  QString GetSelectedServer() const { return NamingPathText(m_selectedServer); }
  void SetSelectedServer(const NamingPath& path) { m_selectedServer = path; }
  void ShowServerInformation();

  void RememberHost(const QString& host);
  void RememberPort(int port);

  // Whether no network job is queued or running and no result waits to be shown.
  bool JobsIdle() const;
  // The activity lines of the ping, the naming walk and the server session.
  CActivityLine& PingActivity() const { return *m_pingActivity; }
  CActivityLine& NamingActivity() const { return *m_namingActivity; }
  CActivityLine& ServerActivity() const { return *m_serverActivity; }
  // The histories of the host's echo times and of the naming walks.
  CEchoPlot& EchoPlot() const { return *m_echoPlot; }
  CWalkPlot& WalkPlot() const { return *m_walkPlot; }
  // The window's parts.
  CPollers& Pollers() const { return *m_pollers; }
  CServerPane& ServerPane() const { return *m_serverPane; }
  CServerInformation& ServerInformation() const { return *m_information; }
  // The FTP test with the settings the fields hold now.
  void RunFtpTest();
  void ShowAboutBox();

  // The whole diagnosis as the window holds it now (nothing is asked of the network).
  DiagnosisReport GatherReport() const;
  // Copy Report: the report as text on the clipboard.
  void CopyReport();
  // Save Report...: asks for a file (and before replacing one), then SaveReportTo it.
  void SaveReport();
  // Writes the report to `path` whole or not at all: as the check program's JSON document
  // when the name ends in ".json", else as text. A failure is said once, in the error pane,
  // naming the file.
  bool SaveReportTo(const QString& path);
  // The controls' tooltips (their enabled and disabled texts).
  const CControlTips& Tips() const { return *m_tips; }

protected:
  void keyPressEvent(QKeyEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;

private:
  void CreateControls();
  void StartNetwork();
  void CreateParts();
  void ConnectControls();
  void OnInitDialog();
  // The controls' tooltips: what each does, and while disabled why and what enables it.
  void AddTips();
  // The host field's tips, which name the naming service listed once a walk has reached it.
  void AddHostTips();
  void CloseNetwork();
  void DrainResults();

  void OnRepositorySelectionChanged();
  QTreeWidgetItem* SelectedRepositoryItem() const;
  // A walk may have taken the selected binding away; the selection then follows the tree.
  void OnNamingTreeRefreshed();
  void OnActiveServerSelectionChanged();
  void OnUseIiopClicked();
  void OnHostChosen(int index);
  void OnPortChosen(int index);
  void OnAnonymousLoginClicked();
  // Fills the password field from the secret store (once, off the GUI thread).
  void RequestStoredPassword();
  void OnCreate();
  void OnDeleteSelectedServer();
  // Enter presses a focused push button; in the host field it applies the host at once.
  // Neither Enter nor Escape ends the window.
  void OnEnter(QObject* watched);

  DialogServices m_services;

  // The controls' area, in a scroll area that fills the window.
  QScrollArea* m_scroll = nullptr;
  CFluidArea* m_content = nullptr;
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
  QTreeView* m_parts = nullptr;              // 1013
  QTreeView* m_projectsTree = nullptr;       // 1014
  QTreeView* m_assemblies = nullptr;         // 1015
  QLabel* m_partsTitle = nullptr;
  QLabel* m_assembliesTitle = nullptr;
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

  // Copy Report and Save Report..., on the menu of a small button beside "Status
  // Messages:" (the layout has no room for two), on the context menu and as shortcuts.
  QToolButton* m_reportButton = nullptr;
  QAction* m_copyReport = nullptr;
  QAction* m_saveReport = nullptr;
  CControlTips* m_tips = nullptr;
  bool m_serverActionBusy = false;  // as the button rules last found it

  CActivityLine* m_pingActivity = nullptr;
  CActivityLine* m_namingActivity = nullptr;
  CActivityLine* m_serverActivity = nullptr;
  CEchoPlot* m_echoPlot = nullptr;
  CWalkPlot* m_walkPlot = nullptr;

  // Everything the network jobs touch; the jobs hold it too, so it lives as long as the
  // last of them. The parts below use it; the window closes it before they go.
  std::shared_ptr<CNetworkSide> m_side;
  QSocketNotifier* m_resultsNotifier = nullptr;
  std::unique_ptr<CPollers> m_pollers;
  std::unique_ptr<CServerPane> m_serverPane;
  std::unique_ptr<CFtpTestRunner> m_ftpTest;
  std::unique_ptr<CServerInformation> m_information;

  // The binding of the tree, or the server of the active list (one component).
  NamingPath m_selectedServer;
};

// The control of a dialog with the given numeric id, or null.
template <typename T>
T* FindControl(QWidget* dialog, int id) {
  return dialog->findChild<T*>(QString::number(id));
}
