#include "zp_event.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "corba/interrupt.h"
#include "peer_check.h"
#include "zp_runtime.h"

namespace {

// The callback adapter, set up on the callback broker when a servant first needs it, and
// again on the next broker once ZP_Reset has let the runtime start one: the adapters of a
// destroyed broker serve nothing. Holding the broker keeps its address from being reused
// by the next one, so comparing pointers tells them apart.
struct Adapters {
  CORBA::ORB_var orb;
  PortableServer::POA_var root;
  PortableServer::POAManager_var manager;
  PortableServer::POA_var callback;
  bool ready = false;
};
Adapters& adapters() {
  static Adapters a;
  return a;
}

// Waits for missing events never time out in this system; the hooks stay the defaults.
constexpr bool kTimeoutEnabled = false;
constexpr double kTimeoutSeconds = 0.0;

void Pump(CORBA::ORB_ptr orb) {
  while (orb->work_pending()) orb->perform_work();
}

// True when the thread was interrupted: its owner wants it back, so no wait goes on.
bool Sleep(int ms) { return CORBA::IT_Interrupt::current()->sleep_for(std::chrono::milliseconds(ms)); }

double Seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

bool ValidEventId(long id) { return id >= ZPE_ServerExiting && id < ZPE_MaxEvents; }

}  // namespace

// ---- skeleton ----

const char* POA_ZP_CallbackInterface::_it_primary_interface() const {
  return "IDL:ZP_CallbackInterface:1.0";
}

bool POA_ZP_CallbackInterface::_dispatch(const char* operation, CORBA::IT_ServerRequest& request) {
  if (std::string(operation) != "CallbackMessage") return false;
  // Events are accepted only from the host of the server they were subscribed with; any
  // other sender could inject completions, list lines or an exit.
  if (!_it_accept_peer(request.peer_host())) throw CORBA::NO_PERMISSION(0, CORBA::COMPLETED_NO);
  ZP_EventData event;
  CORBA::IT_Cxx_Marshal<ZP_EventData>::read(request.arguments(), event);
  try {
    CallbackMessage(event);
  } catch (const CORBA::SystemException&) {
    throw;
  } catch (...) {
    throw CORBA::UNKNOWN(0, CORBA::COMPLETED_MAYBE);
  }
  return true;
}

// ---- servant ----

ZP_CallbackInterface_i::ZP_CallbackInterface_i(ZP_Base_ptr server)
    : server_(server), gate_(std::make_shared<zpclient::CallbackGate>()) {}

ZP_CallbackInterface_i::~ZP_CallbackInterface_i() {
  try {
    Unsubscribe();
  } catch (...) {
  }
  registrations_.clear();
  try {
    Deactivate();
  } catch (...) {
  }
  pending_.clear();
}

void ZP_CallbackInterface_i::Deactivate() {
  if (!activated_ || CORBA::is_nil(poa_)) return;
  PortableServer::ObjectId_var id = poa_->servant_to_id(this);
  PortableServer::ObjectId empty;
  poa_->deactivate_object(id.operator->() ? id.in() : empty);
  activated_ = false;
}

long ZP_CallbackInterface_i::AddRegistration(long eventId, ZP_EventCallback callback,
                                             void* userData) {
  if (!ValidEventId(eventId)) return ZP_RESULT_BAD_EVENT_ID;
  registrations_.push_front({eventId, "", callback, userData, false});
  return 0;
}

long ZP_CallbackInterface_i::RemoveRegistration(long eventId) {
  if (!ValidEventId(eventId)) return ZP_RESULT_BAD_EVENT_ID;
  for (auto it = registrations_.begin(); it != registrations_.end();) {
    if (it->eventId != eventId) {
      ++it;
    } else if (dispatchDepth_ != 0) {
      // Removed from inside a handler: the walk in progress still holds the record.
      it->removed = true;
      ++it;
    } else {
      it = registrations_.erase(it);
    }
  }
  return 0;
}

