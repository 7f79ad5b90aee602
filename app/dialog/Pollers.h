#pragma once

#include "Backoff.h"
#include "EchoPoll.h"
#include "History.h"
#include "NamingBrowser.h"
#include "NamingPoll.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class CActivityLine;
class CMessageSink;
class CNamingTree;
class CNetworkSide;
class QCheckBox;
class QLineEdit;
class QPushButton;
class QTreeWidget;

// The window's pollers: while Run! is on, the ping of the host field's text and the walk
// of the naming service each run on their own network thread every period, as their boxes
// say; a finished poll turns its box's spinner. Typing a host or port pauses them for two
// seconds and drops what the old text still had under way. The broker-ping and
// active-servers pollers only keep their timers: they have nothing to do on their ticks.
//
// A failure that lasts is an outage: one line when it begins, one for each change of its
// kind (the note on the grey tree follows the latest), one when it ends, and tries after a
// back-off meanwhile. The naming tree stays through an outage as last listed,
// greyed, and the next listing applies in place. While the naming service cannot be
// reached, a TCP connect to it every few seconds (on the naming thread) notices its return
// without waiting out the back-off.
class CPollers : public QObject {
  Q_OBJECT
public:
  static constexpr int kRestartDelayMs = 2000;
  static constexpr int kPingPeriodMs = 500;
  static constexpr int kRepositoryPeriodMs = 1000;
  static constexpr int kIdlePollerPeriodMs = 1000;
  // A failed ping is tried again after 250 ms, then 500, then every 750 ms: with the
  // second a failed ping waits for its reply, an echo is back within 2 s of the host
  // answering.
  static constexpr std::chrono::milliseconds kPingRetryFirst{250};
  static constexpr std::chrono::milliseconds kPingRetryMost{750};
  // While the naming service cannot be reached: how often its port is tried, and how long
  // each try may wait.
  static constexpr std::chrono::milliseconds kProbePeriod{2000};
  static constexpr std::chrono::milliseconds kProbeBound{1000};
  // A typed host is remembered once the user has settled on it: Enter, leaving the field,
  // or the text unchanged while the host answered for this long.
  static constexpr std::chrono::milliseconds kHostSettles{3000};

  // The controls the pollers drive; the window makes them.
  struct Controls {
    QLineEdit* pingResult = nullptr;        // 1003
    QLineEdit* ipAddress = nullptr;         // 1005
    QTreeWidget* repository = nullptr;      // 1001, the naming tree the walk fills
    QCheckBox* pingBox = nullptr;           // 1021
    QCheckBox* brokerPingBox = nullptr;     // 1022
    QCheckBox* repositoryBox = nullptr;     // 1023
    QCheckBox* activeServersBox = nullptr;  // 1024
    QPushButton* runPause = nullptr;        // 1029
    CActivityLine* pingActivity = nullptr;
    CActivityLine* namingActivity = nullptr;
  };
  // What the pollers read from the window and tell it.
  struct Window {
    std::function<QString()> hostText;
    std::function<int()> portValue;
    // A host the user has settled on answers (once per host text).
    std::function<void(const QString& host)> hostAnswered;
    // A walk has brought the naming tree up to date (or emptied it).
    std::function<void()> namingTreeRefreshed;
    // The histories' feed (may be empty): each ping of the host in the field as it ends,
    // and each walk's end with the host and port in the fields when it began and where
    // the naming service it listed is (none: not known).
    std::function<void(const QString& host, bool answered, double seconds)> echoEnded;
    std::function<void(const QString& host, int port, const std::optional<CORBA::IT_ReferenceAddress>& service,
                       const WalkSample& walk)>
        walkEnded;
  };

  // The side and the panes outlive the pollers.
  CPollers(const Controls& controls, Window window, CNetworkSide& side, CMessageSink& panes);
  ~CPollers() override;

  // Run! and Pause.
  void OnRunPause();
  bool IsRunning() const { return m_running; }
  // Sets each poller's timer as its box and Run! say.
  void RestartPollers();
  void StopPollers();

  // The host or port field was typed in: the pollers wait until the typing stops.
  void OnHostOrPortTyped();
  // Its text changed by any means: what the old text still sends is of no use.
  void OnHostOrPortChanged();
  // Enter in the host field: the pollers go at once, without the wait; the user has
  // settled on the host.
  void ApplyHostNow();
  // The user has left the host field: the text there is the one meant.
  void OnHostSettled();

  void OnPingTick();
  void OnNamingWalkTick();
  // The activity lines' Stop buttons: stopping a poller's wait pauses that poller.
  void OnStopPing();
  void OnStopWalk();

