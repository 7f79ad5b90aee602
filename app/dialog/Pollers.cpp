#include "Pollers.h"

#include "ActivityLine.h"
#include "CountText.h"
#include "EchoPoll.h"
#include "EchoTime.h"
#include "ExceptionText.h"
#include "NamingTree.h"
#include "NetworkSide.h"
#include "VarnexContext.h"
#include "call_failure.h"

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

QString Clock() { return QTime::currentTime().toString(QStringLiteral("HH:mm:ss")); }

// How often a walk that sends nothing to the tree tells how far it got.
constexpr std::chrono::milliseconds kProgressPeriod{CActivityLine::kRefreshMs};

}  // namespace

CPollers::CPollers(const Controls& controls, Window window, CNetworkSide& side, CMessageSink& panes)
    : m_controls(controls), m_window(std::move(window)), m_side(side), m_panes(panes),
      m_namingTree(std::make_unique<CNamingTree>(*controls.repository)),
      m_namingMemory(std::make_shared<NamingPollMemory>()) {
  m_timerRestart.setSingleShot(true);
  m_timerRestart.setInterval(kRestartDelayMs);
  m_timerPing.setInterval(kPingPeriodMs);
  m_timerBrokerPing.setInterval(kIdlePollerPeriodMs);
  m_timerActiveServers.setInterval(kIdlePollerPeriodMs);
  m_timerRepository.setInterval(kRepositoryPeriodMs);
  connect(&m_timerRestart, &QTimer::timeout, this, &CPollers::OnRestartTimer);
  connect(&m_timerPing, &QTimer::timeout, this, &CPollers::OnPingTick);
  connect(&m_timerRepository, &QTimer::timeout, this, &CPollers::OnNamingWalkTick);
  m_timerProbe.setSingleShot(true);
  m_timerProbe.setInterval(kProbePeriod);
  connect(&m_timerProbe, &QTimer::timeout, this, &CPollers::OnProbeTimer);
  m_timerPingRetry.setSingleShot(true);
  m_timerPingRetry.setTimerType(Qt::PreciseTimer);
  connect(&m_timerPingRetry, &QTimer::timeout, this, [this] {
    if (m_timerPing.isActive())
      OnPingTick();
  });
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
  for (QTimer* timer :
       {&m_timerPing, &m_timerBrokerPing, &m_timerActiveServers, &m_timerRepository, &m_timerPingRetry})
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
  // A host is settled on, and answers, as the text it is; another text starts over.
  const QString host = m_window.hostText();
  if (host != m_answer.host)
    m_answer = HostAnswer{};
  if (host != m_settledHost)
    m_settledHost.clear();
}

void CPollers::OnHostSettled() {
  m_settledHost = m_window.hostText();
  // It may have answered before the user said so.
  if (m_answer.answered && m_answer.host == m_settledHost)
    NoteAnswer(m_settledHost);
}

void CPollers::NoteAnswer(const QString& host) {
  const auto now = std::chrono::steady_clock::now();
  if (!m_answer.answered || m_answer.host != host)
    m_answer = HostAnswer{host, true, false, now};
  if (m_answer.remembered)
    return;
  // A fragment typed with a pause may answer too (127.0.0 does); it is remembered only once
  // the user stays with it.
  if (host == m_settledHost || now - m_answer.since >= kHostSettles) {
    m_answer.remembered = true;
    m_window.hostAnswered(host);
  }
}

void CPollers::OnRestartTimer() {
  RestartPollers();
  m_timerRestart.stop();
}

void CPollers::ApplyHostNow() {
  OnHostSettled();
  m_timerRestart.stop();
  RestartPollers();
  if (!m_running)
    return;
  if (m_controls.pingBox->isChecked())
    OnPingTick();
  if (m_controls.repositoryBox->isChecked())
    OnNamingWalkTick();
}

void CPollers::AdvanceSpinner(QCheckBox& box) {
  const QStringList& texts = SpinnerTexts();
  const qsizetype at = texts.indexOf(box.text());
  box.setText(at < 0 ? texts.first() : texts[(at + 1) % texts.size()]);
}

