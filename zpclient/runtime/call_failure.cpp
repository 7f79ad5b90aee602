#include "call_failure.h"

#include "corba/interrupt.h"

namespace zpclient {

bool ThreadStopped() { return CORBA::IT_Interrupt::current()->interrupted(); }

bool IsInterruption(const CORBA::SystemException& e) {
  return CORBA::NO_RESPONSE::_downcast(&e) && e.minor() == CORBA::IT_MINOR_INTERRUPTED;
}

// The broker's call bound ends a call with NO_RESPONSE, a time-out policy with TIMEOUT; a
// refused or broken connection is TRANSIENT or COMM_FAILURE.
bool IsUnreachable(const CORBA::SystemException& e) {
  if (CORBA::NO_RESPONSE::_downcast(&e))
    return !IsInterruption(e);
  return CORBA::TRANSIENT::_downcast(&e) || CORBA::COMM_FAILURE::_downcast(&e) || CORBA::TIMEOUT::_downcast(&e);
}

}  // namespace zpclient
