// The callback servant against a real peer: events sent by another process, out of turn,
// repeated, in floods, and handlers that remove themselves while being called. A stand-in
// server of the test's own takes the subscription, so the servant hears only this test.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ZP_CommandServer.hh"
#include "own_standin.h"
#include "zp_command_wait.h"
#include "zp_event.h"
#include "zp_runtime.h"
#include "zp_site.h"

extern char** environ;

namespace {

struct Seen {
  std::vector<std::pair<CORBA::ULong, std::string>> events;  // id and list line, as handled
};

void CollectLine(ZP_Base_ptr, void* seen, const ZP_EventData& event) {
  const char* line = nullptr;
  if (!(event.anyData >>= line)) line = "?";
  static_cast<Seen*>(seen)->events.emplace_back(event.id, line);
}

class CallbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto site = zptest::ReadSite();
    if (!site.count("ZP_SITE_STANDIN_NAME")) GTEST_SKIP() << "the site has no stand-in server";
    std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    standin_ = std::make_unique<OwnStandin>("callbacks-" + test + "-" + std::to_string(getpid()),
                                            std::vector<std::string>{});
    ASSERT_TRUE(standin_->ready());
    words_ = {"callback_test", "-ORBInitRef", "NameService=" + site["ZP_SITE_NAMING_CORBALOC"]};
    for (auto& w : words_) argv_.push_back(w.data());
    argv_.push_back(nullptr);
    server_ = ZP_Connect(3, argv_.data(), "127.0.0.1", standin_->name().c_str());
    ASSERT_FALSE(CORBA::is_nil(server_));
    commands_ = server_->GetCommandServer();
    ASSERT_FALSE(CORBA::is_nil(commands_));
  }

  // Subscribes `event` with the stand-in for list lines handled by CollectLine, so that the
  // servant takes events from this machine, and gives its reference as text.
  std::string Subscribe(ZP_Event& event, Seen& seen) {
    EXPECT_EQ(event.Register(ZPE_SendList, CollectLine, &seen, true), 0);
    ZP_CallbackInterface_var self = event.servant()->GetReference();
    CORBA::String_var ior = ZP_GetCallbackORB()->object_to_string(self.in());
    return ior.in();
  }

  // Runs the event script in a process of its own while this one pumps the callback
  // broker, until `done` holds or 20 s have passed; then waits for the script to end.
  template <class Done> bool Play(const std::string& ior, std::vector<std::string> script, Done done) {
    std::vector<std::string> words = {EVENT_SCRIPT, ior};
    words.insert(words.end(), script.begin(), script.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, EVENT_SCRIPT, nullptr, nullptr, argv.data(), environ) != 0) return false;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int status = 0;
    bool ended = false;
    while (std::chrono::steady_clock::now() < until) {
      while (ZP_GetCallbackORB()->work_pending()) ZP_GetCallbackORB()->perform_work();
      if (!ended && waitpid(pid, &status, WNOHANG) == pid) ended = true;
      if (ended && done()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!ended) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return false;
    }
    // Whatever is still on its way once the condition holds.
    for (int i = 0; i < 20; ++i) {
      while (ZP_GetCallbackORB()->work_pending()) ZP_GetCallbackORB()->perform_work();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 && done();
  }

  static std::vector<std::string> Lines(const Seen& seen) {
    std::vector<std::string> out;
    for (const auto& e : seen.events) out.push_back(e.second);
    return out;
  }

  std::unique_ptr<OwnStandin> standin_;
  std::vector<std::string> words_;
  std::vector<char*> argv_;
  ZP_Server_var server_;
  ZP_CommandServer_var commands_;
};

