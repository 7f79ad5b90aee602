#pragma once

// What the window scenarios share: a heartbeat that measures the dialog's event loop, a
// naming service and stand-in servers of the test's own (stopped, killed and restarted at
// will), bulk binding through our broker, a TCP relay that adds delay, and the waits that
// keep the event loop running while the test waits.

#include "ArgumentVector.h"
#include "AppTestSupport.h"
#include "ChildProgram.h"

#include "CosNaming.hh"

#include <CORBA.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace scenario {

// The window's own share of the longest stretch its event loop went without running: a
// remote wait on the GUI thread (or long work there) shows in it whatever the machine's
// load. The load itself shows as time spent runnable but not running, which the kernel
// counts per thread (schedstat); it is taken out of this figure and bounded apart.
constexpr qint64 kMaxOwnGapMs = 100;
// The whole gap, as a clock on the wall sees it, on a machine with cores to spare.
constexpr qint64 kMaxGapMs = 100;
// The window's own share on such a machine: a thread that sleeps on a page fault or a
// disk under contention counts as its own, a little longer than on a quiet machine.
constexpr qint64 kMaxOwnGapLoadedMs = 150;

inline double LoadAverage() {
  QFile in(QStringLiteral("/proc/loadavg"));
  if (!in.open(QIODevice::ReadOnly))
    return 0.0;
  return QString::fromLatin1(in.readAll()).section(QLatin1Char(' '), 0, 0).toDouble();
}

// The cores this process may run on: a run confined to some of the machine's (taskset, a
// container's cpuset) queues for those alone, whatever the machine has.
inline int UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    return CPU_COUNT(&set);
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// Cores to spare: the load leaves half of ours free for the window's thread. The load is a
// minute's average, read after the watch: with a core to spare on average, tests started
// beside each other (ctest -j) still took them all for a moment and queued the window's
// thread for tens of milliseconds.
inline bool MachineLoaded() { return LoadAverage() > UsableCores() / 2.0; }

// The bounds in force: for the machine's load, and larger under a sanitizer, whose
// instrumented code does the window's own work several times slower.
// On a machine whose load leaves none of our cores free (other builds and test runs) the thread queues
// for a core through no fault of the window, for as long as the load makes it: the time it
// queued is measured and left out of its own share, and the whole gap has no bound there.
inline qint64 GapBoundMs() {
  return MachineLoaded() ? std::numeric_limits<qint64>::max() : apptest::Scaled(kMaxGapMs);
}
inline qint64 OwnGapBoundMs() { return apptest::Scaled(MachineLoaded() ? kMaxOwnGapLoadedMs : kMaxOwnGapMs); }

// Nanoseconds the calling thread has spent runnable, waiting for a core.
inline qint64 RunQueueNs() {
  char text[128] = {};
  const int fd = ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return 0;
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0)
    return 0;
  unsigned long long running = 0, waiting = 0;
  if (std::sscanf(text, "%llu %llu", &running, &waiting) != 2)
    return 0;
  return static_cast<qint64>(waiting);
}

// A timer of the test's own on the GUI thread, every 10 ms; the longest time between two
// of its ticks is how long the window did not react.
class Heartbeat {
public:
  static constexpr int kPeriodMs = 10;

