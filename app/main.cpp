#include "ArgumentVector.h"
#include "DiagnosticApp.h"

int main(int argc, char** argv) {
  // The broker sees the command line as the system handed it over, before the GUI
  // toolkit takes its own options out of argv.
  theArguments() = ArgumentVector(argc, argv);
  CDiagnosticApp app(argc, argv);
  app.InitInstance();
  return 0;
}
