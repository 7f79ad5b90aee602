// Generated marshalling of the fixture IDL: exact octets for representative values, reading
// them back, and the hostile cases (bounds, counts, unknown discriminators, truncation).
#include "GenFixture_proxy.hh"
#include "wire.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <functional>

using zptest::hex;
using zptest::Octets;
using zptest::to_hex;

namespace {

// Writers emit the host's byte order and the golden cases are compared octet by octet, so on a
// big-endian host they would fail.
static_assert(std::endian::native == std::endian::little, "golden octets are little-endian");

// IEEE 754 doubles with the low octet first: 1.0 is 3ff0000000000000, so it is stored as
// 000000000000f03f.
const char* kOne = "000000000000f03f";
const char* kTwo = "0000000000000040";
const char* kThree = "0000000000000840";

// One value in both directions. read_back gets the octets of expected, not those that write
// produced, so a mistake made alike in the writer and the reader still shows.
struct GoldenCase {
  const char* name;
  std::function<Octets()> write;
  // Hex text in which spaces merely group the fields; hex() and to_hex() bring both sides to one
  // form before they are compared.
  std::string expected;
  std::function<void(const Octets&)> read_back;  // checks the value read from `expected`
};

FX_Point point(double x, double y, double z) { return FX_Point{x, y, z}; }

// The layouts follow CDR: a primitive is aligned to its own size, counted from the start of the
// message; a string is a count that includes its NUL, then the characters; a sequence is a count,
// then the elements. A new case has to spell out the padding octets too, as they are compared like
// the rest.
std::vector<GoldenCase> golden_cases() {
  std::vector<GoldenCase> c;
  c.push_back({"struct of doubles",
               [] { return zptest::write<IT_Gen_FX_PointStreamable>(point(1, 2, 3)); },
               std::string(kOne) + kTwo + kThree,
               [](const Octets& o) {
                 FX_Point_var p = zptest::read_new<IT_Gen_FX_PointStreamable, FX_Point>(o);
                 EXPECT_EQ(p->x, 1);
                 EXPECT_EQ(p->z, 3);
               }});
  // "ab" is count 3, then 61 62 00 and one octet of padding up to the next count. The member last
  // is left unset and travels as an empty string: count 1, a NUL and three octets of padding. One
  // element follows, "x" with count 2, and nothing pads the end.
  c.push_back({"struct of strings",
               [] {
                 FX_Names n;
                 n.first = "ab";
                 n.others.length(1);
                 n.others[0] = "x";
                 return zptest::write<IT_Gen_FX_NamesStreamable>(n);
               },
               "03000000 61620000 01000000 00000000 01000000 02000000 7800",
               [](const Octets& o) {
                 FX_Names_var n = zptest::read_new<IT_Gen_FX_NamesStreamable, FX_Names>(o);
                 EXPECT_STREQ(n->first, "ab");
                 EXPECT_STREQ(n->last, "");
                 ASSERT_EQ(n->others.length(), 1u);
                 EXPECT_STREQ(n->others[0], "x");
               }});
  // The setter selects the branch as well as storing the value, so the discriminator 0 (FX_Red)
  // goes out first without being set by hand.
  c.push_back({"union, long branch",
               [] {
                 FX_Value v;
                 v.number(7);
                 return zptest::write<IT_Gen_FX_ValueStreamable>(v);
               },
               "00000000 07000000",
               [](const Octets& o) {
                 FX_Value_var v = zptest::read_new<IT_Gen_FX_ValueStreamable, FX_Value>(o);
                 EXPECT_EQ(v->_d(), FX_Red);
                 EXPECT_EQ(v->number(), 7);
               }});
  c.push_back({"union, string branch",
               [] {
                 FX_Value v;
                 v.text("hi");
                 return zptest::write<IT_Gen_FX_ValueStreamable>(v);
               },
               "01000000 03000000 686900",
               [](const Octets& o) {
                 FX_Value_var v = zptest::read_new<IT_Gen_FX_ValueStreamable, FX_Value>(o);
                 EXPECT_EQ(v->_d(), FX_Green);
                 EXPECT_STREQ(v->text(), "hi");
               }});
  // The discriminator takes octets 0 to 3 and a double must start at a multiple of 8, so four
  // octets of padding come before the first coordinate.
  c.push_back({"union, struct branch (aligned)",
               [] {
                 FX_Value v;
                 v.point(point(1, 2, 3));
                 return zptest::write<IT_Gen_FX_ValueStreamable>(v);
               },
               std::string("02000000 00000000") + kOne + kTwo + kThree,
               [](const Octets& o) {
                 FX_Value_var v = zptest::read_new<IT_Gen_FX_ValueStreamable, FX_Value>(o);
                 EXPECT_EQ(v->point().y, 2);
               }});
  c.push_back({"union, discriminator that selects no branch",
               [] {
                 // Every enumerator is a label: only a peer can send such a value.
                 FX_Value_var v = zptest::read_new<IT_Gen_FX_ValueStreamable, FX_Value>(hex("03000000"));
                 // Nothing follows the discriminator when no branch is active, so the value goes
                 // out as it came in, in four octets.
                 return zptest::write<IT_Gen_FX_ValueStreamable>(*v);
               },
               "03000000",
               [](const Octets& o) {
                 FX_Value_var v = zptest::read_new<IT_Gen_FX_ValueStreamable, FX_Value>(o);
                 EXPECT_EQ(static_cast<CORBA::ULong>(v->_d()), 3u);
                 // -1 stands for no active branch; an accessor then throws instead of handing out
                 // a value that was not read.
                 EXPECT_EQ(v->_it_active(), -1);
                 EXPECT_THROW(v->number(), CORBA::BAD_PARAM);
               }});
  // With each enumerator naming a branch, a fresh union cannot be without one: it starts as FX_Red
  // with number 0, and both are written.
  c.push_back({"union, never set (enum discriminator: every value is a label)",
               [] { return zptest::write<IT_Gen_FX_ValueStreamable>(FX_Value()); },
               "00000000 00000000",
               [](const Octets& o) {
                 FX_Value_var v = zptest::read_new<IT_Gen_FX_ValueStreamable, FX_Value>(o);
                 EXPECT_EQ(v->number(), 0);
               }});
  // A boolean discriminator is a single octet. The three zeros after 01 are padding that brings
  // the long to offset 4.
  c.push_back({"boolean union, TRUE branch",
               [] {
                 FX_Flag f;
                 f.on(5);
                 return zptest::write<IT_Gen_FX_FlagStreamable>(f);
               },
               "01000000 05000000",
               [](const Octets& o) {
                 FX_Flag_var f = zptest::read_new<IT_Gen_FX_FlagStreamable, FX_Flag>(o);
                 EXPECT_TRUE(f->_d());
                 EXPECT_EQ(f->on(), 5);
               }});
  // FALSE is no label here and there is no default branch, so the message is the one discriminator
  // octet.
  c.push_back({"boolean union, never set: FALSE selects no branch",
               [] { return zptest::write<IT_Gen_FX_FlagStreamable>(FX_Flag()); },
               "00",
               [](const Octets& o) {
                 FX_Flag_var f = zptest::read_new<IT_Gen_FX_FlagStreamable, FX_Flag>(o);
                 EXPECT_FALSE(f->_d());
                 EXPECT_EQ(f->_it_active(), -1);
               }});
  c.push_back({"long union, second label of a branch",
               [] {
                 FX_Numbered n;
                 // The setter comes first because it picks a label itself; _d(2) then moves to the
                 // other label of the same branch and keeps the string.
                 n.small("s");
                 n._d(2);
                 return zptest::write<IT_Gen_FX_NumberedStreamable>(n);
               },
               "02000000 02000000 7300",
               [](const Octets& o) {
                 FX_Numbered_var n = zptest::read_new<IT_Gen_FX_NumberedStreamable, FX_Numbered>(o);
                 EXPECT_EQ(n->_d(), 2);
                 EXPECT_STREQ(n->small(), "s");
               }});
  c.push_back({"long union, default branch",
               [] {
                 FX_Numbered n;
                 // 7 is no label of the union, so _d(7) stays within the default branch that
                 // other() selected.
                 n.other(9);
                 n._d(7);
                 return zptest::write<IT_Gen_FX_NumberedStreamable>(n);
               },
               "07000000 09000000",
               [](const Octets& o) {
                 FX_Numbered_var n = zptest::read_new<IT_Gen_FX_NumberedStreamable, FX_Numbered>(o);
                 EXPECT_EQ(n->_d(), 7);
                 EXPECT_EQ(n->other(), 9);
               }});
  // The outer count 2 is followed by the first inner sequence (count 2, then 1 and 2) and by the
  // count 0 of the second, which was left empty.
  c.push_back({"nested sequences",
               [] {
                 FX_LongSeqSeq s;
                 s.length(2);
                 s[0].length(2);
                 s[0][0] = 1;
                 s[0][1] = 2;
                 return zptest::write<IT_Gen_FX_LongSeqSeqStreamable>(s);
               },
               "02000000 02000000 01000000 02000000 00000000",
               [](const Octets& o) {
                 FX_LongSeqSeq_var s = zptest::read_new<IT_Gen_FX_LongSeqSeqStreamable, FX_LongSeqSeq>(o);
                 ASSERT_EQ(s->length(), 2u);
                 EXPECT_EQ((*s)[0][1], 2);
                 EXPECT_EQ((*s)[1].length(), 0u);
               }});
  // Four elements are still allowed. The count needs four octets of padding before the doubles,
  // and the three elements that were not assigned travel as zeros.
  c.push_back({"bounded sequence at its bound",
               [] {
                 FX_DoubleFour s;
                 s.length(4);
                 s[3] = 1;
                 return zptest::write<IT_Gen_FX_DoubleFourStreamable>(s);
               },
               std::string("04000000 00000000") + "0000000000000000 0000000000000000 0000000000000000" + kOne,
               [](const Octets& o) {
                 FX_DoubleFour_var s = zptest::read_new<IT_Gen_FX_DoubleFourStreamable, FX_DoubleFour>(o);
                 EXPECT_EQ(s->length(), 4u);
                 EXPECT_EQ(s->maximum(), 4u);
                 EXPECT_EQ((*s)[3], 1);
               }});
  // 77 is 4d in hex and matches no enumerator. It is neither refused nor replaced, so a value from
  // a peer with a larger enumeration survives.
  c.push_back({"enum value outside the enumeration is kept",
               [] {
                 FX_Colour v = static_cast<FX_Colour>(77);
                 return zptest::write<IT_Gen_FX_ColourStreamable>(v);
               },
               "4d000000",
               [](const Octets& o) {
                 FX_Colour* v = zptest::read_new<IT_Gen_FX_ColourStreamable, FX_Colour>(o);
                 EXPECT_EQ(static_cast<CORBA::ULong>(*v), 77u);
                 // The plain enum is held by a raw pointer here, not by a _var, so the test frees
                 // it itself.
                 delete v;
               }});
  return c;
}

TEST(GeneratedMarshalling, GoldenOctetsAndReadBack) {
  for (const GoldenCase& c : golden_cases()) {
    SCOPED_TRACE(c.name);
    Octets expected = hex(c.expected);
    // Comparing hex text instead of octet vectors makes a failure show the layout. The trace names
    // the case, and a mismatch does not stop the later ones.
    EXPECT_EQ(to_hex(c.write()), to_hex(expected));
    c.read_back(expected);
  }
}

TEST(GeneratedMarshalling, ArraysTravelRowMajorWithoutLength) {
  FX_Matrix m;
  // Each element holds its own position in row-major order, from 0 to 11, so a swapped row and
  // column would show.
  for (int r = 0; r < 4; ++r)
    for (int k = 0; k < 3; ++k) m[r][k] = r * 3 + k;
  CORBA::IT_OutStream out(zptest::orb());
  IT_Gen_FX_MatrixStreamable(m).write(out);
  // 4 x 3 doubles of 8 octets are 96, which leaves no room for a count. The last element therefore
  // starts at 11 x 8 = 88.
  ASSERT_EQ(out.size(), 96u);
  double eleventh;
  std::memcpy(&eleventh, out.data() + 88, 8);
  EXPECT_EQ(eleventh, 11);

  CORBA::IT_InStream in(out.data(), out.size(), true, zptest::orb());
  FX_Matrix_slice* back = nullptr;
  // Writing takes the array, while reading takes the address of a slice pointer; a null one makes
  // the reader allocate the array.
  IT_Gen_FX_MatrixStreamable(&back).read(in);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back[2][1], 7);
  // An array allocated by the reader goes back through its own free function, not through delete.
  FX_Matrix_free(back);
}

