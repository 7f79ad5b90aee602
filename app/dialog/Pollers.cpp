#include "Pollers.h"

#include "ActivityLine.h"
#include "EchoTime.h"
#include "ExceptionText.h"
#include "IcmpPing.h"
#include "NamingTree.h"
#include "NamingWalk.h"
#include "NetworkSide.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTime>
#include <QTreeWidget>

#include <chrono>
#include <utility>

namespace {

// The texts the pollers' spinner cycles through.
const QStringList& SpinnerTexts() {
  static const QStringList texts{QStringLiteral("|"), QStringLiteral("/"), QStringLiteral("--"),
                                 QStringLiteral("\\")};
  return texts;
}

// The bound of one whole naming walk, on top of each call's own bound.
constexpr std::chrono::seconds kWalkBound{60};

QString Clock() { return QTime::currentTime().toString(QStringLiteral("HH:mm:ss")); }

}  // namespace

CPollers::CPollers(const Controls& controls, Window window, CNetworkSide& side, CMessageSink& panes)
    : m_controls(controls), m_window(std::move(window)), m_side(side), m_panes(panes),
      m_namingTree(std::make_unique<CNamingTree>(*controls.repository)) {
  m_timerRestart.setSingleShot(true);
  m_timerRestart.setInterval(kRestartDelayMs);
  m_timerPing.setInterval(kPingPeriodMs);
  m_timerBrokerPing.setInterval(kIdlePollerPeriodMs);
  m_timerActiveServers.setInterval(kIdlePollerPeriodMs);
  m_timerRepository.setInterval(kRepositoryPeriodMs);
  connect(&m_timerRestart, &QTimer::timeout, this, &CPollers::OnRestartTimer);
  connect(&m_timerPing, &QTimer::timeout, this, &CPollers::OnPingTick);
  connect(&m_timerRepository, &QTimer::timeout, this, &CPollers::OnRepositoryTick);
  // The broker-ping and active-servers pollers have nothing to do on their ticks.
}

CPollers::~CPollers() = default;

void CPollers::RestartPollers() {
  const std::pair<QCheckBox*, QTimer*> pollers[] = {{m_controls.pingBox, &m_timerPing},
                                                   {m_controls.brokerPingBox, &m_timerBrokerPing},
                                                   {m_controls.activeServersBox, &m_timerActiveServers},
                                                   {m_controls.repositoryBox, &m_timerRepository}};
  for (const auto& [box, timer] : pollers) {
    if (box->isChecked() && m_running) {
      if (!timer->isActive())
        timer->start();
    } else {
      timer->stop();
    }
  }
}

void CPollers::StopPollers() {
  for (QTimer* timer : {&m_timerPing, &m_timerBrokerPing, &m_timerActiveServers, &m_timerRepository})
    timer->stop();
}

void CPollers::OnRunPause() {
  if (m_running) {
    m_running = false;
    StopPollers();
    m_controls.runPause->setText(QStringLiteral("Run!"));
    return;
  }
  m_running = true;
  RestartPollers();
  m_controls.runPause->setText(QStringLiteral("Pause"));
}

void CPollers::OnHostOrPortTyped() {
  StopPollers();
  // The ping and the walk of the old host are of no use any more.
  m_side.Stop(CNetworkSide::kPing);
  m_side.Stop(CNetworkSide::kNaming);
  m_timerRestart.start();
}

void CPollers::OnHostOrPortChanged() {
  // Whatever answers for the text before is of another generation from now on.
  m_side.Advance(CNetworkSide::kPing);
  m_side.Advance(CNetworkSide::kNaming);
}

void CPollers::OnRestartTimer() {
  RestartPollers();
  m_timerRestart.stop();
}

void CPollers::ApplyHostNow() {
  m_timerRestart.stop();
  RestartPollers();
  if (!m_running)
    return;
  if (m_controls.pingBox->isChecked())
    OnPingTick();
  if (m_controls.repositoryBox->isChecked())
    OnRepositoryTick();
}

void CPollers::AdvanceSpinner(QCheckBox& box) {
  const QStringList& texts = SpinnerTexts();
  const qsizetype at = texts.indexOf(box.text());
  box.setText(at < 0 ? texts.first() : texts[(at + 1) % texts.size()]);
}

void CPollers::ShowEchoTime(double seconds) { m_controls.pingResult->setText(FormatEchoTime(seconds)); }

