#include "peer_check.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>

#include <algorithm>
#include <cctype>
#include <iostream>

namespace zpclient {
namespace {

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
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) continue;
    for (addrinfo* p = res; p; p = p->ai_next) {
      std::string a = Numeric(p->ai_addr);
      if (!a.empty() && !Contains(out, a)) out.push_back(a);
    }
    freeaddrinfo(res);
  }
  return out;
}

std::vector<std::string> LocalAddresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* p = list; p; p = p->ifa_next) {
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
    std::vector<std::string> found = ServerAddresses({word});
    if (found.empty()) unresolved_.push_back(word);
    Add(found);
  }
}

void CallbackPeers::AddReferences(const std::vector<CORBA::Object_ptr>& references) {
  if (local_.empty()) local_ = LocalAddresses();
  for (CORBA::Object_ptr reference : references) Add(ServerAddresses(CORBA::IT_object_hosts(reference)));
}

void CallbackPeers::Add(const std::vector<std::string>& addresses) {
  for (const std::string& a : addresses)
    if (!Contains(addresses_, a)) addresses_.push_back(a);
}

bool CallbackPeers::Allows(const std::string& peer) const {
  return PeerAllowed(peer, addresses_, local_);
}

bool CallbackGate::Admit(const char* host) {
  if (host && peers.Allows(host)) return true;
  if (!saidRefusal_) {
    saidRefusal_ = true;
    std::cout << "Refused an event callback from " << (host && *host ? host : "an unknown address")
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
