// What tests know of the loopback test site: the KEY=VALUE lines of the file named by
// ZP_SITE_FILE (empty when the test runs without the site), and Debian's naming tool
// pointed at the site's naming service.
#pragma once

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

namespace zptest {

inline std::map<std::string, std::string> ReadSite() {
  std::map<std::string, std::string> site;
  const char* file = std::getenv("ZP_SITE_FILE");
  if (!file) return site;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) site[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return site;
}

// Runs `nameclt <args>` against the naming service at corbaloc; returns its exit status.
inline int Nameclt(const std::string& corbaloc, const std::string& args) {
  std::string command =
      "nameclt -ORBInitRef NameService=" + corbaloc + " " + args + " >/dev/null 2>&1";
  return std::system(command.c_str());
}

}  // namespace zptest
