// Round trip of the same two-way call from an omniORB client to the omniORB echo server.
#include "zp_orbtest.hh"

#include <benchmark/benchmark.h>

#include "echo_server.h"

#include <cstdio>
#include <string>

namespace {

CORBA::ORB_ptr the_orb = CORBA::ORB::_nil();

void BM_RoundTrip(benchmark::State& state) {
  std::string ior;
  FILE* server = StartEchoServer(ior);
  if (!server) {
    state.SkipWithError("no server");
    return;
  }
  {
    CORBA::Object_var obj = the_orb->string_to_object(ior.c_str());
    ZpOrbTest::Echo_var echo = ZpOrbTest::Echo::_narrow(obj);
    CORBA::Long v = 0;
    for (int i = 0; i < 1000; ++i) v = echo->twice(i);
    for (auto _ : state) {
      v = echo->twice(v & 0xffff);
      benchmark::DoNotOptimize(v);
    }
    echo->stop();
  }
  pclose(server);
}
BENCHMARK(BM_RoundTrip)->Unit(benchmark::kMicrosecond)->Iterations(20000);

}  // namespace

int main(int argc, char** argv) {
  the_orb = CORBA::ORB_init(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  the_orb->destroy();
  return 0;
}
