// The client runtime of the ZP API: binding to a named Varnex server through the naming
// service, the process-wide brokers, and the result codes shared with the command waiter
// and the event registrations. Every function reports by its result and by diagnostic
// lines on the standard output; none throws an exception of its own.
#pragma once

#include "ZP_ErrorCodes.hh"
#include "ZP_Server.hh"

// Result codes of the runtime: the API's error codes (ZP_ErrorCodes).
enum : long {
  ZP_RESULT_SYSTEM_EXCEPTION = ZP_ErrorCodes::ZP_SYSTEM_EXCEPTION,
  ZP_RESULT_NO_MEMORY = ZP_ErrorCodes::ZP_NO_MEMORY,
  ZP_RESULT_OTHER_EXCEPTION = ZP_ErrorCodes::ZP_OTHER_EXCEPTION,
  ZP_RESULT_BAD_EVENT_ID = ZP_ErrorCodes::ZP_BAD_EVENT_ID,
  ZP_RESULT_SUBSCRIBE_FAILED = ZP_ErrorCodes::ZP_SUBSCRIBE_FAILED,
  ZP_RESULT_UNSUBSCRIBE_FAILED = ZP_ErrorCodes::ZP_UNSUBSCRIBE_FAILED,
  ZP_RESULT_COMMAND_FAILED = ZP_ErrorCodes::ZP_COMMAND_FAILED,
  ZP_RESULT_SERVER_EXITING = ZP_ErrorCodes::ZP_SERVER_EXITING,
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
