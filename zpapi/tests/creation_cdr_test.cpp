// Golden octets of the creation and part-operator types: every union in every branch and
// with a discriminator that selects none, the two-rail bound of a loft, and the records
// whose enum members must never leave uninitialised.
#include "ZP_NURBSFactory.hh"
#include "ZP_PartOperator.hh"
#include "cdr_golden.h"

namespace {

using namespace zpgolden;
using NF = ZP_NURBSFactory;
using PO = ZP_PartOperator;

// Points and vectors numbered so that the expected octets show the member order: P(1) is
// 1, 2, 3 and ds(1, 3) its three doubles.
ZP_3DPoint P(double a) { return ZP_3DPoint{a, a + 1, a + 2}; }
ZP_Vector V(double a) { return ZP_Vector{a, a + 1, a + 2}; }
// Compares the discriminator as a number, because the values tested need not have an enumerator.
template <class U> void no_branch(const U& u, CORBA::ULong disc) {
  EXPECT_EQ(static_cast<CORBA::ULong>(u._d()), disc);
  EXPECT_EQ(u._it_active(), -1);
}

// One case for each label 0 to 11, two discriminators without a branch and an untouched union.
// run_cases() takes each through writing, reading, copying and assigning.
TEST(CreationCdr, CurveParametersInEveryBranch) {
  using U = NF::CurveParameters;
  std::vector<UnionCase<U>> c;
  c.push_back({"NURBS curve",
               [](U& u) {
                 NF::NURBSCurveParameters p;
                 // Starts a record that mixes shorts, words, sequences and a flag, so its padding
                 // is the hard part; the branches after it are mostly plain doubles.
                 p.dimensionality = 3;
                 p.order = 4;
                 p.controlPoints.length(1);
                 p.controlPoints[0] = {1, 2, 3, 1};
                 p.knots.length(2);
                 // knots[0] is not assigned: elements gained through length() start at zero, hence
                 // d(0) in front of d(1) below.
                 p.knots[1] = 1;
                 p.rational = true;
                 p.form = ZP_Curve::E_RationalSpline;
                 // Hands the finished record to the union and selects label 0. On the wire the
                 // control points start at 16, the knot count at 48 with four octets of padding,
                 // the knots at 56 and the flag at 72.
                 u.nurbsCurve(p);
               },
               "00000000 0300 0000 04000000 01000000 " + d(1) + d(2) + d(3) + d(1) +
                   "02000000 00000000 " + d(0) + d(1) + "01 000000 07000000",
               [](const U& u) {
                 EXPECT_EQ(u._d(), NF::E_NURBSCurve);
                 EXPECT_EQ(u.nurbsCurve().order, 4);
                 EXPECT_EQ(u.nurbsCurve().controlPoints[0].z, 3);
                 EXPECT_EQ(u.nurbsCurve().knots.length(), 2u);
                 EXPECT_EQ(u.nurbsCurve().form, ZP_Curve::E_RationalSpline);
               }});
  // The second word is padding: the discriminator ends at 4 and the first double needs a multiple
  // of 8. The centre is 1 to 3, the normal 4 to 6 and the radius 7.
  c.push_back({"circle", [](U& u) { u.circle({P(1), V(4), 7}); }, "01000000 00000000 " + ds(1, 7),
               [](const U& u) { EXPECT_EQ(u.circle().radius, 7); }});
  // Same centre and normal as the case before, but a start point in place of the radius, so only
  // the label tells the reader to expect nine doubles instead of seven.
  c.push_back({"circle from a start point", [](U& u) { u.circle2({P(1), V(4), P(7)}); },
               "02000000 00000000 " + ds(1, 9), [](const U& u) { EXPECT_EQ(u.circle2().startPoint.z, 9); }});
  // throughPoint.x is 4, the first number of the second point, which pins the through point
  // between the start and the end.
  c.push_back({"circular arc through a point", [](U& u) { u.circularArc({P(1), P(4), P(7)}); },
               "03000000 00000000 " + ds(1, 9), [](const U& u) { EXPECT_EQ(u.circularArc().throughPoint.x, 4); }});
  c.push_back({"circular arc about a centre", [](U& u) { u.circularArc2({P(1), P(4), P(7), V(10)}); },
               "04000000 00000000 " + ds(1, 12), [](const U& u) { EXPECT_EQ(u.circularArc2().normal.k, 12); }});
  // P(7) is 7, 8, 9, so y of the third point is 8.
  c.push_back({"ellipse", [](U& u) { u.ellipse({P(1), P(4), P(7)}); }, "05000000 00000000 " + ds(1, 9),
               [](const U& u) { EXPECT_EQ(u.ellipse().minorPoint.y, 8); }});
  c.push_back({"line", [](U& u) { u.line({P(1), P(4)}); }, "06000000 00000000 " + ds(1, 6),
               [](const U& u) { EXPECT_EQ(u.line().endPoint.z, 6); }});
  // A single double leads here, so the points start at 2 and the last coordinate is 10.
  c.push_back({"conic arc", [](U& u) { u.conicArc({1, P(2), P(5), P(8)}); }, "07000000 00000000 " + ds(1, 10),
               [](const U& u) { EXPECT_EQ(u.conicArc().shoulderPoint.z, 10); }});
  // The two tangents are vectors numbered from 8 and 11, making 13 the last of the thirteen
  // doubles.
  c.push_back({"conic arc with tangents", [](U& u) { u.conicArc2({1, P(2), P(5), V(8), V(11)}); },
               "08000000 00000000 " + ds(1, 13), [](const U& u) { EXPECT_EQ(u.conicArc2().endTangent.k, 13); }});
  c.push_back({"spline through defining points",
               [](U& u) {
                 NF::SplineParameters s;
                 s.length(2);
                 s[0] = {P(1), true, V(4)};
                 // Only the point is given; hasTangency stays false and the tangency zero.
                 s[1].point = P(7);
                 u.spline(s);
               },
               "09000000 02000000 " + ds(1, 3) + "01 00000000000000 " + ds(4, 3) + ds(7, 3) +
                   "00 00000000000000 " + ds(0, 1) + ds(0, 1) + ds(0, 1),
               [](const U& u) {
                 // An assertion, since indexing a shorter sequence in the lines below would be out
                 // of range.
                 ASSERT_EQ(u.spline().length(), 2u);
                 EXPECT_TRUE(u.spline()[0].hasTangency);
                 EXPECT_EQ(u.spline()[0].tangency.k, 6);
                 EXPECT_FALSE(u.spline()[1].hasTangency);
                 EXPECT_EQ(u.spline()[1].point.x, 7);
               }});
  c.push_back({"spline on a surface",
               [](U& u) {
                 NF::SplineOnSurfaceParameters p;
                 p.inUVPoints.length(1);
                 // The point count ends at 8, so the two doubles follow without padding; the
                 // reference then starts at 24.
                 p.inUVPoints[0] = {1, 2};
                 // The member adopts the new reference from ref(), and the record passed to the
                 // union brings it along.
                 p.surface = ref<IT_Gen_ZP_SurfaceStreamable, ZP_Surface>("srf1");
                 u.splineOnSurface(p);
               },
               "0a000000 01000000 " + ds(1, 2) + ior("srf1"),
               [](const U& u) {
                 EXPECT_EQ(u.splineOnSurface().inUVPoints[0].v, 2);
                 EXPECT_EQ((key_of<IT_Gen_ZP_SurfaceStreamable, ZP_Surface>(u.splineOnSurface().surface)), "srf1");
               }});
  c.push_back({"point", [](U& u) { u.point(P(1)); }, "0b000000 00000000 " + ds(1, 3),
               [](const U& u) {
                 EXPECT_EQ(u._d(), NF::E_PointCurve);
                 EXPECT_EQ(u.point().y, 2);
               }});
  // Read from the wire because a never-set union here already stands on label 0, so its _d() would
  // refuse 12. The write must still produce the four octets of the discriminator and nothing else.
  c.push_back({"one past the last enumerator: no branch",
               [](U& u) { read_into<NF::IT_Gen_CurveParametersStreamable>(u, "0c000000"); }, "0c000000",
               [](const U& u) {
                 no_branch(u, 12);
                 EXPECT_THROW(u.point(), CORBA::BAD_PARAM);
               }});
  // All bits set, to show that the discriminator is kept whole and not taken for a small or
  // negative number.
  c.push_back({"largest discriminator: no branch",
               [](U& u) { read_into<NF::IT_Gen_CurveParametersStreamable>(u, "ffffffff"); }, "ffffffff",
               [](const U& u) { no_branch(u, 0xffffffffu); }});
  // The default is label 0 with an empty record. The two zero counts stand directly one after the
  // other: with no doubles to align, no padding follows a count.
  c.push_back({"never set: an empty NURBS curve", [](U&) {},
               "00000000 0000 0000 00000000 00000000 00000000 00 000000 00000000",
               [](const U& u) { EXPECT_EQ(u.nurbsCurve().controlPoints.length(), 0u); }});
  run_cases<NF::IT_Gen_CurveParametersStreamable>(c);
}

// Covers labels 0 to 9 and one discriminator past them. Besides member order it tests nested
// sequences and references followed by doubles, where padding depends on where the reference ends.
TEST(CreationCdr, SurfaceParametersInEveryBranch) {
  using U = NF::SurfaceParameters;
  std::vector<UnionCase<U>> c;
  c.push_back({"NURBS surface",
               [](U& u) {
                 NF::NURBSSurfaceParameters p;
                 p.dimensionality = 3;
                 p.rational = true;
                 p.uOrder = 2;
                 p.vOrder = 3;
                 p.form = ZP_Surface::E_Cylindrical;
                 p.controlPoints.length(1);
                 // The mesh is a sequence of rows, so the outer length has to be set before a row
                 // exists to be sized.
                 p.controlPoints[0].length(1);
                 p.controlPoints[0][0] = {1, 2, 3, 4};
                 p.uKnots.length(1);
                 p.uKnots[0] = 5;
                 // vKnots is left empty, which is the lone zero word that ends the expected
                 // octets, from 80 to 84.
                 u.nurbsSurface(p);
               },
               "00000000 0300 01 00 02000000 03000000 02000000 "  // ends at 20
               "01000000 01000000 00000000 " +                     // mesh of one row of one, pad to 32
                   ds(1, 4) + "01000000 00000000 " + d(5) + "00000000",
               [](const U& u) {
                 EXPECT_TRUE(u.nurbsSurface().rational);
                 EXPECT_EQ(u.nurbsSurface().vOrder, 3);
                 EXPECT_EQ(u.nurbsSurface().form, ZP_Surface::E_Cylindrical);
                 EXPECT_EQ(u.nurbsSurface().controlPoints[0][0].w, 4);
                 EXPECT_EQ(u.nurbsSurface().uKnots[0], 5);
                 EXPECT_EQ(u.nurbsSurface().vKnots.length(), 0u);
               }});
  // The plane's four doubles end at 40, a multiple of 4, so the reference follows directly.
  c.push_back({"plane with a trimming curve",
               [](U& u) {
                 NF::PlaneParameters p;
                 p.definingPlane = {1, 2, 3, 4};
                 p.trimmingCurve = ref<IT_Gen_ZP_CurveStreamable, ZP_Curve>("trm1");
                 u.plane(p);
               },
               "01000000 00000000 " + ds(1, 4) + ior("trm1"),
               [](const U& u) {
                 EXPECT_EQ(u.plane().definingPlane.d, 4);
                 EXPECT_EQ((key_of<IT_Gen_ZP_CurveStreamable, ZP_Curve>(u.plane().trimmingCurve)), "trm1");
               }});
  c.push_back({"plane through three points", [](U& u) { u.plane2({P(1), P(4), P(7)}); },
               "02000000 00000000 " + ds(1, 9), [](const U& u) { EXPECT_EQ(u.plane2().point3.x, 7); }});
  // Two points and a radius, seven doubles like the circle among the curves, told apart here by
  // label 3.
  c.push_back({"cylinder", [](U& u) { u.cylinder({P(1), P(4), 7}); }, "03000000 00000000 " + ds(1, 7),
               [](const U& u) { EXPECT_EQ(u.cylinder().radius, 7); }});
  // The base radius is 7 and the top radius 8; different values, so exchanging the two would show.
  c.push_back({"cone", [](U& u) { u.cone({P(1), P(4), 7, 8}); }, "04000000 00000000 " + ds(1, 8),
               [](const U& u) { EXPECT_EQ(u.cone().topRadius, 8); }});
  c.push_back({"sphere", [](U& u) { u.sphere({P(1), 4}); }, "05000000 00000000 " + ds(1, 4),
               [](const U& u) { EXPECT_EQ(u.sphere().radius, 4); }});
  // Two radii between the centre and the axis: 1 to 3, then 4 and 5, then 6 to 8.
  c.push_back({"torus", [](U& u) { u.torus({P(1), 4, 5, V(6)}); }, "06000000 00000000 " + ds(1, 8),
               [](const U& u) { EXPECT_EQ(u.torus().revolutionAxis.k, 8); }});
  c.push_back({"revolution with a nil generator",
               [](U& u) {
                 // The generator is never assigned and so goes out as a nil reference of 12
                 // octets.
                 NF::RevolutionParameters p;
                 p.axis = {P(1), P(4)};
                 p.startAngle = 7;
                 p.endAngle = 8;
                 u.revolutionSurface(p);
               },
               "07000000 00000000 " + ds(1, 6) + kNil + "00000000 " + ds(7, 2),  // angles align to 72
               [](const U& u) {
                 EXPECT_EQ(u.revolutionSurface().generator.in(), nullptr);
                 EXPECT_EQ(u.revolutionSurface().endAngle, 8);
               }});
  c.push_back({"tabulated cylinder",
               [](U& u) {
                 NF::TabCylinderParameters p;
                 // A reference of 60 octets after the 4 of the discriminator ends at 64, already
                 // right for doubles; compare the nil one above.
                 p.generator = ref<IT_Gen_ZP_CurveStreamable, ZP_Curve>("gen1");
                 p.extrudeDirection = V(1);
                 p.extrudeDistance = 4;
                 u.tabCylinder(p);
               },
               "08000000 " + ior("gen1") + ds(1, 4),  // the reference ends at 64: no padding
               [](const U& u) {
                 EXPECT_EQ((key_of<IT_Gen_ZP_CurveStreamable, ZP_Curve>(u.tabCylinder().generator)), "gen1");
                 EXPECT_EQ(u.tabCylinder().extrudeDistance, 4);
               }});
  c.push_back({"ruled between two rails",
               [](U& u) {
                 NF::RuledParameters p;
                 // Only the second rail is set, so a reader that exchanged the rails would find
                 // the key in rail1.
                 p.rail2 = ref<IT_Gen_ZP_CurveStreamable, ZP_Curve>("rl2 ");
                 p.reverseConnect = true;
                 u.ruledSurface(p);
               },
               "09000000 " + kNil + ior("rl2 ") + "01",
               [](const U& u) {
                 EXPECT_EQ(u.ruledSurface().rail1.in(), nullptr);
                 EXPECT_EQ((key_of<IT_Gen_ZP_CurveStreamable, ZP_Curve>(u.ruledSurface().rail2)), "rl2 ");
                 EXPECT_TRUE(u.ruledSurface().reverseConnect);
               }});
  // Discriminator 10 has no branch. It is kept and written back, while asking for a branch value
  // raises BAD_PARAM.
  c.push_back({"one past the last enumerator: no branch",
               [](U& u) { read_into<NF::IT_Gen_SurfaceParametersStreamable>(u, "0a000000"); }, "0a000000",
               [](const U& u) {
                 no_branch(u, 10);
                 EXPECT_THROW(u.sphere(), CORBA::BAD_PARAM);
               }});
  run_cases<NF::IT_Gen_SurfaceParametersStreamable>(c);
}

// The union's two branches are a record with a sequence and a bare object reference; the latter is
// also tried as nil, which must not be mistaken for an unset union.
TEST(CreationCdr, SectionInputInEveryBranch) {
  using U = PO::SectionInput;
  std::vector<UnionCase<U>> c;
  c.push_back({"section definition",
               [](U& u) {
                 PO::SectionDefinition s;
                 s.sectionElements.length(2);
                 // The second element keeps its nil reference, so one sequence carries both a
                 // 60-octet and a 12-octet reference.
                 s.sectionElements[0].element = ref<IT_Gen_ZP_RootStreamable, ZP_Root>("el1 ");
                 s.useDefaultSectionOptions = true;
                 s.options.autoChain = true;
                 s.options.followFillet = true;
                 u.sectionDefinitionData(s);
               },
               "00000000 02000000 " + ior("el1 ") + kNil + "01 00 00 01 00 01",
               [](const U& u) {
                 const PO::SectionDefinition& s = u.sectionDefinitionData();
                 ASSERT_EQ(s.sectionElements.length(), 2u);
                 EXPECT_EQ((key_of<IT_Gen_ZP_RootStreamable, ZP_Root>(s.sectionElements[0].element)), "el1 ");
                 EXPECT_EQ(s.sectionElements[1].element.in(), nullptr);
                 EXPECT_TRUE(s.useDefaultSectionOptions);
                 EXPECT_TRUE(s.options.autoChain);
                 EXPECT_FALSE(s.options.tangent);
                 EXPECT_TRUE(s.options.followFillet);
               }});
  c.push_back({"wireframe section",
               [](U& u) {
                 // The _var releases its own reference when the lambda ends, so the case works
                 // only if the union holds one of its own.
                 ZP_WFSection_var s = ref<IT_Gen_ZP_WFSectionStreamable, ZP_WFSection>("wfs1");
                 u.wfSection(s);  // the union keeps its own reference
               },
               "01000000 " + ior("wfs1"),
               [](const U& u) {
                 EXPECT_EQ(u._d(), PO::E_ZPWFSection);
                 EXPECT_EQ((key_of<IT_Gen_ZP_WFSectionStreamable, ZP_WFSection>(u.wfSection())), "wfs1");
               }});
  // Passing nil still selects the branch: the discriminator becomes 1 and a nil reference follows
  // it.
  c.push_back({"nil wireframe section", [](U& u) { u.wfSection(nullptr); }, "01000000 " + kNil,
               [](const U& u) {
                 EXPECT_EQ(u._d(), PO::E_ZPWFSection);
                 EXPECT_EQ(u.wfSection(), nullptr);
               }});
  // The default discriminator is the label of the definition branch, so 2 has to come in through a
  // read.
  c.push_back({"no branch", [](U& u) { read_into<PO::IT_Gen_SectionInputStreamable>(u, "02000000"); }, "02000000",
               [](const U& u) { no_branch(u, 2); }});
  // An empty element count and six false flags after the discriminator, 14 octets in all.
  c.push_back({"never set: an empty definition", [](U&) {}, "00000000 00000000 00 0000000000",
               [](const U& u) { EXPECT_EQ(u.sectionDefinitionData().sectionElements.length(), 0u); }});
  run_cases<PO::IT_Gen_SectionInputStreamable>(c);
}

// Here the default discriminator, 0, belongs to no branch, unlike in the other unions of these
// tests. A fresh union therefore holds no value, and _d() accepts other values without a branch.
TEST(CreationCdr, SBBPatchDataInEveryBranch) {
  using U = PO::SBBPatchData;
  std::vector<UnionCase<U>> c;
  c.push_back({"standard patch: discriminator 0 selects nothing and is legal",
               [](U& u) { u._d(PO::E_SBBStandardPatch); }, "00000000",
               [](const U& u) {
                 no_branch(u, 0);
                 // Legal to store and send, yet there is no value to fetch, so the accessor
                 // throws.
                 EXPECT_THROW(u.directionVector(), CORBA::BAD_PARAM);
               }});
  c.push_back({"never set: the standard patch", [](U&) {}, "00000000",
               [](const U& u) { EXPECT_EQ(u._d(), PO::E_SBBStandardPatch); }});
  c.push_back({"single patch", [](U& u) { u.directionVector(V(1)); }, "01000000 00000000 " + ds(1, 3),
               [](const U& u) { EXPECT_EQ(u.directionVector().j, 2); }});
  // Three four-octet members follow the discriminator with no padding: corner shape 3, split type
  // 3, fit method 1.
  c.push_back({"alternate patch",
               [](U& u) { u.patchOptions({3, PO::E_OppositeLongSideSplit, PO::E_BoundaryAndInternalPoints}); },
               "02000000 03000000 03000000 01000000",
               [](const U& u) {
                 EXPECT_EQ(u.patchOptions().cornerShape, 3);
                 EXPECT_EQ(u.patchOptions().type, PO::E_OppositeLongSideSplit);
                 EXPECT_EQ(u.patchOptions().fitMethod, PO::E_BoundaryAndInternalPoints);
               }});
  // _d() takes 3 directly, with no need of read_into(), because the fresh union is on no branch.
  c.push_back({"past the enumeration", [](U& u) { u._d(static_cast<PO::SBBPatchType>(3)); }, "03000000",
               [](const U& u) { no_branch(u, 3); }});
  run_cases<PO::IT_Gen_SBBPatchDataStreamable>(c);
  // The discriminator alone never moves a union off its branch, not even to the standard
  // patch.
  U u;
  // Once a branch is active, going back to discriminator 0 through _d() is refused, although the
  // same call on a fresh union is accepted in the first case above.
  u.directionVector(V(1));
  EXPECT_THROW(u._d(PO::E_SBBStandardPatch), CORBA::BAD_PARAM);
}

// The branches are declared in the opposite order to their label values, so code that used the
// discriminator as a branch index would fail here.
TEST(CreationCdr, PointLabelsDifferFromBranchOrder) {
  using U = PO::Point;
  std::vector<UnionCase<U>> c;
  c.push_back({"E_WFPoint (1) selects branch 0",
               [](U& u) {
                 ZP_WFPoint_var p = ref<IT_Gen_ZP_WFPointStreamable, ZP_WFPoint>("wfp1");
                 u.wfPoint(p);
               },
               "01000000 " + ior("wfp1"),
               [](const U& u) {
                 EXPECT_EQ(u._d(), PO::E_WFPoint);
                 // Label 1 with index 0; the mirrored pair, label 0 with index 1, is checked in
                 // the next case.
                 EXPECT_EQ(u._it_active(), 0);
                 EXPECT_EQ((key_of<IT_Gen_ZP_WFPointStreamable, ZP_WFPoint>(u.wfPoint())), "wfp1");
               }});
  c.push_back({"E_3DPoint (0) selects branch 1", [](U& u) { u.threeDPoint(P(1)); }, "00000000 00000000 " + ds(1, 3),
               [](const U& u) {
                 EXPECT_EQ(u._d(), PO::E_3DPoint);
                 EXPECT_EQ(u._it_active(), 1);
                 EXPECT_EQ(u.threeDPoint().z, 3);
               }});
  c.push_back({"no branch", [](U& u) { read_into<PO::IT_Gen_PointStreamable>(u, "02000000"); }, "02000000",
               [](const U& u) { no_branch(u, 2); }});
  // The default is the lowest label, hence branch 1 and not the branch declared first:
  // discriminator, padding and three zero doubles.
  c.push_back({"never set: E_3DPoint at the origin", [](U&) {}, "00000000 00000000 " + zeros(24),
               [](const U& u) {
                 EXPECT_EQ(u._d(), PO::E_3DPoint);
                 EXPECT_EQ(u.threeDPoint().x, 0);
               }});
  run_cases<PO::IT_Gen_PointStreamable>(c);
  PO::Point fresh;
  EXPECT_EQ(fresh._d(), PO::E_3DPoint);
}

// A plain number against a vector: the number follows the discriminator directly at 4, while the
// vector's doubles are padded to 8.
TEST(CreationCdr, FSTPCreationDataInEveryBranch) {
  using U = PO::FSTPCreationData;
  std::vector<UnionCase<U>> c;
  c.push_back({"matrix", [](U& u) { u.numberOfPointsInRow(5); }, "00000000 05000000",
               [](const U& u) { EXPECT_EQ(u.numberOfPointsInRow(), 5); }});
  c.push_back({"general", [](U& u) { u.fittingDirection(V(1)); }, "01000000 00000000 " + ds(1, 3),
               [](const U& u) { EXPECT_EQ(u.fittingDirection().k, 3); }});
  // 7 lies well past both labels, so any unknown value, not just the next one, must be kept.
  c.push_back({"no branch", [](U& u) { read_into<PO::IT_Gen_FSTPCreationDataStreamable>(u, "07000000"); }, "07000000",
               [](const U& u) { no_branch(u, 7); }});
  c.push_back({"never set: a matrix of zero points per row", [](U&) {}, "00000000 00000000",
               [](const U& u) { EXPECT_EQ(u.numberOfPointsInRow(), 0); }});
  run_cases<PO::IT_Gen_FSTPCreationDataStreamable>(c);
}

// Fills a sequence bounded at two completely, with a nil section in the first rail and a section
// without a branch in the second, and then tries to grow it past the bound.
TEST(CreationCdr, LoftRailsAtTheirBoundOfTwo) {
  PO::LoftRailSequence r;
  r.length(2);
  r[0].rail.section.wfSection(nullptr);
  r[0].rail.useDefaultStartPoints = true;
  r[0].rail.startPoint = P(1);
  // Reads into the union inside the element, leaving the rest of the rail alone, because its _d()
  // would refuse 2.
  read_into<PO::IT_Gen_SectionInputStreamable>(r[1].rail.section, "02000000");
  r[1].rail.startPoint = P(4);
  // The second rail starts at 48. Its section is only the four octets of the discriminator, so the
  // flag is at 52 and its point at 56, ending at 80.
  std::string expected = "02000000 01000000 " + kNil +   // ends at 20
                         "01 000000 " + ds(1, 3) +        // flag, pad to 24, point: ends at 48
                         "02000000 00 000000 " + ds(4, 3);
  golden<PO::IT_Gen_LoftRailSequenceStreamable>(r, expected, [](const PO::LoftRailSequence& b) {
    ASSERT_EQ(b.length(), 2u);
    // The bound must be reported by a sequence that came from the wire as well.
    EXPECT_EQ(b.maximum(), 2u);
    EXPECT_EQ(b[0].rail.section._d(), PO::E_ZPWFSection);
    EXPECT_TRUE(b[0].rail.useDefaultStartPoints);
    EXPECT_EQ(b[1].rail.section._it_active(), -1);
    EXPECT_EQ(b[1].rail.startPoint.z, 6);
  });
  // The refused length leaves the sequence as it was, still two rails long.
  EXPECT_THROW(r.length(3), CORBA::BAD_PARAM);
  EXPECT_EQ(r.length(), 2u);
}

// Three rails in a reply: BAD_PARAM, minor 0, COMPLETED_YES, raised on the count before
// anything is allocated or read (no rail octets follow the count, so reading any would be
// MARSHAL instead).
TEST(CreationCdr, LoftRailsOverTheBound) {
  // Runs f and requires BAD_PARAM with the minor code and completion status given above. Another
  // exception type, such as MARSHAL, is not caught and fails the test through the framework.
  auto expect_bound = [](const std::function<void()>& f) {
    try {
      f();
      // Reached only when f returns normally; without it a missing exception would pass unnoticed.
      ADD_FAILURE() << "no exception";
    } catch (const CORBA::BAD_PARAM& e) {
      EXPECT_EQ(e.minor(), 0u);
      EXPECT_EQ(e.completed(), CORBA::COMPLETED_YES);
    }
  };
  {
    Octets o = hex("03000000");
    CORBA::IT_InStream in(o.data(), o.size(), true, zptest::orb());
    PO::LoftRailSequence* v = nullptr;
    expect_bound([&] { PO::IT_Gen_LoftRailSequenceStreamable(&v).read(in); });
    // The caller's pointer is still null, so there is nothing to free after the failure.
    EXPECT_EQ(v, nullptr);
  }
  {
    // Into a caller's sequence: it keeps what it held.
    PO::LoftRailSequence held;
    held.length(1);
    held[0].rail.startPoint = P(1);
    Octets o = hex("03000000");
    CORBA::IT_InStream in(o.data(), o.size(), true, zptest::orb());
    // A pointer to an existing sequence makes the reader work on that object instead of supplying
    // a new one.
    PO::LoftRailSequence* slot = &held;
    expect_bound([&] { PO::IT_Gen_LoftRailSequenceStreamable(&slot).read(in); });
    ASSERT_EQ(held.length(), 1u);
    // P(1) ends in 3, so the old rail is intact and not merely the length.
    EXPECT_EQ(held[0].rail.startPoint.z, 3);
  }
  {
    // Inside the loft parameters of a reply: no cross sections, then three rails, and
    // fewer octets than three rails need.
    Octets o = hex("01000000 00000000 03000000" + zeros(32));
    CORBA::IT_InStream in(o.data(), o.size(), true, zptest::orb());
    PO::LoftParameterSequence* v = nullptr;
    // The exception has to pass unchanged through the readers of the enclosing record and
    // sequence.
    expect_bound([&] { PO::IT_Gen_LoftParameterSequenceStreamable(&v).read(in); });
    // The outer sequence, though its own count of 1 was valid, must not reach the caller half
    // read.
    EXPECT_EQ(v, nullptr);
  }
}

// Declares the records without an initialiser and expects each enum to be its zero enumerator; an
// indeterminate value would otherwise go out on the wire.
TEST(CreationCdr, CreationMethodAndFittingAccuracyAreValueInitialised) {
  PO::SBBParameter sbb;
  EXPECT_EQ(sbb.creationMethod, PO::E_SBBNewPart);
  PO::LoftOptions loft;
  EXPECT_EQ(loft.creationMethod, PO::E_LoftNewPartWithEndcap);
  EXPECT_EQ(loft.connectingLineMethod, PO::E_EndOfCurves);
  EXPECT_EQ(loft.fittingTolerance, 0);
  PO::FSTPParameter fstp;
  EXPECT_EQ(fstp.fittingAccuracy, PO::E_FSTPFitPlane);

  // Elements a sequence grows by are value-initialised too, after being used and dropped.
  PO::FSTPParameterSequence s;
  // Dirty one element, shrink to nothing, then grow to three: slot 0 may reuse the old storage and
  // must not bring E_FSTPExact back, while slot 2 was never used.
  s.length(1);
  s[0].fittingAccuracy = PO::E_FSTPExact;
  s.length(0);
  s.length(3);
  EXPECT_EQ(s[0].fittingAccuracy, PO::E_FSTPFitPlane);
  EXPECT_EQ(s[2].fittingAccuracy, PO::E_FSTPFitPlane);

  // And go out as zeros: untouched records are well-formed on the wire.
  golden<PO::IT_Gen_SBBParameterStreamable>(
      sbb,
      "00000000 00000000 00 0000000000 "   // boundary: empty definition, pad to 16
      "0000 00000000 00000000 00000000",
      [](const PO::SBBParameter& b) { EXPECT_EQ(b.creationMethod, PO::E_SBBNewPart); });
  // Four zero words, with the accuracy's zero enumerator among them.
  golden<PO::IT_Gen_FSTPParameterStreamable>(fstp, "00000000 00000000 00000000 00000000",
                                             [](const PO::FSTPParameter& b) {
                                               EXPECT_EQ(b.fittingAccuracy, PO::E_FSTPFitPlane);
                                             });
  // Two enums fill the first 8 octets, so the tolerance needs no padding. golden() accepts a null
  // check and still compares both writes.
  golden<PO::IT_Gen_LoftOptionsStreamable>(loft, "00000000 00000000 " + d(0), nullptr);
}

// Puts the unions inside a real parameter record: a section on its reference branch, a tangency
// with a nested edge list, and a patch on its last branch.
TEST(CreationCdr, SBBParameterWithTangencyAndAlternatePatch) {
  PO::SBBParameterSequence s;
  s.length(1);
  // A reference into the sequence, valid as long as s is not resized; the length is therefore set
  // first.
  PO::SBBParameter& p = s[0];
  ZP_WFSection_var wfs = ref<IT_Gen_ZP_WFSectionStreamable, ZP_WFSection>("wfs1");
  p.boundary.wfSection(wfs);
  p.creationMethod = PO::E_SBBAddStitch;
  p.tangencyInfo.length(1);
  // The second edge and the tangent face stay nil, so nil references stand both before and after
  // the one that is set.
  p.tangencyInfo[0].tangentEdges.length(2);
  p.tangencyInfo[0].tangentEdges[0] = ref<IT_Gen_ZP_UserEdgeStreamable, ZP_UserEdge>("ue1 ");
  p.patchData.patchOptions({3, PO::E_OppositeLongSideSplit, PO::E_BoundaryAndInternalPoints});
  // Every member here is a word or a reference whose size is a multiple of 4, so no padding
  // appears: the creation method is at 68, the edge count at 88, the patch at 164 and the end at
  // 180.
  std::string expected = "01000000 01000000 " + ior("wfs1") +   // boundary
                         "02000000 "                            // creationMethod
                         "01000000 " + kNil +                   // one tangency, nil face
                         "02000000 " + ior("ue1 ") + kNil +     // its two edges
                         "02000000 03000000 03000000 01000000";
  golden<PO::IT_Gen_SBBParameterSequenceStreamable>(s, expected, [](const PO::SBBParameterSequence& b) {
    ASSERT_EQ(b.length(), 1u);
    EXPECT_EQ((key_of<IT_Gen_ZP_WFSectionStreamable, ZP_WFSection>(b[0].boundary.wfSection())), "wfs1");
    EXPECT_EQ(b[0].creationMethod, PO::E_SBBAddStitch);
    ASSERT_EQ(b[0].tangencyInfo.length(), 1u);
    EXPECT_EQ(b[0].tangencyInfo[0].tangentFace.in(), nullptr);
    EXPECT_EQ((key_of<IT_Gen_ZP_UserEdgeStreamable, ZP_UserEdge>(b[0].tangencyInfo[0].tangentEdges[0])), "ue1 ");
    EXPECT_EQ(b[0].tangencyInfo[0].tangentEdges[1].in(), nullptr);
    // The patch comes last, so a right corner shape also means the nested sequences before it were
    // read to their exact ends.
    EXPECT_EQ(b[0].patchData.patchOptions().cornerShape, 3);
  });
}

}  // namespace
