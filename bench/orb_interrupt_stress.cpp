// Interrupts against deferred batches: 8 threads, each driving a broker of its own, send
// batches of 1 to 64 deferred "twice" requests (held and written together, as the naming
// walk sends them) to our broker serving one request at a time in a child process, and
// collect them; another thread interrupts one of them at a random moment, 10,000 times in
// all. Every request must end with its value or as interrupted (NO_RESPONSE,
// IT_MINOR_INTERRUPTED); the figures count each end ("other" names any other, and must
// be 0). Each request carries `pad` octets more (ignored by the servant), so that batches
// fill the sockets and interrupts cut writes part way. Arguments: [interrupts] [threads]
// [pad] (10000, 8, 16384). It also tells how long the latest interrupt took to end a
// batch (from its firing to the first request that ended as interrupted), at worst and
// how often past 1 s, with what the thread was doing when it fired.
#include "echo_servant.h"
#include "giop_peer.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace CORBA;
using namespace zp_test;

namespace {

// "twice" with octets after its argument that the servant does not read.
struct PaddedTwice final : IT_InvokeBody {
  Long in = 0, out = 0;
  const std::vector<Octet>& pad;
  PaddedTwice(Long v, const std::vector<Octet>& p) : in(v), pad(p) {}
  void write_request(IT_OutStream& s) override {
    s.write_long(in);
    if (!pad.empty()) s.write_raw(pad.data(), pad.size());
  }
  void read_reply(IT_InStream& s) override { out = s.read_long(); }
};

}  // namespace

int main(int argc, char** argv) {
  const int interrupts = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int threads = argc > 2 ? std::atoi(argv[2]) : 8;
  const std::size_t pad = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 16384;
  ServerProcess server;  // (ends itself after 60 s, as in the tests)
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::map<std::string, long> ends;  // how requests ended
  std::vector<std::shared_ptr<IT_Interrupt>> handles(static_cast<std::size_t>(threads));
  using Clock = std::chrono::steady_clock;
  // Per thread: when its interrupt last fired, and what it was doing then.
  enum Phase { between, sending, releasing, collecting };
  const char* const phase_names[] = {"between batches", "sending", "releasing the hold", "collecting"};
  std::vector<std::atomic<Clock::rep>> fired_at(static_cast<std::size_t>(threads));
  std::vector<std::atomic<int>> phase(static_cast<std::size_t>(threads));
  std::vector<std::atomic<int>> fired_in(static_cast<std::size_t>(threads));
  double slowest = 0;
  int slowest_phase = 0;
  long late = 0;
  std::atomic<int> ready{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      handles[std::size_t(t)] = IT_Interrupt::current();
      ++ready;
      ORB_var orb = start_orb(("stress" + std::to_string(t)).c_str());
      Object_var obj = orb->string_to_object(server.ior().c_str());
      std::mt19937 random(unsigned(t + 1));
      const std::vector<Octet> padding(pad, 0x5a);
      std::map<std::string, long> mine;
      double my_slowest = 0;
      int my_slowest_phase = 0;
      long my_late = 0;
      auto set_phase = [&](Phase p) { phase[std::size_t(t)].store(p); };
      while (!stop) {
        const int n = 1 + int(random() % 64);
        const auto batch_began = Clock::now();
        bool seen = false;
        std::vector<std::unique_ptr<PaddedTwice>> bodies;
        std::vector<std::unique_ptr<IT_DeferredRequest>> requests;
        {
          set_phase(sending);
          IT_HeldSends hold(orb);
          for (int i = 0; i < n; ++i) {
            bodies.push_back(std::make_unique<PaddedTwice>(i, padding));
            requests.push_back(std::make_unique<IT_DeferredRequest>(obj.in(), "twice", *bodies.back()));
            try {
              requests.back()->send_deferred();
            } catch (const SystemException&) {
            }
          }
          set_phase(releasing);
        }
        set_phase(collecting);
        for (std::size_t i = 0; i < requests.size(); ++i) {
          std::string end = "ok";
          try {
            requests[i]->get_response();
            if (bodies[i]->out != Long(2 * i)) end = "wrong value";
          } catch (const SystemException& e) {
            end = std::string(e._name()) + " minor " + std::to_string(e.minor()) +
                  (e.minor() == IT_MINOR_INTERRUPTED ? " (interrupted)" : "");
            const Clock::time_point fired{Clock::duration(fired_at[std::size_t(t)].load())};
            if (!seen && e.minor() == IT_MINOR_INTERRUPTED && fired >= batch_began) {
              seen = true;
              const double took = std::chrono::duration<double>(Clock::now() - fired).count();
              if (took > 1.0) ++my_late;
              if (took > my_slowest) {
                my_slowest = took;
                my_slowest_phase = fired_in[std::size_t(t)].load();
              }
            }
          }
          ++mine[end];
        }
        set_phase(between);
        IT_Interrupt::current()->clear();
      }
      orb->destroy();
      std::lock_guard lock(mutex);
      for (auto& [k, v] : mine) ends[k] += v;
      late += my_late;
      if (my_slowest > slowest) {
        slowest = my_slowest;
        slowest_phase = my_slowest_phase;
      }
    });
  }
  while (ready < threads) std::this_thread::yield();
  std::mt19937 random(7);
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < interrupts; ++i) {
    std::this_thread::sleep_for(std::chrono::microseconds(200 + random() % 1800));
    const std::size_t t = random() % std::size_t(threads);
    fired_in[t].store(phase[t].load());
    fired_at[t].store(Clock::now().time_since_epoch().count());
    handles[t]->interrupt();
  }
  stop = true;
  for (auto& w : workers) w.join();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  long total = 0, other = 0;
  for (auto& [k, v] : ends) {
    total += v;
    if (k != "ok" && k.find("(interrupted)") == std::string::npos) other += v;
    std::printf("%-48s %ld\n", k.c_str(), v);
  }
  std::printf("%d interrupts on %d threads in %.1f s: %ld requests, other %ld\n", interrupts, threads, secs, total,
              other);
  std::printf("slowest end after an interrupt %.3f s (fired while %s); %ld past 1 s\n", slowest,
              phase_names[slowest_phase], late);
  return other == 0 ? 0 : 1;
}
