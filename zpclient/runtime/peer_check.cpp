/*
 * Turns object references and a list of configured words into numeric addresses, then judges an
 * incoming peer by comparing its address with them as text. A reference is marshalled and parsed
 * for its endpoints, their hosts are looked up, and the results gather without duplicates in
 * CallbackPeers. Lookups happen while the set is built or extended; the decision itself does none.
 * CallbackGate puts that decision in front of callbacks and reports a refusal.
 */
#include "peer_check.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>

#include <algorithm>
#include <cctype>
#include <iostream>

#include "bounded_lookup.h"
#include "diagnostics.h"

namespace zpclient {
namespace {

// Empty for a family other than IPv4 and IPv6, because the buffer starts zeroed; LocalAddresses
// relies on this to skip such entries.
std::string Numeric(const sockaddr* sa) {
  char text[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text, sizeof text);
  else if (sa->sa_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, text, sizeof text);
  return text;
}

bool Contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

bool IsLoopback(const std::string& address) {
  return address.rfind("127.", 0) == 0 || address == "::1";
}

bool IsLocal(const std::string& address, const std::vector<std::string>& local) {
  return IsLoopback(address) || Contains(local, address);
}

}  // namespace

std::vector<std::string> ServerAddresses(const std::vector<std::string>& hosts) {
  std::vector<std::string> out;
  for (const auto& host : hosts) {
    // Shared with the broker's lookups of the same name, and bounded as they are.
    std::optional<std::vector<std::string>> found;
    try {
      found = CORBA::IT_host_addresses(host, kLookupBound);
    } catch (const CORBA::SystemException&) {
    }
    // A lookup that failed or outlasted the bound adds nothing, and the remaining hosts are still
    // tried.
    if (!found) continue;
    for (const std::string& a : *found)
      if (!Contains(out, a)) out.push_back(a);
  }
  return out;
}

namespace {

// An encapsulation's octets as a stream in its own byte order, its first octet read.
CORBA::IT_InStream Encapsulation(const std::vector<CORBA::Octet>& octets) {
  if (octets.empty()) throw CORBA::MARSHAL(0, CORBA::COMPLETED_NO);
  // The low bit of the first octet gives the byte order, 1 meaning little-endian. The stream
  // starts at that octet, not after it, because CDR alignment counts from the start of the
  // encapsulation.
  CORBA::IT_InStream in(octets.data(), octets.size(), (octets[0] & 1) != 0);
  in.read_octet();
  return in;
}

std::vector<CORBA::Octet> ReadOctets(CORBA::IT_InStream& in) {
  CORBA::ULong n = in.read_ulong();
  in.check_sequence_length(n, 1);
  std::vector<CORBA::Octet> octets(n);
  if (n) in.read_octet_array(octets.data(), n);
  return octets;
}

Endpoint ReadEndpoint(CORBA::IT_InStream& in) {
  CORBA::String_var host = in.read_string();
  Endpoint e;
  e.host = host.in();
  e.port = in.read_ushort();
  return e;
}

constexpr CORBA::ULong kInternetProfile = 0;
constexpr CORBA::ULong kAlternateAddress = 3;

// One IIOP profile body: its address, then (from IIOP 1.1 on) its alternate addresses.
void AddProfile(const std::vector<CORBA::Octet>& body, std::vector<Endpoint>& out) {
  CORBA::IT_InStream in = Encapsulation(body);
  in.read_octet();  // version
  const CORBA::Octet minor = in.read_octet();
  // Stored before the rest is parsed, so the main address survives if a later component cannot be
  // read.
  out.push_back(ReadEndpoint(in));
  ReadOctets(in);  // object key
  // An IIOP 1.0 body ends with the object key, so there is no component count to read.
  if (minor == 0) return;
  CORBA::ULong components = in.read_ulong();
  // A component takes at least 8 octets: a 4-octet tag and a 4-octet length.
  in.check_sequence_length(components, 8);
  for (CORBA::ULong i = 0; i < components; ++i) {
    CORBA::ULong tag = in.read_ulong();
    // Read whatever the tag is, since this is what moves the stream on to the next component.
    std::vector<CORBA::Octet> data = ReadOctets(in);
    if (tag != kAlternateAddress) continue;
    CORBA::IT_InStream alternate = Encapsulation(data);
    out.push_back(ReadEndpoint(alternate));
  }
}

}  // namespace

std::vector<Endpoint> ReferenceEndpoints(CORBA::Object_ptr reference) {
  std::vector<Endpoint> out;
  if (CORBA::is_nil(reference)) return out;
  try {
    CORBA::IT_OutStream marshalled;
    reference->_it_marshal(marshalled);
    CORBA::IT_InStream in(marshalled.data(), marshalled.size(), CORBA::IT_native_little_endian);
    // The type id is not used, but it precedes the profile count and has to be read past.
    CORBA::String_var type = in.read_string();
    CORBA::ULong profiles = in.read_ulong();
    in.check_sequence_length(profiles, 8);
    for (CORBA::ULong i = 0; i < profiles; ++i) {
      CORBA::ULong tag = in.read_ulong();
      std::vector<CORBA::Octet> body = ReadOctets(in);
      if (tag != kInternetProfile) continue;
      // The body is already copied out of the outer stream, so a failure in here leaves that
      // stream at the next profile.
      try {
        AddProfile(body, out);
      } catch (const CORBA::SystemException&) {
        // A profile that cannot be read gives no address; the others still count.
      }
    }
  } catch (const CORBA::SystemException&) {
  }
  return out;
}

std::string EndpointText(const Endpoint& endpoint) {
  const bool v6 = endpoint.host.find(':') != std::string::npos;
  return (v6 ? "[" + endpoint.host + "]" : endpoint.host) + ":" + std::to_string(endpoint.port);
}

std::vector<std::string> LocalAddresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* p = list; p; p = p->ifa_next) {
    // getifaddrs may list an interface that has no address.
    if (!p->ifa_addr) continue;
    std::string a = Numeric(p->ifa_addr);
    if (!a.empty()) out.push_back(a);
  }
  freeifaddrs(list);
  return out;
}

