/*
 * Watches the application's events for the first paint of a top-level window, then reports from a
 * zero-delay timer and ends the event loops.
 */
#include "StartProbe.h"

#include <QApplication>
#include <QEvent>
#include <QFile>
#include <QSet>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <ctime>

namespace {

// A library is mapped in several segments, one line each; the set keeps its path once, so four
// lines of one library count as 1. Gives -1 if the map cannot be opened.
int MappedLibraries() {
  QFile maps(QStringLiteral("/proc/self/maps"));
  if (!maps.open(QIODevice::ReadOnly))
    return -1;
  QSet<QByteArray> libraries;
  for (const QByteArray& line : maps.readAll().split('\n')) {
    const qsizetype slash = line.indexOf('/');
    if (slash >= 0 && line.contains(".so"))
      libraries.insert(line.mid(slash));
  }
  return int(libraries.size());
}

class CStartProbe : public QObject {
public:
  using QObject::QObject;

protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (!m_seen && event->type() == QEvent::Paint) {
      auto* widget = qobject_cast<QWidget*>(watched);
      if (widget && widget->isWindow()) {
        // Set before the timer fires, so that another paint in between cannot queue a second
        // report.
        m_seen = true;
        // Queued: it runs once this paint (the window's whole tree) has been done.
        QTimer::singleShot(0, this, [widget] {
          timespec now{}, cpu{};
          ::clock_gettime(CLOCK_MONOTONIC, &now);
          ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu);
          std::fprintf(stderr, "start-probe painted-ns %lld cpu-ns %lld widgets %lld libraries %d\n",
                       static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec,
                       static_cast<long long>(cpu.tv_sec) * 1000000000LL + cpu.tv_nsec,
                       static_cast<long long>(widget->findChildren<QWidget*>().size() + 1), MappedLibraries());
          std::fflush(stderr);
          QCoreApplication::exit(0);
        });
      }
    }
    // The event is passed on, so the paint itself still happens.
    return QObject::eventFilter(watched, event);
  }

private:
  bool m_seen = false;
};

}  // namespace

void InstallStartProbe() {
  // qApp is null until the application object exists, so call this after constructing it.
  if (!qEnvironmentVariableIsSet("ZP_START_PROBE") || !qApp)
    return;
  qApp->installEventFilter(new CStartProbe(qApp));
}
