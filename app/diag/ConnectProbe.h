#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

// Whether a TCP connection to `host` (a name or an address) and `port` is taken within
// `bound`: the cheap sign that a peer which could not be reached is back, without the
// cost of the call that failed. The connection is closed at once. Blocks the calling
// thread (a network thread, never the GUI's) for at most the bound plus the name lookup,
// and ends early once `stop` says so.
bool TcpConnects(const std::string& host, std::uint16_t port, std::chrono::milliseconds bound,
                 const std::function<bool()>& stop = {});
