#include "CheckRun.h"

#include "ArgumentVector.h"
#include "BrokerNaming.h"
#include "CountText.h"
#include "ExceptionText.h"
#include "LeftBehind.h"
#include "FtpTest.h"
#include "IcmpPing.h"
#include "KeptLines.h"
#include "MessageSink.h"
#include "NamingSurvey.h"
#include "NamingWalk.h"
#include "NetworkSide.h"
#include "ReportedFailures.h"
#include "VarnexContext.h"
#include "ServerSession.h"

#include "bounded_lookup.h"
#include "naming_path.h"
#include "naming_timeout.h"
#include "call_failure.h"
#include "seconds_text.h"


#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// After the deadline: how long the stopped jobs get to end and say so, and how long a
// connected server gets to be let go (unlocked, disconnected), before the threads are
// given up.
constexpr std::chrono::milliseconds kStopGrace{1000};
constexpr std::chrono::milliseconds kDisconnectGrace{1000};
constexpr std::chrono::milliseconds kShutdownBound{300};

double SecondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// A time measured here, said in a line's message (the figure itself goes out as measured).
QString Seconds(double s) { return QString::fromStdString(zpclient::SecondsText(s, 1)); }

QString NameList(const QStringList& names) {
  constexpr int kShown = 10;
  if (names.size() <= kShown)
    return names.join(QStringLiteral(", "));
  return names.mid(0, kShown).join(QStringLiteral(", ")) + QStringLiteral(", ... (%1 more)").arg(names.size() - kShown);
}

QString Contexts(long long n) { return CountText(n, QStringLiteral("context"), QStringLiteral("contexts")); }

QString ServerBindings(long long n) {
  return CountText(n, QStringLiteral("server binding"), QStringLiteral("server bindings"));
}

// ", 3 of them do not answer", after a count of server bindings.
QString DeadOfThem(long long n) {
  return QStringLiteral(", %1 of them %2").arg(n).arg(CountVerb(n, QStringLiteral("does not answer"),
                                                                 QStringLiteral("do not answer")));
}

struct Activity {
  QString check;
  QString target;
  int order = 0;
  QString step;
  Clock::time_point since{};
  bool active = false;
};

class Runner;

// The checks themselves, as the network threads run them. They hold copies of what they
// need and use only the side they are handed; the owner's state is reached only through
// closures posted back to it, which run on the main thread while the owner lives.
class CheckJobs {
public:
  CheckJobs(const CheckOptions& options, const FtpCredentials& ftp, Runner* owner, Clock::time_point deadline)
      : m_options(options), m_ftp(ftp), m_owner(owner), m_deadline(deadline),
        m_deadlineText(QString::number(options.deadlineSeconds)) {}

  // Main thread, before it stops the jobs: a signal, not the deadline, cut the run.
  void CutBySignal(int signal) const { m_signal = signal; }
  // Why the run was cut, as the lines say it: "at the deadline (60 s)", "by SIGTERM".
  QString CutReason() const;

  void PingJob(CNetworkSide& side) const;
  void NamingJob(CNetworkSide& side) const;
  void ServerJob(CNetworkSide& side) const;
  // After the deadline stopped the session: a server that still answers is unlocked and
  // let go, as far as the grace allows.
  void LetServerGo(CNetworkSide& side) const;

private:
  bool ListProjects(CNetworkSide& side) const;
  bool FtpTest(CNetworkSide& side, bool connected) const;
  // `connectFinished`: false when the connect that took the server did not complete (cut
  // by the deadline, or failed part way); letting go of it is then not OK.
  bool Disconnect(CNetworkSide& side, bool connectFinished) const;
  static CKeptLines& ServerSink(CNetworkSide& side) { return static_cast<CKeptLines&>(side.ServerSink()); }
  // What a job tells the main thread.
  void Begin(CNetworkSide& side, const char* thread, int order, const QString& check, const QString& target,
             const QString& step) const;
  void End(CNetworkSide& side, const char* thread) const;
  void Report(CNetworkSide& side, CheckResult result) const;
  CheckResult Stop(int order, const QString& check, const QString& target, const QString& step,
                   Clock::time_point since, const QStringList& lines = {}) const;

