// Interrupting a thread's remote waits, blocking work run apart (waited for within a bound,
// or watched by a broker's pump), and the host name lookups that use it.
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

// ---- works apart ----------------------------------------------------------------------

namespace {

// Works started and not finished, whether someone still waits for them or not. Bounding
// them all bounds the abandoned ones strictly, even when several threads start works at
// the same moment; a waited work holds its caller's thread or a broker's connection anyway.
constexpr int kMaxUnfinishedWorks = 8;

// Guards the count and the done marks of every work: a work that ends and its caller
// giving up on it must agree on which of the two came first.
std::mutex& detached_mutex() {
  static std::mutex m;
  return m;
}
int g_unfinished = 0;

}  // namespace

IT_DetachedWork::~IT_DetachedWork() {
  if (fd_ >= 0) ::close(fd_);
}

std::shared_ptr<IT_DetachedWork> IT_DetachedWork::start(std::function<void()> work) {
  auto d = std::make_shared<IT_DetachedWork>(Token{});
  d->fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (d->fd_ < 0) return nullptr;
  d->work_ = std::move(work);
  {
    std::lock_guard lock(detached_mutex());
    if (g_unfinished >= kMaxUnfinishedWorks) return nullptr;
    ++g_unfinished;
  }
  try {
    std::thread([d] {
      try {
        d->work_();
      } catch (...) {
      }
      // What the work owns goes with it, here, even when nobody waits any more.
      d->work_ = nullptr;
      std::lock_guard lock(detached_mutex());
      d->done_ = true;
      --g_unfinished;
      const std::uint64_t one = 1;
      (void)!::write(d->fd_, &one, sizeof one);
    }).detach();
  } catch (const std::system_error&) {
    std::lock_guard lock(detached_mutex());
    --g_unfinished;
    return nullptr;
  }
  return d;
}

bool IT_DetachedWork::ended() const {
  std::lock_guard lock(detached_mutex());
  return done_;
}

bool IT_DetachedWork::wait(IT_Clock::time_point end) const {
  const IT_Interrupt& intr = IT_thread_interrupt();
  pollfd p[2] = {{fd_, POLLIN, 0}, {intr.wake_fd(), POLLIN, 0}};
  for (;;) {
    const int ms = poll_ms_until(end);
    if (ms > 0) ::poll(p, 2, ms);
    if (ended()) return true;
    if (intr.interrupted() || IT_Clock::now() >= end) return false;
  }
}

int IT_detached_unfinished() {
  std::lock_guard lock(detached_mutex());
  return g_unfinished;
}

bool IT_wait_detached(std::function<void()> work, std::chrono::milliseconds timeout) {
  IT_Interrupt& intr = IT_thread_interrupt();
  if (!work) return true;
  if (intr.interrupted() || timeout.count() <= 0) return false;
  const auto end = IT_Clock::now() + timeout;
  auto d = IT_DetachedWork::start(std::move(work));
  return d && d->wait(end);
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

// The stream addresses of host and service (unless empty), as getaddrinfo finds them with
// these flags; false when it finds none.
bool stream_addresses(const std::string& host, const std::string& service, int flags, std::vector<IT_Address>& out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), service.empty() ? nullptr : service.c_str(), &hints, &res) != 0) return false;
  collect(res, out);
  freeaddrinfo(res);
  return true;
}

// The resolver itself: the system's, unless a test put its own in.
bool system_resolve(const std::string& host, const std::string& service, std::vector<IT_Address>& out) {
  return stream_addresses(host, service, 0, out);
}

std::mutex& resolver_mutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<const IT_NameResolver> g_resolver;

// The resolver a lookup starting now uses; the lookup keeps its own reference, so that a
// resolver replaced meanwhile stays alive until the lookups using it have ended.
std::shared_ptr<const IT_NameResolver> current_resolver() {
  std::lock_guard lock(resolver_mutex());
  if (!g_resolver) return std::make_shared<const IT_NameResolver>(system_resolve);
  return g_resolver;
}

}  // namespace

void IT_set_name_resolver(IT_NameResolver resolver) {
  std::shared_ptr<const IT_NameResolver> r;
  if (resolver) r = std::make_shared<const IT_NameResolver>(std::move(resolver));
  std::lock_guard lock(resolver_mutex());
  g_resolver = std::move(r);
}

bool IT_numeric_host(const std::string& host, const std::string& service, std::vector<IT_Address>& out) {
  out.clear();
  return stream_addresses(host, service, AI_NUMERICHOST, out);
}

// What the lookup's thread fills in; it and the one who asked each hold it.
struct IT_HostLookup::Answer {
  std::string host, service;
  std::shared_ptr<const IT_NameResolver> resolve;
  bool ok = false;
  std::vector<IT_Address> found;
};

std::shared_ptr<IT_HostLookup> IT_HostLookup::start(const std::string& host, const std::string& service) {
  auto answer = std::make_shared<Answer>();
  answer->host = host;
  answer->service = service;
  answer->resolve = current_resolver();
  auto work = IT_DetachedWork::start([answer] {
    answer->ok = (*answer->resolve)(answer->host, answer->service, answer->found);
    // An abandoned lookup lets go of the resolver here, not whenever the last holder of
    // the answer goes.
    answer->resolve.reset();
  });
  if (!work) return nullptr;
  auto lookup = std::make_shared<IT_HostLookup>(Token{});
  lookup->answer_ = std::move(answer);
  lookup->work_ = std::move(work);
  return lookup;
}

bool IT_HostLookup::take(std::vector<IT_Address>& out) {
  out.clear();
  if (!work_->ended() || !answer_->ok || answer_->found.empty()) return false;
  out = std::move(answer_->found);
  return true;
}

IT_LookupStatus IT_lookup_host(const std::string& host, const std::string& service, IT_Clock::time_point deadline,
                               std::vector<IT_Address>& out) {
  // A numeric address needs no resolver and never blocks: no thread for it.
  if (IT_numeric_host(host, service, out)) return out.empty() ? IT_LookupStatus::failed : IT_LookupStatus::found;
  IT_Interrupt& intr = IT_thread_interrupt();
  if (intr.interrupted()) return IT_LookupStatus::interrupted;
  // A name: the resolver may take as long as it likes (or forever), so it runs apart and
  // the call waits for it only up to its deadline.
  auto lookup = IT_Clock::now() < deadline ? IT_HostLookup::start(host, service) : nullptr;
  if (!lookup || !lookup->wait(deadline))
    return intr.interrupted() ? IT_LookupStatus::interrupted : IT_LookupStatus::timed_out;
  return lookup->take(out) ? IT_LookupStatus::found : IT_LookupStatus::failed;
}

}  // namespace CORBA
