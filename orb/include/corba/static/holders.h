// Holders that generated code and its callers use for strings, references, variable-length
// values and arrays. Each owns what it holds and releases it exactly once.
#pragma once

#include "corba/object.h"
#include "corba/string.h"
#include "corba/types.h"

#include <cstddef>
#include <type_traits>
#include <utility>

namespace CORBA {

// A type-id string. It only points at the repository id literal, so an interface's
// `_it_fw_type_id` is constant data with nothing to build at start-up or destroy at exit.
class IT_FWString {
 public:
  constexpr explicit IT_FWString(const char* s) : s_(s) {}
  constexpr const char* c_str() const { return s_; }
  constexpr operator const char*() const { return s_; }

 private:
  const char* s_;
};

// A string member of a struct, union branch or sequence element. A default one holds no
// storage and reads as the empty string, so building a value allocates nothing.
class IT_Cxx_String_mgr {
 public:
  IT_Cxx_String_mgr() = default;
  explicit IT_Cxx_String_mgr(const char* s) : p_(string_dup(s)) {}
  IT_Cxx_String_mgr(const IT_Cxx_String_mgr& o) : p_(o.p_ ? string_dup(o.p_) : nullptr) {}
  IT_Cxx_String_mgr(IT_Cxx_String_mgr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  ~IT_Cxx_String_mgr() { string_free(p_); }

  IT_Cxx_String_mgr& operator=(const IT_Cxx_String_mgr& o) {
    if (this != &o) reset(o.p_ ? string_dup(o.p_) : nullptr);
    return *this;
  }
  IT_Cxx_String_mgr& operator=(IT_Cxx_String_mgr&& o) noexcept {
    if (this != &o) reset(std::exchange(o.p_, nullptr));
    return *this;
  }
  // A non-constant string is taken over, a constant one copied (the OMG rule).
  IT_Cxx_String_mgr& operator=(char* s) {
    if (s != p_) reset(s);
    return *this;
  }
  IT_Cxx_String_mgr& operator=(const char* s) {
    reset(string_dup(s));
    return *this;
  }
  IT_Cxx_String_mgr& operator=(const String_var& s) { return *this = s.in(); }

  operator const char*() const { return p_ ? p_ : ""; }
  const char* in() const { return p_ ? p_ : ""; }
  char*& inout() { return p_; }
  char*& out() {
    reset(nullptr);
    return p_;
  }
  char* _retn() { return std::exchange(p_, nullptr); }

 private:
  void reset(char* s) {
    char* old = std::exchange(p_, s);
    string_free(old);
  }
  char* p_ = nullptr;
};

// The conversions that generated code provides for every interface, for CORBA::Object
// itself (found by argument-dependent lookup, like the generated ones).
inline Object_ptr _it_objref_to_object(Object_ptr p) { return p; }
inline Object_ptr _it_objref_from_object(Object*, Object_ptr obj) { return Object::_duplicate(obj); }

// One reference to an object of interface T: the _var of an interface and the holder of a
// reference member or element (_mgr). T may be incomplete: the conversion to
// CORBA::Object goes through `_it_objref_to_object`, which generated code declares with
// every forward declaration and defines beside the interface.
template <class T> class IT_Cxx_ObjRef_var {
 public:
  IT_Cxx_ObjRef_var() = default;
  IT_Cxx_ObjRef_var(T* p) : p_(p) {}  // takes ownership
  IT_Cxx_ObjRef_var(const IT_Cxx_ObjRef_var& o) : p_(dup(o.p_)) {}
  IT_Cxx_ObjRef_var(IT_Cxx_ObjRef_var&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  ~IT_Cxx_ObjRef_var() { rel(p_); }

  // Takes over p and gives up the reference held before, even when p is the same object:
  // `v = T::_duplicate(v.in())` hands the holder a second reference, and a holder owns
  // exactly one.
  IT_Cxx_ObjRef_var& operator=(T* p) {
    T* old = std::exchange(p_, p);
    rel(old);
    return *this;
  }
  IT_Cxx_ObjRef_var& operator=(const IT_Cxx_ObjRef_var& o) {
    if (this != &o) *this = dup(o.p_);
    return *this;
  }
  IT_Cxx_ObjRef_var& operator=(IT_Cxx_ObjRef_var&& o) noexcept {
    if (this != &o) {
      T* old = std::exchange(p_, std::exchange(o.p_, nullptr));
      rel(old);
    }
    return *this;
  }

  T* operator->() const { return p_; }
  operator T*() const { return p_; }
  T* in() const { return p_; }
  T*& inout() { return p_; }
  T*& out() {
    rel(std::exchange(p_, nullptr));
    return p_;
  }
  T* _retn() { return std::exchange(p_, nullptr); }
  T* ptr() const { return p_; }

 private:
  static T* dup(T* p) {
    if (p) _it_objref_to_object(p)->_add_ref();
    return p;
  }
  static void rel(T* p) {
    if (p) _it_objref_to_object(p)->_remove_ref();
  }
  T* p_ = nullptr;
};

// Owns one heap value of a struct, union or sequence type.
template <class T> class IT_Cxx_T_var {
 public:
  IT_Cxx_T_var() = default;
  IT_Cxx_T_var(T* p) : p_(p) {}  // takes ownership
  IT_Cxx_T_var(const IT_Cxx_T_var& o) : p_(o.p_ ? new T(*o.p_) : nullptr) {}
  IT_Cxx_T_var(IT_Cxx_T_var&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  ~IT_Cxx_T_var() { delete p_; }

  IT_Cxx_T_var& operator=(T* p) {
    if (p != p_) delete std::exchange(p_, p);
    return *this;
  }
  IT_Cxx_T_var& operator=(const IT_Cxx_T_var& o) {
    if (this != &o) *this = o.p_ ? new T(*o.p_) : nullptr;
    return *this;
  }
  IT_Cxx_T_var& operator=(IT_Cxx_T_var&& o) noexcept {
    if (this != &o) delete std::exchange(p_, std::exchange(o.p_, nullptr));
    return *this;
  }

  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  const T& in() const { return *p_; }
  T& inout() { return *p_; }
  T*& out() {
    delete std::exchange(p_, nullptr);
    return p_;
  }
  T* _retn() { return std::exchange(p_, nullptr); }
  T* ptr() const { return p_; }
  // Element access for sequences.
  template <class I> decltype(auto) operator[](I i) const { return (*p_)[i]; }

 private:
  T* p_ = nullptr;
};

// An out parameter of a reference or variable-length type: the caller's pointer, set to
// nil when the call starts (a _var passed here releases what it held first), so the reply's
// value is always a fresh one owned by the caller.
template <class T, class Var> class IT_Cxx_Out {
 public:
  IT_Cxx_Out(T*& p) : p_(p) { p_ = nullptr; }
  IT_Cxx_Out(Var& v) : p_(v.out()) {}
  IT_Cxx_Out(const IT_Cxx_Out&) = default;
  IT_Cxx_Out& operator=(T* p) {
    p_ = p;
    return *this;
  }
  operator T*&() { return p_; }
  T*& ptr() { return p_; }
  T* operator->() { return p_; }

 private:
  T*& p_;
};
template <class T> using IT_Cxx_ObjRef_out = IT_Cxx_Out<T, IT_Cxx_ObjRef_var<T>>;
template <class T> using IT_Cxx_T_out = IT_Cxx_Out<T, IT_Cxx_T_var<T>>;

// Arrays are passed as pointers to their first slice (the OMG mapping).
template <class A> using IT_Cxx_slice_t = std::remove_extent_t<A>;

template <class A> IT_Cxx_slice_t<A>* IT_Cxx_array_alloc() {
  return new IT_Cxx_slice_t<A>[std::extent_v<A>]();
}
template <class A> void IT_Cxx_array_free(IT_Cxx_slice_t<A>* p) { delete[] p; }
template <class A> void IT_Cxx_array_copy(IT_Cxx_slice_t<A>* to, const IT_Cxx_slice_t<A>* from) {
  for (std::size_t i = 0; i < std::extent_v<A>; ++i) {
    if constexpr (std::is_array_v<IT_Cxx_slice_t<A>>)
      IT_Cxx_array_copy<IT_Cxx_slice_t<A>>(to[i], from[i]);
    else
      to[i] = from[i];
  }
}
template <class A> IT_Cxx_slice_t<A>* IT_Cxx_array_dup(const IT_Cxx_slice_t<A>* from) {
  IT_Cxx_slice_t<A>* p = IT_Cxx_array_alloc<A>();
  IT_Cxx_array_copy<A>(p, from);
  return p;
}

// Owns one heap array (from IT_Cxx_array_alloc).
template <class A> class IT_Cxx_Array_var {
 public:
  using Slice = IT_Cxx_slice_t<A>;
  IT_Cxx_Array_var() = default;
  IT_Cxx_Array_var(Slice* p) : p_(p) {}  // takes ownership
  IT_Cxx_Array_var(const IT_Cxx_Array_var& o) : p_(o.p_ ? IT_Cxx_array_dup<A>(o.p_) : nullptr) {}
  IT_Cxx_Array_var(IT_Cxx_Array_var&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  ~IT_Cxx_Array_var() { delete[] p_; }
  IT_Cxx_Array_var& operator=(Slice* p) {
    if (p != p_) delete[] std::exchange(p_, p);
    return *this;
  }
  IT_Cxx_Array_var& operator=(const IT_Cxx_Array_var& o) {
    if (this != &o) *this = o.p_ ? IT_Cxx_array_dup<A>(o.p_) : nullptr;
    return *this;
  }
  Slice& operator[](std::size_t i) const { return p_[i]; }
  Slice* in() const { return p_; }
  Slice*& out() {
    delete[] std::exchange(p_, nullptr);
    return p_;
  }
  Slice* _retn() { return std::exchange(p_, nullptr); }
  Slice* ptr() const { return p_; }

 private:
  Slice* p_ = nullptr;
};

}  // namespace CORBA
