#pragma once

#include <chrono>
#include <string>
#include <thread>

// Threads whose owner stopped waiting for them at the end of a bound: a network job that
// ignores its stop, a settings write stuck on the disk, listings still being let go of.
// Such a thread holds only state it shares with its owner, so it can finish on its own;
// the process must neither wait for it nor destroy static objects under it, so a program
// ends with std::_Exit while ThreadsLeftBehind() is above zero.

// Joins `thread` when `ended`; otherwise detaches it, says `why` on stderr and counts it
// as left behind. Returns `ended`.
bool JoinOrLeaveBehind(std::thread thread, bool ended, const std::string& why);
// For a thread left behind that can tell when it has finished after all.
void LeftBehindThreadEnded();
// How many threads of the process were left behind and have not said they finished.
int ThreadsLeftBehind();
// A thread left behind still has work the process should wait for (a closing window's
// unlock and disconnect, queued behind a job slow to notice its stop): the process end
// waits for it until `until`. The latest call sets the time.
void KeepProcessUntil(std::chrono::steady_clock::time_point until);
// At the process end: waits until no thread is left behind, or until the time
// KeepProcessUntil set has passed (at once when it was never set). True when none is left.
bool WaitForThreadsLeftBehind();
