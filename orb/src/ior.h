// Interoperable object references, IIOP profiles and corbaloc/corbaname URLs.
#pragma once

#include "codeset.h"
#include "corba/stream.h"

#include <span>
#include <string>
#include <vector>

namespace CORBA {

// Profile tags.
inline constexpr ULong IT_TAG_INTERNET_IOP = 0;
inline constexpr ULong IT_TAG_MULTIPLE_COMPONENTS = 1;
// Component tags.
inline constexpr ULong IT_TAG_ORB_TYPE = 0;
inline constexpr ULong IT_TAG_CODE_SETS = 1;
inline constexpr ULong IT_TAG_ALTERNATE_IIOP_ADDRESS = 3;

struct IT_TaggedData {
  ULong tag = 0;
  std::vector<Octet> data;
  bool operator==(const IT_TaggedData&) const = default;
};

struct IT_Endpoint {
  std::string host;
  UShort port = 0;
  bool operator==(const IT_Endpoint&) const = default;
};

// An IIOP profile body. Components other than the alternate addresses are kept as they
// came and written back unchanged.
struct IT_IIOPProfile {
  Octet major = 1, minor = 2;
  IT_Endpoint address;
  std::vector<Octet> object_key;
  std::vector<IT_TaggedData> components;

  std::vector<IT_Endpoint> alternate_addresses() const;
  // The ORB type component, when present.
  bool orb_type(ULong& type) const;
  // The native char code set of the code sets component (0 when absent).
  ULong native_char_codeset() const;
};

struct IT_IOR {
  std::string type_id;
  std::vector<IT_TaggedData> profiles;  // unknown profiles kept unchanged

  bool is_nil() const { return type_id.empty() && profiles.empty(); }
  // The first IIOP profile; false when there is none or it cannot be decoded.
  bool iiop(IT_IIOPProfile& out) const;
  void write(IT_OutStream& out) const;
  static IT_IOR read(IT_InStream& in);
  std::string to_string() const;
  // BAD_PARAM for a malformed string.
  static IT_IOR from_string(const char* str);
};

class Object;
// The reference an object travels as; nil for a local object, which travels as none.
IT_IOR IT_reference_of(Object* obj);

IT_IIOPProfile IT_decode_iiop_profile(const std::vector<Octet>& body);
// What calls through an IIOP profile need of it, read in place: its GIOP minor version,
// address, object key and alternate addresses, and its first code set component that
// can be read. The other components are checked for their lengths and passed over, not
// copied. MARSHAL where IT_decode_iiop_profile raises it. (One kept to be read into again
// keeps the room its lists took.)
struct IT_IIOPCallProfile {
  Octet minor = 0;
  IT_Endpoint address;
  std::span<const Octet> object_key;  // in the body read
  std::vector<IT_Endpoint> alternates;
  bool has_codesets = false;
  IT_CodeSetInfo codesets;
};
void IT_read_iiop_call_profile(const std::vector<Octet>& body, IT_IIOPCallProfile& out);
// The components of a TAG_MULTIPLE_COMPONENTS profile body (MARSHAL when malformed). They
// speak for the object whichever profile reaches it.
std::vector<IT_TaggedData> IT_decode_multiple_components(const std::vector<Octet>& body);
std::vector<Octet> IT_encode_iiop_profile(const IT_IIOPProfile& p);
IT_IOR IT_make_iiop_ior(const std::string& type_id, const IT_IIOPProfile& p);

struct IT_CorbalocAddress {
  Octet major = 1, minor = 0;
  IT_Endpoint endpoint;
};

struct IT_Corbaloc {
  bool rir = false;
  std::vector<IT_CorbalocAddress> addresses;
  std::string key;       // unescaped
  std::string fragment;  // corbaname: the stringified name after '#', unescaped
};

// Parses "corbaloc:..." and "corbaname:..." (BAD_PARAM when malformed).
IT_Corbaloc IT_parse_corbaloc(const std::string& url);

}  // namespace CORBA
