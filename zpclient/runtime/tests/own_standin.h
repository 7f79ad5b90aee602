// A stand-in server of a test's own, started from the binary named by ZP_STANDIN_SERVER
// (a compile definition) and bound in the site's naming service under its own name, so a
// test that makes it misbehave, or that must not hear other tests' events, disturbs nothing.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "zp_site.h"

// Asks a child to stop (SIGTERM), gives it 3 s, then kills it; reaps it either way.
inline void StopChild(pid_t pid) {
  kill(pid, SIGTERM);
  for (int i = 0; i < 300; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

class OwnStandin {
 public:
  OwnStandin(const std::string& name, std::vector<std::string> extra) : name_(name) {
#ifdef ZP_STANDIN_SERVER
    dir_ = zptest::ReadSite()["ZP_SITE_DIR"] + "/own-" + name + "-" + std::to_string(getpid());
    std::string ready = dir_ + ".ready";
    record_ = dir_ + ".record";
    std::vector<std::string> args = {ZP_STANDIN_SERVER, "-ORBInitRef",
                                     "NameService=" + zptest::ReadSite()["ZP_SITE_NAMING_CORBALOC"],
                                     "-ORBendPoint", "giop:tcp:127.0.0.1:", "--name", name,
                                     "--ready-file", ready, "--record", record_,
                                     "--scratch", zptest::ReadSite()["ZP_SITE_SCRATCH"]};
    args.insert(args.end(), extra.begin(), extra.end());
    pid_ = fork();
    if (pid_ == 0) {
      // A test that dies (or a stopped stand-in it never got to continue) leaves no
      // process behind: SIGKILL reaches a stopped process too.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    for (int i = 0; i < 1000 && access(ready.c_str(), F_OK) != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ready_ = access(ready.c_str(), F_OK) == 0;
#else
    (void)extra;
#endif
  }
  ~OwnStandin() {
    if (pid_ <= 0) return;
    // Asked to stop, the stand-in removes its binding, so no dead binding is left for the
    // naming tree of other tests; one that does not stop in time is killed.
    StopChild(pid_);
  }
  bool ready() const { return ready_; }
  pid_t pid() const { return pid_; }
  const std::string& name() const { return name_; }
  std::string record() const {
    std::ifstream in(record_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  std::string name_, dir_, record_;
  pid_t pid_ = -1;
  bool ready_ = false;
};
