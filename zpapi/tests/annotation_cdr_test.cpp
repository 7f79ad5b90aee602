// Golden octets of the annotation and PMI types: the locator union whose last branch serves
// three labels, the four text-box corners as an array in place, and records of shorts and
// flags.
#include "ZP_Annotation.hh"
#include "ZP_Locator.hh"
#include "ZP_ModelView.hh"
#include "cdr_golden.h"

namespace {

using namespace zpgolden;
using L = ZP_Locator;
using U = ZP_Locator::LocatorType;
using LS = ZP_Locator::IT_Gen_LocatorTypeStreamable;

// Each case fills a fresh union, and golden() writes it, reads it back and writes it again. The
// callback then compares discriminator, branch index and value, and sends the value read through a
// copy and an assignment.
TEST(AnnotationCdr, LocatorTypeInEveryLabel) {
  struct Case {
    const char* name;
    std::function<void(U&)> set;
    std::string expected;
    L::SymbolType disc;
    // Index that _it_active() must report, with -1 for no branch. Three labels map to 3, so it
    // cannot be derived from disc.
    int branch;
    // May be null when discriminator and branch index say everything; the loop tests it before
    // calling.
    std::function<void(const U&)> check;
  };
  const Case cases[] = {
      {"E_Edge", [](U& u) { u.edgeType(L::E_EdgeAuxiliaryRest); }, "00000000 03000000", L::E_Edge, 0,
       [](const U& u) { EXPECT_EQ(u.edgeType(), L::E_EdgeAuxiliaryRest); }},
      {"E_Hole", [](U& u) { u.holeType(L::E_HoleBlank); }, "01000000 08000000", L::E_Hole, 1,
       [](const U& u) { EXPECT_EQ(u.holeType(), L::E_HoleBlank); }},
      {"E_Surface", [](U& u) { u.surfaceType(L::E_SurfaceJclamps); }, "02000000 06000000", L::E_Surface, 2,
       [](const U& u) { EXPECT_EQ(u.surfaceType(), L::E_SurfaceJclamps); }},
      {"E_Rectangle", [](U& u) { u.rectangleSlotFreeformType(L::E_Blank); }, "03000000 07000000", L::E_Rectangle,
       3, [](const U& u) { EXPECT_EQ(u.rectangleSlotFreeformType(), L::E_Blank); }},
      {"E_Slot",
       [](U& u) {
         // The setter must come first: it resets the discriminator to the branch's first label,
         // E_Rectangle, and only then can _d() move it to E_Slot. In the other order the octets
         // would start with 03000000.
         u.rectangleSlotFreeformType(L::E_Main);
         u._d(L::E_Slot);
       },
       "04000000 00000000", L::E_Slot, 3, [](const U& u) { EXPECT_EQ(u.rectangleSlotFreeformType(), L::E_Main); }},
      {"E_Freeform",
       [](U& u) {
         // Same two steps for the third label: the value 6 stays in the branch while the
         // discriminator goes from 3 to 5, giving 05000000 06000000.
         u.rectangleSlotFreeformType(L::E_Detached);
         u._d(L::E_Freeform);
       },
       "05000000 06000000", L::E_Freeform, 3,
       [](const U& u) { EXPECT_EQ(u.rectangleSlotFreeformType(), L::E_Detached); }},
      {"E_UnspecifiedSymbol: the discriminator alone", [](U& u) { u._d(L::E_UnspecifiedSymbol); }, "06000000",
       L::E_UnspecifiedSymbol, -1, [](const U& u) { EXPECT_THROW(u.edgeType(), CORBA::BAD_PARAM); }},
      {"never set: E_UnspecifiedSymbol", [](U&) {}, "06000000", L::E_UnspecifiedSymbol, -1, nullptr},
      {"past the enumeration", [](U& u) { u._d(static_cast<L::SymbolType>(9)); }, "09000000",
       static_cast<L::SymbolType>(9), -1, nullptr},
      {"a branch enumerator outside its enumeration is kept",
       [](U& u) { u.edgeType(static_cast<L::Edge_Type>(42)); }, "00000000 2a000000", L::E_Edge, 0,
       [](const U& u) { EXPECT_EQ(static_cast<CORBA::ULong>(u.edgeType()), 42u); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new union per case, since a discriminator left by an earlier case would restrict what the
    // next one may set.
    U u;
    c.set(u);
    // Capturing c by reference is fine here because golden() runs the callback before it returns.
    golden<LS>(u, c.expected, [&c](const U& back) {
      // The discriminator read is the one kept, also for the labels that share a branch.
      EXPECT_EQ(back._d(), c.disc);
      EXPECT_EQ(back._it_active(), c.branch);
      // Calling an empty std::function would throw std::bad_function_call, so cases without a
      // value check are skipped.
      if (c.check) c.check(back);
      // And it survives a copy and an assignment.
      U copy(back);
      U assigned;
      // The target starts on another branch, so the assignment has to replace an active value. For
      // the cases without a branch it must also end up with none.
      assigned.holeType(L::E_HoleMain);
      assigned = back;
      EXPECT_EQ(copy._d(), c.disc);
      EXPECT_EQ(assigned._d(), c.disc);
      // Comparing octets as well catches a copy that keeps the discriminator but loses the branch
      // value.
      EXPECT_EQ(to_hex(zptest::write<LS>(copy)), to_hex(hex(c.expected)));
      EXPECT_EQ(to_hex(zptest::write<LS>(assigned)), to_hex(hex(c.expected)));
    });
  }
}

// Walks one union through the discriminator rules: free while it is no label, bound to a branch
// once it is one, and unchanged after each refusal. The steps build on each other, so their order
// matters.
TEST(AnnotationCdr, LocatorTypeDiscriminatorMovesOnlyWithinItsBranch) {
  U u;
  u._d(static_cast<L::SymbolType>(20));  // no branch: any value is taken
  u._d(L::E_Hole);
  // Setting a label through _d() does not create the branch value; only the branch setter
  // activates it.
  EXPECT_EQ(u._it_active(), -1);
  // Now a label: the discriminator is held to its branch even before the branch is set.
  EXPECT_THROW(u._d(L::E_Edge), CORBA::BAD_PARAM);
  // The refused call left the discriminator where it was.
  EXPECT_EQ(u._d(), L::E_Hole);
  // A branch setter, unlike _d(), may leave the current label: here it goes from E_Hole to branch
  // 3.
  u.rectangleSlotFreeformType(L::E_Coordination);
  EXPECT_EQ(u._d(), L::E_Rectangle);
  // 3 to 5 to 4: moves among the labels of one branch are allowed in either direction and leave
  // the value alone.
  u._d(L::E_Freeform);
  u._d(L::E_Slot);
  EXPECT_THROW(u._d(L::E_Edge), CORBA::BAD_PARAM);
  // Leaving for a discriminator without a branch is refused too, because the active value would be
  // orphaned.
  EXPECT_THROW(u._d(L::E_UnspecifiedSymbol), CORBA::BAD_PARAM);
  EXPECT_EQ(u._d(), L::E_Slot);
  EXPECT_EQ(u.rectangleSlotFreeformType(), L::E_Coordination);
  // The branch setter takes the branch's first label.
  u.rectangleSlotFreeformType(L::E_Blank);
  EXPECT_EQ(u._d(), L::E_Rectangle);
}

TEST(AnnotationCdr, LocatorTypeReadThatFailsKeepsTheUnion) {
  U u;
  u.rectangleSlotFreeformType(L::E_Main);
  // A label that is not the branch's first, so a union rebuilt through its setter after the
  // failure would show E_Rectangle instead.
  u._d(L::E_Freeform);
  // Discriminator 1 selects the hole branch, but only two of its four enum octets follow. The
  // reader has already seen a valid, different label when it runs out, so a read that stored it
  // early would be noticed below.
  read_fails<LS, CORBA::MARSHAL>("01000000 0800", u);
  EXPECT_EQ(u._d(), L::E_Freeform);
  EXPECT_EQ(u.rectangleSlotFreeformType(), L::E_Main);
}

// The array goes through the streams directly instead of golden(), so that both ways of reading
// can be tried: into existing storage and into storage the reader allocates.
TEST(AnnotationCdr, TextBoxCornersAreFourDoublesInPlace) {
  ZP_Annotation::TextBox_Corners c = {1, 2, 3, 4};
  CORBA::IT_OutStream out(zptest::orb());
  ZP_Annotation::IT_Gen_TextBox_CornersStreamable(c).write(out);
  // Exactly 32 octets, four doubles of 8; a length word in front would make the strings differ.
  EXPECT_EQ(to_hex(Octets(out.data(), out.data() + out.size())), to_hex(hex(ds(1, 4))));

  // Read into the caller's own array: no length word, no new storage.
  ZP_Annotation::TextBox_Corners into = {9, 9, 9, 9};
  // The doubles 5, 6, 7 and 8, none of them equal to the 9s already in the target, so an element
  // left unread shows.
  Octets o = hex(ds(5, 4));
  CORBA::IT_InStream in(o.data(), o.size(), true, zptest::orb());
  ZP_Annotation::IT_Gen_TextBox_CornersStreamable(into).read(in);
  EXPECT_EQ(into[0], 5);
  EXPECT_EQ(into[3], 8);
  // All 32 octets must be consumed, neither more nor less.
  EXPECT_EQ(in.remaining(), 0u);

  // Into a fresh array.
  CORBA::IT_InStream again(o.data(), o.size(), true, zptest::orb());
  ZP_Annotation::TextBox_Corners_slice* fresh = nullptr;
  // Passing the address of a null slice pointer makes the reader supply the array and store it
  // there.
  ZP_Annotation::IT_Gen_TextBox_CornersStreamable(&fresh).read(again);
  // The _var takes ownership before the assertion, so the array is freed on every way out of the
  // test; fresh stays usable until then.
  ZP_Annotation::TextBox_Corners_var hold = fresh;
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh[1], 6);
}

TEST(AnnotationCdr, DisplayAttributesCarryTheCornersInPlace) {
  // Value-initialised, so displayColor stays nil and the expected octets open with a nil
  // reference.
  ZP_Annotation::Display_Attributes a{};
  // ref() returns a new reference and the member adopts it, so nothing is released here.
  a.lineColor = ref<IT_Gen_ZP_VarnexColorStreamable, ZP_VarnexColor>("lc1 ");
  a.arrowPlacement = static_cast<ZP_Annotation::Arrow_Placement>(1);
  a.arrowheadType = static_cast<ZP_Annotation::Arrowhead_Type>(2);
  // From here the doubles count up in declared order, 1 to 24, with the flag and the enum between
  // 3 and 4. Two swapped members would therefore swap two numbers in the octets.
  a.arrowheadLength = 1;
  a.arrowheadLengthToWidthRatio = 2;
  a.arrowOutsideLength = 3;
  a.elbowFlag = true;
  a.elbowPlacement = static_cast<ZP_Annotation::Elbow_Placement>(1);
  a.elbowLength = 4;
  a.extensionLineGap = 5;
  a.extensionLineLength = 6;
  a.lineToTextGap = 7;
  a.textBoxAngle = 8;
  // Corners 9 to 12, between textBoxAngle at 8 and textDirection from 13.
  for (int i = 0; i < 4; ++i) a.textBoxCorners[i] = 9 + i;
  a.textDirection = {13, 14, 15};
  a.textHeight = 16;
  a.textWidth = 17;
  a.displayLocation = {18, 19, 20};
  a.annotationPlane = {21, 22, 23, 24};
  a.decimalPlaces = 3;
  // The flag sits at 104, three octets of padding bring the enum to 108, and the doubles start at
  // 112, already a multiple of 8. The 21 doubles end at 280 and the last word at 284.
  std::string expected = kNil + ior("lc1 ") +              // ends at 72
                         "01000000 02000000 " +             // ends at 80
                         ds(1, 3) +                         // ends at 104
                         "01 000000 01000000 " +            // elbowFlag, pad, elbowPlacement
                         ds(4, 21) +                        // the corners are 9 to 12
                         "03000000";
  golden<ZP_Annotation::IT_Gen_Display_AttributesStreamable>(
      a, expected, [](const ZP_Annotation::Display_Attributes& b) {
        EXPECT_EQ(b.displayColor.in(), nullptr);
        // The extra parentheses keep the preprocessor from splitting the macro argument at the
        // comma between the template arguments.
        EXPECT_EQ((key_of<IT_Gen_ZP_VarnexColorStreamable, ZP_VarnexColor>(b.lineColor)), "lc1 ");
        EXPECT_TRUE(b.elbowFlag);
        EXPECT_EQ(b.textBoxAngle, 8);
        EXPECT_EQ(b.textBoxCorners[0], 9);
        EXPECT_EQ(b.textBoxCorners[3], 12);
        EXPECT_EQ(b.textDirection.i, 13);
        EXPECT_EQ(b.annotationPlane.d, 24);
        EXPECT_EQ(b.decimalPlaces, 3);
      });
}

TEST(AnnotationCdr, ShadedImageOptionsOfFlagsAndShorts) {
  ZP_ModelView::ShadedImageOpts o{};
  o.partTranslucency = true;
  o.hardwareBackLighting = true;
  // The outline is on while outlineColor stays nil: the colour is written whatever the flag says.
  o.isOutlineOn = true;
  o.isDitheringOn = true;
  o.ditheringQuality = ZP_ModelView::E_BestDithering;
  o.displayReflections = true;
  o.numberOfReflections = 3;
  o.pixelGridSize = -1;
  // The flags set are the first, seventh and tenth. After the quality at 28 come two flags at 32
  // and 33, so the shorts at 34 and 36 need no padding and the record ends at 38.
  std::string expected = "01 00 00 00 00 00 01 00 00 01 0000 " +   // ten flags, pad to 12
                         kNil +                                   // outlineColor: ends at 24
                         "01 000000 02000000 "                    // isDitheringOn, pad, quality
                         "00 01 0300 ffff";                       // two flags, two shorts
  golden<ZP_ModelView::IT_Gen_ShadedImageOptsStreamable>(o, expected, [](const ZP_ModelView::ShadedImageOpts& b) {
    EXPECT_TRUE(b.partTranslucency);
    EXPECT_FALSE(b.partPrecedence);
    EXPECT_TRUE(b.hardwareBackLighting);
    EXPECT_TRUE(b.isOutlineOn);
    EXPECT_EQ(b.outlineColor.in(), nullptr);
    EXPECT_TRUE(b.isDitheringOn);
    EXPECT_EQ(b.ditheringQuality, ZP_ModelView::E_BestDithering);
    EXPECT_FALSE(b.displayShadows);
    EXPECT_TRUE(b.displayReflections);
    EXPECT_EQ(b.numberOfReflections, 3);
    // A short of -1 is ffff on the wire and must come back signed.
    EXPECT_EQ(b.pixelGridSize, -1);
  });
}

// The largest record of the area, every leaf numbered or set apart so that a member out of
// its place shows: the octets below follow the members' declared order and CDR's
// alignment, worked out by hand (offsets in the comments).
TEST(AnnotationCdr, ViewDefinitionInDeclaredOrder) {
  using MV = ZP_ModelView;
  // Members not assigned below are expected as zero or nil, so the test also relies on the default
  // constructor clearing them.
  MV::ViewDefinition v;
  v.annotationPlaneDepth = 1;
  // Numbered row by row, 2 to 13, as the array travels with its last index running fastest:
  // element [3][2] is 2 + 9 + 2 = 13.
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 3; ++c) v.viewTransform[r][c] = 2 + r * 3 + c;
  v.projectionType = MV::E_PerpendicularProjection;
  v.perspectiveType = MV::E_PerspectiveByAngle;
  v.perspectiveData = 14;
  v.viewTarget = {15, 16, 17};
  v.viewRadiusX = 18;
  v.viewRadiusY = 19;
  v.viewClipXY = true;
  v.nearZPlane = 20;
  v.farZPlane = 21;
  v.viewClipZ = false;
  v.lowerLeftCorner = {22, 23, 24};
  v.upperRightCorner = {25, 26, 27};
  v.areDisplayOptionsValid = false;  // the options travel all the same
  // References into v, so the assignments below fill the nested records in place.
  MV::GeneralDisplayOpts& g = v.displayOptions.generalDisplayOptions;
  g.displayType = MV::E_MixedDisplay;
  g.displayGeneration = static_cast<MV::Display_Generation>(6);  // past the last enumerator
  g.displayQuality = MV::E_FineDisplayQuality;
  // Only the first, third and fifth of the five flags are set, so a shift by one flag changes the
  // octets.
  g.isAutoDrawOn = true;
  g.isMixedModeDisplayOn = true;
  g.isDepthCueingOn = true;
  // The last mask has its top bit set and goes out as 01000080, which shows that all 32 bits are
  // carried.
  g.displayFilterMasks = {1, 2, 3, 4, 5, 0x80000001u};
  g.ambientLightCoefficient = 28;
  g.imageLightMultiplier = 29;
  g.modelSizeRelativeScale = 30;
  g.labelSizeMultiplier = 31;
  g.depthCueCoefficient = 32;
  MV::Clipping_Definition& k = v.displayOptions.clippingDefinition;
  // Sets every other one of the ten flags, starting with the first.
  k.isClippingOn = k.displayPlaneAC = k.invertPlaneAB = k.invertPlaneBC = k.normalTriadOn = true;
  k.interferenceStyle = MV::E_SolidInterferenceStyle;
  k.dynamicClippingType = MV::E_WireframeClipping;
  k.dynamicMotion = MV::E_ModelSpace;
  // interferenceColor, which follows on the wire, is left nil. A nil takes 12 octets against 60,
  // so exchanging the two would show.
  k.capColor = ref<IT_Gen_ZP_VarnexColorStreamable, ZP_VarnexColor>("cap ");
  k.clipPlaneOrigin = {33, 34, 35};
  k.pointOnAxisA = {36, 37, 38};
  k.pointOnACPlane = {39, 40, 41};
  MV::LineAttributeOpts& l = v.displayOptions.lineAttributeOptions;
  l.areSilhouettesVisible = l.areIsoLinesVisible = l.areSeamsVisible = true;
  MV::HiddenDisplayOpts& h = v.displayOptions.hiddenDisplayOptions;
  h.cullBackfaces = true;
  // Here the nil comes first: hiddenLineColor is left unset in front of this one.
  h.hiddenLineOverlayColor = ref<IT_Gen_ZP_VarnexColorStreamable, ZP_VarnexColor>("hlo ");
  h.hiddenLineStyle = MV::E_DashedLineStyle;
  h.hiddenEdgeStyle = MV::E_ThickBoundaryEdge;
  h.hiddenDisplayMethod = MV::E_FadedHiddenDisplay;
  MV::ShadedImageOpts& o = v.displayOptions.shadedImageOptions;
  // Set in pairs, 01 01 00 00 01 01 00 00 and then isOutlineOn with a cleared neighbour's pattern
  // unlike that of the clipping flags.
  o.partTranslucency = o.partPrecedence = o.antiAliasHardwareLines = o.hardwareBackfaces = true;
  o.advancedLightingState = o.isOutlineOn = true;
  o.outlineColor = ref<IT_Gen_ZP_VarnexColorStreamable, ZP_VarnexColor>("out ");
  o.isDitheringOn = true;
  o.ditheringQuality = MV::E_BestDithering;
  o.displayReflections = true;
  o.numberOfReflections = -3;
  o.pixelGridSize = 4;
  MV::ViewportOpts& w = v.displayOptions.viewportOptions;
  // The second and fourth of the four viewport flags.
  w.displayCoordinateSystem = w.showWorldOrigin = true;
  w.backgroundColor = ref<IT_Gen_ZP_VarnexColorStreamable, ZP_VarnexColor>("bkg ");

  std::string expected =
      d(1) + ds(2, 12) +                               // depth, transform: 0..104
      "01000000 01000000 " + d(14) + ds(15, 3) +       // projection, perspective, data, target: ..144
      d(18) + d(19) + "01 00000000000000 " +            // radii, clip XY, pad: ..168
      d(20) + d(21) + "00 00000000000000 " +            // near, far, clip Z, pad: ..192
      ds(22, 3) + ds(25, 3) + "00 000000 " +            // corners, options valid, pad: ..244
      // general display options
      "03000000 06000000 03000000 01 00 01 00 01 000000 " +  // type, generation, quality, flags: ..264
      "01000000 02000000 03000000 04000000 05000000 01000080 " +  // masks: ..288
      ds(28, 5) +                                       // coefficients: ..328
      // clipping
      "01 00 01 00 01 00 01 00 01 00 0000 " +          // ten flags, pad: ..340
      "01000000 02000000 01000000 " +                   // style, clipping type, motion: ..352
      ior("cap ") + kNil +                              // cap, interference colour: ..424
      ds(33, 9) +                                       // origin, axis A, AC plane: ..496
      "01 00 01 00 01 " +                               // line attributes: ..501
      // hidden display
      "01 0000 " + kNil + ior("hlo ") +                 // cull, pad, line, overlay colour: ..576
      "02000000 03000000 02000000 " +                   // line style, edge style, method: ..588
      // shaded image
      "01 01 00 00 01 01 00 00 01 01 0000 " + ior("out ") +  // ten flags, pad, outline: ..660
      "01 000000 02000000 00 01 fdff 0400 " +           // dithering, quality, flags, shorts: ..674
      // viewport
      "00 01 00 01 0000 " + ior("bkg ");                // four flags, pad, background: ..740
  // Checks the hand-counted layout itself, so a slip in the expected text stops the test before it
  // is blamed on the marshalling.
  ASSERT_EQ(hex(expected).size(), 740u);
  golden<MV::IT_Gen_ViewDefinitionStreamable>(v, expected, [](const MV::ViewDefinition& b) {
    EXPECT_EQ(b.viewTransform[3][2], 13);
    EXPECT_EQ(b.perspectiveType, MV::E_PerspectiveByAngle);
    EXPECT_EQ(b.upperRightCorner.z, 27);
    EXPECT_FALSE(b.areDisplayOptionsValid);
    const MV::DisplayOpts& o = b.displayOptions;
    // Compared as a number, since 6 has no enumerator and must pass through unchanged.
    EXPECT_EQ(static_cast<CORBA::ULong>(o.generalDisplayOptions.displayGeneration), 6u);
    EXPECT_EQ(o.generalDisplayOptions.displayFilterMasks.assemblyAnnotationVisibility, 0x80000001u);
    EXPECT_EQ(o.generalDisplayOptions.depthCueCoefficient, 32);
    EXPECT_EQ((key_of<IT_Gen_ZP_VarnexColorStreamable, ZP_VarnexColor>(o.clippingDefinition.capColor)), "cap ");
    EXPECT_EQ(o.clippingDefinition.interferenceColor.in(), nullptr);
    EXPECT_EQ(o.clippingDefinition.pointOnACPlane.z, 41);
    EXPECT_TRUE(o.lineAttributeOptions.areSeamsVisible);
    EXPECT_EQ(o.hiddenDisplayOptions.hiddenLineColor.in(), nullptr);
    EXPECT_EQ((key_of<IT_Gen_ZP_VarnexColorStreamable, ZP_VarnexColor>(o.hiddenDisplayOptions.hiddenLineOverlayColor)),
              "hlo ");
    EXPECT_EQ(o.shadedImageOptions.numberOfReflections, -3);
    // The last member of the record; its key is right only if everything before it consumed the
    // right number of octets.
    EXPECT_EQ((key_of<IT_Gen_ZP_VarnexColorStreamable, ZP_VarnexColor>(o.viewportOptions.backgroundColor)), "bkg ");
  });
}

}  // namespace
