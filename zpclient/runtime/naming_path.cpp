#include "naming_path.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <locale.h>
#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>
#include <iostream>

#include "bounded_lookup.h"
#include "diagnostics.h"
#include "seconds_text.h"

namespace zpclient {

ScannedOptions ScanOptions(int argc, char** argv) {
  ScannedOptions out;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (!a || a[0] != '-' || (a[1] != 'H' && a[1] != 'S')) continue;
    std::optional<std::string>& slot = a[1] == 'H' ? out.host : out.server;
    if (a[2] != '\0') {
      slot = std::string(a + 2);
    } else if (i + 1 < argc && argv[i + 1] && argv[i + 1][0] != '-') {
      slot = std::string(argv[++i]);
    }
  }
  return out;
}

std::string ProgramName(int argc, char** argv) {
  if (argc < 1 || !argv || !argv[0]) return "";
  std::string first = argv[0];
  size_t cut = first.rfind('\\');
  if (cut == std::string::npos) cut = first.rfind('/');
  return cut == std::string::npos ? first : first.substr(cut + 1);
}

namespace {

// The system's resolver, asked on a thread of its own (bounded_lookup.h): a name server
// that never answers must not hold the thread that connects. A name's address is the
// broker's lookup, shared with its connects; the other lookups are shared by what they ask.
class SystemLookup : public HostLookup {
 public:
  std::optional<std::string> LocalHostName() override {
    return Flatten(BoundedLookup<std::optional<std::string>>("host-name", []() -> std::optional<std::string> {
      char name[256] = {};
      if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return std::nullopt;
      return std::string(name);
    }));
  }
  std::optional<std::string> ToDotted(const std::string& name) override { return DottedAddress(name); }
  std::optional<std::string> ToName(const std::string& dotted) override {
    const auto lookup = [dotted]() -> std::optional<std::string> {
      sockaddr_in sin{};
      sin.sin_family = AF_INET;
      if (inet_pton(AF_INET, dotted.c_str(), &sin.sin_addr) != 1) return std::nullopt;
      char host[NI_MAXHOST] = {};
      if (getnameinfo(reinterpret_cast<sockaddr*>(&sin), sizeof sin, host, sizeof host, nullptr, 0,
                      NI_NAMEREQD) != 0)
        return std::nullopt;
      return std::string(host);
    };
    return Flatten(BoundedLookup<std::optional<std::string>>("to-name:" + dotted, lookup));
  }

 private:
  static std::optional<std::string> Flatten(std::optional<std::optional<std::string>> found) {
    return found ? *found : std::nullopt;
  }
};

bool IsDottedAddress(const std::string& host) {
  in_addr addr{};
  return inet_aton(host.c_str(), &addr) != 0;
}

}  // namespace

HostLookup& SystemHostLookup() {
  static SystemLookup lookup;
  return lookup;
}

