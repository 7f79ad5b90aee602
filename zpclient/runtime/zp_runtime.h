// The client runtime of the ZP API: binding to a named Varnex server through the naming
// service, the process-wide brokers, and the result codes shared with the command waiter
// and the event registrations. Every function reports by its result and by diagnostic
// lines on the diagnostic stream (ZP_SetDiagnosticStream); none throws an exception of its
// own. The runtime's state is not locked: one thread at a time makes its calls.
#pragma once

#include <ostream>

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
// Every call on the server and on the objects it hands out ends with a system exception
// (NO_RESPONSE) once ZP_CALLTIMEOUT seconds have passed (60 by default, call_timeout.h); the
// naming service's calls keep ZP_NSTIMEOUT.
ZP_Server_ptr ZP_Connect(int argc, char** argv, const char* host, const char* server);

// How the last ZP_Connect that returned a reference ended its SetProgramName call: 0 when
// the server answered it, 66601 when a system exception ended it (a server that refused
// the connection or did not answer within the call bound; ZP_ProgramNameException says
// which), 66605 for any other exception. The reference is returned all the same; whether
// it is of use is for the caller to judge. 0 before any such connect.
long ZP_ProgramNameResult();
// The system exception behind a result of 66601, else null. Owned by the runtime; valid
// until the next ZP_Connect or ZP_Reset.
const CORBA::SystemException* ZP_ProgramNameException();

// Shuts both brokers down for good: every later ZP_Connect is refused, until ZP_Reset.
// Returns 0, 66601 or 66605. The argument is not used; the caller keeps it.
long ZP_Disconnect(ZP_Server_ptr server);

// For a caller that connects again after ZP_Disconnect: clears the disconnected mark and
// forgets the destroyed brokers, the naming context and the callback peers, so that the
// next ZP_Connect starts new brokers and resolves the naming service afresh. The scanned
// options and the program and local host names stay. References, command waiters and
// event objects of the old connection belong to destroyed brokers: release and destroy
// them before (they fail, and never reach a new broker). Before any ZP_Disconnect it does
// nothing.
void ZP_Reset();

// Where the runtime writes its diagnostic lines (connect and disconnect failures, refused
// callbacks, a command abandoned because its server no longer answers); nullptr restores
// std::cout, the default. The stream must outlive its use; it may be set from any thread,
// and is written by the thread that makes the runtime's calls.
void ZP_SetDiagnosticStream(std::ostream* stream);
// Restores std::cout only if `stream` is still the one set: an owner going away late (its
// session ended after a newer one began) leaves the newer owner's stream in place.
void ZP_ReleaseDiagnosticStream(std::ostream* stream);

// The broker that hosts the callback servant; nil before the first ZP_Connect. No new
// reference is returned.
CORBA::ORB_ptr ZP_GetCallbackORB();
