#include "MainDialog.h"

#include "AboutDialog.h"
#include "ActivityLine.h"
#include "Artwork.h"
#include "DialogUnits.h"
#include "EchoTime.h"
#include "ExceptionText.h"
#include "IcmpPing.h"
#include "LogPane.h"
#include "NamingTree.h"
#include "NamingWalk.h"
#include "Profile.h"
#include "SecretStore.h"
#include "ServerPanel.h"

#include <QCheckBox>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QShortcut>
#include <QSocketNotifier>
#include <QTime>
#include <QSignalBlocker>
#include <QTreeWidget>

#include <algorithm>
#include <chrono>
#include <thread>
#include <unistd.h>

namespace {

const QString kOptions = QStringLiteral("Options");
const QString kPasswordKey = QString::fromLatin1(CKeychainSecretStore::kFtpPasswordKey);

// The texts the pollers' spinner cycles through.
const QStringList& SpinnerTexts() {
  static const QStringList texts{QStringLiteral("|"), QStringLiteral("/"), QStringLiteral("--"),
                                 QStringLiteral("\\")};
  return texts;
}

QString ComputerName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0)
    return QString();
  return QString::fromLocal8Bit(name);
}

// The leading decimal integer of a text, 0 when it has none.
int LeadingInteger(const QString& text) {
  const QString t = text.trimmed();
  int i = 0;
  bool negative = false;
  if (i < t.size() && (t[i] == QLatin1Char('-') || t[i] == QLatin1Char('+')))
    negative = t[i++] == QLatin1Char('-');
  long long value = 0;
  for (; i < t.size() && t[i].isDigit() && t[i].unicode() < 128; ++i) {
    value = value * 10 + (t[i].unicode() - '0');
    if (value > 0x7FFFFFFFLL)
      value = 0x7FFFFFFFLL + (negative ? 1 : 0);
  }
  return static_cast<int>(negative ? -value : value);
}

// The drop-down lists keep their entries sorted, ignoring case; equal entries keep the
// order in which they came.
bool SortsBefore(const QString& a, const QString& b) { return a.compare(b, Qt::CaseInsensitive) < 0; }

void InsertSorted(QComboBox* combo, const QString& text) {
  int low = 0, high = combo->count();
  while (low < high) {
    const int mid = low + (high - low) / 2;
    if (SortsBefore(text, combo->itemText(mid)))
      high = mid;
    else
      low = mid + 1;
  }
  const QString edit = combo->currentText();
  combo->insertItem(low, text);
  combo->setEditText(edit);
}

// Fills an empty list at once: one sort and one insertion, however many entries there are.
void FillSorted(QComboBox* combo, QStringList texts) {
  std::stable_sort(texts.begin(), texts.end(), SortsBefore);
  combo->addItems(texts);
}

// What the FTP test's connection was told by the server about the login: the password is
// worth remembering only once the server has accepted it.
class CLoginWatch : public CForwardingFtpConnection {
public:
  using CForwardingFtpConnection::CForwardingFtpConnection;
  bool LoggedIn() const { return m_loggedIn; }

  bool Open(const QString& host, int port, const QString& user, const QString& password, QString& detail) override {
    m_loggedIn = CForwardingFtpConnection::Open(host, port, user, password, detail);
    return m_loggedIn;
  }

private:
  bool m_loggedIn = false;
};

// Services this system does not provide; the dialog shows what their failure gives.
bool GetServerInformation(const QString&, const QString&, QString&) { return false; }
bool GetServerLaunchCommand(const QString&, const QString&, QString&) { return false; }
bool CreateServer(const QString&, const QString&, const QString&) { return false; }
bool DeleteServer(const QString&, const QString&) { return false; }

// The bound of one whole naming walk, on top of each call's own bound.
constexpr std::chrono::seconds kWalkBound{60};
// How long a closing window lets the server thread disconnect before it stops it, and how
// long the stopped threads then get to end before they are left behind.
constexpr std::chrono::milliseconds kClosingGrace{500};
constexpr std::chrono::milliseconds kClosingBound{300};

QString Clock() { return QTime::currentTime().toString(QStringLiteral("HH:mm:ss")); }

}  // namespace

CMainDialog::CMainDialog(DialogServices services, QWidget* parent)
    : QDialog(parent), m_services(services) {
  setObjectName(QStringLiteral("102"));
  setWindowTitle(QStringLiteral("Pelldrin Utility"));
  setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
  CreateControls();
  m_namingTree = std::make_unique<CNamingTree>(*m_repository);
  StartNetwork();

  m_timerRestart.setSingleShot(true);
  m_timerRestart.setInterval(kRestartDelayMs);
  m_timerPing.setInterval(kPingPeriodMs);
  m_timerBrokerPing.setInterval(kIdlePollerPeriodMs);
  m_timerActiveServers.setInterval(kIdlePollerPeriodMs);
  m_timerRepository.setInterval(kRepositoryPeriodMs);
  connect(&m_timerRestart, &QTimer::timeout, this, &CMainDialog::OnRestartTimer);
  connect(&m_timerPing, &QTimer::timeout, this, &CMainDialog::OnPingTick);
  connect(&m_timerRepository, &QTimer::timeout, this, &CMainDialog::OnRepositoryTick);
  // The broker-ping and active-servers pollers have nothing to do on their ticks.

  OnInitDialog();
}

CMainDialog::~CMainDialog() { StopNetwork(); }

void CMainDialog::StartNetwork() {
  CNetworkSide::Parts parts;
  parts.pinger = m_services.pinger;
  parts.naming = m_services.naming;
  ArgumentVector& arguments = m_services.arguments;
  for (int i = 0; i < arguments.GetCount(); ++i)
    parts.arguments.emplace_back(arguments.GetItems()[i]);
  m_side = CNetworkSide::Create(std::move(parts), this);
  m_resultsNotifier = new QSocketNotifier(m_side->NotifyFd(), QSocketNotifier::Read, this);
  connect(m_resultsNotifier, &QSocketNotifier::activated, this, &CMainDialog::DrainResults);
}

void CMainDialog::StopNetwork() {
  if (!m_side)
    return;
  // Closing while connected lets the server go cleanly (unlocked, then the runtime's
  // disconnect), as far as it answers within the grace; the window is gone within a
  // second, and a job that ignores its stop finishes into the side it holds.
  m_side->Close(
      [](CNetworkSide& side) {
        if (side.Panel().HoldsConnection())
          side.Panel().DisconnectVarnexServer(false);
      },
      kClosingGrace, kClosingBound);
  m_side.reset();
}

void CMainDialog::DrainResults() { m_side->Drain(std::chrono::milliseconds(30)); }

bool CMainDialog::JobsIdle() const { return m_side->Idle(); }