void CPollers::OnPingTick() {
  // A ping still waiting is not queued behind itself.
  if (m_side.Busy(CNetworkSide::kPing))
    return;
  const QString host = m_window.hostText();
  const bool sameHost = host == m_pingMemory.lastHost;
  if (sameHost && !m_pingBackoff.Due(std::chrono::steady_clock::now()))
    return;
  if (!sameHost) {
    m_controls.ipAddress->setText(QStringLiteral("resolving address..."));
    ShowEchoTime(-1.0);
    m_pingBackoff.Reset();
  }
  // A failure that lasts was written when it began; the retries keep quiet.
  const bool quiet = sameHost && m_pingBackoff.Failing();
  m_controls.pingActivity->Begin(QStringLiteral("Pinging '%1'").arg(EchoText(host)));
  m_side.Run(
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
        m_controls.pingActivity->End();
        ReportJobFailure(m_panes, QStringLiteral("The ping"), end);
      });
}

void CPollers::OnPingDone(const QString& host, bool ok, double seconds, const QString& address) {
  // A ping for a host that is no longer in the field tells nothing.
  if (host != m_window.hostText())
    return;
  AdvanceSpinner(*m_controls.pingBox);
  const bool newHost = host != m_pingMemory.lastHost;
  if (ok) {
    ShowEchoTime(seconds);
    if (newHost)
      m_window.hostAnswered(host);
    if (m_pingBackoff.Succeeded())
      m_panes.AppendStatus(QStringLiteral("Host '%1' answers echo again (%2).").arg(EchoText(host), Clock()));
  } else {
    ShowEchoTime(-1.0);
    if (m_pingBackoff.Failed(std::chrono::steady_clock::now()))
      m_panes.AppendError(QStringLiteral("Ping of host '%1' failed at %2; trying again while the host stays.")
                              .arg(EchoText(host), Clock()));
  }
  // A new host always shows its own address, even one equal to the last host's; the
  // field would otherwise keep "resolving address..." for it.
  if (address != m_pingMemory.lastAddress || newHost) {
    m_controls.ipAddress->setText(address);
    m_pingMemory.lastAddress = address;
  }
  m_pingMemory.lastHost = host;
}

void CPollers::OnStopPing() {
  // Stopping a poller's wait pauses that poller; its box starts it again.
  m_controls.pingBox->setChecked(false);
  RestartPollers();
  m_side.Stop(CNetworkSide::kPing);
}

void CPollers::OnStopWalk() {
  m_controls.repositoryBox->setChecked(false);
  RestartPollers();
  m_side.Stop(CNetworkSide::kNaming);
}

void CPollers::OnRepositoryTick() {
  // A walk still going on is not queued behind itself.
  if (m_walking)
    return;
  const QString host = m_window.hostText();
  const int port = m_window.portValue();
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
  m_controls.namingActivity->Begin(QStringLiteral("Listing the naming service"));
  m_walking = true;
  m_side.Run(
      CNetworkSide::kNaming,
      [this](CNetworkSide& side) {
        const NamingWalkResult result = WalkNaming(
            side.Naming(), side.Panes(), std::chrono::steady_clock::now() + kWalkBound,
            [] { return CNetworkSide::StopRequested(); },
            [this, &side](const NamingPath& path, const NamingListing& listing) {
              side.Post([this, path, listing] {
                m_namingTree->ApplyListing(path, listing);
                m_walkedServers += static_cast<int>(listing.servers.size());
                // What this walk has listed so far, not the tree's whole: the tree still
                // shows the last walk's bindings while this one goes on.
                m_controls.namingActivity->SetProgress(
                    QStringLiteral("%1 server bindings so far").arg(m_walkedServers));
              });
            },
            [this, &side](const NamingPath& path, const NamingListing& soFar) {
              side.Post([this, path, soFar] {
                m_namingTree->ApplyPartial(path, soFar);
                // A context still being listed counts what it has shown.
                m_controls.namingActivity->SetProgress(
                    QStringLiteral("%1 server bindings so far")
                        .arg(m_walkedServers + static_cast<int>(soFar.servers.size())));
              });
            });
        const bool rootListed = result.rootListed;
        if (!CNetworkSide::StopRequested())
          side.Post([this, rootListed] { OnWalkDone(rootListed); });
      },
      [this](const CNetworkSide::JobEnd& end) {
        m_walking = false;
        m_controls.namingActivity->End();
        ReportJobFailure(m_panes, QStringLiteral("The naming walk"), end);
      });
}

void CPollers::OnWalkDone(bool rootListed) {
  AdvanceSpinner(*m_controls.repositoryBox);
  if (!rootListed) {
    m_namingTree->ClearRepositoryTree();
    if (m_namingBackoff.Failed(std::chrono::steady_clock::now()))
      m_panes.AppendError(QStringLiteral("The naming service could not be listed at %1; trying again.").arg(Clock()));
  } else if (m_namingBackoff.Succeeded()) {
    m_panes.AppendStatus(QStringLiteral("The naming service answers again (%1).").arg(Clock()));
  }
  m_window.namingTreeRefreshed();
}