  // Turns a poller box's spinner one step.
  static void AdvanceSpinner(QCheckBox& box);

  // Poller timers, exposed so that tests can see which are set.
  const QTimer& RestartTimer() const { return m_timerRestart; }
  const QTimer& PingTimer() const { return m_timerPing; }
  const QTimer& BrokerPingTimer() const { return m_timerBrokerPing; }
  const QTimer& ActiveServersTimer() const { return m_timerActiveServers; }
  const QTimer& RepositoryTimer() const { return m_timerRepository; }
  // A failed ping's back-off, for a test that must know which tick comes before the retry
  // falls due whatever the machine's load (the window keeps kPingRetryFirst/Most).
  void SetPingRetry(std::chrono::milliseconds first, std::chrono::milliseconds most) {
    m_pingBackoff = CRetryBackoff(first, most);
  }
  // The naming walk's back-off while the service fails, for a test that must not wait out
  // the window's (1 s, doubling up to 30 s).
  void SetNamingRetry(std::chrono::milliseconds first, std::chrono::milliseconds most) {
    m_namingBackoff = CRetryBackoff(first, most);
  }
  // Whether the naming service is in an outage (tests).
  bool NamingOutage() const { return m_outage.active; }
  const CNamingTree& NamingTree() const { return *m_namingTree; }
  // The last echo of the host in the field, as the ping result field shows it; none: no
  // ping of this host has ended yet (or the field names none).
  const std::optional<EchoPollResult>& LastEcho() const { return m_lastEcho; }
  // The clock text of the last walk that listed the root; empty: none yet.
  const QString& LastListed() const { return m_lastListed; }

private:
  void OnRestartTimer();
  void OnPingDone(const QString& host, const EchoPollResult& echo);
public:
  // How a walk ended, as it crosses to the GUI thread.
  using WalkEnd = NamingPollEnd;

private:
  void OnWalkDone(const WalkEnd& end);
  void ShowWalked(int servers);
  void OnProbeTimer();
  void RunProbe();
  void OnProbeDone(bool connected);
  void ShowStaleNote();
  void SayVarnexPart(const WalkEnd& end);
  void NoteAnswer(const QString& host);
  // The ping result field shows the echo's time, or nothing for none or a lost one.
  void ShowEcho(const std::optional<EchoPollResult>& echo);

  Controls m_controls;
  Window m_window;
  CNetworkSide& m_side;
  CMessageSink& m_panes;
  std::unique_ptr<CNamingTree> m_namingTree;

  bool m_running = false;
  QTimer m_timerRestart;
  QTimer m_timerPing;
  QTimer m_timerBrokerPing;
  QTimer m_timerActiveServers;
  QTimer m_timerRepository;

  QTimer m_timerPingRetry;  // the next try of a failing ping, when it falls due
  QTimer m_timerProbe;      // the next connect probe during a naming outage

  CRetryBackoff m_pingBackoff{kPingRetryFirst, kPingRetryMost};
  CRetryBackoff m_namingBackoff;
  bool m_walking = false;  // a walk is queued or runs; its end has not come yet
  // What the walks last sent to the tree, and the host context they worked out, held here
  // and by each walk job (see NamingPollMemory), with the tree's epoch handed to each walk.
  std::shared_ptr<NamingPollMemory> m_namingMemory;
  std::uint64_t m_treeEpoch = 0;
  bool m_walkShown = false;  // the running walk's end, and so all it sent, was shown
  bool m_probing = false;  // the same for a connect probe
  struct Outage {
    bool active = false;
    std::chrono::steady_clock::time_point began;
    QString beganAt;  // clock text
    std::optional<NamingFailureKind> kind;
    std::optional<CORBA::IT_ReferenceAddress> address;  // where the probe connects; none: no probe
    std::optional<bool> probeConnected;  // the last probe's answer in this outage
  } m_outage;
  QString m_lastListed;  // clock text of the last walk that listed the root; empty: none
  // What the error pane was last told is missing of kor/varnex4 for this host and port;
  // empty: nothing, or its return was said.
  QString m_varnexSaid;
  bool m_varnexSaidOfHost = false;  // ... and it was the host's context
  // The host text that answers now, since when, and whether it was remembered.
  struct HostAnswer {
    QString host;
    bool answered = false;
    bool remembered = false;
    std::chrono::steady_clock::time_point since;
  } m_answer;
  QString m_settledHost;  // the text the user settled on (Enter, leaving the field)
  struct PingMemory {
    QString lastHost;
    QString lastAddress;
  } m_pingMemory;
  std::optional<EchoPollResult> m_lastEcho;
  struct RepositoryMemory {
    QString lastHost;
    int lastPort = -10;
  } m_repositoryMemory;
};
