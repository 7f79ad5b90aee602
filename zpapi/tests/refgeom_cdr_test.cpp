// Golden octets of the reference-geometry and assembly types: group attribute values and
// point-series unions in every branch and with unknown discriminators, a union branch
// holding references some of which are nil, unions whose read fails part-way, transform
// tables and the arrays of part properties.
#include "ZP_AssyConfigMgr.hh"
#include "ZP_Group.hh"
#include "ZP_Instance.hh"
#include "ZP_RefPtSeries.hh"
#include "cdr_golden.h"

namespace {

using namespace zpgolden;

// Each case gives a name, a way to set the union, the octets and a check of the value. A union
// travels as its four-octet discriminator followed by the active branch alone.
TEST(RefgeomCdr, GroupAttributeValueInEveryBranch) {
  using U = ZP_Group::GroupAttributeValue;
  std::vector<UnionCase<U>> c;
  c.push_back({"string", [](U& u) { u.stringData("ab"); }, "00000000 03000000 616200",
               [](const U& u) {
                 EXPECT_EQ(u._d(), ZP_Group::E_StringData);
                 EXPECT_STREQ(u.stringData(), "ab");
               }});
  // The double aligns to 8, so four zeros follow the discriminator; the integer in the next case
  // follows it directly.
  c.push_back({"double", [](U& u) { u.doubleData(1.5); }, "01000000 00000000 " + d(1.5),
               [](const U& u) { EXPECT_EQ(u.doubleData(), 1.5); }});
  c.push_back({"integer", [](U& u) { u.longData(-3); }, "02000000 fdffffff",
               [](const U& u) { EXPECT_EQ(u.longData(), -3); }});
  // Both string branches carry the same type, so the discriminator alone tells them apart, and
  // asking for the other branch throws BAD_PARAM instead of returning this text.
  c.push_back({"URL: a second string branch", [](U& u) { u.URLData("u"); }, "03000000 02000000 7500",
               [](const U& u) {
                 EXPECT_EQ(u._d(), ZP_Group::E_URLData);
                 EXPECT_STREQ(u.URLData(), "u");
                 EXPECT_THROW(u.stringData(), CORBA::BAD_PARAM);
               }});
  // The setters of the four branches cannot produce a 4, so the union is filled from octets. It
  // keeps the number, has no active branch, and is expected to be written as the discriminator
  // alone.
  c.push_back({"unknown discriminator", [](U& u) { read_into<ZP_Group::IT_Gen_GroupAttributeValueStreamable>(u, "04000000"); }, "04000000",
               [](const U& u) {
                 EXPECT_EQ(static_cast<CORBA::ULong>(u._d()), 4u);
                 EXPECT_EQ(u._it_active(), -1);
               }});
  // A union that was never set already stands on its first branch: discriminator 0, then an empty
  // string with length 1 and its NUL.
  c.push_back({"never set: an empty string", [](U&) {}, "00000000 01000000 00",
               [](const U& u) { EXPECT_STREQ(u.stringData(), ""); }});
  run_cases<ZP_Group::IT_Gen_GroupAttributeValueStreamable>(c);
}

// The description ends at 6 and two zeros lead to the discriminator at 8. It ends at 12, so four
// more zeros bring the double to 16; access follows at 24, for 28 octets in total.
TEST(RefgeomCdr, GroupAttributeDataAlignsTheUnionsDouble) {
  ZP_Group::GroupAttributeData a;
  a.description = "d";
  a.value.doubleData(2);
  a.access = ZP_Group::E_Read_Only;
  golden<ZP_Group::IT_Gen_GroupAttributeDataStreamable>(
      a, "02000000 6400 0000 01000000 00000000 " + d(2) + "01000000", [](const ZP_Group::GroupAttributeData& b) {
        EXPECT_STREQ(b.description, "d");
        EXPECT_EQ(b.value.doubleData(), 2);
        EXPECT_EQ(b.access, ZP_Group::E_Read_Only);
      });
}

TEST(RefgeomCdr, PlacementDataInEveryBranch) {
  using U = ZP_RefPtSeries::Placement_Data;
  std::vector<UnionCase<U>> c;
  c.push_back({"number of points", [](U& u) { u.numberOfPoints(5); }, "00000000 05000000",
               [](const U& u) { EXPECT_EQ(u.numberOfPoints(), 5); }});
  // Discriminator and count fill 8 octets together, so the doubles follow without padding and the
  // case takes 24 octets.
  c.push_back({"distances",
               [](U& u) {
                 ZP_DoubleSequence s;
                 s.length(2);
                 s[0] = 1;
                 s[1] = 2;
                 u.distanceValues(s);
               },
               "01000000 02000000 " + ds(1, 2),
               [](const U& u) {
                 ASSERT_EQ(u.distanceValues().length(), 2u);
                 EXPECT_EQ(u.distanceValues()[1], 2);
               }});
  // An empty sequence is still an active branch: the discriminator stays 1 and the count of 0
  // follows it, which sets it apart from the unknown discriminator below.
  c.push_back({"no distances: the count alone", [](U& u) { u.distanceValues(ZP_DoubleSequence()); },
               "01000000 00000000",
               [](const U& u) {
                 EXPECT_EQ(u._d(), ZP_RefPtSeries::E_DistanceBetween);
                 EXPECT_EQ(u.distanceValues().length(), 0u);
               }});
  c.push_back({"unknown discriminator",
               [](U& u) { read_into<ZP_RefPtSeries::IT_Gen_Placement_DataStreamable>(u, "02000000"); }, "02000000",
               [](const U& u) { EXPECT_EQ(u._it_active(), -1); }});
  run_cases<ZP_RefPtSeries::IT_Gen_Placement_DataStreamable>(c);
}

TEST(RefgeomCdr, DefiningGeometryInEveryBranchWithNilElements) {
  using U = ZP_RefPtSeries::Defining_Geometry;
  std::vector<UnionCase<U>> c;
  c.push_back({"user edges, the middle one nil",
               [](U& u) {
                 ZP_UserEdgeSequence s;
                 s.length(3);
                 // s[1] is skipped and stays nil. It keeps its place as 12 octets, so the count
                 // remains 3 and the last edge does not move up: 8 + 60 + 12 + 60 makes 140
                 // octets.
                 s[0] = ref<IT_Gen_ZP_UserEdgeStreamable, ZP_UserEdge>("ue1 ");
                 s[2] = ref<IT_Gen_ZP_UserEdgeStreamable, ZP_UserEdge>("ue3 ");
                 u.userEdges(s);
               },
               "00000000 03000000 " + ior("ue1 ") + kNil + ior("ue3 "),
               [](const U& u) {
                 ASSERT_EQ(u.userEdges().length(), 3u);
                 EXPECT_EQ((key_of<IT_Gen_ZP_UserEdgeStreamable, ZP_UserEdge>(u.userEdges()[0])), "ue1 ");
                 EXPECT_EQ(u.userEdges()[1].in(), nullptr);
                 EXPECT_EQ((key_of<IT_Gen_ZP_UserEdgeStreamable, ZP_UserEdge>(u.userEdges()[2])), "ue3 ");
               }});
  c.push_back({"wireframe curves, all nil",
               [](U& u) {
                 ZP_WFCurveSequence s;
                 // Setting the length is enough for two nil curves; both must come back as
                 // elements and not be dropped.
                 s.length(2);
                 u.wfCurves(s);
               },
               "01000000 02000000 " + kNil + kNil,
               [](const U& u) {
                 ASSERT_EQ(u.wfCurves().length(), 2u);
                 EXPECT_EQ(u.wfCurves()[0].in(), nullptr);
                 EXPECT_EQ(u.wfCurves()[1].in(), nullptr);
               }});
  c.push_back({"unknown discriminator",
               [](U& u) { read_into<ZP_RefPtSeries::IT_Gen_Defining_GeometryStreamable>(u, "05000000"); }, "05000000",
               [](const U& u) { EXPECT_EQ(u._it_active(), -1); }});
  // The default is the user-edge branch with an empty sequence, written as two zero numbers.
  c.push_back({"never set: no user edges", [](U&) {}, "00000000 00000000",
               [](const U& u) { EXPECT_EQ(u.userEdges().length(), 0u); }});
  run_cases<ZP_RefPtSeries::IT_Gen_Defining_GeometryStreamable>(c);
}

// A read that fails in the middle of a branch leaves the union as it was: discriminator,
// branch and the references it holds.
TEST(RefgeomCdr, UnionReadsThatFailPartWayLeaveTheUnion) {
  using U = ZP_RefPtSeries::Defining_Geometry;
  using S = ZP_RefPtSeries::IT_Gen_Defining_GeometryStreamable;
  // The union starts on the curve branch while the octets below name the edge branch, so a switch
  // made too early would show in _d().
  U u;
  {
    ZP_WFCurveSequence s;
    s.length(1);
    s[0] = ref<IT_Gen_ZP_WFCurveStreamable, ZP_WFCurve>("wc1 ");
    u.wfCurves(s);
  }
  // The whole record is 4 + 4 + 60 + 60 = 128 octets.
  const std::string other_branch = "00000000 02000000 " + ior("ue1 ") + ior("ue2 ");
  Octets full = hex(other_branch);
  // The cuts run from 0 to 126 in steps of 3 and never reach the full 128, so each read has to
  // fail. A cut at 3 falls in the discriminator, at 6 in the count and from 9 to 66 in the first
  // reference. From 69 on the first edge has been read whole before the second one breaks off.
  for (std::size_t n = 0; n < full.size(); n += 3) {
    SCOPED_TRACE(n);
    read_fails<S, CORBA::MARSHAL>(to_hex(Octets(full.begin(), full.begin() + static_cast<long>(n))), u);
    // The same union goes through all the rounds, so a change must stop the test here, before the
    // next round starts from a spoilt state. The length is asserted too, since [0] is used right
    // after.
    ASSERT_EQ(u._d(), ZP_RefPtSeries::E_OnWFCurve);
    ASSERT_EQ(u.wfCurves().length(), 1u);
    EXPECT_EQ((key_of<IT_Gen_ZP_WFCurveStreamable, ZP_WFCurve>(u.wfCurves()[0])), "wc1 ");
  }
  // The whole of it switches the branch.
  Octets o = full;
  CORBA::IT_InStream in(o.data(), o.size(), true, zptest::orb());
  // The streamable takes the address of a pointer. This one already points to u, so the read fills
  // u in place, as the checks below confirm.
  U* slot = &u;
  S(&slot).read(in);
  EXPECT_EQ(u._d(), ZP_RefPtSeries::E_OnUserEdge);
  EXPECT_EQ(u.userEdges().length(), 2u);

  // The same for a union of values inside a point series' placement.
  ZP_RefPtSeries::Placement_Data p;
  p.numberOfPoints(4);
  // The count promises two doubles and one arrives, 16 octets instead of 24. The failure comes
  // after a valid discriminator, count and element, and the 4 must survive it.
  read_fails<ZP_RefPtSeries::IT_Gen_Placement_DataStreamable, CORBA::MARSHAL>("01000000 02000000 " + d(1), p);
  EXPECT_EQ(p._d(), ZP_RefPtSeries::E_NumberOfPoints);
  EXPECT_EQ(p.numberOfPoints(), 4);
}

// A sequence of sequences: each row brings its own count, and an empty row is nothing but a zero
// count. The matrices are fixed arrays and carry no count.
TEST(RefgeomCdr, TransformTableOfTransformSequences) {
  ZP_TransformTable t;
  t.length(2);
  t[1].length(2);
  for (int r = 0; r < 4; ++r)
    for (int k = 0; k < 3; ++k) t[1][0].transform[r][k] = 1 + r * 3 + k;
  // The other eleven entries are not set, and the expected octets rely on length() creating zeroed
  // matrices.
  t[1][1].transform[3][2] = -1;
  // Three counts end at 12, so four zeros lead to the first double at 16. After that the doubles
  // stay aligned, and the second matrix follows with no gap.
  std::string expected = "02000000 00000000 02000000 "   // two rows, the first empty
                         "00000000 " +                     // pad to 16
                         ds(1, 12) + zeros(11 * 8) + d(-1);
  golden<IT_Gen_ZP_TransformTableStreamable>(t, expected, [](const ZP_TransformTable& b) {
    ASSERT_EQ(b.length(), 2u);
    EXPECT_EQ(b[0].length(), 0u);
    ASSERT_EQ(b[1].length(), 2u);
    EXPECT_EQ(b[1][0].transform[0][1], 2);
    EXPECT_EQ(b[1][0].transform[2][0], 7);
    EXPECT_EQ(b[1][0].transform[3][2], 12);
    EXPECT_EQ(b[1][1].transform[3][2], -1);
    EXPECT_EQ(b[1][1].transform[0][0], 0);
  });
}

// The 28 doubles are numbered 1 to 28 in declared order, so a member or array entry out of place
// shows as a wrong number: scalars 1 to 4, centre 5 to 7, inertia 8 to 16, principal values 17 to
// 19, axes 20 to 28.
TEST(RefgeomCdr, PartPropertiesArraysInPlace) {
  ZP_PartProperties p{};
  p.volume = 1;
  p.solidSurfaceArea = 2;
  p.openSurfaceArea = 3;
  p.mass = 4;
  p.centerOfGravity = {5, 6, 7};
  for (int i = 0; i < 9; ++i) p.momentOfInertia[i] = 8 + i;
  for (int i = 0; i < 3; ++i) p.principalValues[i] = 17 + i;
  // The step of 3 per axis continues the numbering: the last axis gets 26, 27 and 28.
  for (int i = 0; i < 3; ++i) p.principalAxes[i] = {20.0 + 3 * i, 21.0 + 3 * i, 22.0 + 3 * i};
  golden<IT_Gen_ZP_PartPropertiesStreamable>(p, ds(1, 28), [](const ZP_PartProperties& b) {
    EXPECT_EQ(b.centerOfGravity.z, 7);
    EXPECT_EQ(b.momentOfInertia[0], 8);
    EXPECT_EQ(b.momentOfInertia[8], 16);
    EXPECT_EQ(b.principalValues[2], 19);
    EXPECT_EQ(b.principalAxes[0].i, 20);
    EXPECT_EQ(b.principalAxes[2].k, 28);
  });
  // One octet short: MARSHAL, nothing allocated.
  Octets o = hex(ds(1, 28));
  // This leaves 223 of 224 octets, so the last double alone is cut short.
  o.pop_back();
  CORBA::IT_InStream in(o.data(), o.size(), true, zptest::orb());
  // The pointer starts null, unlike the slot that already held a union above. It must still be
  // null after the throw, so that the caller is not handed a half-read object.
  ZP_PartProperties* v = nullptr;
  EXPECT_THROW(IT_Gen_ZP_PartPropertiesStreamable(&v).read(in), CORBA::MARSHAL);
  EXPECT_EQ(v, nullptr);
}

// The largest record of the area: sixteen members, two enums that travel apart from the
// discriminators of the unions after them, and every alignment CDR asks for, worked out by
// hand from the members' declared order (offsets in the comments).
TEST(RefgeomCdr, CreationParametersInDeclaredOrder) {
  using S = ZP_RefPtSeries;
  S::Creation_Parameters p;
  p.definingMethod = S::E_OnWFCurve;  // not tied to the union's own discriminator
  ZP_UserEdgeSequence edges;
  edges.length(1);
  edges[0] = ref<IT_Gen_ZP_UserEdgeStreamable, ZP_UserEdge>("ue1 ");
  p.definingGeometry.userEdges(edges);
  // The length alone creates the nil face: a count of 1 and 12 octets, from 72 to 88.
  p.offsetUserFaces.length(1);  // one nil face
  p.offsetDistance = 1.5;
  // The start method travels as 1 and the end method as 0, so the two would not pass for each
  // other. Both enums need four zeros behind them to align the double that follows.
  p.startLocationMethod = S::E_Distance;
  p.startLocationValue = 2.5;
  p.endLocationMethod = S::E_PercentAlong;
  p.endLocationValue = 97.5;
  p.directionReversedFlag = true;
  // This enum is 1 while the union after it stands on branch 0. Both numbers must appear side by
  // side, 01000000 then 00000000; neither may be derived from the other.
  p.placementMethod = S::E_DistanceBetween;
  p.placementData.numberOfPoints(7);
  p.maximumPointsFlag = true;
  p.maximumPoints = 250;
  // The percentage is expected although the flag is off. The flag sits at 152, so seven zeros are
  // needed to bring the double to 160.
  p.snapFlag = false;
  p.snapPercentage = 12.5;
  p.createOnTrimSurfaceOnlyFlag = true;
  std::string expected = std::string("01000000 ") +           // definingMethod: ..4
                         "00000000 01000000 " + ior("ue1 ") +  // userEdges, one edge: ..72
                         "01000000 " + kNil +                  // one nil offset face: ..88
                         d(1.5) +                              // offsetDistance: ..96
                         "01000000 00000000 " + d(2.5) +       // start method, pad, value: ..112
                         "00000000 00000000 " + d(97.5) +      // end method, pad, value: ..128
                         "01 000000 01000000 " +               // reversed, pad, placementMethod: ..136
                         "00000000 07000000 " +                // numberOfPoints 7: ..144
                         "01 000000 fa000000 " +               // maximum flag, pad, 250: ..152
                         "00 00000000000000 " + d(12.5) +      // snap flag, pad, percentage: ..168
                         "01";                                 // createOnTrimSurfaceOnlyFlag
  // The final flag follows the double at 168, which makes the total odd: nothing is padded after
  // it.
  ASSERT_EQ(hex(expected).size(), 169u);
  golden<S::IT_Gen_Creation_ParametersStreamable>(p, expected, [](const S::Creation_Parameters& b) {
    EXPECT_EQ(b.definingMethod, S::E_OnWFCurve);
    // Read back, the union must still say user edges although definingMethod says curve.
    EXPECT_EQ(b.definingGeometry._d(), S::E_OnUserEdge);
    ASSERT_EQ(b.definingGeometry.userEdges().length(), 1u);
    EXPECT_EQ((key_of<IT_Gen_ZP_UserEdgeStreamable, ZP_UserEdge>(b.definingGeometry.userEdges()[0])), "ue1 ");
    ASSERT_EQ(b.offsetUserFaces.length(), 1u);
    EXPECT_EQ(b.offsetUserFaces[0].in(), nullptr);
    EXPECT_EQ(b.startLocationMethod, S::E_Distance);
    EXPECT_EQ(b.endLocationValue, 97.5);
    EXPECT_EQ(b.placementMethod, S::E_DistanceBetween);
    EXPECT_EQ(b.placementData.numberOfPoints(), 7);
    EXPECT_EQ(b.maximumPoints, 250);
    EXPECT_EQ(b.snapPercentage, 12.5);
    EXPECT_TRUE(b.createOnTrimSurfaceOnlyFlag);
  });
}

}  // namespace
