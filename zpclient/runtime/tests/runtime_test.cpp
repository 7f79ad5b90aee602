// The client runtime against the loopback site: a real naming service and stand-in
// servers built on another ORB. Tests that need a server to misbehave start their own
// stand-in under a name of their own, so they never disturb each other.
//
// ZP_Disconnect ends connecting for the whole process, so the test that disconnects
// comes last; ctest runs every test in a process of its own anyway.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "CosNaming.hh"
#include "capture_out.h"
#include "own_standin.h"
#include "zp_command_wait.h"
#include "zp_site.h"
#include "zp_runtime.h"

namespace {

std::map<std::string, std::string>& Site() {
  static std::map<std::string, std::string> site = zptest::ReadSite();
  return site;
}


class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Site().count("ZP_SITE_STANDIN_NAME")) GTEST_SKIP() << "the site has no stand-in server";
    words_ = {"/opt/tools/zp_client_runtime_test", "-ORBInitRef",
              "NameService=" + Site()["ZP_SITE_NAMING_CORBALOC"]};
    for (auto& w : words_) argv_.push_back(w.data());
    argv_.push_back(nullptr);
  }
  ZP_Server_ptr Connect(const char* server, std::string* lines = nullptr) {
    CaptureOut out;
    ZP_Server_ptr s = ZP_Connect(static_cast<int>(words_.size()), argv_.data(), "127.0.0.1", server);
    if (lines) *lines = out.text();
    return s;
  }
  std::vector<std::string> words_;
  std::vector<char*> argv_;
};

TEST_F(RuntimeTest, ConnectFindsTheServerAndGivesItTheProgramName) {
  OwnStandin standin("connect-" + std::to_string(getpid()), {});
  ASSERT_TRUE(standin.ready());
  std::string lines;
  ZP_Server_var server = Connect(standin.name().c_str(), &lines);
  ASSERT_FALSE(CORBA::is_nil(server)) << lines;
  EXPECT_EQ(lines, "");
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  EXPECT_NE(standin.record().find(std::string("SetProgramName zp_client_runtime_test ") + host),
            std::string::npos)
      << standin.record();
}

TEST_F(RuntimeTest, ConnectFailuresWriteTheirLine) {
  std::string lines;
  ZP_Server_var missing = Connect("NoSuchServer", &lines);
  EXPECT_TRUE(CORBA::is_nil(missing));
  EXPECT_EQ(lines, "Server not found in naming context\n");

  OwnStandin notServer("notserver-" + std::to_string(getpid()), {"--bind-non-server"});
  ASSERT_TRUE(notServer.ready());
  ZP_Server_var wrong = Connect(notServer.name().c_str(), &lines);
  EXPECT_TRUE(CORBA::is_nil(wrong));
  EXPECT_EQ(lines, "Could not narrow to ZP_Server!!\n");

  // A name that would reach into another context if it were not escaped.
  ZP_Server_var escaped = Connect(("x/../" + Site()["ZP_SITE_STANDIN_NAME"]).c_str(), &lines);
  EXPECT_TRUE(CORBA::is_nil(escaped));
}

