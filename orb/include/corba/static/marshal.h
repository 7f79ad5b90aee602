// How a value of each C++ type travels on the broker's streams. One specialisation per
// mechanism: the basic kinds, enums, strings, references, anys and arrays live here;
// sequences and unions in their own headers; generated code adds one per struct and
// exception. Each has read(in, value), write(out, value) and min_wire, the fewest octets
// one value can take on the wire (used to refuse element counts that cannot fit before
// anything is allocated).
#pragma once

#include "corba/any.h"
#include "corba/exception.h"
#include "corba/object.h"
#include "corba/static/holders.h"
#include "corba/stream.h"
#include "corba/types.h"

#include <cstddef>
#include <type_traits>

namespace CORBA {

template <class T> struct IT_Cxx_Marshal;

#define ZP_IT_CXX_BASIC_MARSHAL(T, kind)                                                  \
  template <> struct IT_Cxx_Marshal<T> {                                                   \
    static constexpr ULong min_wire = sizeof(T);                                           \
    static constexpr bool bulk = true;                                                     \
    static void read(IT_InStream& in, T& v) { v = in.read_##kind(); }                      \
    static void write(IT_OutStream& out, const T& v) { out.write_##kind(v); }              \
    static void read_array(IT_InStream& in, T* v, ULong n) { in.read_##kind##_array(v, n); } \
    static void write_array(IT_OutStream& out, const T* v, ULong n) {                      \
      out.write_##kind##_array(v, n);                                                      \
    }                                                                                      \
  };
ZP_IT_CXX_BASIC_MARSHAL(Boolean, boolean)
ZP_IT_CXX_BASIC_MARSHAL(Char, char)
ZP_IT_CXX_BASIC_MARSHAL(Octet, octet)
ZP_IT_CXX_BASIC_MARSHAL(Short, short)
ZP_IT_CXX_BASIC_MARSHAL(UShort, ushort)
ZP_IT_CXX_BASIC_MARSHAL(Long, long)
ZP_IT_CXX_BASIC_MARSHAL(ULong, ulong)
ZP_IT_CXX_BASIC_MARSHAL(LongLong, longlong)
ZP_IT_CXX_BASIC_MARSHAL(ULongLong, ulonglong)
ZP_IT_CXX_BASIC_MARSHAL(Float, float)
ZP_IT_CXX_BASIC_MARSHAL(Double, double)
#undef ZP_IT_CXX_BASIC_MARSHAL

template <class T>
inline constexpr bool IT_Cxx_is_bulk = requires { IT_Cxx_Marshal<T>::bulk; };

// Enums travel as unsigned longs and keep values outside their enumeration unchanged:
// every generated enum has a 32-bit underlying type.
template <class T>
  requires std::is_enum_v<T>
struct IT_Cxx_Marshal<T> {
  static_assert(sizeof(T) == sizeof(ULong), "enums must have a 32-bit underlying type");
  static constexpr ULong min_wire = 4;
  static void read(IT_InStream& in, T& v) { v = static_cast<T>(in.read_ulong()); }
  static void write(IT_OutStream& out, const T& v) { out.write_ulong(static_cast<ULong>(v)); }
};

template <> struct IT_Cxx_Marshal<IT_Cxx_String_mgr> {
  static constexpr ULong min_wire = 5;  // length and the NUL
  static void read(IT_InStream& in, IT_Cxx_String_mgr& v) { v = in.read_string(); }
  static void write(IT_OutStream& out, const IT_Cxx_String_mgr& v) { out.write_string(v.in()); }
};

template <> struct IT_Cxx_Marshal<Any> {
  static constexpr ULong min_wire = 4;  // the type code's kind
  static void read(IT_InStream& in, Any& v) { in.read_any(v); }
  static void write(IT_OutStream& out, const Any& v) { out.write_any(v); }
};

// A reference read from the wire becomes a reference of the declared interface without
// asking the server: the object itself when it already is one in this process, else a new
// proxy over it (`_it_objref_from_object`, generated beside the interface).
template <class T> struct IT_Cxx_Marshal<IT_Cxx_ObjRef_var<T>> {
  static constexpr ULong min_wire = 9;  // empty type id and a profile count
  static void read(IT_InStream& in, IT_Cxx_ObjRef_var<T>& v) {
    Object_var obj = in.read_Object();
    v = _it_objref_from_object(static_cast<T*>(nullptr), obj.in());
  }
  static void write(IT_OutStream& out, const IT_Cxx_ObjRef_var<T>& v) {
    Object_ptr obj = v.in() ? _it_objref_to_object(v.in()) : nullptr;
    if (obj)
      obj->_it_marshal(out);
    else
      out.write_Object(nullptr);
  }
};

// Arrays: row-major, no length on the wire; rows of a basic kind in one bulk operation.
template <class T, std::size_t N> struct IT_Cxx_Marshal<T[N]> {
  static constexpr ULong min_wire = static_cast<ULong>(N) * IT_Cxx_Marshal<T>::min_wire;
  static void read_elems(IT_InStream& in, T* v) {
    if constexpr (IT_Cxx_is_bulk<T>)
      IT_Cxx_Marshal<T>::read_array(in, v, static_cast<ULong>(N));
    else
      for (std::size_t i = 0; i < N; ++i) IT_Cxx_Marshal<T>::read(in, v[i]);
  }
  static void write_elems(IT_OutStream& out, const T* v) {
    if constexpr (IT_Cxx_is_bulk<T>)
      IT_Cxx_Marshal<T>::write_array(out, v, static_cast<ULong>(N));
    else
      for (std::size_t i = 0; i < N; ++i) IT_Cxx_Marshal<T>::write(out, v[i]);
  }
  static void read(IT_InStream& in, T (&v)[N]) { read_elems(in, v); }
  static void write(IT_OutStream& out, const T (&v)[N]) { write_elems(out, v); }
};

// Struct members in declaration order: one fold serves every generated struct.
template <class... M> inline void IT_Cxx_read_members(IT_InStream& in, M&... m) {
  (IT_Cxx_Marshal<M>::read(in, m), ...);
}
template <class... M> inline void IT_Cxx_write_members(IT_OutStream& out, const M&... m) {
  (IT_Cxx_Marshal<M>::write(out, m), ...);
}
template <class... M> inline constexpr ULong IT_Cxx_min_wire_of = (IT_Cxx_Marshal<M>::min_wire + ... + 0);

}  // namespace CORBA
