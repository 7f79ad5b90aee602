// Golden octets of the interaction services' types: picked items with their references,
// the server's look and units, installation records, preferences and picking options.
#include "ZP_DataInstallation.hh"
#include "ZP_GUIServer.hh"
#include "ZP_InteractionTypes.hh"
#include "ZP_PreferenceManager.hh"
#include "ZP_SelectionServer.hh"
#include "cdr_golden.h"

namespace {

using namespace zpgolden;

// The two items complement each other: the first has two references and a full point, the second
// has nothing but a z. With these four-letter keys ior() yields 60 octets and kNil 12, so 4 + 60 +
// 60 + 12 + 12 gives the 148 noted below.
TEST(InteractionCdr, SelectedItemsWithNilAndNonNilReferences) {
  ZP_SelectedItemSequence s;
  // The elements that length() creates must hold nil references and a zero point: s[1] gets no
  // value but its z, and its x and y are expected as 0.
  s.length(2);
  s[0].item = ref<IT_Gen_ZP_RootStreamable, ZP_Root>("itm1");
  s[0].owner = ref<IT_Gen_ZP_ModelingItemStreamable, ZP_ModelingItem>("own1");
  s[0].pickPoint = ZP_3DPoint{1, 2, 3};
  // Four nil references of 12 octets carry the offset from 176 to 224, a multiple of 8, so this
  // point needs no padding while the first one takes four octets. Alignment counts from the start
  // of the stream: measured from its own element, the first point would sit at 144 and get no
  // padding.
  s[1].pickPoint.z = -1;
  std::string expected = "02000000 " +                        // two items
                         ior("itm1") + ior("own1") + kNil + kNil +  // ends at 148
                         "00000000 " +                          // pickPoint aligns to 152
                         d(1) + d(2) + d(3) +                   // ends at 176
                         kNil + kNil + kNil + kNil +            // ends at 224, aligned
                         d(0) + d(0) + d(-1);
  golden<IT_Gen_ZP_SelectedItemSequenceStreamable>(s, expected, [](const ZP_SelectedItemSequence& b) {
    // ASSERT leaves the check on a wrong length, so the indexing below cannot run past the end.
    ASSERT_EQ(b.length(), 2u);
    EXPECT_EQ((key_of<IT_Gen_ZP_RootStreamable, ZP_Root>(b[0].item)), "itm1");
    EXPECT_EQ((key_of<IT_Gen_ZP_ModelingItemStreamable, ZP_ModelingItem>(b[0].owner)), "own1");
    EXPECT_EQ(b[0].owningInstance.in(), nullptr);
    EXPECT_EQ(b[0].owningFeatureNode.in(), nullptr);
    EXPECT_EQ(b[0].pickPoint.y, 2);
    EXPECT_EQ(b[1].item.in(), nullptr);
    EXPECT_EQ(b[1].pickPoint.z, -1);
  });
}

// Background starts at 0, four unset colours take octets 8 to 39 and arm starts at 40. Nothing
// follows arm, so the text ends at 47 with no padding behind it.
TEST(InteractionCdr, ColoursOfUnsignedShortsAndAChar) {
  // The empty braces zero the four colours that the test never sets, which the expected zeros rely
  // on.
  ZP_GUIServer::Colors c{};
  c.background = {1, 2, 3, 'a'};
  // 0xffff would come back negative if the shorts were handled as signed, and 0x1234 shows the
  // octet order: it travels as 34 12.
  c.arm = {0xffff, 0, 0x1234, 'z'};
  // Each X_RGB is seven octets; the next one's first short pads one octet.
  std::string expected = "0100 0200 0300 61 00 " + zeros(8 * 4) + "ffff 0000 3412 7a";
  golden<ZP_GUIServer::IT_Gen_ColorsStreamable>(c, expected, [](const ZP_GUIServer::Colors& b) {
    EXPECT_EQ(b.background.blue, 3);
    EXPECT_EQ(b.background.flags, 'a');
    EXPECT_EQ(b.highlight.red, 0);
    EXPECT_EQ(b.arm.red, 0xffff);
    EXPECT_EQ(b.arm.blue, 0x1234);
    EXPECT_EQ(b.arm.flags, 'z');
  });
}

// The description and the third double are left unset; the expected octets count on a
// default-built struct holding an empty string and 0 there. An empty string still takes five
// octets, a length of 1 and its NUL.
TEST(InteractionCdr, UnitsOfStringsThenDoubles) {
  ZP_GUIServer::Units u;
  u.code = 2;
  u.abbreviation = "mm";
  u.statusLine = "x";
  u.lengthFactor = 1;
  u.massFactor = 2;
  u.temperatureFactor = 0.5;
  u.temperatureOffset = -1;
  // Five doubles run from 32 to 72, so this flag lands at 72 and the record ends at 73. CDR adds
  // no padding after the last member.
  u.temperatureIsRelative = true;
  std::string expected = "02000000 "
                         "03000000 6d6d00 00 "    // "mm", pad to 12
                         "01000000 00 000000 "    // "", pad to 20
                         "02000000 7800 "         // "x", ends at 26
                         "0000 00000000 " +       // the doubles align to 32
                         d(1) + d(2) + d(0) + d(0.5) + d(-1) + "01";
  golden<ZP_GUIServer::IT_Gen_UnitsStreamable>(u, expected, [](const ZP_GUIServer::Units& b) {
    EXPECT_EQ(b.code, 2);
    EXPECT_STREQ(b.abbreviation, "mm");
    EXPECT_STREQ(b.description, "");
    EXPECT_STREQ(b.statusLine, "x");
    EXPECT_EQ(b.massFactor, 2);
    EXPECT_EQ(b.temperatureOffset, -1);
    EXPECT_TRUE(b.temperatureIsRelative);
  });
}

// The end of a string decides what the next member needs: "srv" ends at 8 and sorvelId follows
// directly, while the empty string ends at 29 and takes three zeros before the next length at 32.
TEST(InteractionCdr, InstallationInformation) {
  ZP_DataInstallation::Information i;
  i.name = "srv";
  i.sorvelId = 7;
  i.sorvelDirectory = "/d";
  // The flag fills the one octet between 19 and 20, which would otherwise be padding. A flag
  // widened to four octets would move everything behind it.
  i.isSingleUser = true;
  i.druvLevel = -1;
  i.varnexSchemaCode = "ab";
  i.varnexReleaseNumber = "9";
  std::string expected =
      "04000000 73727600 "      // "srv"
      "07000000 "               // sorvelId
      "03000000 2f6400 "        // "/d": ends at 19
      "01 "                     // isSingleUser needs no alignment
      "ffffffff "               // druvLevel at 20
      "01000000 00 000000 "     // "", pad to 32
      "03000000 616200 00 "     // "ab", pad to 40
      "02000000 3900";          // "9"
  golden<ZP_DataInstallation::IT_Gen_InformationStreamable>(i, expected,
                                                            [](const ZP_DataInstallation::Information& b) {
                                                              EXPECT_STREQ(b.name, "srv");
                                                              EXPECT_EQ(b.sorvelId, 7);
                                                              EXPECT_STREQ(b.sorvelDirectory, "/d");
                                                              EXPECT_TRUE(b.isSingleUser);
                                                              EXPECT_EQ(b.druvLevel, -1);
                                                              // This member is not set above; it is the empty
                                                              // string that runs from 24 to 29.
                                                              EXPECT_STREQ(b.paramFileLocation, "");
                                                              EXPECT_STREQ(b.varnexReleaseNumber, "9");
                                                            });
}

// The two enums take four octets apiece, the two flags end at 10, two zeros lead to the count at
// 12, and the string runs from 16 to 24. Its length of 4 includes the NUL, so the last flag
// follows at 24.
TEST(InteractionCdr, PurgeDeleteOptionsOfEnumsAndFlags) {
  ZP_DataInstallation::PurgeDeleteOptions p;
  p.itemPurge = ZP_DataInstallation::E_Latest;
  p.itemDelete = ZP_DataInstallation::E_ItemAndOlderVersions;
  p.relatedDrawings = true;
  p.numberOfVersionsToKeep = 3;
  p.keepIfStateIs = "Rel";
  p.keepVersionWithRevision = true;
  std::string expected = "01000000 01000000 01 00 0000 03000000 04000000 52656c00 01";
  golden<ZP_DataInstallation::IT_Gen_PurgeDeleteOptionsStreamable>(
      p, expected, [](const ZP_DataInstallation::PurgeDeleteOptions& b) {
        EXPECT_EQ(b.itemPurge, ZP_DataInstallation::E_Latest);
        EXPECT_EQ(b.itemDelete, ZP_DataInstallation::E_ItemAndOlderVersions);
        EXPECT_TRUE(b.relatedDrawings);
        // The unset flag is the zero octet beside relatedDrawings, and it must not pick up its
        // neighbour's value.
        EXPECT_FALSE(b.itemHierarchy);
        EXPECT_EQ(b.numberOfVersionsToKeep, 3u);
        EXPECT_STREQ(b.keepIfStateIs, "Rel");
        EXPECT_TRUE(b.keepVersionWithRevision);
      });
}

// The elements are filled crosswise, project in one and library in the other, so exchanging the
// members of a pair would change the octets. Both kinds of reference have a length divisible by 4,
// so no padding occurs in the 148 octets.
TEST(InteractionCdr, ParentContainersOfTwoReferences) {
  ZP_DataInstallation::ParentContainerSequence s;
  s.length(2);
  s[0].project = ref<IT_Gen_ZP_ProjectStreamable, ZP_Project>("prj1");
  s[1].library = ref<IT_Gen_ZP_LibraryStreamable, ZP_Library>("lib1");
  std::string expected = "02000000 " + ior("prj1") + kNil + kNil + ior("lib1");
  golden<ZP_DataInstallation::IT_Gen_ParentContainerSequenceStreamable>(
      s, expected, [](const ZP_DataInstallation::ParentContainerSequence& b) {
        ASSERT_EQ(b.length(), 2u);
        EXPECT_EQ((key_of<IT_Gen_ZP_ProjectStreamable, ZP_Project>(b[0].project)), "prj1");
        EXPECT_EQ(b[0].library.in(), nullptr);
        EXPECT_EQ(b[1].project.in(), nullptr);
        EXPECT_EQ((key_of<IT_Gen_ZP_LibraryStreamable, ZP_Library>(b[1].library)), "lib1");
      });
}

// Nested structs leave no mark of their own in CDR, neither a header nor an alignment. The flags
// of the first four groups therefore run on without a gap from 0 to 11, and padding appears where
// a four-octet member needs offset 12.
TEST(InteractionCdr, AllPreferencesNestedFlagGroups) {
  // The braces make the unset flags false; the zeros between the set ones depend on it.
  ZP_PreferenceManager::AllPreferences a{};
  a.menuPreferences.menuDisplay = true;
  a.displayPreferences.autoDraw = true;
  // autoDraw and eraseSwitch are the two ends of the six display flags, as relations and
  // associativity are of the seven selector flags, so a flag missing or added in between would
  // show.
  a.displayPreferences.eraseSwitch = true;
  a.tavPreferences.autoSave = true;
  a.modelerPreferences.partCreationColorId = 5;
  a.updatePreferences.wfAutoUpdate = true;
  // The five update flags end at 21, so three zeros precede this enum at 24.
  a.updatePreferences.stopUpdate = ZP_PreferenceManager::E_ErrorsAndWarnings;
  a.updatePreferences.numberOfResultsToRetain = 10;
  a.selectorPreferences.relations = true;
  a.selectorPreferences.associativity = true;
  std::string expected =
      "01 00 "                   // menu, form
      "01 00 00 00 00 01 "       // display
      "00 01 00 "                // TAV
      "00 "                      // pad to 12
      "05000000 "                // modeler
      "01 00 00 00 00 000000 "   // update flags, pad to 24
      "02000000 0a000000 "       // stopUpdate, numberOfResultsToRetain
      "01 00 00 00 00 00 01";    // selector
  golden<ZP_PreferenceManager::IT_Gen_AllPreferencesStreamable>(
      a, expected, [](const ZP_PreferenceManager::AllPreferences& b) {
        EXPECT_TRUE(b.menuPreferences.menuDisplay);
        EXPECT_FALSE(b.formPreferences.formDisplay);
        EXPECT_TRUE(b.displayPreferences.eraseSwitch);
        EXPECT_FALSE(b.displayPreferences.doubleBuffering);
        EXPECT_TRUE(b.tavPreferences.autoSave);
        EXPECT_EQ(b.modelerPreferences.partCreationColorId, 5);
        EXPECT_EQ(b.updatePreferences.stopUpdate, ZP_PreferenceManager::E_ErrorsAndWarnings);
        EXPECT_EQ(b.updatePreferences.numberOfResultsToRetain, 10);
        EXPECT_TRUE(b.selectorPreferences.associativity);
        EXPECT_FALSE(b.selectorPreferences.userFaceChaining);
      });
}

// The first four flags fill 0 to 4, which leaves the length of "Pick" aligned. With its NUL the
// text counts 5 and ends at 13. Members not set here are expected as zero or empty from default
// construction.
TEST(InteractionCdr, SelectionOptions) {
  ZP_SelectionServer::Options o;
  o.allowDone = true;
  o.appendPromptMessage = "Pick";
  o.selectionDefault = ZP_SelectionServer::E_DefaultDone;
  o.getFromBin = true;
  o.numItemsToSelect = ZP_SelectionServer::E_Many;
  // This is the second of two flags at 28 and 29. Two zeros bring the length of the empty
  // promptMessage to 32; that string ends at 37, where usePreselect follows without padding.
  o.pickPart = true;
  o.usePreselect = true;
  std::string expected =
      "00 00 01 00 "             // allowAllDone .. allowProject
      "05000000 5069636b00 000000 "  // "Pick", pad to 16
      "02000000 "                // selectionDefault
      "00 00 00 01 "             // displayResults .. getFromBin
      "02000000 "                // numItemsToSelect
      "00 01 0000 "              // orderSelectionList, pickPart, pad to 32
      "01000000 00 "             // promptMessage ""
      "01";                      // usePreselect
  golden<ZP_SelectionServer::IT_Gen_OptionsStreamable>(o, expected, [](const ZP_SelectionServer::Options& b) {
    EXPECT_TRUE(b.allowDone);
    EXPECT_FALSE(b.allowAll);
    EXPECT_STREQ(b.appendPromptMessage, "Pick");
    EXPECT_EQ(b.selectionDefault, ZP_SelectionServer::E_DefaultDone);
    EXPECT_TRUE(b.getFromBin);
    EXPECT_EQ(b.numItemsToSelect, ZP_SelectionServer::E_Many);
    EXPECT_TRUE(b.pickPart);
    EXPECT_STREQ(b.promptMessage, "");
    EXPECT_TRUE(b.usePreselect);
  });
}

}  // namespace
