// The projects tree and the parts and assemblies lists of the window with large listings,
// fed to the server pane as its server jobs would feed it, without a server: the figures
// are the window's own cost. The window is shown on the offscreen platform, so the views
// lay out and paint what they show.
//
// Every event the application dispatches is timed (the outermost dispatch: one turn of
// the event loop's work); the results the pane is handed go through the event loop as the
// jobs' results do. Printed:
// - listing 50,000 projects, and listing them again: the longest block;
// - selecting the last of them, until its children show: the time and the longest block;
// - 200,000 parts appended in batches of 500, each batch shown before the next comes: the
//   longest block and the time in all;
// - a listing kept whole shown again (200,000 parts; 10,000 parts and 10,000 assemblies):
//   the time from the click until it shows, and the longest block;
// - the process's resident memory before the projects and after selecting the last one,
//   and before and after the parts stream in (the rows of both lists let go of after);
// - a 200,000-part listing that completes while another model file is selected: the
//   longest block until it is kept and measured, and the time that took, then the time to
//   show it; and another, selected in the turn of the event loop after it completes: the
//   time until it shows, and until its columns have their final widths;
// - three kept 200,000-part listings let go of at once (a disconnect): the longest block,
//   and the time until all of them were let go of (on the pane's releasing thread).
// Each longest block also names its step (the event's receiver and type) and the page
// faults it took; ZP_BENCH_BLOCKS=1 prints every block over 10 ms as it happens.
//
// bench/server_lists [projects] [parts]
#include "AllocatorPolicy.h"
#include "MainDialog.h"
#include "NullServices.h"
#include "FakeNamingBrowser.h"
#include "Profile.h"
#include "ServerPane.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>
#include <QTreeView>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <memory>
#include <utility>

namespace {

qint64 ThreadCpuNs() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<qint64>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

long ThreadMinorFaults() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}

// Times each outermost event dispatch, by the clock and by the GUI thread's CPU time: on a
// loaded machine a block's wall time also holds the time the thread waited for a core.
// The page faults are counted too: on a virtual machine a fault can cost tens of
// microseconds, so a block that touches fresh memory is slow whatever it computes.
class TimingApp : public QApplication {
public:
  using QApplication::QApplication;
  bool notify(QObject* receiver, QEvent* event) override {
    if (m_depth++ > 0) {
      const bool done = QApplication::notify(receiver, event);
      --m_depth;
      return done;
    }
    // What the receiver is, taken before the event: it may be gone after it.
    const char* className = receiver->metaObject()->className();
    const int type = static_cast<int>(event->type());
    QElapsedTimer clock;
    clock.start();
    const qint64 cpuBefore = ThreadCpuNs();
    const long faultsBefore = ThreadMinorFaults();
    const bool done = QApplication::notify(receiver, event);
    --m_depth;
    const qint64 ns = clock.nsecsElapsed();
    const qint64 cpu = ThreadCpuNs() - cpuBefore;
    const long faults = ThreadMinorFaults() - faultsBefore;
    if (ns > m_longestNs) {
      m_longestNs = ns;
      m_longestStep = Step(className, type, faults, cpu);
    }
    if (cpu > m_longestCpuNs) {
      m_longestCpuNs = cpu;
      m_longestCpuStep = Step(className, type, faults, cpu);
    }
    m_busyNs += ns;
    if (qEnvironmentVariableIsSet("ZP_BENCH_BLOCKS") && ns > 10000000)
      std::printf("  block %.1f ms (%.1f ms CPU, %ld page faults): %s, event %d%s\n",
                  static_cast<double>(ns) / 1e6, static_cast<double>(cpu) / 1e6, faults, className, type,
                  m_context.c_str());
    return done;
  }
  void ResetLongest() {
    m_longestNs = m_longestCpuNs = m_busyNs = 0;
    m_longestStep.clear();
    m_longestCpuStep.clear();
  }
  // Said after each block printed as it happens (" at 12,000 rows").
  void SetContext(std::string context) { m_context = std::move(context); }
  double LongestMs() const { return static_cast<double>(m_longestNs) / 1e6; }
  double LongestCpuMs() const { return static_cast<double>(m_longestCpuNs) / 1e6; }
  // The time spent dispatching events since ResetLongest: the GUI thread's work.
  double BusyMs() const { return static_cast<double>(m_busyNs) / 1e6; }
  // "12.3 ms (10.1 ms CPU)"
  std::string Longest() const {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f ms (%.1f ms CPU)", LongestMs(), LongestCpuMs());
    return text;
  }
  // Which steps those were: "QTreeView event 1, 3 page faults, 9.8 ms CPU"; one when the
  // longest by the clock was also the longest by the CPU.
  std::string LongestSteps() const {
    if (m_longestStep == m_longestCpuStep)
      return m_longestStep;
    return "by the clock " + m_longestStep + "; by the CPU " + m_longestCpuStep;
  }

private:
  static std::string Step(const char* className, int type, long faults, qint64 cpuNs) {
    char text[160];
    std::snprintf(text, sizeof text, "%s event %d, %ld page faults, %.1f ms CPU", className, type, faults,
                  static_cast<double>(cpuNs) / 1e6);
    return text;
  }

