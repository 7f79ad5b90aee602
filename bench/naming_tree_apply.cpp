// The naming tree's refresh with thousands of bindings: applying a listing to the tree
// (first fill, an unchanged refresh, a refresh that removes half and adds some), and a
// root of thousands of contexts each listed in turn (each listing finds its item by
// path). Every case should grow about linearly with the bindings, give or take the
// caches; a search per child, as the tree once made, grows with their square.
//
// SteadyWalk is the window's own poller walking a naming service of 5,000 server bindings
// that does not change between walks, in one context (as a farm binds them) and in 500
// small ones: it prints the GUI thread's CPU time per walk and how often the naming
// activity line was painted per walk (the window shown on the offscreen platform).
#include "ActivityLine.h"
#include "FakeNamingBrowser.h"
#include "MainDialog.h"
#include "NamingTree.h"
#include "NullServices.h"
#include "Pollers.h"
#include "Profile.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QLabel>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeWidget>

#include <ctime>
#include <memory>
#include <string>

namespace {

// A complete listing of `count` contexts and nothing else.
NamingListing Contexts(int count) {
  NamingListing root;
  root.outcome = NamingListing::Outcome::Complete;
  for (int i = 0; i < count; ++i)
    root.contexts.push_back({"context" + std::to_string(i), ""});
  return root;
}

NamingListing Servers(int count, int step = 1, int extra = 0) {
  NamingListing listing;
  listing.outcome = NamingListing::Outcome::Complete;
  for (int i = 0; i < count; i += step)
    listing.servers.push_back({"server" + std::to_string(i), ""});
  for (int i = 0; i < extra; ++i)
    listing.servers.push_back({"added" + std::to_string(i), ""});
  return listing;
}

void FirstFill(benchmark::State& state) {
  const NamingListing listing = Servers(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    auto widget = std::make_unique<QTreeWidget>();
    auto tree = std::make_unique<CNamingTree>(*widget);
    state.ResumeTiming();
    tree->ApplyListing({}, listing);
    benchmark::DoNotOptimize(widget->topLevelItemCount());
    state.PauseTiming();
    tree.reset();
    widget.reset();
    state.ResumeTiming();
  }
  state.SetComplexityN(state.range(0));
}

void UnchangedRefresh(benchmark::State& state) {
  const NamingListing listing = Servers(static_cast<int>(state.range(0)));
  QTreeWidget widget;
  CNamingTree tree(widget);
  tree.ApplyListing({}, listing);
  for (auto _ : state)
    tree.ApplyListing({}, listing);
  state.SetComplexityN(state.range(0));
}

void HalfRemovedSomeAdded(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const NamingListing whole = Servers(count);
  const NamingListing changed = Servers(count, 2, count / 10);
  for (auto _ : state) {
    state.PauseTiming();
    auto widget = std::make_unique<QTreeWidget>();
    auto tree = std::make_unique<CNamingTree>(*widget);
    tree->ApplyListing({}, whole);
    state.ResumeTiming();
    tree->ApplyListing({}, changed);
    state.PauseTiming();
    tree.reset();
    widget.reset();
    state.ResumeTiming();
  }
  state.SetComplexityN(state.range(0));
}

// A root of many contexts, each listed after it: every listing finds its item by path.
void ManyContexts(benchmark::State& state) {
  const NamingListing root = Contexts(static_cast<int>(state.range(0)));
  const NamingListing inside = Servers(1);
  QTreeWidget widget;
  CNamingTree tree(widget);
  for (auto _ : state) {
    tree.ApplyListing({}, root);
    for (const NameComponent& name : root.contexts)
      tree.ApplyListing({name}, inside);
  }
  state.SetComplexityN(state.range(0));
}

// The same tree refreshed again: only the finding of each context's item is left.
void ListingsFindTheirItems(benchmark::State& state) {
  const NamingListing root = Contexts(static_cast<int>(state.range(0)));
  const NamingListing inside = Servers(1);
  QTreeWidget widget;
  CNamingTree tree(widget);
  tree.ApplyListing({}, root);
  for (const NameComponent& name : root.contexts)
    tree.ApplyListing({name}, inside);
  for (auto _ : state) {
    for (const NameComponent& name : root.contexts)
      tree.ApplyListing({name}, inside);
  }
  state.SetComplexityN(state.range(0));
}
double ThreadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Counts the paint events of one widget.
class PaintCounter : public QObject {
public:
  int paints = 0;
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint)
      ++paints;
    return false;
  }
};

