// Marshalling of a sequence of 1,000,000 structs of three doubles through the code our IDL
// back end generates for ZpOrbTest::PointSeq, as a proxy marshals an argument of that type
// and unmarshals a result of it. Compare with orb_marshal_omni.
#include "zp_orbtest.hh"
#include "orb_points.h"

#include <benchmark/benchmark.h>

namespace {

void BM_Write(benchmark::State& state) {
  ZpOrbTest::PointSeq v = points();
  ZpOrbTest::IT_Gen_PointSeqStreamable arg(&v);
  for (auto _ : state) {
    CORBA::IT_OutStream out(nullptr, 0);
    out.reserve(kCount * 24 + 16);
    arg.write(out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_Write)->Unit(benchmark::kMillisecond);

void BM_Read(benchmark::State& state) {
  ZpOrbTest::PointSeq v = points();
  CORBA::IT_OutStream out;
  ZpOrbTest::IT_Gen_PointSeqStreamable(&v).write(out);
  for (auto _ : state) {
    CORBA::IT_InStream in(out.data(), out.size(), CORBA::IT_native_little_endian);
    ZpOrbTest::PointSeq* back = nullptr;
    ZpOrbTest::IT_Gen_PointSeqStreamable result(&back);
    result.read(in);
    benchmark::DoNotOptimize(back->get_buffer());
    delete back;
  }
}
BENCHMARK(BM_Read)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