TEST(GeneratedMarshalling, BigEndianInputIsSwapped) {
  // The last argument says that the input is not little-endian. The octets are those of 1, 2 and 3
  // with the high octet first.
  FX_Point_var p = zptest::read_new<IT_Gen_FX_PointStreamable, FX_Point>(
      hex("3ff0000000000000 4000000000000000 4008000000000000"), false);
  EXPECT_EQ(p->x, 1);
  EXPECT_EQ(p->y, 2);
  EXPECT_EQ(p->z, 3);
}

TEST(GeneratedMarshalling, BoundedSequenceOverItsBoundIsBadParamBeforeAllocation) {
  Octets o = hex("05000000");  // no elements follow: nothing may be read or allocated
  CORBA::IT_InStream in(o.data(), o.size(), true, zptest::orb());
  FX_DoubleFour target;
  target.length(1);
  target[0] = 9;
  // The slot already points to a value, unlike the null slots in other tests, so this shows what a
  // failed read does to an existing target.
  FX_DoubleFour* slot = &target;
  IT_Gen_FX_DoubleFourStreamable s(&slot);
  try {
    // The count 5 is over the bound of 4 and the message ends right after it. A reader that went
    // on to the elements first would run out of input and raise MARSHAL instead.
    s.read(in);
    FAIL() << "no exception";
  } catch (const CORBA::BAD_PARAM& e) {
    EXPECT_EQ(e.minor(), 0u);
    EXPECT_EQ(e.completed(), CORBA::COMPLETED_YES);
  }
  ASSERT_EQ(target.length(), 1u);  // the target keeps its previous contents
  EXPECT_EQ(target[0], 9);
}

