// Basic IDL types and the forward declarations shared by every broker header.
#pragma once

#include <cstddef>
#include <cstdint>

namespace CORBA {

using Boolean = bool;
using Char = char;
using Octet = std::uint8_t;
using Short = std::int16_t;
using UShort = std::uint16_t;
using Long = std::int32_t;
using ULong = std::uint32_t;
using LongLong = std::int64_t;
using ULongLong = std::uint64_t;
using Float = float;
using Double = double;
using WChar = char16_t;

// The standard header has no fixed-width names for floating point as it has for the integers, so
// these sizes are checked when compiling.
static_assert(sizeof(Float) == 4 && sizeof(Double) == 8, "IEEE floats required");

enum CompletionStatus : ULong { COMPLETED_YES = 0, COMPLETED_NO = 1, COMPLETED_MAYBE = 2 };

// Only tk_null is given a number and the rest count up from it, so tk_objref is 14, tk_struct 15
// and tk_longlong 23. These are the kind numbers of the CORBA standard: a new kind may only go at
// the end.
enum TCKind : ULong {
  tk_null = 0, tk_void, tk_short, tk_long, tk_ushort, tk_ulong, tk_float, tk_double,
  tk_boolean, tk_char, tk_octet, tk_any, tk_TypeCode, tk_Principal, tk_objref,
  tk_struct, tk_union, tk_enum, tk_string, tk_sequence, tk_array, tk_alias, tk_except,
  tk_longlong, tk_ulonglong, tk_longdouble, tk_wchar, tk_wstring, tk_fixed, tk_value,
  tk_value_box, tk_native, tk_abstract_interface, tk_local_interface
};

class Object;
class ORB;
class TypeCode;
class Any;
class Policy;
class IT_OutStream;
class IT_InStream;
class Exception;
class SystemException;
class UserException;

using Object_ptr = Object*;
using ORB_ptr = ORB*;
using TypeCode_ptr = const TypeCode*;
using Policy_ptr = Policy*;
using PolicyType = ULong;

}  // namespace CORBA
