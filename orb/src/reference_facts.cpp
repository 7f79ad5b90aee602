/*
 * Summarises object references for display and for comparison. A stringified reference or a live
 * object is first reduced to an IT_IOR, which goes to one of two builders: FactsOf gathers
 * descriptive details of the profiles, while IdentityOf gathers what tells one target from
 * another. Both catch MARSHAL per profile, so one undecodable profile does not hide the rest. The
 * hasher works on the fields that IdentityOf fills in.
 */
#include "corba/reference_facts.h"

#include "codeset.h"
#include "corba/object.h"
#include "ior.h"

#include <functional>
#include <string_view>

namespace CORBA {

namespace {

// The first code set component that decodes wins; one that fails to decode is skipped, so a later
// one can still answer.
std::optional<IT_ReferenceCodeSets> CodeSetsOf(const std::vector<IT_TaggedData>& components) {
  for (const auto& c : components) {
    if (c.tag != IT_TAG_CODE_SETS) continue;
    IT_CodeSetInfo info;
    if (!IT_decode_codesets(c.data, info)) continue;
    return IT_ReferenceCodeSets{info.native_char, info.conversion_char, info.native_wchar, info.conversion_wchar};
  }
  return std::nullopt;
}

IT_ReferenceFacts FactsOf(const IT_IOR& ior) {
  IT_ReferenceFacts facts;
  facts.nil = ior.is_nil();
  facts.type_id = ior.type_id;
  std::vector<IT_TaggedData> shared;
  // Shared components are gathered in a pass of their own because their profile may come after the
  // IIOP profiles that fall back on them.
  for (const auto& profile : ior.profiles) {
    if (profile.tag != IT_TAG_MULTIPLE_COMPONENTS) continue;
    try {
      for (auto& c : IT_decode_multiple_components(profile.data)) shared.push_back(std::move(c));
    } catch (const MARSHAL&) {
    }
  }
  for (const auto& profile : ior.profiles) {
    if (profile.tag != IT_TAG_INTERNET_IOP) {
      ++facts.other_profiles;
      continue;
    }
    IT_IIOPProfile p;
    try {
      p = IT_decode_iiop_profile(profile.data);
    } catch (const MARSHAL&) {
      // An unreadable IIOP profile is counted here too, so other_profiles plus iiop.size() equals
      // the number of profiles in the reference.
      ++facts.other_profiles;
      continue;
    }
    IT_ReferenceProfile r;
    r.giop_major = p.major;
    r.giop_minor = p.minor;
    r.address = {p.address.host, p.address.port};
    for (const auto& alt : p.alternate_addresses()) r.alternates.push_back({alt.host, alt.port});
    r.key_length = p.object_key.size();
    if (ULong type = 0; p.orb_type(type)) r.orb_type = type;
    r.code_sets = CodeSetsOf(p.components);
    // The profile's own components take precedence; the shared ones only fill a gap.
    if (!r.code_sets) r.code_sets = CodeSetsOf(shared);
    if (!r.orb_type) {
      IT_IIOPProfile holder;
      // An otherwise empty profile lets orb_type search the shared list. The list is copied, not
      // moved, because later profiles may need it as well.
      holder.components = shared;
      if (ULong type = 0; holder.orb_type(type)) r.orb_type = type;
    }
    facts.iiop.push_back(std::move(r));
  }
  return facts;
}

// The result holds either the address and key of the first readable IIOP profile, or, when there
// is none, the raw tag and data of every profile in order.
IT_ReferenceIdentity IdentityOf(const IT_IOR& ior) {
  IT_ReferenceIdentity identity;
  // The first IIOP profile that can be read (as IT_IOR::iiop), read in place.
  IT_IIOPCallProfile iiop;
  for (const auto& profile : ior.profiles) {
    if (profile.tag != IT_TAG_INTERNET_IOP) continue;
    try {
      IT_read_iiop_call_profile(profile.data, iiop);
    } catch (const MARSHAL&) {
      continue;
    }
    identity.address = IT_ReferenceAddress{std::move(iiop.address.host), iiop.address.port};
    identity.key.assign(iiop.object_key.begin(), iiop.object_key.end());
    return identity;
  }
  for (const auto& profile : ior.profiles) identity.profiles.emplace_back(profile.tag, profile.data);
  return identity;
}

}  // namespace

IT_ReferenceFacts IT_reference_facts(const char* stringified) { return FactsOf(IT_IOR::from_string(stringified)); }

IT_ReferenceFacts IT_reference_facts(Object* obj) {
  const IT_IOR ior = IT_reference_of(obj);
  if (ior.is_nil()) return {};  // a local object travels as no reference
  return FactsOf(ior);
}

IT_ReferenceIdentity IT_reference_identity(const char* stringified) {
  return IdentityOf(IT_IOR::from_string(stringified));
}

IT_ReferenceIdentity IT_reference_identity(Object* obj) {
  // (A walk asks this of every context it lists.)
  if (const IT_IOR* ior = obj ? obj->_it_remote_reference() : nullptr) return IdentityOf(*ior);
  return IdentityOf(IT_reference_of(obj));
}

std::size_t IT_ReferenceIdentityHash::operator()(const IT_ReferenceIdentity& identity) const noexcept {
  const auto octets = [](const std::vector<std::uint8_t>& v) {
    return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
  };
  std::size_t hash = octets(identity.key);
  // The shifted terms feed the running hash back into itself, so the order of the mixed values
  // matters.
  const auto mix = [&hash](std::size_t more) { hash ^= more + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2); };
  if (identity.address) {
    mix(std::hash<std::string>{}(identity.address->host));
    mix(identity.address->port);
  }
  for (const auto& [tag, data] : identity.profiles) {
    mix(tag);
    mix(octets(data));
  }
  return hash;
}

// An unlisted id gives a literal as well, so the result is never null and must not be freed.
const char* IT_codeset_name(std::uint32_t codeset) {
  switch (codeset) {
    case IT_CODESET_LATIN1: return "ISO 8859-1";
    case 0x00010020: return "ISO 646";
    case 0x00010100: return "UCS-2 level 1";
    case 0x00010104: return "UCS-4";
    case IT_CODESET_UTF16: return "UTF-16";
    case IT_CODESET_UTF8: return "UTF-8";
    default: return "";
  }
}

}  // namespace CORBA