void CMainDialog::CreateControls() {
  const CDialogUnits du(font());
  // Below the original layout, one line per network thread shows what it waits for.
  setFixedSize(du.X(617), du.Y(467));

  auto place = [&](QWidget* w, int id, int x, int y, int width, int height) {
    if (id)
      w->setObjectName(QString::number(id));
    w->setGeometry(du.ToPixels(x, y, width, height));
  };
  auto label = [&](const QString& text, int x, int y, int width, int height, bool right) {
    auto* l = new QLabel(text, this);
    l->setAlignment((right ? Qt::AlignRight : Qt::AlignLeft) | (height > 8 ? Qt::AlignVCenter : Qt::AlignTop));
    place(l, 0, x, y, width, height);
    return l;
  };
  auto group = [&](const QString& title, int x, int y, int width, int height) {
    auto* g = new QGroupBox(title, this);
    place(g, 0, x, y, width, height);
    g->lower();
  };
  auto button = [&](const QString& text, int id, int x, int y, int width, int height) {
    auto* b = new QPushButton(text, this);
    b->setAutoDefault(false);
    b->setDefault(false);
    place(b, id, x, y, width, height);
    return b;
  };
  auto box = [&](const QString& text, int id, int x, int y, int width, int height) {
    auto* c = new QCheckBox(text, this);
    place(c, id, x, y, width, height);
    return c;
  };
  auto edit = [&](int id, int x, int y, int width, int height, bool readOnly) {
    auto* e = new QLineEdit(this);
    e->setReadOnly(readOnly);
    place(e, id, x, y, width, height);
    return e;
  };
  auto listView = [&](int id, int x, int y, int width, int height) {
    auto* t = new QTreeWidget(this);
    t->setRootIsDecorated(false);
    t->setSelectionMode(QAbstractItemView::SingleSelection);
    t->setSelectionBehavior(QAbstractItemView::SelectRows);
    t->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    place(t, id, x, y, width, height);
    return t;
  };
  auto treeView = [&](int id, int x, int y, int width, int height) {
    auto* t = new QTreeWidget(this);
    t->setHeaderHidden(true);
    t->setRootIsDecorated(true);
    t->setSelectionMode(QAbstractItemView::SingleSelection);
    place(t, id, x, y, width, height);
    return t;
  };

  // Group boxes sit behind the controls they frame.
  group(QStringLiteral("Varnex Specific"), 225, 224, 385, 218);
  group(QStringLiteral("Create New Server"), 225, 177, 385, 39);
  group(QStringLiteral("FTP Setup"), 479, 7, 131, 89);

  label(QStringLiteral("Host:"), 7, 7, 21, 12, true);
  m_host = new QComboBox(this);
  m_host->setEditable(true);
  m_host->setInsertPolicy(QComboBox::NoInsert);
  place(m_host, 1000, 31, 7, 70, 12);
  label(QStringLiteral("Orbix Port:"), 105, 7, 40, 12, true);
  m_port = new QComboBox(this);
  m_port->setEditable(true);
  m_port->setInsertPolicy(QComboBox::NoInsert);
  place(m_port, 1002, 149, 7, 66, 12);

  m_useIiop = box(QStringLiteral("Use IIOP Orbix Communications"), 1030, 13, 27, 116, 12);
  m_runPause = button(QStringLiteral("Run!"), 1029, 154, 27, 61, 13);

  label(QStringLiteral("IP Address:"), 7, 50, 63, 12, true);
  m_ipAddress = edit(1005, 76, 50, 94, 12, true);
  label(QStringLiteral("Ping Results:"), 7, 68, 63, 12, true);
  m_pingResult = edit(1003, 76, 68, 94, 12, true);
  m_pingBox = box(QString(), 1021, 175, 68, 20, 12);
  label(QStringLiteral("Orbix Ping Results:"), 7, 86, 63, 12, true);
  m_brokerPingResult = edit(1004, 76, 86, 94, 12, true);
  m_brokerPingBox = box(QString(), 1022, 175, 86, 20, 12);

  label(QStringLiteral("Status Messages:"), 7, 101, 208, 8, false);
  m_statusPane = new CLogPane(this);
  place(m_statusPane, 1017, 7, 111, 208, 156);
  label(QStringLiteral("Error Messages:"), 7, 276, 208, 8, false);
  m_errorPane = new CLogPane(this);
  place(m_errorPane, 1006, 7, 286, 208, 156);

  label(QStringLiteral("Orbix Server Repository:"), 225, 7, 79, 8, false);
  m_repositoryBox = box(QString(), 1023, 323, 7, 20, 8);
  m_repository = treeView(1001, 225, 17, 118, 79);
  label(QStringLiteral("Active Orbix Servers:"), 351, 7, 70, 8, false);
  m_activeServersBox = box(QString(), 1024, 449, 7, 20, 8);
  m_activeServers = new QListWidget(this);
  m_activeServers->setSelectionMode(QAbstractItemView::SingleSelection);
  m_activeServers->setViewMode(QListView::ListMode);
  m_activeServers->setFlow(QListView::TopToBottom);
  m_activeServers->setWrapping(true);
  place(m_activeServers, 1009, 351, 17, 118, 79);

  m_anonymous = box(QStringLiteral("Anonymous login"), 1036, 488, 17, 89, 11);
  label(QStringLiteral("Username:"), 488, 36, 41, 12, true);
  m_ftpUser = edit(1037, 536, 36, 65, 12, false);
  label(QStringLiteral("Password:"), 488, 54, 41, 12, true);
  m_ftpPassword = edit(1038, 536, 54, 65, 12, false);
  m_ftpPassword->setEchoMode(QLineEdit::Password);
  m_testFtp = button(QStringLiteral("Test Connection"), 1039, 488, 73, 80, 13);
  m_deleteServer = button(QStringLiteral("Delete Selected Server"), 1051, 479, 98, 122, 13);
  m_deleteServer->setEnabled(false);

  m_serverLabel = label(QStringLiteral("(No server selected)"), 225, 103, 244, 8, false);
  m_serverLabel->setObjectName(QStringLiteral("1045"));
  m_serverInfo = new QPlainTextEdit(this);
  m_serverInfo->setReadOnly(true);
  place(m_serverInfo, 1044, 225, 113, 376, 60);

  label(QStringLiteral("Server Name:"), 235, 185, 64, 12, true);
  m_serverName = edit(1048, 302, 185, 210, 12, false);
  m_create = button(QStringLiteral("Create"), 1049, 521, 186, 80, 13);
  m_create->setEnabled(false);
  label(QStringLiteral("Launch Command:"), 235, 199, 64, 12, true);
  m_launchCommand = edit(1050, 302, 199, 210, 12, false);

  m_connect = button(QStringLiteral("Connect to Selected Server"), 1010, 235, 237, 94, 13);
  m_disconnect = button(QStringLiteral("Disconnect Server"), 1012, 235, 257, 94, 13);
  m_closeServer = button(QStringLiteral("Close Varnex Server"), 1016, 235, 277, 94, 13);
  label(QStringLiteral("Projects / Containers In Connected Varnex Server:"), 235, 301, 133, 16, false)
      ->setWordWrap(true);
  m_projectsTree = treeView(1014, 235, 319, 133, 114);
  m_projectsTree->setIconSize(QSize(16, 16));

  label(QStringLiteral("Parts in Selected Model File:"), 376, 237, 225, 8, false);
  m_parts = listView(1013, 376, 247, 225, 82);
  m_translatePart = button(QStringLiteral("Translate Part"), 1047, 376, 332, 80, 13);
  m_translatePart->setEnabled(false);
  label(QStringLiteral("Assemblies in Selected Model File:"), 376, 350, 225, 8, false);
  m_assemblies = listView(1015, 376, 360, 225, 73);

  m_pingActivity = new CActivityLine(QStringLiteral("ping"), this);
  place(m_pingActivity, 0, 7, 450, 200, 13);
  m_namingActivity = new CActivityLine(QStringLiteral("naming"), this);
  place(m_namingActivity, 0, 212, 450, 190, 13);
  m_serverActivity = new CActivityLine(QStringLiteral("server"), this);
  place(m_serverActivity, 0, 407, 450, 203, 13);
  connect(m_pingActivity, &CActivityLine::stopClicked, this, &CMainDialog::OnStopPing);
  connect(m_namingActivity, &CActivityLine::stopClicked, this, &CMainDialog::OnStopWalk);
  connect(m_serverActivity, &CActivityLine::stopClicked, this, &CMainDialog::StopServerJobs);

  // Handlers, one per notification the dialog answers.
  connect(m_repository, &QTreeWidget::itemSelectionChanged, this, &CMainDialog::OnRepositorySelectionChanged);
  connect(m_activeServers, &QListWidget::itemSelectionChanged, this, &CMainDialog::OnActiveServerSelectionChanged);
  for (QCheckBox* b : {m_activeServersBox, m_brokerPingBox, m_pingBox, m_repositoryBox})
    connect(b, &QCheckBox::clicked, this, &CMainDialog::OnPollerBoxClicked);
  connect(m_runPause, &QPushButton::clicked, this, &CMainDialog::OnRunPause);
  connect(m_useIiop, &QCheckBox::clicked, this, &CMainDialog::OnUseIiopClicked);
  connect(m_host->lineEdit(), &QLineEdit::textEdited, this, &CMainDialog::OnHostOrPortTyped);
  connect(m_port->lineEdit(), &QLineEdit::textEdited, this, &CMainDialog::OnHostOrPortTyped);
  connect(m_host, &QComboBox::currentTextChanged, this, &CMainDialog::OnHostOrPortChanged);
  connect(m_port, &QComboBox::currentTextChanged, this, &CMainDialog::OnHostOrPortChanged);
  connect(m_host, &QComboBox::activated, this, &CMainDialog::OnHostChosen);
  connect(m_port, &QComboBox::activated, this, &CMainDialog::OnPortChosen);
  connect(m_anonymous, &QCheckBox::clicked, this, &CMainDialog::OnAnonymousLoginClicked);
  connect(m_translatePart, &QPushButton::clicked, this, [] {});
  connect(m_parts, &QTreeWidget::itemSelectionChanged, this, [this] { UpdateButtons(false); });
  connect(m_create, &QPushButton::clicked, this, &CMainDialog::OnCreate);
  connect(m_connect, &QPushButton::clicked, this, &CMainDialog::OnConnect);
  connect(m_disconnect, &QPushButton::clicked, this, &CMainDialog::OnDisconnect);
  connect(m_closeServer, &QPushButton::clicked, this, &CMainDialog::OnCloseServer);
  connect(m_projectsTree, &QTreeWidget::itemSelectionChanged, this, &CMainDialog::OnProjectSelectionChanged);
  connect(m_testFtp, &QPushButton::clicked, this, &CMainDialog::RunFtpTest);
  connect(m_deleteServer, &QPushButton::clicked, this, &CMainDialog::OnDeleteSelectedServer);
  m_ftpUser->installEventFilter(this);
  m_ftpPassword->installEventFilter(this);
  m_host->lineEdit()->installEventFilter(this);
  m_port->lineEdit()->installEventFilter(this);
  m_host->installEventFilter(this);
  m_port->installEventFilter(this);

  // The desktop gives a dialog no system menu of its own to extend, so the about box is
  // offered on the dialog's context menu and on F1.
  auto* about = new QShortcut(QKeySequence::HelpContents, this);
  connect(about, &QShortcut::activated, this, &CMainDialog::ShowAboutBox);
}

