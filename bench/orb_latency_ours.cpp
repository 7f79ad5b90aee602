// Two-way calls from our client, through the proxy our IDL back end generates for
// ZpOrbTest::Echo, to the omniORB echo server on loopback (the cases are in
// latency_cases.h). Compare with orb_latency_omni.
#include "zp_orbtest.hh"

#include <benchmark/benchmark.h>

#include "echo_server.h"
#include "echo_client_ours.h"

#include <cstdio>
#include <string>

namespace {

}  // namespace

#include "latency_cases.h"

BENCHMARK_MAIN();
