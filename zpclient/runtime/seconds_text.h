// A span of time as the programs say it in a sentence, the same in every layer.
#pragma once

#include <string>

namespace zpclient {

// Seconds for a person: '.' as the point whatever the locale, no exponent, rounded to
// `decimals` places (0 to 9) with the trailing zeros dropped, then " s": "5 s", "2.5 s",
// "0.0000001 s". `decimals` is what the figure is worth: a time measured here, a tenth of a
// second (1); a bound that was set, its own unit (3 for milliseconds, 7 for the naming
// time-out's 100 ns).
std::string SecondsText(double seconds, int decimals);

}  // namespace zpclient
