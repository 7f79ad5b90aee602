#include "CheckRun.h"

#include "ArgumentVector.h"
#include "BrokerNaming.h"
#include "FtpTest.h"
#include "GuiQueue.h"
#include "IcmpPing.h"
#include "MessageSink.h"
#include "NamingWalk.h"
#include "NetworkWorker.h"
#include "ServerPanel.h"

#include "naming_path.h"

#include <QRegularExpression>

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// The naming walk's own bound, as the window's.
constexpr std::chrono::seconds kWalkBound{60};
// After the deadline: how long the stopped jobs get to end and say so, and how long a
// connected server gets to be let go (unlocked, disconnected), before the threads are
// given up.
constexpr std::chrono::milliseconds kStopGrace{1000};
constexpr std::chrono::milliseconds kDisconnectGrace{1000};
constexpr std::chrono::milliseconds kShutdownBound{300};

double SecondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

QString Seconds(double s) { return QString::number(s, 'f', 1); }

QString Milliseconds(double ms) { return QString::number(ms, 'f', ms < 10.0 ? 2 : 1); }

// Messages of one step as the panes would show them; a message with newLine false
// continues the last line. Confined to the thread of the step's job.
class StepSink : public CMessageSink {
public:
  void AppendStatus(const QString& text, bool newLine = true) override { Add(m_statuses, text, newLine); }
  void AppendError(const QString& text, bool newLine = true) override {
    // The naming browser names a dead binding in two lines; the check reports those
    // bindings from the listings, by path, so here they would only repeat.
    if (m_skipNext) {
      m_skipNext = false;
      return;
    }
    if (m_dropDeadBindings && newLine && text.startsWith(QStringLiteral("Server binding '")) &&
        text.endsWith(QStringLiteral("' does not answer:"))) {
      m_skipNext = true;
      return;
    }
    Add(m_errors, text, newLine);
  }
  void DropDeadBindingLines() { m_dropDeadBindings = true; }
  QStringList TakeErrors() { return std::exchange(m_errors, {}); }
  QStringList TakeStatuses() { return std::exchange(m_statuses, {}); }
  void Clear() {
    m_errors.clear();
    m_statuses.clear();
  }

private:
  static void Add(QStringList& lines, const QString& text, bool newLine) {
    if (newLine || lines.isEmpty())
      lines << text;
    else
      lines.last() += text;
  }
  QStringList m_statuses;
  QStringList m_errors;
  bool m_dropDeadBindings = false;
  bool m_skipNext = false;
};

QString Joined(const QStringList& lines) {
  QStringList kept;
  for (const QString& line : lines)
    if (!line.trimmed().isEmpty())
      kept << line.trimmed();
  return kept.join(QLatin1Char(' '));
}

QString PathText(const NamingPath& path) {
  QStringList parts;
  for (const NameComponent& c : path)
    parts << QString::fromStdString(c.id);
  return parts.join(QLatin1Char('/'));
}

QString NameList(const QStringList& names) {
  constexpr int kShown = 10;
  if (names.size() <= kShown)
    return names.join(QStringLiteral(", "));
  return names.mid(0, kShown).join(QStringLiteral(", ")) + QStringLiteral(", ... (%1 more)").arg(names.size() - kShown);
}

struct Activity {
  QString check;
  QString target;
  int order = 0;
  QString step;
  Clock::time_point since{};
  bool active = false;
};

class Runner {
public:
  Runner(const CheckOptions& options, const QString& program, const FtpCredentials& ftp)
      : m_options(options), m_ftp(ftp) {
    const QByteArray path = program.toLocal8Bit();
    for (ArgumentVector* args : {&m_namingArguments, &m_serverArguments}) {
      args->Add(path.constData());
      for (const QString& word : m_options.brokerOptions)
        args->Add(word.toLocal8Bit().constData());
    }
    m_deadlineText = QString::number(m_options.deadlineSeconds);
  }

  // Returns true when a job had to be left running.
  bool Run(CheckRunOutcome& outcome) {
    m_started = Clock::now();
    m_deadline = m_started + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(m_options.deadlineSeconds));
    m_pingWorker = std::make_unique<CNetworkWorker>("ping");
    m_pingWorker->Submit([this] { PingJob(); });
    if (m_options.naming) {
      m_namingWorker = std::make_unique<CNetworkWorker>("naming");
      m_namingWorker->Submit([this] { NamingJob(); });
    }
    if (!m_options.server.isEmpty() || m_options.ftp) {
      m_serverSink = std::make_unique<StepSink>();
      m_panel = std::make_unique<CServerPanel>(*m_serverSink);
      m_serverWorker = std::make_unique<CNetworkWorker>("server");
      m_serverWorker->Submit([this] { ServerJob(); });
    }

