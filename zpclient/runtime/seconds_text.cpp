#include "seconds_text.h"

#include <algorithm>
#include <charconv>

namespace zpclient {

std::string SecondsText(double seconds, int decimals) {
  decimals = std::clamp(decimals, 0, 9);
  // to_chars, unlike printf, takes no decimal point from the locale the window may have set.
  char text[400];  // the longest double, fixed, with 9 places
  const auto end = std::to_chars(text, text + sizeof text, seconds, std::chars_format::fixed, decimals).ptr;
  std::string r(text, end);
  if (r.find('.') != std::string::npos) {
    while (r.back() == '0') r.pop_back();
    if (r.back() == '.') r.pop_back();
  }
  if (r == "-0") r = "0";
  return r + " s";
}

}  // namespace zpclient
