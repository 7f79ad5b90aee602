// Golden CDR octets of the core types, one table: each value is written through its
// generated marshalling class, compared octet by octet, and read back equal.
#include "ZP_CallbackInterface_proxy.hh"
#include "ZP_ErrorCodes_proxy.hh"
#include "ZP_Foundation_proxy.hh"
#include "wire.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <functional>
#include <string>

using zptest::hex;
using zptest::Octets;
using zptest::to_hex;

namespace {

// Pins the wire form of the API's core types and the shape of their type codes. Each entry made by
// cases() pairs a writer with golden hex text and a reader, and the first test runs them all; a
// second test covers a bounded sequence that is too long, and a third checks type codes and status
// numbers. The golden text and doubles() both hold little-endian octets, and the readers are told
// so by the `true` given to their streams, so a big-endian host has to stop at this assertion.
static_assert(std::endian::native == std::endian::little, "golden octets are little-endian");

// Copies each double's octets as they lie in memory, so 1 becomes 00 00 00 00 00 00 f0 3f. No
// alignment padding is added: a caller that joins the result to other golden text must write the
// padding itself, as the ZP_UVPointMesh case does.
std::string doubles(std::initializer_list<double> v) {
  Octets o;
  for (double d : v) {
    std::uint8_t b[8];
    std::memcpy(b, &d, 8);
    o.insert(o.end(), b, b + 8);
  }
  return to_hex(o);
}

// A struct type this program does not know, inside an any: tk_struct "IDL:Unknown:1.0"
// with one long member "a", then the value 42.
const char* kUnknownStructAny =
    "0f000000 34000000"                                       // tk_struct, encapsulation length 52
    "01000000 10000000 49444c3a 556e6b6e 6f776e3a 312e3000"   // byte order, "IDL:Unknown:1.0"
    "08000000 556e6b6e 6f776e00"                              // "Unknown"
    "01000000 02000000 61000000 03000000"                     // 1 member: "a", tk_long
    "2a000000";                                               // 42

// One row of the golden table. `read_back` is given the octets parsed from `expected`, not those
// `write` made, so an encoder and a decoder that share the same mistake cannot agree with each
// other unnoticed.
struct Case {
  const char* name;
  std::function<Octets()> write;
  std::string expected;
  std::function<void(const Octets&)> read_back;
};

std::vector<Case> cases() {
  std::vector<Case> c;
  c.push_back({"ZP_Transform: 4 rows of 3 doubles, no length",
               [] {
                 ZP_Transform t{};
                 // The first and the last element are set: t[3][2] is double 3*3+2 = 11 of twelve,
                 // so rows and columns written in the wrong order would move it.
                 t[0][0] = 1;
                 t[3][2] = 2;
                 CORBA::IT_OutStream out(zptest::orb());
                 IT_Gen_ZP_TransformStreamable(t).write(out);
                 return Octets(out.data(), out.data() + out.size());
               },
               doubles({1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}),
               [](const Octets& o) {
                 CORBA::IT_InStream in(o.data(), o.size(), true, zptest::orb());
                 ZP_Transform_slice* t = nullptr;
                 // An array has no struct to return, so the reader is given the address of a null
                 // slice pointer and sets it to an array it allocates. The _var on the next line
                 // takes ownership of that array, while `t` stays usable as a plain pointer.
                 IT_Gen_ZP_TransformStreamable(&t).read(in);
                 ZP_Transform_var hold = t;
                 EXPECT_EQ(t[0][0], 1);
                 EXPECT_EQ(t[3][2], 2);
               }});
  // 1.0f is 0000803f and -2.0f is 000000c0; the 12 * 8 zero digits between them are the twelve
  // untouched floats, which makes 56 octets in all.
  c.push_back({"ZP_BoundingBox: fourteen floats",
               [] {
                 ZP_BoundingBox b{};
                 b.xmin = 1;
                 b.xnynzmax = -2;
                 return zptest::write<IT_Gen_ZP_BoundingBoxStreamable>(b);
               },
               "0000803f" + std::string(12 * 8, '0') + " 000000c0",
               [](const Octets& o) {
                 ZP_BoundingBox_var b = zptest::read_new<IT_Gen_ZP_BoundingBoxStreamable, ZP_BoundingBox>(o);
                 EXPECT_EQ(b->xmin, 1.0f);
                 EXPECT_EQ(b->xnynzmax, -2.0f);
               }});
  // Read in groups of four octets: event 19 (13 hex), string length 2 counting the NUL, "x" with
  // its NUL and two octets of padding, type code kind 4 (tk_ushort), the value 7 with two octets
  // of padding, then id 5. The padding after the short is there because the id is aligned to four.
  c.push_back({"ZP_EventData with an any holding an unsigned short",
               [] {
                 ZP_EventData e;
                 e.event = ZPE_CommandCompleted;
                 e.eventDetailString = "x";
                 e.anyData <<= static_cast<CORBA::UShort>(7);
                 e.id = 5;
                 return zptest::write<IT_Gen_ZP_EventDataStreamable>(e);
               },
               "13000000 02000000 78000000 04000000 07000000 05000000",
               [](const Octets& o) {
                 ZP_EventData_var e = zptest::read_new<IT_Gen_ZP_EventDataStreamable, ZP_EventData>(o);
                 EXPECT_EQ(e->event, ZPE_CommandCompleted);
                 EXPECT_STREQ(e->eventDetailString, "x");
                 CORBA::UShort us = 0;
                 EXPECT_TRUE(e->anyData >>= us);
                 EXPECT_EQ(us, 7);
                 EXPECT_EQ(e->id, 5u);
               }});
  c.push_back({"ZP_EventData with an any holding an unknown struct, written back unchanged",
               [] {
                 // Decode it from the wire first: the program has no class for it.
                 Octets o = hex(std::string("1a000000 01000000 00000000") + kUnknownStructAny + "09000000");
                 // The any has to keep the type code and the value as they arrived, since no
                 // generated class could rebuild them. The id 9 behind the any shows that the
                 // reader found the end of a value it knows only through its type code.
                 ZP_EventData_var e = zptest::read_new<IT_Gen_ZP_EventDataStreamable, ZP_EventData>(o);
                 return zptest::write<IT_Gen_ZP_EventDataStreamable>(*e);
               },
               std::string("1a000000 01000000 00000000") + kUnknownStructAny + "09000000",
               [](const Octets& o) {
                 ZP_EventData_var e = zptest::read_new<IT_Gen_ZP_EventDataStreamable, ZP_EventData>(o);
                 EXPECT_EQ(e->event, ZPE_RemoteJobCompleted);
                 EXPECT_STREQ(e->eventDetailString, "");
                 CORBA::TypeCode_var tc = e->anyData.type();
                 EXPECT_EQ(tc->kind(), CORBA::tk_struct);
                 EXPECT_STREQ(tc->id(), "IDL:Unknown:1.0");
                 EXPECT_EQ(e->id, 9u);
               }});
  // The second detail string is never set and still travels as an empty string: length 1 and a
  // NUL. Nothing follows that NUL, because padding is written only ahead of a value that needs
  // alignment.
  c.push_back({"ZP_EventInfoSequence",
               [] {
                 ZP_EventInfoSequence s;
                 s.length(2);
                 s[0].event = ZPE_ServerExiting;
                 s[0].eventDetailString = "a";
                 s[1].event = ZPE_LockChanged;
                 return zptest::write<IT_Gen_ZP_EventInfoSequenceStreamable>(s);
               },
               "02000000 01000000 02000000 61000000 1b000000 01000000 00",
               [](const Octets& o) {
                 ZP_EventInfoSequence_var s =
                     zptest::read_new<IT_Gen_ZP_EventInfoSequenceStreamable, ZP_EventInfoSequence>(o);
                 ASSERT_EQ(s->length(), 2u);
                 EXPECT_STREQ((*s)[0].eventDetailString, "a");
                 EXPECT_EQ((*s)[1].event, ZPE_LockChanged);
                 EXPECT_STREQ((*s)[1].eventDetailString, "");
               }});
  // `number` is left unset between two filled members, so its length 1, NUL and three octets of
  // padding must appear in its place. A member skipped or swapped would shift "A" at the end.
  c.push_back({"struct of strings (ZP_CopyItemInfo)",
               [] {
                 ZP_CopyItemInfo i;
                 i.itemType = "P";
                 i.name = "bolt";
                 i.version = "A";
                 return zptest::write<IT_Gen_ZP_CopyItemInfoStreamable>(i);
               },
               "02000000 50000000 05000000 626f6c74 00000000 01000000 00000000 02000000 4100",
               [](const Octets& o) {
                 ZP_CopyItemInfo_var i = zptest::read_new<IT_Gen_ZP_CopyItemInfoStreamable, ZP_CopyItemInfo>(o);
                 EXPECT_STREQ(i->name, "bolt");
                 EXPECT_STREQ(i->number, "");
                 EXPECT_STREQ(i->version, "A");
               }});
  // An empty inner sequence comes first: outer count 2, inner count 0, inner count 1, then four
  // octets of padding, because the doubles must start at a multiple of eight (offset 16).
  c.push_back({"nested sequences (ZP_UVPointMesh)",
               [] {
                 ZP_UVPointMesh m;
                 m.length(2);
                 m[1].length(1);
                 m[1][0].u = 1;
                 return zptest::write<IT_Gen_ZP_UVPointMeshStreamable>(m);
               },
               "02000000 00000000 01000000 00000000" + doubles({1, 0}),
               [](const Octets& o) {
                 ZP_UVPointMesh_var m = zptest::read_new<IT_Gen_ZP_UVPointMeshStreamable, ZP_UVPointMesh>(o);
                 ASSERT_EQ(m->length(), 2u);
                 EXPECT_EQ((*m)[0].length(), 0u);
                 EXPECT_EQ((*m)[1][0].u, 1);
               }});
  // The array members lie inline without counts, and with nothing but doubles there is no padding.
  // The values set mark the first double, the end of momentOfInertia and the very last double, so
  // a wrong array size or member order shows up.
  c.push_back({"struct with array members (ZP_PartProperties)",
               [] {
                 ZP_PartProperties p{};
                 p.volume = 1;
                 p.momentOfInertia[8] = 2;
                 p.principalAxes[2].k = 1;
                 return zptest::write<IT_Gen_ZP_PartPropertiesStreamable>(p);
               },
               doubles({1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
               [](const Octets& o) {
                 ZP_PartProperties_var p = zptest::read_new<IT_Gen_ZP_PartPropertiesStreamable, ZP_PartProperties>(o);
                 EXPECT_EQ(p->momentOfInertia[8], 2);
                 EXPECT_EQ(p->principalAxes[2].k, 1);
               }});
  return c;
}

TEST(CoreCdr, GoldenOctetsAndReadBack) {
  // The checks in the loop don't end the test, so one bad case leaves the others running, and
  // SCOPED_TRACE names the case in each failure. A fatal assertion inside a reader returns from
  // that lambda only.
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    Octets expected = hex(c.expected);
    // The expected text goes through hex() and back through to_hex(), so the blanks that group it
    // for the eye don't count in the comparison.
    EXPECT_EQ(to_hex(c.write()), to_hex(expected));
    c.read_back(expected);
  }
}

TEST(CoreCdr, BoundedSequenceOverItsBound) {
  // Five elements are announced for a type bounded at four. The octets are whole, so the refusal
  // has to come from the bound and is BAD_PARAM, not the MARSHAL of a truncated stream.
  Octets o = hex("05000000" + doubles({1, 2, 3, 4, 5}));
  CORBA::IT_InStream in(o.data(), o.size(), true, zptest::orb());
  ZP_DoubleFourSequence* s = nullptr;
  try {
    IT_Gen_ZP_DoubleFourSequenceStreamable(&s).read(in);
    FAIL() << "no exception";
  } catch (const CORBA::BAD_PARAM& e) {
    EXPECT_EQ(e.minor(), 0u);
    EXPECT_EQ(e.completed(), CORBA::COMPLETED_YES);
  }
  // A refused read leaves the caller's pointer null, so there is no half-filled sequence to
  // release.
  EXPECT_EQ(s, nullptr);
}

TEST(CoreTypeCodes, ShapesAndIds) {
  EXPECT_EQ(_tc_ZP_Transform->kind(), CORBA::tk_alias);
  // The alias is peeled one layer at a time: ZP_Transform, then an array of 4, then an array of 3,
  // then double. Each content_type() call removes just one layer.
  CORBA::TypeCode_ptr a = _tc_ZP_Transform->content_type();
  EXPECT_EQ(a->kind(), CORBA::tk_array);
  EXPECT_EQ(a->length(), 4u);
  EXPECT_EQ(a->content_type()->length(), 3u);
  EXPECT_EQ(a->content_type()->content_type(), CORBA::_tc_double);
  // For a sequence type code, length() is the bound; this is the 4 that the five elements of the
  // test above exceed.
  EXPECT_EQ(_tc_ZP_DoubleFourSequence->content_type()->length(), 4u);
  EXPECT_STREQ(_tc_ZP_EventData->id(), "IDL:ZP_EventData:1.0");
  // Member indexes start at 0, so 2 is the any, after the event and its detail string.
  EXPECT_EQ(_tc_ZP_EventData->member_type(2), CORBA::_tc_any);
  EXPECT_STREQ(ZP_CallbackInterface::_it_fw_type_id, "IDL:ZP_CallbackInterface:1.0");

  // The interface that numbers the API's status codes exists as a type only.
  EXPECT_EQ(_tc_ZP_ErrorCodes->kind(), CORBA::tk_objref);
  EXPECT_STREQ(_tc_ZP_ErrorCodes->id(), "IDL:ZP_ErrorCodes:1.0");
  EXPECT_STREQ(_tc_ZP_ErrorCodes->name(), "ZP_ErrorCodes");
  EXPECT_STREQ(ZP_ErrorCodes::_it_fw_type_id, "IDL:ZP_ErrorCodes:1.0");
  // The runtime's ZP_RESULT_ codes are defined from these constants, so a renumbering here would
  // change what its callers get back.
  EXPECT_EQ(ZP_ErrorCodes::ZP_SYSTEM_EXCEPTION, 66601);
  EXPECT_EQ(ZP_ErrorCodes::ZP_SERVER_EXITING, 66618);
}

}  // namespace