  Heartbeat() {
    m_timer.setTimerType(Qt::PreciseTimer);
    m_timer.setInterval(kPeriodMs);
    QObject::connect(&m_timer, &QTimer::timeout, [this] { Tick(); });
  }
  void Start() {
    m_worstNs = m_worstOwnNs = m_worstOwnAtNs = 0;
    m_ticks = 0;
    m_clock.start();
    m_lastNs = 0;
    m_lastQueueNs = RunQueueNs();
    m_timer.start();
  }
  void Stop() {
    if (!m_timer.isActive())
      return;
    Tick();
    m_timer.stop();
  }
  bool Running() const { return m_timer.isActive(); }
  qint64 WorstMs() const { return m_worstNs / 1000000; }
  qint64 WorstOwnMs() const { return m_worstOwnNs / 1000000; }
  int Ticks() const { return m_ticks; }
  QString Describe() const {
    return QStringLiteral("longest gap %1 ms (the window's own share %2 ms, ending %5 ms into the watch, %3 ticks, "
                          "load %4)")
        .arg(WorstMs())
        .arg(WorstOwnMs())
        .arg(m_ticks)
        .arg(LoadAverage(), 0, 'f', 1)
        .arg(m_worstOwnAtNs / 1000000);
  }
  // Both bounds; `what` names the phase in the failure text.
  bool WithinBounds(QString& why, const QString& what) const {
    const qint64 bound = GapBoundMs();
    const qint64 ownBound = OwnGapBoundMs();
    if (WorstOwnMs() <= ownBound && WorstMs() <= bound)
      return true;
    why = QStringLiteral("%1: %2; allowed %3 ms own, %4").arg(what, Describe()).arg(ownBound)
              .arg(bound == std::numeric_limits<qint64>::max() ? QStringLiteral("any time queued for a core")
                                                               : QStringLiteral("%1 ms in all").arg(bound));
    return false;
  }

private:
  void Tick() {
    const qint64 now = m_clock.nsecsElapsed();
    const qint64 queue = RunQueueNs();
    const qint64 gap = now - m_lastNs;
    const qint64 own = std::max<qint64>(0, gap - (queue - m_lastQueueNs));
    m_worstNs = std::max(m_worstNs, gap);
    if (own > m_worstOwnNs) {
      m_worstOwnNs = own;
      m_worstOwnAtNs = now;
    }
    m_lastNs = now;
    m_lastQueueNs = queue;
    ++m_ticks;
  }

  QTimer m_timer;
  QElapsedTimer m_clock;
  qint64 m_lastNs = 0;
  qint64 m_lastQueueNs = 0;
  qint64 m_worstNs = 0;
  qint64 m_worstOwnNs = 0;
  qint64 m_worstOwnAtNs = 0;
  int m_ticks = 0;
};

#define SCENARIO_CHECK_HEARTBEAT(beat, what)                                                                      \
  do {                                                                                                            \
    QString why_;                                                                                                 \
    QVERIFY2((beat).WithinBounds(why_, what), qPrintable(why_));                                                  \
  } while (false)

// Runs a real event loop (blocking in its poll, as the program's does) until `done` holds
// or `timeoutMs` (scaled by ZP_TEST_TIME_SCALE) passes; returns whether it held. The
// condition is looked at every 2 ms.
inline bool RunUntil(const std::function<bool()>& done, int timeoutMs) {
  if (done())
    return true;
  const qint64 bound = apptest::Scaled(qint64(timeoutMs));
  QEventLoop loop;
  QTimer look;
  look.setTimerType(Qt::PreciseTimer);
  look.setInterval(2);
  QElapsedTimer clock;
  clock.start();
  bool held = false;
  QObject::connect(&look, &QTimer::timeout, [&] {
    if (done()) {
      held = true;
      loop.quit();
    } else if (clock.elapsed() >= bound) {
      loop.quit();
    }
  });
  look.start();
  loop.exec();
  return held;
}

inline void RunFor(int ms) {
  QElapsedTimer clock;
  clock.start();
  RunUntil([&] { return clock.elapsed() >= ms; }, ms + 1000);
}

