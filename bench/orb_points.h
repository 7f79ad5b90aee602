// The data both marshalling benchmarks move: 1,000,000 structs of three doubles, built the
// same way on either ORB (the sequence type comes from each ORB's own stubs).
#pragma once

constexpr CORBA::ULong kCount = 1000000;

inline ZpOrbTest::PointSeq points() {
  ZpOrbTest::PointSeq v;
  v.length(kCount);
  for (CORBA::ULong i = 0; i < kCount; ++i) {
    v[i].x = i * 1.0;
    v[i].y = i * 2.0;
    v[i].z = i * 3.0;
  }
  return v;
}
