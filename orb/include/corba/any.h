// Any: a value with its type code. Values of a type the program does not know are kept
// generically, decoded by their type code and written back unchanged.
#pragma once

#include "corba/typecode.h"
#include "corba/types.h"

namespace CORBA {

// The abstract base through which an Any holds a value of a generated type.
class IT_Streamable {
 public:
  virtual ~IT_Streamable();
  virtual void read(IT_InStream& in) = 0;
  virtual void write(IT_OutStream& out) const = 0;
  virtual IT_Streamable* clone(TypeCode_ptr tc) const = 0;
  virtual TypeCode_ptr get_type_nc() const = 0;
};

class Any {
 public:
  struct from_boolean { explicit from_boolean(Boolean b) : val(b) {} Boolean val; };
  struct from_char { explicit from_char(Char c) : val(c) {} Char val; };
  struct from_octet { explicit from_octet(Octet o) : val(o) {} Octet val; };
  struct to_boolean { explicit to_boolean(Boolean& b) : ref(b) {} Boolean& ref; };
  struct to_char { explicit to_char(Char& c) : ref(c) {} Char& ref; };
  struct to_octet { explicit to_octet(Octet& o) : ref(o) {} Octet& ref; };
  struct to_object { explicit to_object(Object_ptr& o) : ref(o) {} Object_ptr& ref; };

  Any();
  Any(const Any& other);
  Any(Any&& other) noexcept;
  Any& operator=(const Any& other);
  Any& operator=(Any&& other) noexcept;
  ~Any();

  void operator<<=(Short v);
  void operator<<=(UShort v);
  void operator<<=(Long v);
  void operator<<=(ULong v);
  void operator<<=(LongLong v);
  void operator<<=(ULongLong v);
  void operator<<=(Float v);
  void operator<<=(Double v);
  void operator<<=(from_boolean v);
  void operator<<=(from_char v);
  void operator<<=(from_octet v);
  void operator<<=(const char* s);       // copies
  void operator<<=(Object_ptr obj);      // duplicates
  void operator<<=(Object_ptr* obj);     // takes over the reference
  void operator<<=(TypeCode_ptr tc);     // duplicates
  void operator<<=(const Any& a);        // copies into a nested any

  Boolean operator>>=(Short& v) const;
  Boolean operator>>=(UShort& v) const;
  Boolean operator>>=(Long& v) const;
  Boolean operator>>=(ULong& v) const;
  Boolean operator>>=(LongLong& v) const;
  Boolean operator>>=(ULongLong& v) const;
  Boolean operator>>=(Float& v) const;
  Boolean operator>>=(Double& v) const;
  Boolean operator>>=(to_boolean v) const;
  Boolean operator>>=(to_char v) const;
  Boolean operator>>=(to_octet v) const;
  Boolean operator>>=(const char*& s) const;    // the Any keeps the string
  Boolean operator>>=(to_object v) const;       // the Any keeps the reference
  Boolean operator>>=(Object_ptr& obj) const;   // the Any keeps the reference
  Boolean operator>>=(TypeCode_ptr& tc) const;  // the Any keeps the type code
  Boolean operator>>=(const Any*& a) const;     // the Any keeps the nested any

  // A new reference to the value's type code (tk_null when empty).
  TypeCode_ptr type() const;
  // The type code without a new reference.
  TypeCode_ptr it_type_nc() const { return tc_; }

  // Holds s (owned) with s->get_type_nc() as its type.
  void it_set_streamable(IT_Streamable* s);
  // Gives the held streamable back to the caller; the Any becomes empty. Null when the
  // Any does not hold a streamable.
  IT_Streamable* it_take_streamable();
  const IT_Streamable* it_get_streamable() const;
  // The held streamable, which the Any keeps; a new value of the same type may be put
  // into it in place.
  IT_Streamable* it_get_streamable();
  // A value that came from the wire is held generically until a program that knows its
  // type asks for it: when the Any holds one under a type code equivalent to tc, it is
  // read into `into` (a marshalling object over the caller's storage) and true returned.
  // The Any keeps its own copy. References inside such a value cannot be read back.
  Boolean it_decode_generic(TypeCode_ptr tc, IT_Streamable& into) const;

  // The value alone (no type code), and reading a value of a given type.
  void it_write_value(IT_OutStream& out) const;
  void it_read_value(IT_InStream& in, TypeCode_ptr tc);

  // Whether a generic value of tc is held and equal to another (used by tests).
  bool it_is_generic() const { return kind_ == Kind::generic; }

 private:
  enum class Kind : Octet { empty, basic, string, object, typecode, any, streamable, generic };
  void clear();
  void copy_from(const Any& other);
  void set_basic(TypeCode_ptr tc);
  template <class T> Boolean get_basic(TCKind k, T& out) const;

  TypeCode_ptr tc_;
  Kind kind_ = Kind::empty;
  union {
    Short s; UShort us; Long l; ULong ul; LongLong ll; ULongLong ull; Float f; Double d;
    Boolean b; Char c; Octet o;
  } basic_{};
  union {
    char* str;
    Object_ptr obj;
    TypeCode_ptr tcv;
    Any* any;
    IT_Streamable* streamable;
    struct IT_GenericValue* generic;
  } held_{};
};

}  // namespace CORBA
