#include "MainDialog.h"

#include "AboutDialog.h"
#include "ActivityLine.h"
#include "Artwork.h"
#include "ControlTips.h"
#include "DialogUnits.h"
#include "FluidArea.h"
#include "FtpTestRunner.h"
#include "HistoryPlot.h"
#include "LogPane.h"
#include "NamingTree.h"
#include "Profile.h"
#include "ServerInformation.h"
#include "ServerSteps.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QGroupBox>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPointer>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QShortcut>
#include <QSocketNotifier>
#include <QTimer>
#include <QToolButton>
#include <QTreeView>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <unistd.h>

namespace {

const QString kOptions = QStringLiteral("Options");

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

// Services this system does not provide; the dialog shows what their failure gives. The
// server information is gathered by the window itself (CServerInformation).
bool GetServerLaunchCommand(const QString&, const QString&, QString&) { return false; }
bool CreateServer(const QString&, const QString&, const QString&) { return false; }
bool DeleteServer(const QString&, const QString&) { return false; }

// A closing window lets a connected server go (unlock, disconnect) on the server thread as
// soon as the stopped server job has returned, without waiting for it: the window goes
// once the threads have had kClosingBound to end. The process end waits up to
// kClosingAfterStop for the stopped job (an FTP test's clean-up goes on for up to a second
// after its stop, by design), then up to kClosingGrace for the unlock and disconnect.
constexpr std::chrono::milliseconds kClosingAfterStop{5000};
constexpr std::chrono::milliseconds kClosingGrace{500};
constexpr std::chrono::milliseconds kClosingBound{300};

}  // namespace

CMainDialog::CMainDialog(DialogServices services, QWidget* parent)
    : QDialog(parent), m_services(services) {
  setObjectName(QStringLiteral("102"));
  setWindowTitle(QStringLiteral("Pelldrin Utility"));
  setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
  CreateControls();
  StartNetwork();
  CreateParts();
  ConnectControls();
  OnInitDialog();
}

CMainDialog::~CMainDialog() {
  // The tips ask the parts why a control is disabled: they go first.
  delete m_tips;
  m_tips = nullptr;
  CloseNetwork();
  // The parts go before the side they use; what is left is widgets.
  m_ftpTest.reset();
  m_information.reset();
  m_serverPane.reset();
  m_pollers.reset();
  m_side.reset();
}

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

void CMainDialog::CloseNetwork() {
  // Closing while connected lets the server go cleanly (unlocked, then the runtime's
  // disconnect) once the stopped server job has returned, as far as the server answers
  // within the grace; the server thread does it into the side it holds, and the process
  // end waits for it. Nothing the jobs post runs after this, so the parts may go.
  m_side->Close([](CNetworkSide& side) { LetHeldServerGo(side); }, kClosingGrace, kClosingBound, kClosingAfterStop);
}

void CMainDialog::DrainResults() { m_side->Drain(std::chrono::milliseconds(30)); }

bool CMainDialog::JobsIdle() const { return m_side->Idle(); }