void CMainDialog::OnInitDialog() {
  setWindowIcon(ApplicationIcon());

  m_side->Run(CNetworkSide::kNaming,
              [](CNetworkSide& side) { side.Naming().Initialize(side.NamingArguments(), side.Panes()); });

  for (QWidget* w : std::initializer_list<QWidget*>{m_port, m_useIiop, m_activeServers, m_activeServersBox,
                                                    m_serverName, m_launchCommand, m_brokerPingBox,
                                                    m_deleteServer, m_create})
    w->setEnabled(false);

  CProfile& profile = m_services.profile;
  // The start writes the file once at most, and only what it changes.
  CProfile::DeferredSync oneWrite(profile);
  CProfile::SkippedEntries skipped;
  FillSorted(m_host, profile.LoadHosts(&skipped));
  QStringList ports;
  for (quint16 port : profile.LoadPorts(&skipped))
    ports << QString::number(port);
  FillSorted(m_port, ports);

  QString host = profile.GetProfileString(kOptions, QStringLiteral("Host"), QString(), &skipped);
  if (host.isEmpty()) {
    host = ComputerName();
    if (!host.isEmpty())
      profile.WriteProfileString(kOptions, QStringLiteral("Host"), host);
  }
  m_host->setEditText(host);
  // A remembered port that is not one shows as if none were remembered.
  const std::optional<quint16> remembered = profile.GetProfilePort(kOptions, QStringLiteral("OrbixPort"), &skipped);
  const int port = remembered ? int(*remembered) : kDefaultPort;
  if (!remembered)
    profile.WriteProfileInt(kOptions, QStringLiteral("OrbixPort"), port);
  m_port->setEditText(QString::number(port));

  m_useIiop->setChecked(profile.GetProfileInt(kOptions, QStringLiteral("UseIIOPProtocol"), 1, &skipped) != 0);
  const bool anonymous = profile.GetProfileInt(kOptions, QStringLiteral("FtpAnonymousLogin"), 1, &skipped) != 0;
  m_anonymous->setChecked(anonymous);
  m_ftpUser->setText(profile.GetProfileString(kOptions, QStringLiteral("FtpUsername"), QString(), &skipped));
  if (const QString problems = profile.DescribeProblems(skipped); !problems.isEmpty())
    AppendStatus(problems);
  LoadPassword();
  m_ftpUser->setEnabled(!anonymous);
  m_ftpPassword->setEnabled(!anonymous);

  for (QCheckBox* b : {m_repositoryBox, m_pingBox, m_activeServersBox, m_brokerPingBox})
    b->setChecked(true);

  ClearRows(*m_parts);
  ClearRows(*m_assemblies);
  m_projects.clear();

  UpdateButtons(false);
  RefreshProjects();

  const QStringList columns{QStringLiteral("Bin"), QStringLiteral("Name"), QStringLiteral("Part Number"),
                            QStringLiteral("Revision")};
  for (QTreeWidget* list : {m_parts, m_assemblies}) {
    list->setColumnCount(columns.size());
    list->setHeaderLabels(columns);
    for (int c = 0; c < columns.size(); ++c)
      list->headerItem()->setTextAlignment(c, Qt::AlignLeft | Qt::AlignVCenter);
    list->header()->setStretchLastSection(false);
    AutoSizeColumns(*list);
  }

  RememberPort(kDefaultPort);
  RememberPort(kSecondPort);
}

