#pragma once

// Measures a start: with ZP_START_PROBE set in the environment, the first time a window has
// painted its content the program writes one line to the standard error stream,
//   start-probe painted-ns <CLOCK_MONOTONIC in ns> cpu-ns <its CPU time so far> widgets <N> libraries <M>
// (the window's widgets, itself included, and the shared libraries mapped into the process
// by then) and ends its event loops. The start benchmark runs the program and its anchor,
// a bare dialog, with it; without the variable nothing is installed.
void InstallStartProbe();
