// How a value of each C++ type travels on the broker's streams. One specialisation per
// mechanism: the basic kinds, enums, strings, references, anys and arrays live here;
// sequences and unions in their own headers; generated code adds one per struct and
// exception. Each has read(in, value), write(out, value) and min_wire, the fewest octets
// one value can take on the wire (used to refuse element counts that cannot fit before
// anything is allocated). A type whose memory image is its CDR image also says so with
// run_type and run_length (see IT_Cxx_run below).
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
    using run_type = T;                                                                    \
    static constexpr std::size_t run_length = 1;                                           \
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

// A run: a value that lies in memory exactly as CDR puts it on the wire in native byte
// order, run_length values of the basic type run_type back to back with no padding (the
// basic kinds, enums, arrays of runs, structs of runs of one type). Any number of them in
// a row travel as one copy, aligned once: values of one size never need padding between
// them, so the octets match member-by-member marshalling exactly.
template <class T>
concept IT_Cxx_run = requires {
  typename IT_Cxx_Marshal<T>::run_type;
  IT_Cxx_Marshal<T>::run_length;
};

template <class T>
  requires IT_Cxx_run<T>
inline void IT_Cxx_write_runs(IT_OutStream& out, const T* v, std::size_t n) {
  using E = typename IT_Cxx_Marshal<T>::run_type;
  out.write_run(v, sizeof(E), n * IT_Cxx_Marshal<T>::run_length);
}

template <class T>
  requires IT_Cxx_run<T>
inline void IT_Cxx_read_runs(IT_InStream& in, T* v, std::size_t n) {
  using E = typename IT_Cxx_Marshal<T>::run_type;
  std::size_t count = n * IT_Cxx_Marshal<T>::run_length;
  in.read_run(v, sizeof(E), count);
  if constexpr (std::is_same_v<E, Boolean>) {
    // Any octet but 0 is true; a bool object may only hold 0 or 1.
    auto* p = reinterpret_cast<unsigned char*>(v);
    for (std::size_t i = 0; i < count; ++i) p[i] = p[i] != 0;
  }
}

// Enums travel as unsigned longs and keep values outside their enumeration unchanged:
// every generated enum has a 32-bit underlying type.
template <class T>
  requires std::is_enum_v<T>
struct IT_Cxx_Marshal<T> {
  static_assert(sizeof(T) == sizeof(ULong), "enums must have a 32-bit underlying type");
  static constexpr ULong min_wire = 4;
  using run_type = ULong;
  static constexpr std::size_t run_length = 1;
  static void read(IT_InStream& in, T& v) { v = static_cast<T>(in.read_ulong()); }
  static void write(IT_OutStream& out, const T& v) { out.write_ulong(static_cast<ULong>(v)); }
};

template <> struct IT_Cxx_Marshal<IT_Cxx_String_mgr> {
  static constexpr ULong min_wire = 5;  // length and the NUL
  static void read(IT_InStream& in, IT_Cxx_String_mgr& v) { v = in.read_string(); }
  static void write(IT_OutStream& out, const IT_Cxx_String_mgr& v) { out.write_string(v.in()); }
};

// A string of static storage (a type id, a literal), written without a copy of its own:
// the request keeps the pointer, so the text must outlive it. Only ever written.
struct IT_Cxx_StaticString {
  IT_Cxx_StaticString(const char* static_text) : text(static_text) {}
  const char* text;
};
template <> struct IT_Cxx_Marshal<IT_Cxx_StaticString> {
  static constexpr ULong min_wire = 5;
  static void write(IT_OutStream& out, const IT_Cxx_StaticString& v) { out.write_string(v.text); }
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

// An array of runs is a run of N times their length.
template <class T, std::size_t N> struct IT_Cxx_ArrayRun {};
template <class T, std::size_t N>
  requires IT_Cxx_run<T>
struct IT_Cxx_ArrayRun<T, N> {
  using run_type = typename IT_Cxx_Marshal<T>::run_type;
  static constexpr std::size_t run_length = N * IT_Cxx_Marshal<T>::run_length;
};

// Arrays: row-major, no length on the wire; arrays of runs in one copy.
template <class T, std::size_t N> struct IT_Cxx_Marshal<T[N]> : IT_Cxx_ArrayRun<T, N> {
  static constexpr ULong min_wire = static_cast<ULong>(N) * IT_Cxx_Marshal<T>::min_wire;
  static void read_elems(IT_InStream& in, T* v) {
    if constexpr (IT_Cxx_run<T>)
      IT_Cxx_read_runs(in, v, N);
    else
      for (std::size_t i = 0; i < N; ++i) IT_Cxx_Marshal<T>::read(in, v[i]);
  }
  static void write_elems(IT_OutStream& out, const T* v) {
    if constexpr (IT_Cxx_run<T>)
      IT_Cxx_write_runs(out, v, N);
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

// The base of each generated struct's IT_Cxx_Marshal (IT_Cxx_StructRun<S, member types...>):
// a struct whose members are all runs of one type and that has no padding in memory is a
// run itself, so that sequences and arrays of it travel in one copy.
template <class S, class... M> struct IT_Cxx_StructRun {};
template <class S, class M0, class... M>
  requires IT_Cxx_run<M0> && (IT_Cxx_run<M> && ...) &&
           (std::is_same_v<typename IT_Cxx_Marshal<M0>::run_type,
                           typename IT_Cxx_Marshal<M>::run_type> && ...) &&
           std::is_standard_layout_v<S> && std::is_trivially_copyable_v<S> &&
           (sizeof(S) == sizeof(typename IT_Cxx_Marshal<M0>::run_type) *
                             (IT_Cxx_Marshal<M0>::run_length + ... + IT_Cxx_Marshal<M>::run_length))
struct IT_Cxx_StructRun<S, M0, M...> {
  using run_type = typename IT_Cxx_Marshal<M0>::run_type;
  static constexpr std::size_t run_length =
      (IT_Cxx_Marshal<M0>::run_length + ... + IT_Cxx_Marshal<M>::run_length);
};

}  // namespace CORBA