void CMainDialog::LoadPassword() {
  QString password;
  const CSecretStore::Status status = m_services.secrets.Read(kPasswordKey, password);
  switch (status) {
  case CSecretStore::Status::Ok:
    m_ftpPassword->setText(password);
    m_storedPassword = password;
    break;
  case CSecretStore::Status::NotFound:
    break;
  case CSecretStore::Status::Unavailable:
  case CSecretStore::Status::Declined:
    m_passwordRemembered = false;
    SayPasswordNotRemembered(status);
    break;
  }
}

void CMainDialog::OfferPassword(const QString& password) {
  if (!m_passwordRemembered || password.isEmpty() || password == m_storedPassword)
    return;
  m_storedPassword = password;
  QPointer<CMainDialog> self(this);
  m_services.secrets.Write(kPasswordKey, password, [self](CSecretStore::Status status) {
    if (!self || status == CSecretStore::Status::Ok)
      return;
    self->m_passwordRemembered = false;
    self->SayPasswordNotRemembered(status);
  });
}

void CMainDialog::SayPasswordNotRemembered(CSecretStore::Status status) {
  if (m_saidPasswordNotRemembered)
    return;
  m_saidPasswordNotRemembered = true;
  AppendStatus(status == CSecretStore::Status::Declined
                   ? QStringLiteral("Access to the secret store was declined; the FTP password will not be remembered.")
                   : QStringLiteral("No secret store is available; the FTP password will not be remembered."));
}

void CMainDialog::AppendStatus(const QString& text, bool newLine) { m_statusPane->AppendLog(text, newLine); }

void CMainDialog::AppendError(const QString& text, bool newLine) { m_errorPane->AppendLog(text, newLine); }

void CMainDialog::UpdateButtons(bool busy) {
  // While the server thread works, Disconnect stays at hand: it stops what runs.
  const bool serverBusy = m_side && m_side->Busy(CNetworkSide::kServer);
  if (busy || serverBusy) {
    for (QPushButton* b : {m_connect, m_closeServer, m_testFtp, m_translatePart})
      b->setEnabled(false);
    m_disconnect->setEnabled(m_connected || serverBusy);
    return;
  }
  m_connect->setEnabled(!m_selectedServer.isEmpty() && !m_connected);
  m_disconnect->setEnabled(m_connected);
  m_closeServer->setEnabled(m_connected);
  m_testFtp->setEnabled(m_connected);
  m_translatePart->setEnabled(!m_parts->selectedItems().isEmpty());
}

QString CMainDialog::GetHostText() const { return m_host->currentText(); }

int CMainDialog::GetPortValue() const { return LeadingInteger(m_port->currentText()); }

void CMainDialog::GetFtpSettings(bool& anonymous, QString& user, QString& password) const {
  anonymous = m_anonymous->isChecked();
  user = m_ftpUser->text();
  password = m_ftpPassword->text();
}

void CMainDialog::SetIpAddressText(const QString& text) { m_ipAddress->setText(text); }

void CMainDialog::ShowEchoTime(double seconds) { m_pingResult->setText(FormatEchoTime(seconds)); }

void CMainDialog::ShowServerInformation() {
  for (QWidget* w : std::initializer_list<QWidget*>{m_repository, m_activeServers, m_create, m_deleteServer})
    w->setEnabled(false);
  if (m_selectedServer.isEmpty()) {
    m_serverLabel->setText(QStringLiteral("(No server selected)"));
    m_serverInfo->clear();
  } else {
    m_serverLabel->setText(m_selectedServer + QLatin1Char(':'));
    m_serverInfo->setPlainText(QStringLiteral("Getting server information..."));
    QString information;
    if (GetServerInformation(GetHostText(), m_selectedServer, information))
      m_serverInfo->setPlainText(information);
    else
      m_serverInfo->clear();
    const int slash = m_selectedServer.lastIndexOf(QLatin1Char('/'));
    m_serverName->setText(m_selectedServer.left(slash + 1) + QStringLiteral("TempServer"));
    QString launch;
    if (GetServerLaunchCommand(GetHostText(), m_selectedServer, launch))
      m_launchCommand->setText(launch);
    else
      m_launchCommand->clear();
  }
  m_repository->setEnabled(true);
}

void CMainDialog::OnRepositorySelectionChanged() {
  m_activeServers->clearSelection();
  m_selectedServer.clear();
  UpdateButtons(false);
  QTreeWidgetItem* item = SelectedRepositoryItem();
  if (!CNamingTree::IsServerItem(item))
    return;
  m_selectedServer = CNamingTree::PathText(item);
  UpdateButtons(false);
  ShowServerInformation();
}

void CMainDialog::OnActiveServerSelectionChanged() {
  m_repository->clearSelection();
  m_selectedServer.clear();
  UpdateButtons(false);
  const QList<QListWidgetItem*> selected = m_activeServers->selectedItems();
  if (selected.isEmpty())
    return;
  m_selectedServer = selected.first()->text();
  UpdateButtons(false);
  ShowServerInformation();
}

void CMainDialog::RememberHost(const QString& host) {
  m_services.profile.WriteProfileString(kOptions, QStringLiteral("Host"), host);
  if (m_host->findText(host, Qt::MatchFixedString) >= 0)
    return;
  InsertSorted(m_host, host);
  m_services.profile.AddHost(host);
}

void CMainDialog::RememberPort(int port) {
  m_services.profile.WriteProfileInt(kOptions, QStringLiteral("OrbixPort"), port);
  const QString text = QString::number(port);
  if (m_port->findText(text, Qt::MatchFixedString) >= 0)
    return;
  InsertSorted(m_port, text);
  m_services.profile.AddPort(port);
}

