#pragma once

#include <QApplication>

// The application object: names the settings after the executable under "Kel" and runs
// the main dialog modally; the process ends when the dialog closes.
class CDiagnosticApp : public QApplication {
  Q_OBJECT
public:
  CDiagnosticApp(int& argc, char** argv);
  // Runs the main dialog to its end. Always false: there is no message loop after it.
  bool InitInstance();
};
