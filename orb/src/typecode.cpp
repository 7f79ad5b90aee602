// Type code queries, comparison, wire encoding and decoding.
#include "typecode_impl.h"

#include "corba/exception.h"
#include "corba/string.h"
#include "corba/object.h"

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace CORBA {

namespace {

// Decoded type codes live in an arena shared by every node of one decoded tree, so that
// recursive (indirected) type codes need no cycles of counts.
struct Arena;

// Owns the text and member storage that the raw pointers of TypeCode refer to. Each setter stores
// first and then points the base field at the stored copy, so the stores must not be changed
// except through the setters.
class DynTypeCode : public TypeCode {
 public:
  DynTypeCode(TCKind k, Arena* arena) : TypeCode(DynamicTag{}, k), arena(arena) {}
  void set_id(std::string s) { id_store = std::move(s); id_ = id_store.c_str(); }
  void set_name(std::string s) { name_store = std::move(s); name_ = name_store.c_str(); }
  void set_members(std::vector<TypeCodeMember> m, std::vector<std::string> names) {
    member_store = std::move(m);
    name_stores = std::move(names);
    // Name pointers are taken after the move, when the strings are in their final place. names
    // must have at least as many entries as m.
    for (std::size_t i = 0; i < member_store.size(); ++i) member_store[i].name = name_stores[i].c_str();
    members_ = member_store.data();
    count_ = static_cast<ULong>(member_store.size());
  }
  // No count is taken: the content is either a static type code or a node of the same arena, which
  // lives as long as this node.
  void set_content(TypeCode_ptr c) { content_ = c; }
  void set_length(ULong l) { length_ = l; }
  void set_default(Long d) { default_index_ = d; }

  Arena* arena;
  std::string id_store, name_store;
  std::vector<TypeCodeMember> member_store;
  std::vector<std::string> name_stores;
};

// Starts with one reference, which belongs to the tree that decode returns. Nodes are held by
// unique_ptr so that their addresses stay valid while the vector grows; content, member and seen
// pointers depend on that.
struct Arena {
  ULong refs = 1;
  std::vector<std::unique_ptr<DynTypeCode>> nodes;
  DynTypeCode* make(TCKind k) {
    nodes.push_back(std::make_unique<DynTypeCode>(k, this));
    return nodes.back().get();
  }
};

[[noreturn]] void bad_kind() { throw TypeCode::BadKind(); }

bool has_id(TCKind k) {
  switch (k) {
    case tk_objref: case tk_struct: case tk_union: case tk_enum: case tk_alias: case tk_except:
    case tk_value: case tk_value_box: case tk_native: case tk_abstract_interface:
    case tk_local_interface:
      return true;
    default:
      return false;
  }
}

bool has_members(TCKind k) {
  return k == tk_struct || k == tk_union || k == tk_enum || k == tk_except;
}

// These kinds have no parameters, so the kind number is their whole encoding. The list must match
// basic_tc: a kind in just one of them would be encoded in a form that the decoder does not
// expect.
bool is_basic(TCKind k) {
  switch (k) {
    case tk_null: case tk_void: case tk_short: case tk_long: case tk_ushort: case tk_ulong:
    case tk_float: case tk_double: case tk_boolean: case tk_char: case tk_octet: case tk_any:
    case tk_TypeCode: case tk_longlong: case tk_ulonglong: case tk_longdouble: case tk_wchar:
      return true;
    default:
      return false;
  }
}

// Null means that the kind needs a node of its own; decode uses the result as that test.
TypeCode_ptr basic_tc(TCKind k) {
  static constexpr TypeCode longdouble{tk_longdouble};
  switch (k) {
    case tk_null: return _tc_null;
    case tk_void: return _tc_void;
    case tk_short: return _tc_short;
    case tk_long: return _tc_long;
    case tk_ushort: return _tc_ushort;
    case tk_ulong: return _tc_ulong;
    case tk_float: return _tc_float;
    case tk_double: return _tc_double;
    case tk_boolean: return _tc_boolean;
    case tk_char: return _tc_char;
    case tk_octet: return _tc_octet;
    case tk_any: return _tc_any;
    case tk_TypeCode: return _tc_TypeCode;
    case tk_longlong: return _tc_longlong;
    case tk_ulonglong: return _tc_ulonglong;
    case tk_longdouble: return &longdouble;
    case tk_wchar: return _tc_wchar;
    default: return nullptr;
  }
}

// A null string and an empty one count as the same.
bool same_str(const char* a, const char* b) {
  return std::strcmp(a ? a : "", b ? b : "") == 0;
}

// Compares two trees in step. Equality also looks at aliases, type names and member names;
// equivalence strips aliases, ignores names and accepts matching ids as proof.
bool equal_tc(TypeCode_ptr a, TypeCode_ptr b, bool equivalence, int depth) {
  if (a == b) return true;
  if (!a || !b) return false;
  // Recursive type codes are compared to a fixed depth; past it they are taken as equal.
  if (depth > static_cast<int>(IT_max_type_depth)) return true;
  if (equivalence) {
    a = a->get_compact_or_unaliased();
    b = b->get_compact_or_unaliased();
  }
  if (a->kind() != b->kind()) return false;
  TCKind k = a->kind();
  if (has_id(k)) {
    // Ids decide only when both are non-empty. Otherwise the comparison goes on to the structure
    // below.
    bool ids_present = a->id()[0] && b->id()[0];
    if (ids_present) {
      if (!same_str(a->id(), b->id())) return false;
      if (equivalence) return true;
    }
    if (!equivalence && !same_str(a->name(), b->name())) return false;
  }
  switch (k) {
    case tk_string: case tk_wstring:
      return a->length() == b->length();
    case tk_sequence: case tk_array:
      return a->length() == b->length() && equal_tc(a->content_type(), b->content_type(), equivalence, depth + 1);
    case tk_alias: case tk_value_box:
      return equal_tc(a->content_type(), b->content_type(), equivalence, depth + 1);
    case tk_union:
      if (a->default_index() != b->default_index()) return false;
      if (!equal_tc(a->discriminator_type(), b->discriminator_type(), equivalence, depth + 1)) return false;
      [[fallthrough]];
    case tk_struct: case tk_except: case tk_enum: {
      if (a->member_count() != b->member_count()) return false;
      for (ULong i = 0; i < a->member_count(); ++i) {
        if (!equivalence && !same_str(a->member_name(i), b->member_name(i))) return false;
        // Enum members have no type, and member_type would raise BadKind for them.
        if (k == tk_enum) continue;
        if (k == tk_union && a->member_label(i) != b->member_label(i)) return false;
        if (!equal_tc(a->member_type(i), b->member_type(i), equivalence, depth + 1)) return false;
      }
      return true;
    }
    // Nothing is left to compare here: basic kinds have no parameters, and object references were
    // settled by id and name above.
    default:
      return true;
  }
}

}  // namespace

// ---- queries ------------------------------------------------------------------------

const char* TypeCode::id() const {
  if (!has_id(kind_)) bad_kind();
  // A missing id reads as an empty string, so callers such as equal_tc can look at the first
  // character without a null test.
  return id_ ? id_ : "";
}
const char* TypeCode::name() const {
  if (!has_id(kind_)) bad_kind();
  return name_ ? name_ : "";
}
ULong TypeCode::member_count() const {
  if (!has_members(kind_)) bad_kind();
  return count_;
}
const char* TypeCode::member_name(ULong i) const {
  if (!has_members(kind_)) bad_kind();
  if (i >= count_) throw Bounds();
  return members_[i].name ? members_[i].name : "";
}
TypeCode_ptr TypeCode::member_type(ULong i) const {
  if (!has_members(kind_) || kind_ == tk_enum) bad_kind();
  if (i >= count_) throw Bounds();
  return members_[i].type;
}
LongLong TypeCode::member_label(ULong i) const {
  if (kind_ != tk_union) bad_kind();
  if (i >= count_) throw Bounds();
  return members_[i].label;
}
TypeCode_ptr TypeCode::discriminator_type() const {
  if (kind_ != tk_union) bad_kind();
  // A union keeps its discriminator in the same field that holds the content type of sequences,
  // arrays, aliases and boxes; content_type refuses unions so that the two are not confused.
  return content_;
}
Long TypeCode::default_index() const {
  if (kind_ != tk_union) bad_kind();
  return default_index_;
}
ULong TypeCode::length() const {
  if (kind_ != tk_string && kind_ != tk_wstring && kind_ != tk_sequence && kind_ != tk_array) bad_kind();
  return length_;
}
TypeCode_ptr TypeCode::content_type() const {
  if (kind_ != tk_sequence && kind_ != tk_array && kind_ != tk_alias && kind_ != tk_value_box) bad_kind();
  return content_;
}

bool TypeCode::equal(TypeCode_ptr other) const { return equal_tc(this, other, false, 0); }
bool TypeCode::equivalent(TypeCode_ptr other) const { return equal_tc(this, other, true, 0); }

TypeCode_ptr TypeCode::get_compact_or_unaliased() const {
  TypeCode_ptr t = this;
  // The step limit ends the walk even if a chain of aliases leads back to itself. The result is
  // then still an alias, which IT_copy_value rejects in its default branch. No count is taken on
  // the result.
  for (int i = 0; t && t->kind_ == tk_alias && i < 1000; ++i) t = t->content_;
  return t;
}

TypeCode_ptr TypeCode::_duplicate(TypeCode_ptr tc) {
  // Counting is per arena, so a reference to any node, even an inner member type, keeps the whole
  // decoded tree alive. Static type codes are not counted.
  if (tc && tc->dynamic_) ++static_cast<const DynTypeCode*>(tc)->arena->refs;
  return tc;
}

void release(TypeCode_ptr tc) {
  if (!tc || !tc->it_is_dynamic()) return;
  Arena* a = static_cast<const DynTypeCode*>(tc)->arena;
  // Dropping the last reference frees every node of the tree at once, so pointers obtained from
  // its accessors end with it.
  if (--a->refs == 0) delete a;
}

// ---- encoding -----------------------------------------------------------------------

namespace {

// One entry for each type code whose parameters are being written, that is, the ancestors of the
// current one.
struct EncodeFrame {
  TypeCode_ptr tc;
  long long abs;  // absolute position of the kind field
};

void encode_tc(TypeCode_ptr tc, IT_OutStream& out, long long base, std::vector<EncodeFrame>& stack);

// Writes an encapsulation whose contents `body` produces; base is the absolute position
// of out's first octet.
template <class F> void encapsulate(IT_OutStream& out, long long base, F body) {
  // Aligning first puts size() at the length field, so the contents start 4 octets later. With
  // base 0 and 10 octets written, the length goes at 12 and the contents begin at 16.
  out.align(4);
  long long content_abs = base + static_cast<long long>(out.size()) + 4;
  IT_OutStream enc(out.orb());
  // An encapsulation opens with a flag octet for its byte order, and this one is written in native
  // order.
  enc.write_boolean(IT_native_little_endian);
  body(enc, content_abs);
  out.write_encapsulation(enc);
}

void encode_tc(TypeCode_ptr tc, IT_OutStream& out, long long base, std::vector<EncodeFrame>& stack) {
  if (!tc) throw BAD_TYPECODE(0, COMPLETED_NO);
  out.align(4);
  long long here = base + static_cast<long long>(out.size());
  // A type code that is its own ancestor is written as a marker and an offset instead of being
  // expanded without end. Ancestors are matched by pointer, and a type that merely repeats among
  // siblings is written out again.
  for (const EncodeFrame& f : stack) {
    if (f.tc == tc) {
      out.write_ulong(0xffffffffu);
      long long offset_pos = base + static_cast<long long>(out.size());
      // The offset counts from the offset field itself. With the ancestor's kind at 0 and the
      // marker at 40, the field is at 44 and holds -44.
      out.write_long(static_cast<Long>(f.abs - offset_pos));
      return;
    }
  }
  if (stack.size() > IT_max_type_depth) throw BAD_TYPECODE(0, COMPLETED_NO);
  TCKind k = tc->kind();
  out.write_ulong(k);
  if (is_basic(k)) return;
  // Pushed before the parameters are written, so a nested mention of tc finds it, and popped at
  // the end so that later siblings do not.
  stack.push_back({tc, here});
  switch (k) {
    case tk_string: case tk_wstring:
      // String bounds follow the kind directly, without an encapsulation; the decoder returns
      // early for them to match.
      out.write_ulong(tc->length());
      break;
    case tk_objref: case tk_abstract_interface: case tk_local_interface: case tk_native:
      encapsulate(out, base, [&](IT_OutStream& e, long long) {
        e.write_string(tc->id());
        e.write_string(tc->name());
      });
      break;
    case tk_struct: case tk_except:
      encapsulate(out, base, [&](IT_OutStream& e, long long eb) {
        e.write_string(tc->id());
        e.write_string(tc->name());
        e.write_ulong(tc->member_count());
        for (ULong i = 0; i < tc->member_count(); ++i) {
          e.write_string(tc->member_name(i));
          encode_tc(tc->member_type(i), e, eb, stack);
        }
      });
      break;
    case tk_enum:
      encapsulate(out, base, [&](IT_OutStream& e, long long) {
        e.write_string(tc->id());
        e.write_string(tc->name());
        e.write_ulong(tc->member_count());
        for (ULong i = 0; i < tc->member_count(); ++i) e.write_string(tc->member_name(i));
      });
      break;
    case tk_union:
      encapsulate(out, base, [&](IT_OutStream& e, long long eb) {
        e.write_string(tc->id());
        e.write_string(tc->name());
        TypeCode_ptr disc = tc->discriminator_type();
        encode_tc(disc, e, eb, stack);
        e.write_long(tc->default_index());
        e.write_ulong(tc->member_count());
        // The discriminator's kind, with aliases stripped, sets the width of each label on the
        // wire. The decoder and IT_copy_value choose the width in the same way.
        TCKind dk = disc->get_compact_or_unaliased()->kind();
        for (ULong i = 0; i < tc->member_count(); ++i) {
          LongLong label = tc->member_label(i);
          if (static_cast<Long>(i) == tc->default_index()) {
            // The default member has no label of its own; a single zero octet holds the place,
            // whatever the discriminator type.
            e.write_octet(0);
          } else {
            switch (dk) {
              case tk_short: e.write_short(static_cast<Short>(label)); break;
              case tk_ushort: e.write_ushort(static_cast<UShort>(label)); break;
              case tk_long: e.write_long(static_cast<Long>(label)); break;
              case tk_ulong: case tk_enum: e.write_ulong(static_cast<ULong>(label)); break;
              case tk_longlong: e.write_longlong(label); break;
              case tk_ulonglong: e.write_ulonglong(static_cast<ULongLong>(label)); break;
              case tk_boolean: e.write_boolean(label != 0); break;
              case tk_char: e.write_char(static_cast<Char>(label)); break;
              default: throw BAD_TYPECODE(0, COMPLETED_NO);
            }
          }
          e.write_string(tc->member_name(i));
          encode_tc(tc->member_type(i), e, eb, stack);
        }
      });
      break;
    case tk_sequence: case tk_array:
      encapsulate(out, base, [&](IT_OutStream& e, long long eb) {
        encode_tc(tc->content_type(), e, eb, stack);
        e.write_ulong(tc->length());
      });
      break;
    case tk_alias: case tk_value_box:
      encapsulate(out, base, [&](IT_OutStream& e, long long eb) {
        e.write_string(tc->id());
        e.write_string(tc->name());
        encode_tc(tc->content_type(), e, eb, stack);
      });
      break;
    default:
      throw BAD_TYPECODE(0, COMPLETED_NO);
  }
  stack.pop_back();
}

// ---- decoding -----------------------------------------------------------------------

struct Decoder {
  // Not owned: IT_TypeCodeCodec::decode deletes it on failure, and the count governs it after
  // success.
  Arena* arena;
  std::map<const Octet*, TypeCode_ptr> seen;  // by address of the kind field
  // Counts nodes over the whole tree, since the depth limit alone does not bound a wide one.
  ULong nodes = 0;

  TypeCode_ptr decode(IT_InStream& in, ULong depth) {
    if (depth > IT_max_type_depth) in.marshal_error();
    in.align(4);
    // The address of the kind field identifies the node for later indirections. Nested
    // encapsulations are read in place, so addresses from different levels can be compared.
    const Octet* at = in.data() + in.position();
    ULong k = in.read_ulong();
    if (k == 0xffffffffu) {
      const Octet* offset_at = in.data() + in.position();
      Long off = in.read_long();
      auto it = seen.find(offset_at + off);
      // An offset of -4 would point at the marker itself, so a valid one lies further back. It
      // must also hit exactly a kind field recorded in seen, not just any earlier octet.
      if (off >= -4 || it == seen.end()) in.marshal_error();
      return it->second;
    }
    if (k > tk_local_interface) in.marshal_error();
    TCKind kind = static_cast<TCKind>(k);
    // Basic kinds use the static type codes; they take no node and are not recorded in seen.
    if (TypeCode_ptr b = basic_tc(kind)) return b;
    if (++nodes > 10000) in.marshal_error();
    DynTypeCode* tc = arena->make(kind);
    // Recorded before the body is read, so an indirection inside the body resolves to this node
    // while it is still being filled in.
    seen[at] = tc;
    switch (kind) {
      case tk_string: case tk_wstring:
        tc->set_length(in.read_ulong());
        return tc;
      case tk_objref: case tk_abstract_interface: case tk_local_interface: case tk_native:
      case tk_struct: case tk_except: case tk_enum: case tk_union: case tk_sequence:
      case tk_array: case tk_alias: case tk_value_box:
        break;
      default:  // tk_Principal, tk_fixed, tk_value and the like are not carried
        in.marshal_error();
    }
    ULong len = in.read_ulong();
    // The flag octet is mandatory, and body[0] is read just below.
    if (len == 0) in.marshal_error();
    const Octet* body = in.read_raw(len);
    bool little = body[0] != 0;
    // CDR aligns the contents of an encapsulation from its first octet, the flag; the final 1
    // accounts for the stream starting one octet after it.
    IT_InStream e(body + 1, len - 1, little, in.orb(), 1);
    // Errors found in the nested stream then report the same completion status as those of the
    // outer one.
    e.completion(in.completion());
    read_body(tc, e, depth);
    return tc;
  }

  std::string read_str(IT_InStream& e) {
    char* s = e.read_string();
    std::string r(s);
    string_free(s);
    return r;
  }

  void read_body(DynTypeCode* tc, IT_InStream& e, ULong depth) {
    TCKind kind = tc->kind();
    // Sequences and arrays are anonymous, so their encoding has neither id nor name.
    if (kind != tk_sequence && kind != tk_array) {
      tc->set_id(read_str(e));
      tc->set_name(read_str(e));
    }
    switch (kind) {
      case tk_struct: case tk_except: case tk_enum: {
        ULong n = e.read_ulong();
        // The count is checked against the least size of a member before the vectors are
        // allocated. A name takes at least 5 octets (length and terminator) and a type 4 more, so
        // 1000 enum members need 5000 octets and 1000 struct members 9000.
        e.check_sequence_length(n, kind == tk_enum ? 5 : 9);
        std::vector<TypeCodeMember> m(n);
        std::vector<std::string> names(n);
        for (ULong i = 0; i < n; ++i) {
          names[i] = read_str(e);
          m[i].type = kind == tk_enum ? nullptr : decode(e, depth + 1);
          m[i].label = kind == tk_enum ? LongLong(i) : 0;
        }
        tc->set_members(std::move(m), std::move(names));
        break;
      }
      case tk_union: {
        TypeCode_ptr disc = decode(e, depth + 1);
        tc->set_content(disc);
        Long def = e.read_long();
        ULong n = e.read_ulong();
        // A union member adds at least one label octet to the 9 of a struct member.
        e.check_sequence_length(n, 10);
        // -1 stands for no default; otherwise the index must name a member. With n = 3, the values
        // -1 to 2 pass.
        if (def < -1 || (def >= 0 && static_cast<ULong>(def) >= n)) e.marshal_error();
        tc->set_default(def);
        TCKind dk = disc->get_compact_or_unaliased()->kind();
        std::vector<TypeCodeMember> m(n);
        std::vector<std::string> names(n);
        for (ULong i = 0; i < n; ++i) {
          LongLong label = 0;
          if (static_cast<Long>(i) == def) {
            e.read_octet();
          } else {
            switch (dk) {
              case tk_short: label = e.read_short(); break;
              case tk_ushort: label = e.read_ushort(); break;
              case tk_long: label = e.read_long(); break;
              case tk_ulong: case tk_enum: label = e.read_ulong(); break;
              case tk_longlong: label = e.read_longlong(); break;
              // The bits are kept in the signed label and cast back when written, so large
              // unsigned values survive the round trip.
              case tk_ulonglong: label = static_cast<LongLong>(e.read_ulonglong()); break;
              case tk_boolean: label = e.read_boolean() ? 1 : 0; break;
              // Going through Octet keeps the label non-negative whether or not Char is signed:
              // 0xE9 becomes 233. IT_copy_value converts in the same way, so the two compare
              // equal.
              case tk_char: label = static_cast<Octet>(e.read_char()); break;
              default: e.marshal_error();
            }
          }
          names[i] = read_str(e);
          m[i].type = decode(e, depth + 1);
          m[i].label = label;
        }
        tc->set_members(std::move(m), std::move(names));
        break;
      }
      case tk_sequence: case tk_array:
        tc->set_content(decode(e, depth + 1));
        tc->set_length(e.read_ulong());
        break;
      case tk_alias: case tk_value_box:
        tc->set_content(decode(e, depth + 1));
        break;
      default:
        break;
    }
  }
};

}  // namespace

void IT_TypeCodeCodec::encode(TypeCode_ptr tc, IT_OutStream& out) {
  std::vector<EncodeFrame> stack;
  // Starting from the stream's own offset puts positions in the nested buffers on one scale, which
  // the indirection offsets rely on.
  encode_tc(tc, out, static_cast<long long>(out.start_offset()), stack);
}

TypeCode_ptr IT_TypeCodeCodec::decode(IT_InStream& in) {
  auto* arena = new Arena;
  Decoder d{arena, {}, 0};
  try {
    // Starting at the stream's current depth makes a type code nested inside anys count towards
    // the same limit.
    TypeCode_ptr tc = d.decode(in, in.depth);
    // A basic root is a static type code and nothing refers to the arena, so it would otherwise
    // leak.
    if (!tc->it_is_dynamic()) delete arena;
    // Nodes other than the root are kept alive by the shared arena count.
    return tc;
  } catch (...) {
    delete arena;
    throw;
  }
}

void IT_OutStream::write_TypeCode(TypeCode_ptr tc) { IT_TypeCodeCodec::encode(tc, *this); }

TypeCode_ptr IT_InStream::read_TypeCode() { return IT_TypeCodeCodec::decode(*this); }

// ---- generic values -----------------------------------------------------------------

namespace {

// Elements are moved as unsigned integers of their width, which preserves the bits of signed and
// floating values while the streams deal with byte order and alignment.
template <class T> void copy_basic_array(IT_InStream& in, IT_OutStream& out, ULong n) {
  std::vector<T> v(n);
  if constexpr (sizeof(T) == 2) in.read_ushort_array(reinterpret_cast<UShort*>(v.data()), n);
  if constexpr (sizeof(T) == 4) in.read_ulong_array(reinterpret_cast<ULong*>(v.data()), n);
  if constexpr (sizeof(T) == 8) in.read_ulonglong_array(reinterpret_cast<ULongLong*>(v.data()), n);
  if constexpr (sizeof(T) == 2) out.write_ushort_array(reinterpret_cast<UShort*>(v.data()), n);
  if constexpr (sizeof(T) == 4) out.write_ulong_array(reinterpret_cast<ULong*>(v.data()), n);
  if constexpr (sizeof(T) == 8) out.write_ulonglong_array(reinterpret_cast<ULongLong*>(v.data()), n);
}

// Copies n elements of tc; sequences and arrays of basic types are copied in bulk.
void copy_elements(TypeCode_ptr elem, ULong n, IT_InStream& in, IT_OutStream& out) {
  // Every element is taken to need at least one octet; the wider cases below repeat the check with
  // their own size before a buffer is allocated. A count of 1000 longs must have 4000 octets
  // behind it.
  in.check_sequence_length(n, 1);
  switch (elem->get_compact_or_unaliased()->kind()) {
    case tk_octet: case tk_char: case tk_boolean:
      // Single octets have no byte order, so the block is passed on as it stands.
      out.write_raw(in.read_raw(n), n);
      return;
    case tk_short: case tk_ushort:
      in.check_sequence_length(n, 2);
      copy_basic_array<UShort>(in, out, n);
      return;
    case tk_long: case tk_ulong: case tk_float: case tk_enum:
      in.check_sequence_length(n, 4);
      copy_basic_array<ULong>(in, out, n);
      return;
    case tk_longlong: case tk_ulonglong: case tk_double:
      in.check_sequence_length(n, 8);
      copy_basic_array<ULongLong>(in, out, n);
      return;
    default:
      for (ULong i = 0; i < n; ++i) IT_copy_value(elem, in, out);
  }
}

struct DepthGuard {
  IT_InStream& in;
  explicit DepthGuard(IT_InStream& s) : in(s) {
    if (++in.depth > IT_max_type_depth) {
      // The destructor does not run when the constructor throws, so the increment has to be undone
      // here first.
      --in.depth;
      in.marshal_error();
    }
  }
  ~DepthGuard() { --in.depth; }
};

}  // namespace

// Walks the type code and moves one value from in to out, re-encoding it on the way, since the two
// streams may differ in alignment. Each nested call takes one level of in.depth, which bounds
// recursive types and nested anys.
void IT_copy_value(TypeCode_ptr tc, IT_InStream& in, IT_OutStream& out) {
  DepthGuard guard(in);
  tc = tc->get_compact_or_unaliased();
  switch (tc->kind()) {
    case tk_null: case tk_void:
      return;
    case tk_short: case tk_ushort:
      out.write_ushort(in.read_ushort());
      return;
    case tk_long: case tk_ulong: case tk_float: case tk_enum:
      out.write_ulong(in.read_ulong());
      return;
    case tk_longlong: case tk_ulonglong: case tk_double:
      out.write_ulonglong(in.read_ulonglong());
      return;
    case tk_boolean:
      out.write_boolean(in.read_boolean());
      return;
    case tk_char: case tk_octet:
      out.write_octet(in.read_octet());
      return;
    case tk_longdouble: {
      in.align(8);
      out.align(8);
      out.write_raw(in.read_raw(16), 16);
      return;
    }
    case tk_wchar: {
      Octet n = in.read_octet();
      out.write_octet(n);
      out.write_raw(in.read_raw(n), n);
      return;
    }
    case tk_string: {
      char* s = in.read_string();
      // Frees the string on every way out, including the bound check and a write that throws.
      struct F { char* s; ~F() { string_free(s); } } f{s};
      // A length of 0 means unbounded, here and for sequences.
      if (tc->length() && std::strlen(s) > tc->length()) in.marshal_error();
      out.write_string(s);
      return;
    }
    case tk_wstring: {
      ULong n = in.read_ulong();
      out.write_ulong(n);
      out.write_raw(in.read_raw(n), n);
      return;
    }
    case tk_any: {
      // inner holds a reference until the value has been copied, since the copy reads its nodes
      // throughout.
      TypeCode_var inner = in.read_TypeCode();
      out.write_TypeCode(inner);
      IT_copy_value(inner, in, out);
      return;
    }
    case tk_TypeCode: {
      TypeCode_var inner = in.read_TypeCode();
      out.write_TypeCode(inner);
      return;
    }
    case tk_objref: case tk_abstract_interface: {
      // Copied structurally: type id and tagged profiles.
      if (tc->kind() == tk_abstract_interface) {
        Boolean is_obj = in.read_boolean();
        out.write_boolean(is_obj);
        // A false flag announces a value instead of an object reference, and values are not
        // carried.
        if (!is_obj) in.marshal_error();
      }
      char* id = in.read_string();
      out.write_string(id);
      string_free(id);
      ULong n = in.read_ulong();
      // Each profile takes at least 8 octets: its tag and its data length.
      in.check_sequence_length(n, 8);
      out.write_ulong(n);
      for (ULong i = 0; i < n; ++i) {
        out.write_ulong(in.read_ulong());
        ULong len = in.read_ulong();
        out.write_ulong(len);
        // Profile data is passed through unread; it is treated as opaque octets, so unknown tags
        // survive.
        out.write_raw(in.read_raw(len), len);
      }
      return;
    }
    case tk_struct: case tk_except: {
      if (tc->kind() == tk_except) {
        // An exception is preceded by its repository id, which a struct does not have.
        char* id = in.read_string();
        out.write_string(id);
        string_free(id);
      }
      for (ULong i = 0; i < tc->member_count(); ++i) IT_copy_value(tc->member_type(i), in, out);
      return;
    }
    case tk_union: {
      TypeCode_ptr disc = tc->discriminator_type();
      TCKind dk = disc->get_compact_or_unaliased()->kind();
      LongLong label = 0;
      switch (dk) {
        case tk_short: label = in.read_short(); out.write_short(static_cast<Short>(label)); break;
        case tk_ushort: label = in.read_ushort(); out.write_ushort(static_cast<UShort>(label)); break;
        case tk_long: label = in.read_long(); out.write_long(static_cast<Long>(label)); break;
        case tk_ulong: case tk_enum: label = in.read_ulong(); out.write_ulong(static_cast<ULong>(label)); break;
        case tk_longlong: label = in.read_longlong(); out.write_longlong(label); break;
        case tk_ulonglong: label = static_cast<LongLong>(in.read_ulonglong()); out.write_ulonglong(static_cast<ULongLong>(label)); break;
        case tk_boolean: label = in.read_boolean(); out.write_boolean(label != 0); break;
        case tk_char: label = static_cast<Octet>(in.read_char()); out.write_char(static_cast<Char>(label)); break;
        default: in.marshal_error();
      }
      Long chosen = -1;
      for (ULong i = 0; i < tc->member_count(); ++i) {
        // The default member's stored label is a placeholder and must not match. With default
        // index 1 and labels 5, 0, 0, a discriminator of 0 selects member 2, while 7 matches
        // nothing and falls to member 1.
        if (static_cast<Long>(i) != tc->default_index() && tc->member_label(i) == label) {
          chosen = static_cast<Long>(i);
          break;
        }
      }
      // Without a default this leaves -1, and nothing follows the discriminator.
      if (chosen < 0) chosen = tc->default_index();
      // A discriminator that selects no branch holds no value.
      if (chosen >= 0) IT_copy_value(tc->member_type(static_cast<ULong>(chosen)), in, out);
      return;
    }
    case tk_sequence: {
      ULong n = in.read_ulong();
      if (tc->length() && n > tc->length()) in.marshal_error();
      out.write_ulong(n);
      copy_elements(tc->content_type(), n, in, out);
      return;
    }
    case tk_array:
      // An array has no count on the wire; its length comes from the type code alone.
      copy_elements(tc->content_type(), tc->length(), in, out);
      return;
    default:
      in.marshal_error();
  }
}

}  // namespace CORBA
