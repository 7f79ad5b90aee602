// The omniORB side of the value scheme: how its C++ mapping holds strings and references
// in members and elements, and how the mirror finds the object a reference must denote.
#pragma once

#include <omniORB4/CORBA.h>

#include <type_traits>

namespace zw {

// The mirror object of an interface (owned by the mirror's registry; nil when unknown).
CORBA::Object_ptr expected_object(const char* id);

template <class P> P narrow(CORBA::Object_ptr o) { return Iface<P>::Class::_narrow(o); }

inline bool any_is_empty(const CORBA::Any& a) {
  CORBA::TypeCode_var tc = a.type();
  return tc->kind() == CORBA::tk_null;
}

template <class T> void set_string(T& x, Seed s) { x = CORBA::string_dup(expected_string(s).c_str()); }

template <> struct Leaf<_CORBA_String_member> : std::true_type {
  static void fill(_CORBA_String_member& x, Seed s) { set_string(x, s); }
  static void check(Checker& c, const _CORBA_String_member& x, Seed s) { check_string(c, x._ptr, s); }
};
template <> struct Leaf<_CORBA_String_element> : std::true_type {
  static void fill(_CORBA_String_element& x, Seed s) { set_string(x, s); }
  static void check(Checker& c, const _CORBA_String_element& x, Seed s) { check_string(c, x.in(), s); }
};

inline void check_object(Checker& c, CORBA::Object_ptr got, const char* id, Seed s);
template <class P> P make_ref(Seed s);

// Reference holders: _var, struct members and sequence elements. Assigning a pointer
// adopts it, so make_ref hands out a new reference.
template <template <class, class> class H, class T, class Helper> struct RefLeaf : std::true_type {
  using Holder = H<T, Helper>;
  static void fill(Holder& x, Seed s) { x = make_ref<T*>(s); }
  static void check(Checker& c, const Holder& x, Seed s) {
    T* p = x;
    check_object(c, p, Iface<T*>::id, s);
  }
};
template <class T, class Helper> struct Leaf<_CORBA_ObjRef_Var<T, Helper>> : RefLeaf<_CORBA_ObjRef_Var, T, Helper> {};
template <class T, class Helper> struct Leaf<_CORBA_ObjRef_Element<T, Helper>> : RefLeaf<_CORBA_ObjRef_Element, T, Helper> {};
template <class T, class Helper> struct Leaf<_CORBA_ObjRef_Member<T, Helper>> : std::true_type {
  using Holder = _CORBA_ObjRef_Member<T, Helper>;
  static void fill(Holder& x, Seed s) { x = make_ref<T*>(s); }
  static void check(Checker& c, const Holder& x, Seed s) { check_object(c, x._ptr, Iface<T*>::id, s); }
};

}  // namespace zw
