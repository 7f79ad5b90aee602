// IOR and corbaloc encoding and parsing.
#include "ior.h"

#include "corba/exception.h"
#include "corba/reason.h"
#include "corba/string.h"

#include <cctype>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>
#include <algorithm>

namespace CORBA {

namespace {

// Copies the octets out of the stream, so the result stays valid after the stream and its buffer
// are gone.
std::vector<Octet> read_octets(IT_InStream& in) {
  ULong n = in.read_ulong();
  const Octet* p = in.read_raw(n);
  return std::vector<Octet>(p, p + n);
}

void write_octets(IT_OutStream& out, const std::vector<Octet>& v) {
  out.write_ulong(static_cast<ULong>(v.size()));
  out.write_raw(v.data(), v.size());
}

std::string read_std_string(IT_InStream& in) {
  std::string r;
  in.read_string(r);
  return r;
}

// Opens a CDR encapsulation: its first octet is the byte-order flag and the rest is the content.
// CDR aligns from the start of the encapsulation, flag included, so the stream begins at position
// 1: a ulong right after the flag lies at body[4], past three octets of padding. The stream reads
// the caller's octets in place, so they must outlive it. An empty body has no flag to read and is
// a MARSHAL error.
IT_InStream encapsulation(const Octet* body, std::size_t size) {
  if (size == 0) throw MARSHAL(0, COMPLETED_NO);
  return IT_InStream(body + 1, size - 1, body[0] != 0, nullptr, 1);
}

IT_InStream encapsulation(const std::vector<Octet>& body) { return encapsulation(body.data(), body.size()); }

// The address an alternate address component names; none when it cannot be read.
std::optional<IT_Endpoint> alternate_address(const Octet* body, std::size_t size) {
  // A malformed address costs only this one alternate: the error ends here, so the callers go on
  // with the profile's other components.
  try {
    IT_InStream in = encapsulation(body, size);
    IT_Endpoint e;
    e.host = read_std_string(in);
    e.port = in.read_ushort();
    return e;
  } catch (const MARSHAL&) {
    return std::nullopt;
  }
}

// A sequence of tagged components.
// (Room for a typical reference's few entries at once; a count past them, which the
// octets left allow, grows as it is read.)
constexpr ULong kTaggedRoom = 8;

// Appends to out, keeping what it already holds.
void read_components(IT_InStream& in, std::vector<IT_TaggedData>& out) {
  ULong n = in.read_ulong();
  // An entry takes at least 8 octets, four of tag and four of length, so the count is held against
  // what the stream has left before anything is sized or looped by it.
  in.check_sequence_length(n, 8);
  out.reserve(out.size() + std::min(n, kTaggedRoom));
  for (ULong i = 0; i < n; ++i) {
    IT_TaggedData c;
    c.tag = in.read_ulong();
    c.data = read_octets(in);
    out.push_back(std::move(c));
  }
}

// Minor code 9: a string that is no reference or URL; the reason says what is wrong with it.
[[noreturn]] void bad_string(std::string reason) { IT_raise_with_reason(BAD_PARAM(9, COMPLETED_NO), std::move(reason)); }

// Takes digits of either case; -1 marks any other character, and callers test for a negative
// value.
int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes %XX escapes in one pass; `what` names the part of the URL for the error message. In
// "a%2Fb" the escape gives 2 * 16 + 15 = 47, which is '/', so the result is "a/b". What an escape
// yields is not looked at again: "%2541" becomes "%41", not "A".
std::string unescape(const std::string& s, const char* what) {
  std::string r;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      r += s[i];
      continue;
    }
    // An escape cut short by the end of the string gets -1 for the digit it lacks, and so fails
    // like one with a wrong digit.
    int h = i + 1 < s.size() ? hexval(s[i + 1]) : -1, l = i + 2 < s.size() ? hexval(s[i + 2]) : -1;
    if (h < 0 || l < 0)
      bad_string(std::string(what) + " " + IT_quoted(s) + ": '%' must be followed by two hex digits");
    r += static_cast<char>(h * 16 + l);
    i += 2;
  }
  return r;
}

}  // namespace

std::vector<IT_Endpoint> IT_IIOPProfile::alternate_addresses() const {
  std::vector<IT_Endpoint> r;
  for (const auto& c : components) {
    if (c.tag != IT_TAG_ALTERNATE_IIOP_ADDRESS) continue;
    if (auto e = alternate_address(c.data.data(), c.data.size())) r.push_back(std::move(*e));
  }
  return r;
}