void CMainDialog::OnHostChosen(int index) { RememberHost(m_host->itemText(index)); }

void CMainDialog::OnPortChosen(int index) { RememberPort(LeadingInteger(m_port->itemText(index))); }

void CMainDialog::OnUseIiopClicked() {
  m_services.profile.WriteProfileInt(kOptions, QStringLiteral("UseIIOPProtocol"), m_useIiop->isChecked() ? 1 : 0);
}

void CMainDialog::OnAnonymousLoginClicked() {
  bool anonymous = false;
  QString user, password;
  GetFtpSettings(anonymous, user, password);
  m_ftpUser->setEnabled(!anonymous);
  m_ftpPassword->setEnabled(!anonymous);
  UpdateButtons(false);
  m_services.profile.WriteProfileInt(kOptions, QStringLiteral("FtpAnonymousLogin"), anonymous ? 1 : 0);
}

void CMainDialog::OnCreate() {
  CreateServer(GetHostText(), m_serverName->text(), m_launchCommand->text());
}

void CMainDialog::OnDeleteSelectedServer() {
  if (m_selectedServer.isEmpty())
    return;
  const auto answer = QMessageBox::question(
      this, windowTitle(), QStringLiteral("Are you sure you want to delete Orbix server '%1'?").arg(m_selectedServer),
      QMessageBox::Yes | QMessageBox::No);
  if (answer == QMessageBox::Yes)
    DeleteServer(GetHostText(), m_selectedServer);
}

void CMainDialog::ShowAboutBox() {
  CAboutDialog about(this);
  about.exec();
}

void CMainDialog::contextMenuEvent(QContextMenuEvent* event) {
  QMenu menu(this);
  menu.addAction(QStringLiteral("&About Pelldrin..."), this, &CMainDialog::ShowAboutBox);
  menu.exec(event->globalPos());
}

void CMainDialog::OnEnter(QObject* watched) {
  if (watched == m_host || watched == m_host->lineEdit()) {
    ApplyHostNow();
    return;
  }
  if (auto* button = qobject_cast<QPushButton*>(focusWidget()); button && button->isEnabled())
    button->click();
}

void CMainDialog::ApplyHostNow() {
  m_timerRestart.stop();
  RestartPollers();
  if (!m_running)
    return;
  if (m_pingBox->isChecked())
    OnPingTick();
  if (m_repositoryBox->isChecked())
    OnRepositoryTick();
}

void CMainDialog::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
  case Qt::Key_Return:
  case Qt::Key_Enter:
    OnEnter(focusWidget());
    return;
  case Qt::Key_Escape:
    // The window closes by its close button or the desktop's shortcut, never by a key
    // that is easily pressed by mistake.
    return;
  default:
    QDialog::keyPressEvent(event);
  }
}

bool CMainDialog::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::FocusOut) {
    // The password is not offered to the secret store here: a store may answer with a
    // prompt of its own, which only a deliberate action (a test that used it) justifies.
    if (watched == m_ftpUser)
      m_services.profile.WriteProfileString(kOptions, QStringLiteral("FtpUsername"), m_ftpUser->text());
  }
  // An editable combo box keeps Enter and Escape to itself; here Enter applies the host.
  if (event->type() == QEvent::KeyPress && watched != m_ftpUser && watched != m_ftpPassword) {
    auto* key = static_cast<QKeyEvent*>(event);
    const bool popupOpen = (watched == m_host || watched == m_host->lineEdit()) ? m_host->view()->isVisible()
                                                                                 : m_port->view()->isVisible();
    if (!popupOpen && (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter)) {
      OnEnter(watched);
      return true;
    }
    if (!popupOpen && key->key() == Qt::Key_Escape)
      return true;
  }
  return QDialog::eventFilter(watched, event);
}

void CMainDialog::RefreshProjects() {
  if (!m_connected) {
    ShowProjects(false, {});
    return;
  }
  RunServerJob(QStringLiteral("Listing the projects"), [this](CNetworkSide& side) {
    QStringList names;
    const bool listed = side.Panel().GetProjectsInDataInstallation(names);
    side.Post([this, listed, names] { ShowProjects(listed, names); });
  });
}

void CMainDialog::ShowProjects(bool listed, const QStringList& names) {
  const QSignalBlocker quiet(m_projectsTree);
  if (!m_connected) {
    m_projectsTree->setEnabled(false);
    m_projectsTree->clear();
    ClearRows(*m_parts);
    ClearRows(*m_assemblies);
    m_projects.clear();
    return;
  }
  m_projectsTree->clear();
  if (listed) {
    QList<QTreeWidgetItem*> items;
    for (const QString& name : names) {
      auto* item = new QTreeWidgetItem(QStringList{name});
      item->setData(0, Qt::UserRole, kProjectItem);
      item->setIcon(0, ProjectTreeImage(0));
      items << item;
    }
    m_projectsTree->addTopLevelItems(items);
  }
  m_projectsTree->setEnabled(true);
}

void CMainDialog::RunServerJob(const QString& what, CNetworkSide::Job job, std::function<void(bool)> done) {
  m_side->Run(CNetworkSide::kServer, std::move(job), [this, what, done](const CNetworkSide::JobEnd& end) {
    OnServerJobEnded(what, end);
    if (done)
      done(end.stopped);
  });
  m_serverActivity->Begin(what);
  UpdateButtons(false);
}

void CMainDialog::OnServerJobEnded(const QString& what, const CNetworkSide::JobEnd& end) {
  if (end.stopped)
    AppendStatus(QStringLiteral("Stopped: %1 (after %2 s).").arg(what).arg(end.elapsed.count() / 1000.0, 0, 'f', 1));
  ReportJobFailure(what, end);
  if (!m_side->Busy(CNetworkSide::kServer))
    m_serverActivity->End();
  UpdateButtons(false);
}

void CMainDialog::ReportJobFailure(const QString& what, const CNetworkSide::JobEnd& end) {
  if (!end.failure.empty())
    AppendError(QStringLiteral("%1 ended with an internal error: %2").arg(what, QString::fromStdString(end.failure)));
}

void CMainDialog::StopServerJobs() { m_side->Stop(CNetworkSide::kServer); }

void CMainDialog::OnConnect() {
  m_repository->setEnabled(false);
  m_activeServers->setEnabled(false);
  UpdateButtons(true);
  const QString host = GetHostText();
  const QString server = m_selectedServer.mid(m_selectedServer.lastIndexOf(QLatin1Char('/')) + 1);
  RunServerJob(QStringLiteral("Connecting to '%1' on '%2'").arg(PrintableText(server), EchoText(host)),
               [this, host, server](CNetworkSide& side) {
    ArgumentVector& arguments = side.ServerArguments();
    const bool connected = side.Panel().ConnectVarnexServer(arguments.GetCount(), arguments.GetItems(), host, server);
    QStringList projects;
    const bool listed = connected && side.Panel().GetProjectsInDataInstallation(projects);
    side.Post([this, connected, listed, projects] { OnConnected(connected, listed, projects); });
  }, [this](bool) { m_repository->setEnabled(true); });
}

