// The wire suite's driver: calls every operation of every API interface through our
// proxies on the mirror server's objects, and reports per interface what passed and what
// failed and why. Exits non-zero on any mismatch.
//
//   zp-wire-driver --server <mirror executable> [--only <interface>]... [--rounds N] [--verbose]
// Every operation is called in N rounds (default 4), each with other values.
//   zp-wire-driver --connect <IOR of a running mirror's control> ...   (debugging)
// --skew shifts every value the driver sends and expects: a self-check that the mirror and
// the driver do catch mismatches (it passes when at least three quarters are caught).
#include <CORBA.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <string>
#include <vector>

#include "ZW_Control.hh"
#include "zw_driver.h"

extern char** environ;

namespace zw {
namespace {

struct Registered {
  std::string iface;
  unsigned operations;
  DriverRegistration::Function drive;
};

std::vector<Registered>& registry() {
  static std::vector<Registered> all;
  return all;
}

ZW_Control_ptr control = nullptr;
std::map<std::string, CORBA::Object_var> mirrors;

struct Outcome {
  std::string op;
  std::string why;  // empty: passed every round so far
};

class Runner : public Driver {
 public:
  std::string iface;
  std::vector<Outcome> outcomes;  // in call order, one per operation
  std::size_t next = 0;           // the outcome the next call of this round updates

  void run(const char* op, void (*thunk)(void*, Call&), void* body, bool oneway) override {
    Call c(iface.c_str(), op);
    std::string client;
    try {
      thunk(body, c);
      client = c.checker.joined();
    } catch (const CORBA::Exception& e) {
      client = std::string("call raised ") + e._name();
    } catch (const std::exception& e) {
      client = std::string("call raised ") + e.what();
    }
    std::string server;
    try {
      CORBA::String_var v = control->Verdict(iface.c_str(), op);
      server = v.in();
    } catch (const CORBA::Exception& e) {
      server = std::string("asking for the verdict raised ") + e._name();
    }
    std::string why;
    if (!server.empty()) why += "server: " + server;
    if (!client.empty()) why += std::string(why.empty() ? "" : "; ") + "client: " + client;
    if (oneway && !why.empty()) why = "(oneway) " + why;
    if (!why.empty()) why = "round " + std::to_string(zw::round.load()) + ": " + why;
    if (next == outcomes.size()) outcomes.push_back({op, std::string()});
    Outcome& o = outcomes[next++];
    if (o.why.empty()) o.why = why;
  }
};

int spawn_mirror(const char* path, pid_t* pid) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  char* argv[] = {const_cast<char*>(path), nullptr};
  int rc = posix_spawn(pid, path, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    errno = rc;
    return -1;
  }
  return fds[0];
}

std::string read_line(int fd) {
  std::string line;
  char ch;
  while (read(fd, &ch, 1) == 1 && ch != '\n') line += ch;
  return line;
}

}  // namespace

DriverRegistration::DriverRegistration(const char* iface, unsigned operations, Function drive) {
  registry().push_back({iface, operations, drive});
}

CORBA::Object_ptr expected_object(const char* id) {
  auto it = mirrors.find(id);
  if (it == mirrors.end()) it = mirrors.emplace(id, control->Mirror(id)).first;
  return it->second.in();
}

}  // namespace zw

