// Two-way calls from our client, through the proxy our IDL back end generates for
// ZpOrbTest::Echo, to the omniORB echo server on loopback: a small call (long in, long
// out) and calls carrying a megabyte as sequence<double> and as sequence<octet>. Compare
// with orb_latency_omni.
#include "zp_orbtest.hh"

#include <benchmark/benchmark.h>

#include "echo_server.h"

#include <cstdio>
#include <string>

namespace {

// Runs `body` against a fresh server with the echo reference, after a warm-up call.
template <class Body> void WithEcho(benchmark::State& state, Body body) {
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
    for (int i = 0; i < 1000; ++i) echo->twice(i);
    body(echo.in());
    echo->stop();
  }
  pclose(server);
  orb->destroy();
}

void BM_RoundTrip(benchmark::State& state) {
  WithEcho(state, [&](ZpOrbTest::Echo_ptr echo) {
    CORBA::Long v = 0;
    for (auto _ : state) {
      v = echo->twice(v & 0xffff);
      benchmark::DoNotOptimize(v);
    }
  });
}
BENCHMARK(BM_RoundTrip)->Unit(benchmark::kMicrosecond)->Iterations(20000);

void BM_Doubles1MB(benchmark::State& state) {
  ZpOrbTest::DoubleSeq values;
  values.length(kMegabyte / sizeof(CORBA::Double));
  for (CORBA::ULong i = 0; i < values.length(); ++i) values[i] = i * 0.5;
  WithEcho(state, [&](ZpOrbTest::Echo_ptr echo) {
    for (auto _ : state) benchmark::DoNotOptimize(echo->sum_doubles(values));
  });
}
BENCHMARK(BM_Doubles1MB)->Unit(benchmark::kMicrosecond)->Iterations(1000);

void BM_Octets1MB(benchmark::State& state) {
  ZpOrbTest::OctetSeq data;
  data.length(kMegabyte);
  for (CORBA::ULong i = 0; i < data.length(); ++i) data[i] = CORBA::Octet(i);
  WithEcho(state, [&](ZpOrbTest::Echo_ptr echo) {
    for (auto _ : state) benchmark::DoNotOptimize(echo->count_octets(data));
  });
}
BENCHMARK(BM_Octets1MB)->Unit(benchmark::kMicrosecond)->Iterations(1000);

}  // namespace

BENCHMARK_MAIN();