  int m_depth = 0;
  qint64 m_longestNs = 0;
  qint64 m_longestCpuNs = 0;
  qint64 m_busyNs = 0;
  std::string m_longestStep;
  std::string m_longestCpuStep;
  std::string m_context;
};

TimingApp* App() { return static_cast<TimingApp*>(QCoreApplication::instance()); }

long RssKiB() {
  QFile status(QStringLiteral("/proc/self/status"));
  if (!status.open(QIODevice::ReadOnly))
    return -1;
  for (const QByteArray& line : status.readAll().split('\n'))
    if (line.startsWith("VmRSS:"))
      return line.mid(6).trimmed().split(' ').value(0).toLong();
  return -1;
}

// Runs the event loop until the jobs are over and nothing is left to lay out or paint.
void Settle(CMainDialog& dialog) {
  QElapsedTimer waited;
  waited.start();
  while (!dialog.JobsIdle() && waited.elapsed() < 30000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QThread::usleep(200);
  }
  // The views' layouts and the paints are timers and posted events of their own.
  for (int i = 0; i < 5; ++i) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(2);
  }
}

// Runs the event loop until the pane has measured and let go of every listing it had to.
void SettleListings(CMainDialog& dialog) {
  // The results posted first: they are what gives the pane its listings.
  for (int i = 0; i < 3; ++i) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
  }
  QElapsedTimer waited;
  waited.start();
  while (!dialog.ServerPane().ListingsIdle() && waited.elapsed() < 60000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QThread::usleep(200);
  }
  Settle(dialog);
}

// What is already posted, then what it posted: the selection, the views' layout, the paint.
void Drain() {
  for (int i = 0; i < 3; ++i) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
  }
}

// Hands the pane a result as a job's result reaches it: through the event loop.
template <typename F>
void Post(CServerPane& pane, F&& result) {
  QMetaObject::invokeMethod(&pane, std::forward<F>(result), Qt::QueuedConnection);
}

ItemRowArray Items(int count, const QString& kind) {
  ItemRowArray rows;
  rows.reserve(count);
  for (int i = 0; i < count; ++i)
    rows.push_back({i % 1000 == 999 ? QStringLiteral("*") : QStringLiteral("Bin %1").arg(i / 5000),
                    QStringLiteral("%1 %2").arg(kind).arg(i, 6, 10, QLatin1Char('0')),
                    QStringLiteral("PN-%1").arg(i), QStringLiteral("R%1").arg(i % 26)});
  return rows;
}

struct Window {
  QTemporaryDir dir;
  std::unique_ptr<CProfile> profile;
  NullSecretStore secrets;
  std::shared_ptr<NullPinger> pinger = std::make_shared<NullPinger>();
  std::shared_ptr<FakeNamingBrowser> naming = std::make_shared<FakeNamingBrowser>();
  ArgumentVector arguments;
  std::unique_ptr<CMainDialog> dialog;

  Window() {
    profile = std::make_unique<CProfile>(
        std::make_unique<QSettings>(dir.filePath(QStringLiteral("lists.ini")), QSettings::IniFormat));
    arguments.Add("varnexdiag");
    dialog = std::make_unique<CMainDialog>(DialogServices{*profile, secrets, pinger, naming, arguments});
    dialog->resize(1600, 1200);
    dialog->show();
    Settle(*dialog);
    Pane().SetConnectedState(true);
  }
  CServerPane& Pane() { return dialog->ServerPane(); }
  QTreeView* Projects() { return FindControl<QTreeView>(dialog.get(), 1014); }
  QModelIndex Project(const QString& name) { return Pane().ProjectsModel().FindProject(name); }
  // Selects an item of the projects tree as a click would, through the event loop.
  void Select(const QModelIndex& index) {
    QTreeView* tree = Projects();
    QMetaObject::invokeMethod(tree, [tree, index] { tree->setCurrentIndex(index); }, Qt::QueuedConnection);
  }
};

