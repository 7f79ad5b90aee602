// A minimal portable object adapter. Requests reach servants only inside
// ORB::perform_work/run, one at a time, in arrival order.
#pragma once

#include "corba/exception.h"
#include "corba/object.h"
#include "corba/stream.h"
#include "corba/types.h"

#include <vector>

namespace CORBA {

// One incoming request as a skeleton sees it.
class IT_ServerRequest {
 public:
  virtual const char* operation() const = 0;
  virtual bool response_expected() const = 0;
  // The arguments, positioned at the first one.
  virtual IT_InStream& arguments() = 0;
  // The body of the NO_EXCEPTION reply; write the result, then the out and inout values.
  virtual IT_OutStream& reply() = 0;
  virtual const char* peer_host() const = 0;
  virtual UShort peer_port() const = 0;

 protected:
  ~IT_ServerRequest() = default;
};

}  // namespace CORBA

namespace PortableServer {

class POA;
class POAManager;
class ThreadPolicy;
using POA_ptr = POA*;
using POAManager_ptr = POAManager*;
using ThreadPolicy_ptr = ThreadPolicy*;
using POA_var = CORBA::IT_ObjVar<POA>;
using POAManager_var = CORBA::IT_ObjVar<POAManager>;
using ThreadPolicy_var = CORBA::IT_ObjVar<ThreadPolicy>;

class ObjectId {
 public:
  ObjectId() = default;
  ObjectId(const CORBA::Octet* data, CORBA::ULong n) : v_(data, data + n) {}
  CORBA::ULong length() const { return static_cast<CORBA::ULong>(v_.size()); }
  void length(CORBA::ULong n) { v_.resize(n); }
  CORBA::Octet& operator[](CORBA::ULong i) { return v_.at(i); }
  CORBA::Octet operator[](CORBA::ULong i) const { return v_.at(i); }
  const CORBA::Octet* get_buffer() const { return v_.data(); }
  bool operator==(const ObjectId& o) const { return v_ == o.v_; }

 private:
  std::vector<CORBA::Octet> v_;
};

// Owns one ObjectId.
class ObjectId_var {
 public:
  ObjectId_var() = default;
  ObjectId_var(ObjectId* p) : p_(p) {}
  ObjectId_var(const ObjectId_var&) = delete;
  ObjectId_var& operator=(const ObjectId_var&) = delete;
  ~ObjectId_var() { delete p_; }
  ObjectId_var& operator=(ObjectId* p) {
    if (p != p_) { delete p_; p_ = p; }
    return *this;
  }
  ObjectId* operator->() const { return p_; }
  const ObjectId& in() const { return *p_; }
  ObjectId* _retn() { ObjectId* p = p_; p_ = nullptr; return p; }
  operator ObjectId*() const { return p_; }

 private:
  ObjectId* p_ = nullptr;
};

// Base of every servant. Skeletons implement _dispatch and _it_primary_interface;
// _is_a, _non_existent and _interface are answered by the adapter itself.
class ServantBase {
 public:
  virtual ~ServantBase() = default;
  virtual POA_ptr _default_POA();
  // The servant's repository id, e.g. "IDL:ZP_CallbackInterface:1.0".
  virtual const char* _it_primary_interface() const = 0;
  // True for the primary interface, its bases and CORBA::Object.
  virtual CORBA::Boolean _is_a(const char* logical_type_id);
  virtual CORBA::Boolean _non_existent() { return false; }
  // Runs one operation: reads the arguments from request.arguments(), calls the
  // implementation and, for a two-way request, writes the results into request.reply().
  // Returns false for an operation the servant does not have (BAD_OPERATION).
  virtual bool _dispatch(const char* operation, CORBA::IT_ServerRequest& request) = 0;
  virtual void _add_ref() {}
  virtual void _remove_ref() {}