    const bool intime = WaitIdle(m_deadline);
    bool leftBehind = false;
    if (!intime) {
      // The watchdog: every wait of a network thread watches its stop.
      StopAll();
      WaitIdle(Clock::now() + kStopGrace);
      if (m_serverWorker && !m_serverWorker->Busy()) {
        m_serverWorker->Submit([this] { LetServerGo(); });
        WaitIdle(Clock::now() + kDisconnectGrace);
      }
      StopAll();
      WaitIdle(Clock::now() + kShutdownBound);
      for (CNetworkWorker* worker : Workers())
        if (!worker->Shutdown(kShutdownBound))
          leftBehind = true;
      m_queue.Drain(std::chrono::milliseconds(100));
      ReportUnfinished();
    } else {
      for (CNetworkWorker* worker : Workers())
        worker->Shutdown(kShutdownBound);
      m_queue.Drain(std::chrono::milliseconds(100));
    }
    outcome.results = m_results;
    outcome.elapsed = SecondsBetween(m_started, Clock::now());
    outcome.leftBehind = leftBehind || CNetworkWorker::AnyLeftRunning();
    if (!outcome.leftBehind) {
      m_serverWorker.reset();
      m_namingWorker.reset();
      m_pingWorker.reset();
      m_panel.reset();
    }
    return outcome.leftBehind;
  }

