#include "AllocatorPolicy.h"
#include "ArgumentVector.h"
#include "DiagnosticApp.h"
#include "EnvironmentSettings.h"
#include "LeftBehind.h"
#include "SecretStore.h"
#include "StartProbe.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

// "varnexdiag --check ..." runs the checks from a shell: the program beside this one,
// "<this program>-check" (else "varnexdiag-check"), with the same words. It replaces this
// process before any GUI toolkit starts, so no display is needed.
int HandOverToCheck(int argc, char** argv) {
  char self[PATH_MAX] = {};
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) {
    std::fprintf(stderr, "%s: cannot find the program's own path: %s\n", argv[0], std::strerror(errno));
    return 3;
  }
  const std::string path(self, static_cast<size_t>(length));
  const std::string::size_type slash = path.rfind('/');
  const std::string directory = path.substr(0, slash + 1);
  std::vector<std::string> candidates{path + "-check", directory + "varnexdiag-check"};
  for (const std::string& candidate : candidates) {
    if (::access(candidate.c_str(), X_OK) != 0)
      continue;
    std::vector<char*> words(argv, argv + argc);
    words[0] = const_cast<char*>(candidate.c_str());
    words.push_back(nullptr);
    ::execv(candidate.c_str(), words.data());
    std::fprintf(stderr, "%s: cannot run %s: %s\n", argv[0], candidate.c_str(), std::strerror(errno));
    return 3;
  }
  std::fprintf(stderr, "%s: --check needs %s beside it\n", argv[0], candidates.front().c_str());
  return 3;
}

// Answered before the GUI toolkit starts: from a plain shell, a script or a package's
// tests, with no display and no session bus, and nothing left running.
void PrintUsage(const char* program) {
  std::printf("Usage: %s [broker options] [Qt options]\n"
              "       %s --check [options] HOST   (the checks without a window: see --check --help)\n"
              "Shows whether a host answers ICMP echo, what its CORBA naming service holds, whether\n"
              "FTP round trips work, and browses a Varnex server.\n"
              "\n"
              "Broker options:\n"
              "  -ORBInitRef NameService=URL   the naming service (corbaloc, corbaname or IOR)\n"
              "  -ORBDefaultInitRef URL\n"
              "  -ORBListenEndpoint HOST:PORT  where the server's events are received\n"
              "  -ORBid ID                     taken and passed over: the program names its broker\n"
              "\n"
              "  --check          the checks without a window, by varnexdiag-check\n"
              "  -h, --help       this text\n"
              "  -V, --version    the program's version\n"
              "\n"
              "%s",
              program, program, EnvironmentUsage(kInWindow).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  PinAllocatorThresholds();
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--check") == 0)
      return HandOverToCheck(argc, argv);
  const char* shown = argc > 0 ? argv[0] : "varnexdiag";
  if (const char* slash = std::strrchr(shown, '/'))
    shown = slash + 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      PrintUsage(shown);
      return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (std::strcmp(argv[i], "--version") == 0 || std::strcmp(argv[i], "-V") == 0) {
      std::printf("%s %s\n", shown, VARNEXDIAG_VERSION);
      return std::fflush(stdout) == 0 ? 0 : 1;
    }
  }
  // The broker sees the command line as the system handed it over, before the GUI
  // toolkit takes its own options out of argv.
  theArguments() = ArgumentVector(argc, argv);
  CDiagnosticApp app(argc, argv);
  InstallStartProbe();
  app.InitInstance();
  // A network job that did not stop in time, a read of the secret store that has not
  // answered yet, a settings write stuck on the disk, or listings still being let go of,
  // must not keep the process, nor run on while static objects are destroyed under them.
  if (ThreadsLeftBehind() > 0 || CSecretStore::ReadsRunning() > 0)
    std::_Exit(0);
  return 0;
}