 protected:
  ServantBase() = default;
};
using Servant = ServantBase*;

enum ThreadPolicyValue : CORBA::ULong { ORB_CTRL_MODEL = 0, SINGLE_THREAD_MODEL = 1, MAIN_THREAD_MODEL = 2 };
inline constexpr CORBA::PolicyType THREAD_POLICY_ID = 16;

class ThreadPolicy : public CORBA::Policy {
 public:
  explicit ThreadPolicy(ThreadPolicyValue v) : value_(v) {}
  ThreadPolicyValue value() const { return value_; }
  CORBA::PolicyType policy_type() const override { return THREAD_POLICY_ID; }
  CORBA::Policy_ptr copy() const override { return new ThreadPolicy(value_); }

 private:
  ThreadPolicyValue value_;
};

#define ZP_POA_USER_EXCEPTION(N, ID)                                             \
  class N : public CORBA::UserException {                                        \
   public:                                                                       \
    const char* _name() const override { return #N; }                           \
    const char* _rep_id() const override { return ID; }                         \
    [[noreturn]] void _raise() const override { throw *this; }                  \
    CORBA::Exception* _clone() const override { return new N(*this); }          \
  };

class POAManager : public CORBA::Object {
 public:
  enum State { HOLDING, ACTIVE, DISCARDING, INACTIVE };
  ZP_POA_USER_EXCEPTION(AdapterInactive, "IDL:omg.org/PortableServer/POAManager/AdapterInactive:1.0")
  void activate();
  void hold_requests(CORBA::Boolean wait_for_completion);
  State get_state() const { return state_; }
  static POAManager_ptr _duplicate(POAManager_ptr p) {
    if (p) p->_add_ref();
    return p;
  }

 private:
  friend class POA;
  POAManager() = default;
  State state_ = HOLDING;
};

class POA : public CORBA::Object {
 public:
  ZP_POA_USER_EXCEPTION(AdapterAlreadyExists, "IDL:omg.org/PortableServer/POA/AdapterAlreadyExists:1.0")
  ZP_POA_USER_EXCEPTION(InvalidPolicy, "IDL:omg.org/PortableServer/POA/InvalidPolicy:1.0")
  ZP_POA_USER_EXCEPTION(ServantAlreadyActive, "IDL:omg.org/PortableServer/POA/ServantAlreadyActive:1.0")
  ZP_POA_USER_EXCEPTION(ServantNotActive, "IDL:omg.org/PortableServer/POA/ServantNotActive:1.0")
  ZP_POA_USER_EXCEPTION(ObjectNotActive, "IDL:omg.org/PortableServer/POA/ObjectNotActive:1.0")
  ZP_POA_USER_EXCEPTION(WrongPolicy, "IDL:omg.org/PortableServer/POA/WrongPolicy:1.0")

  static POA_ptr _narrow(CORBA::Object_ptr obj);
  static POA_ptr _duplicate(POA_ptr p) {
    if (p) p->_add_ref();
    return p;
  }
  static POA_ptr _nil() { return nullptr; }

  POA_ptr create_POA(const char* name, POAManager_ptr manager, const CORBA::PolicyList& policies);
  POA_ptr find_POA(const char* name, CORBA::Boolean activate_it);
  POAManager_ptr the_POAManager();
  char* the_name() const;
  ThreadPolicy_ptr create_thread_policy(ThreadPolicyValue value);
  ObjectId* activate_object(Servant servant);
  CORBA::Object_ptr id_to_reference(const ObjectId& id);
  CORBA::Object_ptr servant_to_reference(Servant servant);
  ObjectId* servant_to_id(Servant servant);
  Servant id_to_servant(const ObjectId& id);
  void deactivate_object(const ObjectId& id);
  void destroy(CORBA::Boolean etherealize_objects, CORBA::Boolean wait_for_completion);

  CORBA::Boolean _is_a(const char* id) override;
  CORBA::Boolean _non_existent() override { return false; }

  // Broker internals.
  struct Impl;
  Impl& it_impl() { return *impl_; }
  explicit POA(Impl* impl) : impl_(impl) {}
  static POA_ptr it_create_root(CORBA::ORB_ptr orb);
  POAManager::State the_POAManager_state() const;
  // Cuts this adapter and its children off a destroyed ORB.
  void it_detach();

 protected:
  ~POA() override;

 private:
  Impl* impl_;
};

#undef ZP_POA_USER_EXCEPTION

}  // namespace PortableServer
