// The client runtime against the loopback site: a real naming service and stand-in
// servers built on another ORB. Tests that need a server to misbehave start their own
// stand-in under a name of their own, so they never disturb each other.
//
// ZP_Disconnect ends connecting for the whole process until ZP_Reset; a test that
// disconnects resets before it ends, so the tests after it (in a run of the whole program)
// can connect. ctest runs every test in a process of its own anyway.
#include <gtest/gtest.h>

#include "zp_time_scale.h"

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
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "CosNaming.hh"
#include "call_timeout.h"
#include "capture_out.h"
#include "corba/interrupt.h"
#include "own_standin.h"
#include "peer_check.h"
#include "zp_command_wait.h"
#include "zp_site.h"
#include "zp_runtime.h"

namespace {

std::map<std::string, std::string>& Site() {
  static std::map<std::string, std::string> site = zptest::ReadSite();
  return site;
}

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The host context under which the stand-ins bind themselves: this machine's name, first
// label, lower case.
std::string LocalContext() {
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  std::string context = std::string(host).substr(0, std::string(host).find('.'));
  for (auto& c : context) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return context;
}

// The site's naming service through a broker of the test's own.
class SiteNaming {
 public:
  SiteNaming() {
    int argc = 1;
    char name[] = "zp_client_runtime_test";
    char* argv[] = {name, nullptr};
    orb_ = CORBA::ORB_init(argc, argv, "zp-runtime-test-naming");
    CORBA::Object_var obj = orb_->string_to_object(Site()["ZP_SITE_NAMING_CORBALOC"].c_str());
    root_ = CosNaming::NamingContextExt::_narrow(obj);
  }
  ~SiteNaming() {
    root_ = CosNaming::NamingContextExt::_nil();
    orb_->destroy();
  }
  CosNaming::NamingContextExt_ptr root() { return root_.in(); }

