// Marshalling of a sequence of 1,000,000 structs of three doubles with our CDR streams,
// member by member as generated code does it. Compare with orb_marshal_omni.
#include "CORBA.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

namespace {

struct Point {
  CORBA::Double x, y, z;
};

constexpr CORBA::ULong kCount = 1000000;

std::vector<Point> points() {
  std::vector<Point> v(kCount);
  for (CORBA::ULong i = 0; i < kCount; ++i) v[i] = {i * 1.0, i * 2.0, i * 3.0};
  return v;
}

void write_points(CORBA::IT_OutStream& out, const std::vector<Point>& v) {
  out.write_ulong(static_cast<CORBA::ULong>(v.size()));
  for (const Point& p : v) {
    out.write_double(p.x);
    out.write_double(p.y);
    out.write_double(p.z);
  }
}

void BM_Write(benchmark::State& state) {
  std::vector<Point> v = points();
  for (auto _ : state) {
    CORBA::IT_OutStream out(nullptr, 0);
    out.reserve(kCount * 24 + 16);
    write_points(out, v);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_Write)->Unit(benchmark::kMillisecond);

void BM_Read(benchmark::State& state) {
  std::vector<Point> v = points();
  CORBA::IT_OutStream out;
  write_points(out, v);
  for (auto _ : state) {
    CORBA::IT_InStream in(out.data(), out.size(), CORBA::IT_native_little_endian);
    CORBA::ULong n = in.read_ulong();
    in.check_sequence_length(n, 24);
    // Element buffers of plain structs are not value-initialised (as sequence allocbuf).
    std::unique_ptr<Point[]> back(new Point[n]);
    for (CORBA::ULong i = 0; i < n; ++i) {
      back[i].x = in.read_double();
      back[i].y = in.read_double();
      back[i].z = in.read_double();
    }
    benchmark::DoNotOptimize(back.get());
  }
}
BENCHMARK(BM_Read)->Unit(benchmark::kMillisecond);

// A struct of three doubles is laid out as CDR lays it out, so a sequence of them can
// also travel as one bulk array: one copy when the byte order matches.
void BM_WriteBulk(benchmark::State& state) {
  std::vector<Point> v = points();
  for (auto _ : state) {
    CORBA::IT_OutStream out(nullptr, 0);
    out.reserve(kCount * 24 + 16);
    out.write_ulong(kCount);
    out.write_double_array(&v[0].x, kCount * 3);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_WriteBulk)->Unit(benchmark::kMillisecond);

void BM_ReadBulk(benchmark::State& state) {
  std::vector<Point> v = points();
  CORBA::IT_OutStream out;
  write_points(out, v);
  for (auto _ : state) {
    CORBA::IT_InStream in(out.data(), out.size(), CORBA::IT_native_little_endian);
    CORBA::ULong n = in.read_ulong();
    in.check_sequence_length(n, 24);
    std::unique_ptr<Point[]> back(new Point[n]);
    in.read_double_array(&back[0].x, n * 3);
    benchmark::DoNotOptimize(back.get());
  }
}
BENCHMARK(BM_ReadBulk)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