// Runs a program to its end while the event loop keeps running; its exit status, -1 when
// it did not end normally within the time. Spawned without copying this process (a fork of
// a large process holds the caller for a while), so that a tool the test runs does not
// show as a gap of the window's.
inline int RunTool(const QString& program, const QStringList& arguments, int timeoutMs = 30000,
                   QString* output = nullptr) {
  QTemporaryDir dir;
  const QByteArray outPath = dir.filePath(QStringLiteral("output")).toLocal8Bit();
  std::vector<QByteArray> words{program.toLocal8Bit()};
  for (const QString& a : arguments)
    words.push_back(a.toLocal8Bit());
  std::vector<char*> argv;
  for (QByteArray& w : words)
    argv.push_back(w.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0)
    return -1;
  int status = 0;
  const bool ended = RunUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, timeoutMs);
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
  }
  if (output) {
    QFile in(QString::fromLocal8Bit(outPath));
    if (in.open(QIODevice::ReadOnly))
      *output = QString::fromLocal8Bit(in.readAll());
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Debian's naming tool against a naming service, run as RunTool runs programs.
inline int Nameclt(const QString& corbaloc, const QStringList& arguments, QString* output = nullptr) {
  QStringList all{QStringLiteral("-ORBInitRef"), QStringLiteral("NameService=") + corbaloc, QStringLiteral("-advanced")};
  all << arguments;
  return RunTool(QStringLiteral("nameclt"), all, 30000, output);
}

// A child of the test that is stopped, continued and killed by signal, and that is never
// left behind: continued and killed when the owner goes, whatever the test's outcome.
class ChildProcess {
public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { Kill(); }

  // Starts in a session of its own, so that a stopped child is not woken by the test's
  // process group being orphaned, and so that its whole group can be killed. Its output
  // goes to the end of `logFile`, or nowhere.
  bool Start(const QString& program, const QStringList& arguments, const QString& logFile) {
    m_process = std::make_unique<apptest::ChildProgram>();
    apptest::ChildProgram::Setup setup;
    setup.output = logFile.isEmpty() ? apptest::ChildProgram::Channel::Null : apptest::ChildProgram::Channel::Append;
    setup.errors = apptest::ChildProgram::Channel::Output;
    setup.file = logFile;
    setup.newSession = true;
    return m_process->Start(program, arguments, setup);
  }
  qint64 Pid() const { return m_process ? m_process->Pid() : 0; }
  bool Running() const { return m_process && m_process->Running(); }
  bool Signal(int signal) { return m_process && m_process->Signal(signal); }
  // Stops it and waits until every thread of it has stopped (apptest::ChildProgram::Stop).
  bool Stop() { return m_process && m_process->Stop(apptest::Scaled(5000)); }
  bool Continue() { return Signal(SIGCONT); }
  // Ends it at once and reaps it; its session's other members go with it.
  void Kill() {
    if (!m_process)
      return;
    const qint64 pid = Pid();
    // The group outlives its leader's reaping while a member lives, so its id is not reused.
    if (pid > 0) {
      ::kill(static_cast<pid_t>(pid), SIGCONT);
      ::kill(-static_cast<pid_t>(pid), SIGKILL);
    }
    m_process->Kill();
    m_process.reset();
  }
  // Asks it to end (SIGTERM), then kills it if it has not within `ms`.
  void Terminate(int ms = 5000) {
    if (!Running())
      return;
    Signal(SIGCONT);
    Signal(SIGTERM);
    if (!m_process->WaitForExit(ms))
      Kill();
  }
  bool WaitForExit(int ms) { return !m_process || m_process->WaitForExit(ms); }

private:
  std::unique_ptr<apptest::ChildProgram> m_process;
};

// A naming service of the test's own on a loopback port that stays its own across
// restarts: killed and started again, it answers on the same port with the same bindings
// (its log in a directory of its own).
class NamingService {
public:
  bool Start() {
    if (m_port == 0)
      m_port = apptest::FreePort();
    const bool first = !QFile::exists(m_dir.filePath(QStringLiteral("started")));
    QStringList args;
    if (first)
      args << QStringLiteral("-start") << QString::number(m_port);
    args << QStringLiteral("-datadir") << m_dir.path() << QStringLiteral("-ORBendPoint")
         << QStringLiteral("giop:tcp:127.0.0.1:%1").arg(m_port);
    args << m_extra;
    if (!m_process.Start(QStringLiteral("omniNames"), args, m_dir.filePath(QStringLiteral("naming.log"))))
      return false;
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < 20000 && m_process.Running()) {
      if (apptest::Accepts(m_port)) {
        QFile mark(m_dir.filePath(QStringLiteral("started")));
        mark.open(QIODevice::WriteOnly);
        return true;
      }
      QThread::msleep(20);
    }
    return false;
  }
  void SetPort(quint16 port) { m_port = port; }
  // Publishes this port in the references it hands out instead of its own (a relay's).
  void PublishPort(quint16 port) {
    m_extra = {QStringLiteral("-ORBendPointPublish"), QStringLiteral("giop:tcp:127.0.0.1:%1").arg(port)};
  }
  void Kill() { m_process.Kill(); }
  ChildProcess& Process() { return m_process; }
  quint16 Port() const { return m_port; }
  QString Corbaloc(quint16 port = 0) const {
    return QStringLiteral("corbaloc::127.0.0.1:%1/NameService").arg(port ? port : m_port);
  }

private:
  QTemporaryDir m_dir;
  ChildProcess m_process;
  quint16 m_port = 0;
  QStringList m_extra;
};

