// Two-way calls from our client, through the proxy our IDL back end generates for
// ZpOrbTest::Echo, to the omniORB echo server on loopback (the cases are in
// latency_cases.h). Compare with orb_latency_omni.
#include "zp_orbtest.hh"

#include <benchmark/benchmark.h>

#include "echo_server.h"

#include <cstdio>
#include <string>

namespace {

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

}  // namespace

#include "latency_cases.h"

BENCHMARK_MAIN();
