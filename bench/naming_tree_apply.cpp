// The naming tree's refresh with thousands of bindings: applying a listing to the tree
// (first fill, an unchanged refresh, a refresh that removes half and adds some) and a
// root of thousands of contexts each listed in turn. Every case should grow linearly with
// the bindings (see the fitted complexity); a search per child would make it quadratic.
#include "NamingTree.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QTreeWidget>

#include <string>

namespace {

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
    QTreeWidget widget;
    CNamingTree tree(widget);
    tree.ApplyListing({}, listing);
    benchmark::DoNotOptimize(widget.topLevelItemCount());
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
    QTreeWidget widget;
    CNamingTree tree(widget);
    tree.ApplyListing({}, whole);
    state.ResumeTiming();
    tree.ApplyListing({}, changed);
  }
  state.SetComplexityN(state.range(0));
}

// A root of many contexts, each listed after it: every listing finds its item by path.
void ManyContexts(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  NamingListing root;
  root.outcome = NamingListing::Outcome::Complete;
  for (int i = 0; i < count; ++i)
    root.contexts.push_back({"context" + std::to_string(i), ""});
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

BENCHMARK(FirstFill)->RangeMultiplier(4)->Range(320, 5120)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(UnchangedRefresh)->RangeMultiplier(4)->Range(320, 5120)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(HalfRemovedSomeAdded)->RangeMultiplier(4)->Range(320, 5120)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(ManyContexts)->RangeMultiplier(4)->Range(320, 5120)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
