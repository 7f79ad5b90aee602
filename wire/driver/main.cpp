// The wire suite's driver: calls every operation of every API interface through our
// proxies on the mirror server's objects, and reports per interface what passed and what
// failed and why. Exits non-zero on any mismatch.
//
//   zp-wire-driver --server <mirror executable> [--only <interface>]... [--rounds N] [--verbose]
// Every operation is called in N rounds (default 4), each with other values.
//   zp-wire-driver --connect <IOR of a running mirror's control> ...   (debugging)
// --skew shifts every value the driver sends and expects: a self-check that the mirror and
// the driver do catch mismatches (it passes when at least three quarters are caught).
// Without it, the edge values follow the operations: every enum in an any, enumerators
// outside their enum and unions whose discriminator selects no branch, both ways.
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
#include <functional>
#include <map>
#include <memory>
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

// ---- edge values ----

namespace {

std::map<std::string, std::function<std::string()>>& edges() {
  static std::map<std::string, std::function<std::string()>> all;
  return all;
}

// What the mirror made of one edge case: its verdict and answer, or the name of the
// exception the call raised.
struct EdgeReply {
  std::string raised;
  std::string verdict;
  CORBA::Any answer;
};

EdgeReply edge_call(const std::string& name, const CORBA::Any& value) {
  EdgeReply r;
  try {
    CORBA::String_var verdict;
    std::unique_ptr<CORBA::Any> answer(control->Edge(name.c_str(), value, verdict.out()));
    r.verdict = verdict.in() ? verdict.in() : "";
    if (answer) r.answer = *answer;
  } catch (const CORBA::Exception& e) {
    r.raised = e._name();
  }
  return r;
}

std::string judged(const EdgeReply& r) {
  if (!r.raised.empty()) return "raised " + r.raised;
  return r.verdict.empty() ? "" : "mirror: " + r.verdict;
}

// A value our broker sends that the peer's may refuse: a MARSHAL, or the mirror's verdict
// that what it received was refused or kept unchanged, is a clean outcome.
std::string refused_or_kept(const EdgeReply& r) {
  if (r.raised == "MARSHAL") return "";
  return judged(r);
}

void add_edge(const char* kind, const char* id, std::function<std::string(const std::string& name)> run) {
  std::string name = edge_name(kind, id);
  edges()[name] = [name, run = std::move(run)] { return run(name); };
}

std::string expect_enum(const EdgeReply& r, const EnumEdgeOps& ops, unsigned long want) {
  if (std::string why = judged(r); !why.empty()) return why;
  unsigned long back = 0;
  if (!ops.extract(r.answer, back)) return "the answer holds no value of the enum";
  return back == want ? "" : "answer " + std::to_string(back) + ", expected " + std::to_string(want);
}

std::string expect_no_branch(const EdgeReply& r, const UnionEdgeOps& ops, unsigned long want) {
  if (std::string why = judged(r); !why.empty()) return why;
  unsigned long d = 0;
  int active = 0;
  if (!ops.decode(r.answer, d, active)) return "the answer holds no value of the union";
  if (d != want) return "answer's discriminator " + std::to_string(d) + ", expected " + std::to_string(want);
  return active == -1 ? "" : "the answer holds a branch";
}

}  // namespace

// An enum goes into an any under its own type code and comes back out of the mirror's
// answer; an enumerator outside the enum is refused or kept on the way there and kept on
// the way back.
void register_enum_edges(const char* id, unsigned long n, EnumEdgeOps ops) {
  add_edge("enum", id, [id, n, ops](const std::string& name) -> std::string {
    CORBA::Any a;
    ops.insert(a, pick(edge_seed("enum", id, false), n));
    if (a.it_type_nc()->kind() != CORBA::tk_enum || std::strcmp(a.it_type_nc()->id(), id) != 0)
      return "the any does not carry the enum's type code";
    return expect_enum(edge_call(name, a), ops, pick(edge_seed("enum", id, true), n));
  });
  add_edge("enum-outside-to", id, [id, n, ops](const std::string& name) {
    CORBA::Any a;
    ops.insert(a, outside_enum(n, edge_seed("enum-outside-to", id, false)));
    return refused_or_kept(edge_call(name, a));
  });
  add_edge("enum-outside-back", id, [id, n, ops](const std::string& name) {
    CORBA::Any a;
    ops.insert(a, 0);
    return expect_enum(edge_call(name, a), ops, outside_enum(n, edge_seed("enum-outside-back", id, true)));
  });
}

// A union whose discriminator selects no branch, both ways: a value of the discriminator's
// type where there is one, and for an enum discriminator one outside the enum.
void register_union_edges(const char* id, bool has_none, unsigned long none, unsigned long enumerators,
                          UnionEdgeOps ops) {
  if (has_none) {
    add_edge("union-none", id, [none, ops](const std::string& name) {
      CORBA::Any a;
      ops.insert(a, UnionMade::by_d, none);
      return expect_no_branch(edge_call(name, a), ops, none);
    });
  }
  if (enumerators == 0) return;
  add_edge("union-outside-to", id, [id, enumerators, ops](const std::string& name) {
    CORBA::Any a;
    ops.insert(a, UnionMade::from_octets, outside_enum(enumerators, edge_seed("union-outside-to", id, false)));
    return refused_or_kept(edge_call(name, a));
  });
  add_edge("union-outside-back", id, [id, enumerators, ops](const std::string& name) {
    CORBA::Any a;
    ops.insert(a, UnionMade::fresh, 0);
    return expect_no_branch(edge_call(name, a), ops,
                            outside_enum(enumerators, edge_seed("union-outside-back", id, true)));
  });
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
    if (!zw::skew) {
      // Edge values, once each; the skew self-check is about the operations' values only.
      zw::control->SetRound(0);
      zw::round = 0;
      unsigned edge_passed = 0, edge_failed = 0;
      for (const auto& [name, run] : zw::edges()) {
        std::string why;
        try {
          why = run();
        } catch (const CORBA::Exception& e) {
          why = std::string("raised ") + e._name();
        } catch (const std::exception& e) {
          why = std::string("raised ") + e.what();
        }
        if (why.empty()) {
          ++edge_passed;
          if (verbose) std::printf("  ok   %s\n", name.c_str());
        } else {
          ++edge_failed;
          std::printf("  FAIL %s: %s\n", name.c_str(), why.c_str());
        }
      }
      std::printf("%-32s %3u passed, %u failed\n", "edge values", edge_passed, edge_failed);
      passed += edge_passed;
      failed += edge_failed;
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