TEST_F(CallbackTest, EventsOutOfTurnWaitForTheOnesBefore) {
  ZP_Event event(commands_.in());
  Seen seen;
  std::string ior = Subscribe(event, seen);
  ASSERT_TRUE(Play(ior, {"list:3:c", "list:1:a", "list:4:d", "list:2:b"}, [&] { return seen.events.size() == 4; }))
      << seen.events.size();
  EXPECT_EQ(Lines(seen), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(event.servant()->nextSequence(), 5u);
  EXPECT_EQ(event.servant()->pendingCount(), 0u);
}

TEST_F(CallbackTest, AnIdAlreadyPastIsHandedOnAtOnce) {
  ZP_Event event(commands_.in());
  Seen seen;
  std::string ior = Subscribe(event, seen);
  // 2 again and 0 come after their turn: handled where they arrive, and the next due stays 4.
  ASSERT_TRUE(Play(ior, {"list:1:a", "list:2:b", "list:3:c", "list:2:again", "list:0:zero", "list:4:d"},
                   [&] { return seen.events.size() == 6; }))
      << seen.events.size();
  EXPECT_EQ(Lines(seen), (std::vector<std::string>{"a", "b", "c", "again", "zero", "d"}));
  EXPECT_EQ(event.servant()->nextSequence(), 5u);
}

// A handler that withdraws every list-line registration, its own included, while it runs.
void RemoveListHandlers(ZP_Base_ptr, void* servant, const ZP_EventData&) {
  static_cast<ZP_CallbackInterface_i*>(servant)->RemoveRegistration(ZPE_SendList);
}

TEST_F(CallbackTest, AHandlerRemovedDuringDispatchGoesWhenTheDispatchEnds) {
  ZP_Event event(commands_.in());
  Seen seen;
  // CollectLine first, so that the remover (most recent) is called before it.
  ASSERT_EQ(event.Register(ZPE_SendList, CollectLine, &seen, false), 0);
  ASSERT_EQ(event.Register(ZPE_SendList, RemoveListHandlers, event.servant(), false), 0);
  ASSERT_EQ(event.Register(ZPE_SendError, CollectLine, &seen, true), 0);
  ASSERT_EQ(event.servant()->registrationCount(), 3u);
  ZP_CallbackInterface_var self = event.servant()->GetReference();
  CORBA::String_var ior = ZP_GetCallbackORB()->object_to_string(self.in());
  // The walk that removed them still calls the collector for event 1; event 2 finds none.
  ASSERT_TRUE(Play(ior.in(), {"list:1:a", "list:2:b"}, [&] { return event.servant()->nextSequence() == 3; }));
  EXPECT_EQ(Lines(seen), std::vector<std::string>{"a"});
  EXPECT_EQ(event.servant()->registrationCount(), 1u);
}

TEST_F(CallbackTest, EventsAheadOfTheirTurnAreHeldUpToABound) {
  ZP_Event event(commands_.in());
  Seen seen;
  std::string ior = Subscribe(event, seen);
  const auto bound = ZP_CallbackInterface_i::kMaxPending;
  const long last = static_cast<long>(bound) + 100;
  // 2..last arrive before 1: the first `bound` of them are held, the rest dropped; 1 then
  // releases those held, in order. (The script paces them: the broker itself holds only so
  // many requests that have not been dispatched.)
  ASSERT_TRUE(Play(ior, {"list:2-" + std::to_string(last), "list:1:1"},
                   [&] { return seen.events.size() == bound + 1; }))
      << seen.events.size();
  ASSERT_EQ(seen.events.size(), bound + 1);
  for (size_t i = 0; i < seen.events.size(); ++i) ASSERT_EQ(seen.events[i].first, i + 1) << i;
  EXPECT_EQ(event.servant()->pendingCount(), 0u);
  EXPECT_EQ(event.servant()->nextSequence(), bound + 2);
}

TEST_F(CallbackTest, ACommandCannotMakeTheWaiterHoldMoreThanItsBoundOfLines) {
  // The bound lowered so that a short command reaches it.
  const size_t bound = 50;
  ZP_CommandWait wait(commands_.in(), bound);
  EXPECT_EQ(wait.SendCommand(("#LINES " + std::to_string(bound + 5)).c_str(), ZP_CommandWait::CollectList, nullptr),
            ZP_RESULT_NO_MEMORY);
  ASSERT_EQ(wait.listLines().size(), bound);
  EXPECT_EQ(wait.listLines().front(), "1");
  EXPECT_EQ(wait.listLines().back(), std::to_string(bound));
  EXPECT_EQ(wait.registrationCount(), 0u);
  // The waiter and the subscription are usable again at once.
  EXPECT_EQ(wait.SendCommand("#LINES 3", ZP_CommandWait::CollectList, nullptr), 0);
  EXPECT_EQ(wait.listLines(), (std::vector<std::string>{"1", "2", "3"}));
}

}  // namespace