std::optional<std::string> HostContext(const std::string& host, bool use_address,
                                       HostLookup& lookup) {
  // A name that does not resolve fails the lookup rather than falling back on an address
  // from an earlier connect, which could bind the client to another host's server.
  auto dotted = [&](const std::string& name) -> std::optional<std::string> {
    auto address = lookup.ToDotted(name);
    if (!address) Diagnostics() << "Error getting hostname" << std::endl;
    return address;
  };
  std::optional<std::string> text;
  if (host.rfind("localhost", 0) == 0 || host == "127.0.0.1") {
    auto local = lookup.LocalHostName();
    if (!local) return std::nullopt;
    text = use_address ? dotted(*local) : local;
  } else if (!IsDottedAddress(host)) {
    text = use_address ? dotted(host) : std::optional<std::string>(host);
  } else if (use_address) {
    text = host;
  } else {
    text = lookup.ToName(host);
    if (!text) Diagnostics() << "Cannot obtain host information" << std::endl;
  }
  if (!text) return std::nullopt;

  std::string context = *text;
  if (use_address) {
    for (auto& c : context)
      if (c == '.') c = '_';
  } else {
    context = context.substr(0, context.find('.'));
    for (auto& c : context) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return context;
}

namespace {
// Only what would reach into another context or break the escaping itself. A "." stays as
// it is: the naming service reads "a.b" as the id "a" of kind "b", which is how sites bind
// such servers.
std::string Escape(const std::string& component) {
  std::string out;
  for (char c : component) {
    if (c == '/' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}
}  // namespace

std::string NamingPath(const std::string& context, const std::string& server) {
  return "kor/varnex4/" + Escape(context) + "/" + Escape(server);
}

double LeadingNumber(const char* text, const char** end) {
  if (end) *end = text;
  if (!text) return 0.0;
  // The leading number counts, whatever follows it ("2.5s" is two and a half seconds);
  // text without one reads as zero. The decimal point is "." whatever locale the
  // application has set (Qt takes the user's, where it may be ",").
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  char* after = nullptr;
  const double v = c_locale ? strtod_l(text, &after, c_locale) : std::strtod(text, &after);
  if (end) *end = after;
  return v;
}

namespace {

constexpr double kNamingScale = 10000000.0;  // 100 ns units in a second
constexpr double kNamingMaxUnits = static_cast<double>(INT_MAX);

// A value as the line shows it: quoted, control characters as \xNN, a long one cut short
// with its length, so that one pasted by mistake cannot fill the pane.
std::string Shown(const std::string& value) {
  constexpr std::size_t kShown = 40;
  std::string r = "'";
  const std::size_t n = value.size() > kShown + 8 ? kShown : value.size();
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(value[i]);
    if (c < 0x20 || c == 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      r += hex;
    } else {
      r += static_cast<char>(c);
    }
  }
  if (n < value.size()) return r + "...' (" + std::to_string(value.size()) + " characters)";
  return r + "'";
}

// The limits and values said are bounds that were set: to the finest unit of any of them,
// the naming time-out's 100 ns.
std::string Seconds(double seconds) { return SecondsText(seconds, 7); }

}  // namespace

std::string TimeoutComplaint(const char* variable, const char* value, double scale, double max_units,
                             const char* what, std::chrono::milliseconds fallback) {
  if (!value) return {};
  const std::string name = variable;
  const std::string instead = "; using " + Seconds(static_cast<double>(fallback.count()) / 1000.0) + ".";
  if (!*value) return name + " is set but empty" + instead;
  const std::string head = name + "=" + Shown(value);
  const char* end = value;
  const double seconds = LeadingNumber(value, &end);
  if (end == value || std::isnan(seconds)) return head + " is not a number of seconds" + instead;
  if (seconds <= 0.0) return head + " is not a positive number of seconds" + instead;
  const double units = seconds * scale;
  if (units < 1.0) return head + " is less than " + Seconds(1.0 / scale) + ", the shortest " + what + instead;
  if (!std::isfinite(units) || units > max_units)
    return head + " is more than " + Seconds(max_units / scale) + ", the longest " + what + instead;
  // "4,5" reads as 4: said, since it is likely not what was meant.
  if (*end == ',') return head + " is read as " + Seconds(seconds) + ": the decimal point is '.'.";
  return {};
}

std::string NamingTimeoutComplaint(const char* env_value) {
  return TimeoutComplaint("ZP_NSTIMEOUT", env_value, kNamingScale, kNamingMaxUnits, "naming time-out",
                          kDefaultNamingTimeout);
}

long long NamingTimeout(const char* env_value) {
  constexpr long long kDefault = kDefaultNamingTimeout.count() * 10000;  // in 100 ns units
  if (!env_value || !*env_value) return kDefault;
  double units = LeadingNumber(env_value) * kNamingScale;
  // Zero, negative or overflowing counts would mean "no time" or garbage: use the default.
  if (!std::isfinite(units) || units < 1.0 || units > kNamingMaxUnits)
    return kDefault;
  return static_cast<long long>(static_cast<int>(units));
}

}  // namespace zpclient