TEST_F(RuntimeTest, ADottedServerNameIsAnIdAndAKind) {
  OwnStandin standin("dotted-" + std::to_string(getpid()), {});
  ASSERT_TRUE(standin.ready());
  // The same server bound once more the way sites bind such names: id "<name>-alias",
  // kind "vx".
  int argc = 1;
  char* argv[] = {words_[0].data(), nullptr};
  CORBA::ORB_var orb = CORBA::ORB_init(argc, argv, "zp-runtime-test-naming");
  CORBA::Object_var obj = orb->string_to_object(Site()["ZP_SITE_NAMING_CORBALOC"].c_str());
  CosNaming::NamingContextExt_var root = CosNaming::NamingContextExt::_narrow(obj);
  ASSERT_FALSE(CORBA::is_nil(root));
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  std::string context = std::string(host).substr(0, std::string(host).find('.'));
  for (auto& c : context) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  CORBA::Object_var bound = root->resolve_str(("kor/varnex4/" + context + "/" + standin.name()).c_str());
  CosNaming::Name alias;
  alias.length(4);
  alias[0].id = "kor";
  alias[1].id = "varnex4";
  alias[2].id = context.c_str();
  alias[3].id = (standin.name() + "-alias").c_str();
  alias[3].kind = "vx";
  root->rebind(alias, bound);

  std::string lines;
  ZP_Server_var dotted = Connect((standin.name() + "-alias.vx").c_str(), &lines);
  EXPECT_FALSE(CORBA::is_nil(dotted)) << lines;
  ZP_Server_var idOnly = Connect((standin.name() + "-alias").c_str(), &lines);
  EXPECT_TRUE(CORBA::is_nil(idOnly));
  EXPECT_EQ(lines, "Server not found in naming context\n");
  root->unbind(alias);
  orb->destroy();
}

TEST_F(RuntimeTest, NoServerNameAnywhere) {
  unsetenv("ZP_SERVER_NAME");
  std::string lines;
  ZP_Server_var none = Connect(nullptr, &lines);
  EXPECT_TRUE(CORBA::is_nil(none));
  EXPECT_EQ(lines, "ZP_Connect called with invalid server name\n");
}

TEST_F(RuntimeTest, EmptyArgumentVector) {
  // No words at all: the broker options come from the environment instead.
  setenv("ZP_ORB_INITREF", ("NameService=" + Site()["ZP_SITE_NAMING_CORBALOC"]).c_str(), 1);
  char* none[] = {nullptr};
  CaptureOut out;
  ZP_Server_var server = ZP_Connect(0, none, "127.0.0.1", Site()["ZP_SITE_STANDIN_NAME"].c_str());
  EXPECT_FALSE(CORBA::is_nil(server)) << out.text();
}

class CommandTest : public RuntimeTest {
 protected:
  struct Session {
    ZP_Server_var server;
    ZP_CommandServer_var commands;
  };
  Session Open(const OwnStandin& standin) {
    Session s;
    s.server = Connect(standin.name().c_str());
    if (!CORBA::is_nil(s.server)) s.commands = s.server->GetCommandServer();
    return s;
  }
};

TEST_F(CommandTest, CompletionStatusDecidesTheResult) {
  OwnStandin standin("commands-" + std::to_string(getpid()), {});
  ASSERT_TRUE(standin.ready());
  Session s = Open(standin);
  ASSERT_FALSE(CORBA::is_nil(s.commands));
  ZP_CommandWait wait(s.commands.in());
  EXPECT_EQ(wait.SendCommand("$$$$; / TA QJ", 2, nullptr), 0);
  EXPECT_EQ(wait.SendCommand("#STATUS 7", 2, nullptr), ZP_RESULT_COMMAND_FAILED);
  // A status that cannot be read as an unsigned short is no success.
  EXPECT_EQ(wait.SendCommand("#BADSTATUS", 2, nullptr), ZP_RESULT_COMMAND_FAILED);
  EXPECT_EQ(wait.SendCommand("#EVENTS", 2, nullptr), 0);
  EXPECT_EQ(wait.informationCodes(), std::vector<long>{11});
  EXPECT_EQ(wait.warningCodes(), std::vector<long>{12});
  EXPECT_EQ(wait.errorCodes(), std::vector<long>{13});
  // Mode 1 collects the printed lines instead.
  EXPECT_EQ(wait.SendCommand("/ MA TAV", 1, nullptr), 0);
  ASSERT_FALSE(wait.listLines().empty());
  EXPECT_EQ(wait.listLines().front(), "DataMgmt.Host:");
  EXPECT_TRUE(wait.errorCodes().empty());
}

