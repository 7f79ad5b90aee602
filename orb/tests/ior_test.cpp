// IORs (ours and another ORB's tools') and corbaloc/corbaname URLs.
#include "CORBA.h"
#include "codeset.h"
#include "corba/reference_facts.h"
#include "ior.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

using namespace CORBA;

namespace {

// Checks that object references survive being written and read: stringified IORs, the IIOP
// profiles and components inside them, and corbaloc and corbaname URLs. Profiles are built by
// hand, encoded, decoded and compared, either between two of the broker's own readers or against
// the external tools named by ZP_GENIOR and ZP_CATIOR. This helper runs such a tool in a shell and
// returns its output without trailing line ends, or an empty string when popen fails. Malformed
// octets are expected as MARSHAL from the body decoders and as BAD_PARAM from the functions that
// take a string.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// One reference for genior to make; the same four values are the command's arguments and the
// expected result of the parse.
struct GeniorCase {
  const char* type_id;
  const char* host;
  UShort port;
  const char* key;
};

class GeniorIors : public ::testing::TestWithParam<GeniorCase> {};

TEST_P(GeniorIors, ParseToHostPortKeyAndType) {
#ifndef ZP_GENIOR
  // ZP_GENIOR is a macro, so whether the tool is there is settled when the test is built; without
  // it the body is not even compiled.
  GTEST_SKIP() << "genior not found";
#else
  const auto& c = GetParam();
  // The command goes through a shell, so the type id and key are quoted: the key "my key" must
  // arrive as one argument.
  std::string ior = run(std::string(ZP_GENIOR) + " '" + c.type_id + "' " + c.host + " " + std::to_string(c.port) +
                        " '" + c.key + "'");
  // rfind with position 0 matches only at the start, so this asks for the prefix; the output is
  // shown if the tool printed an error instead.
  ASSERT_EQ(ior.rfind("IOR:", 0), 0u) << ior;
  IT_IOR parsed = IT_IOR::from_string(ior.c_str());
  EXPECT_EQ(parsed.type_id, c.type_id);
  IT_IIOPProfile p;
  // An assertion, because p holds nothing worth comparing if no IIOP profile could be read.
  ASSERT_TRUE(parsed.iiop(p));
  EXPECT_EQ(p.address.host, c.host);
  EXPECT_EQ(p.address.port, c.port);
  EXPECT_EQ(std::string(p.object_key.begin(), p.object_key.end()), c.key);
  EXPECT_EQ(p.native_char_codeset(), 0x00010001u);
  // Printed again, it is the same reference octet for octet.
  EXPECT_EQ(IT_IOR::from_string(parsed.to_string().c_str()).profiles, parsed.profiles);
#endif
}

// The rows cover a key with a space, a host given by name and 65535, the highest port a UShort
// holds.
INSTANTIATE_TEST_SUITE_P(Cases, GeniorIors,
                         ::testing::Values(GeniorCase{"IDL:Test/Echo:1.0", "127.0.0.1", 12345, "my key"},
                                           GeniorCase{"IDL:omg.org/CosNaming/NamingContext:1.0", "localhost", 2809,
                                                      "NameService"},
                                           GeniorCase{"IDL:ZP_Server:1.0", "cad-01.example", 65535, "k"}));

TEST(Ior, OursDecodeWithCatiorToTheSame) {
#ifndef ZP_CATIOR
  GTEST_SKIP() << "catior not found";
#else
  IT_IIOPProfile p;
  p.minor = 2;
  p.address = {"127.0.0.1", 4242};
  // The key has a zero octet in its middle, so it must be carried by length; catior shows it in
  // hex as 52 6f 6f 74 00 7a 70 31, the digits expected below.
  p.object_key = {'R', 'o', 'o', 't', 0, 'z', 'p', '1'};
  IT_OutStream alt;
  // The body of an alternate address component is an encapsulation: its byte order flag, then the
  // host as a string and the port as a ushort.
  alt.write_boolean(IT_native_little_endian);
  alt.write_string("10.0.0.9");
  alt.write_ushort(4343);
  p.components.push_back({IT_TAG_ALTERNATE_IIOP_ADDRESS, {alt.data(), alt.data() + alt.size()}});
  IT_IOR ior = IT_make_iiop_ior("IDL:ZP_CallbackInterface:1.0", p);
  std::string text = run(std::string(ZP_CATIOR) + " -x " + ior.to_string());
  EXPECT_NE(text.find("Type ID: \"IDL:ZP_CallbackInterface:1.0\""), std::string::npos) << text;
  EXPECT_NE(text.find("IIOP 1.2 127.0.0.1 4242 0x526f6f74007a7031"), std::string::npos) << text;
  EXPECT_NE(text.find("10.0.0.9 4343"), std::string::npos) << text;
  EXPECT_EQ(p.alternate_addresses(), (std::vector<IT_Endpoint>{{"10.0.0.9", 4343}}));
#endif
}

TEST(Ior, UnknownProfilesAndComponentsAreKept) {
  IT_IIOPProfile p;
  p.address = {"h", 1};
  p.object_key = {1, 2, 3};
  // Neither this component nor the profile added below has a tag that the broker is asked to
  // interpret; their octets must come back as they were, in their places.
  p.components.push_back({0x4f4d4f00, {9, 8, 7}});
  IT_IOR ior = IT_make_iiop_ior("IDL:X:1.0", p);
  ior.profiles.push_back({0x12345678, {1, 0, 0xAA}});
  std::string s = ior.to_string();
  IT_IOR back = IT_IOR::from_string(s.c_str());
  EXPECT_EQ(back.profiles, ior.profiles);
  // Comparing the text as well catches a change in the type id or the layout that comparing
  // profiles would miss.
  EXPECT_EQ(back.to_string(), s);
  IT_IIOPProfile q;
  ASSERT_TRUE(back.iiop(q));
  EXPECT_EQ(q.components, p.components);
}

// What a call reads of a profile in place is what the whole decode gives: the address, the
// key, the alternate addresses that can be read and the first code set component that can.
TEST(Ior, CallProfileReadsWhatTheWholeDecodeGives) {
  // The flag goes into the same stream as the content because CDR alignment counts from it: a
  // ulong written next starts at octet 4, after three octets of padding.
  const auto encapsulated = [](auto write) {
    IT_OutStream out;
    out.write_boolean(IT_native_little_endian);
    write(out);
    return std::vector<Octet>(out.data(), out.data() + out.size());
  };
  const auto alternate = [&](const char* host, UShort port) {
    return IT_TaggedData{IT_TAG_ALTERNATE_IIOP_ADDRESS, encapsulated([&](IT_OutStream& out) {
                           out.write_string(host);
                           out.write_ushort(port);
                         })};
  };
  // The narrow half comes from the arguments, native set first and then the counted conversion
  // sets; the wide half is fixed as UTF-16 with no conversion sets.
  const auto codesets = [&](ULong native, std::vector<ULong> conversions) {
    return IT_TaggedData{IT_TAG_CODE_SETS, encapsulated([&](IT_OutStream& out) {
                           out.write_ulong(native);
                           out.write_ulong(static_cast<ULong>(conversions.size()));
                           for (ULong c : conversions) out.write_ulong(c);
                           out.write_ulong(IT_CODESET_UTF16);
                           out.write_ulong(0);
                         })};
  };
  // The flag and padding are followed by two of the four octets of the native code set, so the
  // decode runs out of data.
  const IT_TaggedData broken_codesets{IT_TAG_CODE_SETS, {1, 0, 0, 0, 1, 0}};
  // An empty body lacks even the byte order flag.
  const IT_TaggedData broken_alternate{IT_TAG_ALTERNATE_IIOP_ADDRESS, {}};
  // One profile to encode; the name is what a failure is traced by, and the components go in
  // unchanged.
  struct Case {
    const char* name;
    Octet minor;
    std::vector<IT_TaggedData> components;
  };
  const Case cases[] = {
      {"giop 1.0, no components", 0, {}},
      {"no components", 2, {}},
      {"orb type and code sets", 2, {{IT_TAG_ORB_TYPE, {1, 0, 0, 0, 9, 9, 9, 9}}, codesets(IT_CODESET_LATIN1, {IT_CODESET_UTF8})}},
      {"two alternates, one unreadable", 2, {alternate("10.0.0.9", 4343), broken_alternate, alternate("h2", 1)}},
      {"unreadable code sets before readable ones", 1, {broken_codesets, codesets(IT_CODESET_UTF8, {})}},
      {"only unreadable code sets", 2, {broken_codesets}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IT_IIOPProfile p;
    p.minor = c.minor;
    p.address = {"cad-01.example", 2809};
    // A zero octet and 0xFF in the key show up any treatment of it as text.
    p.object_key = {'R', 0, 'k', 0xFF};
    p.components = c.components;
    const std::vector<Octet> body = IT_encode_iiop_profile(p);
    // The whole decode is the yardstick: the expectations below compare with it and not with the
    // values set above.
    const IT_IIOPProfile whole = IT_decode_iiop_profile(body);
    IT_IIOPCallProfile call;
    // A stale entry stands in for a structure used before; the read must replace it, or the cases
    // without alternates would end with one instead of none.
    call.alternates = {{"left over", 1}};
    IT_read_iiop_call_profile(body, call);
    EXPECT_EQ(call.minor, whole.minor);
    EXPECT_EQ(call.address, whole.address);
    EXPECT_EQ(std::vector<Octet>(call.object_key.begin(), call.object_key.end()), whole.object_key);
    EXPECT_EQ(call.alternates, whole.alternate_addresses());
    IT_CodeSetInfo info;
    bool found = false;
    // Finds the answer the slow way: the first code set component that decodes. With the broken
    // one ahead of the UTF-8 one, the loop passes over the first and stops at the second.
    for (const auto& component : whole.components)
      if (component.tag == IT_TAG_CODE_SETS && IT_decode_codesets(component.data, info)) {
        found = true;
        break;
      }
    EXPECT_EQ(call.has_codesets, found);
    if (found) {
      EXPECT_EQ(call.codesets.native_char, info.native_char);
      EXPECT_EQ(call.codesets.conversion_char, info.conversion_char);
      // The negotiation is compared too, since what a call finally uses is its result and not the
      // raw lists.
      EXPECT_EQ(IT_negotiate_char_codeset(&call.codesets), IT_negotiate_char_codeset(&info));
    }
    // Cut short anywhere, it is malformed to both.
    for (std::size_t length = 0; length < body.size(); ++length) {
      const std::vector<Octet> cut(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(length));
      EXPECT_THROW(IT_decode_iiop_profile(cut), MARSHAL) << length;
      EXPECT_THROW(IT_read_iiop_call_profile(cut, call), MARSHAL) << length;
    }
  }
  std::vector<Octet> major2 = IT_encode_iiop_profile(IT_IIOPProfile{});
  // Octet 0 is the byte order flag and octet 1 the major version, so this turns an otherwise well
  // formed body into version 2.
  major2[1] = 2;
  EXPECT_THROW(IT_decode_iiop_profile(major2), MARSHAL);
  IT_IIOPCallProfile call;
  EXPECT_THROW(IT_read_iiop_call_profile(major2, call), MARSHAL);
}

TEST(Ior, MultipleComponentsProfilesDecodeInEitherByteOrder) {
  // Two components, big-endian: an ORB type and a code set component.
  const std::vector<Octet> big = {0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 4, 9, 9, 9, 9,
                                  0, 0, 0, 1, 0, 0, 0, 2, 0xAB, 0xCD};
  // The same, little-endian.
  const std::vector<Octet> little = {1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 9, 9, 9, 9,
                                     1, 0, 0, 0, 2, 0, 0, 0, 0xAB, 0xCD};
  // In both bodies the count of 2 is at octet 4, the first tag at 8 and its length at 12. After
  // the four octets of data the second tag falls on octet 20, already aligned.
  const std::vector<IT_TaggedData> want = {{IT_TAG_ORB_TYPE, {9, 9, 9, 9}}, {IT_TAG_CODE_SETS, {0xAB, 0xCD}}};
  EXPECT_EQ(IT_decode_multiple_components(big), want);
  EXPECT_EQ(IT_decode_multiple_components(little), want);
  // A count of zero is a valid body and gives an empty list, not an exception.
  EXPECT_TRUE(IT_decode_multiple_components({1, 0, 0, 0, 0, 0, 0, 0}).empty());
  // The second body claims 0x7FFFFFFF components and then ends. The third has a count of 1, a tag
  // of 1 and two of the four octets of a length.
  const std::vector<std::vector<Octet>> malformed = {
      {},                                          // no byte order
      {1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F},        // more components than octets
      {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 9, 0},  // a component longer than what is left
  };
  for (const auto& body : malformed) EXPECT_THROW(IT_decode_multiple_components(body), MARSHAL);
}

// Encapsulates what `write` writes, in this host's byte order, as a component's body.
template <typename Write>
std::vector<Octet> Encapsulated(Write write) {
  IT_OutStream out;
  out.write_boolean(IT_native_little_endian);
  write(out);
  return {out.data(), out.data() + out.size()};
}

// A reference read for people: where it leads, its GIOP version, its code sets (from its
// profile, or shared by a multiple-components profile), and what it cannot tell.
TEST(ReferenceFacts, ReadFromStringifiedReferences) {
  // Kept apart because it is used twice: as a component of the IIOP profile, and below inside a
  // multiple-components profile.
  const auto codeSets = Encapsulated([](IT_OutStream& out) {
    out.write_ulong(IT_CODESET_LATIN1);
    out.write_ulong(1);
    out.write_ulong(IT_CODESET_UTF8);
    out.write_ulong(IT_CODESET_UTF16);
    out.write_ulong(0);
  });
  const auto orbType = Encapsulated([](IT_OutStream& out) { out.write_ulong(0x41545400); });
  const auto alternate = Encapsulated([](IT_OutStream& out) {
    out.write_string("10.0.0.9");
    out.write_ushort(4343);
  });

  // GIOP 1.2 with every component in the profile.
  IT_IIOPProfile full;
  full.minor = 2;
  full.address = {"cad-01.example", 4242};
  // Just the length of the key is reported, so the 27 equal octets are there to be counted.
  full.object_key.assign(27, 'k');
  full.components = {{IT_TAG_CODE_SETS, codeSets}, {IT_TAG_ORB_TYPE, orbType}, {IT_TAG_ALTERNATE_IIOP_ADDRESS, alternate}};
  IT_ReferenceFacts facts = IT_reference_facts(IT_make_iiop_ior("IDL:ZP_Server:1.0", full).to_string().c_str());
  EXPECT_FALSE(facts.nil);
  EXPECT_EQ(facts.type_id, "IDL:ZP_Server:1.0");
  EXPECT_EQ(facts.other_profiles, 0u);
  ASSERT_EQ(facts.iiop.size(), 1u);
  // Refers into facts, which is assigned again further down; p must not be used after that.
  const IT_ReferenceProfile& p = facts.iiop[0];
  EXPECT_EQ(p.giop_major, 1);
  EXPECT_EQ(p.giop_minor, 2);
  EXPECT_EQ(p.address.host, "cad-01.example");
  EXPECT_EQ(p.address.port, 4242);
  EXPECT_EQ(p.key_length, 27u);
  ASSERT_EQ(p.alternates.size(), 1u);
  EXPECT_EQ(p.alternates[0].host, "10.0.0.9");
  EXPECT_EQ(p.alternates[0].port, 4343);
  // Compared as an optional, so a missing ORB type fails here rather than being read.
  EXPECT_EQ(p.orb_type, std::optional<std::uint32_t>(0x41545400));
  ASSERT_TRUE(p.code_sets);
  EXPECT_EQ(p.code_sets->native_char, IT_CODESET_LATIN1);
  EXPECT_EQ(p.code_sets->conversion_char, std::vector<std::uint32_t>{IT_CODESET_UTF8});
  EXPECT_EQ(p.code_sets->native_wchar, IT_CODESET_UTF16);
  EXPECT_TRUE(p.code_sets->conversion_wchar.empty());

  // GIOP 1.0 has no components: the code sets come from a multiple-components profile,
  // and a profile of an unknown kind is counted, not read.
  IT_IIOPProfile old;
  old.minor = 0;
  old.address = {"127.0.0.1", 1570};
  old.object_key = {1, 2, 3};
  IT_IOR ior = IT_make_iiop_ior("IDL:omg.org/CosNaming/NamingContextExt:1.0", old);
  ior.profiles.push_back({0x12345678, {1, 0, 0xAA}});
  ior.profiles.push_back({IT_TAG_MULTIPLE_COMPONENTS, Encapsulated([&](IT_OutStream& out) {
                            out.write_ulong(1);
                            out.write_ulong(IT_TAG_CODE_SETS);
                            out.write_ulong(static_cast<ULong>(codeSets.size()));
                            // The inner encapsulation is copied octet by octet after its length.
                            // It has its own byte order flag and its alignment counts from its own
                            // start, so nothing may be padded or swapped on the way.
                            for (Octet o : codeSets) out.write_octet(o);
                          })});
  facts = IT_reference_facts(ior.to_string().c_str());
  // The two are the unknown profile and the multiple-components one: the latter is counted here
  // even though its code sets are used.
  EXPECT_EQ(facts.other_profiles, 2u);
  ASSERT_EQ(facts.iiop.size(), 1u);
  EXPECT_EQ(facts.iiop[0].giop_minor, 0);
  EXPECT_EQ(facts.iiop[0].key_length, 3u);
  // The shared profile holds nothing but code sets, so no ORB type may appear.
  EXPECT_FALSE(facts.iiop[0].orb_type);
  ASSERT_TRUE(facts.iiop[0].code_sets);
  EXPECT_EQ(facts.iiop[0].code_sets->native_char, IT_CODESET_LATIN1);

  // A code set component that cannot be read is no code set component; an IIOP profile
  // that cannot be read is counted with the others.
  IT_IIOPProfile broken;
  broken.minor = 1;
  // Three octets are the flag and part of the padding, too short for a first code set.
  broken.components = {{IT_TAG_CODE_SETS, {1, 0, 0}}};
  ior = IT_make_iiop_ior("IDL:X:1.0", broken);
  // This body ends after the flag and the two version octets, before any host.
  ior.profiles.push_back({IT_TAG_INTERNET_IOP, {1, 2, 0}});
  facts = IT_reference_facts(ior.to_string().c_str());
  ASSERT_EQ(facts.iiop.size(), 1u);
  EXPECT_FALSE(facts.iiop[0].code_sets);
  EXPECT_EQ(facts.other_profiles, 1u);

  // A reference with no type id and no profiles is nil, and a null object pointer gives the same
  // answer instead of a crash.
  EXPECT_TRUE(IT_reference_facts(IT_IOR{}.to_string().c_str()).nil);
  EXPECT_TRUE(IT_reference_facts(static_cast<Object*>(nullptr)).nil);
  // After the little-endian flag and padding comes a type id length of 0xffffffff with nothing
  // behind it; from a string that is BAD_PARAM.
  EXPECT_THROW(IT_reference_facts("IOR:01000000ffffffff"), BAD_PARAM);
  EXPECT_STREQ(IT_codeset_name(IT_CODESET_UTF8), "UTF-8");
  // An unknown code set gives an empty string, never null, so a caller can print it as it is.
  EXPECT_STREQ(IT_codeset_name(0x12345678), "");
}

// References to one object are told apart from others by where they lead and the key
// there, whatever type id each carries and however it was written; one that cannot be
// told by an address is told by its profiles as they travel.
TEST(ReferenceFacts, IdentityTellsObjectsApartNotTheirReferences) {
  IT_IIOPProfile v6;
  v6.minor = 2;
  v6.address = {"::1", 2809};
  v6.object_key = {'N', 'a', 'm', 'e', 0};
  IT_IIOPProfile v4 = v6;
  v4.address = {"127.0.0.1", 2809};
  IT_IIOPProfile otherKey = v6;
  // Differs from v6 in the last octet alone, so the whole key has to be compared.
  otherKey.object_key.back() = 1;
  IT_IIOPProfile old = v6;
  old.minor = 0;  // the same place and key in GIOP 1.0, without components
  // Goes through the stringified form, so the identity is taken from a reference as it would
  // arrive.
  const auto identity = [](const IT_IOR& ior) { return IT_reference_identity(ior.to_string().c_str()); };

  const IT_ReferenceIdentity named = identity(IT_make_iiop_ior("IDL:omg.org/CosNaming/NamingContextExt:1.0", v6));
  ASSERT_TRUE(named.address);
  EXPECT_EQ(named.address->host, "::1");
  EXPECT_EQ(named.address->port, 2809);
  EXPECT_EQ(named.key, v6.object_key);
  // With an address known the raw profiles stay out of the identity; otherwise two ways of writing
  // one reference would compare unequal.
  EXPECT_TRUE(named.profiles.empty());
  EXPECT_EQ(identity(IT_make_iiop_ior("", v6)), named);
  // Equal identities must hash alike, or a hashed container would hold one object twice.
  EXPECT_EQ(IT_ReferenceIdentityHash{}(identity(IT_make_iiop_ior("", v6))), IT_ReferenceIdentityHash{}(named));
  EXPECT_EQ(identity(IT_make_iiop_ior("IDL:X:1.0", old)), named);
  EXPECT_NE(identity(IT_make_iiop_ior("", v4)), named);
  EXPECT_NE(identity(IT_make_iiop_ior("", otherKey)), named);

  // An IIOP profile that cannot be read gives way to the next that can.
  IT_IOR broken;
  broken.profiles.push_back({0x12345678, {1, 0, 0xAA}});
  broken.profiles.push_back({IT_TAG_INTERNET_IOP, {1, 2, 0}});
  // The readable profile comes third, behind an unknown one and an unreadable IIOP one, and still
  // has to decide the identity.
  IT_IOR withBroken = broken;
  withBroken.profiles.push_back(IT_make_iiop_ior("", v6).profiles.front());
  EXPECT_EQ(identity(withBroken), named);

  // Without one, the profiles as they came: equal only to the same profiles.
  const IT_ReferenceIdentity unread = identity(broken);
  EXPECT_FALSE(unread.address);
  // Empty is kept for nil references; this one is not nil, it merely has no address that can be
  // read.
  EXPECT_FALSE(unread.empty());
  ASSERT_EQ(unread.profiles.size(), 2u);
  EXPECT_EQ(unread.profiles[0], (std::pair<std::uint32_t, std::vector<std::uint8_t>>{0x12345678, {1, 0, 0xAA}}));
  IT_IOR otherUnread = broken;
  // Changes one octet of a profile nobody interprets, which is enough to make another identity.
  otherUnread.profiles[0].data.back() = 0xAB;
  EXPECT_NE(identity(otherUnread), unread);

  EXPECT_TRUE(identity(IT_IOR{}).empty());
  EXPECT_TRUE(IT_reference_identity(static_cast<Object*>(nullptr)).empty());
  EXPECT_THROW(IT_reference_identity("IOR:01000000ffffffff"), BAD_PARAM);

  // A broker's reference, and a typed proxy over one, are the reference they hold.
  int argc = 0;
  ORB_var orb = ORB_init(argc, nullptr, "identity");
  // The list holds a readable profile of each address, one behind unreadable profiles, and
  // unreadable ones alone, so both kinds of identity pass through an object.
  for (const IT_IOR& ior : {IT_make_iiop_ior("IDL:X:1.0", v6), IT_make_iiop_ior("", v4), withBroken, broken}) {
    Object_var object = orb->string_to_object(ior.to_string().c_str());
    EXPECT_EQ(IT_reference_identity(object.in()), identity(ior));
    // Stricter than identity: the type id and the unreadable profiles must also come through the
    // object unchanged.
    EXPECT_EQ(IT_reference_of(object.in()).to_string(), ior.to_string());
    // The proxy is asked in place of the object it wraps, and must answer for that object.
    Object_var proxy = new IT_Cxx_DPBase(object.in());
    EXPECT_EQ(IT_reference_identity(proxy.in()), identity(ior));
    EXPECT_EQ(IT_reference_of(proxy.in()).to_string(), ior.to_string());
  }
  orb->destroy();
}

TEST(Ior, MalformedStringsAreBadParam) {
  // Among these are no digits at all, an odd number of digits, characters that are not hex, and a
  // length that runs past the end.
  for (const char* s : {"IOR:", "IOR:0", "IOR:zz", "IOR:01000000ffffffff", "ior:00", "nonsense"}) {
    EXPECT_THROW(IT_IOR::from_string(s), BAD_PARAM) << s;
  }
}

// A URL with the parts expected of its parse; for rir the address list is empty, since no host is
// named.
struct LocCase {
  const char* url;
  bool rir;
  std::vector<std::tuple<std::string, UShort, int>> addresses;  // host, port, minor
  std::string key;
  std::string fragment;
};

class Corbaloc : public ::testing::TestWithParam<LocCase> {};

TEST_P(Corbaloc, Parses) {
  const auto& c = GetParam();
  IT_Corbaloc loc = IT_parse_corbaloc(c.url);
  EXPECT_EQ(loc.rir, c.rir);
  // Must hold before the loop, which indexes both lists by the expected count.
  ASSERT_EQ(loc.addresses.size(), c.addresses.size());
  for (size_t i = 0; i < c.addresses.size(); ++i) {
    EXPECT_EQ(loc.addresses[i].endpoint.host, std::get<0>(c.addresses[i]));
    EXPECT_EQ(loc.addresses[i].endpoint.port, std::get<1>(c.addresses[i]));
    EXPECT_EQ(loc.addresses[i].minor, std::get<2>(c.addresses[i]));
  }
  EXPECT_EQ(loc.key, c.key);
  EXPECT_EQ(loc.fragment, c.fragment);
}

// The rows fix the defaults: without a port 2809, without a version GIOP 1.0, and for a corbaname
// without a key "NameService". Escapes are decoded in key and fragment alike, so k%2fx%20y becomes
// "k/x y" and a%2eb becomes "a.b".
INSTANTIATE_TEST_SUITE_P(
    Cases, Corbaloc,
    ::testing::Values(
        LocCase{"corbaloc::127.0.0.1:2900/NameService", false, {{"127.0.0.1", 2900, 0}}, "NameService", ""},
        LocCase{"corbaloc:iiop:1.2@host/key", false, {{"host", 2809, 2}}, "key", ""},
        LocCase{"corbaloc::a:1,iiop:1.1@b:2,:c/k%2fx%20y", false, {{"a", 1, 0}, {"b", 2, 1}, {"c", 2809, 0}}, "k/x y", ""},
        LocCase{"corbaloc::[::1]:99/k", false, {{"::1", 99, 0}}, "k", ""},
        LocCase{"corbaloc:rir:/NameService", true, {}, "NameService", ""},
        LocCase{"corbaname::127.0.0.1:5000#kor/varnex4", false, {{"127.0.0.1", 5000, 0}}, "NameService", "kor/varnex4"},
        LocCase{"corbaname::h:1/NC#a%2eb", false, {{"h", 1, 0}}, "NC", "a.b"}));

TEST(CorbalocErrors, AreBadParam) {
  // The ports 0 and 70000 lie outside 1 to 65535 and x is no number; %4 is an escape cut short,
  // and the others have a wrong protocol or version or lack an address or a key.
  for (const char* s : {"corbaloc:", "corbaloc::h:0/k", "corbaloc::h:70000/k", "corbaloc:http://h/k",
                        "corbaloc::h:1/%4", "corbaloc::h:x/k", "corbaloc:iiop:2.0@h/k", "corbaloc:rir:/"}) {
    EXPECT_THROW(IT_parse_corbaloc(s), BAD_PARAM) << s;
  }
}

}  // namespace
