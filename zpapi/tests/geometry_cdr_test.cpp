// Golden octets of the curve, surface and topology types: the boolean-switched union, the
// tracking array, meshes of values and of references, records of floats and shorts, and
// the alignment of doubles after shorter members.
#include "ZP_ConicArcCurve.hh"
#include "ZP_Curve.hh"
#include "ZP_CurveMesh.hh"
#include "ZP_NURBSFactory.hh"
#include "ZP_UserFace.hh"
#include "ZP_UserFaceMesh.hh"
#include "cdr_golden.h"

namespace {

using namespace zpgolden;
using ByDistance = ZP_Curve::PointsOnCurveByDistance;
using ByDistanceS = ZP_Curve::IT_Gen_PointsOnCurveByDistanceStreamable;

// Each case pairs a way to set the union with its octets and with checks on the accessors. The pad
// after the one-octet discriminator depends on the branch: a double must start at a multiple of 8,
// so TRUE takes 16 octets, while the four-octet count starts at 4, so FALSE takes 8.
TEST(GeometryCdr, PointsOnCurveByDistanceInBothBranches) {
  struct Case {
    const char* name;
    std::function<void(ByDistance&)> set;
    std::string expected;
    std::function<void(const ByDistance&)> check;
  };
  const Case cases[] = {
      {"TRUE: distance, aligned to 8 past the one-octet discriminator",
       [](ByDistance& u) { u.distance(2.5); }, "01 00000000000000 " + d(2.5),
       [](const ByDistance& u) {
         EXPECT_TRUE(u._d());
         EXPECT_EQ(u.distance(), 2.5);
         // Asking for the branch that is not active throws; the accessor does not reinterpret the
         // octets of the double as a count.
         EXPECT_THROW(u.nPoints(), CORBA::BAD_PARAM);
       }},
      {"FALSE: nPoints", [](ByDistance& u) { u.nPoints(10); }, "00 000000 0a000000",
       [](const ByDistance& u) {
         EXPECT_FALSE(u._d());
         EXPECT_EQ(u.nPoints(), 10);
       }},
      {"never set: FALSE with a zero count", [](ByDistance&) {}, "00 000000 00000000",
       [](const ByDistance& u) {
         // A union nobody set is still a valid value: nPoints is its active branch, so reading the
         // count does not throw and the union can be written.
         EXPECT_FALSE(u._d());
         EXPECT_EQ(u.nPoints(), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The union must be new in every pass: the "never set" case does nothing to it and would
    // otherwise test what the case before left behind.
    ByDistance u;
    c.set(u);
    golden<ByDistanceS>(u, c.expected, c.check);
  }
  ByDistance fresh;
  EXPECT_FALSE(fresh._d());
}

TEST(GeometryCdr, PointsOnCurveByDistanceSwitchesAndCopies) {
  ByDistance u;
  u.distance(2.5);
  u._d(true);  // the same label: accepted
  // The discriminator alone cannot move the union to the other branch, as that branch would have
  // no value. The rejected call leaves distance at 2.5; switching is done by setting the other
  // member, as nPoints(3) does below.
  EXPECT_THROW(u._d(false), CORBA::BAD_PARAM);
  EXPECT_EQ(u.distance(), 2.5);
  // The copy is taken while distance is active, and the source is switched afterwards. If the two
  // shared a discriminator or a value, the checks on the copy would fail.
  ByDistance copy(u);
  u.nPoints(3);
  EXPECT_FALSE(u._d());
  EXPECT_TRUE(copy._d());
  EXPECT_EQ(copy.distance(), 2.5);
  const ByDistance& same = copy;
  // Source and target are one object here, so an assignment that reset its target before reading
  // the source would lose the 2.5.
  copy = same;  // assignment to itself
  EXPECT_EQ(copy.distance(), 2.5);
}

// A boolean octet other than 0 or 1 is not well-formed CDR; the broker takes any non-zero
// octet as TRUE, so the union reads the double that follows, never aborts, and is written
// back in canonical form.
TEST(GeometryCdr, PointsOnCurveByDistanceWithAnOctetOtherThanZeroOrOne) {
  for (const char* octet : {"02", "ff"}) {
    SCOPED_TRACE(octet);
    std::unique_ptr<ByDistance> u(
        zptest::read_new<ByDistanceS, ByDistance>(hex(std::string(octet) + " 00000000000000 " + d(2.5))));
    EXPECT_TRUE(u->_d());
    EXPECT_EQ(u->distance(), 2.5);
    // The output differs from the input in its first octet: 02 and ff both come back as 01, with
    // the pad and the double unchanged.
    EXPECT_EQ(to_hex(zptest::write<ByDistanceS>(*u)), to_hex(hex("01 00000000000000 " + d(2.5))));
  }
}

// Offsets count from the start of the stream, not of the element, so the same record can need
// different padding at each position. The first element ends at 92 and the second must wait until
// 96 for its leading double.
TEST(GeometryCdr, InputToPointCreateCarriesTheUnionThenAReference) {
  ZP_NURBSFactory::InputToPointCreateSequence s;
  // Members left alone below are expected as zero or nil: startParameter of the first element,
  // endParameter and curve of the second.
  s.length(2);
  s[0].endParameter = 1;
  s[0].creationType.nPoints(10);
  s[0].curve = ref<IT_Gen_ZP_CurveStreamable, ZP_Curve>("crv1");
  s[1].startParameter = 0.5;
  s[1].creationType.distance(-1);
  std::string expected = "02000000 00000000 " +          // count, pad to 8
                         d(0) + d(1) +                    // ends at 24
                         "00 000000 0a000000 " +          // FALSE, pad, 10: ends at 32
                         ior("crv1") +                    // ends at 92
                         "00000000 " +                    // pad to 96
                         d(0.5) + d(0) +                  // ends at 112
                         "01 00000000000000 " + d(-1) +   // TRUE, pad to 120, ends at 128
                         kNil;
  golden<ZP_NURBSFactory::IT_Gen_InputToPointCreateSequenceStreamable>(
      s, expected, [](const ZP_NURBSFactory::InputToPointCreateSequence& b) {
        ASSERT_EQ(b.length(), 2u);
        EXPECT_EQ(b[0].creationType.nPoints(), 10);
        EXPECT_EQ((key_of<IT_Gen_ZP_CurveStreamable, ZP_Curve>(b[0].curve)), "crv1");
        EXPECT_EQ(b[1].startParameter, 0.5);
        EXPECT_EQ(b[1].creationType.distance(), -1);
        EXPECT_EQ(b[1].curve.in(), nullptr);
      });
}

// An array's length is fixed by its type, so no count precedes the elements and the whole value is
// 12 octets. The streamable wraps the array itself for writing, but the address of a null slice
// pointer for reading, which read() then points at the decoded array.
TEST(GeometryCdr, TrackingDataIsThreeLongsWithoutALength) {
  ZP_UserFace::TrackingData t = {1, 2, -1};
  CORBA::IT_OutStream out(zptest::orb());
  ZP_UserFace::IT_Gen_TrackingDataStreamable(t).write(out);
  const char* expected = "01000000 02000000 ffffffff";
  EXPECT_EQ(to_hex(Octets(out.data(), out.data() + out.size())), to_hex(hex(expected)));

  Octets o = hex(expected);
  CORBA::IT_InStream in(o.data(), o.size(), true, zptest::orb());
  ZP_UserFace::TrackingData_slice* back = nullptr;
  ZP_UserFace::IT_Gen_TrackingDataStreamable(&back).read(in);
  // The _var takes ownership before the first assertion, so the slice is freed even if ASSERT_NE
  // leaves the test early.
  ZP_UserFace::TrackingData_var hold = back;
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back[0], 1);
  EXPECT_EQ(back[2], -1);
  EXPECT_EQ(in.remaining(), 0u);

  // Ten octets: two whole longs and half of the third. The failure comes after part of the array
  // was decoded, and the caller's pointer must still be null, with nothing to free.
  Octets cut = hex("01000000 02000000 ffff");
  CORBA::IT_InStream short_in(cut.data(), cut.size(), true, zptest::orb());
  ZP_UserFace::TrackingData_slice* none = nullptr;
  EXPECT_THROW(ZP_UserFace::IT_Gen_TrackingDataStreamable(&none).read(short_in), CORBA::MARSHAL);
  EXPECT_EQ(none, nullptr);
}

// An inner sequence is padded between its count and its first double only if it has elements. The
// empty one is just its count at 4, so the next count sits at 8 and its doubles start at 16; the
// last count, at 48, is followed by a pad to 56.
TEST(GeometryCdr, PointOnCurveMeshAlignsEachInnerSequence) {
  ZP_Curve::PointOnCurveMesh m;
  m.length(3);
  m[1].length(1);
  m[1][0] = {1, {2, 3, 4}};
  m[2].length(2);
  // Only the second point is touched, so the first is expected as four zero doubles.
  m[2][1].parameter = -1;
  std::string expected = "03000000 00000000 01000000 "   // three; the first is empty
                         "00000000 " +                   // pad to 16
                         d(1) + d(2) + d(3) + d(4) +     // ends at 48
                         "02000000 00000000 " +          // two, pad to 56
                         d(0) + d(0) + d(0) + d(0) + d(-1) + d(0) + d(0) + d(0);
  golden<ZP_Curve::IT_Gen_PointOnCurveMeshStreamable>(m, expected, [](const ZP_Curve::PointOnCurveMesh& b) {
    ASSERT_EQ(b.length(), 3u);
    EXPECT_EQ(b[0].length(), 0u);
    ASSERT_EQ(b[1].length(), 1u);
    EXPECT_EQ(b[1][0].point.z, 4);
    ASSERT_EQ(b[2].length(), 2u);
    EXPECT_EQ(b[2][1].parameter, -1);
  });
}

TEST(GeometryCdr, MeshesOfReferences) {
  ZP_CurveMesh c;
  c.length(2);
  c[1].length(3);
  c[1][0] = ref<IT_Gen_ZP_CurveStreamable, ZP_Curve>("c1  ");
  c[1][2] = ref<IT_Gen_ZP_CurveStreamable, ZP_Curve>("c3  ");
  // The references are joined without pad octets, which works only if each ends at a multiple of
  // 4, because the next item starts with an unsigned long. The keys are blank-filled to four
  // characters, the length of "crv1", whose reference takes 60 octets.
  golden<IT_Gen_ZP_CurveMeshStreamable>(c, "02000000 00000000 03000000 " + ior("c1  ") + kNil + ior("c3  "),
                                        [](const ZP_CurveMesh& b) {
                                          ASSERT_EQ(b.length(), 2u);
                                          EXPECT_EQ(b[0].length(), 0u);
                                          ASSERT_EQ(b[1].length(), 3u);
                                          EXPECT_EQ((key_of<IT_Gen_ZP_CurveStreamable, ZP_Curve>(b[1][0])), "c1  ");
                                          EXPECT_EQ(b[1][1].in(), nullptr);
                                          EXPECT_EQ((key_of<IT_Gen_ZP_CurveStreamable, ZP_Curve>(b[1][2])), "c3  ");
                                        });

  ZP_UserFaceMesh f;
  f.length(3);
  f[0].length(2);
  f[0][0] = ref<IT_Gen_ZP_UserFaceStreamable, ZP_UserFace>("uf1 ");
  // One nil element is not the same as no elements: f[2] is written as a count of 1 and a nil
  // reference, while the untouched f[1] is a count of 0 and nothing more.
  f[2].length(1);
  golden<IT_Gen_ZP_UserFaceMeshStreamable>(
      f, "03000000 02000000 " + ior("uf1 ") + kNil + "00000000 01000000 " + kNil, [](const ZP_UserFaceMesh& b) {
        ASSERT_EQ(b.length(), 3u);
        ASSERT_EQ(b[0].length(), 2u);
        EXPECT_EQ((key_of<IT_Gen_ZP_UserFaceStreamable, ZP_UserFace>(b[0][0])), "uf1 ");
        EXPECT_EQ(b[0][1].in(), nullptr);
        EXPECT_EQ(b[1].length(), 0u);
        ASSERT_EQ(b[2].length(), 1u);
        EXPECT_EQ(b[2][0].in(), nullptr);
      });
}

TEST(GeometryCdr, DisplayInformationOfFloatsShortsAndFlags) {
  ZP_UserFace::DisplayInformation i{};
  i.texture = ref<IT_Gen_ZP_TextureStreamable, ZP_Texture>("tex1");
  i.radiance = 0.5f;
  i.specularCoefficient = 1;
  i.specularExponent = 2;
  i.diffusedLightCoefficient = -1;
  i.translucencyCoefficient = 3;
  i.precedencyCoefficient = -5;
  i.isolineDensity = 10;
  i.isolineDisplay = true;
  i.visible = true;
  // Members run from wide to narrow after the references, so no pad is needed: the shorts fill 88
  // to 94 and the flags 94 to 98. The total is not rounded up to a multiple of 4. Negative shorts
  // are two's complement, low octet first: -5 is fbff.
  std::string expected = kNil + ior("tex1") +                       // ends at 72
                         f(0.5f) + f(1) + f(2) + f(-1) +            // ends at 88
                         "0300 fbff 0a00 "                          // three shorts
                         "01 00 01 00";                             // four flags
  golden<ZP_UserFace::IT_Gen_DisplayInformationStreamable>(
      i, expected, [](const ZP_UserFace::DisplayInformation& b) {
        EXPECT_EQ(b.color.in(), nullptr);
        EXPECT_EQ((key_of<IT_Gen_ZP_TextureStreamable, ZP_Texture>(b.texture)), "tex1");
        EXPECT_EQ(b.radiance, 0.5f);
        EXPECT_EQ(b.diffusedLightCoefficient, -1.0f);
        EXPECT_EQ(b.precedencyCoefficient, -5);
        EXPECT_EQ(b.isolineDensity, 10);
        EXPECT_TRUE(b.isolineDisplay);
        EXPECT_FALSE(b.untrimDisplay);
        EXPECT_TRUE(b.visible);
        EXPECT_FALSE(b.shade);
      });
}

TEST(GeometryCdr, DerivativesRealignAfterTheirShort) {
  ZP_Curve::DerivativeSequence s;
  s.length(2);
  s[0] = {1, 2, 3, 4};
  s[1] = {0, 0, -1, -2};
  // The first record's short ends at 34, so six pad octets bring the next double to 40. The pad
  // belongs to the record that follows: after the last short, at 66, there is none.
  std::string expected = "02000000 00000000 " + d(1) + d(2) + d(3) + "0400 000000000000 " + d(0) + d(0) + d(-1) +
                         "feff";
  golden<ZP_Curve::IT_Gen_DerivativeSequenceStreamable>(s, expected, [](const ZP_Curve::DerivativeSequence& b) {
    ASSERT_EQ(b.length(), 2u);
    EXPECT_EQ(b[0].dz, 3);
    EXPECT_EQ(b[0].du, 4);
    EXPECT_EQ(b[1].dz, -1);
    EXPECT_EQ(b[1].du, -2);
  });
  // Read from big-endian octets as well.
  std::unique_ptr<ZP_Curve::DerivativeSequence> big(
      zptest::read_new<ZP_Curve::IT_Gen_DerivativeSequenceStreamable, ZP_Curve::DerivativeSequence>(
          hex("00000001 00000000 3ff0000000000000 4000000000000000 4008000000000000 fffe"), false));
  // The count 00000001 is 1 only in big-endian order; read the other way it would be 16777216. The
  // same order must reach the doubles and the short, where fffe is -2.
  ASSERT_EQ(big->length(), 1u);
  EXPECT_EQ((*big)[0].dy, 2);
  EXPECT_EQ((*big)[0].du, -2);
}

TEST(GeometryCdr, CurveInformationMixesEveryAlignment) {
  ZP_Curve::Information i{};
  i.dimensionality = 3;
  i.numberOfCoordinates = 4;
  i.degree = 2;
  i.order = 3;
  // This number and sizeOfControlPointSequence are plain members, set by hand and written in their
  // own places beside the count that the sequence itself carries.
  i.numberOfControlPoints = 1;
  i.controlPoints.length(1);
  i.controlPoints[0] = {1, 2, 3, 0.5};
  i.rational = true;
  i.closed = true;
  i.sizeOfControlPointSequence = 1;
  i.form = ZP_Curve::E_RationalSpline;
  i.planar = true;
  i.normal.k = 1;
  // The control point needs no pad because its count happens to end at 24, a multiple of 8. The
  // three flags at 64 need one pad octet before the four-octet size at 68, and the two at 76 need
  // two before the normal at 80. An enum travels as an unsigned long, here 7.
  std::string expected = "0300 0000 "                                // dimensionality, pad to 4
                         "04000000 02000000 03000000 01000000 "       // ends at 20
                         "01000000 " +                                // one control point, at 24
                         d(1) + d(2) + d(3) + d(0.5) +                // ends at 56
                         "00000000 00000000 "                         // no knots
                         "01 00 01 00 "                               // rational, cyclic, closed, pad
                         "01000000 07000000 "                         // size, form
                         "01 00 0000 " +                              // planar, inXYPlane, pad to 80
                         d(0) + d(0) + d(1);
  golden<ZP_Curve::IT_Gen_InformationStreamable>(i, expected, [](const ZP_Curve::Information& b) {
    EXPECT_EQ(b.dimensionality, 3);
    EXPECT_EQ(b.numberOfControlPoints, 1);
    ASSERT_EQ(b.controlPoints.length(), 1u);
    EXPECT_EQ(b.controlPoints[0].w, 0.5);
    EXPECT_EQ(b.knots.length(), 0u);
    EXPECT_TRUE(b.rational);
    EXPECT_FALSE(b.cyclic);
    EXPECT_TRUE(b.closed);
    EXPECT_EQ(b.form, ZP_Curve::E_RationalSpline);
    EXPECT_TRUE(b.planar);
    EXPECT_EQ(b.normal.k, 1);
  });
}

// The conic arc's parameters are the one record of the curves whose first member is a
// plain double: rho, then three points and two vectors, sixteen doubles in that order.
TEST(GeometryCdr, ConicArcParametersInDeclaredOrder) {
  // Every member has a different number, so two swapped members would show. The shoulder point
  // holds 8 to 10, which makes it the last of the three points and not the middle one.
  ZP_ConicArcCurve::Parameters p{1, {2, 3, 4}, {5, 6, 7}, {8, 9, 10}, {11, 12, 13}, {14, 15, 16}};
  golden<ZP_ConicArcCurve::IT_Gen_ParametersStreamable>(p, ds(1, 16), [](const ZP_ConicArcCurve::Parameters& b) {
    EXPECT_EQ(b.rho, 1);
    EXPECT_EQ(b.startPoint.x, 2);
    EXPECT_EQ(b.shoulderPoint.z, 10);
    EXPECT_EQ(b.startTangent.i, 11);
    EXPECT_EQ(b.endTangent.k, 16);
  });
}

}  // namespace
