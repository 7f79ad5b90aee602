// Interrupts against deferred batches: 8 threads, each driving a broker of its own, send
// batches of 1 to 64 deferred "twice" requests (held and written together, as the naming
// walk sends them) to our broker serving one request at a time in a child process, and
// collect them; another thread interrupts one of them at a random moment, 10,000 times in
// all. Every request must end with its value or as interrupted (NO_RESPONSE,
// IT_MINOR_INTERRUPTED); the figures count each end ("other" names any other, and must
// be 0). Each request carries `pad` octets more (ignored by the servant), so that batches
// fill the sockets and interrupts cut writes part way. Arguments: [interrupts] [threads]
// [pad] (10000, 8, 16384).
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
      while (!stop) {
        const int n = 1 + int(random() % 64);
        std::vector<std::unique_ptr<PaddedTwice>> bodies;
        std::vector<std::unique_ptr<IT_DeferredRequest>> requests;
        {
          IT_HeldSends hold(orb);
          for (int i = 0; i < n; ++i) {
            bodies.push_back(std::make_unique<PaddedTwice>(i, padding));
            requests.push_back(std::make_unique<IT_DeferredRequest>(obj.in(), "twice", *bodies.back()));
            try {
              requests.back()->send_deferred();
            } catch (const SystemException&) {
            }
          }
        }
        for (std::size_t i = 0; i < requests.size(); ++i) {
          std::string end = "ok";
          try {
            requests[i]->get_response();
            if (bodies[i]->out != Long(2 * i)) end = "wrong value";
          } catch (const SystemException& e) {
            end = std::string(e._name()) + " minor " + std::to_string(e.minor()) +
                  (e.minor() == IT_MINOR_INTERRUPTED ? " (interrupted)" : "");
          }
          ++mine[end];
        }
        IT_Interrupt::current()->clear();
      }
      orb->destroy();
      std::lock_guard lock(mutex);
      for (auto& [k, v] : mine) ends[k] += v;
    });
  }
  while (ready < threads) std::this_thread::yield();
  std::mt19937 random(7);
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < interrupts; ++i) {
    std::this_thread::sleep_for(std::chrono::microseconds(200 + random() % 1800));
    handles[random() % std::size_t(threads)]->interrupt();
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
  return other == 0 ? 0 : 1;
}