// The count claims 2147483647 elements but no octet follows it. At 24 octets each, the points
// alone would need about 51 GB, so the count has to be held against the remaining input, not
// simply allocated.
TEST(GeneratedMarshalling, CountLargerThanTheMessageIsMarshal) {
  CORBA::ULong huge = 0x7fffffff;
  // The element kinds differ: a struct of fixed size, a struct with members of varying size, and a
  // string. In each case the slot stays null, so the caller has nothing to free.
  for (const char* what : {"points", "records", "strings"}) {
    SCOPED_TRACE(what);
    Octets o(4);
    std::memcpy(o.data(), &huge, 4);
    CORBA::IT_InStream in(o.data(), o.size(), true, zptest::orb());
    if (std::string(what) == "points") {
      FX_PointSequence* v = nullptr;
      EXPECT_THROW(IT_Gen_FX_PointSequenceStreamable(&v).read(in), CORBA::MARSHAL);
      EXPECT_EQ(v, nullptr);
    } else if (std::string(what) == "records") {
      FX_RecordSequence* v = nullptr;
      EXPECT_THROW(IT_Gen_FX_RecordSequenceStreamable(&v).read(in), CORBA::MARSHAL);
      EXPECT_EQ(v, nullptr);
    } else {
      FX_Strings* v = nullptr;
      EXPECT_THROW(IT_Gen_FX_StringsStreamable(&v).read(in), CORBA::MARSHAL);
      EXPECT_EQ(v, nullptr);
    }
  }
}

