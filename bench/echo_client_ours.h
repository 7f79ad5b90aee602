#pragma once

// Our client against the omniORB echo server: starts the server, warms the connection
// with 1,000 calls, hands the proxy to `body`, then stops the server. Needs
// zp_orbtest.hh (the proxy our back end generates) and echo_server.h before it.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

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
