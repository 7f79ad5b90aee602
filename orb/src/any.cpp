// Any: basic values, strings, references, type codes, nested anys, generated values
// (through IT_Streamable) and values of unknown types held generically.
#include "corba/any.h"

#include "corba/object.h"
#include "corba/stream.h"
#include "corba/string.h"
#include "typecode_impl.h"

#include <vector>

namespace CORBA {

// A value of a type the program has no class for: its octets in native byte order,
// aligned from offset 0, re-encoded by walking the type code when written out.
struct IT_GenericValue {
  // Readers of this block start their stream at offset 0 in native order to find the same padding
  // again.
  std::vector<Octet> octets;
};

IT_Streamable::~IT_Streamable() = default;

Any::Any() : tc_(_tc_null) {}

// Starts out holding nothing because copy_from overwrites the members without releasing them.
Any::Any(const Any& other) : tc_(_tc_null) { copy_from(other); }

// Takes over the type code reference and the payload; the source is left as an empty Any of type
// null, so its destructor frees nothing that moved.
Any::Any(Any&& other) noexcept : tc_(other.tc_), kind_(other.kind_), basic_(other.basic_), held_(other.held_) {
  other.tc_ = _tc_null;
  other.kind_ = Kind::empty;
  other.held_ = {};
}

Any& Any::operator=(const Any& other) {
  if (this != &other) {
    // The copy is made before anything held here is freed, so a failed allocation leaves this Any
    // as it was.
    Any copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Any& Any::operator=(Any&& other) noexcept {
  if (this != &other) {
    clear();
    tc_ = other.tc_;
    kind_ = other.kind_;
    basic_ = other.basic_;
    held_ = other.held_;
    other.tc_ = _tc_null;
    other.kind_ = Kind::empty;
    other.held_ = {};
  }
  return *this;
}

Any::~Any() { clear(); }

// Frees the payload by its kind, then the type code, and returns to the empty state, so a second
// call does no harm. Empty and basic values own no payload and take the default branch.
void Any::clear() {
  switch (kind_) {
    case Kind::string: string_free(held_.str); break;
    case Kind::object: release(held_.obj); break;
    case Kind::typecode: release(held_.tcv); break;
    case Kind::any: delete held_.any; break;
    case Kind::streamable: delete held_.streamable; break;
    case Kind::generic: delete held_.generic; break;
    default: break;
  }
  release(tc_);
  tc_ = _tc_null;
  kind_ = Kind::empty;
  held_ = {};
}

// Deep copy into an Any that holds nothing: references are duplicated, while strings, nested anys,
// generic octets and generated values get their own copy. kind_ is set last, when the payload it
// describes is in place.
void Any::copy_from(const Any& o) {
  tc_ = TypeCode::_duplicate(o.tc_);
  basic_ = o.basic_;
  switch (o.kind_) {
    case Kind::string: held_.str = string_dup(o.held_.str); break;
    case Kind::object: held_.obj = Object::_duplicate(o.held_.obj); break;
    case Kind::typecode: held_.tcv = TypeCode::_duplicate(o.held_.tcv); break;
    case Kind::any: held_.any = new Any(*o.held_.any); break;
    case Kind::streamable: held_.streamable = o.held_.streamable->clone(o.tc_); break;
    case Kind::generic: held_.generic = new IT_GenericValue(*o.held_.generic); break;
    default: break;
  }
  kind_ = o.kind_;
}

// Stores tc without duplicating it, which suits the constant type codes its callers pass. The
// caller fills in the matching member of basic_ afterwards.
void Any::set_basic(TypeCode_ptr tc) {
  clear();
  tc_ = tc;
  kind_ = Kind::basic;
}

void Any::operator<<=(Short v) { set_basic(_tc_short); basic_.s = v; }
void Any::operator<<=(UShort v) { set_basic(_tc_ushort); basic_.us = v; }
void Any::operator<<=(Long v) { set_basic(_tc_long); basic_.l = v; }
void Any::operator<<=(ULong v) { set_basic(_tc_ulong); basic_.ul = v; }
void Any::operator<<=(LongLong v) { set_basic(_tc_longlong); basic_.ll = v; }
void Any::operator<<=(ULongLong v) { set_basic(_tc_ulonglong); basic_.ull = v; }
void Any::operator<<=(Float v) { set_basic(_tc_float); basic_.f = v; }
void Any::operator<<=(Double v) { set_basic(_tc_double); basic_.d = v; }
void Any::operator<<=(from_boolean v) { set_basic(_tc_boolean); basic_.b = v.val; }
void Any::operator<<=(from_char v) { set_basic(_tc_char); basic_.c = v.val; }
void Any::operator<<=(from_octet v) { set_basic(_tc_octet); basic_.o = v.val; }

// The copy comes before clear() because s may point into the string this Any already holds, as
// handed out by the extraction operator. A null pointer is stored as an empty string.
void Any::operator<<=(const char* s) {
  char* copy = string_dup(s ? s : "");
  clear();
  tc_ = _tc_string;
  kind_ = Kind::string;
  held_.str = copy;
}

// Copying insertion: takes a new reference and passes it to the consuming overload below, so the
// caller keeps its own.
void Any::operator<<=(Object_ptr obj) {
  Object_ptr dup = Object::_duplicate(obj);
  *this <<= &dup;
}

// Consuming insertion: the caller's reference moves into the Any and the caller's pointer is set
// to null, so it cannot be released twice.
void Any::operator<<=(Object_ptr* obj) {
  clear();
  tc_ = _tc_Object;
  kind_ = Kind::object;
  held_.obj = *obj;
  *obj = nullptr;
}

// Duplicated before clear(), since tc may be the very type code held here.
void Any::operator<<=(TypeCode_ptr tc) {
  TypeCode_ptr dup = TypeCode::_duplicate(tc);
  clear();
  tc_ = _tc_TypeCode;
  kind_ = Kind::typecode;
  held_.tcv = dup;
}

// Copied before clear() so that an Any can be inserted into itself, or replaced by one nested
// inside it.
void Any::operator<<=(const Any& a) {
  Any* copy = new Any(a);
  clear();
  tc_ = _tc_any;
  kind_ = Kind::any;
  held_.any = copy;
}

// Succeeds only for the exact kind once aliases are stripped: a typedef of long extracts as Long,
// but a short does not widen to one. The memcpy relies on each member of basic_ starting at its
// first byte. On failure out is left untouched.
template <class T> Boolean Any::get_basic(TCKind k, T& out) const {
  if (kind_ != Kind::basic || tc_->get_compact_or_unaliased()->kind() != k) return false;
  std::memcpy(&out, &basic_, sizeof(T));
  return true;
}

Boolean Any::operator>>=(Short& v) const { return get_basic(tk_short, v); }
Boolean Any::operator>>=(UShort& v) const { return get_basic(tk_ushort, v); }
Boolean Any::operator>>=(Long& v) const { return get_basic(tk_long, v); }
Boolean Any::operator>>=(ULong& v) const { return get_basic(tk_ulong, v); }
Boolean Any::operator>>=(LongLong& v) const { return get_basic(tk_longlong, v); }
Boolean Any::operator>>=(ULongLong& v) const { return get_basic(tk_ulonglong, v); }
Boolean Any::operator>>=(Float& v) const { return get_basic(tk_float, v); }
Boolean Any::operator>>=(Double& v) const { return get_basic(tk_double, v); }
Boolean Any::operator>>=(to_boolean v) const { return get_basic(tk_boolean, v.ref); }
Boolean Any::operator>>=(to_char v) const { return get_basic(tk_char, v.ref); }
Boolean Any::operator>>=(to_octet v) const { return get_basic(tk_octet, v.ref); }

// Lends the held string without copying it: the pointer is good only until this Any is changed or
// destroyed, and the caller must not free it.
Boolean Any::operator>>=(const char*& s) const {
  if (kind_ != Kind::string) return false;
  s = held_.str;
  return true;
}

Boolean Any::operator>>=(to_object v) const { return *this >>= v.ref; }

// The reference is lent, not duplicated; a caller that keeps it longer than the Any must duplicate
// it.
Boolean Any::operator>>=(Object_ptr& obj) const {
  if (kind_ != Kind::object) return false;
  obj = held_.obj;
  return true;
}

Boolean Any::operator>>=(TypeCode_ptr& tc) const {
  if (kind_ != Kind::typecode) return false;
  tc = held_.tcv;
  return true;
}

Boolean Any::operator>>=(const Any*& a) const {
  if (kind_ != Kind::any) return false;
  a = held_.any;
  return true;
}

// Returns a new reference, which the caller has to release.
TypeCode_ptr Any::type() const { return TypeCode::_duplicate(tc_); }

// Takes ownership of s; null just empties the Any. s must not be the value already held, since
// clear() deletes that one first.
void Any::it_set_streamable(IT_Streamable* s) {
  clear();
  if (!s) return;
  tc_ = TypeCode::_duplicate(s->get_type_nc());
  kind_ = Kind::streamable;
  held_.streamable = s;
}

IT_Streamable* Any::it_take_streamable() {
  if (kind_ != Kind::streamable) return nullptr;
  IT_Streamable* s = held_.streamable;
  held_.streamable = nullptr;
  // Marked empty before clear(), which then releases only the type code and leaves s to the
  // caller, its new owner.
  kind_ = Kind::empty;
  clear();
  return s;
}

const IT_Streamable* Any::it_get_streamable() const {
  return kind_ == Kind::streamable ? held_.streamable : nullptr;
}

IT_Streamable* Any::it_get_streamable() {
  return kind_ == Kind::streamable ? held_.streamable : nullptr;
}

// Turns a value that arrived before its class was known into a typed one. The type codes need only
// be equivalent, so differing aliases or names do not matter. The Any keeps its octets, and false
// means that into was not touched.
Boolean Any::it_decode_generic(TypeCode_ptr tc, IT_Streamable& into) const {
  if (kind_ != Kind::generic || !tc || !tc_->equivalent(tc)) return false;
  const auto& v = held_.generic->octets;
  IT_InStream in(v.data(), v.size(), IT_native_little_endian, nullptr, 0);
  into.read(in);
  return true;
}

// Writes the value alone; write_any puts the type code before it. An empty Any adds no octets.
void Any::it_write_value(IT_OutStream& out) const {
  switch (kind_) {
    case Kind::empty:
      return;
    case Kind::basic:
      // tc_ may be an alias kept from the wire, so the member of basic_ is chosen by the type
      // beneath it.
      switch (tc_->get_compact_or_unaliased()->kind()) {
        case tk_short: out.write_short(basic_.s); return;
        case tk_ushort: out.write_ushort(basic_.us); return;
        case tk_long: out.write_long(basic_.l); return;
        case tk_ulong: out.write_ulong(basic_.ul); return;
        case tk_longlong: out.write_longlong(basic_.ll); return;
        case tk_ulonglong: out.write_ulonglong(basic_.ull); return;
        case tk_float: out.write_float(basic_.f); return;
        case tk_double: out.write_double(basic_.d); return;
        case tk_boolean: out.write_boolean(basic_.b); return;
        case tk_char: out.write_char(basic_.c); return;
        case tk_octet: out.write_octet(basic_.o); return;
        default: return;
      }
    case Kind::string: out.write_string(held_.str); return;
    case Kind::object: out.write_Object(held_.obj); return;
    case Kind::typecode: out.write_TypeCode(held_.tcv); return;
    case Kind::any: out.write_any(*held_.any); return;
    case Kind::streamable: held_.streamable->write(out); return;
    case Kind::generic: {
      const auto& v = held_.generic->octets;
      // The octets cannot be copied as a block, because padding depends on where the value lands.
      // An octet followed by a long is stored with three octets of padding, but written from
      // offset 2 it needs only one.
      IT_InStream in(v.data(), v.size(), IT_native_little_endian, out.orb(), 0);
      IT_copy_value(tc_, in, out);
      return;
    }
  }
}

void Any::it_read_value(IT_InStream& in, TypeCode_ptr tc) {
  // An own reference keeps the type code alive through decoding, and is handed to the result at
  // the end.
  TypeCode_var owned = TypeCode::_duplicate(tc);
  TCKind k = tc->get_compact_or_unaliased()->kind();
  // Everything is decoded into tmp and moved over at the end, so an exception from the stream
  // leaves this Any unchanged and frees what was read so far.
  Any tmp;
  switch (k) {
    case tk_null: case tk_void:
      break;
    case tk_short: tmp <<= in.read_short(); break;
    case tk_ushort: tmp <<= in.read_ushort(); break;
    case tk_long: tmp <<= in.read_long(); break;
    case tk_ulong: tmp <<= in.read_ulong(); break;
    case tk_longlong: tmp <<= in.read_longlong(); break;
    case tk_ulonglong: tmp <<= in.read_ulonglong(); break;
    case tk_float: tmp <<= in.read_float(); break;
    case tk_double: tmp <<= in.read_double(); break;
    case tk_boolean: tmp <<= from_boolean(in.read_boolean()); break;
    case tk_char: tmp <<= from_char(in.read_char()); break;
    case tk_octet: tmp <<= from_octet(in.read_octet()); break;
    case tk_string:
      // Only an unbounded string is held as a string. A bounded one falls through to the generic
      // form, so extracting it as const char* gives false.
      if (tc->get_compact_or_unaliased()->length() == 0) {
        char* s = in.read_string();
        tmp.tc_ = _tc_string;
        tmp.kind_ = Kind::string;
        tmp.held_.str = s;
        break;
      }
      [[fallthrough]];
    default: {
      // Without a broker no reference object is made, and the reference is kept as generic octets
      // instead.
      if (k == tk_objref && in.orb()) {
        Object_ptr obj = in.read_Object();
        tmp <<= &obj;
        break;
      }
      if (k == tk_TypeCode) {
        TypeCode_ptr t = in.read_TypeCode();
        tmp.tc_ = _tc_TypeCode;
        tmp.kind_ = Kind::typecode;
        tmp.held_.tcv = t;
        break;
      }
      if (k == tk_any) {
        auto* inner = new Any;
        tmp.tc_ = _tc_any;
        tmp.kind_ = Kind::any;
        // Attached to tmp before it is read, so that tmp frees it if reading throws.
        tmp.held_.any = inner;
        // Anys within anys recurse through read_any, so the depth is bounded against the stack
        // running out. The count is put back on the error and exception paths as well as on
        // success.
        if (++in.depth > IT_max_type_depth) { --in.depth; in.marshal_error(); }
        try { in.read_any(*inner); } catch (...) { --in.depth; throw; }
        --in.depth;
        break;
      }
      // A fresh stream starting at offset 0 gives the octets the alignment that IT_GenericValue
      // promises, wherever the value stood in the input.
      IT_OutStream out(in.orb(), 0);
      IT_copy_value(tc, in, out);
      auto* g = new IT_GenericValue{std::vector<Octet>(out.data(), out.data() + out.size())};
      tmp.tc_ = _tc_null;
      tmp.kind_ = Kind::generic;
      tmp.held_.generic = g;
      break;
    }
  }
  // The type code as it came (aliases and names included) is what the Any reports.
  release(tmp.tc_);
  // _retn() empties owned, so the one reference passes to tmp and is not released on return.
  tmp.tc_ = owned._retn();
  if (tmp.kind_ == Kind::empty && k != tk_null && k != tk_void) tmp.kind_ = Kind::empty;
  *this = std::move(tmp);
}

// The type code goes first because read_any needs it to know how to decode the value.
void IT_OutStream::write_any(const Any& a) {
  write_TypeCode(a.it_type_nc());
  a.it_write_value(*this);
}

void IT_InStream::read_any(Any& a) {
  // tc holds the reference from read_TypeCode and drops it on return; it_read_value takes its own
  // for the Any.
  TypeCode_var tc = read_TypeCode();
  a.it_read_value(*this, tc);
}

}  // namespace CORBA
