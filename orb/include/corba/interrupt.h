// Stopping the remote waits of a thread from another thread, and bounded waits for
// blocking work (name lookups) that cannot be stopped itself.
//
// A broker is driven by one thread. Every wait of a call on that thread (connecting,
// sending, the reply, the lookup of a host name) also watches the thread's IT_Interrupt,
// so another thread can end them: the call raises NO_RESPONSE with minor code
// IT_MINOR_INTERRUPTED, cleaned up as after a time-out (the request is cancelled, in GIOP
// 1.2 only, and forgotten); the broker and the connection stay usable for the next call
// (only a request cut off halfway closes its connection). The flag stays set until the
// owning thread clears it, so every later call on the thread fails at once without
// sending anything. Serving (run,
// perform_work, work_pending) is not ended by it: run ends with shutdown only.
#pragma once

#include "corba/types.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace CORBA {

// Minor code of the NO_RESPONSE raised by a broker wait that was interrupted.
inline constexpr ULong IT_MINOR_INTERRUPTED = 0x5A500001;

// Lets another thread end the remote waits of one thread. Every thread has one, made on
// first use; the thread that drives a broker hands current() to whoever may stop it.
//
// The other thread keeps the shared_ptr itself (a weak_ptr alone does not count): while
// nobody but the owner holds it, the broker may wait in a receive that looks at the flag
// only once a second.
class IT_Interrupt {
  // Only current() makes one.
  struct Token {
    explicit Token() = default;
  };

 public:
  explicit IT_Interrupt(Token);
  ~IT_Interrupt();
  IT_Interrupt(const IT_Interrupt&) = delete;
  IT_Interrupt& operator=(const IT_Interrupt&) = delete;

  // The calling thread's own.
  static std::shared_ptr<IT_Interrupt> current();
  // Any thread; wakes the owner's wait at once. Stays set until clear().
  void interrupt();
  // The owning thread, before it starts new work.
  void clear();
  // Any thread.
  bool interrupted() const { return flag_.load(std::memory_order_acquire); }
  // Readable exactly while interrupted (an eventfd), for poll(); never read it.
  int wake_fd() const { return fd_; }
  // Throws NO_RESPONSE(IT_MINOR_INTERRUPTED, COMPLETED_NO) when interrupted.
  void check() const;
  // Sleeps up to d, returning early (true) when interrupted; false when d passed.
  bool sleep_for(std::chrono::milliseconds d) const;

 private:
  std::atomic<bool> flag_{false};
  // interrupt() and clear() change the flag and the fd together, so that the fd is
  // readable exactly while the flag is set.
  std::mutex change_;
  int fd_ = -1;
};

// Works run apart (below) that may be unfinished in the process at once, whether someone
// still waits for them or not. A work that never ends (a lookup whose resolver never
// answers) holds its place until it does end, so this bounds the threads and memory that
// abandoned works hold; the works of one key share a place (IT_wait_shared), so only as
// many distinct names as this, all unanswered at once, can fill it.
inline constexpr int IT_MAX_DETACHED_WORKS = 64;

// Runs blocking work (a name lookup, say) on a thread of its own and waits for it until it
// ends, the timeout passes, or the calling thread is interrupted. Returns true when the work
// finished in time. The work must own everything it touches (it may outlive the call: an
// abandoned lookup finishes on its own) and must not throw (what it throws is dropped).
// While IT_MAX_DETACHED_WORKS works are unfinished it returns false at once without
// starting. It also returns false at once, without starting the work, when the thread is
// interrupted already, when the timeout is not positive, or when no thread can be started;
// an empty work is done at once (true).
bool IT_wait_detached(std::function<void()> work, std::chrono::milliseconds timeout);

// As IT_wait_detached, for work whose result depends on `key` alone (the lookup of one
// name): while a work of the key is unfinished no other one starts, and every caller with
// that key waits for the one under way and is given its result. So a name asked again and
// again while its resolver does not answer holds one thread, not one per asker. The key
// says what the work does as well as what it does it to ("to-name:" + address, say), for
// works that differ must never share. True, with result set, when the work ended in time.
bool IT_wait_shared(const std::string& key, std::function<std::shared_ptr<const void>()> work,
                    std::chrono::milliseconds timeout, std::shared_ptr<const void>& result);

// The numeric addresses (as text, in the resolver's order) of host, looked up as a broker's
// connects look names up (shared with them and with every other asker of the same name,
// through the same resolver), within timeout and the calling thread's interrupt. A numeric
// address is given back at once. Empty when the resolver knows none; nullopt when it did
// not answer in time, the thread was interrupted, or the lookup could not start.
std::optional<std::vector<std::string>> IT_host_addresses(const std::string& host,
                                                          std::chrono::milliseconds timeout);

}  // namespace CORBA
