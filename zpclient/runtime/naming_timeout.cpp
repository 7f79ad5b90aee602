#include "naming_timeout.h"

#include <cstdlib>

#include "naming_path.h"

namespace zpclient {

CORBA::Object_ptr WithNamingTimeout(CORBA::Object_ptr object) {
  if (CORBA::is_nil(object)) return CORBA::Object::_nil();
  static const CORBA::ULongLong timeout =
      static_cast<CORBA::ULongLong>(NamingTimeout(std::getenv("ZP_NSTIMEOUT")));
  CORBA::ORB_ptr orb = object->_it_get_orb_nc();
  // A reference without a broker cannot make a call at all, so it needs no bound.
  if (CORBA::is_nil(orb)) return CORBA::Object::_duplicate(object);
  CORBA::Any value;
  value <<= timeout;
  CORBA::PolicyList policies;
  policies.length(1);
  policies[0] = orb->create_policy(CORBA::RELATIVE_RT_TIMEOUT_POLICY_TYPE, value);
  return object->_set_policy_overrides(policies, CORBA::ADD_OVERRIDE);
}

}  // namespace zpclient