// The first component of this tag that can be read decides. An unreadable one is passed over, and
// type keeps its old value when the result is false.
bool IT_IIOPProfile::orb_type(ULong& type) const {
  for (const auto& c : components) {
    if (c.tag != IT_TAG_ORB_TYPE) continue;
    try {
      IT_InStream in = encapsulation(c.data);
      type = in.read_ulong();
      return true;
    } catch (const MARSHAL&) {
    }
  }
  return false;
}

// Reads only the leading ulong of the code sets component, where the native char code set stands.
// 0 means that no readable component was found.
ULong IT_IIOPProfile::native_char_codeset() const {
  for (const auto& c : components) {
    if (c.tag != IT_TAG_CODE_SETS) continue;
    try {
      IT_InStream in = encapsulation(c.data);
      return in.read_ulong();
    } catch (const MARSHAL&) {
    }
  }
  return 0;
}

IT_IIOPProfile IT_decode_iiop_profile(const std::vector<Octet>& body) {
  IT_InStream in = encapsulation(body);
  IT_IIOPProfile p;
  p.major = in.read_octet();
  p.minor = in.read_octet();
  // The layout read below is that of major version 1, so any other is refused before the address
  // is touched.
  if (p.major != 1) throw MARSHAL(0, COMPLETED_NO);
  p.address.host = read_std_string(in);
  p.address.port = in.read_ushort();
  p.object_key = read_octets(in);
  // A 1.0 profile ends with its object key; the component list came with 1.1.
  if (p.minor >= 1) read_components(in, p.components);
  return p;
}

// Walks the same layout as IT_decode_iiop_profile, but picks out just the code sets and alternate
// addresses instead of copying every component. If it throws, out may be partly overwritten and
// must not be used.
void IT_read_iiop_call_profile(const std::vector<Octet>& body, IT_IIOPCallProfile& out) {
  IT_InStream in = encapsulation(body);
  const Octet major = in.read_octet();
  out.minor = in.read_octet();
  if (major != 1) throw MARSHAL(0, COMPLETED_NO);
  out.address.host = read_std_string(in);
  out.address.port = in.read_ushort();
  const ULong key = in.read_ulong();
  // A pointer and a length into body, not a copy: body must stay alive and unchanged for as long
  // as out.object_key is used.
  out.object_key = {in.read_raw(key), key};
  // Reset before the return for 1.0 profiles, so that an out used for an earlier profile does not
  // carry that one's alternates or code sets over.
  out.alternates.clear();
  out.has_codesets = false;
  if (out.minor < 1) return;
  const ULong n = in.read_ulong();
  in.check_sequence_length(n, 8);
  for (ULong i = 0; i < n; ++i) {
    const ULong tag = in.read_ulong();
    const ULong size = in.read_ulong();
    const Octet* data = in.read_raw(size);
    if (tag == IT_TAG_CODE_SETS) {
      // Once a code sets component has decoded, later ones are ignored; one that fails to decode
      // leaves the place open for the next.
      if (!out.has_codesets) out.has_codesets = IT_decode_codesets(data, size, out.codesets);
    } else if (tag == IT_TAG_ALTERNATE_IIOP_ADDRESS) {
      if (auto e = alternate_address(data, size)) out.alternates.push_back(std::move(*e));
    }
  }
}

std::vector<IT_TaggedData> IT_decode_multiple_components(const std::vector<Octet>& body) {
  IT_InStream in = encapsulation(body);
  std::vector<IT_TaggedData> components;
  read_components(in, components);
  return components;
}

std::vector<Octet> IT_encode_iiop_profile(const IT_IIOPProfile& p) {
  IT_OutStream out;
  // The flag goes first, both to tell the reader the byte order and because the alignment of all
  // that follows counts from it.
  out.write_boolean(IT_native_little_endian);
  out.write_octet(p.major);
  out.write_octet(p.minor);
  out.write_string(p.address.host.c_str());
  out.write_ushort(p.address.port);
  write_octets(out, p.object_key);
  // Components held by a profile with minor version 0 are left out without an error, as the
  // decoder would not look for them.
  if (p.minor >= 1) {
    out.write_ulong(static_cast<ULong>(p.components.size()));
    for (const auto& c : p.components) {
      out.write_ulong(c.tag);
      write_octets(out, c.data);
    }
  }
  return std::vector<Octet>(out.data(), out.data() + out.size());
}

IT_IOR IT_make_iiop_ior(const std::string& type_id, const IT_IIOPProfile& p) {
  IT_IOR ior;
  ior.type_id = type_id;
  ior.profiles.push_back({IT_TAG_INTERNET_IOP, IT_encode_iiop_profile(p)});
  return ior;
}

