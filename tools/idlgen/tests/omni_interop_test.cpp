// Generated proxies over our broker, calling an omniORB server of the same IDL (built by
// omniORB's own back end) on loopback: in, out, inout and result of each kind, a oneway
// call, nil references and user exceptions.
#include "GenFixture_proxy.hh"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

// Each test runs against its own peer process, so the name and level the servant stores never
// carry over between tests. SetUp turns the two printed references into typed proxies, the tests
// call through them, and TearDown ends the peer through the same Thing proxy.
class OmniPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_ = popen(ZP_IDLGEN_OMNI_PEER, "r");
    ASSERT_NE(peer_, nullptr);
    // Declarators are initialised left to right, so the first printed line must be the Thing and
    // the second the Service. If the peer printed nothing, line() gives an empty string and the
    // prefix check below fails.
    std::string thing_ior = line(), service_ior = line();
    ASSERT_EQ(thing_ior.rfind("IOR:", 0), 0u);
    char arg0[] = "idlgen-omni-interop";
    char* argv[] = {arg0, nullptr};
    int argc = 1;
    orb_ = CORBA::ORB_init(argc, argv, "idlgen-omni-interop");
    CORBA::Object_var t = orb_->string_to_object(thing_ior.c_str());
    thing_ = FX_Thing::_narrow(t);  // asks the peer _is_a
    ASSERT_NE(thing_.in(), nullptr);
    CORBA::Object_var s = orb_->string_to_object(service_ior.c_str());
    service_ = FX_Mod::Service::_narrow(s);
    ASSERT_NE(service_.in(), nullptr);
  }
  void TearDown() override {
    // TearDown also runs after a failed assertion in SetUp, so each handle may still be nil here.
    if (thing_.in()) {
      try {
        // Must come before pclose, which waits for the child to exit: the peer stays in orb->run()
        // until this call ends it. A system exception is swallowed so that the rest of the cleanup
        // still runs.
        thing_->Shutdown();
      } catch (const CORBA::SystemException&) {
      }
    }
    // The proxies are released while the ORB still exists; it is destroyed last.
    thing_ = nullptr;
    service_ = nullptr;
    if (peer_) pclose(peer_);
    if (orb_.in()) orb_->destroy();
  }
  // Returns the next line of the peer's output without its line ending, or an empty string at end
  // of file.
  std::string line() {
    char buf[4096] = {};
    if (!fgets(buf, sizeof buf, peer_)) return "";
    std::string s = buf;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }

  FILE* peer_ = nullptr;
  CORBA::ORB_var orb_;
  FX_Thing_var thing_;
  FX_Mod::Service_var service_;
};

TEST_F(OmniPeer, BasicStringsAndEnums) {
  CORBA::Long o = 0;
  CORBA::Double io = 1.5;
  // The peer computes o = 3 + 4 + 100 (the 100 for true), doubles io from 1.5 to 3.0 and returns 3
  // / 2.0.
  EXPECT_EQ(thing_->Basic(3, 4, true, o, io), 1.5);
  EXPECT_EQ(o, 107);
  EXPECT_EQ(io, 3.0);

  char* so = nullptr;
  // An inout string may be freed and replaced during the call, so it must come from string_dup and
  // not be a literal.
  char* sio = CORBA::string_dup("x");
  CORBA::String_var sr = thing_->Strings("in", so, sio);
  EXPECT_STREQ(sr, "r:in");
  EXPECT_STREQ(so, "in!");
  EXPECT_STREQ(sio, "x?");
  CORBA::string_free(so);
  CORBA::string_free(sio);

  FX_Thing::Mode eo = FX_Thing::M_Off, eio = FX_Thing::M_Off;
  EXPECT_EQ(thing_->Enums(FX_Thing::M_On, eo, eio), FX_Thing::M_Off);
  EXPECT_EQ(eo, FX_Thing::M_On);
  EXPECT_EQ(eio, FX_Thing::M_On);

  EXPECT_EQ(thing_->Ping(41), 42);  // inherited from FX_Base
  thing_->level(6);
  EXPECT_EQ(thing_->level(), 6);
}

TEST_F(OmniPeer, StructsFixedAndVariable) {
  FX_Point o{}, io{9, 9, 9};
  // The peer returns the point reversed, {3,2,1}, and sends o as {2,3,4}. It changes only io.z, so
  // the 9 left in io.x shows that the inout value travelled both ways.
  FX_Point r = thing_->Structs(FX_Point{1, 2, 3}, o, io);
  EXPECT_EQ(r.x, 3);
  EXPECT_EQ(r.z, 1);
  EXPECT_EQ(o.y, 3);
  EXPECT_EQ(io.z, 1);
  EXPECT_EQ(io.x, 9);

  FX_Names n;
  n.first = "Ada";
  n.last = "Lovelace";
  FX_Names* vo = nullptr;
  FX_Names vio;
  vio.others.length(1);
  vio.others[0] = "old";
  FX_Names_var vr = thing_->Variable(n, vo, vio);
  // Takes ownership of the out value; vo stays usable as a plain alias while the holder lives.
  FX_Names_var vo_holder = vo;
  EXPECT_STREQ(vr->first, "Ada");
  EXPECT_STREQ(vo->first, "Lovelace");
  ASSERT_EQ(vio.others.length(), 2u);
  EXPECT_STREQ(vio.others[1], "Ada");
}