 private:
  CORBA::ORB_var orb_;
  CosNaming::NamingContextExt_var root_;
};

// Removes the binding of a stand-in that was killed and so could not remove it itself,
// so that no dead server is left in the naming tree that other tests list.
void Unbind(const std::string& name) {
  SiteNaming naming;
  if (CORBA::is_nil(naming.root())) return;
  try {
    CosNaming::Name_var path = naming.root()->to_name(("kor/varnex4/" + LocalContext() + "/" + name).c_str());
    naming.root()->unbind(path.in());
  } catch (...) {
  }
}

// The runtime's diagnostic lines go to `stream` while this lives.
class DiagnosticsTo {
 public:
  explicit DiagnosticsTo(std::ostream* stream) { ZP_SetDiagnosticStream(stream); }
  ~DiagnosticsTo() { ZP_SetDiagnosticStream(nullptr); }
};

// An environment variable set while this lives, the old value back afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value, 1);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Stops a process and waits until every thread of it has stopped: kill() returns before
// the stop takes hold, and a thread that runs on meanwhile could still answer.
bool Stop(pid_t pid) {
  if (kill(pid, SIGSTOP) != 0) return false;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (int i = 0; i < 200; ++i) {
    bool all = true;
    for (const auto& task : std::filesystem::directory_iterator(tasks)) {
      std::ifstream stat(task.path() / "stat");
      std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      // "pid (name) state ...": the state follows the last parenthesis.
      size_t close = text.rfind(')');
      if (close == std::string::npos || close + 2 >= text.size() || text[close + 2] != 'T') all = false;
    }
    if (all) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Continues a process (that the test stops) when it goes, however the test ends: a test
// never leaves a stopped stand-in behind.
class ContinueAtEnd {
 public:
  explicit ContinueAtEnd(pid_t pid) : pid_(pid) {}
  ~ContinueAtEnd() { kill(pid_, SIGCONT); }

 private:
  pid_t pid_;
};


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
  std::string context = LocalContext();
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

TEST_F(RuntimeTest, DiagnosticLinesGoToTheStreamGiven) {
  std::string out;
  {
    std::ostringstream lines;
    DiagnosticsTo to(&lines);
    ZP_Server_var missing = Connect("NoSuchServer", &out);
    EXPECT_TRUE(CORBA::is_nil(missing));
    EXPECT_EQ(lines.str(), "Server not found in naming context\n");
    EXPECT_EQ(out, "");
  }
  // Back on the standard output.
  ZP_Server_var missing = Connect("NoSuchServer", &out);
  EXPECT_EQ(out, "Server not found in naming context\n");
}

// An owner that lets go of its stream late leaves a newer owner's stream in place.
TEST_F(RuntimeTest, ReleasingAStreamThatWasReplacedKeepsTheNewOne) {
  std::string out;
  std::ostringstream older, newer;
  ZP_SetDiagnosticStream(&older);
  ZP_SetDiagnosticStream(&newer);
  ZP_ReleaseDiagnosticStream(&older);
  ZP_Server_var missing = Connect("NoSuchServer", &out);
  EXPECT_EQ(newer.str(), "Server not found in naming context\n");
  EXPECT_EQ(older.str(), "");
  ZP_ReleaseDiagnosticStream(&newer);
  missing = Connect("NoSuchServer", &out);
  EXPECT_EQ(out, "Server not found in naming context\n");
}

TEST_F(RuntimeTest, CallsOnAStoppedServerEndWithinTheCallBound) {
  ScopedEnv bound(zpclient::kCallTimeoutVariable, "1");
  OwnStandin standin("stopped-" + std::to_string(getpid()), {});
  ASSERT_TRUE(standin.ready());
  ZP_Server_var server = Connect(standin.name().c_str());
  ASSERT_FALSE(CORBA::is_nil(server));
  ZP_CommandServer_var commands = server->GetCommandServer();
  ASSERT_FALSE(CORBA::is_nil(commands));

  ContinueAtEnd continued(standin.pid());
  ASSERT_TRUE(Stop(standin.pid()));
  struct Case {
    const char* what;
    std::function<void()> call;
  } cases[] = {
      {"a call on the server", [&] { ZP_CommandServer_var again = server->GetCommandServer(); }},
      {"a call on a reference the server handed out", [&] { commands->SendCommand("$$$$; / TA QJ"); }},
  };
  for (const Case& c : cases) {
    const auto start = Clock::now();
    std::string ended = "no exception";
    try {
      c.call();
    } catch (const CORBA::SystemException& e) {
      ended = std::string(e._name()) + (e.minor() == CORBA::IT_MINOR_INTERRUPTED ? " (interrupted)" : "");
    }
    const double seconds = Seconds(Clock::now() - start);
    EXPECT_EQ(ended, "NO_RESPONSE") << c.what;
    EXPECT_GE(seconds, 0.9) << c.what;
    EXPECT_LT(seconds, 5.0) << c.what;
  }
}

// The runtime hands back the reference of a server that does not take the program name,
// and says how that call ended, so that its caller can tell a dead binding from a live one.
TEST_F(RuntimeTest, ConnectSaysHowTheProgramNameWasTaken) {
  OwnStandin standin("programname-" + std::to_string(getpid()), {});
  ASSERT_TRUE(standin.ready());
  ZP_Server_var live = Connect(standin.name().c_str());
  ASSERT_FALSE(CORBA::is_nil(live));
  EXPECT_EQ(ZP_ProgramNameResult(), 0);
  EXPECT_EQ(ZP_ProgramNameException(), nullptr);

  kill(standin.pid(), SIGKILL);
  waitpid(standin.pid(), nullptr, 0);
  std::string lines;
  ZP_Server_var dead = Connect(standin.name().c_str(), &lines);
  Unbind(standin.name());
  EXPECT_FALSE(CORBA::is_nil(dead));
  EXPECT_EQ(lines.rfind("Exception while setting program name: ", 0), 0u) << lines;
  EXPECT_EQ(ZP_ProgramNameResult(), ZP_RESULT_SYSTEM_EXCEPTION);
  ASSERT_NE(ZP_ProgramNameException(), nullptr);
  EXPECT_NE(dynamic_cast<const CORBA::TRANSIENT*>(ZP_ProgramNameException()), nullptr)
      << ZP_ProgramNameException()->_name();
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
    EXPECT_LT(std::chrono::steady_clock::now() - t0, zptest::Scaled(std::chrono::seconds(5)));
  }
  stop = true;
  flood.join();
}

TEST_F(CommandTest, ServerKilledWhileACommandWaitsEndsTheWait) {
  OwnStandin standin("killed-" + std::to_string(getpid()), {});
  ASSERT_TRUE(standin.ready());
  Session s = Open(standin);
  ASSERT_FALSE(CORBA::is_nil(s.commands));
  const std::vector<zpclient::Endpoint> at = zpclient::ReferenceEndpoints(s.commands.in());
  ASSERT_FALSE(at.empty());
  EXPECT_EQ(at.front().host, "127.0.0.1");

  std::ostringstream lines;
  DiagnosticsTo to(&lines);
  ZP_CommandWait wait(s.commands.in());
  std::atomic<Clock::rep> killedAt{0};
  const pid_t pid = standin.pid();
  std::thread killer([pid, &killedAt] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    killedAt = Clock::now().time_since_epoch().count();
    kill(pid, SIGKILL);
  });
  long result = wait.SendCommand("#SILENT", ZP_CommandWait::CollectErrors, nullptr);
  const auto ended = Clock::now();
  killer.join();
  Unbind(standin.name());
  EXPECT_EQ(result, ZP_RESULT_SYSTEM_EXCEPTION);
  EXPECT_EQ(wait.lastCut(), ZP_CommandWait::Cut::ServerGone);
  EXPECT_LT(Seconds(ended - Clock::time_point(Clock::duration(killedAt.load()))), 5.0);
  EXPECT_EQ(lines.str(), "The Varnex server at " + zpclient::EndpointText(at.front()) +
                             " no longer answers; the command was abandoned.\n");
  EXPECT_EQ(wait.registrationCount(), 0u);
}

TEST_F(CommandTest, ServerStoppedWhileACommandWaitsEndsTheWait) {
  OwnStandin standin("halted-" + std::to_string(getpid()), {});
  ASSERT_TRUE(standin.ready());
  Session s = Open(standin);
  ASSERT_FALSE(CORBA::is_nil(s.commands));
  std::ostringstream lines;
  DiagnosticsTo to(&lines);
  ContinueAtEnd continued(standin.pid());
  ZP_CommandWait wait(s.commands.in());
  std::atomic<Clock::rep> stoppedAt{0};
  const pid_t pid = standin.pid();
  std::atomic<bool> stopped{false};
  std::thread stopper([pid, &stoppedAt, &stopped] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    stoppedAt = Clock::now().time_since_epoch().count();
    stopped = Stop(pid);
  });
  long result = wait.SendCommand("#SILENT", ZP_CommandWait::CollectErrors, nullptr);
  const auto ended = Clock::now();
  stopper.join();
  EXPECT_TRUE(stopped);
  EXPECT_EQ(result, ZP_RESULT_SYSTEM_EXCEPTION);
  EXPECT_EQ(wait.lastCut(), ZP_CommandWait::Cut::ServerGone);
  // A question every 2 s, 2 s to answer it; the subscription is not withdrawn from a
  // server that does not answer, so nothing waits out the call bound.
  EXPECT_LT(Seconds(ended - Clock::time_point(Clock::duration(stoppedAt.load()))), 8.0);
  const std::string text = lines.str();
  EXPECT_EQ(text.rfind("The Varnex server at 127.0.0.1:", 0), 0u) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_EQ(wait.registrationCount(), 0u);
}

