// The command waiter where no server or no memory is to be had: every such way out is one
// of its result codes, never a crash or an escaping exception. Allocation failures come from
// a replacement of the global operator new that a test arms to fail the n-th allocation.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "zp_command_wait.h"
#include "zp_runtime.h"

namespace {
// 0: off; n: the n-th allocation from now fails.
std::atomic<int> failing_allocation{0};
}  // namespace

void* operator new(std::size_t size) {
  int n = failing_allocation.load();
  if (n > 0) {
    failing_allocation.store(n - 1);
    if (n == 1) throw std::bad_alloc();
  }
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// Not inlined: where GCC sees a new-expression end in free() it warns of a mismatch.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

TEST(CommandWait, NilCommandServerFailsTheSubscription) {
  ZP_CommandWait wait(nullptr);
  EXPECT_EQ(wait.SendCommand("$$$$; / TA QJ", ZP_CommandWait::CollectErrors, nullptr), ZP_RESULT_SUBSCRIBE_FAILED);
  EXPECT_EQ(wait.registrationCount(), 0u);
  // And again: the event object made by the first command is reused.
  EXPECT_EQ(wait.SendCommand("$$$$; / TA QJ", 3, nullptr), ZP_RESULT_SUBSCRIBE_FAILED);
  EXPECT_EQ(wait.registrationCount(), 0u);
}

TEST(CommandWait, NoMemoryForTheEventObjectIsItsResultCode) {
  // The first allocation of a first command is the event object, the second its servant.
  for (int nth : {1, 2}) {
    SCOPED_TRACE(nth);
    ZP_CommandWait wait(nullptr);
    failing_allocation = nth;
    long result = wait.SendCommand("$$$$; / TA QJ", ZP_CommandWait::CollectErrors, nullptr);
    failing_allocation = 0;
    EXPECT_EQ(result, ZP_RESULT_NO_MEMORY);
    // Nothing was kept: the next command makes its event object afresh.
    EXPECT_EQ(wait.SendCommand("$$$$; / TA QJ", ZP_CommandWait::CollectErrors, nullptr), ZP_RESULT_SUBSCRIBE_FAILED);
  }
}

TEST(CommandWait, NoMemoryForARegistrationIsItsResultCode) {
  ZP_CommandWait wait(nullptr);
  ASSERT_EQ(wait.SendCommand("x", 0, nullptr), ZP_RESULT_SUBSCRIBE_FAILED);
  // With the event object in place, the next allocation is the first registration's.
  failing_allocation = 1;
  long result = wait.SendCommand("x", ZP_CommandWait::CollectList, nullptr);
  failing_allocation = 0;
  EXPECT_EQ(result, ZP_RESULT_NO_MEMORY);
  EXPECT_EQ(wait.registrationCount(), 0u);
}

}  // namespace
