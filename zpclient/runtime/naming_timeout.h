// The bound on calls to the naming service. The runtime's binding and the application's
// naming browser both go through it, so that one setting (ZP_NSTIMEOUT) bounds every call
// the utility makes on a naming service or on an object it lists.
#pragma once

#include "CORBA.h"

#include <string>

namespace zpclient {

// A new reference to the same object whose calls end with CORBA::TIMEOUT once the naming
// time-out has passed (a relative round-trip time-out override: ZP_NSTIMEOUT seconds, 3
// by default, read on the first use in the process). A reference narrowed from the result
// keeps the bound; a reference that a call on it hands out does not, and needs the same
// treatment. Nil gives nil.
CORBA::Object_ptr WithNamingTimeout(CORBA::Object_ptr object);

// The bound WithNamingTimeout puts on each call, in seconds, as ZP_NSTIMEOUT gave it.
double NamingCallSeconds();

// The complaint about ZP_NSTIMEOUT's value as the naming time-out read it (see
// NamingTimeoutComplaint), the first time it is asked for in the process; empty otherwise.
// It is handed back rather than written, so that a caller on a thread other than the
// runtime's can report it on a channel of its own.
std::string TakeNamingTimeoutNote();

}  // namespace zpclient