void CMainDialog::CreateControls() {
  const CDialogUnits du(font());
  // Below the original layout, the plots of the echo times and of the naming walks, and one
  // line per network thread shows what it waits for. The layout's size is the window's
  // first size; the window may be resized: the controls sit in an area that grows with it
  // and scrolls when the window is smaller than the layout.
  const QSize layoutSize(du.X(617), du.Y(537));
  m_content = new CFluidArea(layoutSize);
  m_content->setObjectName(QStringLiteral("content"));
  m_scroll = m_content->MakeScrollArea(this);
  auto* frame = new QVBoxLayout(this);
  frame->setContentsMargins(0, 0, 0, 0);
  frame->addWidget(m_scroll);
  // On a screen smaller than the layout the window starts at the screen's size, and scrolls.
  QSize first = layoutSize;
  if (const QScreen* screen = QGuiApplication::primaryScreen())
    first = first.boundedTo(screen->availableGeometry().size());
  resize(first);
  QWidget* const area = m_content;

  // The extra width goes a third to the left column (the panes) and two thirds to the
  // right (the repository, the servers and the projects); the extra height is shared
  // between the panes, and on the right between the repository and the projects pane.
  constexpr double L = 1.0 / 3, R = 2.0 / 3;
  auto place = [&](QWidget* w, int id, int x, int y, int width, int height, Grow grow = {}) {
    if (id)
      w->setObjectName(QString::number(id));
    m_content->Place(w, du.ToPixels(x, y, width, height), grow);
  };
  auto label = [&](const QString& text, int x, int y, int width, int height, bool right, Grow grow = {}) {
    auto* l = new QLabel(text, area);
    l->setAlignment((right ? Qt::AlignRight : Qt::AlignLeft) | (height > 8 ? Qt::AlignVCenter : Qt::AlignTop));
    place(l, 0, x, y, width, height, grow);
    return l;
  };
  auto group = [&](const QString& title, int x, int y, int width, int height, Grow grow) {
    auto* g = new QGroupBox(title, area);
    place(g, 0, x, y, width, height, grow);
    g->lower();
  };
  auto button = [&](const QString& text, int id, int x, int y, int width, int height, Grow grow = {}) {
    auto* b = new QPushButton(text, area);
    b->setAutoDefault(false);
    b->setDefault(false);
    place(b, id, x, y, width, height, grow);
    return b;
  };
  auto box = [&](const QString& text, int id, int x, int y, int width, int height, Grow grow = {}) {
    auto* c = new QCheckBox(text, area);
    place(c, id, x, y, width, height, grow);
    return c;
  };
  auto edit = [&](int id, int x, int y, int width, int height, bool readOnly, Grow grow = {}) {
    auto* e = new QLineEdit(area);
    e->setReadOnly(readOnly);
    place(e, id, x, y, width, height, grow);
    return e;
  };
  // The parts and assemblies lists and the projects tree show models of the server pane's,
  // whose rows are all of one height: the views never ask for each row's size.
  auto listView = [&](int id, int x, int y, int width, int height, Grow grow) {
    auto* t = new QTreeView(area);
    t->setUniformRowHeights(true);
    t->setRootIsDecorated(false);
    t->setSelectionMode(QAbstractItemView::SingleSelection);
    t->setSelectionBehavior(QAbstractItemView::SelectRows);
    t->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    place(t, id, x, y, width, height, grow);
    return t;
  };
  auto treeStyle = [&](QTreeView* t, int id, int x, int y, int width, int height, Grow grow) {
    t->setHeaderHidden(true);
    t->setRootIsDecorated(true);
    t->setSelectionMode(QAbstractItemView::SingleSelection);
    place(t, id, x, y, width, height, grow);
  };
  auto treeView = [&](int id, int x, int y, int width, int height, Grow grow) {
    auto* t = new QTreeWidget(area);
    treeStyle(t, id, x, y, width, height, grow);
    return t;
  };
  auto modelTreeView = [&](int id, int x, int y, int width, int height, Grow grow) {
    auto* t = new QTreeView(area);
    t->setUniformRowHeights(true);
    treeStyle(t, id, x, y, width, height, grow);
    return t;
  };

  // Group boxes sit behind the controls they frame.
  group(QStringLiteral("Varnex Specific"), 225, 224, 385, 218, {L, R, 1.0 / 3, 2.0 / 3});
  group(QStringLiteral("Create New Server"), 225, 177, 385, 39, {L, R, 1.0 / 3, 0});
  group(QStringLiteral("FTP Setup"), 479, 7, 131, 89, {1, 0, 0, 0});

  label(QStringLiteral("Host:"), 7, 7, 21, 12, true);
  m_host = new QComboBox(area);
  m_host->setEditable(true);
  m_host->setInsertPolicy(QComboBox::NoInsert);
  place(m_host, 1000, 31, 7, 70, 12, {0, L / 2, 0, 0});
  label(QStringLiteral("Orbix Port:"), 105, 7, 40, 12, true, {L / 2, 0, 0, 0});
  m_port = new QComboBox(area);
  m_port->setEditable(true);
  m_port->setInsertPolicy(QComboBox::NoInsert);
  place(m_port, 1002, 149, 7, 66, 12, {L / 2, L / 2, 0, 0});

  m_useIiop = box(QStringLiteral("Use IIOP Orbix Communications"), 1030, 13, 27, 116, 12);
  m_runPause = button(QStringLiteral("Run!"), 1029, 154, 27, 61, 13, {L, 0, 0, 0});

  const Grow field{0, L, 0, 0}, fieldBox{L, 0, 0, 0};
  label(QStringLiteral("IP Address:"), 7, 50, 63, 12, true);
  m_ipAddress = edit(1005, 76, 50, 94, 12, true, field);
  label(QStringLiteral("Ping Results:"), 7, 68, 63, 12, true);
  m_pingResult = edit(1003, 76, 68, 94, 12, true, field);
  m_pingBox = box(QString(), 1021, 175, 68, 20, 12, fieldBox);
  label(QStringLiteral("Orbix Ping Results:"), 7, 86, 63, 12, true);
  m_brokerPingResult = edit(1004, 76, 86, 94, 12, true, field);
  m_brokerPingBox = box(QString(), 1022, 175, 86, 20, 12, fieldBox);

  label(QStringLiteral("Status Messages:"), 7, 101, 150, 8, false, field);
  m_reportButton = new QToolButton(area);
  m_reportButton->setObjectName(QStringLiteral("report"));
  m_reportButton->setText(QStringLiteral("Report"));
  m_reportButton->setPopupMode(QToolButton::InstantPopup);
  place(m_reportButton, 0, 165, 99, 50, 11, fieldBox);
  m_statusPane = new CLogPane(area);
  place(m_statusPane, 1017, 7, 111, 208, 156, {0, L, 0, 0.5});
  label(QStringLiteral("Error Messages:"), 7, 276, 208, 8, false, {0, L, 0.5, 0});
  m_errorPane = new CLogPane(area);
  place(m_errorPane, 1006, 7, 286, 208, 156, {0, L, 0.5, 0.5});

  // The repository and the active servers share the top row's extra width.
  label(QStringLiteral("Orbix Server Repository:"), 225, 7, 79, 8, false, {L, 0, 0, 0});
  m_repositoryBox = box(QString(), 1023, 323, 7, 20, 8, {L + R / 2, 0, 0, 0});
  m_repository = treeView(1001, 225, 17, 118, 79, {L, R / 2, 0, 1.0 / 3});
  label(QStringLiteral("Active Orbix Servers:"), 351, 7, 70, 8, false, {L + R / 2, 0, 0, 0});
  m_activeServersBox = box(QString(), 1024, 449, 7, 20, 8, {1, 0, 0, 0});
  m_activeServers = new QListWidget(area);
  m_activeServers->setSelectionMode(QAbstractItemView::SingleSelection);
  m_activeServers->setViewMode(QListView::ListMode);
  m_activeServers->setFlow(QListView::TopToBottom);
  m_activeServers->setWrapping(true);
  place(m_activeServers, 1009, 351, 17, 118, 79, {L + R / 2, R / 2, 0, 1.0 / 3});

  // The FTP setup keeps to the right edge.
  const Grow right{1, 0, 0, 0};
  m_anonymous = box(QStringLiteral("Anonymous login"), 1036, 488, 17, 89, 11, right);
  label(QStringLiteral("Username:"), 488, 36, 41, 12, true, right);
  m_ftpUser = edit(1037, 536, 36, 65, 12, false, right);
  label(QStringLiteral("Password:"), 488, 54, 41, 12, true, right);
  m_ftpPassword = edit(1038, 536, 54, 65, 12, false, right);
  m_ftpPassword->setEchoMode(QLineEdit::Password);
  m_testFtp = button(QStringLiteral("Test Connection"), 1039, 488, 73, 80, 13, right);
  m_deleteServer = button(QStringLiteral("Delete Selected Server"), 1051, 479, 98, 122, 13, {1, 0, 1.0 / 3, 0});
  m_deleteServer->setEnabled(false);

  // Below the top row everything on the right moves down by the row's extra height.
  const Grow wide{L, R, 1.0 / 3, 0}, below{L, 0, 1.0 / 3, 0};
  m_serverLabel = label(QStringLiteral("(No server selected)"), 225, 103, 244, 8, false, wide);
  m_serverLabel->setObjectName(QStringLiteral("1045"));
  m_serverInfo = new QPlainTextEdit(area);
  m_serverInfo->setReadOnly(true);
  place(m_serverInfo, 1044, 225, 113, 376, 60, wide);

  label(QStringLiteral("Server Name:"), 235, 185, 64, 12, true, below);
  m_serverName = edit(1048, 302, 185, 210, 12, false, wide);
  m_create = button(QStringLiteral("Create"), 1049, 521, 186, 80, 13, {1, 0, 1.0 / 3, 0});
  m_create->setEnabled(false);
  label(QStringLiteral("Launch Command:"), 235, 199, 64, 12, true, below);
  m_launchCommand = edit(1050, 302, 199, 210, 12, false, wide);

  m_connect = button(QStringLiteral("Connect to Selected Server"), 1010, 235, 237, 94, 13, below);
  m_disconnect = button(QStringLiteral("Disconnect Server"), 1012, 235, 257, 94, 13, below);
  m_closeServer = button(QStringLiteral("Close Varnex Server"), 1016, 235, 277, 94, 13, below);
  label(QStringLiteral("Projects / Containers In Connected Varnex Server:"), 235, 301, 133, 16, false,
        {L, R / 3, 1.0 / 3, 0})
      ->setWordWrap(true);
  m_projectsTree = modelTreeView(1014, 235, 319, 133, 114, {L, R / 3, 1.0 / 3, 2.0 / 3});
  m_projectsTree->setIconSize(QSize(16, 16));

  // The parts and the assemblies share the projects pane's height, and the rest of its width.
  const double lists = L + R / 3;
  m_partsTitle = label(QStringLiteral("Parts in Selected Model File:"), 376, 237, 225, 8, false, {lists, 2 * R / 3, 1.0 / 3, 0});
  m_parts = listView(1013, 376, 247, 225, 82, {lists, 2 * R / 3, 1.0 / 3, 1.0 / 3});
  m_translatePart = button(QStringLiteral("Translate Part"), 1047, 376, 332, 80, 13, {lists, 0, 2.0 / 3, 0});
  m_translatePart->setEnabled(false);
  m_assembliesTitle = label(QStringLiteral("Assemblies in Selected Model File:"), 376, 350, 225, 8, false,
        {lists, 2 * R / 3, 2.0 / 3, 0});
  m_assemblies = listView(1015, 376, 360, 225, 73, {lists, 2 * R / 3, 2.0 / 3, 1.0 / 3});

  // The plots keep their height, below the panes that take the extra height, and share
  // the extra width. Side by side they end where a 1024-pixel-wide screen does (with the
  // usual font), so that there both are seen at once.
  m_echoPlot = new CEchoPlot(area);
  m_echoPlot->setObjectName(QStringLiteral("echoPlot"));
  place(m_echoPlot, 0, 7, 450, 265, 64, {0, 0.5, 1, 0});
  m_walkPlot = new CWalkPlot(area);
  m_walkPlot->setObjectName(QStringLiteral("walkPlot"));
  place(m_walkPlot, 0, 279, 450, 265, 64, {0.5, 0.5, 1, 0});

  m_pingActivity = new CActivityLine(QStringLiteral("ping"), area);
  place(m_pingActivity, 0, 7, 520, 200, 13, {0, 1.0 / 3, 1, 0});
  m_namingActivity = new CActivityLine(QStringLiteral("naming"), area);
  place(m_namingActivity, 0, 212, 520, 190, 13, {1.0 / 3, 1.0 / 3, 1, 0});
  m_serverActivity = new CActivityLine(QStringLiteral("server"), area);
  place(m_serverActivity, 0, 407, 520, 203, 13, {2.0 / 3, 1.0 / 3, 1, 0});
}

