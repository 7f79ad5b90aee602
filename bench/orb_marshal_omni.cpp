// The same sequence of 1,000,000 structs of three doubles through omniORB's generated
// marshalling (ZpOrbTest::PointSeq) and its memory CDR stream.
#include "zp_orbtest.hh"
#include "orb_points.h"

#include <benchmark/benchmark.h>

namespace {

void BM_Write(benchmark::State& state) {
  ZpOrbTest::PointSeq v = points();
  for (auto _ : state) {
    cdrMemoryStream out(kCount * 24 + 16);
    v >>= out;
    benchmark::DoNotOptimize(out.bufPtr());
  }
}
BENCHMARK(BM_Write)->Unit(benchmark::kMillisecond);

void BM_Read(benchmark::State& state) {
  ZpOrbTest::PointSeq v = points();
  cdrMemoryStream out;
  v >>= out;
  for (auto _ : state) {
    cdrMemoryStream in(out, 1);
    ZpOrbTest::PointSeq back;
    back <<= in;
    benchmark::DoNotOptimize(back.get_buffer());
  }
}
BENCHMARK(BM_Read)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  CORBA::ORB_var orb = CORBA::ORB_init(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  orb->destroy();
  return 0;
}
