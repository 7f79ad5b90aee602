// Type codes. Every type code of the API is a constant-initialised `const TypeCode`
// built from constant tables; type codes decoded from the wire are heap objects owned by
// the broker and reference counted.
#pragma once

#include "corba/types.h"

namespace CORBA {

// A struct or exception member (name, type), an enumerator (name only) or a union
// branch (name, type, label). A union label is the enumerator's position for an enum
// discriminator, 0/1 for a boolean one, else the integer value.
struct TypeCodeMember {
  const char* name;
  TypeCode_ptr type;
  LongLong label;
};

class TypeCode {
 public:
  class BadKind {};
  class Bounds {};

  // Basic kinds (tk_null ... tk_ulonglong, tk_any, tk_TypeCode) and the unbounded string.
  constexpr explicit TypeCode(TCKind kind) : kind_(kind) {}
  // Bounded string or wstring.
  constexpr TypeCode(TCKind kind, ULong bound) : kind_(kind), length_(bound) {}
  // tk_objref (and the other interface kinds): repository id, name.
  constexpr TypeCode(TCKind kind, const char* id, const char* name) : kind_(kind), id_(id), name_(name) {}
  // tk_struct, tk_except, tk_enum: repository id, name, member table.
  constexpr TypeCode(TCKind kind, const char* id, const char* name, const TypeCodeMember* members, ULong count)
      : kind_(kind), id_(id), name_(name), members_(members), count_(count) {}
  // tk_alias: repository id, name, aliased type.
  constexpr TypeCode(TCKind kind, const char* id, const char* name, TypeCode_ptr content)
      : kind_(kind), id_(id), name_(name), content_(content) {}
  // tk_sequence (bound, 0 for unbounded) and tk_array (length): element type.
  constexpr TypeCode(TCKind kind, ULong length, TypeCode_ptr content)
      : kind_(kind), content_(content), length_(length) {}
  // tk_union: repository id, name, discriminator type, default branch index or -1, branches.
  constexpr TypeCode(TCKind kind, const char* id, const char* name, TypeCode_ptr discriminator,
                     Long default_index, const TypeCodeMember* members, ULong count)
      : kind_(kind), id_(id), name_(name), members_(members), content_(discriminator),
        count_(count), default_index_(default_index) {}

  TCKind kind() const { return kind_; }
  // The following raise BadKind when the kind has no such property and Bounds for an
  // index past the member count.
  const char* id() const;
  const char* name() const;
  ULong member_count() const;
  const char* member_name(ULong index) const;
  TypeCode_ptr member_type(ULong index) const;
  LongLong member_label(ULong index) const;  // the label as stored (see TypeCodeMember)
  TypeCode_ptr discriminator_type() const;
  Long default_index() const;
  ULong length() const;  // bound of string/sequence, length of array
  TypeCode_ptr content_type() const;

  // Same kind and parameters, names and ids included (aliases are significant).
  bool equal(TypeCode_ptr other) const;
  // Same structure once aliases are stripped; names are ignored, ids compared when both present.
  bool equivalent(TypeCode_ptr other) const;
  // The type with aliases stripped.
  TypeCode_ptr get_compact_or_unaliased() const;
  TypeCode_ptr unaliased() const { return get_compact_or_unaliased(); }

  // Decoded type codes are reference counted; constant ones ignore the count.
  static TypeCode_ptr _duplicate(TypeCode_ptr tc);
  static TypeCode_ptr _nil() { return nullptr; }
  bool it_is_dynamic() const { return dynamic_; }

 protected:
  struct DynamicTag {};
  constexpr TypeCode(DynamicTag, TCKind kind) : kind_(kind), dynamic_(true) {}

  TCKind kind_;
  const char* id_ = nullptr;
  const char* name_ = nullptr;
  const TypeCodeMember* members_ = nullptr;
  TypeCode_ptr content_ = nullptr;  // alias/sequence/array content, union discriminator
  ULong length_ = 0;
  ULong count_ = 0;
  Long default_index_ = -1;
  bool dynamic_ = false;