// Every truncation of a valid record sequence fails with MARSHAL and (under the sanitizer
// build) leaks nothing.
TEST(GeneratedMarshalling, TruncatedInputLeaksNothing) {
  // The record is filled with strings, an array, an Any, a union and nested sequences, so that the
  // cuts below fall inside each kind of member.
  FX_RecordSequence seq;
  seq.length(2);
  for (CORBA::ULong i = 0; i < 2; ++i) {
    FX_Record& r = seq[i];
    r.code = 5;
    r.label = "label";
    r.weights[1] = 0.5;
    // The cast makes the Any hold an unsigned short, the type that is extracted again below; a
    // bare 3 is an int.
    r.extra <<= static_cast<CORBA::UShort>(3);
    r.value.text("branch");
    r.grid.length(1);
    r.grid[0].length(2);
  }
  Octets full = zptest::write<IT_Gen_FX_RecordSequenceStreamable>(seq);
  {
    // The whole message must read back first: if it did not, the failures of the shortened ones
    // would prove nothing.
    FX_RecordSequence_var back = zptest::read_new<IT_Gen_FX_RecordSequenceStreamable, FX_RecordSequence>(full);
    ASSERT_EQ(back->length(), 2u);
    EXPECT_STREQ((*back)[1].label, "label");
    EXPECT_STREQ((*back)[1].value.text(), "branch");
    CORBA::UShort us = 0;
    EXPECT_TRUE((*back)[1].extra >>= us);
    EXPECT_EQ(us, 3);
    EXPECT_EQ((*back)[0].owner.in(), nullptr);
  }
  // Lengths run from 0 to one octet less than the full message, which itself is valid.
  for (std::size_t n = 0; n < full.size(); ++n) {
    Octets part(full.begin(), full.begin() + static_cast<long>(n));
    CORBA::IT_InStream in(part.data(), part.size(), true, zptest::orb());
    FX_RecordSequence* v = nullptr;
    EXPECT_THROW(IT_Gen_FX_RecordSequenceStreamable(&v).read(in), CORBA::MARSHAL) << "cut at " << n;
    // A partly read sequence is not handed out, so freeing it is the reader's task and not the
    // caller's.
    EXPECT_EQ(v, nullptr);
  }
}

