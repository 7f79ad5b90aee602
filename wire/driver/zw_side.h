// Our broker's side of the value scheme: how the generated mapping holds strings and
// references in members and elements, and where the driver finds the object a reference
// must denote.
#pragma once

#include <CORBA.h>

#include <type_traits>

namespace zw {

// The mirror object of an interface, as the mirror server handed it out (owned by the
// driver; nil when the server knows no such interface).
CORBA::Object_ptr expected_object(const char* id);

template <class P> P narrow(CORBA::Object_ptr o) {
  return _it_objref_from_object(static_cast<typename Iface<P>::Class*>(nullptr), o);
}

inline bool any_is_empty(const CORBA::Any& a) { return a.type()->kind() == CORBA::tk_null; }

template <> struct Leaf<CORBA::IT_Cxx_String_mgr> : std::true_type {
  static void fill(CORBA::IT_Cxx_String_mgr& x, Seed s) { x = CORBA::string_dup(expected_string(s).c_str()); }
  static void check(Checker& c, const CORBA::IT_Cxx_String_mgr& x, Seed s) { check_string(c, x.in(), s); }
};

inline void check_object(Checker& c, CORBA::Object_ptr got, const char* id, Seed s);
template <class P> P make_ref(Seed s);

// _var, struct members, branches and sequence elements of references are all one holder.
template <class T> struct Leaf<CORBA::IT_Cxx_ObjRef_var<T>> : std::true_type {
  static void fill(CORBA::IT_Cxx_ObjRef_var<T>& x, Seed s) { x = make_ref<T*>(s); }
  static void check(Checker& c, const CORBA::IT_Cxx_ObjRef_var<T>& x, Seed s) {
    check_object(c, _it_objref_to_object(x.in()), Iface<T*>::id, s);
  }
};

}  // namespace zw
