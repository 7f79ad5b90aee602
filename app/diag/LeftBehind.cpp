#include "LeftBehind.h"

#include <atomic>
#include <iostream>
#include <utility>

namespace {
std::atomic<int> leftBehind{0};
}  // namespace

bool JoinOrLeaveBehind(std::thread thread, bool ended, const std::string& why) {
  if (ended) {
    thread.join();
    return true;
  }
  ++leftBehind;
  thread.detach();
  std::cerr << why << std::endl;
  return false;
}

void LeftBehindThreadEnded() { --leftBehind; }

int ThreadsLeftBehind() { return leftBehind.load(); }
