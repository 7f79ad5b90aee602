// The omniORB echo server both latency benchmarks call: started as a child process that
// prints its IOR on its first line.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

// The payload of the large calls.
inline constexpr std::size_t kMegabyte = std::size_t(1) << 20;

// Starts the server; returns its pipe (for pclose) and sets ior, or null when it failed.
inline FILE* StartEchoServer(std::string& ior) {
  FILE* server = popen(ZP_OMNI_ECHO_SERVER, "r");
  char line[4096] = {};
  if (!server || !fgets(line, sizeof line, server)) {
    if (server) pclose(server);
    return nullptr;
  }
  ior = line;
  while (!ior.empty() && ior.back() == '\n') ior.pop_back();
  return server;
}
