// Which peers may deliver a server's events: the hosts of the server the client connected
// to and of the command server it subscribed with, and the hosts an administrator lists in
// ZP_CALLBACK_PEERS (a server whose outgoing address is not one it advertises). A server on
// this very machine may call back from any of the machine's own addresses (it reaches our
// listener by whichever address we advertise), so for it every local address counts as
// the same host.
#pragma once

#include <string>
#include <vector>

#include "CORBA.h"

namespace zpclient {

// The setting through which an administrator widens the set: host names or addresses,
// separated by commas or blanks.
inline constexpr char kCallbackPeersVariable[] = "ZP_CALLBACK_PEERS";

// The allowed set, resolved once (name lookups happen here, never per request), then
// asked for every incoming request.
class CallbackPeers {
 public:
  CallbackPeers() = default;
  // Every numeric address of every IIOP profile and alternate address of the references,
  // and every address the words of `setting` (null: none) resolve to.
  CallbackPeers(const std::vector<CORBA::Object_ptr>& references, const char* setting);

  // Adds the addresses of more references' profiles.
  void AddReferences(const std::vector<CORBA::Object_ptr>& references);

  bool Allows(const std::string& peer) const;

  const std::vector<std::string>& addresses() const { return addresses_; }
  // Words of the setting that resolved to no address.
  const std::vector<std::string>& unresolved() const { return unresolved_; }

 private:
  void Add(const std::vector<std::string>& addresses);

  std::vector<std::string> addresses_;
  std::vector<std::string> local_;  // this machine's addresses
  std::vector<std::string> unresolved_;
};

// Admits the allowed peers and says, once until rearmed, whom it refused and how to let
// it in: a refused event may be the very one a command waits for.
class CallbackGate {
 public:
  bool Admit(const char* host);
  // The next refusal is written again (one line per command).
  void Rearm() { saidRefusal_ = false; }
  CallbackPeers peers;

 private:
  bool saidRefusal_ = false;
};

// One address of a reference: a host as the reference gives it (a name or a numeric
// address) and a port.
struct Endpoint {
  std::string host;
  unsigned short port = 0;
  bool operator==(const Endpoint&) const = default;
};

// The address of every IIOP profile of a reference and every alternate address of those
// profiles, in the reference's order, read from the reference alone (no lookup). Empty for
// nil, a local object or a reference without an IIOP profile.
std::vector<Endpoint> ReferenceEndpoints(CORBA::Object_ptr reference);

// "host:port" ("[host]:port" for an IPv6 address).
std::string EndpointText(const Endpoint& endpoint);

// The words of a ZP_CALLBACK_PEERS value.
std::vector<std::string> SplitPeerList(const char* setting);

// Numeric addresses of every host named (a numeric host gives itself). Each name is looked
// up under the bound of bounded_lookup.h; one that takes longer gives nothing.
std::vector<std::string> ServerAddresses(const std::vector<std::string>& hosts);

// Numeric addresses of this machine, loopback included.
std::vector<std::string> LocalAddresses();

bool PeerAllowed(const std::string& peer, const std::vector<std::string>& serverAddresses,
                 const std::vector<std::string>& localAddresses);

// The peers allowed for the connection ZP_Connect made last (empty before the first).
const CallbackPeers& ConnectedCallbackPeers();

}  // namespace zpclient
