// Lookups under a bound: a lookup that never finishes is left behind after the bound, an
// interrupt from another thread ends the wait at once, and lookups of one key share one
// run. The stuck lookups here wait on a flag the test raises at its end, so no thread
// outlives the process's tests.
#include <gtest/gtest.h>

#include "zp_time_scale.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "bounded_lookup.h"
#include "naming_path.h"
#include "orb_impl.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A lookup that answers only once `release` is raised.
std::function<std::string()> Stuck(std::shared_ptr<std::atomic<bool>> release) {
  return [release] {
    while (!release->load()) std::this_thread::sleep_for(milliseconds(5));
    return std::string("late");
  };
}

// As Stuck, counting its runs.
std::function<std::string()> Counted(std::shared_ptr<std::atomic<bool>> release,
                                     std::shared_ptr<std::atomic<int>> runs) {
  return [release, runs] {
    ++*runs;
    return Stuck(release)();
  };
}

bool WaitFor(const std::function<bool()>& done) {
  const auto end = Clock::now() + zptest::Scaled(milliseconds(5000));
  while (!done()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(milliseconds(2));
  }
  return true;
}

double Since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST(BoundedLookup, AFinishedLookupGivesItsResult) {
  auto found = zpclient::BoundedLookup<std::string>([] { return std::string("10.1.2.3"); });
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, "10.1.2.3");
}

TEST(BoundedLookup, AStuckLookupIsLeftBehindAfterTheBound) {
  auto release = std::make_shared<std::atomic<bool>>(false);
  const auto start = Clock::now();
  auto found = zpclient::BoundedLookup<std::string>(Stuck(release), milliseconds(300));
  const double seconds = Since(start);
  release->store(true);
  EXPECT_FALSE(found.has_value());
  EXPECT_GE(seconds, 0.25);
  EXPECT_LT(seconds, 3.0 * zptest::TimeScale());
}

TEST(BoundedLookup, AnInterruptFromAnotherThreadEndsTheWait) {
  auto release = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<CORBA::IT_Interrupt> mine = CORBA::IT_Interrupt::current();
  std::atomic<long long> interruptedAt{0};
  std::thread other([mine, &interruptedAt] {
    std::this_thread::sleep_for(milliseconds(300));
    interruptedAt.store(Clock::now().time_since_epoch().count());
    mine->interrupt();
  });
  auto found = zpclient::BoundedLookup<std::string>(Stuck(release), std::chrono::seconds(30));
  const auto ended = Clock::now();
  other.join();
  release->store(true);
  const Clock::time_point at{Clock::duration(interruptedAt.load())};
  EXPECT_FALSE(found.has_value());
  EXPECT_LT(std::chrono::duration<double>(ended - at).count(), 0.5 * zptest::TimeScale());

  // Until the owner clears it, every lookup of the thread fails at once, the system's too.
  const auto start = Clock::now();
  EXPECT_FALSE(zpclient::BoundedLookup<std::string>([] { return std::string("x"); }).has_value());
  EXPECT_FALSE(zpclient::SystemHostLookup().ToDotted("localhost").has_value());
  EXPECT_LT(Since(start), 0.5 * zptest::TimeScale());
  mine->clear();
  EXPECT_EQ(zpclient::SystemHostLookup().ToDotted("localhost"), std::optional<std::string>("127.0.0.1"));
}

}  // namespace

namespace {

// Names that never answer, many and asked again and again, leave room for the lookups of
// others, keyed or not, the host lookups too: each such name holds one lookup. The
// broker's resolver is a stand-in here (no name leaves the machine): a name ending in
// ".dead.test" answers once the test ends, "near.test" at once.
TEST(BoundedLookup, DeadNamesInFlightLeaveRoomForOthers) {
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto runs = std::make_shared<std::atomic<int>>(0);
  CORBA::IT_set_name_resolver([release, runs](const std::string& host, const std::string& service,
                                              std::vector<CORBA::IT_Address>& out) {
    if (host.size() > 10 && host.compare(host.size() - 10, 10, ".dead.test") == 0) {
      Counted(release, runs)();
      return false;
    }
    return host == "near.test" && CORBA::IT_numeric_host("127.0.0.1", service, out);
  });
  for (int i = 0; i < 12; ++i) {
    const std::string name = "n" + std::to_string(i) + ".dead.test";
    EXPECT_FALSE(zpclient::BoundedLookup<std::string>(name, Counted(release, runs), milliseconds(1)).has_value());
    EXPECT_FALSE(CORBA::IT_host_addresses(name, milliseconds(1)).has_value());
  }
  for (int i = 0; i < 8; ++i) {
    EXPECT_FALSE(
        zpclient::BoundedLookup<std::string>("n0.dead.test", Counted(release, runs), milliseconds(1)).has_value());
    EXPECT_FALSE(zpclient::DottedAddress("n0.dead.test", milliseconds(1)).has_value());
  }
  EXPECT_TRUE(WaitFor([&] { return runs->load() == 24; }));

  const auto start = Clock::now();
  EXPECT_EQ(zpclient::BoundedLookup<std::string>([] { return std::string("plain"); }),
            std::optional<std::string>("plain"));
  EXPECT_EQ(zpclient::BoundedLookup<std::string>("live", [] { return std::string("keyed"); }),
            std::optional<std::string>("keyed"));
  EXPECT_EQ(zpclient::SystemHostLookup().ToDotted("near.test"), std::optional<std::string>("127.0.0.1"));
  EXPECT_LT(Since(start), 2.0 * zptest::TimeScale());
  CORBA::IT_set_name_resolver(nullptr);
  release->store(true);
  EXPECT_EQ(runs->load(), 24);
}

// Who asks for a key while its lookup runs waits for that one and is given its result.
TEST(BoundedLookup, AskersOfOneKeyShareItsLookup) {
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto runs = std::make_shared<std::atomic<int>>(0);
  std::optional<std::string> first;
  std::thread asker(
      [&] { first = zpclient::BoundedLookup<std::string>("slow", Counted(release, runs), milliseconds(30000)); });
  ASSERT_TRUE(WaitFor([&] { return runs->load() == 1; }));
  std::thread releaser([release] {
    std::this_thread::sleep_for(milliseconds(50));
    release->store(true);
  });
  auto second = zpclient::BoundedLookup<std::string>("slow", Counted(release, runs), milliseconds(30000));
  asker.join();
  releaser.join();
  EXPECT_EQ(first, std::optional<std::string>("late"));
  EXPECT_EQ(second, std::optional<std::string>("late"));
  EXPECT_EQ(runs->load(), 1);
}

}  // namespace