inline QString LocalContext() {
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  return QString::fromLocal8Bit(host).section(QLatin1Char('.'), 0, 0).toLower();
}

// A stand-in Varnex server of the test's own, bound in the given naming service as
// kor/varnex4/<local host context>/<name>.
class Standin {
public:
  Standin() = default;
  bool Start(const QString& corbaloc, const QString& name, QStringList extra = {}, const QString& model = {}) {
#ifdef ZP_STANDIN_SERVER
    m_name = name;
    const QString ready = m_dir.filePath(QStringLiteral("ready"));
    m_record = m_dir.filePath(QStringLiteral("record"));
    QStringList args{QStringLiteral("-ORBInitRef"), QStringLiteral("NameService=") + corbaloc,
                     QStringLiteral("--name"), name, QStringLiteral("--ready-file"), ready,
                     QStringLiteral("--record"), m_record};
    if (!extra.contains(QStringLiteral("-ORBendPoint")))
      args << QStringLiteral("-ORBendPoint") << QStringLiteral("giop:tcp:127.0.0.1:");
    if (!model.isEmpty()) {
      const QString modelFile = m_dir.filePath(QStringLiteral("model"));
      QFile out(modelFile);
      if (!out.open(QIODevice::WriteOnly) || out.write(model.toUtf8()) != model.toUtf8().size())
        return false;
      out.close();
      args << QStringLiteral("--model") << modelFile;
    }
    args << extra;
    if (!m_process.Start(QStringLiteral(ZP_STANDIN_SERVER), args, m_dir.filePath(QStringLiteral("log"))))
      return false;
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < 30000 && !QFile::exists(ready) && m_process.Running())
      QThread::msleep(10);
    QFile in(ready);
    if (!in.open(QIODevice::ReadOnly))
      return false;
    for (const QString& line : QString::fromUtf8(in.readAll()).split(QLatin1Char('\n')))
      if (line.startsWith(QStringLiteral("ZP_SITE_STANDIN_IOR=")))
        m_ior = line.section(QLatin1Char('='), 1);
    return !m_ior.isEmpty();
#else
    (void)corbaloc;
    (void)name;
    (void)extra;
    (void)model;
    return false;
#endif
  }
  const QString& Name() const { return m_name; }
  const QString& Ior() const { return m_ior; }
  QString Path() const { return QStringLiteral("kor/varnex4/%1/%2").arg(LocalContext(), m_name); }
  ChildProcess& Process() { return m_process; }
  QStringList Record() const {
    QFile in(m_record);
    if (!in.open(QIODevice::ReadOnly))
      return {};
    return QString::fromUtf8(in.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  }
  QString Log() const {
    QFile in(m_dir.filePath(QStringLiteral("log")));
    return in.open(QIODevice::ReadOnly) ? QString::fromUtf8(in.readAll()) : QString();
  }

private:
  QTemporaryDir m_dir;
  ChildProcess m_process;
  QString m_name;
  QString m_record;
  QString m_ior;
};

