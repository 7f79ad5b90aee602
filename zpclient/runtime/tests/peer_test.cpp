// Callbacks are taken only from the hosts of the server they were subscribed with, and
// from those the administrator lists in ZP_CALLBACK_PEERS. Network namespaces made by the
// test play other hosts: one whose event must be refused, while the same event from this
// machine is taken; and a multi-homed server host that calls back from a secondary
// address its references do not name.
//
// The runtime keeps the broker options and the listen address of its first connect, so
// each test needs a process of its own; ctest runs every test so.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "ZP_CommandServer.hh"
#include "capture_out.h"
#include "own_standin.h"
#include "zp_command_wait.h"
#include "zp_event.h"
#include "zp_site.h"
#include "zp_runtime.h"

namespace {

int Shell(const std::string& command) {
  int status = std::system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A namespace with one veth link to this one: 10.211.N.1 here, 10.211.N.2 there. With a
// secondary address, the namespace also holds 10.211.N.3 and takes it as the source of
// every connection it opens to us: a multi-homed host whose outgoing address is not the
// one it advertises.
class OtherHost {
 public:
  explicit OtherHost(bool secondary = false) {
    int n = getpid() % 250 + 1;
    name_ = "zppeer" + std::to_string(getpid());
    hostVeth_ = "zpv" + std::to_string(getpid()) + "h";
    here_ = "10.211." + std::to_string(n) + ".1";
    there_ = "10.211." + std::to_string(n) + ".2";
    secondary_ = "10.211." + std::to_string(n) + ".3";
    std::string nsVeth = "zpv" + std::to_string(getpid()) + "n";
    std::string in = "ip netns exec " + name_ + " ";
    ok_ = Shell("ip netns add " + name_) == 0 &&
          Shell("ip link add " + hostVeth_ + " type veth peer name " + nsVeth) == 0 &&
          Shell("ip link set " + nsVeth + " netns " + name_) == 0 &&
          Shell("ip addr add " + here_ + "/24 dev " + hostVeth_) == 0 &&
          Shell("ip link set " + hostVeth_ + " up") == 0 &&
          Shell(in + "ip addr add " + there_ + "/24 dev " + nsVeth) == 0 &&
          Shell(in + "ip link set " + nsVeth + " up") == 0 && Shell(in + "ip link set lo up") == 0;
    if (ok_ && secondary) {
      std::string subnet = "10.211." + std::to_string(n) + ".0/24";
      ok_ = Shell(in + "ip addr add " + secondary_ + "/24 dev " + nsVeth) == 0 &&
            Shell(in + "ip route replace " + subnet + " dev " + nsVeth + " src " + secondary_) == 0;
    }
  }
  ~OtherHost() {
    Shell("ip link del " + hostVeth_);
    Shell("ip netns del " + name_);
  }
  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  const std::string& here() const { return here_; }
  const std::string& there() const { return there_; }
  const std::string& secondary() const { return secondary_; }

 private:
  std::string name_, hostVeth_, here_, there_, secondary_;
  bool ok_ = false;
};

// A child process, stopped (SIGTERM, then SIGKILL) when the object goes.
class Child {
 public:
  explicit Child(std::vector<std::string> args) {
    pid_ = fork();
    if (pid_ == 0) {
      int null = open("/dev/null", O_RDWR);
      dup2(null, 1);
      dup2(null, 2);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());
      _exit(127);
    }
  }
  ~Child() {
    if (pid_ > 0) StopChild(pid_);
  }
  bool running() { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = -1;
};

bool Accepts(const std::string& host, unsigned short port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  inet_pton(AF_INET, host.c_str(), &address.sin_addr);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

unsigned short FreePort(const std::string& host) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  inet_pton(AF_INET, host.c_str(), &address.sin_addr);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

int completions = 0;
void CountCompletion(ZP_Base_ptr, void* count, const ZP_EventData&) { ++*static_cast<int*>(count); }

template <class Done> void PumpUntil(Done done, int ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done() && std::chrono::steady_clock::now() < until) {
    while (ZP_GetCallbackORB()->work_pending()) ZP_GetCallbackORB()->perform_work();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void PumpFor(int ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until) {
    while (ZP_GetCallbackORB()->work_pending()) ZP_GetCallbackORB()->perform_work();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TEST(CallbackPeers, OnlyTheServersHostIsHeard) {
  auto site = zptest::ReadSite();
  if (!site.count("ZP_SITE_STANDIN_NAME")) GTEST_SKIP() << "the site has no stand-in server";
  if (geteuid() != 0) GTEST_SKIP() << "making a network namespace needs root";
  OtherHost other;
  if (!other.ok()) GTEST_SKIP() << "network namespaces are not available here";

  // Our callback broker listens on the address the other host can reach.
  setenv("ZP_ORB_LISTEN", (other.here() + ":0").c_str(), 1);
  std::vector<std::string> words = {"peer_test", "-ORBInitRef",
                                    "NameService=" + site["ZP_SITE_NAMING_CORBALOC"]};
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  // A server of our own: the site's shared one would also send us other tests' events.
  OwnStandin standin("peers-" + std::to_string(getpid()), {});
  ASSERT_TRUE(standin.ready());
  ZP_Server_var server = ZP_Connect(3, argv.data(), "127.0.0.1", standin.name().c_str());
  ASSERT_FALSE(CORBA::is_nil(server));
  ZP_CommandServer_var commands = server->GetCommandServer();
  ZP_Event event(commands.in());
  ASSERT_EQ(event.Register(ZPE_CommandCompleted, CountCompletion, &completions, true), 0);
  ZP_CallbackInterface_var self = event.servant()->GetReference();
  CORBA::String_var ior = ZP_GetCallbackORB()->object_to_string(self.in());

  std::string sender = std::string(EVENT_SCRIPT) + " " + ior.in() + " done:1";
  ASSERT_EQ(Shell("ip netns exec " + other.name() + " " + sender), 0);
  PumpFor(500);
  EXPECT_EQ(completions, 0) << "an event from another host was taken";

  ASSERT_EQ(Shell(sender), 0);
  PumpUntil([] { return completions > 0; }, 5000);
  PumpFor(100);
  EXPECT_EQ(completions, 1) << "the same event from this machine was not taken";
}

// A stand-in server in the multi-homed namespace: it advertises the namespace's first
// address (and, with `publishSecondary`, the secondary one as well) and calls back from
// the secondary one. Its naming service is one of the test's own on this side of the
// link, where both the server and the client reach it.
class MultiHomedServer : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef ZP_STANDIN_SERVER
    GTEST_SKIP() << "no stand-in server was built";
#endif
    if (geteuid() != 0) GTEST_SKIP() << "making a network namespace needs root";
    host_ = std::make_unique<OtherHost>(true);
    if (!host_->ok()) GTEST_SKIP() << "network namespaces are not available here";
    char dir[] = "/tmp/zp-peers-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    unsigned short port = FreePort(host_->here());
    naming_ = std::make_unique<Child>(std::vector<std::string>{
        "omniNames", "-start", std::to_string(port), "-always", "-datadir", dir_, "-ORBendPoint",
        "giop:tcp:" + host_->here() + ":" + std::to_string(port)});
    for (int i = 0; i < 1000 && !Accepts(host_->here(), port); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(Accepts(host_->here(), port)) << "the naming service did not start";
    corbaloc_ = "corbaloc::" + host_->here() + ":" + std::to_string(port) + "/NameService";
    // Our callback listener on the address the namespace reaches.
    setenv("ZP_ORB_LISTEN", (host_->here() + ":0").c_str(), 1);
    unsetenv(zpclient::kCallbackPeersVariable);
  }
  void TearDown() override {
    servers_.clear();
    naming_.reset();
    host_.reset();
    if (!dir_.empty()) std::system(("rm -rf " + dir_).c_str());
  }

  // Starts a stand-in in the namespace under `name`; false when it did not come up.
  bool StartServer(const std::string& name, bool publishSecondary) {
#ifdef ZP_STANDIN_SERVER
    std::string ready = dir_ + "/" + name + ".ready";
    std::vector<std::string> args = {"ip", "netns", "exec", host_->name(), ZP_STANDIN_SERVER,
                                     "-ORBInitRef", "NameService=" + corbaloc_,
                                     "-ORBendPoint", "giop:tcp:" + host_->there() + ":"};
    if (publishSecondary) {
      args.insert(args.end(), {"-ORBendPoint", "giop:tcp:" + host_->secondary() + ":",
                               "-ORBendPointPublish", "all(addr)"});
    }
    args.insert(args.end(), {"--name", name, "--ready-file", ready, "--scratch", "/tmp"});
    servers_.push_back(std::make_unique<Child>(args));
    for (int i = 0; i < 1000 && access(ready.c_str(), F_OK) != 0 && servers_.back()->running(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return access(ready.c_str(), F_OK) == 0;
#else
    (void)name;
    (void)publishSecondary;
    return false;
#endif
  }

  ZP_Server_ptr Connect(const std::string& name, std::string* lines) {
    std::vector<std::string> words = {"peer_test", "-ORBInitRef", "NameService=" + corbaloc_};
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    CaptureOut out;
    ZP_Server_ptr server = ZP_Connect(static_cast<int>(words.size()), argv.data(), "127.0.0.1", name.c_str());
    *lines = out.text();
    return server;
  }

  // Sends a command through a command waiter; a waiter that hears nothing would wait for
  // good, so a watchdog ends the test process after a generous bound.
  long SendCommandWithin(ZP_CommandServer_ptr commands, int seconds) {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::thread watchdog([&] {
      std::unique_lock<std::mutex> lock(mutex);
      if (!done.wait_for(lock, std::chrono::seconds(seconds), [&] { return finished; })) {
        std::fprintf(stderr, "the command did not complete within %d s: its events were not taken\n", seconds);
        std::_Exit(1);
      }
    });
    ZP_CommandWait wait(commands);
    long result = wait.SendCommand("$$$$; / TA QJ", ZP_CommandWait::CollectErrors, nullptr);
    {
      std::lock_guard<std::mutex> lock(mutex);
      finished = true;
    }
    done.notify_all();
    watchdog.join();
    return result;
  }

  std::unique_ptr<OtherHost> host_;
  std::string dir_, corbaloc_;
  std::unique_ptr<Child> naming_;
  std::vector<std::unique_ptr<Child>> servers_;
};

TEST_F(MultiHomedServer, SecondaryAddressIsRefusedWithOneLinePerCommand) {
  const std::string name = "multihomed-" + std::to_string(getpid());
  ASSERT_TRUE(StartServer(name, false));
  std::string lines;
  ZP_Server_var server = Connect(name, &lines);
  ASSERT_FALSE(CORBA::is_nil(server)) << lines;
  ZP_CommandServer_var commands = server->GetCommandServer();
  ASSERT_FALSE(CORBA::is_nil(commands));

  // The waiter would wait for good here, so the command goes out by hand and the test
  // pumps for a while.
  int completed = 0;
  ZP_Event event(commands.in());
  CaptureOut out;
  ASSERT_EQ(event.Register(ZPE_CommandCompleted, CountCompletion, &completed, true), 0);
  commands->SendCommand("$$$$; / TA QJ");
  commands->SendCommand("$$$$; / TA QJ");
  PumpFor(1500);
  EXPECT_EQ(completed, 0) << "an event from an address the server does not advertise was taken";
  const std::string refused = "Refused an event callback from " + host_->secondary() + ",";
  EXPECT_EQ(Count(out.text(), refused), 1u) << out.text();
  EXPECT_NE(out.text().find(zpclient::kCallbackPeersVariable), std::string::npos) << out.text();

  // The next command (a new subscription) says it again, once.
  ASSERT_EQ(event.Register(ZPE_ServerExiting, CountCompletion, &completed, true), 0);
  commands->SendCommand("$$$$; / TA QJ");
  PumpFor(1500);
  EXPECT_EQ(completed, 0);
  EXPECT_EQ(Count(out.text(), refused), 2u) << out.text();
}

TEST_F(MultiHomedServer, SecondaryAddressListedInTheSettingIsTaken) {
  const std::string name = "multihomed-" + std::to_string(getpid());
  ASSERT_TRUE(StartServer(name, false));
  setenv(zpclient::kCallbackPeersVariable, ("10.0.0.99, " + host_->secondary()).c_str(), 1);
  std::string lines;
  ZP_Server_var server = Connect(name, &lines);
  ASSERT_FALSE(CORBA::is_nil(server)) << lines;
  EXPECT_EQ(lines, "");
  ZP_CommandServer_var commands = server->GetCommandServer();
  ASSERT_FALSE(CORBA::is_nil(commands));
  CaptureOut out;
  EXPECT_EQ(SendCommandWithin(commands.in(), 30), 0);
  EXPECT_EQ(out.text().find("Refused"), std::string::npos) << out.text();
}

TEST_F(MultiHomedServer, SecondaryAddressTheServerPublishesIsTaken) {
  const std::string name = "multihomed-" + std::to_string(getpid());
  ASSERT_TRUE(StartServer(name, true));
  std::string lines;
  ZP_Server_var server = Connect(name, &lines);
  ASSERT_FALSE(CORBA::is_nil(server)) << lines;
  ZP_CommandServer_var commands = server->GetCommandServer();
  ASSERT_FALSE(CORBA::is_nil(commands));
  CaptureOut out;
  EXPECT_EQ(SendCommandWithin(commands.in(), 30), 0);
  EXPECT_EQ(out.text().find("Refused"), std::string::npos) << out.text();
}

}  // namespace
