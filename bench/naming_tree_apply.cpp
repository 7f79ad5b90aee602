// The naming tree's refresh with thousands of bindings: applying a listing to the tree
// (first fill, an unchanged refresh, a refresh that removes half and adds some), and a
// root of thousands of contexts each listed in turn (each listing finds its item by
// path). Every case should grow about linearly with the bindings, give or take the
// caches; a search per child, as the tree once made, grows with their square.
#include "NamingTree.h"

#include <benchmark/benchmark.h>

#include <QTreeWidget>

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
BENCHMARK(ListingsFindTheirItems)->RangeMultiplier(4)->Range(320, 20480)->Unit(benchmark::kMillisecond)->Complexity();

BENCHMARK(FirstFill)->RangeMultiplier(4)->Range(320, 20480)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(UnchangedRefresh)->RangeMultiplier(4)->Range(320, 20480)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(HalfRemovedSomeAdded)->RangeMultiplier(4)->Range(320, 20480)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(ManyContexts)->RangeMultiplier(4)->Range(320, 20480)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace
