#pragma once

// Waiting for the dialog's network jobs in tests: the jobs run on threads of their own and
// their results reach the window through its event loop.

#include "AppTestSupport.h"
#include "MainDialog.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

namespace apptest {

// Runs the event loop until no job is queued or running and every result is shown, for
// at most `timeoutMs` (scaled by ZP_TEST_TIME_SCALE).
inline bool WaitIdle(CMainDialog& dialog, int timeoutMs = 30000) {
  QElapsedTimer waited;
  waited.start();
  const qint64 bound = Scaled(qint64(timeoutMs));
  while (waited.elapsed() < bound) {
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