// Binds `count` names (prefix plus a five-digit number) to one object under `context`
// (created as needed), through our broker's naming stubs on a thread of its own, with a
// broker of its own that no other thread drives. Empty on success, else what failed.
inline QString BindMany(const QString& corbaloc, const QStringList& context, const QString& prefix, int count,
                        const QString& ior) {
  QString error;
  std::thread binder([&] {
    try {
      ArgumentVector arguments;
      arguments.Add("scenario-binder");
      int argc = arguments.GetCount();
      CORBA::ORB_var orb = CORBA::ORB_init(argc, arguments.GetItems(), "scenario.binder");
      CORBA::Object_var object = orb->string_to_object(corbaloc.toUtf8().constData());
      CosNaming::NamingContext_var root = CosNaming::NamingContext::_narrow(object.in());
      if (CORBA::is_nil(root)) {
        error = QStringLiteral("the naming service's root is no naming context");
        return;
      }
      CosNaming::Name name;
      for (const QString& component : context) {
        const CORBA::ULong at = name.length();
        name.length(at + 1);
        name[at].id = component.toUtf8().constData();
        name[at].kind = "";
        try {
          CosNaming::NamingContext_var created = root->bind_new_context(name);
        } catch (const CosNaming::NamingContext::AlreadyBound&) {
        }
      }
      CORBA::Object_var server = orb->string_to_object(ior.toUtf8().constData());
      const CORBA::ULong at = name.length();
      name.length(at + 1);
      for (int i = 0; i < count; ++i) {
        name[at].id = QStringLiteral("%1%2").arg(prefix).arg(i, 5, 10, QLatin1Char('0')).toUtf8().constData();
        name[at].kind = "";
        root->rebind(name, server.in());
      }
      orb->destroy();
    } catch (const CORBA::Exception& e) {
      error = QStringLiteral("binding failed with %1").arg(QString::fromLatin1(e._name()));
    } catch (const std::exception& e) {
      error = QStringLiteral("binding failed: %1").arg(QString::fromLocal8Bit(e.what()));
    }
  });
  binder.join();
  return error;
}

// A site model of one project with one model file of `parts` parts and `assemblies`
// assemblies spread over bins of 1,000 items, in the stand-in's --model text format.
inline QString LargeModel(int parts, int assemblies, bool active) {
  QString text = QStringLiteral("project Big\n  modelfile Huge /vx/big/huge.mf\n");
  int bin = 0;
  int inBin = 1000;
  auto item = [&](const char* kind, int i) {
    if (inBin == 1000) {
      text += QStringLiteral("    bin B%1\n").arg(bin++, 3, 10, QLatin1Char('0'));
      inBin = 0;
    }
    ++inBin;
    text += QStringLiteral("      %1 %2%3 N-%3 A\n").arg(QLatin1String(kind), QLatin1String(kind[0] == 'p' ? "Part" : "Asm")).arg(i);
  };
  for (int i = 0; i < parts; ++i)
    item("part", i);
  inBin = 1000;
  for (int i = 0; i < assemblies; ++i)
    item("assembly", i);
  text += QStringLiteral("  modelfile Small /vx/big/small.mf\n    bin Main\n      part Tiny T-1 A\n");
  text += active ? QStringLiteral("active Big Huge\n") : QStringLiteral("active Big Small\n");
  return text;
}

// Forwards TCP connections from a loopback port to another, holding everything that
// passes for `delayMs` in each direction: a slow link where the kernel offers no delay
// of its own. Runs on a thread of its own, in the network namespace of the thread that
// made it.
class DelayRelay {
public:
  DelayRelay(quint16 target, int delayMs) : m_target(target), m_delay(delayMs) {
    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int one = 1;
    ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(m_listen, 64) == 0 &&
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      m_port = ntohs(address.sin_port);
    m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    m_thread = std::thread([this] { Run(); });
  }
  ~DelayRelay() {
    m_quit = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(m_wake, &one, sizeof one);
    m_thread.join();
    for (auto& link : m_links) {
      ::close(link.a.fd);
      ::close(link.b.fd);
    }
    ::close(m_listen);
    ::close(m_wake);
  }
  quint16 Port() const { return m_port; }
  int Connections() const { return m_connections; }

private:
  using Clock = std::chrono::steady_clock;
  struct Chunk {
    Clock::time_point due;
    std::string data;
  };
  struct Side {
    int fd = -1;
    std::deque<Chunk> out;  // waiting to be written to this side
    bool readClosed = false;
    bool shutdownSent = false;
    Clock::time_point closedAt{};  // when this side's reading ended (its EOF travels delayed)
  };
  struct Link {
    Side a, b;  // a: the client, b: the target
    bool dead = false;
  };

