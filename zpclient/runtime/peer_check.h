// Which peers may deliver a server's events: only the host of the server the client
// subscribed with. A server on this very machine may call back from any of the machine's
// own addresses (it reaches our listener by whichever address we advertise), so for it
// every local address counts as the same host.
#pragma once

#include <string>
#include <vector>

namespace zpclient {

// Numeric addresses of every host named in the reference's IIOP profiles.
std::vector<std::string> ServerAddresses(const std::vector<std::string>& hosts);

// Numeric addresses of this machine, loopback included.
std::vector<std::string> LocalAddresses();

bool PeerAllowed(const std::string& peer, const std::vector<std::string>& serverAddresses,
                 const std::vector<std::string>& localAddresses);

}  // namespace zpclient