TEST_F(CommandTest, ALongCommandOfALiveServerStillCompletes) {
  OwnStandin standin("slow-" + std::to_string(getpid()), {"--event-delay-ms", "5000"});
  ASSERT_TRUE(standin.ready());
  Session s = Open(standin);
  ASSERT_FALSE(CORBA::is_nil(s.commands));
  std::ostringstream lines;
  DiagnosticsTo to(&lines);
  ZP_CommandWait wait(s.commands.in());
  const auto start = Clock::now();
  EXPECT_EQ(wait.SendCommand("#EVENTS", ZP_CommandWait::CollectErrors, nullptr), 0);
  EXPECT_GE(Seconds(Clock::now() - start), 4.9);
  EXPECT_EQ(wait.errorCodes(), std::vector<long>{13});
  EXPECT_EQ(lines.str(), "");
}

// A bounded command that its server takes and never finishes ends when the bound passes,
// with one line; the server still answers, so it is left as after any command and takes
// the next one.
TEST_F(CommandTest, ABoundedCommandEndsWhenItsBoundPasses) {
  OwnStandin standin("bounded-" + std::to_string(getpid()), {"--never-complete", "$$$$; / TA QJ"});
  ASSERT_TRUE(standin.ready());
  Session s = Open(standin);
  ASSERT_FALSE(CORBA::is_nil(s.commands));
  const std::vector<zpclient::Endpoint> at = zpclient::ReferenceEndpoints(s.commands.in());
  ASSERT_FALSE(at.empty());
  std::ostringstream lines;
  DiagnosticsTo to(&lines);
  ZP_CommandWait wait(s.commands.in());
  const auto start = Clock::now();
  EXPECT_EQ(wait.SendCommand("$$$$; / TA QJ", ZP_CommandWait::CollectErrors, nullptr, std::chrono::milliseconds(2500)),
            ZP_RESULT_SYSTEM_EXCEPTION);
  const double took = Seconds(Clock::now() - start);
  EXPECT_GE(took, 2.4);
  EXPECT_LT(took, 8.0);
  EXPECT_EQ(wait.lastCut(), ZP_CommandWait::Cut::BoundPassed);
  EXPECT_EQ(lines.str(), "The Varnex server at " + zpclient::EndpointText(at.front()) +
                             " did not finish the command within 2.5 s; the command was abandoned.\n");
  EXPECT_EQ(wait.registrationCount(), 0u);
  // Withdrawn from the server, which still answers.
  EXPECT_NE(standin.record().find("UnregisterCallback"), std::string::npos) << standin.record();

  // A bound that the command keeps to changes nothing.
  EXPECT_EQ(wait.SendCommand("#EVENTS", ZP_CommandWait::CollectErrors, nullptr, std::chrono::milliseconds(5000)), 0);
  EXPECT_EQ(wait.lastCut(), ZP_CommandWait::Cut::None);
  EXPECT_EQ(wait.errorCodes(), std::vector<long>{13});
}

