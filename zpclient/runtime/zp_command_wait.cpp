#include "zp_command_wait.h"

#include <array>
#include <chrono>
#include <iomanip>
#include <new>

#include "call_failure.h"
#include "call_timeout.h"
#include "corba/interrupt.h"
#include "corba/serve_wait.h"
#include "diagnostics.h"
#include "peer_check.h"
#include "zp_runtime.h"

namespace {

using Clock = std::chrono::steady_clock;

// A command may run for as long as it likes; its server must keep answering. A stopped or
// vanished server sends no event, so without asking the wait would never end.
constexpr std::chrono::seconds kLivenessInterval{2};
constexpr std::chrono::seconds kLivenessBound{2};

enum class Liveness { Alive, Gone, Interrupted };

// Asks the command server whether it is there, through a copy of its reference that gives
// up after kLivenessBound (made on the first question of a command).
Liveness Ask(CORBA::Object_var& probe, ZP_CommandServer_ptr server) {
  try {
    if (CORBA::is_nil(probe)) probe = zpclient::WithRoundTripTimeout(server, kLivenessBound);
    return probe->_non_existent() ? Liveness::Gone : Liveness::Alive;
  } catch (const CORBA::SystemException& e) {
    // Whatever the reason (refused, reset, no answer in time, no such object), a server
    // that cannot say it is there is not there for this command; unless our own thread
    // was stopped, which its owner reports.
    if (zpclient::ThreadStopped() || zpclient::IsInterruption(e)) return Liveness::Interrupted;
    return Liveness::Gone;
  }
}

// "The Varnex server at host:port", or without the place when the reference has none.
std::ostream& NameServer(ZP_CommandServer_ptr server) {
  std::vector<zpclient::Endpoint> at = zpclient::ReferenceEndpoints(server);
  std::ostream& out = zpclient::Diagnostics();
  out << "The Varnex server";
  if (!at.empty()) out << " at " << zpclient::EndpointText(at.front());
  return out;
}

void SayGone(ZP_CommandServer_ptr server) {
  NameServer(server) << " no longer answers; the command was abandoned." << std::endl;
}

void SayBoundPassed(ZP_CommandServer_ptr server, std::chrono::milliseconds bound) {
  std::ostream& out = NameServer(server);
  const double seconds = static_cast<double>(bound.count()) / 1000.0;
  const auto flags = out.flags();
  const auto precision = out.precision();
  out << " did not finish the command within " << std::setprecision(3) << seconds
      << " s; the command was abandoned." << std::endl;
  out.flags(flags);
  out.precision(precision);
}

}  // namespace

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

long ZP_CommandWait::SendCommand(const char* command, long mode, ZP_EventCallback errorBox,
                                 std::chrono::milliseconds bound) {
  lastCut_ = Cut::None;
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
  // Whatever way SendCommand is left, no registration or subscription stays behind. A
  // server that no longer answers is not asked to withdraw the subscription: the call
  // would only wait out its bound.
  struct Removal {
    ZP_Event* event;
    Registered& registered;
    bool& subscribed;
    bool serverGone = false;
    ~Removal() {
      for (size_t i = 0; i < registered.count; ++i) {
        bool last = i + 1 == registered.count;
        event->Unregister(registered.ids[i], last && subscribed && !serverGone);
      }
      if (serverGone && subscribed) event->ForgetSubscription();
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
  const bool bounded = bound > std::chrono::milliseconds::zero();
  const auto deadline = Clock::now() + (bounded ? bound : std::chrono::milliseconds::zero());
  auto cut = [this](Cut why) {
    lastCut_ = why;
    return ZP_RESULT_SYSTEM_EXCEPTION;
  };
  try {
    commandServer_->SendCommand(command);
    CORBA::ORB_ptr orb = ZP_GetCallbackORB();
    CORBA::Object_var probe;
    auto nextQuestion = Clock::now() + kLivenessInterval;
    while (!done_ && result_ == 0) {
      while (orb->work_pending()) orb->perform_work();
      if (done_ || result_ != 0) break;
      // The server still answers: withdrawing the registrations from it is its due.
      if (bounded && Clock::now() >= deadline) {
        SayBoundPassed(commandServer_, bound);
        return cut(Cut::BoundPassed);
      }
      if (Clock::now() >= nextQuestion) {
        switch (Ask(probe, commandServer_)) {
          case Liveness::Alive:
            break;
          case Liveness::Interrupted:
            return cut(Cut::Interrupted);
          case Liveness::Gone:
            removal.serverGone = true;
            SayGone(commandServer_);
            return cut(Cut::ServerGone);
        }
        nextQuestion = Clock::now() + kLivenessInterval;
      }
      // A pause of 10 ms between looks, cut short by the event itself: the command's
      // completion is served as soon as it comes in, not at the next look. Stopped by the
      // thread's owner, who says so itself: no line here.
      CORBA::IT_wait_for_work(orb, std::chrono::milliseconds(10));
      if (zpclient::ThreadStopped()) return cut(Cut::Interrupted);
    }
  } catch (const CORBA::SystemException& e) {
    if (zpclient::ThreadStopped() || zpclient::IsInterruption(e)) return cut(Cut::Interrupted);
    // The server could not be reached, or did not take the command within the call bound.
    if (zpclient::IsUnreachable(e)) {
      removal.serverGone = true;
      SayGone(commandServer_);
      return cut(Cut::ServerGone);
    }
    return cut(Cut::Failed);
  }
  return result_;
}
