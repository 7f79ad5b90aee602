#include "ArgumentVector.h"
#include "DiagnosticApp.h"
#include "NetworkWorker.h"

#include <cstdlib>

int main(int argc, char** argv) {
  // The broker sees the command line as the system handed it over, before the GUI
  // toolkit takes its own options out of argv.
  theArguments() = ArgumentVector(argc, argv);
  CDiagnosticApp app(argc, argv);
  app.InitInstance();
  // A network job that did not stop in time must not keep the process, nor run on while
  // static objects are destroyed under it.
  if (CNetworkWorker::AnyLeftRunning())
    std::_Exit(0);
  return 0;
}