void ZP_CallbackInterface_i::SetUpAdapters() {
  Adapters& a = adapters();
  CORBA::ORB_ptr orb = ZP_GetCallbackORB();
  if (a.ready && a.orb.in() == orb) return;
  if (CORBA::is_nil(orb)) throw CORBA::BAD_INV_ORDER(0, CORBA::COMPLETED_NO);
  a = Adapters();
  a.orb = CORBA::ORB::_duplicate(orb);
  CORBA::Object_var obj = orb->resolve_initial_references("RootPOA");
  a.root = PortableServer::POA::_narrow(obj);
  a.manager = a.root->the_POAManager();
  PortableServer::ThreadPolicy_var single = a.root->create_thread_policy(PortableServer::SINGLE_THREAD_MODEL);
  CORBA::PolicyList policies;
  policies.length(1);
  policies[0] = CORBA::Policy::_duplicate(single.in());
  a.callback = a.root->create_POA("zp_client", a.manager, policies);
  a.manager->activate();
  a.ready = true;
}

PortableServer::POA_ptr ZP_CallbackInterface_i::_default_POA() {
  return PortableServer::POA::_duplicate(CORBA::is_nil(poa_) ? adapters().callback.in() : poa_.in());
}

ZP_CallbackInterface_ptr ZP_CallbackInterface_i::GetReference() {
  CORBA::Object_var obj;
  if (activated_) {
    // Where it was activated, even when that broker has been destroyed since: a servant
    // belongs to one connection, and the failure tells its owner so.
    obj = poa_->servant_to_reference(this);
  } else {
    SetUpAdapters();
    PortableServer::POA_var poa = PortableServer::POA::_duplicate(adapters().callback.in());
    PortableServer::ObjectId_var id = poa->activate_object(this);
    activated_ = true;
    poa_ = poa._retn();
    PortableServer::ObjectId empty;
    obj = poa_->id_to_reference(id.operator->() ? id.in() : empty);
  }
  return ZP_CallbackInterface::_narrow(obj);
}

long ZP_CallbackInterface_i::Subscribe() {
  if (registrations_.empty()) return 0;
  // Nobody to subscribe with (a command waiter made over a nil command server).
  if (CORBA::is_nil(server_)) return ZP_RESULT_SUBSCRIBE_FAILED;
  try {
    ZP_EventInfoSequence events;
    CORBA::ULong n = 0;
    for (const auto& r : registrations_) {
      if (!r.callback) continue;
      events.length(n + 1);
      events[n].event = static_cast<ZP_EventType>(r.eventId);
      events[n].eventDetailString = r.detail.c_str();
      ++n;
    }
    ZP_CallbackInterface_var self = GetReference();
    if (!peersResolved_) {
      gate_->peers = zpclient::ConnectedCallbackPeers();
      gate_->peers.AddReferences({server_});
      peersResolved_ = true;
      std::shared_ptr<zpclient::CallbackGate> gate = gate_;
      if (CORBA::ORB_ptr orb = ZP_GetCallbackORB())
        orb->it_set_peer_filter([gate](const char* host) { return gate->Admit(host); });
    }
    gate_->Rearm();
    server_->RegisterCallbackObject(self.in(), events);
    subscribed_ = true;
    return 0;
  } catch (...) {
    return ZP_RESULT_SUBSCRIBE_FAILED;
  }
}

long ZP_CallbackInterface_i::Unsubscribe() {
  if (!subscribed_) return 0;
  try {
    ZP_CallbackInterface_var self = GetReference();
    server_->UnregisterCallbackObject(self.in());
    CORBA::ORB_ptr orb = ZP_GetCallbackORB();
    // The server has let go; what it sent before is drained, unless the thread's owner
    // wants it back first.
    while (orb->work_pending()) {
      orb->perform_work();
      if (Sleep(50)) break;
    }
  } catch (...) {
    return ZP_RESULT_UNSUBSCRIBE_FAILED;
  }
  subscribed_ = false;
  nextSequence_ = 1;
  return 0;
}