void CMainDialog::CreateParts() {
  CPollers::Window window;
  window.hostText = [this] { return GetHostText(); };
  window.portValue = [this] { return GetPortValue(); };
  window.hostAnswered = [this](const QString& host) { RememberHost(host); };
  window.namingTreeRefreshed = [this] { OnNamingTreeRefreshed(); };
  window.echoEnded = [this](const QString& host, bool answered, double seconds) {
    m_echoPlot->AddEcho(host, answered, seconds);
  };
  window.walkEnded = [this](const QString& host, int port, const std::optional<CORBA::IT_ReferenceAddress>& service,
                            const WalkSample& walk) {
    m_walkPlot->AddWalk(host, port, walk);
    if (m_walkPlot->SetNamingService(service))
      AddHostTips();
  };
  const CPollers::Controls pollerControls{.pingResult = m_pingResult,
                                          .ipAddress = m_ipAddress,
                                          .repository = m_repository,
                                          .pingBox = m_pingBox,
                                          .brokerPingBox = m_brokerPingBox,
                                          .repositoryBox = m_repositoryBox,
                                          .activeServersBox = m_activeServersBox,
                                          .runPause = m_runPause,
                                          .pingActivity = m_pingActivity,
                                          .namingActivity = m_namingActivity};
  m_pollers = std::make_unique<CPollers>(pollerControls, std::move(window), *m_side, *this);
  const CServerPane::Controls paneControls{.repository = m_repository,
                                           .activeServers = m_activeServers,
                                           .parts = m_parts,
                                           .projects = m_projectsTree,
                                           .assemblies = m_assemblies,
                                           .activity = m_serverActivity,
                                           .partsTitle = m_partsTitle,
                                           .assembliesTitle = m_assembliesTitle};
  m_serverPane =
      std::make_unique<CServerPane>(paneControls, *m_side, *this, [this](bool busy) { UpdateButtons(busy); });
  m_ftpTest = std::make_unique<CFtpTestRunner>(*m_serverPane, m_services.secrets, m_services.ftp, *this);
  m_information = std::make_unique<CServerInformation>(*m_serverInfo, *m_side, *m_pollers, *m_serverPane);
}

