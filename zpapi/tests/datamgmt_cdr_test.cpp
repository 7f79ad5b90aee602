// Golden octets of the data-management types: model file records, attribute values in
// every branch and with a discriminator no branch knows, and sequences of references
// whose elements arrive nil and non-nil.
#include "ZP_Project.hh"
#include "ZP_ProjectSequence.hh"
#include "ZP_TavAttribute.hh"
#include "cdr_golden.h"

namespace {

using namespace zpgolden;
using DataValue = ZP_TavAttribute::DataValue;
using DataValueS = ZP_TavAttribute::IT_Gen_DataValueStreamable;

TEST(DatamgmtCdr, ModelFileInfo) {
  ZP_Project::ModelFileInfo m;
  m.name = "m";
  m.fileName = "a.prt";
  m.state = "W";
  m.hostName = "h1";
  m.creatorInfo.by = "u";
  m.creatorInfo.date = "d";
  m.lastModifiedInfo.time = "t";
  m.locks.isInUse = true;
  m.locks.isSaveLocked = true;
  std::string expected =
      "02000000 6d00 0000 "            // name, pad to 8
      "01000000 00 000000 "            // description "", pad to 16
      "06000000 612e707274 00 0000 "   // fileName, pad to 28
      "02000000 5700 0000 "            // state, pad to 36
      "03000000 683100 00 "            // hostName, pad to 44
      "02000000 7500 0000 "            // creatorInfo.by, pad to 52
      "02000000 6400 0000 "            // creatorInfo.date, pad to 60
      "01000000 00 000000 "            // creatorInfo.time, pad to 68
      "01000000 00 000000 "            // lastModifiedInfo.by, pad to 76
      "01000000 00 000000 "            // lastModifiedInfo.date, pad to 84
      "02000000 7400 "                 // lastModifiedInfo.time, ends at 90
      "01 00 00 01";                   // locks: no padding for booleans
  golden<ZP_Project::IT_Gen_ModelFileInfoStreamable>(m, expected, [](const ZP_Project::ModelFileInfo& b) {
    EXPECT_STREQ(b.name, "m");
    EXPECT_STREQ(b.description, "");
    EXPECT_STREQ(b.fileName, "a.prt");
    EXPECT_STREQ(b.hostName, "h1");
    EXPECT_STREQ(b.creatorInfo.date, "d");
    EXPECT_STREQ(b.lastModifiedInfo.by, "");
    EXPECT_STREQ(b.lastModifiedInfo.time, "t");
    EXPECT_TRUE(b.locks.isInUse);
    EXPECT_FALSE(b.locks.isReserved);
    EXPECT_TRUE(b.locks.isSaveLocked);
  });
}

TEST(DatamgmtCdr, DataValueInEveryBranch) {
  struct Case {
    const char* name;
    std::function<void(DataValue&)> set;
    std::string expected;
    std::function<void(const DataValue&)> check;
  };
  const Case cases[] = {
      {"integer", [](DataValue& v) { v.integerValue(-2); }, "00000000 feffffff",
       [](const DataValue& v) {
         EXPECT_EQ(v._d(), ZP_TavAttribute::E_Integer);
         EXPECT_EQ(v.integerValue(), -2);
       }},
      {"double (aligned past the discriminator)", [](DataValue& v) { v.doubleValue(1.5); },
       "01000000 00000000 " + d(1.5),
       [](const DataValue& v) {
         EXPECT_EQ(v._d(), ZP_TavAttribute::E_Double);
         EXPECT_EQ(v.doubleValue(), 1.5);
       }},
      {"string", [](DataValue& v) { v.stringValue("ab"); }, "02000000 03000000 616200",
       [](const DataValue& v) {
         EXPECT_EQ(v._d(), ZP_TavAttribute::E_String);
         EXPECT_STREQ(v.stringValue(), "ab");
       }},
      {"discriminator outside DataType: no value follows",
       [](DataValue& v) { read_into<DataValueS>(v, "05000000"); }, "05000000",
       [](const DataValue& v) {
         EXPECT_EQ(static_cast<CORBA::ULong>(v._d()), 5u);
         EXPECT_EQ(v._it_active(), -1);
         EXPECT_THROW(v.integerValue(), CORBA::BAD_PARAM);
         EXPECT_THROW(v.stringValue(), CORBA::BAD_PARAM);
       }},
      {"never set: the first label with a zero value", [](DataValue&) {}, "00000000 00000000",
       [](const DataValue& v) { EXPECT_EQ(v.integerValue(), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DataValue v;
    c.set(v);
    golden<DataValueS>(v, c.expected, c.check);
    // A copy carries the same discriminator and branch.
    DataValue copy(v);
    EXPECT_EQ(to_hex(zptest::write<DataValueS>(copy)), to_hex(hex(c.expected)));
  }
}

TEST(DatamgmtCdr, AttributeInformationCarriesUnionsMidRecord) {
  ZP_TavAttribute::Information i;
  i.name = "n";
  i.value.doubleValue(2);
  read_into<DataValueS>(i.defaultValue, "09000000");
  i.isVisible = true;
  std::string expected =
      "02000000 6e00 0000 "     // name, pad to 8
      "01000000 00 000000 "     // description "", pad to 16
      "01000000 00000000 " +    // value: E_Double, the double aligns to 24
      d(2) +                    //
      "09000000 "               // defaultValue: unknown discriminator, nothing else
      "01 00";                  // isVisible, copyFlag
  golden<ZP_TavAttribute::IT_Gen_InformationStreamable>(i, expected, [](const ZP_TavAttribute::Information& b) {
    EXPECT_STREQ(b.name, "n");
    EXPECT_EQ(b.value.doubleValue(), 2);
    EXPECT_EQ(static_cast<CORBA::ULong>(b.defaultValue._d()), 9u);
    EXPECT_EQ(b.defaultValue._it_active(), -1);
    EXPECT_TRUE(b.isVisible);
    EXPECT_FALSE(b.copyFlag);
  });
}

TEST(DatamgmtCdr, DataValueReadThatFailsPartWayLeavesTheValue) {
  DataValue v;
  v.integerValue(7);
  // E_String with a five-octet string of which two octets arrived.
  read_fails<DataValueS, CORBA::MARSHAL>("02000000 05000000 6162", v);
  EXPECT_EQ(v._d(), ZP_TavAttribute::E_Integer);
  EXPECT_EQ(v.integerValue(), 7);
  // A discriminator alone, cut short.
  read_fails<DataValueS, CORBA::MARSHAL>("0200", v);
  EXPECT_EQ(v.integerValue(), 7);
}

TEST(DatamgmtCdr, ReferenceSequenceWithNilAndNonNilElements) {
  ZP_ProjectSequence s;
  s.length(4);
  s[0] = ref<IT_Gen_ZP_ProjectStreamable, ZP_Project>("prj1");
  s[2] = ref<IT_Gen_ZP_ProjectStreamable, ZP_Project>("prj2");
  std::string expected = "04000000 " + ior("prj1") + kNil + ior("prj2") + kNil;
  golden<IT_Gen_ZP_ProjectSequenceStreamable>(s, expected, [](const ZP_ProjectSequence& b) {
    ASSERT_EQ(b.length(), 4u);
    EXPECT_EQ((key_of<IT_Gen_ZP_ProjectStreamable, ZP_Project>(b[0])), "prj1");
    EXPECT_EQ(b[1].in(), nullptr);
    EXPECT_EQ((key_of<IT_Gen_ZP_ProjectStreamable, ZP_Project>(b[2])), "prj2");
    EXPECT_EQ(b[3].in(), nullptr);
  });
  // Every truncation is MARSHAL and leaves nothing behind.
  Octets full = hex(expected);
  for (std::size_t n = 0; n < full.size(); ++n) {
    Octets part(full.begin(), full.begin() + static_cast<long>(n));
    CORBA::IT_InStream in(part.data(), part.size(), true, zptest::orb());
    ZP_ProjectSequence* v = nullptr;
    EXPECT_THROW(IT_Gen_ZP_ProjectSequenceStreamable(&v).read(in), CORBA::MARSHAL) << "cut at " << n;
    EXPECT_EQ(v, nullptr);
  }
}

}  // namespace
