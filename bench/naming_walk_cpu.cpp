// The CPU a steady naming walk costs, for bench/naming_walk_cpu.py: the window's own
// poller over the broker's naming browser, and the same walk code without the window,
// walking a real naming service again and again while nothing in it changes.
//
//   naming_walk_cpu window CORBALOC WALKS   the window (offscreen), its poller's walks
//   naming_walk_cpu bare CORBALOC WALKS     WalkNaming on the main thread, nothing shown
//
// The first walk fills the tree (and opens the connections), and the window's history of
// walks is filled with copies of it, as after a couple of minutes of polling; the WALKS
// after it are measured. Prints one line of figures per walk, averaged:
//   "process_ms user_ms sys_ms walk_thread_ms gui_ms contexts servers wall_ms"
// process_ms is every thread's CPU (user + system); walk_thread_ms the thread the walk
// runs on (the naming thread, or the main thread of the bare walk); gui_ms the window's
// thread (0 for the bare walk).
#include "BrokerNaming.h"
#include "HistoryPlot.h"
#include "MainDialog.h"
#include "NamingWalk.h"
#include "NullServices.h"
#include "Pollers.h"
#include "Profile.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>

#include <sys/resource.h>
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>

namespace {

struct ProcessCpu {
  double user = 0.0;
  double sys = 0.0;
};

ProcessCpu ProcessNow() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return {seconds(usage.ru_utime), seconds(usage.ru_stime)};
}

double ClockSeconds(clockid_t clock) {
  timespec now{};
  if (clock_gettime(clock, &now) != 0)
    return 0.0;
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Linux's clock of another thread of this process, by its thread id.
clockid_t ThreadClock(pid_t tid) { return static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6u); }

// The thread of this process that bears the name; -1 when there is none.
pid_t ThreadNamed(const char* name) {
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks)
    return -1;
  pid_t found = -1;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.')
      continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string text;
    std::getline(comm, text);
    if (text == name) {
      found = static_cast<pid_t>(std::atoi(entry->d_name));
      break;
    }
  }
  closedir(tasks);
  return found;
}

struct Sink : CMessageSink {
  void AppendStatus(const QString& text, bool) override { std::fprintf(stderr, "%s\n", qPrintable(text)); }
  void AppendError(const QString& text, bool) override { std::fprintf(stderr, "%s\n", qPrintable(text)); }
};

struct Figures {
  double process = 0, user = 0, sys = 0, walkThread = 0, gui = 0, wall = 0;
  int contexts = 0, servers = 0;
};

void Print(const Figures& f, int walks) {
  const double n = walks;
  std::printf("%.2f %.2f %.2f %.2f %.2f %d %d %.1f\n", 1000 * f.process / n, 1000 * f.user / n, 1000 * f.sys / n,
              1000 * f.walkThread / n, 1000 * f.gui / n, f.contexts, f.servers, 1000 * f.wall / n);
}

int Bare(const char* corbaloc, int walks) {
  ArgumentVector arguments;
  arguments.Add("naming_walk_cpu");
  arguments.Add("-ORBInitRef");
  arguments.Add((std::string("NameService=") + corbaloc).c_str());
  std::unique_ptr<CNamingBrowser> browser = MakeBrokerNamingBrowser();
  Sink sink;
  browser->Initialize(arguments, sink);
  Figures f;
  const auto walk = [&] {
    return WalkNaming(*browser, sink, std::chrono::steady_clock::now() + std::chrono::seconds(60), {},
                      [](const NamingPath&, const NamingListing&) {});
  };
  if (!walk().complete)
    return 1;
  // The walks after it repeat it, as the window's steady poll does.
  browser->SetSteady(true);
  const ProcessCpu before = ProcessNow();
  const double thread = ClockSeconds(CLOCK_THREAD_CPUTIME_ID);
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < walks; ++i) {
    const NamingWalkResult result = walk();
    if (!result.complete)
      return 1;
    f.contexts = result.contexts;
    f.servers = result.servers;
  }
  f.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const ProcessCpu after = ProcessNow();
  f.walkThread = ClockSeconds(CLOCK_THREAD_CPUTIME_ID) - thread;
  f.user = after.user - before.user;
  f.sys = after.sys - before.sys;
  f.process = f.user + f.sys;
  Print(f, walks);
  return 0;
}

