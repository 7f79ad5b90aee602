#pragma once

// Waiting for the dialog's network jobs in tests: the jobs run on threads of their own and
// their results reach the window through its event loop.

#include "MainDialog.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

namespace apptest {

// Runs the event loop until no job is queued or running and every result is shown.
inline bool WaitIdle(CMainDialog& dialog, int timeoutMs = 30000) {
  QElapsedTimer waited;
  waited.start();
  while (waited.elapsed() < timeoutMs) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    if (dialog.JobsIdle()) {
      QCoreApplication::processEvents();
      return true;
    }
    QThread::msleep(1);
  }
  return false;
}

}  // namespace apptest
