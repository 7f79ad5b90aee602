// Lookups under a bound: a lookup that never finishes is left behind after the bound, and
// an interrupt from another thread ends the wait at once. The stuck lookups here wait on a
// flag the test raises at its end, so no thread outlives the process's tests.
#include <gtest/gtest.h>

#include "zp_time_scale.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "bounded_lookup.h"
#include "naming_path.h"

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
