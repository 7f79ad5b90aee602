// Object references, policies and the one entry point of remote invocation.
#pragma once

#include "corba/exception.h"
#include "corba/types.h"

#include <string>
#include <utility>
#include <vector>

namespace CORBA {

// The body of a request: the broker writes the GIOP header, calls write_request for the
// arguments, and on a NO_EXCEPTION reply calls read_reply for the results.
struct IT_InvokeBody {
  virtual void write_request(IT_OutStream& out) = 0;
  virtual void read_reply(IT_InStream& in) = 0;

 protected:
  ~IT_InvokeBody() = default;
};

enum SetOverrideType : ULong { SET_OVERRIDE = 0, ADD_OVERRIDE = 1 };

class PolicyList;
class IT_DeferredRequest;
struct IT_IOR;

// Holds one reference of an object type T (Object, Policy, POA ...).
template <class T> class IT_ObjVar {
 public:
  IT_ObjVar() = default;
  IT_ObjVar(T* p) : p_(p) {}  // takes ownership
  IT_ObjVar(const IT_ObjVar& o) : p_(dup(o.p_)) {}
  IT_ObjVar(IT_ObjVar&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  ~IT_ObjVar() { rel(p_); }
  // Takes over p and gives up the reference held before, even when p is the same object
  // (a holder owns exactly one reference).
  IT_ObjVar& operator=(T* p) {
    T* old = std::exchange(p_, p);
    rel(old);
    return *this;
  }
  IT_ObjVar& operator=(const IT_ObjVar& o) {
    if (this != &o) *this = dup(o.p_);
    return *this;
  }
  IT_ObjVar& operator=(IT_ObjVar&& o) noexcept {
    if (this != &o) { rel(p_); p_ = std::exchange(o.p_, nullptr); }
    return *this;
  }
  T* operator->() const { return p_; }
  operator T*() const { return p_; }
  T* in() const { return p_; }
  T*& inout() { return p_; }
  T*& out() { rel(p_); p_ = nullptr; return p_; }
  T* _retn() { return std::exchange(p_, nullptr); }

 private:
  static T* dup(T* p) { if (p) p->_add_ref(); return p; }
  static void rel(T* p) { if (p) p->_remove_ref(); }
  T* p_ = nullptr;
};

// Base of every object reference: remote references made by the broker, the proxies of
// generated code (which wrap a remote reference) and local objects (POA, policies).
// The count starts at one for whoever created the object.
class Object {
 public:
  virtual void _add_ref() { ++refs_; }
  virtual void _remove_ref() {
    if (--refs_ == 0) delete this;
  }

  virtual Boolean _is_a(const char* logical_type_id);
  virtual Boolean _non_existent();
  virtual Boolean _is_equivalent(Object_ptr other);
  virtual ULong _hash(ULong maximum);
  // A new reference to the same object carrying the given policies (the round-trip
  // time-out is the one the broker honours).
  virtual Object_ptr _set_policy_overrides(const PolicyList& policies, SetOverrideType how);
  virtual ORB_ptr _it_get_orb_nc();
  virtual void _it_marshal(IT_OutStream& out);
  virtual const char* _it_get_type_id();
  virtual void _it_invoke(const char* operation, bool response_expected, IT_InvokeBody& body);
  // Sends a deferred two-way request (corba/deferred.h) to the object this reference leads
  // to; only references of a broker (and proxies over them) take one.
  virtual void _it_send_deferred(IT_DeferredRequest& request);
  // The reference a remote object holds, the one it travels as (looking through proxies),
  // read in place; null for any other object.
  virtual const IT_IOR* _it_remote_reference() { return nullptr; }

  static Object_ptr _duplicate(Object_ptr obj) {
    if (obj) obj->_add_ref();
    return obj;
  }
  static Object_ptr _nil() { return nullptr; }
  static Object_ptr _narrow(Object_ptr obj) { return _duplicate(obj); }

 protected:
  Object() = default;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;
  virtual ~Object() = default;

 private:
  ULong refs_ = 1;
};

using Object_var = IT_ObjVar<Object>;

inline void release(Object_ptr obj) {
  if (obj) obj->_remove_ref();
}
inline Boolean is_nil(Object_ptr obj) { return obj == nullptr; }

// The hosts of a reference's IIOP profiles and alternate addresses, as the reference
// gives them, each host name followed by the numeric IPv4/IPv6 addresses it resolves to.
// Works through proxies (it marshals the reference). Empty for nil, a local object or a
// reference without an IIOP profile. A name not resolved within the broker's connect
// time-out adds no addresses; when the calling thread is interrupted (corba/interrupt.h)
// it raises NO_RESPONSE with IT_MINOR_INTERRUPTED.
std::vector<std::string> IT_object_hosts(Object_ptr obj);

// A policy is a local object: its type and its value.
class Policy : public Object {
 public:
  virtual PolicyType policy_type() const = 0;
  virtual Policy_ptr copy() const = 0;
  virtual void destroy() {}
  static Policy_ptr _duplicate(Policy_ptr p) {
    if (p) p->_add_ref();
    return p;
  }
  static Policy_ptr _nil() { return nullptr; }
  static Policy_ptr _narrow(Object_ptr obj);
};
using Policy_var = IT_ObjVar<Policy>;

class PolicyList {
 public:
  PolicyList() = default;
  ULong length() const { return static_cast<ULong>(items_.size()); }
  void length(ULong n) { items_.resize(n); }
  Policy_var& operator[](ULong i);
  const Policy_var& operator[](ULong i) const;

 private:
  std::vector<Policy_var> items_;
};

// The relative round-trip time-out policy: TimeT in units of 100 ns, carried in an Any
// as an unsigned long long.
inline constexpr PolicyType RELATIVE_RT_TIMEOUT_POLICY_TYPE = 32;

class PolicyError : public UserException {
 public:
  PolicyError() = default;
  explicit PolicyError(Short r) : reason(r) {}
  Short reason = 0;
  const char* _name() const override { return "PolicyError"; }
  const char* _rep_id() const override { return "IDL:omg.org/CORBA/PolicyError:1.0"; }
  [[noreturn]] void _raise() const override { throw *this; }
  Exception* _clone() const override { return new PolicyError(*this); }
};
inline constexpr Short BAD_POLICY = 0;
inline constexpr Short UNSUPPORTED_POLICY = 1;
inline constexpr Short BAD_POLICY_TYPE = 2;
inline constexpr Short BAD_POLICY_VALUE = 3;
inline constexpr Short UNSUPPORTED_POLICY_VALUE = 4;

}  // namespace CORBA

namespace Messaging {
inline constexpr CORBA::PolicyType RELATIVE_RT_TIMEOUT_POLICY_TYPE = CORBA::RELATIVE_RT_TIMEOUT_POLICY_TYPE;
}
namespace TimeBase {
using TimeT = CORBA::ULongLong;
}
