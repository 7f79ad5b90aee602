// Interrupting a thread's remote waits, bounded waits for blocking work, and the broker's
// host name lookups that use them.
#include "orb_impl.h"

#include "corba/interrupt.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace CORBA {

namespace {

thread_local std::shared_ptr<IT_Interrupt> t_interrupt;

// Milliseconds for poll until the end, rounded up so that a wait never ends early.
int poll_ms_until(IT_Clock::time_point end) {
  auto now = IT_Clock::now();
  if (end <= now) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(end - now).count();
  return ms > 1000000 ? 1000000 : static_cast<int>(ms);
}

}  // namespace

// ---- IT_Interrupt ---------------------------------------------------------------------

IT_Interrupt::IT_Interrupt(Token) {
  fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd_ < 0) throw NO_RESOURCES(0, COMPLETED_NO);
}

IT_Interrupt::~IT_Interrupt() {
  if (fd_ >= 0) ::close(fd_);
}

std::shared_ptr<IT_Interrupt> IT_Interrupt::current() {
  if (!t_interrupt) t_interrupt = std::make_shared<IT_Interrupt>(Token{});
  return t_interrupt;
}

void IT_Interrupt::interrupt() {
  std::lock_guard lock(change_);
  if (flag_.load(std::memory_order_relaxed)) return;
  flag_.store(true, std::memory_order_release);
  const std::uint64_t one = 1;
  (void)!::write(fd_, &one, sizeof one);
}

void IT_Interrupt::clear() {
  std::lock_guard lock(change_);
  if (!flag_.load(std::memory_order_relaxed)) return;
  flag_.store(false, std::memory_order_release);
  std::uint64_t count;
  (void)!::read(fd_, &count, sizeof count);
}

void IT_Interrupt::check() const {
  if (interrupted()) throw NO_RESPONSE(IT_MINOR_INTERRUPTED, COMPLETED_NO);
}

bool IT_Interrupt::sleep_for(std::chrono::milliseconds d) const {
  const auto end = IT_Clock::now() + d;
  for (;;) {
    if (interrupted()) return true;
    int ms = poll_ms_until(end);
    if (ms == 0) return false;
    pollfd p{fd_, POLLIN, 0};
    ::poll(&p, 1, ms);
  }
}

IT_Interrupt& IT_thread_interrupt() {
  if (!t_interrupt) IT_Interrupt::current();
  return *t_interrupt;
}

bool IT_thread_interrupt_handed_out() { return t_interrupt && t_interrupt.use_count() > 1; }

// ---- IT_wait_detached -----------------------------------------------------------------

namespace {

// Works started and not finished, whether a caller still waits for them or not. Bounding
// them all bounds the abandoned ones strictly, even when several threads start works at
// the same moment; a waited work holds its caller's thread anyway.
constexpr int kMaxUnfinishedWorks = 8;

// Guards the count and the done/abandoned marks of every work: a work that ends and its
// caller giving up on it must agree on which of the two came first.
std::mutex& detached_mutex() {
  static std::mutex m;
  return m;
}
int g_unfinished = 0;

struct Detached {
  std::function<void()> work;
  int fd = -1;  // eventfd, readable once the work has ended
  bool done = false;
  ~Detached() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

int IT_detached_unfinished() {
  std::lock_guard lock(detached_mutex());
  return g_unfinished;
}

bool IT_wait_detached(std::function<void()> work, std::chrono::milliseconds timeout) {
  IT_Interrupt& intr = IT_thread_interrupt();
  if (!work) return true;
  if (intr.interrupted() || timeout.count() <= 0) return false;
  const auto end = IT_Clock::now() + timeout;

  auto d = std::make_shared<Detached>();
  d->fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (d->fd < 0) return false;
  d->work = std::move(work);
  {
    std::lock_guard lock(detached_mutex());
    if (g_unfinished >= kMaxUnfinishedWorks) return false;
    ++g_unfinished;
  }
  try {
    std::thread([d] {
      try {
        d->work();
      } catch (...) {
      }
      // What the work owns goes with it, here, even when nobody waits any more.
      d->work = nullptr;
      std::lock_guard lock(detached_mutex());
      d->done = true;
      --g_unfinished;
      const std::uint64_t one = 1;
      (void)!::write(d->fd, &one, sizeof one);
    }).detach();
  } catch (const std::system_error&) {
    std::lock_guard lock(detached_mutex());
    --g_unfinished;
    return false;
  }

  pollfd p[2] = {{d->fd, POLLIN, 0}, {intr.wake_fd(), POLLIN, 0}};
  for (;;) {
    const int ms = poll_ms_until(end);
    if (ms > 0) ::poll(p, 2, ms);
    std::lock_guard lock(detached_mutex());
    if (d->done) return true;
    if (intr.interrupted() || IT_Clock::now() >= end) return false;
  }
}

// ---- host name lookups ----------------------------------------------------------------

namespace {

void collect(const addrinfo* res, std::vector<IT_Address>& out) {
  for (const addrinfo* a = res; a; a = a->ai_next) {
    if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    IT_Address x{};
    x.family = a->ai_family;
    std::memcpy(&x.addr, a->ai_addr, a->ai_addrlen);
    x.len = a->ai_addrlen;
    out.push_back(x);
  }
}

}  // namespace

IT_LookupStatus IT_lookup_host(const std::string& host, const std::string& service, IT_Clock::time_point deadline,
                               std::vector<IT_Address>& out) {
  out.clear();
  const char* serv = service.empty() ? nullptr : service.c_str();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // A numeric address needs no resolver and never blocks: no thread for it.
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), serv, &hints, &res) == 0) {
    collect(res, out);
    freeaddrinfo(res);
    return out.empty() ? IT_LookupStatus::failed : IT_LookupStatus::found;
  }
  if (IT_thread_interrupt().interrupted()) return IT_LookupStatus::interrupted;

  // A name: the resolver may take as long as it likes (or forever), so it runs apart and
  // the call waits for it only up to its deadline. The lookup owns its copies of the name
  // and of what it finds: an abandoned one finishes on its own.
  struct Lookup {
    std::string host, service;
    bool ok = false;
    std::vector<IT_Address> found;
  };
  auto lookup = std::make_shared<Lookup>();
  lookup->host = host;
  lookup->service = service;
  auto resolve = [lookup] {
    addrinfo h{};
    h.ai_family = AF_UNSPEC;
    h.ai_socktype = SOCK_STREAM;
    addrinfo* r = nullptr;
    const char* s = lookup->service.empty() ? nullptr : lookup->service.c_str();
    if (getaddrinfo(lookup->host.c_str(), s, &h, &r) != 0) return;
    collect(r, lookup->found);
    freeaddrinfo(r);
    lookup->ok = true;
  };
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - IT_Clock::now());
  const bool finished = left.count() > 0 && IT_wait_detached(resolve, left);
  if (!finished)
    return IT_thread_interrupt().interrupted() ? IT_LookupStatus::interrupted : IT_LookupStatus::timed_out;
  if (!lookup->ok || lookup->found.empty()) return IT_LookupStatus::failed;
  out = std::move(lookup->found);
  return IT_LookupStatus::found;
}

}  // namespace CORBA