  const CheckOptions m_options;
  const FtpCredentials m_ftp;
  Runner* const m_owner;  // only in closures posted back
  const Clock::time_point m_deadline;
  const QString m_deadlineText;
  mutable std::atomic<int> m_signal{0};
};

QString CheckJobs::CutReason() const {
  const int signal = m_signal;
  if (signal == 0)
    return QStringLiteral("at the deadline (%1 s)").arg(m_deadlineText);
  const char* name = sigabbrev_np(signal);
  return QStringLiteral("by SIG%1").arg(QString::fromLatin1(name ? name : "?"));
}

// A server that could not be connected, where the naming walk found why no server of the
// host can be: its line says so too, in the naming line's words, rather than only the
// runtime's "not found".
void TellWhyServersCannotBeFound(std::vector<CheckResult>& results) {
  const auto naming = std::find_if(results.begin(), results.end(), [](const CheckResult& r) {
    return r.order == CheckOrder::kNaming && !r.serversUnfindable.isEmpty();
  });
  if (naming == results.end())
    return;
  for (CheckResult& r : results)
    if (r.order == CheckOrder::kServer && r.status == CheckStatus::Critical && !r.figures.connectMs)
      r.message += QStringLiteral(" (%1)").arg(naming->serversUnfindable);
}

class Runner {
public:
  Runner(const CheckOptions& options, const QString& program, const FtpCredentials& ftp, int signalFd)
      : m_options(options), m_ftp(ftp), m_signals(signalFd) {
    m_arguments.push_back(program.toLocal8Bit().toStdString());
    for (const QString& word : m_options.brokerOptions)
      m_arguments.push_back(word.toLocal8Bit().toStdString());
    m_deadlineText = QString::number(m_options.deadlineSeconds);
  }
  ~Runner() {
    if (m_side)
      m_side->Close({}, std::chrono::milliseconds(0), kShutdownBound);
  }

  void Run(CheckRunOutcome& outcome) {
    m_started = Clock::now();
    const Clock::time_point deadline =
        m_started + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(m_options.deadlineSeconds));
    CNetworkSide::Parts parts;
    parts.arguments = m_arguments;
    if (m_options.naming)
      parts.naming = MakeBrokerNamingBrowser();
    parts.serverSink = std::make_unique<CKeptLines>();
    m_side = CNetworkSide::Create(std::move(parts), nullptr);
    const bool server = !m_options.server.isEmpty() || m_options.ftp;
    auto jobs = std::make_shared<const CheckJobs>(m_options, m_ftp, this, deadline);
    m_jobs = jobs;
    m_side->Run(CNetworkSide::kPing, [jobs](CNetworkSide& side) { jobs->PingJob(side); });
    if (m_options.naming)
      m_side->Run(CNetworkSide::kNaming, [jobs](CNetworkSide& side) { jobs->NamingJob(side); });
    if (server)
      m_side->Run(CNetworkSide::kServer, [jobs](CNetworkSide& side) { jobs->ServerJob(side); });

    if (!WaitIdle(deadline, true)) {
      // The watchdog: every wait of a network thread watches its stop.
      if (m_signal != 0)
        jobs->CutBySignal(m_signal);
      m_side->StopAll(CNetworkSide::Results::Keep);
      WaitIdle(Clock::now() + kStopGrace);
      if (server && !m_side->Busy(CNetworkSide::kServer)) {
        m_side->Run(CNetworkSide::kServer, [jobs](CNetworkSide& side) { jobs->LetServerGo(side); });
        WaitIdle(Clock::now() + kDisconnectGrace);
      }
      m_side->StopAll(CNetworkSide::Results::Keep);
      WaitIdle(Clock::now() + kShutdownBound);
      ReportUnfinished();
      ReportNotRun();
    }
    // A job that ignores its stop is left behind; it ends into the side it holds.
    m_side->Close({}, std::chrono::milliseconds(0), kShutdownBound);
    TellWhyServersCannotBeFound(m_results);
    outcome.results = m_results;
    outcome.elapsed = SecondsBetween(m_started, Clock::now());
    outcome.leftBehind = ThreadsLeftBehind() > 0;
    outcome.signal = m_signal;
  }

  // Main thread, through closures the jobs post.
  void OnBegin(const std::string& thread, const Activity& activity) { m_activities[thread] = activity; }
  void OnEnd(const std::string& thread) { m_activities[thread].active = false; }
  void OnReport(const CheckResult& result) { m_results.push_back(result); }

