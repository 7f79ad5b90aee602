// The client runtime of the ZP API: binding to a named Varnex server through the naming
// service, the process-wide brokers, and the result codes shared with the command waiter
// and the event registrations. Every function reports by its result and by diagnostic
// lines on the standard output; none throws an exception of its own.
#pragma once

#include "ZP_Server.hh"

// Result codes of the runtime (numbered as the API's error codes).
enum : long {
  ZP_RESULT_SYSTEM_EXCEPTION = 66601,   // a broker system exception
  ZP_RESULT_NO_MEMORY = 66602,          // an allocation or a bounded store failed
  ZP_RESULT_OTHER_EXCEPTION = 66605,    // any other exception while shutting down
  ZP_RESULT_BAD_EVENT_ID = 66614,       // an event id outside 1..27
  ZP_RESULT_SUBSCRIBE_FAILED = 66615,
  ZP_RESULT_UNSUBSCRIBE_FAILED = 66616,
  ZP_RESULT_COMMAND_FAILED = 66617,     // the command completed with a non-zero status
  ZP_RESULT_SERVER_EXITING = 66618,
};

// Starts both brokers on the first call, finds "kor/varnex4/<host context>/<server>" in the
// naming service, narrows it to ZP_Server and tells the server the program's name and the
// local host. host and server may be null: then -H/-S from the command line, the local
// host and ZP_SERVER_NAME decide. Returns a new reference owned by the caller, or nil.
ZP_Server_ptr ZP_Connect(int argc, char** argv, const char* host, const char* server);

// Shuts both brokers down for good: every later ZP_Connect is refused. Returns 0, 66601 or
// 66605. The argument is not used; the caller keeps it.
long ZP_Disconnect(ZP_Server_ptr server);

// The broker that hosts the callback servant; nil before the first ZP_Connect. No new
// reference is returned.
CORBA::ORB_ptr ZP_GetCallbackORB();
