#include "LeftBehind.h"

#include <condition_variable>
#include <iostream>
#include <mutex>
#include <utility>

namespace {

// The count, and how long the process end may wait for what left-behind threads still
// have to do; one lock, so that a waiter hears every change.
struct Ledger {
  std::mutex mutex;
  std::condition_variable changed;
  int leftBehind = 0;
  std::chrono::steady_clock::time_point keepUntil{};
};

Ledger& TheLedger() {
  // Never destroyed: threads left behind may still count themselves out while static
  // objects go.
  static Ledger* ledger = new Ledger;
  return *ledger;
}

}  // namespace

bool JoinOrLeaveBehind(std::thread thread, bool ended, const std::string& why) {
  if (ended) {
    thread.join();
    return true;
  }
  {
    Ledger& ledger = TheLedger();
    std::lock_guard lock(ledger.mutex);
    ++ledger.leftBehind;
  }
  thread.detach();
  std::cerr << why << std::endl;
  return false;
}

void LeftBehindThreadEnded() {
  Ledger& ledger = TheLedger();
  {
    std::lock_guard lock(ledger.mutex);
    --ledger.leftBehind;
  }
  ledger.changed.notify_all();
}

int ThreadsLeftBehind() {
  Ledger& ledger = TheLedger();
  std::lock_guard lock(ledger.mutex);
  return ledger.leftBehind;
}

void KeepProcessUntil(std::chrono::steady_clock::time_point until) {
  Ledger& ledger = TheLedger();
  {
    std::lock_guard lock(ledger.mutex);
    ledger.keepUntil = until;
  }
  ledger.changed.notify_all();
}

bool WaitForThreadsLeftBehind() {
  Ledger& ledger = TheLedger();
  std::unique_lock lock(ledger.mutex);
  for (;;) {
    if (ledger.leftBehind <= 0)
      return true;
    // Read again on every change: a job that starts sets how long it may take.
    const auto until = ledger.keepUntil;
    if (std::chrono::steady_clock::now() >= until)
      return false;
    ledger.changed.wait_until(lock, until);
  }
}
