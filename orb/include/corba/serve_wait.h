// Waiting, on the thread that drives a broker, for a request that broker is to serve.
#pragma once
#include "corba/types.h"
#include <chrono>

namespace CORBA {
class ORB;

// Pumps the broker for up to `bound`, returning as soon as it holds a request that
// perform_work would dispatch (true), or when the bound has passed or the thread's
// interrupt is set (false). What work_pending and a sleep of `bound` would find, without
// the rest of the sleep once a request has come in: a caller that pumps between pauses
// (a command waiter waiting for its completion event) learns of the request at once.
Boolean IT_wait_for_work(ORB* orb, std::chrono::milliseconds bound);
}  // namespace CORBA
