// The allowed set of callback peers, from references made up by the test and the
// ZP_CALLBACK_PEERS words. Only numeric addresses and this machine's own: no name lookup
// may leave the machine.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "peer_check.h"
#include "zp_ior.h"

namespace {

CORBA::ORB_ptr Orb() {
  static CORBA::ORB_var orb = [] {
    int argc = 1;
    char name[] = "peer_check_test";
    char* argv[] = {name, nullptr};
    return CORBA::ORB_init(argc, argv, "peer-check-test");
  }();
  return orb.in();
}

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
    std::vector<CORBA::Object_var> held;
    held.reserve(c.references.size());
    std::vector<CORBA::Object_ptr> references;
    for (const char* host : c.references) {
      held.emplace_back(At(host));
      references.push_back(held.back().in());
    }
    zpclient::CallbackPeers peers(references, c.setting);
    EXPECT_EQ(peers.Allows(c.peer), c.allowed) << c.what;
    EXPECT_TRUE(peers.unresolved().empty()) << c.what;
  }
}

// The command server's reference is added to the connection's set later, by the servant.
TEST(CallbackPeers, AddedReferencesWidenTheSet) {
  CORBA::Object_var server = At("10.9.8.7");
  CORBA::Object_var commands = At("10.9.8.5");
  zpclient::CallbackPeers peers({server.in()}, "10.9.8.1");
  EXPECT_FALSE(peers.Allows("10.9.8.5"));
  peers.AddReferences({commands.in()});
  EXPECT_TRUE(peers.Allows("10.9.8.5"));
  EXPECT_TRUE(peers.Allows("10.9.8.7"));
  EXPECT_TRUE(peers.Allows("10.9.8.1"));
}

}  // namespace