// A reference can only be written or read with a broker: the marshalling object's own,
// the held reference's, or the stream's. With none of them there is MARSHAL with the
// static layer's own minor code, and nothing is touched.
TEST(GeneratedMarshalling, ReferenceWithoutAnyBrokerIsMarshal) {
  struct Local : CORBA::Object {};  // a reference without a broker of its own
  // Runs one operation and checks the exception's minor code and completion status. ADD_FAILURE
  // reports a missing exception without leaving the lambda, and what tells the calls apart.
  auto expect_no_orb = [](auto&& run, const char* what) {
    try {
      run();
      ADD_FAILURE() << what << ": no exception";
    } catch (const CORBA::MARSHAL& e) {
      EXPECT_EQ(e.minor(), 0x49540112u) << what;
      EXPECT_EQ(e.completed(), CORBA::COMPLETED_NO) << what;
    }
  };
  FX_Thing_ptr nil = nullptr;
  // Even a nil reference needs a broker, although its octets hold nothing that depends on one.
  expect_no_orb([&] {
    CORBA::IT_OutStream out(nullptr);
    IT_Gen_FX_ThingStreamable(&nil).write(out);
  }, "writing nil");
  Local* local = new Local;
  FX_Thing_var thing = _it_objref_from_object(static_cast<FX_Thing*>(nullptr), local);
  // From here on thing keeps the object alive, so the reference held since new is given up.
  local->_remove_ref();
  FX_Thing_ptr held = thing.in();
  expect_no_orb([&] {
    CORBA::IT_OutStream out(nullptr);
    IT_Gen_FX_ThingStreamable(&held).write(out);
  }, "writing a reference with no broker");
  // A nil reference on the wire: an empty type id (count 1, a NUL and three octets of padding),
  // then a profile count of 0.
  Octets nil_ior = hex("01000000 00000000 00000000");
  expect_no_orb([&] {
    CORBA::IT_InStream in(nil_ior.data(), nil_ior.size(), true, nullptr);
    IT_Gen_FX_ThingStreamable(&held).read(in);
  }, "reading");
  EXPECT_EQ(held, thing.in()) << "a failed read leaves the caller's reference alone";
  // Any one broker is enough.
  CORBA::IT_OutStream out(zptest::orb());
  // The same nil pointer that failed above is written once the stream has a broker, and gives the
  // octets of nil_ior.
  IT_Gen_FX_ThingStreamable(&nil).write(out);
  EXPECT_EQ(to_hex(Octets(out.data(), out.data() + out.size())), to_hex(nil_ior));
}

