// Callbacks are taken only from the host of the server they were subscribed with. A
// network namespace made by the test plays another host: its event must be refused,
// while the same event from this machine is taken.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>

#include "ZP_CommandServer.hh"
#include "own_standin.h"
#include "zp_event.h"
#include "zp_site.h"
#include "zp_runtime.h"

namespace {

int Shell(const std::string& command) {
  int status = std::system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A namespace with one veth link to this one: 10.211.N.1 here, 10.211.N.2 there.
class OtherHost {
 public:
  OtherHost() {
    int n = getpid() % 250 + 1;
    name_ = "zppeer" + std::to_string(getpid());
    hostVeth_ = "zpv" + std::to_string(getpid()) + "h";
    here_ = "10.211." + std::to_string(n) + ".1";
    there_ = "10.211." + std::to_string(n) + ".2";
    std::string nsVeth = "zpv" + std::to_string(getpid()) + "n";
    ok_ = Shell("ip netns add " + name_) == 0 &&
          Shell("ip link add " + hostVeth_ + " type veth peer name " + nsVeth) == 0 &&
          Shell("ip link set " + nsVeth + " netns " + name_) == 0 &&
          Shell("ip addr add " + here_ + "/24 dev " + hostVeth_) == 0 &&
          Shell("ip link set " + hostVeth_ + " up") == 0 &&
          Shell("ip netns exec " + name_ + " ip addr add " + there_ + "/24 dev " + nsVeth) == 0 &&
          Shell("ip netns exec " + name_ + " ip link set " + nsVeth + " up") == 0 &&
          Shell("ip netns exec " + name_ + " ip link set lo up") == 0;
  }
  ~OtherHost() {
    Shell("ip link del " + hostVeth_);
    Shell("ip netns del " + name_);
  }
  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  const std::string& here() const { return here_; }

 private:
  std::string name_, hostVeth_, here_, there_;
  bool ok_ = false;
};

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

  std::string sender = std::string(CALLBACK_SENDER) + " " + ior.in();
  ASSERT_EQ(Shell("ip netns exec " + other.name() + " " + sender), 0);
  PumpFor(500);
  EXPECT_EQ(completions, 0) << "an event from another host was taken";

  ASSERT_EQ(Shell(sender), 0);
  PumpUntil([] { return completions > 0; }, 5000);
  PumpFor(100);
  EXPECT_EQ(completions, 1) << "the same event from this machine was not taken";
}

}  // namespace
