// Round trip of a two-way call (long in, long out) from our client, through the proxy our
// IDL back end generates for ZpOrbTest::Echo, to the omniORB echo server on loopback.
// Compare with orb_latency_omni.
#include "zp_orbtest.hh"

#include <benchmark/benchmark.h>

#include "echo_server.h"

#include <cstdio>
#include <string>

namespace {

void BM_RoundTrip(benchmark::State& state) {
  std::string ior;
  FILE* server = StartEchoServer(ior);
  if (!server) {
    state.SkipWithError("no server");
    return;
  }
  int argc = 1;
  char arg0[] = "bench";
  char* argv[] = {arg0, nullptr};
  CORBA::ORB_var orb = CORBA::ORB_init(argc, argv, "bench");
  {
    CORBA::Object_var obj = orb->string_to_object(ior.c_str());
    ZpOrbTest::Echo_var echo = ZpOrbTest::Echo::_narrow(obj.in());
    CORBA::Long v = 0;
    for (int i = 0; i < 1000; ++i) v = echo->twice(i);
    for (auto _ : state) {
      v = echo->twice(v & 0xffff);
      benchmark::DoNotOptimize(v);
    }
    echo->stop();
  }
  pclose(server);
  orb->destroy();
}
BENCHMARK(BM_RoundTrip)->Unit(benchmark::kMicrosecond)->Iterations(20000);

}  // namespace

BENCHMARK_MAIN();