void ZP_CallbackInterface_i::ForgetSubscription() {
  subscribed_ = false;
  nextSequence_ = 1;
  pending_.clear();
}

bool ZP_CallbackInterface_i::_it_accept_peer(const char* host) { return gate_->Admit(host); }

void ZP_CallbackInterface_i::CallbackMessage(const ZP_EventData& event) {
  if (event.id > nextSequence_) {
    // An earlier event is missing: keep this one, in order, until its turn comes.
    if (pending_.size() >= kMaxPending) return;
    auto at = std::find_if(pending_.begin(), pending_.end(),
                           [&](const ZP_EventData& e) { return e.id > event.id; });
    pending_.insert(at, event);
    if (waiting_) return;
    waiting_ = true;
    double started = Seconds();
    try {
      for (;;) {
        Pump(ZP_GetCallbackORB());
        if (pending_.empty()) break;
        if (kTimeoutEnabled && Seconds() - started > kTimeoutSeconds) {
          FlushPending();
          break;
        }
        // Interrupted: the events stay queued, and the waiter that pumps us ends.
        if (Sleep(50)) break;
      }
    } catch (...) {
      waiting_ = false;
      throw;
    }
    waiting_ = false;
    return;
  }
  // Due, or already past (id 0 or a repeat): handed on at once.
  Dispatch(event);
  DispatchDue();
}

void ZP_CallbackInterface_i::DispatchDue() {
  while (!pending_.empty() && pending_.front().id == nextSequence_) {
    ZP_EventData next = pending_.front();
    pending_.pop_front();
    Dispatch(next);
  }
}

void ZP_CallbackInterface_i::FlushPending() {
  while (!pending_.empty()) {
    ZP_EventData next = pending_.front();
    pending_.pop_front();
    Dispatch(next);
  }
}

void ZP_CallbackInterface_i::Dispatch(const ZP_EventData& event) {
  if (event.id >= nextSequence_) nextSequence_ = event.id + 1;
  ++dispatchDepth_;
  for (auto& r : registrations_) {
    if (r.eventId != static_cast<long>(event.event)) continue;
    if (!r.detail.empty() && r.detail != static_cast<const char*>(event.eventDetailString)) continue;
    try {
      if (r.callback) r.callback(server_, r.userData, event);
    } catch (...) {
      // A handler's failure must not keep the other handlers from their event.
    }
  }
  if (--dispatchDepth_ == 0)
    registrations_.remove_if([](const Registration& r) { return r.removed; });
}

// ---- front object ----

ZP_Event::ZP_Event(ZP_Base_ptr server) : servant_(new ZP_CallbackInterface_i(server)), server_(server) {}

ZP_Event::~ZP_Event() {
  if (subscribed_ && servant_) servant_->Unsubscribe();
  delete servant_;
}

long ZP_Event::Register(long eventId, ZP_EventCallback callback, void* userData, bool subscribeNow) {
  if (!servant_) return ZP_RESULT_NO_MEMORY;
  long r = servant_->AddRegistration(eventId, callback, userData);
  if (r != 0 || !subscribeNow) return r;
  if (subscribed_) {
    r = servant_->Unsubscribe();
    if (r != 0) return r;
  }
  r = servant_->Subscribe();
  if (r == 0) subscribed_ = true;
  return r;
}

void ZP_Event::ForgetSubscription() {
  subscribed_ = false;
  if (servant_) servant_->ForgetSubscription();
}

long ZP_Event::Unregister(long eventId, bool renewSubscription) {
  if (!servant_) return 0;
  long r = servant_->RemoveRegistration(eventId);
  if (r != 0 || !renewSubscription) return r;
  if (subscribed_) {
    r = servant_->Unsubscribe();
    if (r != 0) return r;
  }
  return servant_->Subscribe();
}
