// What a failed remote call says about its peer, and whether the calling thread was asked
// to stop. The runtime, the naming walk and the server session all judge failures by
// these, so that a stop of ours is never reported as a peer gone silent, nor the reverse.
#pragma once

#include "CORBA.h"

namespace zpclient {

// This thread was asked to stop (its CORBA::IT_Interrupt): every remote wait on it ends
// at once from now on.
bool ThreadStopped();

// The call ended because its own thread was asked to stop: says nothing of the peer.
bool IsInterruption(const CORBA::SystemException& e);

// The peer could not be reached (refused, unreachable, the connection broken) or did not
// answer within the call's bound. An interruption is not.
bool IsUnreachable(const CORBA::SystemException& e);

}  // namespace zpclient
