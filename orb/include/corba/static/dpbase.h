// The proxy base of generated client proxies and the one call every proxy method makes.
#pragma once

#include "corba/any.h"
#include "corba/exception.h"
#include "corba/object.h"
#include "corba/types.h"

#include <type_traits>

namespace CORBA {

// Holds the broker reference a proxy stands for and forwards the CORBA::Object operations
// to it. A proxy is an Object of its own (with its own count); it keeps one reference to
// the wrapped object for as long as it lives.
class IT_Cxx_DPBase : public virtual Object {
 public:
  // One per IDL operation, constant data: the wire name, the parameter modes in IDL order
  // (1 in, 2 out, 3 inout; null when there are none) and whether it is oneway.
  struct _OpDescriptor {
    const char* name;
    const ULong* modes;
    ULong param_count;
    Boolean oneway;
  };

  explicit IT_Cxx_DPBase(Object_ptr obj);
  ~IT_Cxx_DPBase() override;

  Boolean _is_a(const char* logical_type_id) override;
  Boolean _non_existent() override;
  Boolean _is_equivalent(Object_ptr other) override;
  ULong _hash(ULong maximum) override;
  Object_ptr _set_policy_overrides(const PolicyList& policies, SetOverrideType how) override;
  ORB_ptr _it_get_orb_nc() override;
  void _it_marshal(IT_OutStream& out) override;
  const char* _it_get_type_id() override;
  void _it_invoke(const char* operation, bool response_expected, IT_InvokeBody& body) override;
  void _it_send_deferred(IT_DeferredRequest& request) override;
  const IT_IOR* _it_remote_reference() override { return obj_ ? obj_->_it_remote_reference() : nullptr; }

  // The wrapped reference (no new reference).
  Object_ptr _it_wrapped() const { return obj_; }

  // Writes the in and inout arguments in order, sends the request and, unless the
  // operation is oneway, reads the result and then the out and inout arguments in order.
  // When the call fails, what the reply had already created in out parameters is freed and
  // those parameters are nil again.
  void _it_invoke_helper(const _OpDescriptor& op, IT_Streamable* const* args_begin,
                         IT_Streamable* const* args_end, IT_Streamable* result, void* context);

 protected:
  // Used only when a derived proxy is not the most-derived class (virtual bases are built
  // by the most-derived one, over the object).
  IT_Cxx_DPBase() = default;

 private:
  Object_ptr obj_ = nullptr;
};

// The object a reference stands for, looking through proxies.
inline Object_ptr IT_Cxx_unwrap(Object_ptr obj) {
  auto* dp = dynamic_cast<IT_Cxx_DPBase*>(obj);
  return dp && dp->_it_wrapped() ? dp->_it_wrapped() : obj;
}

// A new reference of interface T to obj, without asking the server: obj itself when it
// already is a T in this process, else a new proxy of T. Nil gives nil.
template <class T, class Proxy> T* IT_Cxx_objref_from_object(Object_ptr obj) {
  if (!obj) return nullptr;
  if (T* t = dynamic_cast<T*>(obj)) {
    t->_add_ref();
    return t;
  }
  return new Proxy(IT_Cxx_unwrap(obj));
}

// _narrow: as above, but an object that is not already a T is asked `_is_a` with T's
// repository id; false gives nil. The caller keeps its reference to obj.
template <class T, class Proxy> T* IT_Cxx_narrow(Object_ptr obj) {
  if (!obj) return nullptr;
  if (T* t = dynamic_cast<T*>(obj)) {
    t->_add_ref();
    return t;
  }
  if (!obj->_is_a(T::_it_fw_type_id)) return nullptr;
  return new Proxy(IT_Cxx_unwrap(obj));
}

// Registers the factories of the user exceptions an operation may raise, once, on the
// operation's first call (nothing runs at start-up).
template <class... E> void IT_Cxx_user_exceptions() {
  static const bool once = (IT_register_user_exception(E::_it_rep_id, &E::_it_create), ..., true);
  (void)once;
}

}  // namespace CORBA