void CMainDialog::OnConnected(bool connected, bool listed, const QStringList& projects) {
  m_connected = connected;
  UpdateButtons(false);
  ShowProjects(listed, projects);
}

void CMainDialog::OnDisconnect() {
  m_exitOnDisconnect = false;
  // Whatever the server thread is doing (a connect, a listing, a command wait) stops first,
  // and what it still had to say about the connection is of no use any more.
  StopServerJobs();
  m_side->Advance(CNetworkSide::kServer);
  RunServerJob(QStringLiteral("Disconnecting"), [](CNetworkSide& side) { side.Panel().DisconnectVarnexServer(false); },
               [this](bool) {
                 m_connected = false;
                 UpdateButtons(false);
                 ShowProjects(false, {});
               });
}

void CMainDialog::OnCloseServer() {
  m_exitOnDisconnect = true;
  UpdateButtons(true);
  StopServerJobs();
  m_side->Advance(CNetworkSide::kServer);
  RunServerJob(QStringLiteral("Closing the server"), [](CNetworkSide& side) { side.Panel().DisconnectVarnexServer(true); },
               [this](bool) {
                 m_exitOnDisconnect = false;
                 m_connected = false;
                 UpdateButtons(false);
                 ShowProjects(false, {});
               });
}

void CMainDialog::ClearRows(QTreeWidget& list) {
  list.clear();
  m_cellWidths.erase(&list);
}

void CMainDialog::ShowRows(QTreeWidget& list, const ItemRowArray& rows) {
  ClearRows(list);
  AppendRows(list, rows);
  AutoSizeColumns(list);
}

void CMainDialog::AppendRows(QTreeWidget& list, const ItemRowArray& rows) {
  QList<QTreeWidgetItem*> items;
  items.reserve(rows.size());
  // Each cell is measured once, as it arrives, so sizing the columns of a large listing
  // never measures all of it again.
  std::vector<int>& widths = m_cellWidths[&list];
  widths.resize(4, 0);
  const QFontMetrics metrics(list.font());
  for (const ItemRow& row : rows) {
    // A bin of "*" stands for no bin: such rows are counted but not shown.
    if (row.bin == QStringLiteral("*"))
      continue;
    const QStringList cells{row.bin, row.name, row.partNumber, row.revision};
    for (int c = 0; c < 4; ++c)
      widths[c] = std::max(widths[c], metrics.horizontalAdvance(cells[c]));
    items << new QTreeWidgetItem(cells);
  }
  list.addTopLevelItems(items);
}

qsizetype CMainDialog::ShownRowCount(const ItemRowArray& rows) {
  return std::count_if(rows.begin(), rows.end(), [](const ItemRow& r) { return r.bin != QStringLiteral("*"); });
}

bool CMainDialog::IsSelectedItem(const QString& project, const QString& name, bool library) const {
  const QList<QTreeWidgetItem*> selected = m_projectsTree->selectedItems();
  if (selected.isEmpty() || !selected.first()->parent())
    return false;
  const QTreeWidgetItem* item = selected.first();
  const int kind = item->data(0, Qt::UserRole).toInt() & ~0xFFFF;
  return item->text(0) == name && item->parent()->text(0) == project && (kind == kLibraryItem) == library;
}

void CMainDialog::OnProjectSelectionChanged() {
  ClearRows(*m_parts);
  ClearRows(*m_assemblies);
  const QList<QTreeWidgetItem*> selected = m_projectsTree->selectedItems();
  QTreeWidgetItem* item = selected.isEmpty() ? nullptr : selected.first();
  if (!item)
    return;
  const int data = item->data(0, Qt::UserRole).toInt();
  const int kind = data & ~0xFFFF;
  const bool loaded = (data & kLoadedFlag) != 0;

  if (kind == kProjectItem) {
    if (loaded) {
      item->setExpanded(true);
      return;
    }
    m_projectsTree->setEnabled(false);
    const QString project = item->text(0);
    RunServerJob(QStringLiteral("Opening project '%1'").arg(project), [this, project](CNetworkSide& side) {
      QStringList modelFiles, libraries;
      const bool modelFilesListed = side.Panel().GetModelFilesInProject(project, modelFiles);
      const bool librariesListed = side.Panel().GetLibrariesInProject(project, libraries);
      side.Post([=, this] { OnProjectOpened(project, modelFilesListed, modelFiles, librariesListed, libraries); });
    }, [this](bool) { m_projectsTree->setEnabled(true); });
    return;
  }

  const QString project = item->parent() ? item->parent()->text(0) : QString();
  ModelFileRecord record;
  record.name = item->text(0);
  record.library = kind == kLibraryItem;
  if (loaded) {
    auto cached = std::find_if(m_projects.begin(), m_projects.end(),
                               [&](const ProjectRecord& p) { return p.name == project; });
    if (cached != m_projects.end()) {
      auto found = std::find_if(cached->modelFiles.begin(), cached->modelFiles.end(), [&](const ModelFileRecord& r) {
        return r.name == record.name && r.library == record.library;
      });
      if (found != cached->modelFiles.end())
        record = *found;
    }
    ShowRows(*m_parts, record.parts);
    ShowRows(*m_assemblies, record.assemblies);
    return;
  }

  m_projectsTree->setEnabled(false);
  const QString what = record.library ? QStringLiteral("Reading library '%1' of '%2'").arg(record.name, project)
                                      : QStringLiteral("Reading model file '%1' of '%2'").arg(record.name, project);
  RunServerJob(what, [this, project, record](CNetworkSide& side) mutable {
    const QString name = record.name;
    const bool library = record.library;
    CServerPanel& panel = side.Panel();
    // The rows show as they arrive; the whole record follows when the listing ends.
    panel.SetRowsProgress([this, &side, project, name, library](bool parts, const ItemRowArray& batch) {
      side.Post([=, this] { OnRowsArrived(project, name, library, parts, batch); });
    });
    bool fetched = false;
    if (record.library) {
      const bool parts = panel.GetPartsInLibrary(project, record.name, record.parts);
      const bool assemblies = panel.GetAssembliesInLibrary(project, record.name, record.assemblies);
      fetched = parts || assemblies;
    } else {
      fetched = panel.GetItemsInModelFile(project, record.name, record.parts, record.assemblies);
    }
    panel.SetRowsProgress({});
    side.Post([this, project, record, fetched] { OnItemsFetched(project, record, fetched); });
  }, [this](bool) { m_projectsTree->setEnabled(true); });
}