QStringList Names(int count, const QString& stem) {
  QStringList names;
  names.reserve(count);
  for (int i = 0; i < count; ++i)
    names << QStringLiteral("%1 %2").arg(stem).arg(i, 6, 10, QLatin1Char('0'));
  return names;
}

void ProjectsCase(int projects) {
  Window w;
  const QStringList names = Names(projects, QStringLiteral("Project"));
  const long rssBefore = RssKiB();

  App()->ResetLongest();
  Post(w.Pane(), [&] { w.Pane().ShowProjects(true, names); });
  Settle(*w.dialog);
  std::printf("%-56s %s\n", qPrintable(QStringLiteral("list %L1 projects: longest block").arg(projects)),
              App()->Longest().c_str());

  App()->ResetLongest();
  Post(w.Pane(), [&] { w.Pane().ShowProjects(true, names); });
  Settle(*w.dialog);
  std::printf("%-56s %s\n", qPrintable(QStringLiteral("list %L1 projects again: longest block").arg(projects)),
              App()->Longest().c_str());

  // The last project: its opening fails at once (no server), then the listing of its
  // model files and libraries is handed over as the server would give it. Timed from the
  // click until the tree has laid out and painted its children.
  const QString last = names.last();
  App()->ResetLongest();
  QElapsedTimer clock;
  clock.start();
  w.Select(w.Project(last));
  while (!w.dialog->JobsIdle() && clock.elapsed() < 30000) {
    QCoreApplication::processEvents();
    QThread::usleep(100);
  }
  Post(w.Pane(), [&] {
    w.Pane().OnProjectOpened(last, true, Names(20, QStringLiteral("Model file")), true,
                             Names(5, QStringLiteral("Library")));
  });
  Drain();
  const double selectMs = static_cast<double>(clock.nsecsElapsed()) / 1e6;
  const QModelIndex opened = w.Project(last);
  const bool shown = w.Projects()->isExpanded(opened) && w.Pane().ProjectsModel().rowCount(opened) == 25;
  std::printf("%-56s %.1f ms (%.1f ms of it in events; longest block %s)%s\n",
              "select the last project, until its children show", selectMs, App()->BusyMs(), App()->Longest().c_str(),
              shown ? "" : " NOT SHOWN");
  Settle(*w.dialog);
  std::printf("%-56s %ld KiB before, %ld KiB after\n", "resident memory", rssBefore, RssKiB());
}

// Streams `parts` parts and `assemblies` assemblies into a model file's lists, keeps it,
// goes away and back, and prints what showing it again cost.
void RowsCase(int parts, int assemblies, bool printStream) {
  Window w;
  w.Pane().ShowProjects(true, {QStringLiteral("P")});
  w.Pane().OnProjectOpened(QStringLiteral("P"), true, {QStringLiteral("Big"), QStringLiteral("Other")}, true, {});
  Settle(*w.dialog);
  const QModelIndex project = w.Project(QStringLiteral("P"));
  const QModelIndex big = w.Pane().ProjectsModel().index(0, 0, project);
  const QModelIndex other = w.Pane().ProjectsModel().index(1, 0, project);
  // Not listed from a server (there is none): the listing fails at once.
  w.Select(big);
  Settle(*w.dialog);

  const long rssBefore = RssKiB();
  ModelFileRecord record;
  record.name = QStringLiteral("Big");
  record.parts = Items(parts, QStringLiteral("Part"));
  record.assemblies = Items(assemblies, QStringLiteral("Assembly"));
  App()->ResetLongest();
  QElapsedTimer clock;
  clock.start();
  for (const auto& [rows, isParts] : {std::pair{&record.parts, true}, std::pair{&record.assemblies, false}}) {
    for (qsizetype at = 0; at < rows->size(); at += 500) {
      const ItemRowArray batch = rows->mid(at, 500);
      App()->SetContext(" at " + QStringLiteral("%L1").arg(at).toStdString() + (isParts ? " parts" : " assemblies"));
      Post(w.Pane(), [&w, batch, isParts] {
        w.Pane().OnRowsArrived(QStringLiteral("P"), QStringLiteral("Big"), false, isParts, batch);
      });
      // Each batch is shown before the next arrives: the views lay out and paint each.
      Drain();
    }
  }
  App()->SetContext(" at the end");
  Post(w.Pane(), [&] { w.Pane().OnItemsFetched(QStringLiteral("P"), record, true, true); });
  Settle(*w.dialog);
  App()->SetContext({});
  const QString what = assemblies > 0
                           ? QStringLiteral("%L1 parts and %L2 assemblies").arg(parts).arg(assemblies)
                           : QStringLiteral("%L1 parts").arg(parts);
  if (printStream)
    std::printf("%-56s %s (all in %lld ms, %lld shown)\n",
                qPrintable(QStringLiteral("%1 in batches of 500: longest block").arg(what)), App()->Longest().c_str(),
                static_cast<long long>(clock.elapsed()),
                static_cast<long long>(w.Pane().PartsModel().rowCount() + w.Pane().AssembliesModel().rowCount()));
  if (printStream)
    std::printf("%-56s %s\n", "  the longest block's step", App()->LongestSteps().c_str());
  record = {};
  Settle(*w.dialog);
  if (printStream)
    std::printf("%-56s %ld KiB before, %ld KiB after (the server's own rows let go of)\n",
                qPrintable(QStringLiteral("resident memory, %1").arg(what)), rssBefore, RssKiB());

  w.Select(other);
  Settle(*w.dialog);
  App()->ResetLongest();
  clock.restart();
  w.Select(big);
  Drain();
  const double shownMs = static_cast<double>(clock.nsecsElapsed()) / 1e6;
  const bool whole = w.Pane().PartsModel().TotalRows() == parts && w.Pane().AssembliesModel().TotalRows() == assemblies &&
                     w.dialog->JobsIdle();
  std::printf("%-56s %.1f ms (longest block %s)%s\n",
              qPrintable(QStringLiteral("a kept %1 shown again").arg(what)), shownMs, App()->Longest().c_str(),
              whole ? "" : " NOT SHOWN FROM THE CACHE");

  // Disconnected: the lists and what was kept are let go of, on the GUI thread.
  App()->ResetLongest();
  w.Pane().SetConnectedState(false);
  Post(w.Pane(), [&] { w.Pane().ShowProjects(false, {}); });
  Drain();
  std::printf("%-56s %s\n", qPrintable(QStringLiteral("a kept %1 let go of: longest block").arg(what)),
              App()->Longest().c_str());
}