TEST_F(CommandTest, AnInterruptEndsTheWaitAtOnceAndQuietly) {
  OwnStandin standin("interrupted-" + std::to_string(getpid()), {});
  ASSERT_TRUE(standin.ready());
  Session s = Open(standin);
  ASSERT_FALSE(CORBA::is_nil(s.commands));
  std::ostringstream lines;
  DiagnosticsTo to(&lines);
  ZP_CommandWait wait(s.commands.in());
  std::shared_ptr<CORBA::IT_Interrupt> mine = CORBA::IT_Interrupt::current();
  std::atomic<Clock::rep> interruptedAt{0};
  std::thread other([mine, &interruptedAt] {
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    interruptedAt = Clock::now().time_since_epoch().count();
    mine->interrupt();
  });
  long result = wait.SendCommand("#SILENT", ZP_CommandWait::CollectErrors, nullptr);
  const auto ended = Clock::now();
  other.join();
  EXPECT_EQ(result, ZP_RESULT_SYSTEM_EXCEPTION);
  EXPECT_EQ(wait.lastCut(), ZP_CommandWait::Cut::Interrupted);
  EXPECT_LT(Seconds(ended - Clock::time_point(Clock::duration(interruptedAt.load()))), 0.5);
  EXPECT_EQ(lines.str(), "");
  EXPECT_EQ(wait.registrationCount(), 0u);

  // Cleared by its owner, the thread goes on with the same waiter.
  mine->clear();
  EXPECT_EQ(wait.SendCommand("$$$$; / TA QJ", ZP_CommandWait::CollectErrors, nullptr), 0);
  EXPECT_EQ(wait.registrationCount(), 0u);
}

TEST_F(CommandTest, ResetLetsTheProcessConnectAgain) {
  OwnStandin first("again-" + std::to_string(getpid()), {});
  OwnStandin second("other-" + std::to_string(getpid()), {});
  ASSERT_TRUE(first.ready());
  ASSERT_TRUE(second.ready());
  // Connects, sends one command through a new waiter, and lets everything go.
  auto command = [&](const OwnStandin& standin) -> std::string {
    std::string lines;
    Session s;
    s.server = Connect(standin.name().c_str(), &lines);
    if (CORBA::is_nil(s.server)) return "no connection: " + lines;
    s.commands = s.server->GetCommandServer();
    if (CORBA::is_nil(s.commands)) return "no command server";
    ZP_CommandWait wait(s.commands.in());
    return "result " + std::to_string(wait.SendCommand("$$$$; / TA QJ", ZP_CommandWait::CollectErrors, nullptr));
  };

  ASSERT_EQ(command(first), "result 0");
  // Before a disconnect there is nothing to forget: the brokers stay in use.
  CORBA::ORB_ptr callbacks = ZP_GetCallbackORB();
  ZP_Reset();
  EXPECT_EQ(ZP_GetCallbackORB(), callbacks);
  EXPECT_EQ(command(first), "result 0");

  EXPECT_EQ(ZP_Disconnect(nullptr), 0);
  // Without ZP_Reset the refusal stays.
  std::string lines;
  ZP_Server_var refused = Connect(first.name().c_str(), &lines);
  EXPECT_TRUE(CORBA::is_nil(refused));
  EXPECT_EQ(lines, "You cannot call ZP_Connect after calling ZP_Disconnect\n");
  EXPECT_EQ(command(first), "no connection: You cannot call ZP_Connect after calling ZP_Disconnect\n");

  ZP_Reset();
  EXPECT_EQ(command(first), "result 0");
  EXPECT_EQ(ZP_Disconnect(nullptr), 0);
  ZP_Reset();
  EXPECT_EQ(command(second), "result 0");
  EXPECT_EQ(command(first), "result 0");
  EXPECT_NE(second.record().find("SendCommand $$$$; / TA QJ"), std::string::npos) << second.record();
}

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
  ZP_Reset();
}

}  // namespace