int main(int argc, char** argv) {
  CORBA::ORB_var orb = CORBA::ORB_init(argc, argv);
  const char* server = nullptr;
  const char* connect = nullptr;
  std::vector<std::string> only;
  bool verbose = false;
  unsigned rounds = 4;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--server") == 0 && i + 1 < argc) {
      server = argv[++i];
    } else if (std::strcmp(argv[i], "--connect") == 0 && i + 1 < argc) {
      connect = argv[++i];
    } else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
      only.push_back(argv[++i]);
    } else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = static_cast<unsigned>(std::max(1, std::atoi(argv[++i])));
    } else if (std::strcmp(argv[i], "--skew") == 0) {
      zw::skew = true;
    } else if (std::strcmp(argv[i], "--verbose") == 0) {
      verbose = true;
    } else {
      std::fprintf(stderr, "usage: %s --server <mirror executable> | --connect <IOR> [--only <interface>]... [--rounds N] [--skew] [--verbose]\n", argv[0]);
      return 2;
    }
  }
  if ((server == nullptr) == (connect == nullptr)) {
    std::fprintf(stderr, "zp-wire-driver: one of --server and --connect is required\n");
    return 2;
  }

  pid_t pid = 0;
  std::string ior;
  if (connect != nullptr) {
    ior = connect;
  } else {
    int fd = zw::spawn_mirror(server, &pid);
    if (fd < 0) {
      std::fprintf(stderr, "zp-wire-driver: cannot start %s: %s\n", server, std::strerror(errno));
      return 1;
    }
    ior = zw::read_line(fd);
    close(fd);
    if (ior.rfind("IOR:", 0) != 0) {
      std::fprintf(stderr, "zp-wire-driver: the mirror server printed no reference\n");
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
      return 1;
    }
  }

  auto& all = zw::registry();
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.iface < b.iface; });
  unsigned interfaces = 0, passed = 0, failed = 0;
  int status = 0;
  try {
    CORBA::Object_var obj = orb->string_to_object(ior.c_str());
    zw::control = ZW_Control::_narrow(obj);
    for (const auto& r : all) {
      if (!only.empty() && std::find(only.begin(), only.end(), r.iface) == only.end()) continue;
      zw::Runner runner;
      runner.iface = r.iface;
      for (unsigned round = 0; round < rounds; ++round) {
        zw::control->SetRound(round);
        zw::round = round;
        runner.next = 0;
        r.drive(runner);
      }
      unsigned bad = 0;
      for (const auto& o : runner.outcomes) bad += o.why.empty() ? 0 : 1;
      ++interfaces;
      passed += runner.outcomes.size() - bad;
      failed += bad;
      if (runner.outcomes.size() != r.operations) {
        std::printf("%s: %zu of %u operations were called\n", r.iface.c_str(), runner.outcomes.size(), r.operations);
        ++failed;
      }
      std::printf("%-32s %3zu passed, %u failed\n", r.iface.c_str(), runner.outcomes.size() - bad, bad);
      for (const auto& o : runner.outcomes) {
        if (!o.why.empty()) {
          std::printf("  FAIL %s: %s\n", o.op.c_str(), o.why.c_str());
        } else if (verbose) {
          std::printf("  ok   %s\n", o.op.c_str());
        }
      }
    }
    CORBA::ULong received = zw::control->Received();
    std::printf("wire: %u interfaces, %u operations passed, %u failed (%u rounds of values); the mirror recorded %u calls\n",
                interfaces, passed, failed, rounds, static_cast<unsigned>(received));
    zw::mirrors.clear();
    zw::control->Shutdown();
  } catch (const CORBA::Exception& e) {
    std::fprintf(stderr, "zp-wire-driver: %s\n", e._name());
    status = 1;
    if (pid > 0) kill(pid, SIGTERM);
  }
  CORBA::release(zw::control);
  if (pid > 0) waitpid(pid, nullptr, 0);
  if (zw::skew) {
    // Self-check: with every value shifted, most calls must be caught. Some cannot be:
    // a void operation without parameters, or one whose only value is a reference (nil
    // or not) or an empty sequence, may match by chance.
    unsigned total = passed + failed;
    bool caught = total != 0 && failed * 4 >= total * 3;
    std::printf("wire self-check: %u of %u calls caught with shifted values (%s)\n", failed, total,
                caught ? "enough" : "too few: the checks are not working");
    return status == 0 && caught ? 0 : 1;
  }
  if (failed != 0 || interfaces == 0) status = 1;
  return status;
}