TEST_F(CommandTest, EventsAreHandledInSequenceOrder) {
  // The server sends each command's last event first (4, 1, 2, 3): the completion must
  // wait until the events before it have been handled.
  OwnStandin standin("shuffled-" + std::to_string(getpid()), {"--shuffle-events"});
  ASSERT_TRUE(standin.ready());
  Session s = Open(standin);
  ASSERT_FALSE(CORBA::is_nil(s.commands));
  ZP_CommandWait wait(s.commands.in());
  EXPECT_EQ(wait.SendCommand("#EVENTS", 2, nullptr), 0);
  EXPECT_EQ(wait.informationCodes().size() + wait.warningCodes().size() + wait.errorCodes().size(),
            3u);
}

TEST_F(CommandTest, ServerExitEndsTheWait) {
  OwnStandin standin("exiting-" + std::to_string(getpid()), {});
  ASSERT_TRUE(standin.ready());
  Session s = Open(standin);
  ASSERT_FALSE(CORBA::is_nil(s.commands));
  ZP_CommandWait wait(s.commands.in());
  EXPECT_EQ(wait.SendCommand("$$$$; / F E N", 2, nullptr), ZP_RESULT_SERVER_EXITING);
}

TEST_F(CommandTest, ServerDyingMidCommandLeavesNoRegistration) {
  OwnStandin standin("dying-" + std::to_string(getpid()), {"--die-on-command", "#DIE"});
  ASSERT_TRUE(standin.ready());
  Session s = Open(standin);
  ASSERT_FALSE(CORBA::is_nil(s.commands));
  ZP_CommandWait wait(s.commands.in());
  EXPECT_EQ(wait.SendCommand("#DIE", 2, nullptr), ZP_RESULT_SYSTEM_EXCEPTION);
  EXPECT_EQ(wait.registrationCount(), 0u);
}

TEST_F(CommandTest, CommandCompletesWhileTheCallbackListenerIsFlooded) {
  OwnStandin standin("flooded-" + std::to_string(getpid()), {});
  ASSERT_TRUE(standin.ready());
  Session s = Open(standin);
  ASSERT_FALSE(CORBA::is_nil(s.commands));
  int argc = 0;
  CORBA::ORB_var callbacks = CORBA::ORB_init(argc, nullptr, "");
  const CORBA::UShort port = callbacks->it_listen_port();
  // Far more idle connections than the listener keeps, from this host (the server's own),
  // reopened as soon as the listener lets one go, from before the server's first event
  // until the last command is done.
  std::atomic<bool> stop{false};
  std::atomic<int> opened{0};
  std::thread flood([&] {
    std::vector<int> fds;
    while (!stop) {
      std::erase_if(fds, [](int fd) {
        char c;
        ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
        ::close(fd);  // let go by the listener
        return true;
      });
      while (fds.size() < 300 && !stop) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
          ::close(fd);
          break;
        }
        fds.push_back(fd);
        ++opened;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (int fd : fds) ::close(fd);
  });
  while (opened < 300) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ZP_CommandWait wait(s.commands.in());
  for (int i = 0; i < 5; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(wait.SendCommand("#EVENTS", 2, nullptr), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  }
  stop = true;
  flood.join();
}

// Last: after it no connect can succeed in this process.
TEST_F(RuntimeTest, DisconnectEndsConnectingForGood) {
  OwnStandin standin("disconnect-" + std::to_string(getpid()), {});
  ASSERT_TRUE(standin.ready());
  ZP_Server_var server = Connect(standin.name().c_str());
  ASSERT_FALSE(CORBA::is_nil(server));
  EXPECT_EQ(ZP_Disconnect(server.in()), 0);
  std::string lines;
  ZP_Server_var again = Connect(standin.name().c_str(), &lines);
  EXPECT_TRUE(CORBA::is_nil(again));
  EXPECT_EQ(lines, "You cannot call ZP_Connect after calling ZP_Disconnect\n");
}

}  // namespace