// The widths the columns must end with: the same rows measured in one go.
std::array<int, ItemListing::kColumns> WidestInOneGo(CServerPane& pane, const ItemRowArray& rows) {
  return pane.PartsModel().Measured(rows).widest;
}

// A large listing that completes while another model file is selected, kept without being
// shown; then another that is selected in the very next turn of the event loop.
void UnseenCase(int parts) {
  Window w;
  w.Pane().ShowProjects(true, {QStringLiteral("P")});
  w.Pane().OnProjectOpened(QStringLiteral("P"), true,
                           {QStringLiteral("Big"), QStringLiteral("Other"), QStringLiteral("Next")}, true, {});
  Settle(*w.dialog);
  const QModelIndex project = w.Project(QStringLiteral("P"));
  const QModelIndex big = w.Pane().ProjectsModel().index(0, 0, project);
  const QModelIndex other = w.Pane().ProjectsModel().index(1, 0, project);
  const QModelIndex next = w.Pane().ProjectsModel().index(2, 0, project);
  // Not listed from a server (there is none): the listing fails at once.
  w.Select(other);
  Settle(*w.dialog);

  const QString what = QStringLiteral("%L1 parts").arg(parts);
  auto record = std::make_shared<ModelFileRecord>();
  record->name = QStringLiteral("Big");
  record->parts = Items(parts, QStringLiteral("Part"));
  const auto widest = WidestInOneGo(w.Pane(), record->parts);
  App()->ResetLongest();
  QElapsedTimer clock;
  clock.start();
  // The result holds the only reference to the server's rows, as the job's result does.
  Post(w.Pane(), [&w, record = std::exchange(record, {})] {
    w.Pane().OnItemsFetched(QStringLiteral("P"), *record, true, true);
  });
  SettleListings(*w.dialog);
  const double keptMs = static_cast<double>(clock.nsecsElapsed()) / 1e6;
  std::printf("%-56s %s (kept and measured after %.0f ms)\n",
              qPrintable(QStringLiteral("%1 completed unseen: longest block").arg(what)), App()->Longest().c_str(),
              keptMs);
  std::printf("%-56s %s\n", "  the longest block's step", App()->LongestSteps().c_str());

  App()->ResetLongest();
  clock.restart();
  w.Select(big);
  Drain();
  const double shownMs = static_cast<double>(clock.nsecsElapsed()) / 1e6;
  const bool right = w.Pane().PartsModel().TotalRows() == parts && w.Pane().PartsModel().Listing().widest == widest &&
                     w.dialog->JobsIdle();
  std::printf("%-56s %.1f ms (longest block %s)%s\n", qPrintable(QStringLiteral("  then selected: shown in")), shownMs,
              App()->Longest().c_str(), right ? "" : " NOT AS STREAMED");

  // Another, selected as soon as it is kept: shown at once, its columns widening after.
  w.Select(other);
  Settle(*w.dialog);
  record = std::make_shared<ModelFileRecord>();
  record->name = QStringLiteral("Next");
  record->parts = Items(parts, QStringLiteral("Item"));
  const auto nextWidest = WidestInOneGo(w.Pane(), record->parts);
  App()->ResetLongest();
  clock.restart();
  Post(w.Pane(), [&w, record = std::exchange(record, {})] {
    w.Pane().OnItemsFetched(QStringLiteral("P"), *record, true, true);
  });
  w.Select(next);
  Drain();
  const double nextShownMs = static_cast<double>(clock.nsecsElapsed()) / 1e6;
  const bool nextShown = w.Pane().PartsModel().TotalRows() == parts;
  SettleListings(*w.dialog);
  const double nextWidthsMs = static_cast<double>(clock.nsecsElapsed()) / 1e6;
  const bool nextRight = w.Pane().PartsModel().TotalRows() == parts &&
                         w.Pane().PartsModel().Listing().widest == nextWidest;
  std::printf("%-56s %.1f ms, final widths after %.0f ms (longest block %s)%s%s\n",
              qPrintable(QStringLiteral("%1 completed and selected at once: shown in").arg(what)), nextShownMs,
              nextWidthsMs, App()->Longest().c_str(), nextShown ? "" : " NOT SHOWN AT ONCE",
              nextRight ? "" : " NOT AS STREAMED");
}