// Finds the first IIOP profile that decodes; a malformed one does not hide a good one after it.
// out is assigned only after a whole decode, so it is unchanged when the result is false.
bool IT_IOR::iiop(IT_IIOPProfile& out) const {
  for (const auto& p : profiles) {
    if (p.tag != IT_TAG_INTERNET_IOP) continue;
    try {
      out = IT_decode_iiop_profile(p.data);
      return true;
    } catch (const MARSHAL&) {
    }
  }
  return false;
}

// Writes the bare reference without a byte-order flag, as it stands inside a larger message;
// to_string adds the flag itself. Profiles go out as raw octets in their order, so those with tags
// unknown here survive a read and a write.
void IT_IOR::write(IT_OutStream& out) const {
  out.write_string(type_id.c_str());
  out.write_ulong(static_cast<ULong>(profiles.size()));
  for (const auto& p : profiles) {
    out.write_ulong(p.tag);
    write_octets(out, p.data);
  }
}

IT_IOR IT_IOR::read(IT_InStream& in) {
  IT_IOR ior;
  ior.type_id = read_std_string(in);
  ULong n = in.read_ulong();
  in.check_sequence_length(n, 8);
  ior.profiles.reserve(std::min(n, kTaggedRoom));
  for (ULong i = 0; i < n; ++i) {
    IT_TaggedData p;
    p.tag = in.read_ulong();
    p.data = read_octets(in);
    ior.profiles.push_back(std::move(p));
  }
  return ior;
}

std::string IT_IOR::to_string() const {
  IT_OutStream out;
  out.write_boolean(IT_native_little_endian);
  write(out);
  static const char digits[] = "0123456789abcdef";
  std::string s = "IOR:";
  // Four characters for "IOR:" and two digits for each octet.
  s.reserve(4 + out.size() * 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    s += digits[out.data()[i] >> 4];
    s += digits[out.data()[i] & 15];
  }
  return s;
}

// Reverses to_string. The prefix must match exactly, but whitespace at the end, such as a line
// break left from a file, is dropped. Whatever is wrong with the string is reported as BAD_PARAM,
// including the MARSHAL errors of the decoding, which are translated at the end.
IT_IOR IT_IOR::from_string(const char* str) {
  if (!str || std::strncmp(str, "IOR:", 4) != 0) bad_string("a stringified reference begins with 'IOR:'");
  std::string hex(str + 4);
  while (!hex.empty() && std::isspace(static_cast<unsigned char>(hex.back()))) hex.pop_back();
  if (hex.empty()) bad_string("the IOR has no hex digits after 'IOR:'");
  for (std::size_t i = 0; i < hex.size(); ++i) {
    if (hexval(hex[i]) < 0) {
      const unsigned char c = static_cast<unsigned char>(hex[i]);
      // A byte of a multi-byte character is shown by its value, never cut out of it.
      char shown[8];
      std::snprintf(shown, sizeof shown, c < 0x20 || c >= 0x7f ? "\\x%02x" : "%c", c);
      bad_string("the IOR holds '" + std::string(shown) + "' at position " + std::to_string(i + 1) +
                 " after 'IOR:', which is not a hex digit");
    }
  }
  if (hex.size() % 2)
    bad_string("the IOR has an odd number of hex digits (" + std::to_string(hex.size()) + "); each octet takes two");
  if (hex.size() < 2) bad_string("the IOR is too short to be a reference");
  std::vector<Octet> bytes(hex.size() / 2);
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<Octet>(hexval(hex[2 * i]) * 16 + hexval(hex[2 * i + 1]));
  try {
    IT_InStream in(bytes.data() + 1, bytes.size() - 1, bytes[0] != 0, nullptr, 1);
    return read(in);
  } catch (const MARSHAL&) {
    bad_string("the IOR's " + std::to_string(bytes.size()) + " octets do not hold a reference");
  }
}