  friend class IT_TypeCodeCodec;
};

void release(TypeCode_ptr tc);
inline bool is_nil(TypeCode_ptr tc) { return tc == nullptr; }

// Holds one reference to a type code.
class TypeCode_var {
 public:
  TypeCode_var() = default;
  TypeCode_var(TypeCode_ptr p) : p_(p) {}  // takes ownership
  TypeCode_var(const TypeCode_var& o) : p_(TypeCode::_duplicate(o.p_)) {}
  ~TypeCode_var() { release(p_); }
  TypeCode_var& operator=(TypeCode_ptr p) { if (p != p_) { release(p_); p_ = p; } return *this; }
  TypeCode_var& operator=(const TypeCode_var& o) {
    if (this != &o) *this = TypeCode::_duplicate(o.p_);
    return *this;
  }
  TypeCode_ptr operator->() const { return p_; }
  operator TypeCode_ptr() const { return p_; }
  TypeCode_ptr in() const { return p_; }
  TypeCode_ptr _retn() { TypeCode_ptr p = p_; p_ = nullptr; return p; }

 private:
  TypeCode_ptr p_ = nullptr;
};

// Constant type codes of the basic kinds.
inline constexpr TypeCode IT_tc_null_v{tk_null};
inline constexpr TypeCode IT_tc_void_v{tk_void};
inline constexpr TypeCode IT_tc_short_v{tk_short};
inline constexpr TypeCode IT_tc_long_v{tk_long};
inline constexpr TypeCode IT_tc_ushort_v{tk_ushort};
inline constexpr TypeCode IT_tc_ulong_v{tk_ulong};
inline constexpr TypeCode IT_tc_float_v{tk_float};
inline constexpr TypeCode IT_tc_double_v{tk_double};
inline constexpr TypeCode IT_tc_boolean_v{tk_boolean};
inline constexpr TypeCode IT_tc_char_v{tk_char};
inline constexpr TypeCode IT_tc_octet_v{tk_octet};
inline constexpr TypeCode IT_tc_any_v{tk_any};
inline constexpr TypeCode IT_tc_TypeCode_v{tk_TypeCode};
inline constexpr TypeCode IT_tc_string_v{tk_string};
inline constexpr TypeCode IT_tc_longlong_v{tk_longlong};
inline constexpr TypeCode IT_tc_ulonglong_v{tk_ulonglong};
inline constexpr TypeCode IT_tc_wchar_v{tk_wchar};
inline constexpr TypeCode IT_tc_wstring_v{tk_wstring};
inline constexpr TypeCode IT_tc_Object_v{tk_objref, "IDL:omg.org/CORBA/Object:1.0", "Object"};

inline constexpr TypeCode_ptr _tc_null = &IT_tc_null_v;
inline constexpr TypeCode_ptr _tc_void = &IT_tc_void_v;
inline constexpr TypeCode_ptr _tc_short = &IT_tc_short_v;
inline constexpr TypeCode_ptr _tc_long = &IT_tc_long_v;
inline constexpr TypeCode_ptr _tc_ushort = &IT_tc_ushort_v;
inline constexpr TypeCode_ptr _tc_ulong = &IT_tc_ulong_v;
inline constexpr TypeCode_ptr _tc_float = &IT_tc_float_v;
inline constexpr TypeCode_ptr _tc_double = &IT_tc_double_v;
inline constexpr TypeCode_ptr _tc_boolean = &IT_tc_boolean_v;
inline constexpr TypeCode_ptr _tc_char = &IT_tc_char_v;
inline constexpr TypeCode_ptr _tc_octet = &IT_tc_octet_v;
inline constexpr TypeCode_ptr _tc_any = &IT_tc_any_v;
inline constexpr TypeCode_ptr _tc_TypeCode = &IT_tc_TypeCode_v;
inline constexpr TypeCode_ptr _tc_string = &IT_tc_string_v;
inline constexpr TypeCode_ptr _tc_longlong = &IT_tc_longlong_v;
inline constexpr TypeCode_ptr _tc_ulonglong = &IT_tc_ulonglong_v;
inline constexpr TypeCode_ptr _tc_wchar = &IT_tc_wchar_v;
inline constexpr TypeCode_ptr _tc_wstring = &IT_tc_wstring_v;
inline constexpr TypeCode_ptr _tc_Object = &IT_tc_Object_v;

}  // namespace CORBA