// A default-made struct has defined contents throughout: zeros, empty strings, the first
// enumerator and nil references, also inside arrays and nested structs. Elements gained by growing
// a sequence start the same way.
TEST(GeneratedValues, AreValueInitialised) {
  FX_Record r;
  EXPECT_EQ(r.code, 0);
  EXPECT_STREQ(r.label, "");
  EXPECT_EQ(r.colour, FX_Red);
  EXPECT_EQ(r.weights[2], 0);
  EXPECT_EQ(r.corners[1].z, 0);
  EXPECT_EQ(r.owner.in(), nullptr);
  EXPECT_EQ(r.grid.length(), 0u);
  FX_PointSequence s;
  s.length(3);
  EXPECT_EQ(s[2].y, 0);
}

TEST(GeneratedValues, UnionDiscriminatorMayOnlyMoveWithinTheActiveBranch) {
  FX_Numbered n;
  n.small("a");
  n._d(2);  // another label of the same branch
  EXPECT_EQ(n._d(), 2);
  // 10 belongs to the branch big. The refused change leaves both the discriminator 2 and the
  // string in place.
  EXPECT_THROW(n._d(10), CORBA::BAD_PARAM);
  EXPECT_EQ(n._d(), 2);
  EXPECT_STREQ(n.small(), "a");
  // The copy has its own string: switching n to another branch afterwards does not disturb it.
  FX_Numbered copy(n);
  n.big(1.5);
  EXPECT_STREQ(copy.small(), "a");
  EXPECT_EQ(n.big(), 1.5);

  // A never-set union's discriminator is a label too: it may not name a branch nobody set,
  // nor a value of no branch.
  FX_Value fresh;
  EXPECT_THROW(fresh._d(FX_Green), CORBA::BAD_PARAM);
  EXPECT_THROW(fresh._d(static_cast<FX_Colour>(3)), CORBA::BAD_PARAM);
  // FX_Red is the label a fresh union already has, so this is accepted, and the octets equal those
  // of a union that was not touched.
  fresh._d(FX_Red);
  EXPECT_EQ(to_hex(zptest::write<IT_Gen_FX_ValueStreamable>(fresh)), to_hex(hex("00000000 00000000")));
  FX_Numbered numbered;
  EXPECT_THROW(numbered._d(10), CORBA::BAD_PARAM);
  EXPECT_THROW(numbered._d(7), CORBA::BAD_PARAM);  // the default branch is another branch
  numbered._d(2);
  EXPECT_EQ(numbered._d(), 2);
  // With no branch selected, any value goes.
  FX_Flag flag;
  // The fresh flag is FALSE with no active branch. Moving it to TRUE makes on the active branch
  // with value 0: 01, three octets of padding, then four zero octets.
  flag._d(true);
  EXPECT_EQ(to_hex(zptest::write<IT_Gen_FX_FlagStreamable>(flag)), to_hex(hex("01000000 00000000")));
}