void CMainDialog::ConnectControls() {
  CPollers* pollers = m_pollers.get();
  CServerPane* pane = m_serverPane.get();
  connect(m_pingActivity, &CActivityLine::stopClicked, pollers, &CPollers::OnStopPing);
  connect(m_namingActivity, &CActivityLine::stopClicked, pollers, &CPollers::OnStopWalk);
  connect(m_serverActivity, &CActivityLine::stopClicked, pane, &CServerPane::StopServerJobs);

  // Handlers, one per notification the dialog answers. What drives a part is connected
  // with the part as its receiver, so nothing reaches a part that has gone.
  connect(m_repository, &QTreeWidget::itemSelectionChanged, this, &CMainDialog::OnRepositorySelectionChanged);
  connect(m_activeServers, &QListWidget::itemSelectionChanged, this, &CMainDialog::OnActiveServerSelectionChanged);
  for (QCheckBox* b : {m_activeServersBox, m_brokerPingBox, m_pingBox, m_repositoryBox})
    connect(b, &QCheckBox::clicked, pollers, [this, pollers] {
      setFocus();
      pollers->RestartPollers();
    });
  connect(m_runPause, &QPushButton::clicked, pollers, &CPollers::OnRunPause);
  connect(m_useIiop, &QCheckBox::clicked, this, &CMainDialog::OnUseIiopClicked);
  connect(m_host->lineEdit(), &QLineEdit::textEdited, pollers, &CPollers::OnHostOrPortTyped);
  connect(m_port->lineEdit(), &QLineEdit::textEdited, pollers, &CPollers::OnHostOrPortTyped);
  connect(m_host, &QComboBox::currentTextChanged, pollers, &CPollers::OnHostOrPortChanged);
  connect(m_port, &QComboBox::currentTextChanged, pollers, &CPollers::OnHostOrPortChanged);
  // The plots show the host and the naming service in the fields: another starts anew.
  for (QComboBox* field : {m_host, m_port})
    connect(field, &QComboBox::currentTextChanged, this, [this] {
      m_echoPlot->SetHost(GetHostText());
      m_walkPlot->SetService(GetHostText(), GetPortValue());
    });
  connect(m_host, &QComboBox::activated, this, &CMainDialog::OnHostChosen);
  connect(m_port, &QComboBox::activated, this, &CMainDialog::OnPortChosen);
  connect(m_anonymous, &QCheckBox::clicked, this, &CMainDialog::OnAnonymousLoginClicked);
  connect(m_translatePart, &QPushButton::clicked, this, [] {});
  connect(m_parts->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] { UpdateButtons(false); });
  connect(m_create, &QPushButton::clicked, this, &CMainDialog::OnCreate);
  connect(m_connect, &QPushButton::clicked, pane, [this, pane] { pane->OnConnect(GetHostText(), m_selectedServer); });
  connect(m_disconnect, &QPushButton::clicked, pane, &CServerPane::OnDisconnect);
  connect(m_closeServer, &QPushButton::clicked, pane, [this, pane] { pane->AskToCloseServer(this); });
  connect(m_projectsTree->selectionModel(), &QItemSelectionModel::selectionChanged, pane,
          &CServerPane::OnProjectSelectionChanged);
  connect(m_testFtp, &QPushButton::clicked, m_ftpTest.get(), [this] { RunFtpTest(); });
  connect(m_deleteServer, &QPushButton::clicked, this, &CMainDialog::OnDeleteSelectedServer);
  m_ftpUser->installEventFilter(this);
  m_ftpPassword->installEventFilter(this);
  m_host->lineEdit()->installEventFilter(this);
  m_port->lineEdit()->installEventFilter(this);
  m_host->installEventFilter(this);
  m_port->installEventFilter(this);

  // The report's actions work from anywhere in the window. Ctrl+Shift+C leaves Ctrl+C to
  // the panes' and fields' own copy.
  m_copyReport = new QAction(QStringLiteral("&Copy Report"), this);
  m_copyReport->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_C));
  m_copyReport->setShortcutContext(Qt::WindowShortcut);
  connect(m_copyReport, &QAction::triggered, this, &CMainDialog::CopyReport);
  m_saveReport = new QAction(QStringLiteral("&Save Report..."), this);
  m_saveReport->setShortcut(QKeySequence::Save);
  m_saveReport->setShortcutContext(Qt::WindowShortcut);
  connect(m_saveReport, &QAction::triggered, this, &CMainDialog::SaveReport);
  addAction(m_copyReport);
  addAction(m_saveReport);
  auto* reportMenu = new QMenu(m_reportButton);
  reportMenu->addAction(m_copyReport);
  reportMenu->addAction(m_saveReport);
  m_reportButton->setMenu(reportMenu);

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
  // The secret store is asked only once the password can be used, and never before the
  // window shows: with anonymous login, not until it is turned off.
  if (!anonymous)
    QTimer::singleShot(0, this, &CMainDialog::RequestStoredPassword);
  m_ftpUser->setEnabled(!anonymous);
  m_ftpPassword->setEnabled(!anonymous);

  for (QCheckBox* b : {m_repositoryBox, m_pingBox, m_activeServersBox, m_brokerPingBox})
    b->setChecked(true);

  UpdateButtons(false);
  m_serverPane->RefreshProjects();

  RememberPort(kDefaultPort);
  RememberPort(kSecondPort);
  AddTips();
}

