// A servant of ours for tests, served by a child process (our broker on the serving side,
// driven by ORB::run as a server program would) or by a thread of the test.
#pragma once

#include "CORBA.h"
#include "giop_peer.h"

#include <atomic>
#include <csignal>
#include <functional>
#include <future>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace zp_test {

using namespace CORBA;

class EchoServant : public PortableServer::ServantBase {
 public:
  explicit EchoServant(ORB_ptr orb) : orb_(orb) {}
  const char* _it_primary_interface() const override { return "IDL:Test/Echo:1.0"; }
  bool _dispatch(const char* op, IT_ServerRequest& r) override {
    std::string o = op;
    if (o == "twice") {
      r.reply().write_long(r.arguments().read_long() * 2);
    } else if (o == "note") {
      notes_.push_back(r.arguments().read_long());
    } else if (o == "notes") {
      r.reply().write_ulong(ULong(notes_.size()));
      for (Long n : notes_) r.reply().write_long(n);
    } else if (o == "peer") {
      r.reply().write_string(r.peer_host());
      r.reply().write_boolean(std::string(orb_->it_request_peer_host()) == r.peer_host() &&
                              orb_->it_request_peer_port() == r.peer_port());
    } else if (o == "fail") {
      throw NO_PERMISSION(7, COMPLETED_YES);
    } else if (o == "call_me_back") {
      Object_var cb = r.arguments().read_Object();
      Boolean isa = cb->_is_a("IDL:Test/Callback:1.0");
      for (Long i = 1; i <= 2; ++i) {
        LongCall n(i);
        cb->_it_invoke("notify", false, n);
      }
      r.reply().write_boolean(isa);
    } else if (o == "big") {
      // n octets, for a peer that asks for much and reads nothing.
      ULong n = r.arguments().read_ulong();
      std::vector<Octet> data(n, 0x5a);
      r.reply().write_ulong(n);
      r.reply().write_octet_array(data.data(), n);
    } else if (o == "stop") {
      orb_->shutdown(false);
    } else {
      return false;
    }
    return true;
  }

 private:
  ORB_ptr orb_;
  std::vector<Long> notes_;
};

// Runs an ORB with one EchoServant in a child process; its reference comes back on a pipe.
class ServerProcess {
 public:
  // setup, run in the child once its broker is made, may change the broker's settings.
  explicit ServerProcess(const std::function<void(ORB_ptr)>& setup = {}) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      alarm(60);  // never outlive a failed test run
      char arg0[] = "server", opt[] = "-ORBListenEndpoint", ep[] = "127.0.0.1:0";
      char* argv[] = {arg0, opt, ep, nullptr};
      int argc = 3;
      ORB_var orb = ORB_init(argc, argv, "server");
      if (setup) setup(orb);
      Object_var root_obj = orb->resolve_initial_references("RootPOA");
      PortableServer::POA_var root = PortableServer::POA::_narrow(root_obj);
      PortableServer::POAManager_var mgr = root->the_POAManager();
      PolicyList pl;
      pl.length(1);
      pl[0] = root->create_thread_policy(PortableServer::SINGLE_THREAD_MODEL);
      PortableServer::POA_var poa = root->create_POA("zp_client", mgr, pl);
      mgr->activate();
      EchoServant servant(orb);
      PortableServer::ObjectId_var id = poa->activate_object(&servant);
      Object_var ref = poa->id_to_reference(id.in());
      String_var s = orb->object_to_string(ref);
      std::string line = std::string(s.in()) + "\n";
      (void)!write(fds[1], line.data(), line.size());
      ::close(fds[1]);
      orb->run();
      poa->deactivate_object(id.in());
      orb->destroy();
      _exit(0);
    }
    ::close(fds[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) ior_.append(buf, size_t(n));
    ::close(fds[0]);
    while (!ior_.empty() && ior_.back() == '\n') ior_.pop_back();
  }
  ~ServerProcess() {
    if (pid_ > 0) {
      int status = 0;
      for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; ++i) usleep(20000);
      if (waitpid(pid_, &status, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
    }
  }
  const std::string& ior() const { return ior_; }

 private:
  pid_t pid_ = -1;
  std::string ior_;
};

// Starts a broker with the given id and options.
inline ORB_ptr start_orb(const char* id, std::vector<std::string> options = {}) {
  std::vector<std::string> args = {"test"};
  args.insert(args.end(), options.begin(), options.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int argc = static_cast<int>(args.size());
  return ORB_init(argc, argv.data(), id);
}

// Our broker serving one EchoServant on a thread of its own, the way a worker would, one
// request at a time. Each one in a process needs a broker id of its own.
class ServantThread {
 public:
  explicit ServantThread(const std::string& host = "127.0.0.1", const std::string& orb_id = "servant-thread") {
    std::promise<std::string> ready;
    auto got = ready.get_future();
    thread_ = std::thread([this, host, orb_id, &ready] { serve(host, orb_id, ready); });
    ior_ = got.get();
  }
  ~ServantThread() {
    stop_ = true;
    thread_.join();
  }
  const std::string& ior() const { return ior_; }

 private:
  void serve(const std::string& host, const std::string& orb_id, std::promise<std::string>& ready) {
    ORB_var orb;
    try {
      orb = start_orb(orb_id.c_str(), {"-ORBListenEndpoint", host + ":0"});
    } catch (...) {
      ready.set_exception(std::current_exception());
      return;
    }
    Object_var root_obj = orb->resolve_initial_references("RootPOA");
    PortableServer::POA_var root = PortableServer::POA::_narrow(root_obj);
    PortableServer::POAManager_var mgr = root->the_POAManager();
    mgr->activate();
    EchoServant servant(orb);
    PortableServer::ObjectId_var id = root->activate_object(&servant);
    Object_var ref = root->id_to_reference(id.in());
    String_var s = orb->object_to_string(ref);
    ready.set_value(s.in());
    while (!stop_) orb->perform_work();
    root->deactivate_object(id.in());
    orb->destroy();
  }

  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::string ior_;
};

}  // namespace zp_test
