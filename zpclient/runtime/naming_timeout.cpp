/*
 * Reads ZP_NSTIMEOUT once, on first use, and keeps both its text and the bound derived from it, so
 * that the reference wrapper, the figure in seconds and the complaint agree even if the
 * environment changes later.
 */
#include "naming_timeout.h"

#include <chrono>
#include <cstdlib>
#include <optional>

#include "call_timeout.h"
#include "diagnostics.h"
#include "naming_path.h"

namespace zpclient {

namespace {

// ZP_NSTIMEOUT as read on the first use in the process, with the bound it gives.
struct NamingTimeoutSetting {
  std::optional<std::string> value;
  long long units = 0;
};

const NamingTimeoutSetting& Setting() {
  static const NamingTimeoutSetting setting = [] {
    NamingTimeoutSetting s;
    const char* value = std::getenv("ZP_NSTIMEOUT");
    if (value) s.value = value;
    s.units = NamingTimeout(value);
    return s;
  }();
  return setting;
}

}  // namespace

CORBA::Object_ptr WithNamingTimeout(CORBA::Object_ptr object) {
  // Units are 100 ns each: a bound of 3 s is held as 30,000,000 and becomes 3,000,000,000 ns here.
  return WithRoundTripTimeout(object, std::chrono::nanoseconds(Setting().units * 100));
}

double NamingCallSeconds() { return static_cast<double>(Setting().units) / 1e7; }

std::string TakeNamingTimeoutNote() {
  const NamingTimeoutSetting& setting = Setting();
  if (!setting.value) return {};
  std::string note = NamingTimeoutComplaint(setting.value->c_str());
  // An empty complaint returns before FirstNote is asked.
  if (note.empty() || !FirstNote("ZP_NSTIMEOUT=" + *setting.value)) return {};
  return note;
}

}  // namespace zpclient