// Runs the window's event loop until its network jobs are done and their results shown,
// sleeping while nothing comes (a timer wakes it now and then to look).
bool RunUntilIdle(CMainDialog& dialog) {
  QElapsedTimer waited;
  waited.start();
  QTimer wake;
  wake.start(100);
  while (!dialog.JobsIdle()) {
    if (waited.elapsed() > 60000)
      return false;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
  QCoreApplication::processEvents();
  return true;
}

void SteadyWalk(benchmark::State& state) {
  const int bindings = static_cast<int>(state.range(0));
  const int perContext = static_cast<int>(state.range(1));
  QTemporaryDir dir;
  CProfile profile(std::make_unique<QSettings>(dir.filePath(QStringLiteral("steady.ini")), QSettings::IniFormat));
  NullSecretStore secrets;
  auto pinger = std::make_shared<NullPinger>();
  auto naming = std::make_shared<FakeNamingBrowser>();
  const int varnex = naming->BindContext(naming->BindContext(0, "kor"), "varnex4");
  int farm = -1;
  for (int i = 0; i < bindings; ++i) {
    if (i % perContext == 0)
      farm = naming->BindContext(varnex, "farm" + std::to_string(i / perContext));
    naming->BindServer(farm, "S" + std::to_string(i));
  }
  // A walk of a real service takes a while (each listing waits on the network); the
  // activity line repaints over that time.
  naming->listDelay = std::chrono::milliseconds(perContext >= 1000 ? 50 : 1);
  ArgumentVector arguments;
  arguments.Add("varnexdiag");
  CMainDialog dialog(DialogServices{profile, secrets, pinger, naming, arguments});
  // Large enough that the activity line is on screen, and so painted.
  dialog.resize(1600, 1200);
  dialog.show();
  auto* label = dialog.NamingActivity().findChild<QLabel*>();
  PaintCounter counter;
  label->installEventFilter(&counter);
  // The first walk fills the tree; the measured ones find it as it is.
  dialog.Pollers().OnNamingWalkTick();
  if (!RunUntilIdle(dialog)) {
    state.SkipWithError("the first walk did not end");
    return;
  }
  double cpu = 0.0;
  int walks = 0;
  counter.paints = 0;
  for (auto _ : state) {
    const double before = ThreadCpuSeconds();
    dialog.Pollers().OnNamingWalkTick();
    if (!RunUntilIdle(dialog)) {
      state.SkipWithError("a walk did not end");
      return;
    }
    cpu += ThreadCpuSeconds() - before;
    ++walks;
  }
  state.counters["gui_cpu_ms_per_walk"] = walks ? 1000.0 * cpu / walks : 0.0;
  state.counters["activity_paints_per_walk"] = walks ? static_cast<double>(counter.paints) / walks : 0.0;
}
// 5,000 server bindings in one context (a farm), and in 500 contexts of 10.
BENCHMARK(SteadyWalk)->Args({5000, 5000})->Args({5000, 10})->Unit(benchmark::kMillisecond)->Iterations(10);

BENCHMARK(ListingsFindTheirItems)->RangeMultiplier(4)->Range(320, 20480)->Unit(benchmark::kMillisecond)->Complexity();

BENCHMARK(FirstFill)->RangeMultiplier(4)->Range(320, 20480)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(UnchangedRefresh)->RangeMultiplier(4)->Range(320, 20480)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(HalfRemovedSomeAdded)->RangeMultiplier(4)->Range(320, 20480)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(ManyContexts)->RangeMultiplier(4)->Range(320, 20480)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace
