// Marshalling objects: what a proxy method hands the broker for each parameter and for the
// result, and what an Any holds a generated value through. A marshalling object built over
// a caller's storage (on the stack) owns nothing; one built on the heap by `clone` or the
// owning constructor owns a deep copy and frees it when destroyed.
#pragma once

#include "corba/any.h"
#include "corba/exception.h"
#include "corba/object.h"
#include "corba/static/holders.h"
#include "corba/static/marshal.h"
#include "corba/stream.h"
#include "corba/typecode.h"
#include "corba/types.h"

#include <memory>
#include <type_traits>

namespace CORBA {

// Minor code of the MARSHAL raised when an interface marshalling object can find no broker
// (neither its own, nor its reference's, nor the stream's).
inline constexpr ULong IT_Cxx_NO_ORB_MINOR = 0x49540112;

class IT_Cxx_StreamableBase : public virtual IT_Streamable {
 public:
  TypeCode_ptr get_type_nc() const override { return tc_; }
  void set_type(TypeCode_ptr tc);
  ORB_ptr get_orb_nc() const { return orb_; }
  void set_orb(ORB_ptr orb) { orb_ = orb; }
  bool _it_owned() const { return owned_; }

  // Frees what a failed reply left in an out parameter's slot (a value, reference or
  // string that the read had already created) and sets the slot to nil, so that a call
  // that fails halfway leaks nothing. Values filled in place are left alone.
  virtual void _it_discard() {}

  ~IT_Cxx_StreamableBase() override;

 protected:
  // heap: the object takes its own reference to a decoded type code.
  IT_Cxx_StreamableBase(TypeCode_ptr tc, ORB_ptr orb, bool heap, bool owned);
  IT_Cxx_StreamableBase(const IT_Cxx_StreamableBase&) = delete;
  IT_Cxx_StreamableBase& operator=(const IT_Cxx_StreamableBase&) = delete;

  ORB_ptr orb_;
  TypeCode_ptr tc_;
  bool heap_;
  bool owned_;
};

// Values of structs, unions, sequences, enums, anys and the basic kinds. The value slot is
// either the object's own (pointing at a caller's value, or owned) or a caller's pointer
// variable, into which a read allocates a fresh value when it is nil.
template <class T, const TypeCode* TC> class IT_Cxx_ValueStreamable : public IT_Cxx_StreamableBase {
 public:
  // Over a caller's value (in, inout and fixed-length out parameters, fixed results).
  explicit IT_Cxx_ValueStreamable(T* value, TypeCode_ptr tc = TC)
      : IT_Cxx_StreamableBase(tc, nullptr, false, false), own_(value), slot_(&own_) {}
  explicit IT_Cxx_ValueStreamable(const T* value, TypeCode_ptr tc = TC)
      : IT_Cxx_ValueStreamable(const_cast<T*>(value), tc) {}
  // Over a caller's pointer (variable-length out parameters and results).
  explicit IT_Cxx_ValueStreamable(T** slot, TypeCode_ptr tc = TC)
      : IT_Cxx_StreamableBase(tc, nullptr, false, false), slot_(slot), by_slot_(true) {}
  // On the heap, owning: the given value itself with adopt, else a copy of it.
  IT_Cxx_ValueStreamable(T* value, bool adopt, ORB_ptr orb, TypeCode_ptr tc)
      : IT_Cxx_StreamableBase(tc ? tc : TC, orb, true, true),
        own_(value && !adopt ? new T(*value) : value),
        slot_(&own_) {}
  ~IT_Cxx_ValueStreamable() override {
    if (owned_) delete *slot_;
  }

  void read(IT_InStream& in) override {
    if (*slot_) {
      IT_Cxx_Marshal<T>::read(in, **slot_);
      return;
    }
    std::unique_ptr<T> v(new T());
    IT_Cxx_Marshal<T>::read(in, *v);
    *slot_ = v.release();
  }
  // A slot that holds nothing writes a value-initialised value.
  void write(IT_OutStream& out) const override {
    if (*slot_) {
      IT_Cxx_Marshal<T>::write(out, **slot_);
      return;
    }
    T v{};
    IT_Cxx_Marshal<T>::write(out, v);
  }
  IT_Streamable* clone(TypeCode_ptr tc) const override {
    return new IT_Cxx_ValueStreamable(*slot_, false, orb_, tc ? tc : tc_);
  }
  void _it_discard() override {
    if (!by_slot_) return;
    delete *slot_;
    *slot_ = nullptr;
  }
  T* _it_value() const { return *slot_; }

 private:
  T* own_ = nullptr;
  T** slot_;
  bool by_slot_ = false;
};

// Arrays, as pointers to their first slice.
template <class A, const TypeCode* TC> class IT_Cxx_ArrayStreamable : public IT_Cxx_StreamableBase {
 public:
  using Slice = IT_Cxx_slice_t<A>;

  explicit IT_Cxx_ArrayStreamable(Slice* value, TypeCode_ptr tc = TC)
      : IT_Cxx_StreamableBase(tc, nullptr, false, false), own_(value), slot_(&own_) {}
  explicit IT_Cxx_ArrayStreamable(const Slice* value, TypeCode_ptr tc = TC)
      : IT_Cxx_ArrayStreamable(const_cast<Slice*>(value), tc) {}
  explicit IT_Cxx_ArrayStreamable(Slice** slot, TypeCode_ptr tc = TC)
      : IT_Cxx_StreamableBase(tc, nullptr, false, false), slot_(slot), by_slot_(true) {}
  IT_Cxx_ArrayStreamable(Slice* value, bool adopt, ORB_ptr orb, TypeCode_ptr tc)
      : IT_Cxx_StreamableBase(tc ? tc : TC, orb, true, true),
        own_(value && !adopt ? IT_Cxx_array_dup<A>(value) : value),
        slot_(&own_) {}
  ~IT_Cxx_ArrayStreamable() override {
    if (owned_) delete[] *slot_;
  }

  void read(IT_InStream& in) override {
    if (*slot_) {
      IT_Cxx_Marshal<A>::read_elems(in, *slot_);
      return;
    }
    std::unique_ptr<Slice[]> v(IT_Cxx_array_alloc<A>());
    IT_Cxx_Marshal<A>::read_elems(in, v.get());
    *slot_ = v.release();
  }
  void write(IT_OutStream& out) const override {
    if (*slot_) {
      IT_Cxx_Marshal<A>::write_elems(out, *slot_);
      return;
    }
    std::unique_ptr<Slice[]> v(IT_Cxx_array_alloc<A>());
    IT_Cxx_Marshal<A>::write_elems(out, v.get());
  }
  IT_Streamable* clone(TypeCode_ptr tc) const override {
    return new IT_Cxx_ArrayStreamable(*slot_, false, orb_, tc ? tc : tc_);
  }
  void _it_discard() override {
    if (!by_slot_) return;
    delete[] *slot_;
    *slot_ = nullptr;
  }

 private:
  Slice* own_ = nullptr;
  Slice** slot_;
  bool by_slot_ = false;
};

// Strings, over a caller's `char*` (results take the string read; in parameters are only
// written).
class IT_Cxx_StringStreamable : public IT_Cxx_StreamableBase {
 public:
  explicit IT_Cxx_StringStreamable(char** slot, TypeCode_ptr tc = _tc_string)
      : IT_Cxx_StreamableBase(tc, nullptr, false, false), slot_(slot) {}
  explicit IT_Cxx_StringStreamable(const char** in, TypeCode_ptr tc = _tc_string)
      : IT_Cxx_StringStreamable(const_cast<char**>(in), tc) {}
  // On the heap, owning a copy of s.
  IT_Cxx_StringStreamable(const char* s, ORB_ptr orb, TypeCode_ptr tc);
  ~IT_Cxx_StringStreamable() override;

  void read(IT_InStream& in) override;
  void write(IT_OutStream& out) const override;
  IT_Streamable* clone(TypeCode_ptr tc) const override;
  void _it_discard() override;

 private:
  char* own_ = nullptr;
  char** slot_;
};

class IT_Cxx_Nonshareable_StreamableBase : public IT_Cxx_StreamableBase {
 protected:
  using IT_Cxx_StreamableBase::IT_Cxx_StreamableBase;
};

// Base of the marshalling objects of interfaces.
class IT_Cxx_InterfaceStreamableBase : public IT_Cxx_Nonshareable_StreamableBase {
 public:
  // The held reference as a CORBA::Object (nil when none), without a new reference.
  virtual Object_ptr _it_object() const = 0;

