// The environment variables the programs read, each with its meaning and default, in one
// place: both programs' usage texts are made from this list, and the tests hold the manual
// pages and the code's own reads of the environment to it.
#pragma once

#include <string>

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
