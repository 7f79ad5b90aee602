// One enum of each API area through an Any: put in under the enum's own type code, taken
// out again, and carried over the wire and back out, as a server's event data or a peer's
// any would be. The type code is what a peer sees; an enum that went in as an unsigned long
// would be read there as a number of no type.
#include "ZP_AccessControlServer.hh"
#include "ZP_Annotation.hh"
#include "ZP_BaseNote.hh"
#include "ZP_CallbackInterface.hh"
#include "ZP_CreationTypes.hh"
#include "ZP_Curve.hh"
#include "ZP_DataInstallation.hh"
#include "ZP_Dimension.hh"
#include "ZP_DressingAppl.hh"
#include "ZP_EdgeUse.hh"
#include "ZP_Group.hh"
#include "ZP_NURBSFactory.hh"
#include "cdr_golden.h"

namespace {

using namespace zpgolden;

template <class E> void RoundTrip(E value, const char* id) {
  CORBA::Any a;
  a <<= value;
  EXPECT_EQ(a.it_type_nc()->kind(), CORBA::tk_enum);
  EXPECT_STREQ(a.it_type_nc()->id(), id);
  E got{};
  ASSERT_TRUE(a >>= got);
  EXPECT_EQ(got, value);
  CORBA::ULong number = 0;
  EXPECT_FALSE(a >>= number) << "an enum is not an unsigned long";

  // Over the wire the Any holds what it read by its type code alone; the enum's own
  // extraction still finds the value.
  CORBA::IT_OutStream out(zptest::orb());
  out.write_any(a);
  EXPECT_EQ(to_hex(Octets(out.data() + out.size() - 4, out.data() + out.size())), le(static_cast<CORBA::ULong>(value)));
  CORBA::IT_InStream in(out.data(), out.size(), true, zptest::orb());
  CORBA::Any back;
  in.read_any(back);
  EXPECT_STREQ(back.it_type_nc()->id(), id);
  E read{};
  ASSERT_TRUE(back >>= read);
  EXPECT_EQ(read, value);
}

TEST(EnumAny, OneEnumOfEachArea) {
  const std::vector<std::pair<const char*, std::function<void()>>> areas = {
      {"core", [] { RoundTrip(ZPE_CommandCompleted, "IDL:ZP_EventType:1.0"); }},
      {"interaction",
       [] { RoundTrip(ZP_DataInstallation::E_ItemAndOlderVersions, "IDL:ZP_DataInstallation/ItemDeleteType:1.0"); }},
      {"data management",
       [] { RoundTrip(ZP_AccessControlServer::E_LockedByServer, "IDL:ZP_AccessControlServer/Lock_Status:1.0"); }},
      {"curves", [] { RoundTrip(ZP_Curve::E_RationalSpline, "IDL:ZP_Curve/FormType:1.0"); }},
      {"topology", [] { RoundTrip(ZP_EdgeUse::E_Negative, "IDL:ZP_EdgeUse/EdgeUseOrientation:1.0"); }},
      {"creation: curve parameters",
       [] { RoundTrip(ZP_NURBSFactory::E_PointCurve, "IDL:ZP_NURBSFactory/CurveParameterType:1.0"); }},
      {"creation: surface parameters",
       [] { RoundTrip(ZP_NURBSFactory::E_RuledSurface, "IDL:ZP_NURBSFactory/SurfaceParameterType:1.0"); }},
      {"creation: file scope", [] { RoundTrip(ZPE_TGText, "IDL:ZP_TGType:1.0"); }},
      {"part", [] { RoundTrip(ZP_Dimension::E_Ordinate, "IDL:ZP_Dimension/DimensionType:1.0"); }},
      {"reference geometry", [] { RoundTrip(ZP_Group::E_ExclusiveOr, "IDL:ZP_Group/BooleanOperation:1.0"); }},
      {"assembly", [] { RoundTrip(ZP_DressingAppl::E_Sleeve, "IDL:ZP_DressingAppl/DressingType:1.0"); }},
      {"annotation", [] { RoundTrip(ZP_Annotation::E_XMarkArrowhead, "IDL:ZP_Annotation/Arrowhead_Type:1.0"); }},
      {"PMI", [] { RoundTrip(ZP_BaseNote::E_UnspecifiedStandard, "IDL:ZP_BaseNote/NoteStandard:1.0"); }},
  };
  for (const auto& [area, run] : areas) {
    SCOPED_TRACE(area);
    run();
  }
}

}  // namespace
