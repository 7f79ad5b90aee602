// One paint of each history plot with its history full, as the window paints it after
// every walk or echo: the walk plot with 10, 30 and 120 walks (its capacity), the servers'
// count steady or jumping about with an outage now and then; the echo plot with 1,200
// echoes (its capacity), none lost or every other one lost (each answered echo then a dot
// of its own). A paint's time should grow about linearly with what is drawn: a walk plot
// full of jumps once took 16 ms a paint, more than half a steady walk's CPU.
#include "HistoryPlot.h"

#include <benchmark/benchmark.h>

#include <QPixmap>

#include <chrono>
#include <cstddef>

namespace {

// The width of a wide window's plot.
constexpr int kWidth = 1550;
constexpr int kHeight = 160;

void WalkPlot(benchmark::State& state) {
  const auto walks = static_cast<int>(state.range(0));
  const bool jumps = state.range(1) != 0;
  CWalkPlot plot;
  plot.resize(kWidth, kHeight);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < walks; ++i) {
    WalkSample walk;
    walk.at = start + std::chrono::seconds(i);
    walk.seconds = 0.1 + 0.01 * (i % 7);
    walk.servers = jumps ? (i * 1237) % 5000 : 5000 - i % 3;
    walk.outage = jumps && i % 11 == 5;
    plot.AddWalk(QStringLiteral("host"), 2809, walk);
  }
  QPixmap target(plot.size());
  plot.render(&target);
  for (auto _ : state)
    plot.render(&target);
}
BENCHMARK(WalkPlot)->ArgsProduct({{10, 30, 120}, {0, 1}})->ArgNames({"walks", "jumps"})->Unit(benchmark::kMillisecond);

void EchoPlot(benchmark::State& state) {
  const auto lostEvery = static_cast<std::size_t>(state.range(0));
  CEchoPlot plot;
  plot.resize(kWidth, kHeight);
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < CEchoPlot::kCapacity; ++i)
    plot.AddEcho(QStringLiteral("host"), !(lostEvery && i % lostEvery == 0), 0.001 + 0.0001 * (i % 7),
                 start + std::chrono::milliseconds(250 * i));
  QPixmap target(plot.size());
  plot.render(&target);
  for (auto _ : state)
    plot.render(&target);
}
BENCHMARK(EchoPlot)->Arg(0)->Arg(2)->ArgName("lost_every")->Unit(benchmark::kMillisecond);

}  // namespace
