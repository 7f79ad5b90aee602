// The allowed set of callback peers, from references made up by the test and the
// ZP_CALLBACK_PEERS words. Only numeric addresses and this machine's own: no name lookup
// may leave the machine.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "peer_check.h"
#include "zp_ior.h"

namespace {

// Builds object references by hand and checks three things against fixed expectations: how the
// setting is split into words, which endpoints a reference yields, and which peer addresses are
// then allowed. Simple references come from At, with one host on port 4711; ThreeProfiles marshals
// a richer one field by field. Both kinds become objects through one shared ORB, created on first
// use, so the tests need no running server.
CORBA::ORB_ptr Orb() {
  static CORBA::ORB_var orb = [] {
    int argc = 1;
    char name[] = "peer_check_test";
    char* argv[] = {name, nullptr};
    return CORBA::ORB_init(argc, argv, "peer-check-test");
  }();
  // The static var keeps ownership, so callers borrow this pointer and must not release it.
  return orb.in();
}

// The caller owns the returned reference and has to hold it in an Object_var.
CORBA::Object_ptr At(const char* host) {
  std::string ior = zptest::IorAt("IDL:ZP_Server:1.0", host, 4711);
  return Orb()->string_to_object(ior.c_str());
}

TEST(SplitPeerList, Table) {
  struct Case {
    const char* setting;
    std::vector<std::string> words;
  } cases[] = {
      {nullptr, {}},
      {"", {}},
      {" ,, \t", {}},
      {"10.0.0.2", {"10.0.0.2"}},
      {"10.0.0.2,10.0.0.3", {"10.0.0.2", "10.0.0.3"}},
      {" 10.0.0.2 , 10.0.0.3\tcad-out.example  ", {"10.0.0.2", "10.0.0.3", "cad-out.example"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(zpclient::SplitPeerList(c.setting), c.words) << (c.setting ? c.setting : "(null)");
}

TEST(CallbackPeers, Table) {
  struct Case {
    const char* what;
    std::vector<const char*> references;
    const char* setting;
    const char* peer;
    bool allowed;
  } cases[] = {
      {"the server's own address", {"10.9.8.7"}, nullptr, "10.9.8.7", true},
      {"another host", {"10.9.8.7"}, nullptr, "10.9.8.6", false},
      {"an address of the second reference", {"10.9.8.7", "10.9.8.5"}, nullptr, "10.9.8.5", true},
      {"an address the setting lists", {"10.9.8.7"}, "10.9.8.1, 10.9.8.6", "10.9.8.6", true},
      {"the setting lists others", {"10.9.8.7"}, "10.9.8.1", "10.9.8.6", false},
      {"only the setting", {}, "10.9.8.6", "10.9.8.6", true},
      {"a server elsewhere does not make this machine a peer", {"10.9.8.7"}, nullptr, "127.0.0.1", false},
      {"a server on this machine may call from any local address", {"127.0.0.1"}, nullptr, "127.0.0.2", true},
      {"no peer address at all", {"10.9.8.7"}, "10.9.8.6", "", false},
  };
  for (const Case& c : cases) {
    // held owns the objects while references only borrows their pointers, so held must live at
    // least as long as references is in use.
    std::vector<CORBA::Object_var> held;
    held.reserve(c.references.size());
    std::vector<CORBA::Object_ptr> references;
    for (const char* host : c.references) {
      held.emplace_back(At(host));
      references.push_back(held.back().in());
    }
    zpclient::CallbackPeers peers(references, c.setting);
    EXPECT_EQ(peers.Allows(c.peer), c.allowed) << c.what;
    // Every host in the table is numeric, so none may be reported as unresolved.
    EXPECT_TRUE(peers.unresolved().empty()) << c.what;
  }
}

// A reference of three profiles: IIOP 1.2 with an alternate address (and a component of
// another kind before it), IIOP 1.0 on an IPv6 address, and a profile of another protocol.
std::string ThreeProfiles() {
  // An encapsulation starts with its byte-order octet, and CDR alignment counts from that octet.
  // Each one therefore gets a stream of its own; written straight into the outer stream, its
  // padding would depend on the position there.
  auto encapsulation = [](auto fill) {
    auto out = std::make_unique<CORBA::IT_OutStream>();
    out->write_octet(CORBA::IT_native_little_endian);
    fill(*out);
    return out;
  };
  // Writes an octet sequence: a four-byte length, then the finished bytes unchanged.
  auto octets = [](CORBA::IT_OutStream& to, const CORBA::IT_OutStream& what) {
    to.write_ulong(static_cast<CORBA::ULong>(what.size()));
    to.write_octet_array(what.data(), static_cast<CORBA::ULong>(what.size()));
  };
  auto alternate = encapsulation([](CORBA::IT_OutStream& o) {
    o.write_string("10.9.8.3");
    o.write_ushort(2810);
  });
  // Filler that must yield no endpoint, used both as the code sets component and as the body of
  // the third profile.
  auto other = encapsulation([](CORBA::IT_OutStream& o) { o.write_ulong(0x05010001); });
  auto first = encapsulation([&](CORBA::IT_OutStream& o) {
    o.write_octet(1);
    o.write_octet(2);
    o.write_string("localhost");
    o.write_ushort(2809);
    // Length of the object key, which must match the three bytes written next.
    o.write_ulong(3);
    o.write_octet_array(reinterpret_cast<const CORBA::Octet*>("key"), 3);
    // Number of tagged components that follow; a reader would lose its place if it differed from
    // what is written.
    o.write_ulong(2);
    o.write_ulong(1);  // code sets
    octets(o, *other);
    o.write_ulong(3);  // alternate address
    octets(o, *alternate);
  });
  // A 1.0 profile body ends after the object key, so no component count follows here.
  auto second = encapsulation([](CORBA::IT_OutStream& o) {
    o.write_octet(1);
    o.write_octet(0);
    o.write_string("::1");
    o.write_ushort(7);
    o.write_ulong(1);
    o.write_octet(0x2a);
  });
  CORBA::IT_OutStream ior;
  ior.write_octet(CORBA::IT_native_little_endian);
  ior.write_string("IDL:ZP_CommandServer:1.0");
  ior.write_ulong(3);
  // Tag 0 marks an IIOP profile.
  ior.write_ulong(0);
  octets(ior, *first);
  ior.write_ulong(0);
  octets(ior, *second);
  ior.write_ulong(1);  // multiple components: not an address
  octets(ior, *other);
  std::string text = "IOR:";
  char pair[3];
  for (std::size_t i = 0; i < ior.size(); ++i) {
    // Two digits per byte, zero-padded: 10 becomes "0a". Without the padding the hex digits would
    // no longer pair up. The buffer holds both digits and the terminator.
    std::snprintf(pair, sizeof pair, "%02x", ior.data()[i]);
    text += pair;
  }
  return text;
}

TEST(ReferenceEndpoints, EveryProfileAndAlternateAddressWithoutLookingUp) {
  CORBA::Object_var reference = Orb()->string_to_object(ThreeProfiles().c_str());
  // Order matters in this comparison: profiles in sequence, each alternate address directly after
  // its profile's own, and nothing from the third profile.
  const std::vector<zpclient::Endpoint> want = {
      {"localhost", 2809}, {"10.9.8.3", 2810}, {"::1", 7}};
  EXPECT_EQ(zpclient::ReferenceEndpoints(reference.in()), want);
  EXPECT_EQ(zpclient::EndpointText(want[0]), "localhost:2809");
  // An IPv6 host is bracketed so that its colons stay distinct from the one before the port.
  EXPECT_EQ(zpclient::EndpointText(want[2]), "[::1]:7");

  CORBA::Object_var plain = At("10.9.8.7");
  EXPECT_EQ(zpclient::ReferenceEndpoints(plain.in()), (std::vector<zpclient::Endpoint>{{"10.9.8.7", 4711}}));
  EXPECT_TRUE(zpclient::ReferenceEndpoints(CORBA::Object::_nil()).empty());
}

TEST(CallbackPeers, AnAlternateAddressIsTheServers) {
  // The name in the first profile is "localhost", which the hosts file answers.
  CORBA::Object_var reference = Orb()->string_to_object(ThreeProfiles().c_str());
  zpclient::CallbackPeers peers({reference.in()}, nullptr);
  EXPECT_TRUE(peers.Allows("10.9.8.3"));
  EXPECT_FALSE(peers.Allows("10.9.8.4"));
}

// The command server's reference is added to the connection's set later, by the servant.
TEST(CallbackPeers, AddedReferencesWidenTheSet) {
  CORBA::Object_var server = At("10.9.8.7");
  CORBA::Object_var commands = At("10.9.8.5");
  zpclient::CallbackPeers peers({server.in()}, "10.9.8.1");
  // Refused before the addition, so the later acceptance must come from AddReferences. The last
  // two checks show that adding keeps the first reference and the setting's address.
  EXPECT_FALSE(peers.Allows("10.9.8.5"));
  peers.AddReferences({commands.in()});
  EXPECT_TRUE(peers.Allows("10.9.8.5"));
  EXPECT_TRUE(peers.Allows("10.9.8.7"));
  EXPECT_TRUE(peers.Allows("10.9.8.1"));
}

}  // namespace