  static bool Forward(Side& from, Side& to, int delayMs) {
    char buffer[65536];
    const ssize_t n = ::recv(from.fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      to.out.push_back({Clock::now() + std::chrono::milliseconds(delayMs), std::string(buffer, static_cast<size_t>(n))});
      return true;
    }
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      from.readClosed = true;
      from.closedAt = Clock::now() + std::chrono::milliseconds(delayMs);
      return n == 0;
    }
    return true;
  }
  static bool Flush(Side& to, const Side& from) {
    const auto now = Clock::now();
    while (!to.out.empty() && to.out.front().due <= now) {
      Chunk& chunk = to.out.front();
      const ssize_t n = ::send(to.fd, chunk.data.data(), chunk.data.size(), MSG_NOSIGNAL);
      if (n < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK;
      if (static_cast<size_t>(n) < chunk.data.size()) {
        chunk.data.erase(0, static_cast<size_t>(n));
        return true;
      }
      to.out.pop_front();
    }
    if (to.out.empty() && from.readClosed && !to.shutdownSent && from.closedAt <= now) {
      ::shutdown(to.fd, SHUT_WR);
      to.shutdownSent = true;
    }
    return true;
  }

  void Run() {
    while (!m_quit) {
      std::vector<pollfd> fds{{m_wake, POLLIN, 0}, {m_listen, POLLIN, 0}};
      auto next = Clock::now() + std::chrono::seconds(1);
      for (auto& link : m_links) {
        for (Side* side : {&link.a, &link.b}) {
          fds.push_back({side->fd, static_cast<short>(side->readClosed ? 0 : POLLIN), 0});
          if (!side->out.empty()) {
            next = std::min(next, side->out.front().due);
            if (side->out.front().due <= Clock::now())
              fds.back().events |= POLLOUT;
          }
        }
        for (Side* side : {&link.a, &link.b})
          if (side->readClosed && !side->shutdownSent)
            next = std::min(next, side->closedAt);
      }
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
      ::poll(fds.data(), fds.size(), static_cast<int>(std::clamp<long long>(wait + 1, 0, 1000)));
      size_t at = 2;
      for (auto& link : m_links) {
        if (at + 1 >= fds.size())
          break;
        const short ra = fds[at].revents, rb = fds[at + 1].revents;
        at += 2;
        if ((ra & (POLLIN | POLLHUP | POLLERR)) && !link.a.readClosed)
          Forward(link.a, link.b, m_delay);
        if ((rb & (POLLIN | POLLHUP | POLLERR)) && !link.b.readClosed)
          Forward(link.b, link.a, m_delay);
        if (!Flush(link.b, link.a) || !Flush(link.a, link.b))
          link.dead = true;
        if (link.a.shutdownSent && link.b.shutdownSent)
          link.dead = true;
      }
      for (auto it = m_links.begin(); it != m_links.end();) {
        if (it->dead) {
          ::close(it->a.fd);
          ::close(it->b.fd);
          it = m_links.erase(it);
        } else {
          ++it;
        }
      }
      if (fds[1].revents & POLLIN)
        Accept();
    }
  }

  void Accept() {
    for (;;) {
      const int client = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (client < 0)
        return;
      const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(m_target);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      // The target is on this machine: the connect is immediate (or refused).
      if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(server);
        ::close(client);
        continue;
      }
      ::fcntl(server, F_SETFL, ::fcntl(server, F_GETFL) | O_NONBLOCK);
      Link link;
      link.a.fd = client;
      link.b.fd = server;
      m_links.push_back(std::move(link));
      ++m_connections;
    }
  }

  quint16 m_target;
  int m_delay;
  int m_listen = -1;
  int m_wake = -1;
  quint16 m_port = 0;
  std::atomic<bool> m_quit{false};
  std::atomic<int> m_connections{0};
  std::deque<Link> m_links;
  std::thread m_thread;
};

}  // namespace scenario
