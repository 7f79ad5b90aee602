#pragma once

#include "JobThread.h"

#include <chrono>
#include <memory>
#include <string>
#include <utility>

// Lets go of values on a thread of its own, so that the thread that owned them never pays
// for their freeing: a large listing's rows (about 20 ms per 200,000 rows), or the results
// a stop or a new generation dropped from the result queue (closures holding such rows).
// The owner only hands the value over as a job of the thread (a CJobThread) that owns it;
// the thread destroys it, outside the queue's lock, and touches nothing else.
//
// A value handed over is moved out of the owner's hands. Copies the owner may keep share
// their data only through atomic reference counts that nobody changes while shared: the
// copy that goes last frees it, on its own thread.
class CReleaser {
public:
  // `name`: the thread's name (at most 15 characters show); the thread starts with the
  // first value handed over.
  explicit CReleaser(std::string name = "release");
  // Finish, bounded by kFinishBound.
  ~CReleaser();
  CReleaser(const CReleaser&) = delete;
  CReleaser& operator=(const CReleaser&) = delete;

  static constexpr std::chrono::milliseconds kFinishBound{1000};

  // Owner's thread: queues `value` to be let go of. After Finish, or when the thread cannot be
  // started, it is let go of at once, here.
  template <typename T>
  void Release(T&& value) {
    Hand(std::make_unique<Of<std::decay_t<T>>>(std::forward<T>(value)));
  }
  // Owner's thread: whether a value waits or is being let go of.
  bool Busy() const;
  // Owner's thread: lets go of what waits and ends the thread, waiting up to `bound` for it. False when it
  // did not end in time: it is left to finish on its own (it holds nothing but its queue)
  // and counts itself out when it does (LeftBehind.h).
  bool Finish(std::chrono::milliseconds bound);

private:
  struct Held {
    virtual ~Held() = default;
  };
  template <typename T>
  struct Of : Held {
    explicit Of(T&& v) : value(std::move(v)) {}
    explicit Of(const T& v) : value(v) {}
    T value;
  };
  void Hand(std::unique_ptr<Held> held);

  std::string m_name;
  // Made with the first value handed over.
  std::unique_ptr<CJobThread> m_thread;
  bool m_finished = false;
};
