// The same two-way calls as orb_latency_ours (latency_cases.h), from an omniORB client to
// the omniORB echo server.
#include "zp_orbtest.hh"

#include <benchmark/benchmark.h>

#include "echo_server.h"

#include <cstdio>
#include <string>

namespace {

// Set in main before the benchmarks run and destroyed after them; WithEcho resolves its references
// through it.
CORBA::ORB_ptr the_orb = CORBA::ORB::_nil();

template <class Body> void WithEcho(benchmark::State& state, Body body) {
  std::string ior;
  FILE* server = StartEchoServer(ior);
  if (!server) {
    state.SkipWithError("no server");
    return;
  }
  {
    CORBA::Object_var obj = the_orb->string_to_object(ior.c_str());
    ZpOrbTest::Echo_var echo = ZpOrbTest::Echo::_narrow(obj);
    // Connection setup and first-call costs are spent here, before body runs.
    for (int i = 0; i < 1000; ++i) echo->twice(i);
    body(echo.in());
    // Has to come before pclose, which waits for the server process to exit.
    echo->stop();
  }
  pclose(server);
}

}  // namespace

#include "latency_cases.h"

int main(int argc, char** argv) {
  // Takes the -ORB options out of argv before the benchmark library parses the rest.
  the_orb = CORBA::ORB_init(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  the_orb->destroy();
  return 0;
}
