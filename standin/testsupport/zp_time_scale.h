// The factor by which a test's timing bounds grow where all code runs slower by design: a
// sanitizer build sets ZP_TEST_TIME_SCALE for its tests, and compiles it into its
// GoogleTest programs as ZP_BUILD_TIME_SCALE (cmake/ZpTesting.cmake). Every bound still
// holds there, only larger; 1 anywhere else. The broker's tests, the
// runtime's and the application's all take their bounds through here, so a bound that a
// loaded machine or a sanitizer stretches is stretched everywhere alike.
#pragma once

#include <chrono>
#include <cstdlib>

namespace zptest {

inline int TimeScale() {
  static const int scale = [] {
#ifdef ZP_BUILD_TIME_SCALE
    const int built = ZP_BUILD_TIME_SCALE;
#else
    const int built = 1;
#endif
    const char* text = std::getenv("ZP_TEST_TIME_SCALE");
    const int value = text ? std::atoi(text) : built;
    return value >= 1 && value <= 100 ? value : 1;
  }();
  return scale;
}

// A bound as it holds in this build: a count of milliseconds or a chrono duration.
template <typename T>
inline T Scaled(T bound) {
  return bound * TimeScale();
}

}  // namespace zptest