void CMainDialog::OnProjectOpened(const QString& project, bool modelFilesListed, const QStringList& modelFiles,
                                  bool librariesListed, const QStringList& libraries) {
  QTreeWidgetItem* item = nullptr;
  for (int i = 0; i < m_projectsTree->topLevelItemCount() && !item; ++i)
    if (m_projectsTree->topLevelItem(i)->text(0) == project)
      item = m_projectsTree->topLevelItem(i);
  if (!item)
    return;
  const int data = item->data(0, Qt::UserRole).toInt();
  if (data & kLoadedFlag)
    return;
  auto addChildren = [&](const QStringList& names, int kind, int image) {
    for (const QString& name : names) {
      auto* child = new QTreeWidgetItem(QStringList{name});
      child->setData(0, Qt::UserRole, kind);
      child->setIcon(0, ProjectTreeImage(image));
      item->addChild(child);
    }
  };
  if (modelFilesListed)
    addChildren(modelFiles, kModelFileItem, 1);
  if (librariesListed)
    addChildren(libraries, kLibraryItem, 2);
  // A project whose listings all failed is asked again on its next selection.
  if (modelFilesListed || librariesListed)
    item->setData(0, Qt::UserRole, data | kLoadedFlag);
  item->setExpanded(true);
}

void CMainDialog::OnRowsArrived(const QString& project, const QString& name, bool library, bool parts,
                                const ItemRowArray& rows) {
  if (!IsSelectedItem(project, name, library))
    return;
  QTreeWidget& list = parts ? *m_parts : *m_assemblies;
  AppendRows(list, rows);
  AutoSizeColumns(list);
  m_serverActivity->SetProgress(
      QStringLiteral("%1 parts, %2 assemblies").arg(m_parts->topLevelItemCount()).arg(m_assemblies->topLevelItemCount()));
}

void CMainDialog::OnItemsFetched(const QString& project, const ModelFileRecord& record, bool fetched) {
  // Only what the server answered is kept; a failed listing is asked again next time.
  if (fetched) {
    auto cached = std::find_if(m_projects.begin(), m_projects.end(),
                               [&](const ProjectRecord& p) { return p.name == project; });
    if (cached == m_projects.end()) {
      m_projects.push_back(ProjectRecord{project, {}});
      cached = m_projects.end() - 1;
    }
    cached->modelFiles.push_back(record);
    for (int i = 0; i < m_projectsTree->topLevelItemCount(); ++i) {
      QTreeWidgetItem* p = m_projectsTree->topLevelItem(i);
      if (p->text(0) != project)
        continue;
      for (int c = 0; c < p->childCount(); ++c) {
        QTreeWidgetItem* child = p->child(c);
        const int data = child->data(0, Qt::UserRole).toInt();
        if (child->text(0) == record.name && ((data & ~0xFFFF) == kLibraryItem) == record.library)
          child->setData(0, Qt::UserRole, data | kLoadedFlag);
      }
    }
  }
  if (!IsSelectedItem(project, record.name, record.library))
    return;
  // What streamed in is already shown; only a list that differs is filled anew.
  if (m_parts->topLevelItemCount() != ShownRowCount(record.parts))
    ShowRows(*m_parts, record.parts);
  if (m_assemblies->topLevelItemCount() != ShownRowCount(record.assemblies))
    ShowRows(*m_assemblies, record.assemblies);
}

void CMainDialog::RunFtpTest() {
  bool anonymous = false;
  QString user, password;
  GetFtpSettings(anonymous, user, password);
  const QString host = GetHostText();
  const int port = FtpPort();
  FtpConnectionFactory factory = m_services.ftp;
  RunServerJob(QStringLiteral("FTP test with '%1'").arg(EchoText(host)),
               [this, factory, host, port, anonymous, user, password](CNetworkSide& side) {
    std::unique_ptr<CFtpConnection> connection = factory ? factory() : MakeCurlFtpConnection();
    CLoginWatch watched(*connection);
    CFtpTest test(side.Panes(), watched);
    test.Run(host, port, anonymous, user, password,
             [&side](QString& directory) { return side.Panel().GetScratchFileDirectory(directory); });
    // The server took the password: now it is worth remembering, and asking the store is
    // the answer to what the user just did.
    if (watched.LoggedIn() && !anonymous && !CNetworkSide::StopRequested())
      side.Post([this, password] { OfferPassword(password); });
  });
}

void CMainDialog::AutoSizeColumns(QTreeWidget& list) {
  const int columns = list.columnCount();
  if (columns == 0)
    return;
  const QFontMetrics metrics(list.font());
  const std::vector<int>& cells = m_cellWidths[&list];
  std::vector<int> widths(columns, 1);
  int total = 0;
  for (int c = 0; c < columns; ++c) {
    const QString title = list.headerItem() ? list.headerItem()->text(c).left(256) : QString();
    int width = list.headerItem() ? metrics.horizontalAdvance(title) / 2 : 1;
    // The widest cell of the column, as measured when the rows were added.
    if (c < static_cast<int>(cells.size()) && list.topLevelItemCount() > 0)
      width = std::max(width, cells[c]);
    widths[c] = width;
    total += width;
  }
  if (total <= 0)
    return;
  // The frame's inside, not the viewport: before the first show the viewport has no size yet.
  const int available = list.contentsRect().width();
  int used = 0;
  for (int c = 0; c + 1 < columns; ++c) {
    const int w = (available * widths[c] + total / 2) / total;
    list.setColumnWidth(c, w);
    used += w;
  }
  list.setColumnWidth(columns - 1, available - used);
}

// Pollers and timers.

void CMainDialog::RestartPollers() {
  const std::pair<QCheckBox*, QTimer*> pollers[] = {{m_pingBox, &m_timerPing},
                                                   {m_brokerPingBox, &m_timerBrokerPing},
                                                   {m_activeServersBox, &m_timerActiveServers},
                                                   {m_repositoryBox, &m_timerRepository}};
  for (const auto& [box, timer] : pollers) {
    if (box->isChecked() && m_running) {
      if (!timer->isActive())
        timer->start();
    } else {
      timer->stop();
    }
  }
}

void CMainDialog::StopPollers() {
  for (QTimer* timer : {&m_timerPing, &m_timerBrokerPing, &m_timerActiveServers, &m_timerRepository})
    timer->stop();
}

void CMainDialog::OnRunPause() {
  if (m_running) {
    m_running = false;
    StopPollers();
    m_runPause->setText(QStringLiteral("Run!"));
    return;
  }
  m_running = true;
  RestartPollers();
  m_runPause->setText(QStringLiteral("Pause"));
}

void CMainDialog::OnPollerBoxClicked() {
  setFocus();
  RestartPollers();
}