void CMainDialog::AppendStatus(const QString& text, bool newLine) { m_statusPane->AppendLog(text, newLine); }

void CMainDialog::AppendError(const QString& text, bool newLine) { m_errorPane->AppendLog(text, newLine); }

void CMainDialog::UpdateButtons(bool busy) {
  // While the server thread works, Disconnect stays at hand: it stops what runs.
  const bool serverBusy = m_side && m_side->Busy(CNetworkSide::kServer);
  const bool connected = m_serverPane && m_serverPane->IsConnected();
  // A session whose server was found gone is still to be let go: Disconnect stays.
  const bool lost = m_serverPane && m_serverPane->IsLost();
  m_serverActionBusy = busy || serverBusy;
  if (m_serverActionBusy) {
    for (QPushButton* b : {m_connect, m_closeServer, m_testFtp, m_translatePart})
      b->setEnabled(false);
    m_disconnect->setEnabled(connected || lost || serverBusy);
  } else {
    // A lost session is let go first: one way on, Disconnect, then Connect.
    m_connect->setEnabled(!m_selectedServer.empty() && !connected && !lost);
    m_disconnect->setEnabled(connected || lost);
    m_closeServer->setEnabled(connected);
    m_testFtp->setEnabled(connected);
    // A part of a server no longer connected (lost, or let go) cannot be translated.
    m_translatePart->setEnabled(connected && m_parts->selectionModel()->hasSelection());
  }
  // A button may stay disabled for another reason than before.
  if (m_tips)
    m_tips->Refresh();
}

