// Type codes on the wire (indirections, depth limit, bombs) and Any values.
#include "CORBA.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace CORBA;
using Bytes = std::vector<Octet>;

namespace {

// A small constant type system, as generated code builds it.
constexpr TypeCodeMember point_members[] = {{"x", _tc_double, 0}, {"y", _tc_double, 0}, {"z", _tc_double, 0}};
// With constinit the compiler rejects any initialiser that would have to run at start-up. These
// objects point at one another, so none can be seen half built through static initialisation
// order.
constinit const TypeCode tc_point{tk_struct, "IDL:ZP_3DPoint:1.0", "ZP_3DPoint", point_members, 3};
constexpr TypeCodeMember color_members[] = {{"E_Red", nullptr, 0}, {"E_Green", nullptr, 1}};
constinit const TypeCode tc_color{tk_enum, "IDL:T/Color:1.0", "Color", color_members, 2};
constinit const TypeCode tc_point_seq{tk_sequence, 0, &tc_point};
constinit const TypeCode tc_point_seq_alias{tk_alias, "IDL:ZP_3DPointSequence:1.0", "ZP_3DPointSequence", &tc_point_seq};
constinit const TypeCode tc_row{tk_array, 3, _tc_double};
constinit const TypeCode tc_matrix{tk_array, 4, &tc_row};
constexpr TypeCodeMember value_members[] = {
    {"integerValue", _tc_long, 0}, {"doubleValue", _tc_double, 1}, {"stringValue", _tc_string, 2}};
// Branches are chosen by label value: discriminator 2 selects stringValue in the Event octets
// below, although the enumerators of tc_color stop at 1.
constinit const TypeCode tc_value{tk_union, "IDL:T/Value:1.0", "Value", &tc_color, -1, value_members, 3};
constinit const TypeCode tc_bounded{tk_sequence, 4, _tc_double};
constinit const TypeCode tc_ref{tk_objref, "IDL:ZP_Root:1.0", "ZP_Root"};
constexpr TypeCodeMember event_members[] = {
    {"event", _tc_long, 0}, {"detail", _tc_string, 0}, {"data", _tc_any, 0}, {"where", &tc_point_seq_alias, 0},
    {"color", &tc_color, 0}, {"value", &tc_value, 0}, {"matrix", &tc_matrix, 0}, {"root", &tc_ref, 0}};
constinit const TypeCode tc_event{tk_struct, "IDL:T/Event:1.0", "Event", event_members, 8};

// A recursive struct: struct Node { long v; sequence<Node> kids; }.
extern const TypeCode tc_node;
// The address of tc_node is a constant as soon as it is declared, before its definition. That is
// what lets the cycle from Node to its sequence and back be built at compile time.
constinit const TypeCode tc_node_seq{tk_sequence, 0, &tc_node};
constexpr TypeCodeMember node_members[] = {{"v", _tc_long, 0}, {"kids", &tc_node_seq, 0}};
constinit const TypeCode tc_node{tk_struct, "IDL:T/Node:1.0", "Node", node_members, 2};

// The start offset shifts the alignment of both streams alike, as if the type code followed other
// data. The result belongs to the caller, who puts it in a TypeCode_var. Nothing may remain
// unread, or encoder and decoder disagree on the length.
TypeCode_ptr round_trip(TypeCode_ptr tc, ULong start = 0) {
  IT_OutStream out(nullptr, start);
  out.write_TypeCode(tc);
  IT_InStream in(out.data(), out.size(), IT_native_little_endian, nullptr, start);
  TypeCode_ptr back = in.read_TypeCode();
  EXPECT_EQ(in.remaining(), 0u);
  return back;
}

class TypeCodeRoundTrip : public ::testing::TestWithParam<TypeCode_ptr> {};

TEST_P(TypeCodeRoundTrip, DecodesEqualToWhatWasEncoded) {
  for (ULong start : {0u, 1u, 4u}) {
    TypeCode_var back = round_trip(GetParam(), start);
    EXPECT_TRUE(back->equal(GetParam()));
    // Equality is asked from both sides because one operand was decoded from the stream and the
    // other is a static constant. With tc_node among the parameters, the comparison also has to
    // end on a type that contains itself.
    EXPECT_TRUE(GetParam()->equal(back));
    EXPECT_TRUE(back->equivalent(GetParam()));
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, TypeCodeRoundTrip,
                         ::testing::Values(_tc_long, _tc_string, _tc_any, &tc_point, &tc_color, &tc_point_seq_alias,
                                           &tc_matrix, &tc_value, &tc_bounded, &tc_ref, &tc_event, &tc_node));

TEST(TypeCode, QueriesAndErrors) {
  EXPECT_STREQ(tc_point.id(), "IDL:ZP_3DPoint:1.0");
  EXPECT_STREQ(tc_point.member_name(2), "z");
  EXPECT_EQ(tc_matrix.content_type()->length(), 3u);
  EXPECT_EQ(tc_value.member_label(1), 1);
  EXPECT_THROW(_tc_long->id(), TypeCode::BadKind);
  // Point has members 0 to 2, so index 3 is the first one out of range.
  EXPECT_THROW(tc_point.member_name(3), TypeCode::Bounds);
  // An alias counts as a different type for equal, while equivalent looks through it to the
  // sequence underneath.
  EXPECT_FALSE(tc_point_seq_alias.equal(&tc_point_seq));
  EXPECT_TRUE(tc_point_seq_alias.equivalent(&tc_point_seq));
  EXPECT_FALSE(tc_point.equal(&tc_node));
}

TEST(TypeCode, RecursiveTypeIsEncodedWithAnIndirection) {
  IT_OutStream out;
  out.write_TypeCode(&tc_node);
  // The size is passed explicitly because the octets contain zeros, which would otherwise end the
  // string early.
  std::string bytes(reinterpret_cast<const char*>(out.data()), out.size());
  // An indirection starts with the marker 0xffffffff in place of a kind. Its four octets are the
  // same in either byte order, so the search works on any host.
  EXPECT_NE(bytes.find(std::string("\xff\xff\xff\xff", 4)), std::string::npos);
  TypeCode_var back = round_trip(&tc_node);
  TypeCode_ptr kids = back->member_type(1);
  EXPECT_EQ(kids->content_type(), back.in());  // the cycle is the same decoded node
}

// Hostile type codes: each a MARSHAL, never a crash or a huge allocation.
struct Bomb {
  const char* name;
  Bytes octets;
};

Bytes nested_sequences(int depth) {
  // sequence<sequence<...<long>>>, each level an encapsulation.
  IT_OutStream out;
  std::vector<TypeCode*> made;
  TypeCode_ptr inner = _tc_long;
  for (int i = 0; i < depth; ++i) {
    made.push_back(new TypeCode(tk_sequence, 0, inner));
    inner = made.back();
  }
  // Encoding itself refuses this depth, so build it by hand.
  std::function<Bytes(int)> build = [&](int d) -> Bytes {
    // The innermost type has no parameters, so the four octets of its kind are the whole encoding.
    if (d == 0) return {3, 0, 0, 0};  // tk_long, little endian
    Bytes content = build(d - 1);
    Bytes enc = {1, 0, 0, 0};  // byte order octet and padding to 4
    enc.insert(enc.end(), content.begin(), content.end());
    enc.insert(enc.end(), {0, 0, 0, 0});  // bound
    Bytes r = {19, 0, 0, 0};
    // The length covers what follows the length field: byte order and padding, the inner type, and
    // the bound. For one level that is 4 + 4 + 4 = 12, and the whole type code takes 20 octets;
    // each further level adds 16.
    ULong n = static_cast<ULong>(enc.size());
    // The shifts write the length in little-endian order whatever the host, to match the byte
    // order octet and the streams that read these octets with little set to true.
    r.insert(r.end(), {Octet(n), Octet(n >> 8), Octet(n >> 16), Octet(n >> 24)});
    r.insert(r.end(), enc.begin(), enc.end());
    return r;
  };
  for (auto* t : made) delete t;
  return build(depth);
}

class TypeCodeBombs : public ::testing::TestWithParam<Bomb> {};

TEST_P(TypeCodeBombs, AreMarshal) {
  const Bytes& b = GetParam().octets;
  IT_InStream in(b.data(), b.size(), true);
  // The result is held in a TypeCode_var so that it is released if the read succeeds and the
  // expectation fails.
  EXPECT_THROW(TypeCode_var tc = in.read_TypeCode(), MARSHAL);
}

// The struct case claims 0x7FFFFFFF members with no octets behind the count. Indirection offsets
// count from the offset field itself, here at position 4: -8 points to -4, before the stream, and
// -4 points to 0, the indirection's own marker.
INSTANTIATE_TEST_SUITE_P(
    Cases, TypeCodeBombs,
    ::testing::Values(
        Bomb{"unknown_kind", {99, 0, 0, 0}},
        Bomb{"huge_member_count",
             {15, 0, 0, 0, 24, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F}},
        Bomb{"encapsulation_past_end", {19, 0, 0, 0, 0xFF, 0xFF, 0, 0, 1}},
        Bomb{"empty_encapsulation", {19, 0, 0, 0, 0, 0, 0, 0}},
        Bomb{"indirection_to_nowhere", {0xFF, 0xFF, 0xFF, 0xFF, 0xF8, 0xFF, 0xFF, 0xFF}},
        Bomb{"indirection_to_itself", {0xFF, 0xFF, 0xFF, 0xFF, 0xFC, 0xFF, 0xFF, 0xFF}},
        Bomb{"too_deep", nested_sequences(200)}),
    [](const auto& i) { return std::string(i.param.name); });

// Together with the too_deep case this fixes the depth limit somewhere between 20 and 200 levels,
// without tying the tests to its exact value.
TEST(TypeCode, ModerateNestingIsAccepted) {
  Bytes b = nested_sequences(20);
  IT_InStream in(b.data(), b.size(), true);
  TypeCode_var tc = in.read_TypeCode();
  EXPECT_EQ(tc->kind(), tk_sequence);
}

// ---- Any ----------------------------------------------------------------------------

TEST(Any, BasicValuesInsertExtractAndTravel) {
  Any a;
  a <<= ULongLong(25000000);
  ULongLong v = 0;
  EXPECT_TRUE(a >>= v);
  EXPECT_EQ(v, 25000000u);
  Long wrong = 0;
  // Extraction does not convert: a ULongLong is refused as a Long even though 25000000 would fit.
  EXPECT_FALSE(a >>= wrong);

  IT_OutStream out;
  out.write_any(a);
  IT_InStream in(out.data(), out.size(), IT_native_little_endian);
  Any b;
  in.read_any(b);
  // Cleared so that the check below cannot pass on the value left by the first extraction.
  v = 0;
  EXPECT_TRUE(b >>= v);
  EXPECT_EQ(v, 25000000u);

  Any s;
  s <<= "text";
  Any copy = s;
  const char* p = nullptr;
  EXPECT_TRUE(copy >>= p);
  EXPECT_STREQ(p, "text");
  Any flag;
  // The IDL types boolean, octet and char need not be distinct C++ types, so the wrapper tells the
  // Any which one is meant.
  flag <<= Any::from_boolean(true);
  Boolean bv = false;
  EXPECT_TRUE(flag >>= Any::to_boolean(bv));
  EXPECT_TRUE(bv);
}

// An Event value in big-endian octets, as another ORB would send it.
Bytes event_value_big_endian() {
  // Offsets count from the start of these octets. String lengths include the terminating zero, so
  // "ab" has length 3 and one octet of padding follows. The point's first double falls at offset
  // 24 and the matrix at 64, both multiples of 8, so neither needs padding.
  return {
      0, 0, 0, 7,                          // event
      0, 0, 0, 3, 'a', 'b', 0, 0,          // detail, padding
      0, 0, 0, 3,                          // data: any of tk_long
      0, 0, 0, 42,                         //   value
      0, 0, 0, 1,                          // where: one point (already 8-aligned)
      0x3F, 0xF0, 0, 0, 0, 0, 0, 0,        //   x = 1
      0x40, 0, 0, 0, 0, 0, 0, 0,           //   y = 2
      0x40, 0x08, 0, 0, 0, 0, 0, 0,        //   z = 3
      0, 0, 0, 1,                          // color E_Green
      0, 0, 0, 2,                          // value: discriminator 2 selects stringValue
      0, 0, 0, 2, 'q', 0, 0, 0,            //   "q", padding
      // matrix: 12 doubles of 0.5
      0x3F, 0xE0, 0, 0, 0, 0, 0, 0, 0x3F, 0xE0, 0, 0, 0, 0, 0, 0, 0x3F, 0xE0, 0, 0, 0, 0, 0, 0,
      0x3F, 0xE0, 0, 0, 0, 0, 0, 0, 0x3F, 0xE0, 0, 0, 0, 0, 0, 0, 0x3F, 0xE0, 0, 0, 0, 0, 0, 0,
      0x3F, 0xE0, 0, 0, 0, 0, 0, 0, 0x3F, 0xE0, 0, 0, 0, 0, 0, 0, 0x3F, 0xE0, 0, 0, 0, 0, 0, 0,
      0x3F, 0xE0, 0, 0, 0, 0, 0, 0, 0x3F, 0xE0, 0, 0, 0, 0, 0, 0, 0x3F, 0xE0, 0, 0, 0, 0, 0, 0,
      0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0,  // root: nil reference (empty id, padding, no profiles)
  };
}

TEST(Any, UnknownTypeIsKeptGenericallyAndWrittenBackUnchanged) {
  Bytes be = event_value_big_endian();
  IT_InStream in(be.data(), be.size(), false);
  Any a;
  // The type is passed in separately, since the octets hold the bare value with no type code in
  // front.
  a.it_read_value(in, &tc_event);
  EXPECT_EQ(in.remaining(), 0u);
  EXPECT_TRUE(a.it_is_generic());
  TypeCode_var t = a.type();
  EXPECT_TRUE(t->equal(&tc_event));

  // Written back in native order, the value reads the same field by field.
  IT_OutStream out;
  // Writes the value without its type code, so the reads below follow the members of tc_event
  // directly, in their declared order.
  a.it_write_value(out);
  IT_InStream back(out.data(), out.size(), IT_native_little_endian);
  EXPECT_EQ(back.read_long(), 7);
  String_var detail = back.read_string();
  EXPECT_STREQ(detail.in(), "ab");
  Any data;
  // The inner any is the exception: it travels with its own type code, which read_any consumes
  // before the value.
  back.read_any(data);
  Long l = 0;
  EXPECT_TRUE(data >>= l);
  EXPECT_EQ(l, 42);
  EXPECT_EQ(back.read_ulong(), 1u);
  EXPECT_EQ(back.read_double(), 1.0);
  EXPECT_EQ(back.read_double(), 2.0);
  EXPECT_EQ(back.read_double(), 3.0);
  EXPECT_EQ(back.read_ulong(), 1u);
  EXPECT_EQ(back.read_ulong(), 2u);
  String_var q = back.read_string();
  EXPECT_STREQ(q.in(), "q");
  for (int i = 0; i < 12; ++i) EXPECT_EQ(back.read_double(), 0.5);
  String_var id = back.read_string();
  // The nil reference is an empty id string followed by a count of zero profiles.
  EXPECT_EQ(back.read_ulong(), 0u);
  EXPECT_EQ(back.remaining(), 0u);

  // Written twice, the octets are identical (a copy of the Any too).
  Any copy = a;
  IT_OutStream again;
  copy.it_write_value(again);
  // Identical octets show that writing does not use up or alter the stored value, and that a
  // copied Any holds the same content as its source.
  EXPECT_EQ(Bytes(again.data(), again.data() + again.size()), Bytes(out.data(), out.data() + out.size()));
}

TEST(Any, UnionWithNoMatchingBranchHoldsNoValue) {
  const Bytes b = {0, 0, 0, 9};  // discriminator 9: no branch
  IT_InStream in(b.data(), b.size(), false);
  Any a;
  a.it_read_value(in, &tc_value);
  // The four octets of the discriminator are the whole value, so a read that expected a branch
  // after them would fail.
  EXPECT_EQ(in.remaining(), 0u);
}

TEST(Any, HostileValuesAreMarshal) {
  // A count of 0xFFFFFFFF with four octets behind it has to be refused before it is used to size
  // any storage.
  const Bytes huge_seq = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
  IT_InStream in(huge_seq.data(), huge_seq.size(), true);
  Any a;
  EXPECT_THROW(a.it_read_value(in, &tc_point_seq), MARSHAL);

  // The count 5 exceeds the bound of 4 in tc_bounded.
  const Bytes over_bound = {5, 0, 0, 0, 0, 0, 0, 0};
  IT_InStream in2(over_bound.data(), over_bound.size(), true);
  EXPECT_THROW(a.it_read_value(in2, &tc_bounded), MARSHAL);

  // An any that holds an any that holds an any ... past the depth limit.
  Bytes nested;
  // Each round adds one more any, given by its kind alone; the octets after the loop close the
  // chain with a long of value 1. The encoding is well formed, so depth is the reason for refusing
  // it.
  for (int i = 0; i < 200; ++i) nested.insert(nested.end(), {11, 0, 0, 0});
  nested.insert(nested.end(), {3, 0, 0, 0, 1, 0, 0, 0});
  IT_InStream in3(nested.data(), nested.size(), true);
  EXPECT_THROW(in3.read_any(a), MARSHAL);
}

struct Counted : IT_Streamable {
  Long v = 0;
  void read(IT_InStream& in) override { v = in.read_long(); }
  void write(IT_OutStream& out) const override { out.write_long(v); }
  // Returns a new object that the caller owns. Copying an Any relies on this to give the copy its
  // own streamable.
  IT_Streamable* clone(TypeCode_ptr) const override { auto* c = new Counted; c->v = v; return c; }
  TypeCode_ptr get_type_nc() const override { return &tc_color; }
};

TEST(Any, HoldsAStreamable) {
  auto* s = new Counted;
  s->v = 1;
  Any a;
  // The Any now owns s, so the test must not delete it while it is held there.
  a.it_set_streamable(s);
  EXPECT_EQ(a.it_get_streamable(), s);
  Any b = a;
  EXPECT_NE(b.it_get_streamable(), s);
  IT_OutStream out;
  b.it_write_value(out);
  // The size is that of the one long Counted writes; it_write_value adds no type code.
  EXPECT_EQ(out.size(), 4u);
  // Taking the streamable moves ownership back to the test and leaves the Any without one, which
  // is why the delete below does not free it twice.
  IT_Streamable* taken = a.it_take_streamable();
  EXPECT_EQ(taken, s);
  EXPECT_EQ(a.it_get_streamable(), nullptr);
  delete taken;
}

}  // namespace
