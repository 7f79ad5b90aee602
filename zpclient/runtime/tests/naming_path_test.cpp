/*
 * Checks the client's small helpers for start-up, naming and time-outs, mostly by running tables
 * of input and expected result through one function at a time. Host lookups go to an in-memory
 * double, so expected names and addresses do not depend on the machine's resolver. Parsing of a
 * time-out, the complaint about it and the note taken from the environment are tested separately,
 * and the complaint table is also checked against the parsers. Environment variables, the locale,
 * the buffer of std::cout and the record of notes already given are process-wide, so tests that
 * change the first three put them back or unset them before they end.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <map>
#include <sstream>

#include "call_timeout.h"
#include "naming_path.h"
#include "naming_timeout.h"
#include "seconds_text.h"

using zpclient::HostContext;
using zpclient::HostLookup;

namespace {

// The pointers go straight into the strings of words, so words must outlive the result and stay
// unchanged while it is used. The closing null mirrors the argv of main and is not counted:
// callers pass words.size() as argc.
std::vector<char*> Argv(std::vector<std::string>& words) {
  std::vector<char*> out;
  for (auto& w : words) out.push_back(w.data());
  out.push_back(nullptr);
  return out;
}

// A value may be joined to its letter or be the next word, but a next word that is itself an
// option is not taken: in "-H -S srv" the host stays unset and the server is "srv". The last of
// repeated options wins, lower-case letters do not count, and an option at the end without a value
// leaves its field unset.
TEST(ScanOptions, Table) {
  struct Case {
    std::vector<std::string> words;
    std::optional<std::string> host, server;
  } cases[] = {
      {{"prog", "-Hhostname"}, "hostname", std::nullopt},
      {{"prog", "-H", "hostname"}, "hostname", std::nullopt},
      {{"prog", "-H", "-S", "srv"}, std::nullopt, "srv"},
      {{"prog", "-h", "x", "-s", "y"}, std::nullopt, std::nullopt},
      {{"prog", "-Ha", "-Hb", "-Sone", "-S", "two"}, "b", "two"},
      {{"prog", "-S"}, std::nullopt, std::nullopt},
      {{"prog", "H", "-Xy", "-Sname"}, std::nullopt, "name"},
      {{"prog"}, std::nullopt, std::nullopt},
  };
  for (auto& c : cases) {
    auto argv = Argv(c.words);
    auto got = zpclient::ScanOptions(static_cast<int>(c.words.size()), argv.data());
    EXPECT_EQ(got.host, c.host) << c.words.size();
    EXPECT_EQ(got.server, c.server) << c.words.size();
  }
}

// Both kinds of slash separate on every platform, and whichever comes last decides: "a/b\c" gives
// "c". A word ending in a separator gives an empty name.
TEST(ProgramName, CutsAtLastSeparator) {
  std::vector<std::pair<std::string, std::string>> cases = {
      {"C:\\bin\\diag.exe", "diag.exe"}, {"/usr/bin/varnexdiag", "varnexdiag"},
      {"a/b\\c", "c"}, {"plain", "plain"}, {"dir/", ""}};
  for (auto& [word, want] : cases) {
    std::vector<std::string> words{word};
    auto argv = Argv(words);
    EXPECT_EQ(zpclient::ProgramName(1, argv.data()), want);
  }
  // With a count of 0 the null argv must not be read.
  EXPECT_EQ(zpclient::ProgramName(0, nullptr), "");
}

// Answers host lookups from two maps, matching names exactly, case included. An entry that is
// absent gives nullopt, which is how a test makes a lookup fail.
class FakeLookup : public HostLookup {
 public:
  // Mixed case and several labels, so that the expected "cadhost01" proves both the lower-casing
  // and the cut at the first dot.
  std::optional<std::string> local = "CadHost01.Site.Example";
  std::map<std::string, std::string> dotted = {{"CadHost01.Site.Example", "10.1.2.3"},
                                               {"Other.Site", "10.9.8.7"}};
  std::map<std::string, std::string> names = {{"10.9.8.7", "Other.Site.Example"}};
  // Counts failed reverse lookups as well as successful ones.
  int reverseLookups = 0;
  std::optional<std::string> LocalHostName() override { return local; }
  std::optional<std::string> ToDotted(const std::string& n) override {
    auto it = dotted.find(n);
    // The second arm is spelled out as an optional because nullopt and a string have no common
    // type for the conditional operator.
    return it == dotted.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  std::optional<std::string> ToName(const std::string& d) override {
    ++reverseLookups;
    auto it = names.find(d);
    return it == names.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
};

TEST(HostContext, Table) {
  struct Case {
    const char* host;
    bool useAddress;
    std::optional<std::string> want;
  } cases[] = {
      {"localhost", false, "cadhost01"},
      {"localhost.localdomain", false, "cadhost01"},
      {"127.0.0.1", false, "cadhost01"},
      {"127.0.0.2", false, std::nullopt},  // another loopback address is not "local"
      {"localhost", true, "10_1_2_3"},
      {"Other.Site", false, "other"},
      {"Other.Site", true, "10_9_8_7"},
      {"10.9.8.7", false, "other"},
      {"10.9.8.7", true, "10_9_8_7"},
      {"10.0.0.99", false, std::nullopt},   // reverse lookup fails
      {"Unknown.Host", true, std::nullopt},  // never falls back on an earlier address
  };
  for (const auto& c : cases) {
    FakeLookup lookup;
    std::ostringstream captured;
    auto* old = std::cout.rdbuf(captured.rdbuf());
    auto got = HostContext(c.host, c.useAddress, lookup);
    // The old buffer goes back before captured is destroyed at the end of the iteration; std::cout
    // would otherwise keep a dangling pointer, and gtest's own output would be swallowed
    // meanwhile.
    std::cout.rdbuf(old);
    EXPECT_EQ(got, c.want) << c.host << " " << c.useAddress;
  }
}

TEST(HostContext, DiagnosticLinesAndNoReverseLookupForAddresses) {
  FakeLookup lookup;
  std::ostringstream captured;
  auto* old = std::cout.rdbuf(captured.rdbuf());
  HostContext("10.0.0.99", false, lookup);
  HostContext("Unknown.Host", true, lookup);
  FakeLookup quiet;
  HostContext("10.9.8.7", true, quiet);
  std::cout.rdbuf(old);
  EXPECT_EQ(captured.str(), "Cannot obtain host information\nError getting hostname\n");
  EXPECT_EQ(quiet.reverseLookups, 0);
}

// Slash and backslash each get a backslash in front, so a server name remains one component: x/y\z
// becomes x\/y\\z, and "../other" cannot climb to a sibling. An empty server name still leaves the
// final slash.
TEST(NamingPath, EscapesWhatWouldLeaveTheComponent) {
  struct Case {
    const char* context;
    const char* server;
    const char* want;
  } cases[] = {
      {"cadhost01", "Varnex1", "kor/varnex4/cadhost01/Varnex1"},
      // "." is the naming service's id.kind separator, and sites bind such names that way.
      {"cadhost01", "Varnex.vx", "kor/varnex4/cadhost01/Varnex.vx"},
      {"h", "x/y\\z", "kor/varnex4/h/x\\/y\\\\z"},
      {"a/b", "s", "kor/varnex4/a\\/b/s"},
      {"h", "../other", "kor/varnex4/h/..\\/other"},
      {"h", "", "kor/varnex4/h/"},
  };
  for (const auto& c : cases) EXPECT_EQ(zpclient::NamingPath(c.context, c.server), c.want) << c.server;
}

TEST(NamingTimeout, Table) {
  struct Case {
    const char* value;
    // In units of 100 ns, so 2.5 s is 25000000 and the default of 3 s is 30000000. The upper limit
    // is the largest signed 32-bit number, 2147483647; one unit more gives the default, not the
    // limit.
    long long want;
  } cases[] = {
      {nullptr, 30000000},  {"", 30000000},          {"2.5", 25000000}, {"3", 30000000},
      {"0.0000001", 1},     {"214.7483647", 2147483647}, {"214.7483648", 30000000},
      {"-1", 30000000},     {"0", 30000000},         {"abc", 30000000}, {"nan", 30000000},
      {"inf", 30000000},    {"1e400", 30000000},     {"-2.5s", 30000000},
      // The leading number counts, whatever follows it.
      {"2.5s", 25000000},   {" 10 ", 100000000},     {"10 seconds", 100000000},
      {"1e1", 100000000},   {"4,5", 40000000},       {"s2", 30000000},
  };
  for (const auto& c : cases)
    EXPECT_EQ(zpclient::NamingTimeout(c.value), c.want) << (c.value ? c.value : "(unset)");
}

TEST(NamingTimeout, DecimalPointIsADotInEveryLocale) {
  // Copied, since a later setlocale call may overwrite the string it returned.
  std::string old = setlocale(LC_NUMERIC, nullptr);
  const char* found = nullptr;
  for (const char* l : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8", "ru_RU.UTF-8"})
    if (setlocale(LC_NUMERIC, l)) {
      // A locale that is not installed makes setlocale return null and changes nothing, so when
      // the loop finds none there is nothing to restore before the skip.
      found = l;
      break;
    }
  if (!found) GTEST_SKIP() << "no locale with a decimal comma is installed";
  // Both parsers run while the decimal comma is in force. A parser that followed the locale would
  // stop at the dot and give 20000000 and 2000 ms.
  long long got = zpclient::NamingTimeout("2.5");
  std::chrono::milliseconds call = zpclient::CallTimeout("2.5");
  setlocale(LC_NUMERIC, old.c_str());
  EXPECT_EQ(got, 25000000) << found;
  EXPECT_EQ(call, std::chrono::milliseconds(2500)) << found;
}

// Bounds are inclusive: 0.001 gives 1 ms and 86400 a full day, while 0.0004 and 86401 fall back on
// 60 s instead of being clamped.
TEST(CallTimeout, Table) {
  using std::chrono::milliseconds;
  struct Case {
    const char* value;
    milliseconds want;
  } cases[] = {
      {nullptr, milliseconds(60000)}, {"", milliseconds(60000)},  {"2.5", milliseconds(2500)},
      {"1", milliseconds(1000)},      {" 30s", milliseconds(30000)}, {"0.001", milliseconds(1)},
      {"86400", milliseconds(86400000)},
      // No number, nothing, or no sensible bound: the default.
      {"abc", milliseconds(60000)},   {"0", milliseconds(60000)},   {"0.0004", milliseconds(60000)},
      {"-1", milliseconds(60000)},    {"-0.5", milliseconds(60000)}, {"86401", milliseconds(60000)},
      {"1e12", milliseconds(60000)},  {"inf", milliseconds(60000)}, {"nan", milliseconds(60000)},
      {"4,5", milliseconds(4000)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(zpclient::CallTimeout(c.value), c.want) << (c.value ? c.value : "(unset)");
}

// A duration in a sentence: rounded to what it is worth, its trailing zeros dropped.
TEST(SecondsText, Table) {
  struct Case {
    double seconds;
    // The most places to show, not a fixed number: 2.96 to one place rounds to 3.0 and prints "3
    // s". Negative counts act as 0 and larger ones stop at 9, so 1.23456789012 becomes 1.234567890
    // and loses its last zero. Zeros before the point stay, and -0.04 prints without a minus sign.
    int decimals;
    std::string want;
  } cases[] = {
      {5.0, 1, "5 s"},
      {2.5, 1, "2.5 s"},
      {2.345, 3, "2.345 s"},
      {2.345, 1, "2.3 s"},
      {2.96, 1, "3 s"},
      {60.0, 3, "60 s"},
      {0.1, 1, "0.1 s"},
      {0.04, 1, "0 s"},
      {-0.04, 1, "0 s"},
      {0.0000001, 7, "0.0000001 s"},
      {214.7483647, 7, "214.7483647 s"},
      {86400.0, 7, "86400 s"},
      {1e20, 1, "100000000000000000000 s"},
      {1.23456789012, 12, "1.23456789 s"},  // at most 9 places
      {3.0, -1, "3 s"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(zpclient::SecondsText(c.seconds, c.decimals), c.want) << c.seconds << " to " << c.decimals;
}

// An unusable value is named with the default that applies; a usable one says nothing.
TEST(TimeoutComplaint, Table) {
  struct Case {
    const char* value;
    std::string naming;  // ZP_NSTIMEOUT's complaint
    std::string call;    // ZP_CALLTIMEOUT's
  } cases[] = {
      {nullptr, "", ""},
      {"2.5", "", ""},
      {"10 seconds", "", ""},
      {"214.7483647", "", ""},
      {"", "ZP_NSTIMEOUT is set but empty; using 3 s.", "ZP_CALLTIMEOUT is set but empty; using 60 s."},
      {"abc", "ZP_NSTIMEOUT='abc' is not a number of seconds; using 3 s.",
       "ZP_CALLTIMEOUT='abc' is not a number of seconds; using 60 s."},
      {"nan", "ZP_NSTIMEOUT='nan' is not a number of seconds; using 3 s.",
       "ZP_CALLTIMEOUT='nan' is not a number of seconds; using 60 s."},
      {"-1", "ZP_NSTIMEOUT='-1' is not a positive number of seconds; using 3 s.",
       "ZP_CALLTIMEOUT='-1' is not a positive number of seconds; using 60 s."},
      {"0", "ZP_NSTIMEOUT='0' is not a positive number of seconds; using 3 s.",
       "ZP_CALLTIMEOUT='0' is not a positive number of seconds; using 60 s."},
      {"1e400", "ZP_NSTIMEOUT='1e400' is more than 214.7483647 s, the longest naming time-out; using 3 s.",
       "ZP_CALLTIMEOUT='1e400' is more than 86400 s, the longest call bound; using 60 s."},
      {"inf", "ZP_NSTIMEOUT='inf' is more than 214.7483647 s, the longest naming time-out; using 3 s.",
       "ZP_CALLTIMEOUT='inf' is more than 86400 s, the longest call bound; using 60 s."},
      {"99999999999", "ZP_NSTIMEOUT='99999999999' is more than 214.7483647 s, the longest naming time-out; using 3 s.",
       "ZP_CALLTIMEOUT='99999999999' is more than 86400 s, the longest call bound; using 60 s."},
      {"0.0004", "", "ZP_CALLTIMEOUT='0.0004' is less than 0.001 s, the shortest call bound; using 60 s."},
      {"1e-9", "ZP_NSTIMEOUT='1e-9' is less than 0.0000001 s, the shortest naming time-out; using 3 s.",
       "ZP_CALLTIMEOUT='1e-9' is less than 0.001 s, the shortest call bound; using 60 s."},
      {"4,5", "ZP_NSTIMEOUT='4,5' is read as 4 s: the decimal point is '.'.",
       "ZP_CALLTIMEOUT='4,5' is read as 4 s: the decimal point is '.'."},
      {"\x1b[2J", "ZP_NSTIMEOUT='\\x1b[2J' is not a number of seconds; using 3 s.",
       "ZP_CALLTIMEOUT='\\x1b[2J' is not a number of seconds; using 60 s."},
  };
  for (const auto& c : cases) {
    // Streaming a null char pointer is undefined, so the unset case gets a text of its own.
    const char* shown = c.value ? c.value : "(unset)";
    EXPECT_EQ(zpclient::NamingTimeoutComplaint(c.value), c.naming) << shown;
    EXPECT_EQ(zpclient::CallTimeoutComplaint(c.value), c.call) << shown;
    // Said exactly when the value is not used as it stands ("4,5" is used, as 4).
    if (c.value && *c.value && std::string(c.value) != "4,5") {
      // This takes a result equal to the default as a sign that the value was rejected. A row of
      // "3" or "60" would therefore fail here, although both are usable and draw no complaint.
      EXPECT_EQ(c.naming.empty(), zpclient::NamingTimeout(c.value) != 30000000) << shown;
      EXPECT_EQ(c.call.empty(), zpclient::CallTimeout(c.value) != zpclient::kDefaultCallTimeout) << shown;
    }
  }
  // A value pasted by mistake is cut short with its length.
  const std::string pasted(10000, '7');
  const std::string line = zpclient::CallTimeoutComplaint(pasted.c_str());
  // Ten thousand sevens overflow a double, and that counts as too large, not as no number. Only
  // the first 40 characters are quoted.
  EXPECT_EQ(line, "ZP_CALLTIMEOUT='" + std::string(40, '7') +
                      "...' (10000 characters) is more than 86400 s, the longest call bound; using 60 s.");
}

// Each distinct value is named once per process, not on every read.
TEST(TimeoutComplaint, NamedOncePerDistinctValue) {
  setenv(zpclient::kCallTimeoutVariable, "abc", 1);
  EXPECT_EQ(zpclient::TakeCallTimeoutNote(), "ZP_CALLTIMEOUT='abc' is not a number of seconds; using 60 s.");
  EXPECT_EQ(zpclient::TakeCallTimeoutNote(), "");
  // Taking the note does not alter the value: the unusable setting still yields the default.
  EXPECT_EQ(zpclient::ServerCallTimeout(), zpclient::kDefaultCallTimeout);
  setenv(zpclient::kCallTimeoutVariable, "2", 1);
  EXPECT_EQ(zpclient::TakeCallTimeoutNote(), "");
  setenv(zpclient::kCallTimeoutVariable, "-1", 1);
  EXPECT_EQ(zpclient::TakeCallTimeoutNote(), "ZP_CALLTIMEOUT='-1' is not a positive number of seconds; using 60 s.");
  // "abc" comes back after two other values and stays silent, so every value already named has to
  // be remembered, not just the latest.
  setenv(zpclient::kCallTimeoutVariable, "abc", 1);
  EXPECT_EQ(zpclient::TakeCallTimeoutNote(), "");
  unsetenv(zpclient::kCallTimeoutVariable);
  EXPECT_EQ(zpclient::TakeCallTimeoutNote(), "");

  // The naming time-out is read once per process: its note is the value then read.
  setenv("ZP_NSTIMEOUT", "1e400", 1);
  // This must be the first read of ZP_NSTIMEOUT in the process. A test that caused an earlier read
  // would fix another value, and this note would not appear.
  EXPECT_EQ(zpclient::TakeNamingTimeoutNote(),
            "ZP_NSTIMEOUT='1e400' is more than 214.7483647 s, the longest naming time-out; using 3 s.");
  setenv("ZP_NSTIMEOUT", "abc", 1);
  EXPECT_EQ(zpclient::TakeNamingTimeoutNote(), "");
  unsetenv("ZP_NSTIMEOUT");
  EXPECT_EQ(zpclient::TakeNamingTimeoutNote(), "");
}

// Unlike the naming time-out, this one is not cached, so each setenv shows in the very next call.
TEST(CallTimeout, FromTheEnvironmentOnEveryRead) {
  unsetenv(zpclient::kCallTimeoutVariable);
  EXPECT_EQ(zpclient::ServerCallTimeout(), zpclient::kDefaultCallTimeout);
  setenv(zpclient::kCallTimeoutVariable, "2.5", 1);
  EXPECT_EQ(zpclient::ServerCallTimeout(), std::chrono::milliseconds(2500));
  setenv(zpclient::kCallTimeoutVariable, "abc", 1);
  EXPECT_EQ(zpclient::ServerCallTimeout(), zpclient::kDefaultCallTimeout);
  unsetenv(zpclient::kCallTimeoutVariable);
}

}  // namespace

#include "peer_check.h"

namespace {

TEST(PeerAllowed, OnlyTheServersHost) {
  const std::vector<std::string> local = {"127.0.0.1", "10.1.2.3", "::1"};
  struct Case {
    const char* peer;
    std::vector<std::string> server;
    bool want;
  } cases[] = {
      {"10.9.8.7", {"10.9.8.7"}, true},
      {"10.9.8.6", {"10.9.8.7"}, false},
      {"127.0.0.1", {"10.9.8.7"}, false},  // a local process is not a remote server
      {"10.1.2.3", {"127.0.0.1"}, true},   // a server on this machine, reaching our LAN address
      {"127.0.0.1", {"10.1.2.3"}, true},
      {"10.9.8.7", {"127.0.0.1"}, false},  // a remote peer never passes for a local server
      {"", {"127.0.0.1"}, false},
      {"10.9.8.7", {}, false},             // no known server host: nobody is accepted
  };
  for (const auto& c : cases)
    EXPECT_EQ(zpclient::PeerAllowed(c.peer, c.server, local), c.want) << c.peer;
}

}  // namespace
