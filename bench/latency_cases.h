// The calls both latency benchmarks time, each against a fresh echo server: a small call
// (long in, long out), calls carrying a megabyte as sequence<double> and as
// sequence<octet>, and a megabyte string sent and echoed back (the only case whose reply,
// too, is large: the client's reading of a large message). Included after zp_orbtest.hh of the side being measured, which also
// defines WithEcho(state, body): start the server, warm up, run body(echo), stop.
#pragma once

#include <benchmark/benchmark.h>

#include "echo_server.h"

#include <string>

namespace {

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

void BM_String1MB(benchmark::State& state) {
  const std::string text(kMegabyte, 'x');
  WithEcho(state, [&](ZpOrbTest::Echo_ptr echo) {
    for (auto _ : state) {
      CORBA::Long length = 0;
      CORBA::String_var back = echo->echo_string(text.c_str(), length);
      benchmark::DoNotOptimize(length);
    }
  });
}
BENCHMARK(BM_String1MB)->Unit(benchmark::kMicrosecond)->Iterations(1000);

}  // namespace
