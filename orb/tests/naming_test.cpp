// Our broker against the site's naming service (omniNames on loopback).
#include "CORBA.h"

#include <gtest/gtest.h>

#include "zp_site.h"

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

using namespace CORBA;

namespace {

// Calls a running naming service through the broker, reaching its root context by corbaloc,
// initial reference, stringified IOR and corbaname. The service's whereabouts come from the site's
// settings, and without them the tests are skipped. Each test gets an ORB made in SetUp and
// destroyed in TearDown.
std::map<std::string, std::string> site() { return zptest::ReadSite(); }

// Returns the tool's status, where 0 is success.
int nameclt(const std::string& corbaloc, const std::string& args) {
  return zptest::Nameclt(corbaloc, args);
}

const char* const kContextId = "IDL:omg.org/CosNaming/NamingContext:1.0";
const char* const kContextExtId = "IDL:omg.org/CosNaming/NamingContextExt:1.0";

class Naming : public ::testing::Test {
 protected:
  void SetUp() override {
    env = site();
    // operator[] yields an empty string for a missing entry, so unset and empty both skip.
    if (env["ZP_SITE_NAMING_CORBALOC"].empty()) GTEST_SKIP() << "no site";
    loc = env["ZP_SITE_NAMING_CORBALOC"];
    std::string initref = "NameService=" + loc;
    // ORB_init takes char**, hence writable arrays rather than literals.
    char arg0[] = "test", opt[] = "-ORBInitRef";
    char* argv[] = {arg0, opt, initref.data(), nullptr};
    int argc = 3;
    orb = ORB_init(argc, argv, "naming-test");
  }
  void TearDown() override {
    // TearDown also runs after a skip, when no ORB was made.
    if (orb) orb->destroy();
  }
  std::map<std::string, std::string> env;
  std::string loc;
  ORB_var orb;
};

TEST_F(Naming, RootContextThroughCorbaloc) {
  Object_var root = orb->string_to_object(loc.c_str());
  EXPECT_TRUE(root->_is_a(kContextId));
  EXPECT_TRUE(root->_is_a(kContextExtId));
  EXPECT_FALSE(root->_is_a("IDL:ZP_Server:1.0"));
  EXPECT_FALSE(root->_non_existent());
}

TEST_F(Naming, InitialReferenceAndStringifiedIor) {
  Object_var ns = orb->resolve_initial_references("NameService");
  EXPECT_TRUE(ns->_is_a(kContextId));
  Object_var by_ior = orb->string_to_object(env["ZP_SITE_NAMING_IOR"].c_str());
  EXPECT_FALSE(by_ior->_non_existent());
  EXPECT_TRUE(by_ior->_is_a(kContextExtId));
}

TEST_F(Naming, CallsUnderARoundTripTimeOut) {
  Object_var ns = orb->resolve_initial_references("NameService");
  Any v;
  // The policy counts in units of 100 nanoseconds, so 30000000 is 3 seconds.
  v <<= ULongLong(30000000);
  PolicyList pl;
  pl.length(1);
  pl[0] = orb->create_policy(RELATIVE_RT_TIMEOUT_POLICY_TYPE, v);
  // The override applies to the returned reference, so the call is made on that one.
  Object_var timed = ns->_set_policy_overrides(pl, ADD_OVERRIDE);
  EXPECT_TRUE(timed->_is_a(kContextId));
}

TEST_F(Naming, CorbanameResolvesABoundContext) {
  const std::string ctx = "orb_naming_test";
  // Clears what an interrupted run may have left; the status is ignored because usually nothing is
  // there.
  nameclt(loc, "remove_context " + ctx);
  ASSERT_EQ(nameclt(loc, "bind_new_context " + ctx), 0);
  std::string port = env["ZP_SITE_NAMING_PORT"];
  std::string url = "corbaname::127.0.0.1:" + port + "#" + ctx;
  Object_var obj = orb->string_to_object(url.c_str());
  ASSERT_FALSE(is_nil(obj));
  EXPECT_TRUE(obj->_is_a(kContextId));
  // Without a fragment the URL means the context itself.
  Object_var root = orb->string_to_object(("corbaname::127.0.0.1:" + port).c_str());
  EXPECT_TRUE(root->_is_a(kContextId));
  // The variable would release a reference if the call wrongly returned one.
  EXPECT_THROW(Object_var missing = orb->string_to_object((url + "/nothing_here").c_str()), Exception);
  EXPECT_EQ(nameclt(loc, "remove_context " + ctx), 0);
}

}  // namespace
