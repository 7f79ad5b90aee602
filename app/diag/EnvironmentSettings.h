// The environment variables the programs read, each with its meaning and default, in one
// place: both programs' usage texts are made from this list, and the tests hold the manual
// pages and the code's own reads of the environment to it.
#pragma once

#include <string>
#include <string_view>

#include "NamingWalk.h"
#include "call_timeout.h"
#include "naming_path.h"

// Which program a variable changes something in.
enum EnvironmentProgram : unsigned { kInWindow = 1u, kInCheck = 2u, kInBoth = kInWindow | kInCheck };

struct EnvironmentSetting {
  const char* name;
  const char* meaning;  // one line, with the default where there is one
  unsigned programs;    // EnvironmentProgram bits
};

inline constexpr EnvironmentSetting kEnvironmentSettings[] = {
    {"ZP_ORB_INITREF", "initial references, Name=URL separated by ';' (-ORBInitRef wins)", kInBoth},
    {"ZP_ORB_DEFAULT_INITREF", "the default initial reference (-ORBDefaultInitRef wins)", kInBoth},
    {"ZP_ORB_LISTEN", "where the server's events are received (-ORBListenEndpoint wins)", kInBoth},
    {"ZP_NSTIMEOUT", "seconds allowed for each naming-service call (3)", kInBoth},
    {"ZP_NSWINDOW", "the most naming calls in flight, 1 to 4096 (4096)", kInBoth},
    {"ZP_CALLTIMEOUT", "seconds allowed for each call on a Varnex server, and for a connect (60)", kInBoth},
    {"ZP_CALLBACK_PEERS", "further hosts that may deliver the server's events", kInBoth},
    {"ZP_IPADDR_NAME_CONTEXT", "set: the host's dotted address is its naming context", kInBoth},
    {"ZP_SERVER_NAME", "the server of a caller that names none (the programs always name one)", kInBoth},
    {"ZP_FTP_PORT", "the FTP test's port (21)", kInBoth},
    {"VARNEXDIAG_FTP_PASSWORD", "the FTP password, without --ftp-password-file", kInCheck},
};

// The usage text's section on the environment, for one program.
inline std::string EnvironmentUsage(EnvironmentProgram program) {
  std::string text = "Environment:\n";
  for (const EnvironmentSetting& s : kEnvironmentSettings) {
    if (!(s.programs & program))
      continue;
    std::string line = "  ";
    line += s.name;
    line.append(line.size() < 26 ? 26 - line.size() : 1, ' ');
    text += line + s.meaning + "\n";
  }
  return text;
}

// The default a meaning states at its end, "(3)" gives 3; -1 when it states none.
constexpr long long StatedDefault(std::string_view setting) {
  for (const EnvironmentSetting& s : kEnvironmentSettings) {
    const std::string_view meaning = s.meaning;
    if (setting != s.name || !meaning.ends_with(')'))
      continue;
    long long value = 0;
    for (std::size_t i = meaning.rfind('(') + 1; i + 1 < meaning.size(); ++i) {
      if (meaning[i] < '0' || meaning[i] > '9')
        return -1;
      value = value * 10 + (meaning[i] - '0');
    }
    return value;
  }
  return -1;
}

// The most a meaning states, "1 to 4096" gives 4096; -1 when it states none.
constexpr long long StatedMost(std::string_view setting) {
  for (const EnvironmentSetting& s : kEnvironmentSettings) {
    const std::string_view meaning = s.meaning;
    const std::size_t to = meaning.find(" to ");
    if (setting != s.name || to == std::string_view::npos)
      continue;
    long long value = -1;
    for (std::size_t i = to + 4; i < meaning.size() && meaning[i] >= '0' && meaning[i] <= '9'; ++i)
      value = (value < 0 ? 0 : value * 10) + (meaning[i] - '0');
    return value;
  }
  return -1;
}

// The usage texts state the runtime's own defaults and bounds.
static_assert(StatedDefault("ZP_NSTIMEOUT") * 1000 == zpclient::kDefaultNamingTimeout.count());
static_assert(StatedDefault("ZP_CALLTIMEOUT") * 1000 == zpclient::kDefaultCallTimeout.count());
static_assert(StatedDefault("ZP_NSWINDOW") == kDefaultNamingWindow);
static_assert(StatedMost("ZP_NSWINDOW") == kMaxNamingWindow);
