#include "zp_command_wait.h"

#include <array>
#include <chrono>
#include <new>
#include <thread>

#include "zp_runtime.h"

ZP_CommandWait::ZP_CommandWait(ZP_CommandServer_ptr commandServer, size_t maxEntries)
    : commandServer_(commandServer), maxEntries_(maxEntries) {}

ZP_CommandWait::~ZP_CommandWait() { delete event_; }

void ZP_CommandWait::OnServerExiting(ZP_Base_ptr, void* self, const ZP_EventData&) {
  auto* w = static_cast<ZP_CommandWait*>(self);
  w->done_ = true;
  w->result_ = ZP_RESULT_SERVER_EXITING;
}

void ZP_CommandWait::OnCommandCompleted(ZP_Base_ptr, void* self, const ZP_EventData& event) {
  auto* w = static_cast<ZP_CommandWait*>(self);
  w->done_ = true;
  // A completion handled in the same round as a line or code that could not be kept must
  // not report the command's output as whole.
  if (w->result_ == ZP_RESULT_NO_MEMORY) return;
  CORBA::UShort status = 0;
  // A status that is not an unsigned short cannot be read as success.
  if (!(event.anyData >>= status)) {
    w->result_ = ZP_RESULT_COMMAND_FAILED;
    return;
  }
  w->result_ = status == 0 ? 0L : static_cast<long>(ZP_RESULT_COMMAND_FAILED);
}

void ZP_CommandWait::OnSendList(ZP_Base_ptr, void* self, const ZP_EventData& event) {
  auto* w = static_cast<ZP_CommandWait*>(self);
  const char* line = nullptr;
  if (!(event.anyData >>= line) || !line) return;
  if (w->listLines_.size() >= w->maxEntries_) {
    w->result_ = ZP_RESULT_NO_MEMORY;
    return;
  }
  // A line that cannot be stored is lost and ends the wait; what came before stays.
  try {
    w->listLines_.emplace_back(line);
  } catch (const std::bad_alloc&) {
    w->result_ = ZP_RESULT_NO_MEMORY;
    return;
  }
  w->listLength_ += static_cast<long>(w->listLines_.back().size()) + 1;
}

void ZP_CommandWait::Collect(std::vector<long>& codes, long code) {
  if (codes.size() >= maxEntries_) {
    result_ = ZP_RESULT_NO_MEMORY;
    return;
  }
  try {
    codes.push_back(code);
  } catch (const std::bad_alloc&) {
    result_ = ZP_RESULT_NO_MEMORY;
  }
}

void ZP_CommandWait::OnSendError(ZP_Base_ptr, void* self, const ZP_EventData& event) {
  auto* w = static_cast<ZP_CommandWait*>(self);
  CORBA::Long code = 0;
  if (!(event.anyData >>= code)) return;
  const char* detail = event.eventDetailString;
  char kind = detail ? detail[0] : '\0';
  if (kind == 'I')
    w->Collect(w->informationCodes_, code);
  else if (kind == 'W')
    w->Collect(w->warningCodes_, code);
  else
    w->Collect(w->errorCodes_, code);
}

long ZP_CommandWait::SendCommand(const char* command, long mode, ZP_EventCallback errorBox) {
  if (!event_) {
    // A nil command server still gets its event object; subscribing through it fails.
    try {
      event_ = new ZP_Event(commandServer_);
    } catch (const std::bad_alloc&) {
      return ZP_RESULT_NO_MEMORY;
    }
  }
  listLines_.clear();
  listLength_ = 0;
  errorCodes_.clear();
  warningCodes_.clear();
  informationCodes_.clear();

  // At most five ids per command (list, error, error box, completion, exit): kept without
  // allocating, so that the removal below cannot fail for want of memory.
  struct Registered {
    std::array<long, 5> ids{};
    size_t count = 0;
  } registered;
  bool subscribed = false;
  // Whatever way SendCommand is left, no registration or subscription stays behind.
  struct Removal {
    ZP_Event* event;
    Registered& registered;
    bool& subscribed;
    ~Removal() {
      for (size_t i = 0; i < registered.count; ++i) {
        bool last = i + 1 == registered.count;
        event->Unregister(registered.ids[i], last && subscribed);
      }
    }
  } removal{event_, registered, subscribed};

  auto add = [&](long id, ZP_EventCallback cb, bool subscribeNow) -> long {
    long r;
    try {
      r = event_->Register(id, cb, this, subscribeNow);
    } catch (const std::bad_alloc&) {
      return ZP_RESULT_NO_MEMORY;
    }
    registered.ids[registered.count++] = id;
    return r;
  };
  long r = 0;
  if (mode == CollectList || mode == (CollectList | CollectErrors)) r = add(ZPE_SendList, OnSendList, false);
  if (r == 0 && (mode == CollectErrors || mode == (CollectList | CollectErrors)))
    r = add(ZPE_SendError, OnSendError, false);
  if (r == 0 && errorBox) r = add(ZPE_ErrorBox, errorBox, false);
  if (r == 0) r = add(ZPE_CommandCompleted, OnCommandCompleted, false);
  if (r == 0) {
    r = add(ZPE_ServerExiting, OnServerExiting, true);
    subscribed = r == 0;
  }
  if (r != 0) return r;

  done_ = false;
  result_ = 0;
  try {
    commandServer_->SendCommand(command);
    CORBA::ORB_ptr orb = ZP_GetCallbackORB();
    while (!done_ && result_ == 0) {
      while (orb->work_pending()) orb->perform_work();
      if (done_ || result_ != 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  } catch (const CORBA::SystemException&) {
    return ZP_RESULT_SYSTEM_EXCEPTION;
  }
  return result_;
}
