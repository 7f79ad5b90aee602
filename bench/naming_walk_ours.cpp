// The diagnostic application's naming walk (WalkNaming over the broker's naming client),
// for bench/naming_walk_delay.py: one walk of the service at CORBALOC from the root with
// at most WINDOW calls in flight ("default": the program's own bound), as the window and the
// check program make it.
//
//   naming_walk_ours CORBALOC WINDOW      prints "contexts servers seconds complete"
#include "BrokerNaming.h"
#include "NamingWalk.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

struct ErrorsToStderr : CMessageSink {
  void AppendStatus(const QString& text, bool) override { std::fprintf(stderr, "%s\n", qPrintable(text)); }
  void AppendError(const QString& text, bool) override { std::fprintf(stderr, "%s\n", qPrintable(text)); }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s CORBALOC WINDOW\n", argv[0]);
    return 2;
  }
  ArgumentVector arguments;
  arguments.Add("naming_walk_ours");
  arguments.Add("-ORBInitRef");
  arguments.Add((std::string("NameService=") + argv[1]).c_str());
  std::unique_ptr<CNamingBrowser> browser = MakeBrokerNamingBrowser();
  ErrorsToStderr sink;
  browser->Initialize(arguments, sink);
  const auto started = std::chrono::steady_clock::now();
  // The window's bound on a walk.
  const NamingWalkResult result = WalkNaming(
      *browser, sink, started + std::chrono::seconds(60), {}, [](const NamingPath&, const NamingListing&) {}, {},
      std::string(argv[2]) == "default" ? NamingWalkWindow() : std::atoi(argv[2]));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("%d %d %.3f %d\n", result.contexts, result.servers, seconds, result.complete ? 1 : 0);
  return result.rootListed ? 0 : 1;
}
