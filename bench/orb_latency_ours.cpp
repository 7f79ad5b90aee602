// Round trip of a two-way call (long in, long out) from our client to the omniORB echo
// server on loopback. Compare with orb_latency_omni.
#include "CORBA.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

namespace {

struct Twice final : CORBA::IT_InvokeBody {
  CORBA::Long in = 0, out = 0;
  void write_request(CORBA::IT_OutStream& s) override { s.write_long(in); }
  void read_reply(CORBA::IT_InStream& s) override { out = s.read_long(); }
};

struct Empty final : CORBA::IT_InvokeBody {
  void write_request(CORBA::IT_OutStream&) override {}
  void read_reply(CORBA::IT_InStream&) override {}
};

void BM_RoundTrip(benchmark::State& state) {
  FILE* server = popen(ZP_OMNI_ECHO_SERVER, "r");
  char line[4096] = {};
  if (!server || !fgets(line, sizeof line, server)) {
    state.SkipWithError("no server");
    return;
  }
  std::string ior = line;
  while (!ior.empty() && ior.back() == '\n') ior.pop_back();
  int argc = 1;
  char arg0[] = "bench";
  char* argv[] = {arg0, nullptr};
  CORBA::ORB_var orb = CORBA::ORB_init(argc, argv, "bench");
  {
    CORBA::Object_var echo = orb->string_to_object(ior.c_str());
    Twice t;
    for (int i = 0; i < 1000; ++i) {
      t.in = i;
      echo->_it_invoke("twice", true, t);
    }
    for (auto _ : state) {
      ++t.in;
      echo->_it_invoke("twice", true, t);
      benchmark::DoNotOptimize(t.out);
    }
    Empty stop;
    echo->_it_invoke("stop", true, stop);
  }
  pclose(server);
  orb->destroy();
}
BENCHMARK(BM_RoundTrip)->Unit(benchmark::kMicrosecond)->Iterations(20000);

}  // namespace

BENCHMARK_MAIN();