std::vector<std::string> SplitPeerList(const char* setting) {
  std::vector<std::string> words;
  if (!setting) return words;
  std::string word;
  // The closing NUL counts as a separator, so the last word is stored like the others. For "a, b"
  // the comma stores a, the blank finds no word, and the NUL stores b and ends the loop.
  for (const char* p = setting;; ++p) {
    const bool separator = *p == '\0' || *p == ',' || std::isspace(static_cast<unsigned char>(*p));
    if (!separator) {
      word += *p;
      continue;
    }
    if (!word.empty()) words.push_back(std::move(word));
    word.clear();
    if (*p == '\0') break;
  }
  return words;
}

CallbackPeers::CallbackPeers(const std::vector<CORBA::Object_ptr>& references, const char* setting)
    : local_(LocalAddresses()) {
  AddReferences(references);
  for (const std::string& word : SplitPeerList(setting)) {
    // Each word is looked up on its own, so that one without an address can be named in
    // unresolved_.
    std::vector<std::string> found = ServerAddresses({word});
    if (found.empty()) unresolved_.push_back(word);
    Add(found);
  }
}

void CallbackPeers::AddReferences(const std::vector<CORBA::Object_ptr>& references) {
  // A default-constructed set has no local addresses yet, and an earlier attempt to list them may
  // have failed.
  if (local_.empty()) local_ = LocalAddresses();
  for (CORBA::Object_ptr reference : references) {
    std::vector<std::string> hosts;
    // Several profiles often name one host; dropping repeats here saves looking it up again.
    for (const Endpoint& e : ReferenceEndpoints(reference))
      if (!Contains(hosts, e.host)) hosts.push_back(e.host);
    Add(ServerAddresses(hosts));
  }
}

void CallbackPeers::Add(const std::vector<std::string>& addresses) {
  for (const std::string& a : addresses)
    if (!Contains(addresses_, a)) addresses_.push_back(a);
}

bool CallbackPeers::Allows(const std::string& peer) const {
  return PeerAllowed(peer, addresses_, local_);
}

bool CallbackGate::Admit(const char* host) {
  // A null host is refused without consulting the set.
  if (host && peers.Allows(host)) return true;
  if (!saidRefusal_) {
    saidRefusal_ = true;
    Diagnostics() << "Refused an event callback from " << (host && *host ? host : "an unknown address")
              << ", which is not an address of the server; to accept it, list it in "
              << kCallbackPeersVariable << std::endl;
  }
  return false;
}

bool PeerAllowed(const std::string& peer, const std::vector<std::string>& serverAddresses,
                 const std::vector<std::string>& localAddresses) {
  if (peer.empty()) return false;
  if (Contains(serverAddresses, peer)) return true;
  bool serverIsLocal = std::any_of(serverAddresses.begin(), serverAddresses.end(),
                                   [&](const std::string& a) { return IsLocal(a, localAddresses); });
  return serverIsLocal && IsLocal(peer, localAddresses);
}

}  // namespace zpclient