QString CMainDialog::GetHostText() const { return m_host->currentText(); }

int CMainDialog::GetPortValue() const { return LeadingInteger(m_port->currentText()); }

void CMainDialog::GetFtpSettings(bool& anonymous, QString& user, QString& password) const {
  anonymous = m_anonymous->isChecked();
  user = m_ftpUser->text();
  password = m_ftpPassword->text();
}

void CMainDialog::ShowServerInformation() {
  // Disabling the tree while the server is looked up moves the keyboard focus on (to
  // "Anonymous login", whose next Space would toggle it); it goes back where the user put it.
  QPointer<QWidget> focused = focusWidget();
  for (QWidget* w : std::initializer_list<QWidget*>{m_repository, m_activeServers, m_create, m_deleteServer})
    w->setEnabled(false);
  m_information->Clear();
  if (m_selectedServer.empty()) {
    m_serverLabel->setText(QStringLiteral("(No server selected)"));
    m_serverInfo->clear();
  } else {
    const QString path = NamingPathText(m_selectedServer);
    m_serverLabel->setText(path + QLatin1Char(':'));
    m_serverInfo->setPlainText(QStringLiteral("Getting server information..."));
    // The window knows only the naming tree's bindings; it fills the pane from here on.
    const QTreeWidgetItem* item = SelectedRepositoryItem();
    if (CNamingTree::IsServerItem(item) && CNamingTree::PathOf(item) == m_selectedServer)
      m_information->Show(*item, GetHostText());
    else
      m_serverInfo->clear();
    // A new server's name offered beside the selected one, in its context.
    const NamingPath context(m_selectedServer.begin(), m_selectedServer.end() - 1);
    m_serverName->setText(context.empty() ? QStringLiteral("TempServer")
                                          : NamingPathText(context) + QStringLiteral("/TempServer"));
    QString launch;
    if (GetServerLaunchCommand(GetHostText(), path, launch))
      m_launchCommand->setText(launch);
    else
      m_launchCommand->clear();
  }
  m_repository->setEnabled(true);
  if (focused && focused->isEnabled() && focusWidget() != focused)
    focused->setFocus(Qt::OtherFocusReason);
}