TEST_F(OmniPeer, UnionsEachBranch) {
  FX_Value in, io;
  in.point(FX_Point{1, 2, 3});
  io.number(4);
  FX_Value* o = nullptr;
  // The in value comes back twice, as result and out. The inout holds a number, so the peer adds
  // one: 4 becomes 5.
  FX_Value_var r = thing_->Unions(in, o, io);
  FX_Value_var o_holder = o;
  EXPECT_EQ(r->_d(), FX_Blue);
  EXPECT_EQ(r->point().z, 3);
  EXPECT_EQ(o->point().y, 2);
  EXPECT_EQ(io.number(), 5);

  in.text("words");
  FX_Value_var r2 = thing_->Unions(in, o, io);
  FX_Value_var o2 = o;
  EXPECT_STREQ(r2->text(), "words");
  in.number(-1);
  // With the text branch active, the peer replaces the inout with "set" instead of counting up.
  io.text("t");
  FX_Value_var r3 = thing_->Unions(in, o, io);
  FX_Value_var o3 = o;
  EXPECT_EQ(r3->number(), -1);
  EXPECT_STREQ(io.text(), "set");
}

TEST_F(OmniPeer, SequencesArraysAndAnys) {
  FX_PointSequence s, io;
  s.length(3);
  for (CORBA::ULong i = 0; i < 3; ++i) s[i].x = i;
  FX_PointSequence* o = nullptr;
  FX_PointSequence_var r = thing_->Sequences(s, o, io);
  FX_PointSequence_var o_holder = o;
  ASSERT_EQ(r->length(), 3u);
  EXPECT_EQ((*o)[0].x, 2);
  EXPECT_EQ(io.length(), 3u);

  FX_Thing::InfoSequence infos;
  infos.length(2);
  infos[1].state = FX_Thing::M_On;
  infos[1].note = "n";
  FX_Thing::InfoSequence_var back = thing_->Nested(infos);
  EXPECT_STREQ((*back)[1].note, "n");

  FX_DoubleFour four;
  four.length(4);
  // The new elements are expected to travel as 0; the peer adds 1 to each.
  FX_DoubleFour_var four_back = thing_->Bounded(four);
  EXPECT_EQ((*four_back)[3], 1);

  FX_Matrix m{}, mo{}, mio{};
  m[3][2] = 2;
  mio[3][2] = 1;
  // [3][2] is the last cell of the 4 by 3 matrix, so a wrong size or order would show there. The
  // result is a copy (2), the out is doubled (4) and the inout is a sum (1 + 2 = 3).
  FX_Matrix_var mr = thing_->Arrays(m, mo, mio);
  EXPECT_EQ(mr[3][2], 2);
  EXPECT_EQ(mo[3][2], 4);
  EXPECT_EQ(mio[3][2], 3);

  CORBA::Any a, aio;
  a <<= "text";
  CORBA::Any* ao = nullptr;
  CORBA::IT_Cxx_T_var<CORBA::Any> ar = thing_->Anys(a, ao, aio);
  CORBA::IT_Cxx_T_var<CORBA::Any> ao_holder = ao;
  const char* text = nullptr;
  EXPECT_TRUE(*ar >>= text);
  EXPECT_STREQ(text, "text");
  CORBA::ULong u = 0;
  EXPECT_TRUE(aio >>= u);
  EXPECT_EQ(u, 9u);

  // An any holding a generated struct travels with its type code.
  CORBA::Any pa;
  CORBA::IT_Cxx_insert<IT_Gen_FX_PointStreamable>(pa, FX_Point{7, 8, 9});
  CORBA::IT_Cxx_T_var<CORBA::Any> pr = thing_->Anys(pa, ao, aio);
  CORBA::IT_Cxx_T_var<CORBA::Any> pao = ao;
  CORBA::TypeCode_var tc = pr->type();
  EXPECT_STREQ(tc->id(), "IDL:FX_Point:1.0");
}

TEST_F(OmniPeer, ReferencesAndNil) {
  FX_Thing_ptr o = nullptr;
  FX_Thing_ptr io = nullptr;
  // A nil inout comes back as the reference that was passed in, while the result is the peer's own
  // object, here the same one.
  FX_Thing_var r = thing_->References(thing_, o, io);
  FX_Thing_var o_holder = o, io_holder = io;
  ASSERT_NE(r.in(), nullptr);
  EXPECT_TRUE(r->_is_equivalent(thing_));
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->Ping(1), 2);  // a working proxy of the reference the peer returned
  ASSERT_NE(io, nullptr);

  FX_Thing_ptr o2 = nullptr;
  // The call gives up the caller's reference in an inout, so it gets a duplicate and thing_ keeps
  // its own.
  FX_Thing_ptr io2 = FX_Thing::_duplicate(thing_);
  FX_Thing_var r2 = thing_->References(nullptr, o2, io2);
  EXPECT_EQ(o2, nullptr);
  EXPECT_EQ(io2, nullptr);

  FX_ThingSequence seq;
  seq.length(2);
  // The element adopts the duplicate. Element 0 stays nil to check a nil inside a sequence.
  seq[1] = FX_Thing::_duplicate(thing_);
  FX_ThingSequence_var back = thing_->Things(seq);
  ASSERT_EQ(back->length(), 2u);
  EXPECT_EQ((*back)[0].in(), nullptr);
  EXPECT_NE((*back)[1].in(), nullptr);
}

TEST_F(OmniPeer, OnewayAndVoid) {
  thing_->Notify("hello");
  thing_->Nothing();  // two-way: waits, so the oneway before it has been served
  CORBA::String_var n = thing_->name();
  EXPECT_STREQ(n, "hello");
}

TEST_F(OmniPeer, UserExceptions) {
  service_->Run("ok");
  try {
    service_->Run("fail");
    FAIL() << "no exception";
  } catch (const FX_Mod::Failed& e) {
    EXPECT_EQ(e.code, 7);
    EXPECT_STREQ(e.why, "why:fail");
  }
  EXPECT_THROW(service_->Run("empty"), FX_Mod::Empty);
}

}  // namespace
