#pragma once

#include "Backoff.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>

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
// say; a failure is written once and then tried again after a back-off; a finished poll
// turns its box's spinner. Typing a host or port pauses them for two seconds and drops what
// the old text still had under way. The broker-ping and active-servers pollers only keep
// their timers: they have nothing to do on their ticks.
class CPollers : public QObject {
  Q_OBJECT
public:
  static constexpr int kRestartDelayMs = 2000;
  static constexpr int kPingPeriodMs = 500;
  static constexpr int kRepositoryPeriodMs = 1000;
  static constexpr int kIdlePollerPeriodMs = 1000;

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
    // A host answered its first echo since it was typed.
    std::function<void(const QString& host)> hostAnswered;
    // A walk has brought the naming tree up to date (or emptied it).
    std::function<void()> namingTreeRefreshed;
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
  // Enter in the host field: the pollers go at once, without the wait.
  void ApplyHostNow();

  void OnPingTick();
  void OnRepositoryTick();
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

private:
  void OnRestartTimer();
  void OnPingDone(const QString& host, bool ok, double seconds, const QString& address);
  void OnWalkDone(bool rootListed);
  void ShowEchoTime(double seconds);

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

  CRetryBackoff m_pingBackoff;
  CRetryBackoff m_namingBackoff;
  bool m_walking = false;  // a walk is queued or runs; its end has not come yet
  int m_walkedServers = 0;
  struct PingMemory {
    QString lastHost;
    QString lastAddress;
  } m_pingMemory;
  struct RepositoryMemory {
    QString lastHost;
    int lastPort = -10;
  } m_repositoryMemory;
};