private:
  std::vector<CNetworkWorker*> Workers() const {
    std::vector<CNetworkWorker*> workers;
    for (CNetworkWorker* w : {m_pingWorker.get(), m_namingWorker.get(), m_serverWorker.get()})
      if (w)
        workers.push_back(w);
    return workers;
  }
  bool AnyBusy() const {
    const auto workers = Workers();
    return std::any_of(workers.begin(), workers.end(), [](CNetworkWorker* w) { return w->Busy(); });
  }
  void StopAll() {
    for (CNetworkWorker* worker : Workers())
      worker->StopAll();
  }
  // Runs what the jobs post until every job has ended or `until` has come; true when all ended.
  bool WaitIdle(Clock::time_point until) {
    for (;;) {
      m_queue.Drain(std::chrono::milliseconds(50));
      if (!AnyBusy()) {
        m_queue.Drain(std::chrono::milliseconds(100));
        return true;
      }
      const auto now = Clock::now();
      if (now >= until)
        return false;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
      pollfd fd{m_queue.NotifyFd(), POLLIN, 0};
      ::poll(&fd, 1, static_cast<int>(std::clamp<long long>(left, 1, 50)));
    }
  }

  // Each thread's step as the main thread last heard of it; what is still going on at the
  // end did not finish.
  void ReportUnfinished() {
    const auto now = Clock::now();
    for (auto& [thread, activity] : m_activities) {
      if (!activity.active)
        continue;
      CheckResult r;
      r.order = activity.order;
      r.check = activity.check;
      r.target = activity.target;
      r.status = CheckStatus::Critical;
      r.message = QStringLiteral("unfinished at the deadline (%1 s): %2 did not end when stopped (%3 s so far)")
                      .arg(m_deadlineText, activity.step, Seconds(SecondsBetween(activity.since, now)));
      r.elapsed = SecondsBetween(activity.since, now);
      m_results.push_back(r);
      activity.active = false;
    }
  }

  // What a job tells the main thread; it runs there.
  void Begin(const char* thread, int order, const QString& check, const QString& target, const QString& step) {
    const auto now = Clock::now();
    m_queue.Post([this, thread = std::string(thread), order, check, target, step, now] {
      m_activities[thread] = Activity{check, target, order, step, now, true};
    });
  }
  void End(const char* thread) {
    m_queue.Post([this, thread = std::string(thread)] { m_activities[thread].active = false; });
  }
  void Report(CheckResult result) {
    m_queue.Post([this, result = std::move(result)] { m_results.push_back(result); });
  }

  static bool Stopped() { return CNetworkWorker::StopRequested(); }

  CheckResult Stop(int order, const QString& check, const QString& target, const QString& step,
                   Clock::time_point since, const QStringList& lines = {}) const {
    CheckResult r{order, check, target, CheckStatus::Critical, std::nullopt, QString(), QString(),
                  SecondsBetween(since, Clock::now())};
    r.message = QStringLiteral("stopped at the deadline (%1 s): %2 had gone on for %3 s without an end")
                    .arg(m_deadlineText, step, Seconds(r.elapsed));
    const QString said = Joined(lines);
    if (!said.isEmpty())
      r.message += QStringLiteral("; ") + said;
    return r;
  }

  // Thread "ping": the host's name, then one echo.
  void PingJob() {
    const QString& host = m_options.host;
    const QString resolving = QStringLiteral("Resolving '%1'").arg(host);
    Begin("ping", CheckOrder::kResolve, QStringLiteral("resolve"), host, resolving);
    auto since = Clock::now();
    const std::optional<std::string> dotted = zpclient::SystemHostLookup().ToDotted(host.toLocal8Bit().toStdString());
    if (Stopped()) {
      Report(Stop(CheckOrder::kResolve, QStringLiteral("resolve"), host, resolving, since));
      End("ping");
      return;
    }
    CheckResult resolved{CheckOrder::kResolve, QStringLiteral("resolve"), host, CheckStatus::Ok, std::nullopt,
                         QString(), QString(), SecondsBetween(since, Clock::now())};
    if (dotted) {
      resolved.message = QString::fromStdString(*dotted);
    } else {
      resolved.status = CheckStatus::Critical;
      resolved.message = QStringLiteral("Unable to resolve host '%1' to an IP address.").arg(host);
    }
    Report(resolved);
    if (!m_options.ping) {
      End("ping");
      return;
    }
    CheckResult ping{CheckOrder::kPing, QStringLiteral("ping"), host, CheckStatus::Critical, std::nullopt,
                     QStringLiteral("ms"), QString(), 0.0};
    if (!dotted) {
      ping.message = QStringLiteral("no echo sent: the host's name does not resolve");
      Report(ping);
      End("ping");
      return;
    }
    const QString pinging = QStringLiteral("Pinging '%1'").arg(host);
    Begin("ping", CheckOrder::kPing, ping.check, host, pinging);
    since = Clock::now();
    CIcmpPinger pinger;
    StepSink sink;
    double seconds = 0.0;
    QString address;
    const bool ok = pinger.PingHost(host, seconds, address, sink);
    if (Stopped()) {
      Report(Stop(CheckOrder::kPing, ping.check, host, pinging, since, sink.TakeErrors()));
      End("ping");
      return;
    }
    ping.elapsed = SecondsBetween(since, Clock::now());
    if (ok) {
      const double ms = seconds * 1000.0;
      ping.value = ms;
      ping.figures.echoMs = ms;
      ping.status = CheckStatus::Ok;
      ping.message = QStringLiteral("%1 ms from %2").arg(Milliseconds(ms), address);
    } else if (pinger.LastSocketKind() == CIcmpPinger::SocketKind::None) {
      // Not the host's fault: this process may open no ICMP socket here.
      ping.status = CheckStatus::Unknown;
      ping.message = QStringLiteral("no ICMP socket may be opened by this process (%1); --no-ping leaves the echo out")
                         .arg(Joined(sink.TakeErrors()));
    } else {
      ping.message = Joined(sink.TakeErrors());
    }
    Report(ping);
    End("ping");
  }

  // Thread "naming": the tree under kor/varnex4, every server binding asked.
  void NamingJob() {
    const NamingPath start{{"kor", ""}, {"varnex4", ""}};
    const QString startText = PathText(start);
    const QString step = QStringLiteral("Listing the naming service under '%1'").arg(startText);
    Begin("naming", CheckOrder::kNaming, QStringLiteral("naming"), startText, step);
    const auto since = Clock::now();
    StepSink sink;
    sink.DropDeadBindingLines();
    std::unique_ptr<CNamingBrowser> browser = MakeBrokerNamingBrowser();
    browser->Initialize(m_namingArguments, sink);
    std::vector<CheckResult> dead;
    int unfinishedListings = 0;
    const NamingWalkResult walk = WalkNamingFrom(
        *browser, sink, start, static_cast<int>(start.size()), std::min(m_deadline, since + kWalkBound),
        [] { return Stopped(); },
        [&](const NamingPath& path, const NamingListing& listing) {
          if (listing.outcome == NamingListing::Outcome::Interrupted)
            ++unfinishedListings;
          for (const auto& [name, text] : listing.deadServers) {
            NamingPath full = path;
            full.push_back(name);
            dead.push_back(CheckResult{CheckOrder::kBinding, QStringLiteral("binding"), PathText(full),
                                       CheckStatus::Critical, std::nullopt, QString(),
                                       QStringLiteral("does not answer: %1").arg(Joined(text.split(QLatin1Char('\n')))),
                                       SecondsBetween(since, Clock::now())});
          }
        });
    const double elapsed = SecondsBetween(since, Clock::now());
    const QStringList errors = sink.TakeErrors();
    for (CheckResult& r : dead)
      Report(std::move(r));
    if (Stopped()) {
      CheckResult r = Stop(CheckOrder::kNaming, QStringLiteral("naming"), startText, step, since, errors);
      r.message += QStringLiteral(" (%1 contexts listed)").arg(walk.contexts);
      Report(r);
      End("naming");
      return;
    }
    CheckResult r{CheckOrder::kNaming, QStringLiteral("naming"), startText, CheckStatus::Ok, elapsed * 1000.0,
                  QStringLiteral("ms"), QString(), elapsed};
    const QString counts = QStringLiteral("%1 contexts, %2 server bindings").arg(walk.contexts).arg(walk.servers);
    if (walk.rootListed) {
      r.figures.walkMs = elapsed * 1000.0;
      r.figures.contexts = walk.contexts;
      r.figures.serverBindings = walk.servers;
      r.figures.deadBindings = walk.deadServers;
    }
    if (!walk.rootListed) {
      r.status = CheckStatus::Critical;
      r.value.reset();
      r.message = errors.isEmpty() ? QStringLiteral("the naming service could not be listed") : Joined(errors);
    } else if (!errors.isEmpty() || unfinishedListings > 0) {
      r.status = CheckStatus::Critical;
      r.message = QStringLiteral("%1; not every context could be listed: %2").arg(counts, Joined(errors));
    } else if (walk.deadServers > 0) {
      // How many dead bindings a site may have is for the thresholds to judge.
      r.message = QStringLiteral("%1, %2 of them do not answer").arg(counts).arg(walk.deadServers);
      if (!walk.complete) {
        r.status = CheckStatus::Warning;
        r.message += QStringLiteral(", before the walk's bound cut it short");
      }
    } else if (!walk.complete) {
      r.status = CheckStatus::Warning;
      r.message = QStringLiteral("%1 before the walk's bound of %2 s cut it short")
                      .arg(counts)
                      .arg(std::chrono::duration_cast<std::chrono::seconds>(kWalkBound).count());
    } else {
      r.message = QStringLiteral("%1, every one answers; walked in %2 ms").arg(counts, Milliseconds(elapsed * 1000.0));
    }
    Report(r);
    End("naming");
  }

  // Thread "server": connect, projects, the project, the FTP test, disconnect.
  void ServerJob() {
    const QString& host = m_options.host;
    const QString& server = m_options.server;
    bool connected = false;
    if (!server.isEmpty()) {
      const QString step = QStringLiteral("Connecting to '%1' on '%2'").arg(server, host);
      Begin("server", CheckOrder::kServer, QStringLiteral("server"), server, step);
      const auto since = Clock::now();
      m_serverSink->Clear();
      connected = m_panel->ConnectVarnexServer(m_serverArguments.GetCount(), m_serverArguments.GetItems(), host, server);
      if (Stopped()) {
        Report(Stop(CheckOrder::kServer, QStringLiteral("server"), server, step, since, m_serverSink->TakeErrors()));
        End("server");
        return;
      }
      const double elapsed = SecondsBetween(since, Clock::now());
      CheckResult r{CheckOrder::kServer, QStringLiteral("server"), server, CheckStatus::Ok, elapsed * 1000.0,
                    QStringLiteral("ms"), QString(), elapsed};
      if (connected) {
        r.figures.connectMs = elapsed * 1000.0;
        r.message = QStringLiteral("Server successfully connected (%1 on '%2', %3 ms).")
                        .arg(server, host, Milliseconds(elapsed * 1000.0));
      } else {
        r.status = CheckStatus::Critical;
        r.value.reset();
        r.message = Joined(m_serverSink->TakeErrors());
      }
      Report(r);
      if (connected && !ListProjects())
        return;
    }
    if (m_options.ftp && !FtpTest(connected))
      return;
    if (m_panel->HoldsConnection() && !Disconnect())
      return;
    End("server");
  }

  // False when stopped (the result is then reported).
  bool ListProjects() {
    const QString& server = m_options.server;
    QString step = QStringLiteral("Listing the projects of '%1'").arg(server);
    Begin("server", CheckOrder::kProjects, QStringLiteral("projects"), server, step);
    auto since = Clock::now();
    m_serverSink->Clear();
    QStringList projects;
    const bool listed = m_panel->GetProjectsInDataInstallation(projects);
    if (Stopped()) {
      Report(Stop(CheckOrder::kProjects, QStringLiteral("projects"), server, step, since, m_serverSink->TakeErrors()));
      End("server");
      return false;
    }
    CheckResult r{CheckOrder::kProjects, QStringLiteral("projects"), server, CheckStatus::Ok,
                  static_cast<double>(projects.size()), QStringLiteral("projects"), QString(),
                  SecondsBetween(since, Clock::now())};
    if (listed) {
      r.figures.projects = projects.size();
      r.message = QStringLiteral("%1 projects: %2").arg(projects.size()).arg(NameList(projects));
    } else {
      r.status = CheckStatus::Critical;
      r.value.reset();
      r.message = Joined(m_serverSink->TakeErrors());
    }
    Report(r);
    const QString& project = m_options.project;
    if (project.isEmpty() || !listed)
      return true;

    step = QStringLiteral("Opening project '%1'").arg(project);
    Begin("server", CheckOrder::kProject, QStringLiteral("project"), project, step);
    since = Clock::now();
    m_serverSink->Clear();
    CheckResult p{CheckOrder::kProject, QStringLiteral("project"), project, CheckStatus::Critical, std::nullopt,
                  QStringLiteral("items"), QString(), 0.0};
    if (!projects.contains(project)) {
      p.message = QStringLiteral("server '%1' has no project '%2'").arg(server, project);
      Report(p);
      return true;
    }
    QStringList modelFiles;
    QStringList libraries;
    const bool filesListed = m_panel->GetModelFilesInProject(project, modelFiles);
    const bool librariesListed = !Stopped() && m_panel->GetLibrariesInProject(project, libraries);
    if (Stopped()) {
      Report(Stop(CheckOrder::kProject, p.check, project, step, since, m_serverSink->TakeErrors()));
      End("server");
      return false;
    }
    p.elapsed = SecondsBetween(since, Clock::now());
    if (filesListed && librariesListed) {
      p.status = CheckStatus::Ok;
      p.value = static_cast<double>(modelFiles.size() + libraries.size());
      p.message = QStringLiteral("%1 model files (%2), %3 libraries (%4)")
                      .arg(modelFiles.size())
                      .arg(NameList(modelFiles))
                      .arg(libraries.size())
                      .arg(NameList(libraries));
    } else {
      p.message = Joined(m_serverSink->TakeErrors());
      if (p.message.isEmpty())
        p.message = filesListed ? QStringLiteral("the libraries could not be listed")
                                : QStringLiteral("the model files could not be listed");
    }
    Report(p);
    return true;
  }

  bool FtpTest(bool connected) {
    const QString& host = m_options.host;
    const QString step = QStringLiteral("FTP test with '%1'").arg(host);
    Begin("server", CheckOrder::kFtp, QStringLiteral("ftp"), host, step);
    const auto since = Clock::now();
    m_serverSink->Clear();
    std::unique_ptr<CFtpConnection> connection = MakeCurlFtpConnection();
    CFtpTest test(*m_serverSink, *connection);
    const bool anonymous = m_options.ftpUser.isEmpty();
    CFtpConnection* raw = connection.get();
    test.Run(host, FtpPort(), anonymous, m_options.ftpUser, m_ftp.password, [&](QString& directory) {
      if (connected)
        return m_panel->GetScratchFileDirectory(directory);
      if (!m_options.ftpDirectory.isEmpty()) {
        directory = m_options.ftpDirectory;
        return true;
      }
      // Without a server to name its scratch directory, the login directory.
      if (raw->GetCurrentDirectory(directory))
        return true;
      m_serverSink->AppendError(QStringLiteral("Error trying to get current FTP directory:"));
      m_serverSink->AppendError(raw->LastErrorText());
      return false;
    });
    connection.reset();
    if (Stopped()) {
      Report(Stop(CheckOrder::kFtp, QStringLiteral("ftp"), host, step, since, m_serverSink->TakeErrors()));
      End("server");
      return false;
    }
    const double elapsed = SecondsBetween(since, Clock::now());
    const QStringList errors = m_serverSink->TakeErrors();
    const QString statuses = m_serverSink->TakeStatuses().join(QLatin1Char('\n'));
    static const QRegularExpression sendRate(QStringLiteral("Send rate=(\\S+) KB/sec"));
    static const QRegularExpression readRate(QStringLiteral("Read rate=(\\S+) KB/sec"));
    const auto sent = sendRate.match(statuses);
    const auto read = readRate.match(statuses);
    CheckResult r{CheckOrder::kFtp, QStringLiteral("ftp"), host, CheckStatus::Ok, elapsed * 1000.0,
                  QStringLiteral("ms"), QString(), elapsed};
    if (errors.isEmpty() && sent.hasMatch() && read.hasMatch()) {
      r.figures.ftpRoundTripMs = elapsed * 1000.0;
      // A rate too high for the clock to measure reads "inf": not a figure.
      bool sentOk = false;
      bool readOk = false;
      const double sentRate = sent.captured(1).toDouble(&sentOk);
      const double readRate = read.captured(1).toDouble(&readOk);
      if (sentOk && std::isfinite(sentRate))
        r.figures.ftpSendKBps = sentRate;
      if (readOk && std::isfinite(readRate))
        r.figures.ftpReadKBps = readRate;
      r.message = QStringLiteral("Send rate=%1 KB/sec, read rate=%2 KB/sec; round trip of %3 bytes in %4 ms")
                      .arg(sent.captured(1), read.captured(1))
                      .arg(CFtpTest::kContentSize)
                      .arg(Milliseconds(elapsed * 1000.0));
    } else {
      r.status = CheckStatus::Critical;
      r.value.reset();
      r.message = errors.isEmpty() ? QStringLiteral("the round trip did not complete") : Joined(errors);
      if (!anonymous && !m_ftp.missing.isEmpty())
        r.message += QStringLiteral(" (%1)").arg(m_ftp.missing);
    }
    Report(r);
    return true;
  }

  bool Disconnect() {
    const QString& server = m_options.server;
    const QString step = QStringLiteral("Disconnecting from '%1'").arg(server);
    Begin("server", CheckOrder::kDisconnect, QStringLiteral("disconnect"), server, step);
    const auto since = Clock::now();
    m_serverSink->Clear();
    m_panel->DisconnectVarnexServer(false);
    if (Stopped()) {
      Report(Stop(CheckOrder::kDisconnect, QStringLiteral("disconnect"), server, step, since, m_serverSink->TakeErrors()));
      End("server");
      return false;
    }
    const QStringList errors = m_serverSink->TakeErrors();
    CheckResult r{CheckOrder::kDisconnect, QStringLiteral("disconnect"), server, CheckStatus::Ok, std::nullopt,
                  QString(), QString(), SecondsBetween(since, Clock::now())};
    if (errors.isEmpty()) {
      r.message = QStringLiteral("Server successfully disconnected; it was not asked to exit.");
    } else {
      r.status = CheckStatus::Critical;
      r.message = Joined(errors);
    }
    Report(r);
    return true;
  }

  // After the deadline stopped the session: a server that still answers is unlocked and
  // let go, as far as the grace allows.
  void LetServerGo() {
    if (!m_panel->HoldsConnection())
      return;
    Disconnect();
    End("server");
  }

  CheckOptions m_options;
  FtpCredentials m_ftp;
  QString m_deadlineText;
  Clock::time_point m_started{};
  Clock::time_point m_deadline{};
  // Main thread only (the jobs reach them through closures posted to the queue).
  CGuiQueue m_queue;
  std::vector<CheckResult> m_results;
  std::map<std::string, Activity> m_activities;
  // Each broker takes its options out of an array of its own.
  ArgumentVector m_namingArguments;
  ArgumentVector m_serverArguments;
  // Server thread only.
  std::unique_ptr<StepSink> m_serverSink;
  std::unique_ptr<CServerPanel> m_panel;
  std::unique_ptr<CNetworkWorker> m_pingWorker;
  std::unique_ptr<CNetworkWorker> m_namingWorker;
  std::unique_ptr<CNetworkWorker> m_serverWorker;
};

}  // namespace

CheckRunOutcome RunChecks(const CheckOptions& options, const QString& program, const FtpCredentials& ftp) {
  auto runner = std::make_unique<Runner>(options, program, ftp);
  CheckRunOutcome outcome;
  if (runner->Run(outcome)) {
    // A job still runs in it: the runner stays for the rest of the process.
    (void)runner.release();
  }
  return outcome;
}