void CMainDialog::OnRepositorySelectionChanged() {
  m_activeServers->clearSelection();
  m_selectedServer.clear();
  if (m_information)
    m_information->Leave();
  UpdateButtons(false);
  QTreeWidgetItem* item = SelectedRepositoryItem();
  if (!CNamingTree::IsServerItem(item))
    return;
  m_selectedServer = CNamingTree::PathOf(item);
  UpdateButtons(false);
  ShowServerInformation();
}

void CMainDialog::OnNamingTreeRefreshed() {
  // A selected binding that left the service takes the selection with it.
  if (!m_selectedServer.empty() && !CNamingTree::IsServerItem(SelectedRepositoryItem()))
    OnRepositorySelectionChanged();
  else
    m_information->TreeRefreshed(SelectedRepositoryItem());
}

QTreeWidgetItem* CMainDialog::SelectedRepositoryItem() const {
  const QList<QTreeWidgetItem*> selected = m_repository->selectedItems();
  return selected.isEmpty() ? nullptr : selected.first();
}

void CMainDialog::OnActiveServerSelectionChanged() {
  m_repository->clearSelection();
  m_selectedServer.clear();
  UpdateButtons(false);
  const QList<QListWidgetItem*> selected = m_activeServers->selectedItems();
  if (selected.isEmpty())
    return;
  m_selectedServer = {NameComponent{selected.first()->text().toStdString(), {}}};
  UpdateButtons(false);
  ShowServerInformation();
}

