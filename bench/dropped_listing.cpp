// What a dropped listing costs the thread that owns the network side, and every other
// source that posts meanwhile. A server job lists 200,000 parts (four distinct strings a
// row, built on the server thread as the session builds them) and posts them as one
// result; before the owner runs it, the owner drops it:
// - by a Stop of the server source (the results the stopped job left waiting go at once);
// - by a host change (a new generation: the result is skipped when the owner drains).
// Meanwhile a ping job posts a small result every 100 µs, timing each Post. A listing that
// runs after all is said on stderr (it would mean the drop did not happen).
//
// Printed for each way, over the runs: the owner's time in the dropping call and the drain
// that follows until the job's end is delivered (wall clock and the owner thread's CPU
// time; on a loaded machine the wall time also holds waits for a core), the longest Post
// of the ping job while the listing was being dropped and let go of, and, for comparison,
// what freeing the same listing on the owner's thread costs.
//
// bench/dropped_listing [runs] [rows]
#include "NetworkSide.h"
#include "ProjectCache.h"
#include "call_failure.h"

#include <QString>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double ThreadCpuMs() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

ItemRowArray Listing(int rows) {
  ItemRowArray listing;
  listing.reserve(rows);
  for (int i = 0; i < rows; ++i)
    listing.push_back(ItemRow{QStringLiteral("Bin %1").arg(i / 1000), QStringLiteral("Part name %1").arg(i),
                              QStringLiteral("PN-%1").arg(i, 8, 10, QLatin1Char('0')), QStringLiteral("R%1").arg(i % 7)});
  return listing;
}

struct Figures {
  std::vector<double> ownerWall;
  std::vector<double> ownerCpu;
  std::vector<double> longestPost;
};

enum class Way { Stop, HostChange };

// One run: the listing is posted and left waiting, then dropped; the owner drains until
// the server job's end arrives, then until the listing has been let go of.
void Run(Way way, int rows, Figures& figures) {
  auto side = CNetworkSide::Create(CNetworkSide::Parts{}, nullptr);

  std::atomic<bool> posted{false};
  bool serverEnded = false;
  side->Run(
      CNetworkSide::kServer,
      [&](CNetworkSide& s) {
        ItemRowArray parts = Listing(rows);
        // The closure holds the only reference to the rows, as a listing's result does.
        s.Post([parts = std::move(parts)] {
          std::fprintf(stderr, "the dropped listing ran (%lld rows)\n", static_cast<long long>(parts.size()));
        });
        posted.store(true);
      },
      [&](const CNetworkSide::JobEnd&) { serverEnded = true; });
  while (!posted.load())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));

  // The other source, started once the listing waits: small results, each Post timed,
  // until told to end.
  std::atomic<bool> pingEnd{false};
  std::atomic<int> pingPosts{0};
  std::atomic<double> longestPost{0};
  bool pingEnded = false;
  side->Run(
      CNetworkSide::kPing,
      [&](CNetworkSide& s) {
        while (!pingEnd.load() && !zpclient::ThreadStopped()) {
          const auto start = Clock::now();
          s.Post([] {});
          const double took = MsSince(start);
          if (took > longestPost.load())
            longestPost.store(took);
          ++pingPosts;
          std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
      },
      [&](const CNetworkSide::JobEnd&) { pingEnded = true; });
  while (pingPosts.load() < 10)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));

  const auto wallStart = Clock::now();
  const double cpuStart = ThreadCpuMs();
  if (way == Way::Stop)
    side->Stop(CNetworkSide::kServer);
  else
    side->Advance(CNetworkSide::kServer);
  while (!serverEnded)
    side->Drain(std::chrono::milliseconds(30));
  figures.ownerWall.push_back(MsSince(wallStart));
  figures.ownerCpu.push_back(ThreadCpuMs() - cpuStart);

  // The ping job keeps posting while the listing is let go of on the releasing thread.
  while (side->Releaser().Busy()) {
    side->Drain(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  figures.longestPost.push_back(longestPost.load());

  pingEnd.store(true);
  while (!pingEnded)
    side->Drain(std::chrono::milliseconds(30));
  side->Close({}, std::chrono::milliseconds(0), std::chrono::milliseconds(2000));
}

void Print(const char* what, std::vector<double> values) {
  std::sort(values.begin(), values.end());
  std::printf("  %-44s median %7.2f ms   max %7.2f ms\n", what, values[values.size() / 2], values.back());
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const int rows = argc > 2 ? std::max(1, std::atoi(argv[2])) : 200000;

  std::vector<double> ownerFree;
  for (int i = 0; i < runs; ++i) {
    ItemRowArray listing = Listing(rows);
    const auto start = Clock::now();
    listing = ItemRowArray();
    ownerFree.push_back(MsSince(start));
  }
  std::printf("A listing of %d rows, %d runs\n", rows, runs);
  Print("freed on the owner's thread (for comparison)", ownerFree);

  for (const Way way : {Way::Stop, Way::HostChange}) {
    Figures figures;
    for (int i = 0; i < runs; ++i)
      Run(way, rows, figures);
    std::printf("Dropped by %s:\n", way == Way::Stop ? "Stop" : "a host change");
    Print("owner thread, wall clock", figures.ownerWall);
    Print("owner thread, CPU time", figures.ownerCpu);
    Print("longest Post of the ping source", figures.longestPost);
  }
  return 0;
}
