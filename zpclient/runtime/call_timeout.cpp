#include "call_timeout.h"

#include <cmath>
#include <cstdlib>

#include "diagnostics.h"
#include "naming_path.h"

namespace zpclient {

std::chrono::milliseconds CallTimeout(const char* env_value) {
  if (!env_value || !*env_value) return kDefaultCallTimeout;
  const double ms = LeadingNumber(env_value) * 1000.0;
  if (!std::isfinite(ms) || ms < 1.0 || ms > static_cast<double>(kMaxCallTimeout.count()))
    return kDefaultCallTimeout;
  return std::chrono::milliseconds(static_cast<long long>(ms));
}

std::string CallTimeoutComplaint(const char* env_value) {
  return TimeoutComplaint(kCallTimeoutVariable, env_value, 1000.0, static_cast<double>(kMaxCallTimeout.count()),
                          "call bound", kDefaultCallTimeout);
}

std::string TakeCallTimeoutNote() {
  const char* value = std::getenv(kCallTimeoutVariable);
  std::string note = CallTimeoutComplaint(value);
  if (note.empty() || !FirstNote(std::string(kCallTimeoutVariable) + "=" + value)) return {};
  return note;
}

std::chrono::milliseconds ServerCallTimeout() { return CallTimeout(std::getenv(kCallTimeoutVariable)); }

CORBA::Object_ptr WithRoundTripTimeout(CORBA::Object_ptr object, std::chrono::nanoseconds bound) {
  if (CORBA::is_nil(object)) return CORBA::Object::_nil();
  CORBA::ORB_ptr orb = object->_it_get_orb_nc();
  // A reference without a broker cannot make a call at all, so it needs no bound.
  if (CORBA::is_nil(orb)) return CORBA::Object::_duplicate(object);
  // A walk asks for the same bound on thousands of calls a second: the policy is made
  // once a thread for a bound, and given again while the bound stays (it holds nothing but
  // the bound, and references copy what they take of it).
  struct Made {
    CORBA::ULongLong units = 0;
    CORBA::PolicyList policies;
  };
  thread_local Made made;
  const auto units = static_cast<CORBA::ULongLong>(bound.count() / 100);
  if (made.policies.length() != 1 || made.units != units) {
    CORBA::Any value;
    value <<= units;
    CORBA::Policy_var policy = orb->create_policy(CORBA::RELATIVE_RT_TIMEOUT_POLICY_TYPE, value);
    made.policies.length(1);
    made.policies[0] = policy._retn();
    made.units = units;
  }
  return object->_set_policy_overrides(made.policies, CORBA::ADD_OVERRIDE);
}

}  // namespace zpclient
