// Sends one command string to a server and blocks until the server reports its outcome
// through events: the completion (with its status) or the server's exit. Collects the
// list lines and error codes the command produces while it waits.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "ZP_CommandServer.hh"
#include "zp_event.h"

class ZP_CommandWait {
 public:
  // mode bits for SendCommand: what to collect while waiting.
  enum : long { CollectList = 1, CollectErrors = 2 };

  // A server cannot make the client hold more than this many lines or codes of one
  // command; what comes after is dropped and the command ends with 66602.
  static constexpr size_t kMaxEntries = 100000;

  // The command server is neither duplicated nor released: its owner keeps it alive
  // until the waiter is gone. maxEntries lowers the bound above (tests reach it with a
  // short command).
  explicit ZP_CommandWait(ZP_CommandServer_ptr commandServer, size_t maxEntries = kMaxEntries);
  virtual ~ZP_CommandWait();

  // Returns 0, or 66601, 66602, 66614, 66615, 66617, 66618. Blocks, pumping the callback
  // broker every 10 ms, until the command's outcome is known; a command may take as long
  // as it likes, but every 2 s the command server is asked whether it is there
  // (_non_existent, given 2 s to answer). A server that is not (refused, reset, silent,
  // gone) ends the wait with 66601 and one line on the diagnostic stream naming its
  // host:port; so does one that cannot be reached to send the command, or does not take
  // it within the call bound. An interrupt of the calling thread (CORBA::IT_Interrupt)
  // ends the wait at once with 66601 and no line. The registrations are gone on every way
  // out.
  //
  // A positive `bound` also limits the whole command, from its sending: a server that
  // answers but has not finished the command by then is left to it, the wait ends with
  // 66601 and one line naming the server and the bound, and the registrations are
  // withdrawn from the server as after any other end.
  long SendCommand(const char* command, long mode, ZP_EventCallback errorBox,
                   std::chrono::milliseconds bound = std::chrono::milliseconds::zero());

  // Why the last command ended with 66601: its server no longer answered, its bound
  // passed, or the calling thread was interrupted; Failed for any other system exception.
  enum class Cut { None, ServerGone, BoundPassed, Interrupted, Failed };
  Cut lastCut() const { return lastCut_; }

  // What the last command produced; not to be read while a command is in progress.
  const std::vector<std::string>& listLines() const { return listLines_; }
  long listLength() const { return listLength_; }
  const std::vector<long>& errorCodes() const { return errorCodes_; }
  const std::vector<long>& warningCodes() const { return warningCodes_; }
  const std::vector<long>& informationCodes() const { return informationCodes_; }
  // Handler registrations held between commands (none once a command has ended).
  size_t registrationCount() const {
    return event_ && event_->servant() ? event_->servant()->registrationCount() : 0;
  }

 private:
  static void OnServerExiting(ZP_Base_ptr, void* self, const ZP_EventData& event);
  static void OnCommandCompleted(ZP_Base_ptr, void* self, const ZP_EventData& event);
  static void OnSendList(ZP_Base_ptr, void* self, const ZP_EventData& event);
  static void OnSendError(ZP_Base_ptr, void* self, const ZP_EventData& event);
  void Collect(std::vector<long>& codes, long code);

  ZP_CommandServer_ptr commandServer_;
  size_t maxEntries_;
  ZP_Event* event_ = nullptr;
  std::vector<std::string> listLines_;
  long listLength_ = 0;
  std::vector<long> errorCodes_, warningCodes_, informationCodes_;
  long result_ = 0;
  bool done_ = false;
  Cut lastCut_ = Cut::None;
};