void CMainDialog::RememberHost(const QString& host) {
  // The host and its place in the list go to the file together, in one write.
  CProfile::DeferredSync oneWrite(m_services.profile);
  m_services.profile.WriteProfileString(kOptions, QStringLiteral("Host"), host);
  if (m_host->findText(host, Qt::MatchFixedString) >= 0)
    return;
  InsertSorted(m_host, host);
  m_services.profile.AddHost(host);
}

void CMainDialog::RememberPort(int port) {
  CProfile::DeferredSync oneWrite(m_services.profile);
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
  if (!anonymous)
    RequestStoredPassword();
}

void CMainDialog::RequestStoredPassword() {
  // What the user typed meanwhile stays.
  m_ftpTest->RequestPassword([this](const QString& password) {
    if (m_ftpPassword->text().isEmpty())
      m_ftpPassword->setText(password);
  });
}

void CMainDialog::OnCreate() {
  CreateServer(GetHostText(), m_serverName->text(), m_launchCommand->text());
}

void CMainDialog::OnDeleteSelectedServer() {
  if (m_selectedServer.empty())
    return;
  const QString path = NamingPathText(m_selectedServer);
  const auto answer = QMessageBox::question(
      this, windowTitle(), QStringLiteral("Are you sure you want to delete Orbix server '%1'?").arg(path),
      QMessageBox::Yes | QMessageBox::No);
  if (answer == QMessageBox::Yes)
    DeleteServer(GetHostText(), path);
}

void CMainDialog::RunFtpTest() {
  bool anonymous = false;
  QString user, password;
  GetFtpSettings(anonymous, user, password);
  m_ftpTest->Run(GetHostText(), anonymous, user, password);
}

void CMainDialog::ShowAboutBox() {
  CAboutDialog about(this);
  about.exec();
}

void CMainDialog::contextMenuEvent(QContextMenuEvent* event) {
  QMenu menu(this);
  menu.addAction(m_copyReport);
  menu.addAction(m_saveReport);
  menu.addSeparator();
  menu.addAction(QStringLiteral("&About Pelldrin..."), this, &CMainDialog::ShowAboutBox);
  menu.exec(event->globalPos());
}

void CMainDialog::OnEnter(QObject* watched) {
  if (watched == m_host || watched == m_host->lineEdit()) {
    m_pollers->ApplyHostNow();
    return;
  }
  if (auto* button = qobject_cast<QPushButton*>(focusWidget()); button && button->isEnabled())
    button->click();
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
    // Leaving the host field settles on its text; its own list opening, or another window
    // coming to the front, does not.
    const auto reason = static_cast<QFocusEvent*>(event)->reason();
    if (watched == m_host->lineEdit() && reason != Qt::PopupFocusReason && reason != Qt::ActiveWindowFocusReason)
      m_pollers->OnHostSettled();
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
