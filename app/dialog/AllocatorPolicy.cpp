#include "AllocatorPolicy.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

void PinAllocatorThresholds() {
#if defined(__GLIBC__)
  // The C library's own start-up values; setting them is what stops the adjusting.
  constexpr int kMapThreshold = 128 * 1024;
  constexpr int kTrimThreshold = 128 * 1024;
  mallopt(M_MMAP_THRESHOLD, kMapThreshold);
  mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
#endif
}