// Runs the window's event loop until its network jobs are done and their results shown.
bool RunUntilIdle(CMainDialog& dialog) {
  QElapsedTimer waited;
  waited.start();
  while (!dialog.JobsIdle()) {
    if (waited.elapsed() > 120000)
      return false;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
  QCoreApplication::processEvents();
  return true;
}

int Window(int argc, char** argv, const char* corbaloc, int walks) {
  QApplication app(argc, argv);
  QTemporaryDir dir;
  CProfile profile(std::make_unique<QSettings>(dir.filePath(QStringLiteral("walk.ini")), QSettings::IniFormat));
  NullSecretStore secrets;
  ArgumentVector arguments;
  arguments.Add("naming_walk_cpu");
  arguments.Add("-ORBInitRef");
  arguments.Add((std::string("NameService=") + corbaloc).c_str());
  std::shared_ptr<CNamingBrowser> naming = MakeBrokerNamingBrowser();
  CMainDialog dialog(DialogServices{profile, secrets, std::make_shared<NullPinger>(), naming, arguments});
  dialog.resize(1600, 1200);
  dialog.show();
  // The poller's own timer would start walks of its own between ours.
  dialog.Pollers().StopPollers();
  dialog.Pollers().OnNamingWalkTick();
  if (!RunUntilIdle(dialog)) {
    std::fprintf(stderr, "the first walk did not end\n");
    return 1;
  }
  // A window that has polled for a couple of minutes holds a full history of walks, which
  // it paints again after every walk.
  CWalkPlot& plot = dialog.WalkPlot();
  if (plot.Samples().Empty()) {
    std::fprintf(stderr, "the first walk left no mark on the walk plot\n");
    return 1;
  }
  const WalkSample first = plot.Samples().Newest();
  while (plot.Samples().Size() < CWalkPlot::kCapacity)
    plot.AddWalk(dialog.GetHostText(), dialog.GetPortValue(), first);
  const pid_t namingTid = ThreadNamed("naming");
  if (namingTid < 0) {
    std::fprintf(stderr, "no thread named \"naming\"\n");
    return 1;
  }
  const clockid_t namingClock = ThreadClock(namingTid);
  Figures f;
  const ProcessCpu before = ProcessNow();
  const double naming0 = ClockSeconds(namingClock);
  const double gui0 = ClockSeconds(CLOCK_THREAD_CPUTIME_ID);
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < walks; ++i) {
    dialog.Pollers().OnNamingWalkTick();
    if (dialog.JobsIdle()) {
      std::fprintf(stderr, "the poller started no walk\n");
      return 1;
    }
    if (!RunUntilIdle(dialog)) {
      std::fprintf(stderr, "a walk did not end\n");
      return 1;
    }
  }
  f.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const ProcessCpu after = ProcessNow();
  f.walkThread = ClockSeconds(namingClock) - naming0;
  f.gui = ClockSeconds(CLOCK_THREAD_CPUTIME_ID) - gui0;
  f.user = after.user - before.user;
  f.sys = after.sys - before.sys;
  f.process = f.user + f.sys;
  Print(f, walks);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s window|bare CORBALOC WALKS\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const int walks = std::max(1, std::atoi(argv[3]));
  if (mode == "bare")
    return Bare(argv[2], walks);
  if (mode == "window") {
    // The window's arguments are ours; Qt is given only the program's name.
    int qtArgc = 1;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
      qputenv("QT_QPA_PLATFORM", "offscreen");
    return Window(qtArgc, argv, argv[2], walks);
  }
  return 2;
}
