#include "zp_command_wait.h"

#include <chrono>
#include <thread>

#include "zp_runtime.h"

ZP_CommandWait::ZP_CommandWait(ZP_CommandServer_ptr commandServer) : commandServer_(commandServer) {}

ZP_CommandWait::~ZP_CommandWait() { delete event_; }

void ZP_CommandWait::OnServerExiting(ZP_Base_ptr, void* self, const ZP_EventData&) {
  auto* w = static_cast<ZP_CommandWait*>(self);
  w->done_ = true;
  w->result_ = ZP_RESULT_SERVER_EXITING;
}

void ZP_CommandWait::OnCommandCompleted(ZP_Base_ptr, void* self, const ZP_EventData& event) {
  auto* w = static_cast<ZP_CommandWait*>(self);
  w->done_ = true;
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
  if (w->listLines_.size() >= kMaxEntries) {
    w->result_ = ZP_RESULT_NO_MEMORY;
    return;
  }
  w->listLines_.emplace_back(line);
  w->listLength_ += static_cast<long>(w->listLines_.back().size()) + 1;
}

void ZP_CommandWait::Collect(std::vector<long>& codes, long code) {
  if (codes.size() >= kMaxEntries) {
    result_ = ZP_RESULT_NO_MEMORY;
    return;
  }
  codes.push_back(code);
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
  if (!event_) event_ = new ZP_Event(commandServer_);
  listLines_.clear();
  listLength_ = 0;
  errorCodes_.clear();
  warningCodes_.clear();
  informationCodes_.clear();

  std::vector<long> registered;
  bool subscribed = false;
  // Whatever way SendCommand is left, no registration or subscription stays behind.
  struct Removal {
    ZP_Event* event;
    std::vector<long>& ids;
    bool& subscribed;
    ~Removal() {
      for (size_t i = 0; i < ids.size(); ++i) {
        bool last = i + 1 == ids.size();
        event->Unregister(ids[i], last && subscribed);
      }
    }
  } removal{event_, registered, subscribed};

  auto add = [&](long id, ZP_EventCallback cb, bool subscribeNow) -> long {
    long r = event_->Register(id, cb, this, subscribeNow);
    registered.push_back(id);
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
