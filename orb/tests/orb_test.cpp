// ORB start-up options, initial references, policies and the ORB's life cycle.
#include "CORBA.h"
#include "ior.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

using namespace CORBA;

namespace {

struct Args {
  explicit Args(std::vector<std::string> words) : store(std::move(words)) {
    for (auto& w : store) ptrs.push_back(w.data());
    ptrs.push_back(nullptr);
    argc = static_cast<int>(store.size());
  }
  std::vector<std::string> words() const {
    std::vector<std::string> r;
    for (size_t i = 0; i < store.size(); ++i) r.push_back(ptrs[i]);
    return r;
  }
  std::vector<std::string> store;
  std::vector<char*> ptrs;
  int argc;
};

IT_IIOPProfile profile_of(Object_ptr obj) {
  IT_OutStream out;
  obj->_it_marshal(out);
  IT_InStream in(out.data(), out.size(), IT_native_little_endian);
  IT_IIOPProfile p;
  EXPECT_TRUE(IT_IOR::read(in).iiop(p));
  return p;
}

TEST(OrbInit, TakenOptionsMoveToTheEndInOrder) {
  Args a({"prog", "-ORBInitRef", "NameService=corbaloc::127.0.0.1:2900/NameService", "-x",
          "-ORBListenEndpoint", "127.0.0.1:0", "y", "-ORBDefaultInitRef", "corbaloc::127.0.0.1:2901", "-H"});
  const int original = a.argc;
  ORB_var orb = ORB_init(a.argc, a.ptrs.data(), "opts");
  EXPECT_EQ(a.argc, 4);
  EXPECT_EQ(a.words(), (std::vector<std::string>{"prog", "-x", "y", "-H", "-ORBInitRef",
                                                 "NameService=corbaloc::127.0.0.1:2900/NameService",
                                                 "-ORBListenEndpoint", "127.0.0.1:0", "-ORBDefaultInitRef",
                                                 "corbaloc::127.0.0.1:2901"}));
  EXPECT_EQ(original, 10);

  Object_var ns = orb->resolve_initial_references("NameService");
  IT_IIOPProfile p = profile_of(ns);
  EXPECT_EQ(p.address.port, 2900);
  EXPECT_EQ(std::string(p.object_key.begin(), p.object_key.end()), "NameService");
  Object_var other = orb->resolve_initial_references("Other");  // through the default
  p = profile_of(other);
  EXPECT_EQ(p.address.port, 2901);
  EXPECT_EQ(std::string(p.object_key.begin(), p.object_key.end()), "Other");
  EXPECT_STREQ(orb->it_listen_host(), "127.0.0.1");
  orb->destroy();
}

TEST(OrbInit, OptionsWithoutValueAreLeftAlone) {
  Args a({"prog", "-ORBInitRef"});
  ORB_var orb = ORB_init(a.argc, a.ptrs.data(), "dangling");
  EXPECT_EQ(a.argc, 2);
  EXPECT_THROW(orb->resolve_initial_references("NameService"), ORB::InvalidName);
  orb->destroy();
}

TEST(OrbInit, EnvironmentGivesInitialReferences) {
  ::setenv("ZP_ORB_INITREF", "NameService=corbaloc::127.0.0.1:2950/NameService;X=corbaloc::127.0.0.1:1/x", 1);
  Args a({"prog"});
  ORB_var orb = ORB_init(a.argc, a.ptrs.data(), "env");
  ::unsetenv("ZP_ORB_INITREF");
  Object_var ns = orb->resolve_initial_references("NameService");
  EXPECT_EQ(profile_of(ns).address.port, 2950);
  orb->destroy();
}

TEST(OrbInit, SameIdGivesTheSameOrbWhileItLives) {
  Args a({"prog"});
  ORB_var one = ORB_init(a.argc, a.ptrs.data(), "kor.varnex4");
  ORB_var two = ORB_init(a.argc, a.ptrs.data(), "kor.varnex4");
  ORB_var other = ORB_init(a.argc, a.ptrs.data(), "");
  EXPECT_EQ(one.in(), two.in());
  EXPECT_NE(one.in(), other.in());
  one->destroy();
  ORB_var three = ORB_init(a.argc, a.ptrs.data(), "kor.varnex4");
  EXPECT_NE(three.in(), one.in());
  three->destroy();
  other->destroy();
}

TEST(OrbInit, DestroyedOrbRaisesAndNeverCrashes) {
  Args a({"prog"});
  ORB_var orb = ORB_init(a.argc, a.ptrs.data(), "dead");
  Object_var obj = orb->string_to_object("corbaloc::127.0.0.1:1/x");
  orb->shutdown(true);
  orb->destroy();
  EXPECT_THROW(orb->string_to_object("corbaloc::127.0.0.1:1/x"), SystemException);
  EXPECT_THROW(orb->work_pending(), SystemException);
  EXPECT_THROW(orb->perform_work(), SystemException);
  EXPECT_THROW(orb->destroy(), SystemException);
  EXPECT_THROW(obj->_non_existent(), SystemException);
}

TEST(Orb, StringsAndPolicies) {
  Args a({"prog"});
  ORB_var orb = ORB_init(a.argc, a.ptrs.data(), "strings");
  EXPECT_THROW(orb->string_to_object("IOR:zz"), BAD_PARAM);
  EXPECT_THROW(orb->string_to_object("http://x"), BAD_PARAM);
  String_var nil = orb->object_to_string(Object::_nil());
  Object_var back = orb->string_to_object(nil);
  EXPECT_TRUE(is_nil(back));

  Object_var obj = orb->string_to_object("corbaloc:iiop:1.2@127.0.0.1:3000/key");
  String_var s = orb->object_to_string(obj);
  Object_var again = orb->string_to_object(s);
  EXPECT_TRUE(obj->_is_equivalent(again));
  EXPECT_EQ(obj->_hash(1000), again->_hash(1000));

  Any v;
  v <<= ULongLong(30000000);
  Policy_var p = orb->create_policy(RELATIVE_RT_TIMEOUT_POLICY_TYPE, v);
  EXPECT_EQ(p->policy_type(), 32u);
  EXPECT_THROW(orb->create_policy(99, v), PolicyError);
  Any wrong;
  wrong <<= Long(1);
  EXPECT_THROW(orb->create_policy(RELATIVE_RT_TIMEOUT_POLICY_TYPE, wrong), PolicyError);
  PolicyList pl;
  pl.length(1);
  pl[0] = Policy::_duplicate(p);
  Object_var timed = obj->_set_policy_overrides(pl, ADD_OVERRIDE);
  EXPECT_TRUE(timed->_is_equivalent(obj));
  orb->destroy();
}

}  // namespace

namespace {

TEST(Orb, ObjectHostsListProfileHostsAndTheirAddresses) {
  Args a({"prog"});
  ORB_var orb = ORB_init(a.argc, a.ptrs.data(), "hosts");
  Object_var obj = orb->string_to_object("corbaloc::localhost:3000,:127.0.0.2:3001/key");
  std::vector<std::string> hosts = IT_object_hosts(obj);
  EXPECT_NE(std::find(hosts.begin(), hosts.end(), "localhost"), hosts.end());
  EXPECT_NE(std::find(hosts.begin(), hosts.end(), "127.0.0.1"), hosts.end());
  EXPECT_NE(std::find(hosts.begin(), hosts.end(), "127.0.0.2"), hosts.end());
  EXPECT_TRUE(IT_object_hosts(Object::_nil()).empty());
  orb->destroy();
}

}  // namespace