void CMainDialog::OnHostOrPortTyped() {
  StopPollers();
  // The ping and the walk of the old host are of no use any more.
  m_side->Stop(CNetworkSide::kPing);
  m_side->Stop(CNetworkSide::kNaming);
  m_timerRestart.start();
}

void CMainDialog::OnHostOrPortChanged() {
  // Whatever answers for the text before is of another generation from now on.
  m_side->Advance(CNetworkSide::kPing);
  m_side->Advance(CNetworkSide::kNaming);
}

void CMainDialog::OnRestartTimer() {
  RestartPollers();
  m_timerRestart.stop();
}

void CMainDialog::AdvanceSpinner(int controlId) {
  auto* box = FindControl<QCheckBox>(this, controlId);
  if (!box)
    return;
  const QStringList& texts = SpinnerTexts();
  const qsizetype at = texts.indexOf(box->text());
  box->setText(at < 0 ? texts.first() : texts[(at + 1) % texts.size()]);
}

void CMainDialog::OnPingTick() {
  // A ping still waiting is not queued behind itself.
  if (m_side->Busy(CNetworkSide::kPing))
    return;
  const QString host = GetHostText();
  const bool sameHost = host == m_pingMemory.lastHost;
  if (sameHost && !m_pingBackoff.Due(std::chrono::steady_clock::now()))
    return;
  if (!sameHost) {
    m_ipAddress->setText(QStringLiteral("resolving address..."));
    ShowEchoTime(-1.0);
    m_pingBackoff.Reset();
  }
  // A failure that lasts was written when it began; the retries keep quiet.
  const bool quiet = sameHost && m_pingBackoff.Failing();
  m_pingActivity->Begin(QStringLiteral("Pinging '%1'").arg(EchoText(host)));
  m_side->Run(
      CNetworkSide::kPing,
      [this, host, quiet](CNetworkSide& side) {
        CQuietSink sink(side.Panes(), quiet);
        double seconds = 0.0;
        QString address;
        const bool ok = side.Pinger().PingHost(host, seconds, address, sink);
        if (!CNetworkSide::StopRequested())
          side.Post([=, this] { OnPingDone(host, ok, seconds, address); });
      },
      [this](const CNetworkSide::JobEnd& end) {
        m_pingActivity->End();
        ReportJobFailure(QStringLiteral("The ping"), end);
      });
}

void CMainDialog::OnPingDone(const QString& host, bool ok, double seconds, const QString& address) {
  // A ping for a host that is no longer in the field tells nothing.
  if (host != GetHostText())
    return;
  AdvanceSpinner(1021);
  const bool newHost = host != m_pingMemory.lastHost;
  if (ok) {
    ShowEchoTime(seconds);
    if (newHost)
      RememberHost(host);
    if (m_pingBackoff.Succeeded())
      AppendStatus(QStringLiteral("Host '%1' answers echo again (%2).").arg(EchoText(host), Clock()));
  } else {
    ShowEchoTime(-1.0);
    if (m_pingBackoff.Failed(std::chrono::steady_clock::now()))
      AppendError(QStringLiteral("Ping of host '%1' failed at %2; trying again while the host stays.")
                      .arg(EchoText(host), Clock()));
  }
  // A new host always shows its own address, even one equal to the last host's; the
  // field would otherwise keep "resolving address..." for it.
  if (address != m_pingMemory.lastAddress || newHost) {
    m_ipAddress->setText(address);
    m_pingMemory.lastAddress = address;
  }
  m_pingMemory.lastHost = host;
}

void CMainDialog::OnStopPing() {
  // Stopping a poller's wait pauses that poller; its box starts it again.
  m_pingBox->setChecked(false);
  RestartPollers();
  m_side->Stop(CNetworkSide::kPing);
}

void CMainDialog::OnStopWalk() {
  m_repositoryBox->setChecked(false);
  RestartPollers();
  m_side->Stop(CNetworkSide::kNaming);
}

void CMainDialog::OnRepositoryTick() {
  // A walk still going on is not queued behind itself.
  if (m_walking)
    return;
  const QString host = GetHostText();
  const int port = GetPortValue();
  const bool changed = host != m_repositoryMemory.lastHost || port != m_repositoryMemory.lastPort;
  if (changed) {
    m_namingTree->ClearRepositoryTree();
    m_namingBackoff.Reset();
  } else if (!m_namingBackoff.Due(std::chrono::steady_clock::now())) {
    return;
  }
  m_repositoryMemory.lastHost = host;
  m_repositoryMemory.lastPort = port;
  m_walkedServers = 0;
  m_namingActivity->Begin(QStringLiteral("Listing the naming service"));
  m_walking = true;
  m_side->Run(
      CNetworkSide::kNaming,
      [this](CNetworkSide& side) {
        const NamingWalkResult result = WalkNaming(
            side.Naming(), side.Panes(), std::chrono::steady_clock::now() + kWalkBound,
            [] { return CNetworkSide::StopRequested(); },
            [this, &side](const NamingPath& path, const NamingListing& listing) {
              side.Post([this, path, listing] {
                m_namingTree->ApplyListing(path, listing);
                m_walkedServers += static_cast<int>(listing.servers.size());
                m_namingActivity->SetProgress(QStringLiteral("%1 server bindings").arg(m_walkedServers));
              });
            },
            [this, &side](const NamingPath& path, const NamingListing& soFar) {
              side.Post([this, path, soFar] { m_namingTree->ApplyPartial(path, soFar); });
            });
        const bool rootListed = result.rootListed;
        if (!CNetworkSide::StopRequested())
          side.Post([this, rootListed] { OnWalkDone(rootListed); });
      },
      [this](const CNetworkSide::JobEnd& end) {
        m_walking = false;
        m_namingActivity->End();
        ReportJobFailure(QStringLiteral("The naming walk"), end);
      });
}

void CMainDialog::OnWalkDone(bool rootListed) {
  AdvanceSpinner(1023);
  if (!rootListed) {
    m_namingTree->ClearRepositoryTree();
    if (m_namingBackoff.Failed(std::chrono::steady_clock::now()))
      AppendError(QStringLiteral("The naming service could not be listed at %1; trying again.").arg(Clock()));
  } else if (m_namingBackoff.Succeeded()) {
    AppendStatus(QStringLiteral("The naming service answers again (%1).").arg(Clock()));
  }
  // A selected binding that left the service takes the selection with it.
  if (!m_selectedServer.isEmpty() && !CNamingTree::IsServerItem(SelectedRepositoryItem()))
    OnRepositorySelectionChanged();
}

QTreeWidgetItem* CMainDialog::SelectedRepositoryItem() const {
  const QList<QTreeWidgetItem*> selected = m_repository->selectedItems();
  return selected.isEmpty() ? nullptr : selected.first();
}