void CPollers::ShowEcho(const std::optional<EchoPollResult>& echo) {
  m_lastEcho = echo;
  m_controls.pingResult->setText(echo && echo->answered ? FormatEchoTime(echo->seconds) : QString());
}

void CPollers::OnPingTick() {
  // A ping still waiting is not queued behind itself.
  if (m_side.Busy(CNetworkSide::kPing))
    return;
  const QString host = m_window.hostText();
  const bool sameHost = host == m_pingMemory.lastHost;
  // An empty field names no host: nothing to ping, nothing to say.
  if (host.trimmed().isEmpty()) {
    if (!sameHost) {
      m_controls.ipAddress->clear();
      ShowEcho(std::nullopt);
      m_pingMemory = PingMemory{host, QString()};
      m_pingBackoff.Reset();
    }
    return;
  }
  if (sameHost && !m_pingBackoff.Due(std::chrono::steady_clock::now()))
    return;
  if (!sameHost) {
    m_controls.ipAddress->setText(QStringLiteral("resolving address..."));
    ShowEcho(std::nullopt);
    m_pingBackoff.Reset();
  }
  // A failure that lasts was written when it began; the retries keep quiet.
  const bool quiet = sameHost && m_pingBackoff.Failing();
  m_controls.pingActivity->Begin(QStringLiteral("Pinging '%1'").arg(EchoText(host)));
  m_side.Run(
      CNetworkSide::kPing,
      [this, host, quiet](CNetworkSide& side) {
        const EchoPollResult echo = PollEcho(side, host, quiet);
        if (!zpclient::ThreadStopped())
          side.Post([this, host, echo] { OnPingDone(host, echo); });
      },
      [this](const CNetworkSide::JobEnd& end) {
        m_controls.pingActivity->End();
        ReportJobFailure(m_panes, QStringLiteral("The ping"), end);
      });
}

