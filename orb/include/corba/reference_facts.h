// What an object reference says of its object, as plain values: where it is, which GIOP
// it speaks and which code sets it publishes. For people reading a reference (a
// diagnostic window), not for calling through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace CORBA {

class Object;

struct IT_ReferenceAddress {
  std::string host;  // a name or an address, as the reference gives it
  std::uint16_t port = 0;
  bool operator==(const IT_ReferenceAddress&) const = default;
};

// The code set component (TAG_CODE_SETS), as its server published it.
struct IT_ReferenceCodeSets {
  std::uint32_t native_char = 0;
  std::vector<std::uint32_t> conversion_char;
  std::uint32_t native_wchar = 0;
  std::vector<std::uint32_t> conversion_wchar;
};

// One IIOP profile. The components of a TAG_MULTIPLE_COMPONENTS profile speak for the
// object whichever profile reaches it, so they stand in for what the profile lacks.
struct IT_ReferenceProfile {
  std::uint8_t giop_major = 1;
  std::uint8_t giop_minor = 0;
  IT_ReferenceAddress address;
  std::vector<IT_ReferenceAddress> alternates;
  std::size_t key_length = 0;
  std::optional<std::uint32_t> orb_type;
  std::optional<IT_ReferenceCodeSets> code_sets;
};

struct IT_ReferenceFacts {
  bool nil = true;
  std::string type_id;
  std::vector<IT_ReferenceProfile> iiop;
  // Profiles of other kinds, and IIOP profiles that cannot be decoded.
  std::size_t other_profiles = 0;
};

// What tells the references of one object from those of others without asking it: where
// its first IIOP profile that can be read leads, and the object key there. A reference
// without one is told by all its profiles, as they travel. The type id plays no part: a
// corbaloc reference carries none, the same object handed out by its server does.
struct IT_ReferenceIdentity {
  std::optional<IT_ReferenceAddress> address;
  std::vector<std::uint8_t> key;
  std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> profiles;  // without an address
  // A nil or local object, or a reference with no profile: nothing to tell it by.
  bool empty() const { return !address && profiles.empty(); }
  bool operator==(const IT_ReferenceIdentity&) const = default;
};

// A walk looks each context's identity up among hundreds: by hash, not by ordering keys
// octet by octet.
struct IT_ReferenceIdentityHash {
  std::size_t operator()(const IT_ReferenceIdentity& identity) const noexcept;
};

// The facts of a stringified reference ("IOR:..."); BAD_PARAM when it is malformed.
IT_ReferenceFacts IT_reference_facts(const char* stringified);
// The facts of a reference as it would travel (it works through proxies); nil for a nil
// or local object. Asks nothing of the object.
IT_ReferenceFacts IT_reference_facts(Object* obj);
// The same for a reference's identity.
IT_ReferenceIdentity IT_reference_identity(const char* stringified);
IT_ReferenceIdentity IT_reference_identity(Object* obj);

// A code set's usual short name ("UTF-8", "ISO 8859-1", "UTF-16"...), or empty when it is
// not one of the common ones.
const char* IT_codeset_name(std::uint32_t codeset);

}  // namespace CORBA
