#pragma once

// Pins the C library allocator's thresholds at their start-up values, for the whole
// process; called first thing in main (and by the benchmarks that time the window).
//
// By default the allocator raises its threshold for giving a block a mapping of its own
// each time such a block is freed, up to 32 MB. After the first large listing has come and
// gone, arrays of several megabytes then live in the shared heap, and an array there that
// grows (a view's row layout, which grows with the rows it shows) is copied whole into a
// block the process never touched, every page of it faulted in during that one call: tens
// of milliseconds on a virtual machine. Pinned, such an array keeps a mapping of its own,
// and growing one moves its pages without copying them.
void PinAllocatorThresholds();
