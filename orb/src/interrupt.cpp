// Interrupting a thread's remote waits, blocking work run apart (waited for within a bound,
// or watched by a broker's pump), and the host name lookups that use it.
#include "orb_impl.h"

#include "corba/interrupt.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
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

// Guards the count, the shared works' index and the done marks of every work: a work that
// ends and its caller giving up on it must agree on which of the two came first, and a
// caller joining a key's work must find it unfinished or not at all.
std::mutex& detached_mutex() {
  static std::mutex m;
  return m;
}
int g_unfinished = 0;
// The unfinished work of each key (each leaves it as it ends). Never destroyed: an
// abandoned work may end while the process exits, after its statics are gone.
std::unordered_map<std::string, std::shared_ptr<IT_DetachedWork>>& shared_works() {
  static auto* m = new std::unordered_map<std::string, std::shared_ptr<IT_DetachedWork>>;
  return *m;
}

}  // namespace

IT_DetachedWork::~IT_DetachedWork() {
  if (fd_ >= 0) ::close(fd_);
}

std::shared_ptr<IT_DetachedWork> IT_DetachedWork::start(std::function<void()> work) {
  return launch(nullptr, [work = std::move(work)]() -> std::shared_ptr<const void> {
    work();
    return nullptr;
  });
}

std::shared_ptr<IT_DetachedWork> IT_DetachedWork::share(const std::string& key, Work work) {
  return launch(&key, std::move(work));
}

std::shared_ptr<IT_DetachedWork> IT_DetachedWork::launch(const std::string* key, Work work) {
  // The check for a key's work, the count and the thread's start are one step under the
  // lock, so two askers of one name never start two works, nor pass the cap together.
  std::lock_guard lock(detached_mutex());
  if (key) {
    auto it = shared_works().find(*key);
    if (it != shared_works().end()) return it->second;
  }
  if (g_unfinished >= IT_MAX_DETACHED_WORKS) return nullptr;
  auto d = std::make_shared<IT_DetachedWork>(Token{});
  d->fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (d->fd_ < 0) return nullptr;
  d->work_ = std::move(work);
  if (key) d->key_ = *key;
  try {
    std::thread([d] {
      std::shared_ptr<const void> result;
      try {
        result = d->work_();
      } catch (...) {
      }
      // What the work owns goes with it, here, even when nobody waits any more.
      d->work_ = nullptr;
      std::lock_guard lock(detached_mutex());
      if (!d->key_.empty()) shared_works().erase(d->key_);
      d->result_ = std::move(result);
      d->done_ = true;
      --g_unfinished;
      const std::uint64_t one = 1;
      (void)!::write(d->fd_, &one, sizeof one);
    }).detach();
  } catch (const std::system_error&) {
    return nullptr;
  }
  ++g_unfinished;
  if (key) shared_works().emplace(*key, d);
  return d;
}

bool IT_DetachedWork::ended() const {
  std::lock_guard lock(detached_mutex());
  return done_;
}

std::shared_ptr<const void> IT_DetachedWork::result() const {
  std::lock_guard lock(detached_mutex());
  return result_;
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

bool IT_wait_shared(const std::string& key, std::function<std::shared_ptr<const void>()> work,
                    std::chrono::milliseconds timeout, std::shared_ptr<const void>& result) {
  result.reset();
  IT_Interrupt& intr = IT_thread_interrupt();
  if (!work || intr.interrupted() || timeout.count() <= 0) return false;
  const auto end = IT_Clock::now() + timeout;
  auto d = IT_DetachedWork::share("shared\n" + key, std::move(work));
  if (!d || !d->wait(end)) return false;
  result = d->result();
  return true;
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
// Which resolver is in place: each one put in place has a number of its own, never
// reused (0: the system's), so lookups through different ones are never shared.
std::uint64_t g_resolver_number = 0;
std::uint64_t g_resolvers_put = 0;

// The resolver a lookup starting now uses, and its number; the lookup keeps its own
// reference, so that a resolver replaced meanwhile stays alive until the lookups using it
// have ended.
std::pair<std::shared_ptr<const IT_NameResolver>, std::uint64_t> current_resolver() {
  static const auto system = std::make_shared<const IT_NameResolver>(system_resolve);
  std::lock_guard lock(resolver_mutex());
  return {g_resolver ? g_resolver : system, g_resolver_number};
}

// What a lookup found, shared by all who asked for the name while it ran.
struct Found {
  bool ok = false;
  std::vector<IT_Address> addresses;  // without a port
};

void set_port(IT_Address& a, std::uint16_t port) {
  if (a.family == AF_INET)
    reinterpret_cast<sockaddr_in*>(&a.addr)->sin_port = htons(port);
  else if (a.family == AF_INET6)
    reinterpret_cast<sockaddr_in6*>(&a.addr)->sin6_port = htons(port);
}

}  // namespace

void IT_set_name_resolver(IT_NameResolver resolver) {
  std::shared_ptr<const IT_NameResolver> r;
  if (resolver) r = std::make_shared<const IT_NameResolver>(std::move(resolver));
  std::lock_guard lock(resolver_mutex());
  g_resolver_number = r ? ++g_resolvers_put : 0;
  g_resolver = std::move(r);
}

bool IT_numeric_host(const std::string& host, const std::string& service, std::vector<IT_Address>& out) {
  out.clear();
  return stream_addresses(host, service, AI_NUMERICHOST, out);
}

std::shared_ptr<IT_HostLookup> IT_HostLookup::start(const std::string& host, const std::string& service) {
  auto [resolve, number] = current_resolver();
  // Shared per name and resolver: a name asked for by many connects (any port, any broker)
  // while its resolver does not answer holds one thread.
  const std::string key = "host\n" + std::to_string(number) + "\n" + host;
  auto work = IT_DetachedWork::share(key, [host, resolve = std::move(resolve)]() -> std::shared_ptr<const void> {
    auto found = std::make_shared<Found>();
    found->ok = (*resolve)(host, "", found->addresses);
    return found;
  });
  if (!work) return nullptr;
  auto lookup = std::make_shared<IT_HostLookup>(Token{});
  lookup->port_ = static_cast<std::uint16_t>(std::strtoul(service.c_str(), nullptr, 10));
  lookup->work_ = std::move(work);
  return lookup;
}

bool IT_HostLookup::take(std::vector<IT_Address>& out) const {
  out.clear();
  if (!work_->ended()) return false;
  auto found = std::static_pointer_cast<const Found>(work_->result());
  if (!found || !found->ok || found->addresses.empty()) return false;
  out = found->addresses;
  for (IT_Address& a : out) set_port(a, port_);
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

std::optional<std::vector<std::string>> IT_host_addresses(const std::string& host, std::chrono::milliseconds timeout) {
  std::vector<IT_Address> found;
  switch (IT_lookup_host(host, "", IT_Clock::now() + timeout, found)) {
    case IT_LookupStatus::found:
      break;
    case IT_LookupStatus::failed:
      return std::vector<std::string>{};
    default:
      return std::nullopt;
  }
  std::vector<std::string> out;
  for (const IT_Address& a : found) {
    char text[INET6_ADDRSTRLEN] = "";
    if (a.family == AF_INET)
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&a.addr)->sin_addr, text, sizeof text);
    else if (a.family == AF_INET6)
      inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&a.addr)->sin6_addr, text, sizeof text);
    if (text[0]) out.emplace_back(text);
  }
  return out;
}

}  // namespace CORBA
