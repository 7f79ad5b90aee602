// The programs' starts, each beside its anchor, run in turn on the same machine:
//  - the window (varnexdiag, fresh settings, anonymous FTP login, no naming service) to its
//    painted content, against a bare Qt Widgets dialog with the same number of widgets;
//  - the check program asked for --help (it needs no FTP and no secret store) to its end,
//    against a bare Qt Core program that prints a usage text.
// Both windows run on the offscreen platform. Printed: medians over the rounds of the wall
// time and of the CPU time (user and system; the windows' to their painted content), the ratio to the anchor (targets: the window
// at most 1.2x, the check program at most 1.5x) and, for the windows, the shared libraries
// mapped by the time they had painted.
//
// usage: start_compare [rounds]   (default 20, after one round that is not counted)
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

namespace {

long long NowNs() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000000000LL + t.tv_nsec;
}

struct Run {
  double wallMs = 0;  // to the probe's painted content, or to the end
  double cpuMs = 0;   // the process's CPU time (user and system) to the same point
  int widgets = 0;
  int libraries = 0;
};

// Runs `argv` with `extraEnv` added, its standard output discarded and its standard error
// read for the probe's line; ends it if it takes longer than 30 s.
bool RunOnce(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv, bool probe, Run& run) {
  int err[2];
  if (::pipe2(err, O_CLOEXEC) != 0)
    return false;
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const std::string key = entry.substr(0, entry.find('=') + 1);
    if (std::none_of(extraEnv.begin(), extraEnv.end(), [&](const std::string& x) { return x.rfind(key, 0) == 0; }))
      env.push_back(entry);
  }
  for (const std::string& e : extraEnv)
    env.push_back(e);
  std::vector<char*> args, envp;
  for (const std::string& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const std::string& e : env)
    envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  const long long start = NowNs();
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(err[1]);
  if (spawned != 0) {
    std::fprintf(stderr, "cannot run %s: %s\n", args[0], std::strerror(spawned));
    ::close(err[0]);
    return false;
  }
  std::string output;
  char buffer[4096];
  const long long deadline = start + 30'000'000'000LL;
  ::fcntl(err[0], F_SETFL, O_NONBLOCK);
  long long endNs = 0;
  int status = 0;
  rusage usage{};
  for (;;) {
    const ssize_t n = ::read(err[0], buffer, sizeof buffer);
    if (n > 0) {
      output.append(buffer, size_t(n));
      continue;
    }
    const pid_t done = ::wait4(pid, &status, WNOHANG, &usage);
    if (done == pid) {
      endNs = NowNs();
      while (::read(err[0], buffer, sizeof buffer) > 0)
        output.append(buffer);
      break;
    }
    if (NowNs() > deadline) {
      ::kill(pid, SIGKILL);
      ::wait4(pid, &status, 0, &usage);
      std::fprintf(stderr, "%s took longer than 30 s\n", args[0]);
      ::close(err[0]);
      return false;
    }
    ::usleep(200);
  }
  ::close(err[0]);
  run.cpuMs = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
              (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
  if (!probe) {
    run.wallMs = (endNs - start) / 1e6;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  const std::string::size_type at = output.find("start-probe painted-ns ");
  long long painted = 0, cpu = 0;
  if (at == std::string::npos ||
      std::sscanf(output.c_str() + at, "start-probe painted-ns %lld cpu-ns %lld widgets %d libraries %d", &painted, &cpu,
                  &run.widgets, &run.libraries) != 4) {
    std::fprintf(stderr, "%s painted nothing:\n%s\n", args[0], output.c_str());
    return false;
  }
  run.wallMs = (painted - start) / 1e6;
  run.cpuMs = cpu / 1e6;
  return true;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : (v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2);
}

struct Series {
  std::vector<double> wall, cpu;
  int widgets = 0, libraries = 0;
  void Add(const Run& r) {
    wall.push_back(r.wallMs);
    cpu.push_back(r.cpuMs);
    widgets = r.widgets;
    libraries = r.libraries;
  }
};

void Print(const char* what, const char* ours, const Series& a, const char* anchor, const Series& b, double target,
           bool withWidgets) {
  const double wallRatio = Median(a.wall) / Median(b.wall), cpuRatio = Median(a.cpu) / Median(b.cpu);
  std::printf("%s\n", what);
  std::printf("  %-28s wall %7.1f ms  cpu %7.1f ms", ours, Median(a.wall), Median(a.cpu));
  if (withWidgets)
    std::printf("  widgets %d  libraries %d", a.widgets, a.libraries);
  std::printf("\n  %-28s wall %7.1f ms  cpu %7.1f ms", anchor, Median(b.wall), Median(b.cpu));
  if (withWidgets)
    std::printf("  widgets %d  libraries %d", b.widgets, b.libraries);
  std::printf("\n  ratio                        wall %6.2fx    cpu %6.2fx    (target: at most %.1fx) %s\n\n", wallRatio,
              cpuRatio, target, wallRatio <= target && cpuRatio <= target ? "met" : "NOT MET");
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  char home[] = "/tmp/start_compare.XXXXXX";
  if (!::mkdtemp(home)) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string h = home;
  // Fresh settings in a home of its own; no session bus, so nothing may look for one.
  const std::vector<std::string> env{"HOME=" + h, "XDG_CONFIG_HOME=" + h + "/config", "XDG_RUNTIME_DIR=" + h,
                                     "QT_QPA_PLATFORM=offscreen", "ZP_START_PROBE=1",
                                     "DBUS_SESSION_BUS_ADDRESS="};
  const std::vector<std::string> window{ZP_WINDOW_PROGRAM, "-ORBInitRef",
                                        "NameService=corbaloc::127.0.0.1:1/NameService"};
  Series ours, bare, check, core;
  int widgets = 0;
  for (int round = 0; round <= rounds; ++round) {
    Run w, b, c, q;
    if (!RunOnce(window, env, true, w))
      return 1;
    widgets = w.widgets;
    if (!RunOnce({ZP_BARE_DIALOG, std::to_string(widgets)}, env, true, b) ||
        !RunOnce({ZP_CHECK_PROGRAM, "--help"}, env, false, c) || !RunOnce({ZP_BARE_CORE, "--help"}, env, false, q))
      return 1;
    if (round == 0)
      continue;  // the first round fills the caches
    ours.Add(w);
    bare.Add(b);
    check.Add(c);
    core.Add(q);
  }
  std::printf("Start, medians of %d rounds (each program beside its anchor)\n\n", rounds);
  Print("The window, to painted content", "varnexdiag", ours, "bare Qt Widgets dialog", bare, 1.2, true);
  Print("The check program, --help", "varnexdiag-check --help", check, "bare Qt Core program --help", core, 1.5,
        false);
  std::string cleanup = "rm -rf '" + h + "'";
  return std::system(cleanup.c_str()) == 0 ? 0 : 0;
}