// Three large listings kept, let go of at once by a disconnect.
void LetGoCase(int parts) {
  Window w;
  const QStringList names{QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C"), QStringLiteral("Other")};
  w.Pane().ShowProjects(true, {QStringLiteral("P")});
  w.Pane().OnProjectOpened(QStringLiteral("P"), true, names, true, {});
  Settle(*w.dialog);
  w.Select(w.Pane().ProjectsModel().index(3, 0, w.Project(QStringLiteral("P"))));
  Settle(*w.dialog);
  const long rssEmpty = RssKiB();
  for (int i = 0; i < 3; ++i) {
    auto record = std::make_shared<ModelFileRecord>();
    record->name = names[i];
    record->parts = Items(parts, names[i]);
    Post(w.Pane(), [&w, record = std::move(record)] {
      w.Pane().OnItemsFetched(QStringLiteral("P"), *record, true, true);
    });
    SettleListings(*w.dialog);
  }
  // The last one shown, as after a look at it.
  w.Select(w.Pane().ProjectsModel().index(2, 0, w.Project(QStringLiteral("P"))));
  SettleListings(*w.dialog);
  const long rssKept = RssKiB();

  App()->ResetLongest();
  QElapsedTimer clock;
  clock.start();
  w.Pane().SetConnectedState(false);
  Post(w.Pane(), [&] { w.Pane().ShowProjects(false, {}); });
  Drain();
  const std::string longest = App()->Longest();
  const std::string steps = App()->LongestSteps();
  SettleListings(*w.dialog);
  const double releasedMs = static_cast<double>(clock.nsecsElapsed()) / 1e6;
  std::printf("%-56s %s (all let go of after %.0f ms)\n",
              qPrintable(QStringLiteral("3 kept listings of %L1 parts let go of: longest block").arg(parts)),
              longest.c_str(), releasedMs);
  std::printf("%-56s %s\n", "  the longest block's step", steps.c_str());
  std::printf("%-56s %ld KiB empty, %ld KiB kept, %ld KiB after\n", "  resident memory", rssEmpty, rssKept, RssKiB());
}

}  // namespace

int main(int argc, char** argv) {
  // As the window's program does; ZP_BENCH_DEFAULT_ALLOCATOR=1 leaves the allocator as the
  // C library sets it, for the figures without.
  if (!qEnvironmentVariableIsSet("ZP_BENCH_DEFAULT_ALLOCATOR"))
    PinAllocatorThresholds();
  qputenv("QT_QPA_PLATFORM", "offscreen");
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  TimingApp app(argc, argv);
  const int projects = argc > 1 ? std::atoi(argv[1]) : 50000;
  const int parts = argc > 2 ? std::atoi(argv[2]) : 200000;
  ProjectsCase(projects);
  RowsCase(parts, 0, true);
  RowsCase(10000, 10000, false);
  UnseenCase(parts);
  LetGoCase(parts);
  return 0;
}
