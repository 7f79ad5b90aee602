// What host names whose resolver never answers cost the names beside them. A stand-in
// resolver (no name leaves the machine) answers "near.test" at once and a name ending in
// ".dead.test" only after the broker's connect bound, and then with nothing, as a name
// server that never answers does with the stock resolver settings (about 10.1 s against
// the 10 s bound); the bound here is 1 s, the dead answer 1.01 s. For each count of dead
// names, each asked on 8 ports, all in flight on one broker, a name the resolver answers is
// called on the same broker: the figures are how that call ended, how long it took, and
// the lookup threads unfinished meanwhile. Arguments: the dead names' counts (8 12 64 65).
#include "giop_peer.h"
#include "echo_servant.h"
#include "orb_impl.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace CORBA;
using namespace zp_test;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kBound = std::chrono::milliseconds(1000);
constexpr auto kDeadAnswer = std::chrono::milliseconds(1010);

bool dead(const std::string& host) {
  return host.size() > 10 && host.compare(host.size() - 10, 10, ".dead.test") == 0;
}

void run(int dead_names) {
  Peer live;
  live.start({[](int fd, const Request& r) {
    Long arg = 0;
    std::memcpy(&arg, r.bytes.data() + r.bytes.size() - 4, 4);
    Peer::send_all(fd, Msg::reply12(r.id, 0).u32(ULong(arg * 2)).done());
    return true;
  }});
  ORB_var orb = start_orb("lookup-room");
  orb->it_impl().connect_timeout_ms = int(kBound.count());
  orb->it_set_default_call_timeout(kBound * 4);
  std::string outcome = "ok";
  double took_ms = 0;
  int unfinished = 0;
  {
    std::deque<Object_var> objects;
    std::vector<std::unique_ptr<LongCall>> bodies;
    std::vector<std::unique_ptr<IT_DeferredRequest>> held;
    for (int i = 0; i < dead_names; ++i)
      for (int port = 0; port < 8; ++port) {
        objects.emplace_back(orb->string_to_object(("corbaloc:iiop:1.2@n" + std::to_string(i) + ".dead.test:" +
                                                    std::to_string(2000 + port) + "/obj")
                                                       .c_str()));
        bodies.push_back(std::make_unique<LongCall>(1));
        held.push_back(std::make_unique<IT_DeferredRequest>(objects.back().in(), "twice", *bodies.back()));
        held.back()->send_deferred();
      }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    unfinished = IT_detached_unfinished();
    Object_var obj = orb->string_to_object(
        ("corbaloc:iiop:1.2@near.test:" + std::to_string(live.port()) + "/obj").c_str());
    LongCall body(21);
    const auto t0 = Clock::now();
    try {
      obj->_it_invoke("twice", true, body);
      if (body.out != 42) outcome = "wrong";
    } catch (const SystemException& e) {
      outcome = std::string(e._name()) + "/" + std::to_string(e.minor());
    }
    took_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  }
  orb->destroy();
  std::printf("dead_names=%d live_call=%s live_ms=%.1f lookup_threads=%d\n", dead_names, outcome.c_str(), took_ms,
              unfinished);
  // The dead lookups end on their own before the next count starts.
  while (IT_detached_unfinished() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace

int main(int argc, char** argv) {
  IT_set_name_resolver([](const std::string& host, const std::string& service, std::vector<IT_Address>& out) {
    if (dead(host)) {
      std::this_thread::sleep_for(kDeadAnswer);
      return false;
    }
    return host == "near.test" && IT_numeric_host("127.0.0.1", service, out);
  });
  std::vector<int> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
  if (counts.empty()) counts = {8, 12, 64, 65};
  for (int n : counts) run(n);
  IT_set_name_resolver(nullptr);
  return 0;
}
