// ORB start-up options, initial references, policies and the ORB's life cycle.
#include "CORBA.h"
#include "corba/first_in_place.h"
#include "corba/flat_map.h"
#include "corba/kept_blocks.h"
#include "corba/reason.h"
#include "ior.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace CORBA;

namespace {

// Holds an argv the way main receives one: ptrs points into the strings of store and ends with a
// null, which argc leaves out. The strings must stay where they are once ptrs is built, so store
// is not changed afterwards.
struct Args {
  explicit Args(std::vector<std::string> words) : store(std::move(words)) {
    for (auto& w : store) ptrs.push_back(w.data());
    ptrs.push_back(nullptr);
    argc = static_cast<int>(store.size());
  }
  // Reads through ptrs rather than store, so it shows the order ORB_init leaves behind. It goes by
  // store.size(), not argc, and so still sees the words that were moved past the reduced argc.
  std::vector<std::string> words() const {
    std::vector<std::string> r;
    for (size_t i = 0; i < store.size(); ++i) r.push_back(ptrs[i]);
    return r;
  }
  std::vector<std::string> store;
  std::vector<char*> ptrs;
  int argc;
};

// Gets at the address and object key by marshalling the reference and reading the octets back as
// an IOR. The expectation does not stop the test, so a reference without an IIOP profile comes
// back as a default profile and the caller's own checks fail too.
IT_IIOPProfile profile_of(Object_ptr obj) {
  IT_OutStream out;
  obj->_it_marshal(out);
  // The stream was written in this machine's byte order, so it has to be read in the same one.
  IT_InStream in(out.data(), out.size(), IT_native_little_endian);
  IT_IIOPProfile p;
  EXPECT_TRUE(IT_IOR::read(in).iiop(p));
  return p;
}

TEST(OrbInit, TakenOptionsMoveToTheEndInOrder) {
  // Ten words: three options with a value each make six, and "prog", "-x", "y" and "-H" are the
  // four that are not the ORB's.
  Args a({"prog", "-ORBInitRef", "NameService=corbaloc::127.0.0.1:2900/NameService", "-x",
          "-ORBListenEndpoint", "127.0.0.1:0", "y", "-ORBDefaultInitRef", "corbaloc::127.0.0.1:2901", "-H"});
  // ORB_init takes argc by reference and lowers it, so the first count is kept here.
  const int original = a.argc;
  ORB_var orb = ORB_init(a.argc, a.ptrs.data(), "opts");
  EXPECT_EQ(a.argc, 4);
  // The words left to the program come first in their old order, then the taken pairs in theirs;
  // no pointer is lost or doubled.
  EXPECT_EQ(a.words(), (std::vector<std::string>{"prog", "-x", "y", "-H", "-ORBInitRef",
                                                 "NameService=corbaloc::127.0.0.1:2900/NameService",
                                                 "-ORBListenEndpoint", "127.0.0.1:0", "-ORBDefaultInitRef",
                                                 "corbaloc::127.0.0.1:2901"}));
  EXPECT_EQ(original, 10);

  Object_var ns = orb->resolve_initial_references("NameService");
  // NameService has a setting of its own, so it goes to port 2900 although a default is given as
  // well.
  IT_IIOPProfile p = profile_of(ns);
  EXPECT_EQ(p.address.port, 2900);
  EXPECT_EQ(std::string(p.object_key.begin(), p.object_key.end()), "NameService");
  Object_var other = orb->resolve_initial_references("Other");  // through the default
  // The default URL carries no object key; the name asked for is added as the key, so "Other"
  // leads to port 2901 with the key "Other".
  p = profile_of(other);
  EXPECT_EQ(p.address.port, 2901);
  EXPECT_EQ(std::string(p.object_key.begin(), p.object_key.end()), "Other");
  EXPECT_STREQ(orb->it_listen_host(), "127.0.0.1");
  orb->destroy();
}

// What ORB_init cannot take is raised as BAD_PARAM (minor 0) before argv is touched, with a
// reason that names the option and its value.
TEST(OrbInit, MalformedOptionsNameTheOptionAndItsValue) {
  // The words are a whole command line and the reason is the exact text expected. An empty word
  // counts as no value, and so does a following word that is itself an option: "-ORBInitRef"
  // before "-ORBid" is reported as lacking its value instead of swallowing "-ORBid".
  struct Case {
    std::vector<std::string> words;
    const char* reason;
  } cases[] = {
      {{"prog", "-ORBInitRef"}, "-ORBInitRef needs a value"},
      {{"prog", "-ORBInitRef", ""}, "-ORBInitRef needs a value"},
      {{"prog", "-ORBInitRef", "-ORBid", "x"}, "-ORBInitRef needs a value"},
      {{"prog", "-x", "-ORBDefaultInitRef"}, "-ORBDefaultInitRef needs a value"},
      {{"prog", "-ORBListenEndpoint"}, "-ORBListenEndpoint needs a value"},
      {{"prog", "-ORBid"}, "-ORBid needs a value"},
      {{"prog", "-ORBInitRef", "NameService"}, "-ORBInitRef 'NameService' is not of the form Name=URL"},
      {{"prog", "-ORBInitRef", "=corbaloc::h/x"}, "-ORBInitRef '=corbaloc::h/x' is not of the form Name=URL"},
      {{"prog", "-ORBInitRef", "NameService="}, "-ORBInitRef 'NameService=' is not of the form Name=URL"},
      {{"prog", "-ORBListenEndpoint", "127.0.0.1:99999"},
       "-ORBListenEndpoint '127.0.0.1:99999': port 99999 is out of range (0 to 65535)"},
      {{"prog", "-ORBListenEndpoint", "127.0.0.1:99999999999999999999"},
       "-ORBListenEndpoint '127.0.0.1:99999999999999999999': port 99999999999999999999 is out of range (0 to 65535)"},
      {{"prog", "-ORBListenEndpoint", "127.0.0.1:http"},
       "-ORBListenEndpoint '127.0.0.1:http': port 'http' is not a number"},
      {{"prog", "-ORBListenEndpoint", "127.0.0.1:-1"},
       "-ORBListenEndpoint '127.0.0.1:-1': port '-1' is not a number"},
  };
  for (const Case& c : cases) {
    // A fresh argv for each case, since ORB_init may reorder the one it is given.
    Args a(c.words);
    const int before = a.argc;
    try {
      ORB_var orb = ORB_init(a.argc, a.ptrs.data(), "malformed");
      // Reached only if nothing was thrown. The failure is recorded and the ORB destroyed, so the
      // id "malformed" is free for the next case.
      ADD_FAILURE() << "accepted: " << c.reason;
      orb->destroy();
    } catch (const BAD_PARAM& e) {
      EXPECT_EQ(IT_reason_of(e), c.reason);
      // Minor 0 sets a malformed option apart from a reference string that cannot be read, which
      // carries minor 9 in the tests below.
      EXPECT_EQ(e.minor(), 0u) << c.reason;
      // The reason follows the broker's usual printing, on a line of its own.
      std::ostringstream printed;
      printed << e;
      EXPECT_EQ(printed.str(), std::string("CORBA::BAD_PARAM (minor 0x0, completed NO)\n") + c.reason);
    }
    // Both the count and the order of the pointers are compared after the throw, so an option
    // taken before the bad one was found would show.
    EXPECT_EQ(a.argc, before) << c.reason;
    EXPECT_EQ(a.words(), c.words) << c.reason;
  }
  // The environment's listening endpoint is named as such.
  ::setenv("ZP_ORB_LISTEN", "127.0.0.1:70000", 1);
  // With no options on the command line, the listening endpoint can come only from the environment
  // variable set above.
  Args a({"prog"});
  try {
    ORB_var orb = ORB_init(a.argc, a.ptrs.data(), "malformed-env");
    ADD_FAILURE() << "ZP_ORB_LISTEN accepted";
    orb->destroy();
  } catch (const BAD_PARAM& e) {
    EXPECT_EQ(IT_reason_of(e), "ZP_ORB_LISTEN '127.0.0.1:70000': port 70000 is out of range (0 to 65535)");
  }
  ::unsetenv("ZP_ORB_LISTEN");
}

// An initial reference is read when it is asked for; one that cannot be read raises
// BAD_PARAM (minor 9) naming the setting that gave it, its value and what is wrong.
TEST(OrbInit, UnreadableInitialReferencesNameTheirSetting) {
  // An odd number of digits, and long enough to be cut in the reason: "IOR:" and 92 digits make
  // the 96 characters quoted, while the length given is the whole 4 + 3001 = 3005.
  const std::string long_ior = "IOR:" + std::string(3001, 'a');
  struct Case {
    std::vector<std::string> words;
    const char* env;  // ZP_ORB_INITREF, or null
    std::string reason;
  } cases[] = {
      {{"-ORBInitRef", "NameService=corbaloc::127.0.0.1:99999/NameService"}, nullptr,
       "-ORBInitRef NameService='corbaloc::127.0.0.1:99999/NameService': corbaloc port 99999 is out of range (1 to "
       "65535)"},
      {{"-ORBInitRef", "NameService=IOR:abc"}, nullptr,
       "-ORBInitRef NameService='IOR:abc': the IOR has an odd number of hex digits (3); each octet takes two"},
      {{"-ORBInitRef", "NameService=IOR:zz00"}, nullptr,
       "-ORBInitRef NameService='IOR:zz00': the IOR holds 'z' at position 1 after 'IOR:', which is not a hex digit"},
      {{"-ORBInitRef", "NameService=IOR:"}, nullptr,
       "-ORBInitRef NameService='IOR:': the IOR has no hex digits after 'IOR:'"},
      {{"-ORBInitRef", "NameService=IOR:0000"}, nullptr,
       "-ORBInitRef NameService='IOR:0000': the IOR's 2 octets do not hold a reference"},
      {{"-ORBInitRef", "NameService=" + long_ior}, nullptr,
       "-ORBInitRef NameService='IOR:" + std::string(92, 'a') +
           "...' (3005 characters): the IOR has an odd number of hex digits (3001); each octet takes two"},
      {{"-ORBInitRef", "NameService=iiop://127.0.0.1:2809"}, nullptr,
       "-ORBInitRef NameService='iiop://127.0.0.1:2809': not an IOR, corbaloc or corbaname URL"},
      {{"-ORBDefaultInitRef", "junk:"}, nullptr, "-ORBDefaultInitRef 'junk:': not an IOR, corbaloc or corbaname URL"},
      {{"-ORBDefaultInitRef", "corbaloc::127.0.0.1:0"}, nullptr,
       "-ORBDefaultInitRef 'corbaloc::127.0.0.1:0': corbaloc port 0 is out of range (1 to 65535)"},
      {{}, "NameService=IOR:1", "ZP_ORB_INITREF NameService='IOR:1': the IOR has an odd number of hex digits (1); "
                                "each octet takes two"},
      // The command line wins, and is what the reason names.
      {{"-ORBInitRef", "NameService=corbaloc::h:x/NameService"}, "NameService=corbaloc::h:1/NameService",
       "-ORBInitRef NameService='corbaloc::h:x/NameService': corbaloc port 'x' is not a number"},
  };
  for (const Case& c : cases) {
    // The cases list only the options, so the program name that argv starts with is put in front
    // here.
    std::vector<std::string> words{"prog"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    Args a(words);
    // Set before ORB_init and removed straight after it, so the ORB has to have read the variable
    // during start-up; the look-up further down no longer finds it in the environment.
    if (c.env) ::setenv("ZP_ORB_INITREF", c.env, 1);
    // Stands outside the try on purpose of the check: a URL that cannot be read must not make
    // start-up fail, and an exception here would end the test.
    ORB_var orb = ORB_init(a.argc, a.ptrs.data(), "unreadable");
    ::unsetenv("ZP_ORB_INITREF");
    try {
      Object_var ns = orb->resolve_initial_references("NameService");
      ADD_FAILURE() << "resolved: " << c.reason;
    } catch (const BAD_PARAM& e) {
      EXPECT_EQ(IT_reason_of(e), c.reason);
      EXPECT_EQ(e.minor(), 9u) << c.reason;
    }
    // Gives the id "unreadable" free. While an ORB of that id lives, ORB_init hands out the same
    // one, and the next case would run with the settings of this one.
    orb->destroy();
  }
}

// A name nobody configured is InvalidName, not the BAD_PARAM that a configured but unreadable URL
// raises. The test relies on ZP_ORB_INITREF being unset, which the tests that set it see to.
TEST(OrbInit, MissingInitialReferenceSaysHowToGiveOne) {
  Args a({"prog"});
  ORB_var orb = ORB_init(a.argc, a.ptrs.data(), "unconfigured");
  try {
    Object_var ns = orb->resolve_initial_references("NameService");
    ADD_FAILURE() << "resolved";
  } catch (const ORB::InvalidName& e) {
    EXPECT_EQ(IT_reason_of(e),
              "no initial reference 'NameService' is configured (-ORBInitRef NameService=URL or -ORBDefaultInitRef URL)");
  }
  orb->destroy();
}

// A string handed to string_to_object is quoted back in the reason.
TEST(Orb, MalformedReferenceStringsSayWhatIsWrong) {
  Args a({"prog"});
  ORB_var orb = ORB_init(a.argc, a.ptrs.data(), "malformed-strings");
  // The reason starts with the whole string in quotes, followed by what is wrong with it. A
  // control character is written as an escape, so the ESC octet in the port appears as the four
  // characters \x1b. The two-octet letter in the last IOR case stays as it is within the quoted
  // string, but its first octet, named alone, is written \xc3.
  struct Case {
    std::string text;
    const char* reason;
    // Most cases expect 9 and leave this out; the corbaname cases whose address is fine but whose
    // name after '#' is malformed give 10.
    ULong minor = 9;
  } cases[] = {
      {"corbaloc::127.0.0.1:99999/x", "'corbaloc::127.0.0.1:99999/x': corbaloc port 99999 is out of range (1 to 65535)"},
      {"corbaloc::h:99999999999999999999/x",
       "'corbaloc::h:99999999999999999999/x': corbaloc port 99999999999999999999 is out of range (1 to 65535)"},
      {"corbaloc::h:-5/x", "'corbaloc::h:-5/x': corbaloc port '-5' is not a number"},
      {"corbaloc::h:1\x1b[2J/x", "'corbaloc::h:1\\x1b[2J/x': corbaloc port '1\\x1b[2J' is not a number"},
      {"corbaloc::127.0.0.1:2809", "'corbaloc::127.0.0.1:2809': corbaloc needs '/' and an object key after its address"},
      {"corbaloc:iiop:1.5@h:1/x", "'corbaloc:iiop:1.5@h:1/x': corbaloc address 'iiop:1.5@h:1': version '1.5' is not "
                                  "1.0, 1.1 or 1.2"},
      {"corbaloc:ftp:h:1/x", "'corbaloc:ftp:h:1/x': corbaloc address 'ftp:h:1' begins neither with 'iiop:' nor with ':'"},
      {"corbaloc::[::1/x", "'corbaloc::[::1/x': corbaloc address ':[::1' lacks its ']'"},
      {"corbaloc::[::1]2809/x", "'corbaloc::[::1]2809/x': corbaloc address ':[::1]2809': only ':' and a port may "
                                "follow ']'"},
      {"corbaloc::h:1/a%zz", "'corbaloc::h:1/a%zz': corbaloc object key 'a%zz': '%' must be followed by two hex digits"},
      {"corbaloc:rir:/", "'corbaloc:rir:/': corbaloc:rir: needs an object key after '/'"},
      {"corbaname::127.0.0.1:1#a//b", "'corbaname::127.0.0.1:1#a//b': corbaname name 'a//b' has an empty component", 10},
      {"corbaname::127.0.0.1:1#a\\", "'corbaname::127.0.0.1:1#a\\': corbaname name 'a\\' ends in '\\'", 10},
      {"IOR:zz", "'IOR:zz': the IOR holds 'z' at position 1 after 'IOR:', which is not a hex digit"},
      {"IOR:0\xc3\xa9", "'IOR:0\xc3\xa9': the IOR holds '\\xc3' at position 2 after 'IOR:', which is not a hex digit"},
      {"http://x", "'http://x': not an IOR, corbaloc or corbaname URL"},
  };
  for (const Case& c : cases) {
    // One ORB serves all the cases, so this also shows that a refused string does not spoil the
    // next call.
    try {
      Object_var obj = orb->string_to_object(c.text.c_str());
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const BAD_PARAM& e) {
      EXPECT_EQ(IT_reason_of(e), c.reason);
      EXPECT_EQ(e.minor(), c.minor) << c.text;
    }
  }
  orb->destroy();
}

// References that lead back to themselves through corbaloc:rir: are refused, not followed
// until the stack runs out.
TEST(OrbInit, InitialReferencesThatLeadBackToThemselvesAreRefused) {
  // Each setting passed on the way puts itself in front of the reason. In the second case
  // NameService asks for Other, Other asks for NameService again, and the reason lists both
  // settings in that order. In the third the default has no key, so looking up NameService through
  // it asks for NameService once more.
  struct Case {
    std::vector<std::string> words;
    const char* reason;
  } cases[] = {
      {{"prog", "-ORBInitRef", "NameService=corbaloc:rir:/NameService"},
       "-ORBInitRef NameService='corbaloc:rir:/NameService': the initial reference 'NameService' leads back to "
       "itself through corbaloc:rir:"},
      {{"prog", "-ORBInitRef", "NameService=corbaloc:rir:/Other", "-ORBInitRef", "Other=corbaloc:rir:/NameService"},
       "-ORBInitRef NameService='corbaloc:rir:/Other': -ORBInitRef Other='corbaloc:rir:/NameService': the initial "
       "reference 'NameService' leads back to itself through corbaloc:rir:"},
      {{"prog", "-ORBDefaultInitRef", "corbaloc:rir:"},
       "-ORBDefaultInitRef 'corbaloc:rir:': the initial reference 'NameService' leads back to itself through "
       "corbaloc:rir:"},
  };
  for (const Case& c : cases) {
    Args a(c.words);
    // Start-up accepts the loop, because the settings are followed only when a name is resolved.
    ORB_var orb = ORB_init(a.argc, a.ptrs.data(), "rir-loops");
    try {
      Object_var obj = orb->resolve_initial_references("NameService");
      ADD_FAILURE() << "accepted: " << c.words.back();
    } catch (const BAD_PARAM& e) {
      EXPECT_EQ(IT_reason_of(e), c.reason);
    }
    // Frees the id, so that the next case starts an ORB with its own settings.
    orb->destroy();
  }
}

TEST(OrbInit, EnvironmentGivesInitialReferences) {
  ::setenv("ZP_ORB_INITREF", "NameService=corbaloc::127.0.0.1:2950/NameService;X=corbaloc::127.0.0.1:1/x", 1);
  // The variable holds several Name=URL entries parted by ';', here NameService and X.
  Args a({"prog"});
  ORB_var orb = ORB_init(a.argc, a.ptrs.data(), "env");
  ::unsetenv("ZP_ORB_INITREF");
  // The variable is gone by now, so the answer comes from what the ORB kept at start-up.
  Object_var ns = orb->resolve_initial_references("NameService");
  EXPECT_EQ(profile_of(ns).address.port, 2950);
  orb->destroy();
}

TEST(OrbInit, SameIdGivesTheSameOrbWhileItLives) {
  Args a({"prog"});
  ORB_var one = ORB_init(a.argc, a.ptrs.data(), "kor.varnex4");
  ORB_var two = ORB_init(a.argc, a.ptrs.data(), "kor.varnex4");
  ORB_var other = ORB_init(a.argc, a.ptrs.data(), "");
  // The pointers themselves are compared: a second ORB_init with a living id makes no new ORB.
  EXPECT_EQ(one.in(), two.in());
  EXPECT_NE(one.in(), other.in());
  // one and two are the same ORB, so it is destroyed once; a second destroy would raise.
  one->destroy();
  ORB_var three = ORB_init(a.argc, a.ptrs.data(), "kor.varnex4");
  // one still holds its reference to the destroyed ORB, so that address cannot have been given to
  // the new ORB and the comparison means something.
  EXPECT_NE(three.in(), one.in());
  three->destroy();
  other->destroy();
}

TEST(OrbInit, DestroyedOrbRaisesAndNeverCrashes) {
  Args a({"prog"});
  ORB_var orb = ORB_init(a.argc, a.ptrs.data(), "dead");
  // Made while the ORB is alive, to see below what a reference does once it has outlived its ORB.
  Object_var obj = orb->string_to_object("corbaloc::127.0.0.1:1/x");
  orb->shutdown(true);
  orb->destroy();
  EXPECT_THROW(orb->string_to_object("corbaloc::127.0.0.1:1/x"), SystemException);
  EXPECT_THROW(orb->work_pending(), SystemException);
  EXPECT_THROW(orb->perform_work(), SystemException);
  // Destroying twice is an error the caller hears of, not a silent no-op.
  EXPECT_THROW(orb->destroy(), SystemException);
  // The reference is still valid memory, held by obj, but a call through it has no ORB to go
  // through and raises.
  EXPECT_THROW(obj->_non_existent(), SystemException);
}

TEST(Orb, StringsAndPolicies) {
  Args a({"prog"});
  ORB_var orb = ORB_init(a.argc, a.ptrs.data(), "strings");
  EXPECT_THROW(orb->string_to_object("IOR:zz"), BAD_PARAM);
  EXPECT_THROW(orb->string_to_object("http://x"), BAD_PARAM);
  // A nil reference has a string form as well, and reading that string gives nil back instead of
  // raising.
  String_var nil = orb->object_to_string(Object::_nil());
  Object_var back = orb->string_to_object(nil);
  EXPECT_TRUE(is_nil(back));

  Object_var obj = orb->string_to_object("corbaloc:iiop:1.2@127.0.0.1:3000/key");
  String_var s = orb->object_to_string(obj);
  Object_var again = orb->string_to_object(s);
  // The reference went through its string form, so again is another object in memory; equivalence
  // looks at what the two refer to.
  EXPECT_TRUE(obj->_is_equivalent(again));
  // Equivalent references must hash alike, or a table keyed by hash would miss one of them. The
  // argument is the upper bound of the hash.
  EXPECT_EQ(obj->_hash(1000), again->_hash(1000));

  Any v;
  // The timeout policy takes its value as an unsigned 64-bit integer; the Any must hold exactly
  // that type, as the Long below shows.
  v <<= ULongLong(30000000);
  Policy_var p = orb->create_policy(RELATIVE_RT_TIMEOUT_POLICY_TYPE, v);
  EXPECT_EQ(p->policy_type(), 32u);
  // A policy type the ORB does not know raises PolicyError, a user exception, even though the
  // value is a good one.
  EXPECT_THROW(orb->create_policy(99, v), PolicyError);
  Any wrong;
  wrong <<= Long(1);
  EXPECT_THROW(orb->create_policy(RELATIVE_RT_TIMEOUT_POLICY_TYPE, wrong), PolicyError);
  PolicyList pl;
  pl.length(1);
  // The sequence releases its elements when it goes, and p releases its own reference, so the
  // element needs one of its own.
  pl[0] = Policy::_duplicate(p);
  Object_var timed = obj->_set_policy_overrides(pl, ADD_OVERRIDE);
  // The override yields another reference to the same target; a policy on the caller's side does
  // not count in the comparison.
  EXPECT_TRUE(timed->_is_equivalent(obj));
  orb->destroy();
}

}  // namespace

namespace {

TEST(Orb, ObjectHostsListProfileHostsAndTheirAddresses) {
  Args a({"prog"});
  ORB_var orb = ORB_init(a.argc, a.ptrs.data(), "hosts");
  // One corbaloc URL may list several addresses parted by commas, each with its own leading ':',
  // and the hosts of both have to turn up.
  Object_var obj = orb->string_to_object("corbaloc::localhost:3000,:127.0.0.2:3001/key");
  std::vector<std::string> hosts = IT_object_hosts(obj);
  EXPECT_NE(std::find(hosts.begin(), hosts.end(), "localhost"), hosts.end());
  EXPECT_NE(std::find(hosts.begin(), hosts.end(), "127.0.0.1"), hosts.end());
  EXPECT_NE(std::find(hosts.begin(), hosts.end(), "127.0.0.2"), hosts.end());
  EXPECT_TRUE(IT_object_hosts(Object::_nil()).empty());
  orb->destroy();
}

}  // namespace

// Blocks a thread keeps: its next block of the size is the last one it gave back, blocks of
// another size and those past the bound go to the C library, and one given back as the
// thread ends, after its kept blocks were freed, goes to the C library too. (Under
// AddressSanitizer nothing is kept, and every block comes and goes through the library.)
namespace {
// Never defined: as a template argument it only makes this instantiation a type apart from those
// with other tags. The 2 is the bound on kept blocks that the first thread below goes past.
struct KeptTag;
using Kept = CORBA::IT_KeptBlocks<KeptTag, 2>;
// Gives its block back from a destructor, so that a thread_local of this type calls Give while its
// thread is ending.
struct GivenBackAtTheEnd {
  void* block = nullptr;
  ~GivenBackAtTheEnd() {
    if (block) Kept::Give(block, 48);
  }
};
}  // namespace

TEST(KeptBlocks, KeptForTheThreadsNextAndFreedAtItsEnd) {
  // A thread of its own starts with no kept blocks, whatever other tests did, and its end frees
  // those it kept.
  std::thread([] {
    void* a = Kept::Take(48);
    void* b = Kept::Take(48);
    void* c = Kept::Take(48);
    // Now a and b are kept, in that order, and the bound of 2 is reached, so c is not. The blocks
    // come back last first: the next Take gives b and the one after it a.
    Kept::Give(a, 48);
    Kept::Give(b, 48);
    Kept::Give(c, 48);  // past the bound
    void* other = Kept::Take(64);
    Kept::Give(other, 64);  // not the kept size
    void* first = Kept::Take(48);
    void* second = Kept::Take(48);
    // kMost is zero when nothing is kept; the addresses are then up to the C library and cannot be
    // foretold.
    if (Kept::kMost) {
      EXPECT_EQ(first, b);
      EXPECT_EQ(second, a);
    }
    Kept::Give(first, 48);
    Kept::Give(second, 48);
  }).join();
  std::thread([] {
    // Made before the thread's kept blocks, so it ends after them.
    thread_local GivenBackAtTheEnd late;
    // Held until the thread ends. Objects of a thread are destroyed in reverse order of making, so
    // late's destructor runs after the kept blocks were freed and its Give must not put the block
    // back among them.
    late.block = Kept::Take(48);
    // Leaves one block kept, so that there is something to free when the thread ends.
    Kept::Give(Kept::Take(48), 48);
  }).join();
}

// A list of one keeps it in place; past one all its elements lie side by side in a block,
// and whatever it grows or shrinks through, it holds what a vector would.
TEST(FirstInPlace, HoldsWhatAVectorHoldsThroughOneAndMany) {
  using List = CORBA::IT_FirstInPlace<std::string>;
  // One change made to both the list and the model. A push makes up its own value, so its n is not
  // used and stands as 0.
  struct Step {
    const char* op;  // "push" a value, or "resize" to n
    std::size_t n;
  };
  // The runs cross the border between one element and several in both directions, and through
  // empty. The second goes through the sizes 1, 3, 1, 0, 2; the last also resizes to the size it
  // already has.
  const std::vector<std::vector<Step>> cases = {
      {{"push", 0}, {"push", 0}, {"push", 0}},
      {{"resize", 1}, {"resize", 3}, {"resize", 1}, {"resize", 0}, {"resize", 2}},
      {{"push", 0}, {"resize", 4}, {"push", 0}, {"resize", 1}, {"push", 0}},
      {{"push", 0}, {"resize", 0}, {"resize", 1}, {"push", 0}, {"resize", 2}, {"resize", 2}},
  };
  // Counts on through all the cases, so no two pushed values are alike and a mixed-up element
  // shows.
  int made = 0;
  for (std::size_t c = 0; c < cases.size(); ++c) {
    List list;
    std::vector<std::string> model;
    for (std::size_t s = 0; s < cases[c].size(); ++s) {
      SCOPED_TRACE(testing::Message() << "case " << c << ", step " << s);
      const Step& step = cases[c][s];
      // op is a plain char pointer; without the std::string, == would compare addresses instead of
      // text.
      if (std::string(step.op) == "push") {
        // Long enough to take a block of its own, so that a lost or doubled one shows.
        const std::string value = "component number " + std::to_string(++made) + " of a long name";
        list.push_back(value);
        model.push_back(value);
      } else {
        list.resize(step.n);
        model.resize(step.n);
      }
      // Stops the test on a wrong size, because the loop below indexes the list up to the model's
      // size.
      ASSERT_EQ(list.size(), model.size());
      EXPECT_EQ(list.empty(), model.empty());
      EXPECT_EQ(std::vector<std::string>(list.begin(), list.end()), model);
      for (std::size_t i = 0; i < model.size(); ++i)
        EXPECT_EQ(list[i], model[i]);
      const auto* at = reinterpret_cast<const char*>(list.data());
      const auto* self = reinterpret_cast<const char*>(&list);
      // The elements lie within the list object itself exactly while there is at most one. For the
      // sizes 1, 3, 1, 0, 2 this is true, false, true, true, false, so shrinking to one must bring
      // the element back from its block.
      EXPECT_EQ(at >= self && at < self + sizeof list, model.size() <= 1);
      // A copy holds the same, in its own place.
      const List copy = list;
      // The copy is destroyed at the end of each step while list lives on; if they shared storage,
      // later steps would find the elements gone.
      EXPECT_EQ(std::vector<std::string>(copy.begin(), copy.end()), model);
    }
  }
  const List braced{"a", "b"};
  EXPECT_EQ(std::vector<std::string>(braced.begin(), braced.end()), (std::vector<std::string>{"a", "b"}));
}

// The flat map against a plain one, through a long run of mixed changes whose keys crowd
// into few homes (pointers a block apart, integers that differ in their high bits only, as
// hashes never do but a table must survive): every look-up agrees, and what is taken out
// is what was put in.
TEST(FlatMap, AgreesWithAPlainMapThroughAnyRunOfChanges) {
  // A fixed start makes every run the same, so the step number in a failure message is enough to
  // find it again.
  std::uint64_t seed = 99;
  auto next = [&](std::uint64_t n) {
    // Unsigned arithmetic wraps at 64 bits, which this generator depends on.
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    // The low bits of such a generator repeat after short periods, so the upper 31 are used.
    return (seed >> 33) % n;
  };
  // Gives 64 addresses 64 octets apart; the contents are never read. It is static, so the lambda
  // below can name it without a capture.
  static char blocks[64 * 64];
  // Both kinds give 64 distinct keys that are not null and serve only as values, never followed.
  // The second adds 1 before shifting, so i = 0 gives 1 << 40 and not a null pointer; its low 40
  // bits are zero for every i.
  const std::vector<std::function<void*(std::uint64_t)>> key_kinds = {
      [](std::uint64_t i) -> void* { return blocks + 64 * i; },
      [](std::uint64_t i) -> void* { return reinterpret_cast<void*>((i + 1) << 40); },
  };
  for (const auto& key_of : key_kinds) {
    CORBA::IT_FlatMap<void*, std::shared_ptr<int>> flat;
    std::map<void*, int> plain;
    for (int step = 0; step < 20000; ++step) {
      // With 64 keys and 20000 steps each key comes up again and again, so inserts often replace a
      // value and removals often find the key missing.
      void* key = key_of(next(64));
      // Of ten draws four insert, two take, one erases, one clears or reserves and two look up, so
      // that the map fills up yet keeps changing.
      switch (next(10)) {
        case 0:
        case 1:
        case 2:
        case 3: {
          const int value = step;
          flat.insert_or_assign(key, std::make_shared<int>(value));
          plain[key] = value;
          break;
        }
        case 4:
        case 5: {
          std::shared_ptr<int> out;
          // take removes the entry and hands its value over through out; the result says whether
          // there was one. The plain map is asked before its own entry is erased, so the two still
          // agree here.
          const bool had = flat.take(key, out);
          ASSERT_EQ(had, plain.count(key) == 1) << step;
          if (had) {
            ASSERT_EQ(*out, plain[key]) << step;
            plain.erase(key);
          }
          break;
        }
        case 6:
          // Both maps are changed within this one check: std::map returns the number erased, 0 or
          // 1, which is matched against the flat map's bool.
          ASSERT_EQ(flat.erase(key), plain.erase(key) == 1) << step;
          break;
        case 7:
          // Clearing comes up in about one step of 500, some 40 times in a run, so the map has
          // time to grow between. Otherwise a reserve of 0 to 199 is asked for, often less than
          // what is held, and must lose nothing.
          if (next(50) == 0) {
            flat.clear();
            plain.clear();
          } else {
            flat.reserve(next(200));
          }
          break;
        default: {
          // Points at the value inside the map, so it is used at once, before another change could
          // move it.
          const std::shared_ptr<int>* found = flat.find(key);
          ASSERT_EQ(found != nullptr, plain.count(key) == 1) << step;
          if (found) {
            ASSERT_EQ(**found, plain[key]) << step;
          }
        }
      }
      ASSERT_EQ(flat.size(), plain.size()) << step;
    }
    std::size_t seen = 0;
    // Each visited key must be in the plain map with the same value, and the count must match;
    // together these show that no entry is left out. An ASSERT in here leaves only the lambda, not
    // the test.
    flat.for_each([&](void* key, const std::shared_ptr<int>& value) {
      ++seen;
      ASSERT_EQ(plain.count(key), 1u);
      EXPECT_EQ(*value, plain[key]);
    });
    EXPECT_EQ(seen, plain.size());
    // After a release the map must still be usable: it is empty, and a look-up finds nothing
    // instead of reaching into storage that was given up.
    flat.release();
    EXPECT_TRUE(flat.empty());
    EXPECT_EQ(flat.find(key_of(0)), nullptr);
  }
}