 protected:
  using IT_Cxx_Nonshareable_StreamableBase::IT_Cxx_Nonshareable_StreamableBase;
  // The broker to marshal with; MARSHAL (IT_Cxx_NO_ORB_MINOR, COMPLETED_NO) when there
  // is none.
  ORB_ptr it_find_orb(ORB_ptr stream_orb) const;
  static void it_write_ref(IT_OutStream& out, Object_ptr obj);
};

// References of interface T, over a caller's reference variable. A read releases what
// the variable held and stores a new reference of T (see IT_Cxx_Marshal of references).
template <class T, const TypeCode* TC> class IT_Cxx_ObjRefStreamable : public IT_Cxx_InterfaceStreamableBase {
 public:
  explicit IT_Cxx_ObjRefStreamable(T** slot, TypeCode_ptr tc = TC)
      : IT_Cxx_InterfaceStreamableBase(tc, nullptr, false, false), slot_(slot) {}
  // On the heap, owning one new reference to ref.
  IT_Cxx_ObjRefStreamable(T* ref, ORB_ptr orb, TypeCode_ptr tc)
      : IT_Cxx_InterfaceStreamableBase(tc ? tc : TC, orb, true, true), own_(ref), slot_(&own_) {
    if (ref) _it_objref_to_object(ref)->_add_ref();
  }
  ~IT_Cxx_ObjRefStreamable() override {
    if (owned_ && *slot_) _it_objref_to_object(*slot_)->_remove_ref();
  }

  Object_ptr _it_object() const override { return *slot_ ? _it_objref_to_object(*slot_) : nullptr; }

  void read(IT_InStream& in) override {
    it_find_orb(in.orb());
    Object_var obj = in.read_Object();
    T* ref = _it_objref_from_object(static_cast<T*>(nullptr), obj.in());
    T* old = *slot_;
    *slot_ = ref;
    if (old) _it_objref_to_object(old)->_remove_ref();
  }
  void write(IT_OutStream& out) const override {
    it_find_orb(out.orb());
    it_write_ref(out, _it_object());
  }
  IT_Streamable* clone(TypeCode_ptr tc) const override {
    return new IT_Cxx_ObjRefStreamable(*slot_, orb_, tc ? tc : tc_);
  }
  void _it_discard() override {
    T* old = *slot_;
    *slot_ = nullptr;
    if (old) _it_objref_to_object(old)->_remove_ref();
  }

 private:
  T* own_ = nullptr;
  T** slot_;
};

using IT_Cxx_BooleanStreamable = IT_Cxx_ValueStreamable<Boolean, &IT_tc_boolean_v>;
using IT_Cxx_CharStreamable = IT_Cxx_ValueStreamable<Char, &IT_tc_char_v>;
using IT_Cxx_OctetStreamable = IT_Cxx_ValueStreamable<Octet, &IT_tc_octet_v>;
using IT_Cxx_ShortStreamable = IT_Cxx_ValueStreamable<Short, &IT_tc_short_v>;
using IT_Cxx_UShortStreamable = IT_Cxx_ValueStreamable<UShort, &IT_tc_ushort_v>;
using IT_Cxx_LongStreamable = IT_Cxx_ValueStreamable<Long, &IT_tc_long_v>;
using IT_Cxx_ULongStreamable = IT_Cxx_ValueStreamable<ULong, &IT_tc_ulong_v>;
using IT_Cxx_LongLongStreamable = IT_Cxx_ValueStreamable<LongLong, &IT_tc_longlong_v>;
using IT_Cxx_ULongLongStreamable = IT_Cxx_ValueStreamable<ULongLong, &IT_tc_ulonglong_v>;
using IT_Cxx_FloatStreamable = IT_Cxx_ValueStreamable<Float, &IT_tc_float_v>;
using IT_Cxx_DoubleStreamable = IT_Cxx_ValueStreamable<Double, &IT_tc_double_v>;
using IT_Cxx_AnyStreamable = IT_Cxx_ValueStreamable<Any, &IT_tc_any_v>;

// Puts a copy of a generated value into an Any (the Any owns it) and looks one up.
template <class S, class T> void IT_Cxx_insert(Any& a, const T& v) {
  a.it_set_streamable(new S(const_cast<T*>(&v), false, nullptr, nullptr));
}
template <class S, class T> void IT_Cxx_insert_adopt(Any& a, T* v) {
  a.it_set_streamable(new S(v, true, nullptr, nullptr));
}
// The value when the Any holds one through a marshalling object of class S with an
// equivalent type code, else nullptr. The Any keeps it.
template <class S, class T> const T* IT_Cxx_extract(const Any& a) {
  auto* s = dynamic_cast<const S*>(a.it_get_streamable());
  return s ? s->_it_value() : nullptr;
}

// An enum goes into an Any under its own type code (never as the unsigned long it travels
// as). An Any that already holds a value of that enum takes the new one in place.
template <class S, class E> void IT_Cxx_insert_enum(Any& a, E v) {
  if (auto* held = dynamic_cast<S*>(a.it_get_streamable()); held && held->_it_value()) {
    *held->_it_value() = v;
    return;
  }
  IT_Cxx_insert<S>(a, v);
}

// An enum out of an Any, whether it was put in here or came from the wire under an
// equivalent type code; any other content leaves v alone and gives false.
template <class S, class E> Boolean IT_Cxx_extract_enum(const Any& a, E& v) {
  if (const E* held = IT_Cxx_extract<S, E>(a)) {
    v = *held;
    return true;
  }
  E read{};
  S into(&read);
  if (!a.it_decode_generic(into.get_type_nc(), into)) return false;
  v = read;
  return true;
}

}  // namespace CORBA
