// The bound on every call to a Varnex server. A server that is stopped, or a machine that
// has gone without closing its connections, would otherwise hold the calling thread for
// the broker's own long default; with the bound such a call ends with NO_RESPONSE.
// The naming service's calls keep their own, shorter bound (naming_timeout.h).
#pragma once

#include <chrono>
#include <string>

#include "CORBA.h"

namespace zpclient {

// Seconds, read like ZP_NSTIMEOUT: the number the value begins with, "." as the decimal
// point.
inline constexpr char kCallTimeoutVariable[] = "ZP_CALLTIMEOUT";
inline constexpr std::chrono::milliseconds kDefaultCallTimeout{60000};
// A longer bound is taken for a mistake (a count of milliseconds, say) rather than a wish.
inline constexpr std::chrono::milliseconds kMaxCallTimeout{24 * 3600 * 1000};

// The bound a value of ZP_CALLTIMEOUT gives: at least one millisecond and at most
// kMaxCallTimeout, else (unset, empty, no number, zero, negative, huge) the default.
std::chrono::milliseconds CallTimeout(const char* env_value);

// The complaint about a value of ZP_CALLTIMEOUT (see TimeoutComplaint), e.g.
// "ZP_CALLTIMEOUT='-1' is not a positive number of seconds; using 60 s."
std::string CallTimeoutComplaint(const char* env_value);

// The complaint about the environment's ZP_CALLTIMEOUT now, once per process for each
// distinct value (see FirstNote); empty otherwise.
std::string TakeCallTimeoutNote();

// The bound in force: CallTimeout of the environment's ZP_CALLTIMEOUT, read on every call.
// ZP_Connect gives it to the broker that reaches the server, so the server's reference and
// every reference the server hands out carry it.
std::chrono::milliseconds ServerCallTimeout();

// A new reference to the same object whose calls end with CORBA::TIMEOUT after `bound`
// (a relative round-trip time-out override in 100 ns units, which wins over the broker's
// default bound). Nil gives nil; a reference without a broker is only duplicated.
CORBA::Object_ptr WithRoundTripTimeout(CORBA::Object_ptr object, std::chrono::nanoseconds bound);

}  // namespace zpclient