private:
  // Runs what the jobs post until every job has ended or `until` has come; true when all
  // ended. With `heedSignals`, a signal that asks the process to end cuts the wait short.
  bool WaitIdle(Clock::time_point until, bool heedSignals = false) {
    for (;;) {
      m_side->Drain(std::chrono::milliseconds(50));
      if (m_side->Idle())
        return true;
      const auto now = Clock::now();
      if (now >= until || (heedSignals && m_signal != 0))
        return false;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
      pollfd fds[2] = {{m_side->NotifyFd(), POLLIN, 0}, {m_signals, POLLIN, 0}};
      const nfds_t count = m_signals >= 0 ? 2 : 1;
      ::poll(fds, count, static_cast<int>(std::clamp<long long>(left, 1, 50)));
      if (count == 2 && (fds[1].revents & POLLIN) != 0) {
        signalfd_siginfo info{};
        if (::read(m_signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info) && m_signal == 0)
          m_signal = static_cast<int>(info.ssi_signo);
      }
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
      r.message = QStringLiteral("unfinished %1: %2 did not end when stopped (%3 so far)")
                      .arg(m_jobs->CutReason(), activity.step, Seconds(SecondsBetween(activity.since, now)));
      r.elapsed = SecondsBetween(activity.since, now);
      m_results.push_back(r);
      activity.active = false;
    }
  }

  // Every check the run was to make and that had not begun when it was cut gets a line of
  // its own, so the report says what was not looked at.
  void ReportNotRun() {
    struct Planned {
      bool wanted;
      int order;
      const char* check;
      QString target;
    };
    const bool server = !m_options.server.isEmpty();
    const Planned planned[] = {
        {true, CheckOrder::kResolve, "resolve", m_options.host},
        {m_options.ping, CheckOrder::kPing, "ping", m_options.host},
        {m_options.naming, CheckOrder::kNaming, "naming", QStringLiteral("kor/varnex4")},
        {server, CheckOrder::kServer, "server", m_options.server},
        {server, CheckOrder::kProjects, "projects", m_options.server},
        {server && !m_options.project.isEmpty(), CheckOrder::kProject, "project", m_options.project},
        {m_options.ftp, CheckOrder::kFtp, "ftp", m_options.host},
        {server, CheckOrder::kDisconnect, "disconnect", m_options.server},
    };
    for (const Planned& p : planned) {
      if (!p.wanted)
        continue;
      const bool seen = std::any_of(m_results.begin(), m_results.end(),
                                    [&](const CheckResult& r) { return r.order == p.order; });
      if (seen)
        continue;
      CheckResult r;
      r.order = p.order;
      r.check = QString::fromLatin1(p.check);
      r.target = p.target;
      r.status = CheckStatus::Unknown;
      r.message = QStringLiteral("not run: the run was cut %1 before it began").arg(m_jobs->CutReason());
      m_results.push_back(r);
    }
  }

  CheckOptions m_options;
  FtpCredentials m_ftp;
  const int m_signals;  // a signalfd of the signals that end the run, or -1
  int m_signal = 0;     // the one that came, if any
  std::vector<std::string> m_arguments;
  QString m_deadlineText;
  Clock::time_point m_started{};
  std::shared_ptr<CNetworkSide> m_side;
  std::shared_ptr<const CheckJobs> m_jobs;
  // Main thread only.
  std::vector<CheckResult> m_results;
  std::map<std::string, Activity> m_activities;
};

void CheckJobs::Begin(CNetworkSide& side, const char* thread, int order, const QString& check, const QString& target,
                      const QString& step) const {
  const Activity activity{check, target, order, step, Clock::now(), true};
  side.Post([owner = m_owner, thread = std::string(thread), activity] { owner->OnBegin(thread, activity); });
}

void CheckJobs::End(CNetworkSide& side, const char* thread) const {
  side.Post([owner = m_owner, thread = std::string(thread)] { owner->OnEnd(thread); });
}

void CheckJobs::Report(CNetworkSide& side, CheckResult result) const {
  side.Post([owner = m_owner, result = std::move(result)] { owner->OnReport(result); });
}

