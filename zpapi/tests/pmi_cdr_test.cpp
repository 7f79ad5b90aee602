// Golden octets of the largest PMI records: the data every PMI kind begins with, the
// feature control frame's whole record and the coordinate note's. A mirror built from the
// same IDL would not see a member out of its place; these octets are worked out by hand
// from the members' declared order and CDR's alignment (offsets in the comments).
#include "ZP_CoordNote.hh"
#include "ZP_FeatCtrlFrame.hh"
#include "ZP_Instance.hh"
#include "ZP_ModelingItem.hh"
#include "ZP_PMIRoot.hh"
#include "cdr_golden.h"

namespace {

using namespace zpgolden;
using PR = ZP_PMIRoot;
using FCF = ZP_FeatCtrlFrame;
using CN = ZP_CoordNote;

// A CDR string: its length with the NUL, then the text and the NUL.
std::string str(const std::string& text) {
  // No padding is added, because the member that follows decides how much is needed; callers
  // append the zeros by hand. str("mm") gives 03000000 6d6d00, seven octets, and an empty text
  // gives a length of 1 and the lone NUL, five octets. The cast turns the size_t into the unsigned
  // long that CDR uses for a string's length.
  return le(static_cast<CORBA::ULong>(text.size() + 1)) + " " +
         to_hex(Octets(text.begin(), text.end())) + "00 ";
}

// The first and the last of the thirteen associate lists get one pair and the eleven between stay
// empty, so a list left out or written out of its place would change the octets.
TEST(PmiCdr, CommonDataInDeclaredOrder) {
  PR::CommonPMIData c;
  c.name = "pmi";
  c.validity = true;
  // The keys are four characters long, filled up with a space, so each ior() here adds the same 60
  // octets: the colour runs from 12 to 72.
  c.color = ref<IT_Gen_ZP_VarnexColorStreamable, ZP_VarnexColor>("col ");
  c.visible = false;
  c.pmiAssociates.associatedPartGroups.length(1);
  // Here the pair's pmiAssociate is set and its instance nil; in the reference curves it is the
  // other way round. The octets show a reference then a nil, later a nil then a reference, which
  // fixes the order within a pair.
  c.pmiAssociates.associatedPartGroups[0].pmiAssociate = ref<IT_Gen_ZP_RootStreamable, ZP_Root>("grp ");
  c.pmiAssociates.associatedReferenceCurves.length(1);
  c.pmiAssociates.associatedReferenceCurves[0].instance = ref<IT_Gen_ZP_InstanceStreamable, ZP_Instance>("ins ");
  c.attachedItems.length(1);
  c.attachedItems[0].itemType = static_cast<ZP_Root::ObjectType>(5);
  c.attachedItems[0].instanceId = 7;
  // The type and the two ids run from 288 to 300, and four zeros lead to 304, because the doubles
  // of the attachment point align to 8.
  c.attachedItems[0].assemblyId = -1;
  c.attachedItems[0].attachmentPoint = {1, 2, 3};
  c.attachmentType = ZP_Annotation::E_ToPMISymbol;
  c.owningModelingItem = ref<IT_Gen_ZP_ModelingItemStreamable, ZP_ModelingItem>("own ");
  std::string expected = str("pmi") +                          // name: ..8
                         "01 000000 " + ior("col ") +          // validity, pad, colour: ..72
                         "00 000000 " +                        // visible, pad: ..76
                         "01000000 " + ior("grp ") + kNil;    // part groups, one pair: ..152
  // An empty list is its zero count alone, so eleven of them take 44 octets, from 152 to 196.
  for (int i = 0; i < 11; ++i) expected += "00000000 ";        // eleven empty lists: ..196
  expected += "01000000 " + kNil + ior("ins ") +               // reference curves, one pair: ..272
              "01000000 " + kNil +                             // attached items, item nil: ..288
              "05000000 07000000 ffffffff 00000000 " +         // type, ids, pad: ..304
              ds(1, 3) +                                       // attachment point: ..328
              "03000000 " + ior("own ") + kNil;                // attachment type, owners: ..404
  // This checks the handwritten text by itself: a wrong total points to a slip in the expectation
  // and stops the test before golden() uses it.
  ASSERT_EQ(hex(expected).size(), 404u);
  golden<PR::IT_Gen_CommonPMIDataStreamable>(c, expected, [](const PR::CommonPMIData& b) {
    EXPECT_STREQ(b.name, "pmi");
    EXPECT_TRUE(b.validity);
    EXPECT_EQ((key_of<IT_Gen_ZP_VarnexColorStreamable, ZP_VarnexColor>(b.color)), "col ");
    ASSERT_EQ(b.pmiAssociates.associatedPartGroups.length(), 1u);
    EXPECT_EQ((key_of<IT_Gen_ZP_RootStreamable, ZP_Root>(b.pmiAssociates.associatedPartGroups[0].pmiAssociate)),
              "grp ");
    // One of the eleven empty lists, checked to show that the pair before them did not spill over.
    EXPECT_EQ(b.pmiAssociates.associatedCenterLines.length(), 0u);
    ASSERT_EQ(b.pmiAssociates.associatedReferenceCurves.length(), 1u);
    EXPECT_EQ(b.pmiAssociates.associatedReferenceCurves[0].pmiAssociate.in(), nullptr);
    ASSERT_EQ(b.attachedItems.length(), 1u);
    EXPECT_EQ(b.attachedItems[0].assemblyId, -1);
    EXPECT_EQ(b.attachedItems[0].attachmentPoint.z, 3);
    EXPECT_EQ(b.attachmentType, ZP_Annotation::E_ToPMISymbol);
    EXPECT_EQ((key_of<IT_Gen_ZP_ModelingItemStreamable, ZP_ModelingItem>(b.owningModelingItem)), "own ");
    EXPECT_EQ(b.owningInstance.in(), nullptr);
  });
}

// On the wire a datum whose strings have one letter or none takes 24 octets: a string with its
// padding fills 8 and the modifier 4, twice over.
FCF::DatumReference Datum(const char* datum, FCF::MaterialCondition_Modifier m, const char* duel,
                          FCF::MaterialCondition_Modifier md) {
  FCF::DatumReference r;
  r.datumReference = datum;
  r.materialConditionModifier = m;
  r.datumReferenceDuel = duel;
  r.materialConditionModifierDuel = md;
  return r;
}

// The common data sits inline at the start and ends at 108. No double comes before
// bilateralTolerance at 344, so up to there the padding leads to multiples of 4 at most.
TEST(PmiCdr, FeatureControlFrameInDeclaredOrder) {
  FCF::Information f;
  f.commonPMIData.name = "f";
  f.commonPMIData.visible = true;
  // The rest of the common data keeps its defaults: validity false, nil references and empty
  // lists, all of which still travel.
  f.commonPMIData.attachmentType = ZP_Annotation::E_StandAlone;
  f.standard = FCF::E_ISO1101;
  f.checkStatus = FCF::E_CheckedNotOk;
  f.geometricCharacteristic = FCF::E_Position;
  f.diameterSymbol = FCF::E_Diametral;
  f.toleranceValue = "0.1";
  f.materialConditionModifier = FCF::E_MaximumMaterialCondition;
  f.projectedFlag = true;
  // "p" runs from 140 to 146 and three one-octet flags follow at once, tangentPlaneFlag in the
  // middle. They end at 149, so three zeros lead to the primary datum at 152.
  f.projectedTolerance = "p";
  f.tangentPlaneFlag = true;
  // The two modifiers differ, 2 for the first and 3 for the duel, so exchanging them would show.
  f.primaryDatumReference = Datum("A", FCF::E_LeastMaterialCondition, "B", FCF::E_RegardlessFeatureSize);
  // The secondary datum is left unset and still takes its 24 octets, which is why this one starts
  // at 200 and not at 176.
  f.tertiaryDatumReference = Datum("C", FCF::E_UnspecifiedMaterialCondition, "", FCF::E_NoMaterialCondition);
  f.hasCompositeTolerance = true;
  f.diameterSymbolComposite = FCF::E_SphericalDiameter;
  // One character more than "0.1" changes the padding: this string ends at 241 and needs three
  // zeros before its modifier, while the first row's ends at 132 and needs none.
  f.toleranceValueComposite = "0.05";
  f.materialConditionModifierComposite = FCF::E_NoMaterialCondition;
  f.projectedToleranceFlagComposite = "pc";  // a string, whatever its name says
  f.statisticalFlagComposite = true;
  f.freeStateFlagComposite = true;
  f.primaryDatumReferenceComposite = Datum("D", FCF::E_MaximumMaterialCondition, "", FCF::E_NoMaterialCondition);
  f.profileToleranceType = FCF::E_UnilateralOutside;
  // The profile type ends at 340, so four zeros bring this double to 344.
  f.bilateralTolerance = 0.25;
  f.allAroundFlag = true;
  f.directionValidFlag = true;
  f.direction = {4, 5, 6};
  // The three zeros after each string hold just where a datum starts at a multiple of 4, as it
  // does at 176, 288 and 312. The constant cannot be reused at other offsets.
  const std::string emptyDatum = str("") + "000000 00000000 " + str("") + "000000 00000000 ";  // 24 octets
  std::string expected =
      // common data: name, validity, pad, colour, visible, pad, thirteen empty lists
      str("f") + "00 00 " + kNil + "01 000000 " +                      // ..24
      "00000000 00000000 00000000 00000000 00000000 00000000 00000000 "
      "00000000 00000000 00000000 00000000 00000000 00000000 " +        // ..76
      "00000000 01000000 " + kNil + kNil +                              // items, type, owners: ..108
      "01000000 02000000 07000000 01000000 " +                          // standard .. diameter: ..124
      str("0.1") + "01000000 " +                                        // tolerance, modifier: ..136
      "01 000000 " + str("p") + "00 01 00 " +                           // projected, flags: ..149
      "000000 " + str("A") + "0000 02000000 " + str("B") + "0000 03000000 " +  // primary: ..176
      emptyDatum +                                                      // secondary: ..200
      str("C") + "0000 04000000 " + str("") + "000000 00000000 " +      // tertiary: ..224
      "01 000000 02000000 " + str("0.05") + "000000 00000000 " +        // composite row: ..248
      "00 000000 " + str("pc") + "01 00 01 " +                          // ..262
      "0000 " + str("D") + "0000 01000000 " + str("") + "000000 00000000 " +  // ..288
      emptyDatum + emptyDatum +                                         // ..336
      "03000000 00000000 " + d(0.25) +                                  // profile, pad, bilateral: ..352
      "01 01 000000000000 " + ds(4, 3);                                 // flags, pad, direction: ..384
  ASSERT_EQ(hex(expected).size(), 384u);
  golden<FCF::IT_Gen_InformationStreamable>(f, expected, [](const FCF::Information& b) {
    EXPECT_STREQ(b.commonPMIData.name, "f");
    EXPECT_EQ(b.geometricCharacteristic, FCF::E_Position);
    EXPECT_STREQ(b.projectedTolerance, "p");
    EXPECT_STREQ(b.primaryDatumReference.datumReferenceDuel, "B");
    EXPECT_EQ(b.primaryDatumReference.materialConditionModifierDuel, FCF::E_RegardlessFeatureSize);
    EXPECT_STREQ(b.secondaryDatumReference.datumReference, "");
    EXPECT_EQ(b.tertiaryDatumReference.materialConditionModifier, FCF::E_UnspecifiedMaterialCondition);
    EXPECT_STREQ(b.toleranceValueComposite, "0.05");
    EXPECT_STREQ(b.projectedToleranceFlagComposite, "pc");
    EXPECT_TRUE(b.freeStateFlagComposite);
    EXPECT_STREQ(b.primaryDatumReferenceComposite.datumReference, "D");
    EXPECT_EQ(b.profileToleranceType, FCF::E_UnilateralOutside);
    EXPECT_EQ(b.bilateralTolerance, 0.25);
    EXPECT_EQ(b.direction.k, 6);
  });
}

// The include flags travel beside their components but gate nothing: Y's 2.5 is expected in full
// although includeY is false. Six components hold a double between two strings; label and level
// hold a string there.
TEST(PmiCdr, CoordinateNoteInDeclaredOrder) {
  CN::CoordNoteInfo n;
  n.includeX = true;
  n.xComponent.prefix = "X=";
  // "X=" ends at 11, so five zeros bring this double to 16.
  n.xComponent.value = 1.5;
  n.xComponent.suffix = "mm";
  n.yComponent.value = 2.5;
  n.includeZ = true;
  n.zComponent.prefix = "Z";
  // The same kind of component gets other padding here because it starts at 53: flag, two zeros,
  // "Z" from 56 to 62, two zeros, and the double at 64.
  n.zComponent.value = -3;
  n.iComponent.value = 0.5;
  n.includeJ = true;
  n.jComponent.value = 0.25;
  n.kComponent.value = 0.125;
  n.includeLabel = true;
  n.labelComponent.prefix = "L:";
  // A string value aligns to 4 where a double aligns to 8: "L:" ends at 159 and a single zero is
  // enough.
  n.labelComponent.value = "P1";
  n.levelComponent.value = "7";
  // The entries count from 10 to 21 along the rows, so a transposed matrix would not match. The
  // last one, [3][2], is 10 + 9 + 2 = 21.
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 3; ++c) n.coordinateSysTransform[r][c] = 10 + r * 3 + c;
  std::string expected =
      "01 000000 " + str("X=") + "0000000000 " + d(1.5) + str("mm") +   // X: ..31
      "00 " + str("") + "000000 " + d(2.5) + str("") +                  // Y: ..53
      "01 0000 " + str("Z") + "0000 " + d(-3) + str("") +               // Z: ..77
      "00 0000 " + str("") + "000000 " + d(0.5) + str("") +             // I: ..101
      "01 0000 " + str("") + "000000 " + d(0.25) + str("") +            // J: ..125
      "00 0000 " + str("") + "000000 " + d(0.125) + str("") +           // K: ..149
      "01 0000 " + str("L:") + "00 " + str("P1") + "00 " + str("") +    // label: ..173
      "00 0000 " + str("") + "000000 " + str("7") + "0000 " + str("") + // level: ..197
      "000000 " + ds(10, 12);                                           // transform: ..296
  // The level ends at 197, three zeros lead to 200, and twelve doubles make 296.
  ASSERT_EQ(hex(expected).size(), 296u);
  golden<CN::IT_Gen_CoordNoteInfoStreamable>(n, expected, [](const CN::CoordNoteInfo& b) {
    EXPECT_TRUE(b.includeX);
    EXPECT_STREQ(b.xComponent.suffix, "mm");
    EXPECT_FALSE(b.includeY);
    EXPECT_EQ(b.zComponent.value, -3);
    EXPECT_EQ(b.kComponent.value, 0.125);
    EXPECT_STREQ(b.labelComponent.value, "P1");
    EXPECT_FALSE(b.includeLevel);
    EXPECT_STREQ(b.levelComponent.value, "7");
    EXPECT_EQ(b.coordinateSysTransform[3][2], 21);
  });
}

}  // namespace
