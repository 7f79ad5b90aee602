// Event registrations and the callback servant. A server reports what happens by calling
// CallbackMessage on a callback object registered with it; the servant here keeps the
// handlers by event id, subscribes with the server for exactly those ids, and hands the
// events to the handlers in the order of their sequence numbers, inside the pumping of
// the callback broker on the caller's thread.
#pragma once

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "ZP_Base.hh"
#include "peer_check.h"

typedef void (*ZP_EventCallback)(ZP_Base_ptr server, void* userData, const ZP_EventData& event);

// The skeleton of the callback interface on our broker.
class POA_ZP_CallbackInterface : public virtual PortableServer::ServantBase {
 public:
  const char* _it_primary_interface() const override;
  bool _dispatch(const char* operation, CORBA::IT_ServerRequest& request) override;
  virtual void CallbackMessage(const ZP_EventData& event) = 0;

 protected:
  // Whether a request from this peer may be served; the default serves every peer.
  virtual bool _it_accept_peer(const char* /*host*/) { return true; }
};

class ZP_CallbackInterface_i : public POA_ZP_CallbackInterface {
 public:
  // Hooks for events out of their turn; this system uses only the defaults.
  class TimeoutCallback {
   public:
    virtual ~TimeoutCallback() = default;
    virtual void OnTimeout(ZP_CallbackInterface_i& servant) = 0;
  };
  class PreCurrentEventCallback {
   public:
    virtual ~PreCurrentEventCallback() = default;
    virtual void OnPreCurrentEvent(ZP_CallbackInterface_i& servant, const ZP_EventData& event) = 0;
  };

  explicit ZP_CallbackInterface_i(ZP_Base_ptr server);
  ~ZP_CallbackInterface_i() override;

  long AddRegistration(long eventId, ZP_EventCallback callback, void* userData);
  long RemoveRegistration(long eventId);
  long Subscribe();
  long Unsubscribe();
  // The subscription is taken as gone without asking the server (one that no longer
  // answers): nothing is withdrawn remotely, and the next subscription starts at 1.
  void ForgetSubscription();
  ZP_CallbackInterface_ptr GetReference();
  void CallbackMessage(const ZP_EventData& event) override;
  void Dispatch(const ZP_EventData& event);
  PortableServer::POA_ptr _default_POA() override;

  // Dispatches every queued event in queue order, whatever gaps remain.
  void FlushPending();
  // Dispatches queued events while the queue's head is the event due.
  void DispatchDue();

  bool subscribed() const { return subscribed_; }
  CORBA::ULong nextSequence() const { return nextSequence_; }
  size_t pendingCount() const { return pending_.size(); }
  size_t registrationCount() const { return registrations_.size(); }

  // Bounds on what a server can make the client hold.
  static constexpr size_t kMaxPending = 4096;

 protected:
  bool _it_accept_peer(const char* host) override;

 private:
  struct Registration {
    long eventId;
    std::string detail;
    ZP_EventCallback callback;
    void* userData;
    bool removed;
  };
  void SetUpAdapters();
  void Deactivate();

  std::list<ZP_EventData> pending_;  // sorted by id
  ZP_Base_ptr server_;
  std::list<Registration> registrations_;  // most recent first
  bool subscribed_ = false;
  long dispatchDepth_ = 0;
  CORBA::ULong nextSequence_ = 1;
  bool activated_ = false;
  PortableServer::POA_var poa_;  // the adapter it was activated in
  bool waiting_ = false;
  // Who may deliver events: the connection's peers and the hosts of `server_`, resolved
  // on the first subscription and kept for the servant's life (one connection). The
  // callback broker's listener asks it too, so strangers never hold a connection slot.
  std::shared_ptr<zpclient::CallbackGate> gate_;
  bool peersResolved_ = false;
};

class ZP_Event {
 public:
  explicit ZP_Event(ZP_Base_ptr server);
  virtual ~ZP_Event();
  long Register(long eventId, ZP_EventCallback callback, void* userData, bool subscribeNow);
  long Unregister(long eventId, bool renewSubscription);
  // See ZP_CallbackInterface_i::ForgetSubscription.
  void ForgetSubscription();

  ZP_CallbackInterface_i* servant() { return servant_; }

 private:
  ZP_CallbackInterface_i* servant_;
  ZP_Base_ptr server_;
  bool subscribed_ = false;
};
