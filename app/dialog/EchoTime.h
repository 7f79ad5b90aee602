#pragma once

#include <QString>

// The text of the ping result field for an echo time in seconds: a unit chosen by size
// (sec, msec or the micro sign) and about two significant digits; empty for t <= 0.
QString FormatEchoTime(double seconds);