void CPollers::OnPingDone(const QString& host, const EchoPollResult& echo) {
  // A ping for a host that is no longer in the field tells nothing.
  if (host != m_window.hostText())
    return;
  AdvanceSpinner(*m_controls.pingBox);
  if (m_window.echoEnded)
    m_window.echoEnded(host, echo.answered, echo.seconds);
  const bool newHost = host != m_pingMemory.lastHost;
  ShowEcho(echo);
  if (echo.answered) {
    // Remembered once settled on, whether it answered at once or on a retry.
    NoteAnswer(host);
    if (m_pingBackoff.Succeeded())
      m_panes.AppendStatus(QStringLiteral("Host '%1' answers echo again (%2).").arg(EchoText(host), Clock()));
  } else {
    if (m_pingBackoff.Failed(std::chrono::steady_clock::now()))
      m_panes.AppendError(QStringLiteral("Ping of host '%1' failed at %2; trying again while the host stays.")
                              .arg(EchoText(host), Clock()));
    // The next try goes when it falls due, not on the tick after.
    if (m_timerPing.isActive())
      m_timerPingRetry.start(static_cast<int>(m_pingBackoff.Delay().count()));
  }
  // A new host always shows its own address, even one equal to the last host's; the
  // field would otherwise keep "resolving address..." for it.
  if (echo.address != m_pingMemory.lastAddress || newHost) {
    m_controls.ipAddress->setText(echo.address);
    m_pingMemory.lastAddress = echo.address;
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

void CPollers::OnNamingWalkTick() {
  // A walk or a probe still going on is not queued behind itself.
  if (m_walking || m_probing)
    return;
  const QString host = m_window.hostText();
  const int port = m_window.portValue();
  const bool changed = host != m_repositoryMemory.lastHost || port != m_repositoryMemory.lastPort;
  const auto now = std::chrono::steady_clock::now();
  if (changed) {
    m_namingTree->ClearRepositoryTree();
    ++m_treeEpoch;
    m_lastListed.clear();
    m_varnexSaid.clear();
    m_namingBackoff.Reset();
  } else if (!m_namingBackoff.Due(now)) {
    return;
  }
  m_repositoryMemory.lastHost = host;
  m_repositoryMemory.lastPort = port;
  m_controls.namingActivity->Begin(QStringLiteral("Listing the naming service"));
  m_walking = true;
  m_walkShown = false;
  m_side.Run(
      CNetworkSide::kNaming,
      [this, memory = m_namingMemory, epoch = m_treeEpoch, host](CNetworkSide& side) {
        NamingPollFeed feed;
        feed.progressPeriod = kProgressPeriod;
        feed.progress = [this, &side](int count) { side.Post([this, count] { ShowWalked(count); }); };
        feed.listed = [this, &side](const NamingPath& path, const NamingListing& listing, int servers) {
          side.Post([this, path, listing, servers] {
            m_namingTree->ApplyListing(path, listing);
            ShowWalked(servers);
          });
        };
        feed.added = [this, &side](const NamingPath& path, NamingListing added, int count) {
          side.Post([this, path, added = std::move(added), count] {
            m_namingTree->ApplyPartial(path, added);
            ShowWalked(count);
          });
        };
        const NamingPollEnd end = PollNaming(side.Naming(), side.Panes(), *memory, epoch, host, feed);
        if (!zpclient::ThreadStopped())
          side.Post([this, end] {
            m_walkShown = true;
            OnWalkDone(end);
          });
      },
      [this](const CNetworkSide::JobEnd& end) {
        // Unless the walk's end was shown, some of what it sent may not have been: the
        // next walk sends everything.
        if (!m_walkShown)
          ++m_treeEpoch;
        m_walking = false;
        m_controls.namingActivity->End();
        ReportJobFailure(m_panes, QStringLiteral("The naming walk"), end);
      });
}

void CPollers::ShowWalked(int servers) {
  // What this walk has listed so far, not the tree's whole: the tree still shows the last
  // walk's bindings while this one goes on.
  m_controls.namingActivity->SetProgress(
      CountText(servers, QStringLiteral("server binding"), QStringLiteral("server bindings")) +
      QStringLiteral(" so far"));
}

void CPollers::OnWalkDone(const WalkEnd& end) {
  AdvanceSpinner(*m_controls.repositoryBox);
  const auto now = std::chrono::steady_clock::now();
  // A walk that listed the root but met the service failing later (it went away part way)
  // begins the outage as well: the next walk would find it gone.
  if (!end.rootListed || end.serviceFailed) {
    m_namingBackoff.Failed(now);
    if (end.address)
      m_outage.address = end.address;
    if (!m_outage.active) {
      m_outage.active = true;
      m_outage.began = now;
      m_outage.beganAt = Clock();
      m_outage.kind = end.kind;
      m_outage.probeConnected.reset();
      // One line for the whole outage, however its failure reads on later tries.
      QString line = QStringLiteral("The naming service could not be listed at %1").arg(m_outage.beganAt);
      if (end.kind)
        line += QStringLiteral(" (%1)").arg(NamingFailureKindText(*end.kind));
      if (!end.text.isEmpty())
        line += QStringLiteral(": ") + OneLineText(end.text);
      line += m_lastListed.isEmpty()
                  ? QStringLiteral("; trying again.")
                  : QStringLiteral("; the tree stays as listed at %1, greyed, until it answers again.").arg(m_lastListed);
      m_panes.AppendError(line);
    } else if (end.kind && end.kind != m_outage.kind) {
      // The outage goes on, failing another way (it stopped taking connections, say): said
      // once, and the note follows it.
      m_outage.kind = end.kind;
      QString line = QStringLiteral("The naming service still cannot be listed at %1, now with another failure (%2)")
                         .arg(Clock(), NamingFailureKindText(*end.kind));
      if (!end.text.isEmpty())
        line += QStringLiteral(": ") + OneLineText(end.text);
      m_panes.AppendError(line + QStringLiteral("; trying again."));
    }
    ShowStaleNote();
    if (!m_timerProbe.isActive())
      m_timerProbe.start();
  } else {
    m_namingBackoff.Succeeded();
    m_lastListed = Clock();
    if (m_outage.active) {
      const auto down = std::chrono::duration_cast<std::chrono::seconds>(now - m_outage.began).count();
      m_panes.AppendStatus(QStringLiteral("The naming service answers again (%1, %2 s after it stopped answering); "
                                          "the tree is up to date.")
                               .arg(Clock())
                               .arg(down));
      m_outage = Outage{};
      m_timerProbe.stop();
      m_namingTree->ClearStale();
      m_controls.namingActivity->SetIdleNote(QString());
    }
    SayVarnexPart(end);
  }
  if (m_window.walkEnded)
    m_window.walkEnded(m_repositoryMemory.lastHost, m_repositoryMemory.lastPort, end.service,
                       WalkSample{now, end.seconds, end.servers, end.deadServers, m_outage.active, end.complete});
  m_window.namingTreeRefreshed();
}

void CPollers::SayVarnexPart(const WalkEnd& end) {
  // Each finding once while it lasts, and its end once.
  QString finding;
  if (!end.varnexMissing.isEmpty()) {
    finding = QStringLiteral("The naming service holds no '%1': %2. No server has registered with it yet, or it is "
                             "not the naming service the site uses.")
                  .arg(CVarnexContext::PathText(), end.varnexMissing);
  } else if (!end.hostMissing.isEmpty()) {
    finding = QStringLiteral("No server of the host '%1' can be found in the naming service: %2.")
                  .arg(EchoText(m_repositoryMemory.lastHost), end.hostMissing);
  }
  if (!finding.isEmpty()) {
    if (finding != m_varnexSaid)
      m_panes.AppendError(finding);
    m_varnexSaid = finding;
    m_varnexSaidOfHost = end.varnexMissing.isEmpty();
    return;
  }
  // Unknown (a listing that failed or was cut, a host that does not resolve) is not an end.
  if (m_varnexSaid.isEmpty() || !end.varnexFound || (m_varnexSaidOfHost && !end.hostKnown))
    return;
  m_varnexSaid.clear();
  if (m_varnexSaidOfHost)
    m_panes.AppendStatus(QStringLiteral("The naming service now holds a context for the host '%1' under '%2' (%3).")
                             .arg(EchoText(m_repositoryMemory.lastHost), CVarnexContext::PathText(), Clock()));
  else
    m_panes.AppendStatus(
        QStringLiteral("The naming service now holds '%1' (%2).").arg(CVarnexContext::PathText(), Clock()));
}

void CPollers::ShowStaleNote() {
  QString note = QStringLiteral("The naming service has not answered since %1").arg(m_outage.beganAt);
  if (m_outage.kind)
    note += QStringLiteral(" (%1)").arg(NamingFailureKindText(*m_outage.kind));
  note += m_lastListed.isEmpty() ? QStringLiteral("; nothing listed yet.")
                                 : QStringLiteral("; the tree is as listed at %1.").arg(m_lastListed);
  m_namingTree->SetStale(note);
  m_controls.namingActivity->SetIdleNote(note);
}

void CPollers::OnProbeTimer() {
  // Only while the poller runs; its next failed walk sets the probe going again.
  if (!m_outage.active || !m_timerRepository.isActive())
    return;
  if (m_walking || m_probing || !m_outage.address) {
    m_timerProbe.start();
    return;
  }
  RunProbe();
}

void CPollers::RunProbe() {
  m_probing = true;
  const CORBA::IT_ReferenceAddress address = *m_outage.address;
  m_side.Run(
      CNetworkSide::kNaming,
      [this, address](CNetworkSide& side) {
        const bool connected = ProbeNamingPort(address, kProbeBound);
        if (!zpclient::ThreadStopped())
          side.Post([this, connected] { OnProbeDone(connected); });
      },
      [this](const CNetworkSide::JobEnd& end) {
        m_probing = false;
        ReportJobFailure(m_panes, QStringLiteral("The naming service's connect probe"), end);
      });
}

void CPollers::OnProbeDone(bool connected) {
  m_probing = false;
  if (!m_outage.active)
    return;
  // Only a port that did not take a connection and now does says something has changed:
  // one that takes it all along (a service that is stopped, or is no naming service)
  // waits out the back-off.
  const bool back = connected && m_outage.probeConnected == false;
  m_outage.probeConnected = connected;
  if (back && m_timerRepository.isActive()) {
    m_namingBackoff.DueNow();
    OnNamingWalkTick();
  } else {
    m_timerProbe.start();
  }
}