TEST(GeneratedValues, SequencesCheckIndexAndBound) {
  FX_LongSeq s;
  s.length(2);
  // With length 2 the valid indexes are 0 and 1; indexing past the end throws and does not grow
  // the sequence.
  EXPECT_THROW(s[2], CORBA::BAD_PARAM);
  FX_DoubleFour b;
  // A bounded sequence accepts up to 4 elements, and maximum() gives that bound.
  EXPECT_THROW(b.length(5), CORBA::BAD_PARAM);
  b.length(4);
  EXPECT_EQ(b.maximum(), 4u);
  // The 5 is stored in an element that length(1) then drops, so it must not reappear when the
  // length is 2 again.
  s[1] = 5;
  s.length(1);
  s.length(2);
  EXPECT_EQ(s[1], 0);  // shrinking and growing again shows a default element
}

TEST(GeneratedValues, TypeCodesAreConstantTables) {
  EXPECT_EQ(_tc_FX_Point->kind(), CORBA::tk_struct);
  EXPECT_STREQ(_tc_FX_Point->id(), "IDL:FX_Point:1.0");
  EXPECT_EQ(_tc_FX_Point->member_count(), 3u);
  EXPECT_STREQ(_tc_FX_Point->member_name(2), "z");
  // Compared by address: the member's type is the library's own constant for double, not an equal
  // copy.
  EXPECT_EQ(_tc_FX_Point->member_type(2), CORBA::_tc_double);

  // A typedef has a type code of its own kind, an alias, and the sequence with its bound is one
  // content_type() further in.
  EXPECT_EQ(_tc_FX_DoubleFour->kind(), CORBA::tk_alias);
  EXPECT_EQ(_tc_FX_DoubleFour->content_type()->kind(), CORBA::tk_sequence);
  EXPECT_EQ(_tc_FX_DoubleFour->content_type()->length(), 4u);

  // A two-dimensional array is an array of arrays with the outer dimension first: 4 rows, each an
  // array of 3.
  CORBA::TypeCode_ptr m = _tc_FX_Matrix->content_type();
  EXPECT_EQ(m->kind(), CORBA::tk_array);
  EXPECT_EQ(m->length(), 4u);
  EXPECT_EQ(m->content_type()->kind(), CORBA::tk_array);
  EXPECT_EQ(m->content_type()->length(), 3u);

  EXPECT_STREQ(FX_Thing::_tc_Info->id(), "IDL:FX_Thing/Info:1.0");
  EXPECT_STREQ(FX_Thing::_tc_Info->name(), "Info");

  // One entry per label; the default branch is marked by index.
  EXPECT_EQ(_tc_FX_Numbered->kind(), CORBA::tk_union);
  // The union has three branches but four entries, because small appears once for each of its two
  // labels. Index 1 is its second label, 2, and the default comes last at index 3; a union without
  // a default gives -1.
  EXPECT_EQ(_tc_FX_Numbered->member_count(), 4u);
  EXPECT_EQ(_tc_FX_Numbered->member_label(1), 2);
  EXPECT_EQ(_tc_FX_Numbered->default_index(), 3);
  EXPECT_EQ(_tc_FX_Value->default_index(), -1);
  EXPECT_EQ(_tc_FX_Value->member_label(2), 2);
  // The label TRUE is reported as the number 1.
  EXPECT_EQ(_tc_FX_Flag->member_label(0), 1);

  EXPECT_STREQ(FX_Mod::_tc_Failed->id(), "IDL:FX_Mod/Failed:1.0");
  EXPECT_EQ(FX_Mod::_tc_Failed->kind(), CORBA::tk_except);
  EXPECT_STREQ(FX_Thing::_it_fw_type_id, "IDL:FX_Thing:1.0");
  EXPECT_EQ(FX_Answer, 42);
  EXPECT_STREQ(FX_Greeting, "hello");
}

