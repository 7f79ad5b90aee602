// The parts of binding to a server that need no network: the option scan, the program
// name, the host-context text rules, the naming path and the naming time-out.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace zpclient {

struct ScannedOptions {
  std::optional<std::string> host;    // -H
  std::optional<std::string> server;  // -S
};

// Words from the second on: "-Hvalue" or "-H value" (a next word that does not begin
// with '-'); the same for -S; a later option replaces an earlier one; anything else is
// skipped.
ScannedOptions ScanOptions(int argc, char** argv);

// The first word after its last backslash, else after its last slash, else all of it;
// empty when there is no first word.
std::string ProgramName(int argc, char** argv);

// Resolution the host-context rules need, replaceable in tests.
struct HostLookup {
  virtual ~HostLookup() = default;
  virtual std::optional<std::string> LocalHostName() = 0;
  // Name to dotted IPv4 text; nullopt when it cannot be resolved.
  virtual std::optional<std::string> ToDotted(const std::string& name) = 0;
  // Dotted IPv4 text to a host name; nullopt when the reverse lookup fails.
  virtual std::optional<std::string> ToName(const std::string& dotted) = 0;
};
// The system's resolver; a lookup that takes longer than 10 s, or whose calling thread is
// interrupted (CORBA::IT_Interrupt), fails.
HostLookup& SystemHostLookup();

// The host context of a host: the first label of its name in lower case, or, with
// use_address (ZP_IPADDR_NAME_CONTEXT set), its dotted address with '_' for '.'.
// nullopt (after writing the diagnostic line) when the host cannot be resolved.
std::optional<std::string> HostContext(const std::string& host, bool use_address,
                                       HostLookup& lookup);

// "kor/varnex4/<context>/<server>" as a stringified name, each component's '/' and '\'
// escaped so that it cannot name another context; a '.' keeps its meaning (id.kind).
std::string NamingPath(const std::string& context, const std::string& server);

// The number of seconds text begins with (leading blanks skipped, "." as the decimal point
// whatever the locale); 0 when it begins with none. `end` (when given) is set to the first
// character after the number, or to text when there is none.
double LeadingNumber(const char* text, const char** end = nullptr);

// What a time-out variable's value is worth, for a person: empty when the value is used as
// it stands (or the variable is unset), else one line naming the variable, the value and
// what applies instead. The value is used when `seconds * scale` lies within [1, max_units],
// the same test the time-outs apply; `fallback` is what applies otherwise.
std::string TimeoutComplaint(const char* variable, const char* value, double scale, double max_units,
                             const char* what, std::chrono::milliseconds fallback);

// The naming time-out when ZP_NSTIMEOUT gives none.
inline constexpr std::chrono::milliseconds kDefaultNamingTimeout{3000};

// The complaint about a value of ZP_NSTIMEOUT, e.g. "ZP_NSTIMEOUT='abc' is not a number of
// seconds; using 3 s."
std::string NamingTimeoutComplaint(const char* env_value);

// The naming time-out in 100 ns units: the number of seconds ZP_NSTIMEOUT begins with,
// when that is positive and its count fits a signed 32-bit integer, else
// kDefaultNamingTimeout.
long long NamingTimeout(const char* env_value);

}  // namespace zpclient