// Splits the URL from the outside in: scheme, then a corbaname's '#' fragment, then the key after
// the first '/', then the addresses at their commas. For example,
// "corbaloc:iiop:1.2@a:5000,:b/Key" gives key "Key" and two addresses, a at port 5000 with minor 2
// and b at port 2809.
IT_Corbaloc IT_parse_corbaloc(const std::string& url) {
  IT_Corbaloc loc;
  std::string rest;
  bool corbaname = false;
  if (url.rfind("corbaloc:", 0) == 0) {
    rest = url.substr(9);
  } else if (url.rfind("corbaname:", 0) == 0) {
    rest = url.substr(10);
    corbaname = true;
  } else {
    bad_string("not an IOR, corbaloc or corbaname URL");
  }
  const std::string scheme = corbaname ? "corbaname" : "corbaloc";
  if (corbaname) {
    // Cut off before the search for '/', so that a slash within the name is not taken for the
    // start of the object key. In a corbaloc a '#' stays part of the key.
    std::size_t hash = rest.find('#');
    if (hash != std::string::npos) {
      loc.fragment = unescape(rest.substr(hash + 1), "corbaname name");
      rest = rest.substr(0, hash);
    }
  }
  std::size_t slash = rest.find('/');
  std::string addrs = rest.substr(0, slash);
  if (slash == std::string::npos) {
    if (!corbaname) bad_string("corbaloc needs '/' and an object key after its address");
    loc.key = "NameService";
  } else {
    loc.key = unescape(rest.substr(slash + 1), (scheme + " object key").c_str());
    if (loc.key.empty() && corbaname) loc.key = "NameService";
  }
  // Only accepted as the whole address list; mixed with others, "rir:" fails in the loop below as
  // an address with an unknown prefix.
  if (addrs == "rir:" || addrs == "rir") {
    loc.rir = true;
    if (loc.key.empty()) bad_string(scheme + ":rir: needs an object key after '/'");
    return loc;
  }
  std::size_t start = 0;
  while (true) {
    std::size_t comma = addrs.find(',', start);
    const std::string written =
        addrs.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    std::string a = written;
    IT_CorbalocAddress ca;
    if (a.rfind("iiop:", 0) == 0) {
      a = a.substr(5);
    } else if (!a.empty() && a[0] == ':') {
      a = a.substr(1);
    } else {
      bad_string(scheme + " address " + IT_quoted(written) + " begins neither with 'iiop:' nor with ':'");
    }
    std::size_t at = a.find('@');
    if (at != std::string::npos) {
      std::string v = a.substr(0, at);
      if (v.size() != 3 || v[0] != '1' || v[1] != '.' || v[2] < '0' || v[2] > '2')
        bad_string(scheme + " address " + IT_quoted(written) + ": version " + IT_quoted(v) +
                   " is not 1.0, 1.1 or 1.2");
      ca.minor = static_cast<Octet>(v[2] - '0');
      a = a.substr(at + 1);
    }
    std::string host = a, port;
    // Brackets keep the colons of an IPv6 address apart from the one before the port: "[::1]:5000"
    // has its ']' at index 4, giving host "::1" and port "5000". Without brackets the last colon
    // splits host from port.
    if (!a.empty() && a[0] == '[') {
      std::size_t close = a.find(']');
      if (close == std::string::npos) bad_string(scheme + " address " + IT_quoted(written) + " lacks its ']'");
      host = a.substr(1, close - 1);
      if (close + 1 < a.size()) {
        if (a[close + 1] != ':')
          bad_string(scheme + " address " + IT_quoted(written) + ": only ':' and a port may follow ']'");
        port = a.substr(close + 2);
      }
    } else {
      std::size_t colon = a.rfind(':');
      if (colon != std::string::npos) {
        host = a.substr(0, colon);
        port = a.substr(colon + 1);
      }
    }
    if (host.empty()) host = "localhost";
    ca.endpoint.host = host;
    // The default port of corbaloc addresses, kept also when a colon is followed by nothing.
    ca.endpoint.port = 2809;
    if (!port.empty()) {
      const bool digits = port.find_first_not_of("0123456789") == std::string::npos;
      if (!digits) bad_string(scheme + " port " + IT_quoted(port) + " is not a number");
      // Compared as text first: a port of twenty digits must not wrap into a valid one.
      const std::size_t first = std::min(port.find_first_not_of('0'), port.size());
      // More than five significant digits cannot be a port, so 65536, the first value out of
      // range, stands in for them.
      const long v = port.size() - first > 5 ? 65536 : std::strtol(port.c_str(), nullptr, 10);
      if (v <= 0 || v > 65535) {
        const std::string shown = port.size() > 20 ? IT_quoted(port) : port;
        bad_string(scheme + " port " + shown + " is out of range (1 to 65535)");
      }
      ca.endpoint.port = static_cast<UShort>(v);
    }
    loc.addresses.push_back(ca);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return loc;
}

// Makes a value fit for an error message: control characters appear as \x and two hex digits, and
// long values are cut.
std::string IT_quoted(const std::string& value) {
  constexpr std::size_t kShown = 96;
  static const char digits[] = "0123456789abcdef";
  std::string r = "'";
  // Up to 112 characters are shown whole; 113 or more are cut to 96 and followed by the full
  // length, so a cut never hides just a few characters.
  const std::size_t n = value.size() > kShown + 16 ? kShown : value.size();
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(value[i]);
    if (c < 0x20 || c == 0x7f) {
      r += "\\x";
      r += digits[c >> 4];
      r += digits[c & 15];
    } else {
      r += static_cast<char>(c);
    }
  }
  if (n < value.size()) return r + "...' (" + std::to_string(value.size()) + " characters)";
  return r + "'";
}

}  // namespace CORBA