CheckResult CheckJobs::Stop(int order, const QString& check, const QString& target, const QString& step,
                            Clock::time_point since, const QStringList& lines) const {
  CheckResult r{order, check, target, CheckStatus::Critical, std::nullopt, QString(), QString(),
                SecondsBetween(since, Clock::now())};
  r.message = QStringLiteral("stopped %1: %2 had gone on for %3 without an end")
                  .arg(CutReason(), step, Seconds(r.elapsed));
  const QString said = OneLineText(lines);
  if (!said.isEmpty())
    r.message += QStringLiteral("; ") + said;
  return r;
}

// Thread "ping": the host's name, then one echo.
void CheckJobs::PingJob(CNetworkSide& side) const {
  const QString& host = m_options.host;
  const QString resolving = QStringLiteral("Resolving '%1'").arg(host);
  Begin(side, "ping", CheckOrder::kResolve, QStringLiteral("resolve"), host, resolving);
  auto since = Clock::now();
  const std::string name = host.toLocal8Bit().toStdString();
  const std::optional<std::string> dotted = zpclient::DottedAddress(name, CIcmpPinger::kResolveBound);
  if (zpclient::ThreadStopped()) {
    Report(side, Stop(CheckOrder::kResolve, QStringLiteral("resolve"), host, resolving, since));
    End(side, "ping");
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
  Report(side, resolved);
  if (!m_options.ping) {
    End(side, "ping");
    return;
  }
  CheckResult ping{CheckOrder::kPing, QStringLiteral("ping"), host, CheckStatus::Critical, std::nullopt,
                   QStringLiteral("ms"), QString(), 0.0};
  if (!dotted) {
    ping.message = QStringLiteral("no echo sent: the host's name does not resolve");
    Report(side, ping);
    End(side, "ping");
    return;
  }
  const QString pinging = QStringLiteral("Pinging '%1'").arg(host);
  Begin(side, "ping", CheckOrder::kPing, ping.check, host, pinging);
  since = Clock::now();
  CIcmpPinger pinger;
  CKeptLines sink;
  double seconds = 0.0;
  QString address;
  const bool ok = pinger.PingHost(host, seconds, address, sink);
  if (zpclient::ThreadStopped()) {
    Report(side, Stop(CheckOrder::kPing, ping.check, host, pinging, since, sink.TakeErrors()));
    End(side, "ping");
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
    // What to change comes first: a monitoring system shows the line's first 240 characters.
    ping.message = QStringLiteral("no ICMP socket may be opened: %1 (%2); --no-ping leaves the echo out")
                       .arg(IcmpSocketAdvice(), OneLineText(sink.TakeErrors()));
  } else {
    ping.message = OneLineText(sink.TakeErrors());
  }
  Report(side, ping);
  End(side, "ping");
}

// Thread "naming": the tree under kor/varnex4, every server binding asked.
void CheckJobs::NamingJob(CNetworkSide& side) const {
  const NamingPath start = CVarnexContext::Path();
  const QString startText = NamingPathText(start);
  const QString step = QStringLiteral("Listing the naming service under '%1'").arg(startText);
  Begin(side, "naming", CheckOrder::kNaming, QStringLiteral("naming"), startText, step);
  const auto since = Clock::now();
  CKeptLines sink;
  // A setting that cannot be used is a note on the line, not a failure of the site: it is
  // taken here, before the browser would report it as an error.
  const QString note = QString::fromStdString(zpclient::TakeNamingTimeoutNote());
  CNamingBrowser& browser = side.Naming();
  browser.Initialize(side.NamingArguments(), sink);
  // What cuts the walk short if it runs long: the run's deadline or the walk's own bound.
  const bool deadlineFirst = m_deadline <= since + kNamingWalkBound;
  std::vector<CheckResult> dead;
  int unfinishedListings = 0;
  const auto walkEnds = std::min(m_deadline, since + kNamingWalkBound);
  NamingSurveyRequest request;
  request.start = start;
  request.deadline = walkEnds;
  request.stop = zpclient::ThreadStopped;
  request.listed = [&](const NamingPath& path, const NamingListing& listing) {
    if (listing.outcome == NamingListing::Outcome::Interrupted)
      ++unfinishedListings;
    // The object bound as a context failed: that binding's failure, told as a dead
    // server binding is (the start itself, if so, is what the naming line tells).
    if (!listing.deadContext.isEmpty() && path != start)
      dead.push_back(CheckResult{CheckOrder::kBinding, QStringLiteral("binding"), NamingPathText(path),
                                 CheckStatus::Critical, std::nullopt, QString(),
                                 QStringLiteral("does not answer as a naming context: %1")
                                     .arg(OneLineText(listing.deadContext)),
                                 SecondsBetween(since, Clock::now())});
    for (const auto& [name, text] : listing.deadServers) {
      NamingPath full = path;
      full.push_back(name);
      dead.push_back(CheckResult{CheckOrder::kBinding, QStringLiteral("binding"), NamingPathText(full),
                                 CheckStatus::Critical, std::nullopt, QString(),
                                 QStringLiteral("does not answer: %1").arg(OneLineText(text)),
                                 SecondsBetween(since, Clock::now())});
    }
  };
  // Every dead binding has a line of its own here, made from the listings.
  const NamingSurvey survey = SurveyNaming(browser, NamingSink(sink, nullptr, false), request);
  const NamingWalkResult& walk = survey.walk;
  // What the object bound at the start failed with, if it did.
  const QString& startDead = survey.start.deadContext;
  const double elapsed = SecondsBetween(since, Clock::now());
  const QStringList errors = sink.TakeErrors();
  // What of kor/varnex4 the service lacks; listed whole, whether it holds the host's context.
  const QString missing = survey.varnex.Missing();
  QString hostMissing;
  if (survey.varnex.ListedWhole() && !m_options.host.isEmpty())
    if (const auto hostContext = HostContextOf(m_options.host))
      hostMissing = survey.varnex.HostMissing(*hostContext);
  for (CheckResult& r : dead)
    Report(side, std::move(r));
  if (zpclient::ThreadStopped()) {
    CheckResult r = Stop(CheckOrder::kNaming, QStringLiteral("naming"), startText, step, since, errors);
    // What the cut left out is part of the finding: how many contexts were found and not
    // listed.
    r.message += walk.unlisted > 0 ? QStringLiteral(" (%1 listed, %2 more found and not listed)")
                                         .arg(Contexts(walk.contexts))
                                         .arg(walk.unlisted)
                                   : QStringLiteral(" (%1 listed)").arg(Contexts(walk.contexts));
    Report(side, r);
    End(side, "naming");
    return;
  }
  CheckResult r{CheckOrder::kNaming, QStringLiteral("naming"), startText, CheckStatus::Ok, elapsed * 1000.0,
                QStringLiteral("ms"), QString(), elapsed};
  const QString counts = QStringLiteral("%1, %2").arg(Contexts(walk.contexts), ServerBindings(walk.servers));
  // Bindings whose object does not answer as the context it is bound as: each has a line of
  // its own; the naming service answered.
  const QString deadContexts =
      walk.deadContexts == 0
          ? QString()
          : QStringLiteral("; %1 bound as %2 %3 not answer as a naming context")
                .arg(walk.deadContexts)
                .arg(CountVerb(walk.deadContexts, QStringLiteral("a context"), QStringLiteral("contexts")))
                .arg(CountVerb(walk.deadContexts, QStringLiteral("does"), QStringLiteral("do")));
  if (walk.rootListed) {
    r.figures.walkMs = elapsed * 1000.0;
    r.figures.contexts = walk.contexts;
    r.figures.serverBindings = walk.servers;
    r.figures.deadBindings = walk.deadServers;
    r.figures.deadContexts = walk.deadContexts;
  }
  if (!walk.rootListed && !missing.isEmpty()) {
    // Said as what it is, not as the failure to resolve it.
    r.status = CheckStatus::Critical;
    r.value.reset();
    r.serversUnfindable = QStringLiteral("the naming service holds no '%1': %2").arg(startText, missing);
    r.message = r.serversUnfindable + QStringLiteral("; no server has registered with it, or it is not the naming "
                                                     "service the site uses");
  } else if (!walk.rootListed && !startDead.isEmpty()) {
    // The object bound there failed, not the naming service.
    r.status = CheckStatus::Critical;
    r.value.reset();
    r.message = QStringLiteral("'%1' is bound, but does not answer as a naming context: %2")
                    .arg(startText, OneLineText(startDead));
  } else if (!walk.rootListed) {
    r.status = CheckStatus::Critical;
    r.value.reset();
    r.message = errors.isEmpty() ? QStringLiteral("the naming service could not be listed") : OneLineText(errors);
  } else if (!errors.isEmpty() || unfinishedListings > 0) {
    r.status = CheckStatus::Critical;
    r.message = QStringLiteral("%1; not every context could be listed: %2").arg(counts, OneLineText(errors));
  } else if (!walk.complete) {
    // A walk cut by the run's deadline is what the deadline cut off; one cut by its own
    // bound is a site too large or too slow to walk in time.
    r.status = deadlineFirst ? CheckStatus::Critical : CheckStatus::Warning;
    const QString cut =
        deadlineFirst ? QStringLiteral("the deadline of %1 s").arg(m_deadlineText)
                      : QStringLiteral("the walk's bound of %1 s")
                            .arg(std::chrono::duration_cast<std::chrono::seconds>(kNamingWalkBound).count());
    r.message = QStringLiteral("%1").arg(counts);
    if (walk.deadServers > 0)
      r.message += DeadOfThem(walk.deadServers);
    r.message += deadContexts;
    r.message += QStringLiteral(" before %1 cut the walk short, %2 found and not listed")
                     .arg(cut, CountText(walk.unlisted, QStringLiteral("more context"), QStringLiteral("more contexts")));
  } else if (walk.deadServers > 0) {
    // How many dead bindings a site may have is for the thresholds to judge.
    r.message = counts + DeadOfThem(walk.deadServers) + deadContexts;
  } else {
    // With no server binding at all there is nothing that answers: say there are none.
    const QString bindings = walk.servers == 0 ? QStringLiteral("%1, no server bindings").arg(Contexts(walk.contexts))
                             : walk.servers == 1 ? counts + QStringLiteral(", it answers")
                                                 : counts + QStringLiteral(", every one answers");
    r.message = QStringLiteral("%1%2; walked in %3 ms").arg(bindings, deadContexts, Milliseconds(elapsed * 1000.0));
  }
  if (!hostMissing.isEmpty()) {
    // The servers of this host are bound under its context: without it none can be found.
    if (r.status == CheckStatus::Ok)
      r.status = CheckStatus::Warning;
    r.serversUnfindable =
        QStringLiteral("no server of the host '%1' can be found: %2").arg(m_options.host, hostMissing);
    r.message += QStringLiteral("; ") + r.serversUnfindable;
  }
  if (!note.isEmpty())
    r.message += QStringLiteral("; note: ") + note;
  Report(side, r);
  End(side, "naming");
}

// Thread "server": connect, projects, the project, the FTP test, disconnect.
void CheckJobs::ServerJob(CNetworkSide& side) const {
  const QString& host = m_options.host;
  const QString& server = m_options.server;
  bool connected = false;
  if (!server.isEmpty()) {
    const QString step = QStringLiteral("Connecting to '%1' on '%2'").arg(server, host);
    Begin(side, "server", CheckOrder::kServer, QStringLiteral("server"), server, step);
    const auto since = Clock::now();
    ServerSink(side).Clear();
    connected = side.Session().ConnectVarnexServer(side.ServerArguments().GetCount(), side.ServerArguments().GetItems(),
                                                host, server);
    if (zpclient::ThreadStopped()) {
      Report(side, Stop(CheckOrder::kServer, QStringLiteral("server"), server, step, since, ServerSink(side).TakeErrors()));
      End(side, "server");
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
      r.message = OneLineText(ServerSink(side).TakeErrors());
    }
    Report(side, r);
    if (connected && !ListProjects(side))
      return;
  }
  if (m_options.ftp) {
    if (!server.isEmpty() && !connected) {
      // The test belongs in the server's scratch directory; another folder would test
      // something the command line did not ask for.
      Report(side, CheckResult{CheckOrder::kFtp, QStringLiteral("ftp"), host, CheckStatus::Unknown, std::nullopt,
                               QString(),
                               QStringLiteral("not run: the server '%1' was not connected, so its scratch "
                                              "directory is not known")
                                   .arg(server),
                               0.0});
    } else if (!FtpTest(side, connected)) {
      return;
    }
  }
  if (side.Session().HoldsConnection() && !Disconnect(side, connected))
    return;
  End(side, "server");
}

// False when stopped (the result is then reported).
bool CheckJobs::ListProjects(CNetworkSide& side) const {
  const QString& server = m_options.server;
  QString step = QStringLiteral("Listing the projects of '%1'").arg(server);
  Begin(side, "server", CheckOrder::kProjects, QStringLiteral("projects"), server, step);
  auto since = Clock::now();
  ServerSink(side).Clear();
  QStringList projects;
  const bool listed = side.Session().GetProjectsInDataInstallation(projects);
  if (zpclient::ThreadStopped()) {
    Report(side, Stop(CheckOrder::kProjects, QStringLiteral("projects"), server, step, since, ServerSink(side).TakeErrors()));
    End(side, "server");
    return false;
  }
  CheckResult r{CheckOrder::kProjects, QStringLiteral("projects"), server, CheckStatus::Ok,
                static_cast<double>(projects.size()), QStringLiteral("projects"), QString(),
                SecondsBetween(since, Clock::now())};
  if (listed) {
    r.figures.projects = projects.size();
    r.message = QStringLiteral("%1: %2")
                    .arg(CountText(projects.size(), QStringLiteral("project"), QStringLiteral("projects")),
                         NameList(projects));
  } else {
    r.status = CheckStatus::Critical;
    r.value.reset();
    r.message = OneLineText(ServerSink(side).TakeErrors());
  }
  Report(side, r);
  const QString& project = m_options.project;
  if (project.isEmpty() || !listed)
    return true;

  step = QStringLiteral("Opening project '%1'").arg(project);
  Begin(side, "server", CheckOrder::kProject, QStringLiteral("project"), project, step);
  since = Clock::now();
  ServerSink(side).Clear();
  CheckResult p{CheckOrder::kProject, QStringLiteral("project"), project, CheckStatus::Critical, std::nullopt,
                QStringLiteral("items"), QString(), 0.0};
  if (!projects.contains(project)) {
    p.message = QStringLiteral("server '%1' has no project '%2'").arg(server, project);
    Report(side, p);
    return true;
  }
  QStringList modelFiles;
  QStringList libraries;
  const bool filesListed = side.Session().GetModelFilesInProject(project, modelFiles);
  const bool librariesListed = !zpclient::ThreadStopped() && side.Session().GetLibrariesInProject(project, libraries);
  if (zpclient::ThreadStopped()) {
    Report(side, Stop(CheckOrder::kProject, p.check, project, step, since, ServerSink(side).TakeErrors()));
    End(side, "server");
    return false;
  }
  p.elapsed = SecondsBetween(since, Clock::now());
  if (filesListed && librariesListed) {
    p.status = CheckStatus::Ok;
    p.value = static_cast<double>(modelFiles.size() + libraries.size());
    p.message = QStringLiteral("%1 (%2), %3 (%4)")
                    .arg(CountText(modelFiles.size(), QStringLiteral("model file"), QStringLiteral("model files")),
                         NameList(modelFiles),
                         CountText(libraries.size(), QStringLiteral("library"), QStringLiteral("libraries")),
                         NameList(libraries));
  } else {
    p.message = OneLineText(ServerSink(side).TakeErrors());
    if (p.message.isEmpty())
      p.message = filesListed ? QStringLiteral("the libraries could not be listed")
                              : QStringLiteral("the model files could not be listed");
  }
  Report(side, p);
  return true;
}

bool CheckJobs::FtpTest(CNetworkSide& side, bool connected) const {
  const QString& host = m_options.host;
  const QString step = QStringLiteral("FTP test with '%1' on port %2").arg(host).arg(FtpPort());
  Begin(side, "server", CheckOrder::kFtp, QStringLiteral("ftp"), host, step);
  const auto since = Clock::now();
  ServerSink(side).Clear();
  std::unique_ptr<CFtpConnection> connection = MakeCurlFtpConnection();
  CFtpTest test(ServerSink(side), *connection);
  const bool anonymous = m_options.ftpUser.isEmpty();
  CFtpConnection* raw = connection.get();
  test.Run(host, FtpPort(), anonymous, m_options.ftpUser, m_ftp.password, [&](QString& directory) {
    if (connected) {
      const ScratchDirectory scratch = side.Session().GetScratchFileDirectory();
      if (scratch.Found()) {
        directory = scratch.directory;
        return true;
      }
      ServerSink(side).AppendError(ScratchFailureText(scratch));
      return false;
    }
    if (!m_options.ftpDirectory.isEmpty()) {
      directory = m_options.ftpDirectory;
      return true;
    }
    // Without a server to name its scratch directory, the login directory.
    if (raw->GetCurrentDirectory(directory))
      return true;
    ServerSink(side).AppendError(QStringLiteral("Error trying to get current FTP directory:"));
    ServerSink(side).AppendError(raw->LastErrorText());
    return false;
  });
  connection.reset();
  if (zpclient::ThreadStopped()) {
    Report(side, Stop(CheckOrder::kFtp, QStringLiteral("ftp"), host, step, since, ServerSink(side).TakeErrors()));
    End(side, "server");
    return false;
  }
  // The status lines were the panes'; the figures come as values.
  ServerSink(side).TakeStatuses();
  CheckResult r = FtpCheckResult(host, FtpPort(), test.Outcome(), ServerSink(side).TakeErrors(),
                                 SecondsBetween(since, Clock::now()));
  if (r.status != CheckStatus::Ok && !anonymous && !m_ftp.missing.isEmpty())
    r.message += QStringLiteral(" (%1)").arg(m_ftp.missing);
  Report(side, r);
  return true;
}

bool CheckJobs::Disconnect(CNetworkSide& side, bool connectFinished) const {
  const QString& server = m_options.server;
  const QString step = QStringLiteral("Disconnecting from '%1'").arg(server);
  Begin(side, "server", CheckOrder::kDisconnect, QStringLiteral("disconnect"), server, step);
  const auto since = Clock::now();
  ServerSink(side).Clear();
  const bool clean = side.Session().DisconnectVarnexServer(false);
  if (zpclient::ThreadStopped()) {
    Report(side, Stop(CheckOrder::kDisconnect, QStringLiteral("disconnect"), server, step, since, ServerSink(side).TakeErrors()));
    End(side, "server");
    return false;
  }
  const QStringList errors = ServerSink(side).TakeErrors();
  CheckResult r{CheckOrder::kDisconnect, QStringLiteral("disconnect"), server, CheckStatus::Ok, std::nullopt,
                QString(), QString(), SecondsBetween(since, Clock::now())};
  if (errors.isEmpty() && clean && !connectFinished) {
    // What the unfinished connect held was let go: done, but the session it belongs to
    // never was, so the line is no success.
    r.status = CheckStatus::Warning;
    r.message = QStringLiteral("the connect did not finish; what it held was let go: %1")
                    .arg(side.Session().LastDisconnectLine().isEmpty() ? QStringLiteral("disconnected.")
                                                                       : side.Session().LastDisconnectLine());
  } else if (errors.isEmpty() && clean) {
    r.message = QStringLiteral("Server successfully disconnected; it was not asked to exit.");
  } else {
    // A server that died during the session is let go without its unlock: not OK, and
    // the line says what was not done.
    r.status = CheckStatus::Critical;
    QStringList said = errors;
    if (!clean && !side.Session().LastDisconnectLine().isEmpty())
      said << side.Session().LastDisconnectLine();
    r.message = OneLineText(said);
  }
  Report(side, r);
  return true;
}

// After the deadline stopped the session: a server that still answers is unlocked and
// let go, as far as the grace allows.
void CheckJobs::LetServerGo(CNetworkSide& side) const {
  if (!side.Session().HoldsConnection())
    return;
  Disconnect(side, side.Session().IsConnected());
  End(side, "server");
}

}  // namespace

CheckRunOutcome RunChecks(const CheckOptions& options, const QString& program, const FtpCredentials& ftp,
                          int signalFd) {
  Runner runner(options, program, ftp, signalFd);
  CheckRunOutcome outcome;
  runner.Run(outcome);
  return outcome;
}
