#include "naming_timeout.h"

#include <chrono>
#include <cstdlib>

#include "call_timeout.h"
#include "naming_path.h"

namespace zpclient {

CORBA::Object_ptr WithNamingTimeout(CORBA::Object_ptr object) {
  static const long long units = NamingTimeout(std::getenv("ZP_NSTIMEOUT"));
  return WithRoundTripTimeout(object, std::chrono::nanoseconds(units * 100));
}

}  // namespace zpclient
