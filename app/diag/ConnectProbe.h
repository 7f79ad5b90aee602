#pragma once

#include <QString>

#include <chrono>
#include <functional>

// Whether a TCP connection to `address` ("host:port", "[v6 address]:port") is taken within
// `bound`: the cheap sign that a peer which could not be reached is back, without the
// cost of the call that failed. The connection is closed at once. Blocks the calling
// thread (a network thread, never the GUI's) for at most the bound plus the name lookup,
// and ends early once `stop` says so.
bool TcpConnects(const QString& address, std::chrono::milliseconds bound, const std::function<bool()>& stop = {});

// Splits "host:port" or "[v6 address]:port"; false when it is neither.
bool SplitHostPort(const QString& address, QString& host, quint16& port);