TEST(GeneratedValues, EnumsGoIntoAnAnyUnderTheirOwnTypeCode) {
  CORBA::Any a;
  a <<= FX_Blue;
  EXPECT_TRUE(_tc_FX_Colour->equal(a.it_type_nc()));
  // The address of the held value is kept, to tell below whether the next insertion reuses that
  // object or makes a new one.
  const CORBA::IT_Streamable* held = a.it_get_streamable();
  ASSERT_NE(held, nullptr);
  // A second value of the same enum is taken in place.
  a <<= FX_Green;
  EXPECT_EQ(a.it_get_streamable(), held);
  FX_Colour c = FX_Red;
  EXPECT_TRUE(a >>= c);
  EXPECT_EQ(c, FX_Green);

  // Neither another enum nor the unsigned long an enum travels as.
  FX_Thing::Mode m = FX_Thing::M_On;
  // Extraction compares type codes, so another enum is refused even though both travel as four
  // octets, and the failed call leaves m as it was.
  EXPECT_FALSE(a >>= m);
  EXPECT_EQ(m, FX_Thing::M_On);
  CORBA::ULong u = 7;
  EXPECT_FALSE(a >>= u);
  CORBA::Any number;
  number <<= static_cast<CORBA::ULong>(1);
  // The reverse holds too: an unsigned long of 1 would fit FX_Green, yet it does not come out as a
  // colour.
  EXPECT_FALSE(number >>= c);

  // An enum nested in an interface, and a value of another type replaced by an enum.
  a <<= FX_Thing::M_On;
  EXPECT_TRUE(FX_Thing::_tc_Mode->equal(a.it_type_nc()));
  EXPECT_TRUE(a >>= m);
  EXPECT_EQ(m, FX_Thing::M_On);
  EXPECT_FALSE(a >>= c);

  // From the wire, held by its type code alone; a value outside the enumeration is kept.
  a <<= static_cast<FX_Colour>(77);
  CORBA::IT_OutStream out(zptest::orb());
  out.write_any(a);
  CORBA::IT_InStream in(out.data(), out.size(), true, zptest::orb());
  CORBA::Any back;
  in.read_any(back);
  // An Any read from a stream has no typed object yet, so there is no streamable to return. The
  // type code still decides what may be extracted: Mode is refused and Colour accepted.
  EXPECT_EQ(back.it_get_streamable(), nullptr);
  EXPECT_FALSE(back >>= m);
  EXPECT_TRUE(back >>= c);
  EXPECT_EQ(static_cast<CORBA::ULong>(c), 77u);
  // And copied, the copy still gives it.
  CORBA::Any copy(back);
  // Reset first, so that the 77 below has to come from the copy and not from the extraction
  // before.
  c = FX_Red;
  EXPECT_TRUE(copy >>= c);
  EXPECT_EQ(static_cast<CORBA::ULong>(c), 77u);
}

TEST(GeneratedValues, AnyHoldsACopyThroughItsMarshallingClass) {
  CORBA::Any a;
  FX_Point p = point(4, 5, 6);
  CORBA::IT_Cxx_insert<IT_Gen_FX_PointStreamable>(a, p);
  // Changing the source after the insertion shows that the Any took a copy: x is still 4 when
  // extracted.
  p.x = 0;
  // The pointer leads into the Any, which keeps ownership, so the test does not delete it.
  const FX_Point* held = CORBA::IT_Cxx_extract<IT_Gen_FX_PointStreamable, FX_Point>(a);
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->x, 4);
  CORBA::Any copy(a);
  const FX_Point* copied = CORBA::IT_Cxx_extract<IT_Gen_FX_PointStreamable, FX_Point>(copy);
  ASSERT_NE(copied, nullptr);
  // Copying an Any copies the value it holds, so the two pointers differ while the coordinates
  // agree.
  EXPECT_NE(copied, held);
  EXPECT_EQ(copied->z, 6);
  EXPECT_TRUE(_tc_FX_Point->equal(a.it_type_nc()));
}

}  // namespace
