// The process's account of the input its brokers hold, and which connection gives way when
// it is full. See input_ledger.h.
#include "input_ledger.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <string_view>
#include <sys/eventfd.h>
#include <unistd.h>
#include <utility>

namespace CORBA {

namespace {

// Every broker of the process that holds unfinished input, and what it holds.
struct InputLedger {
  std::mutex mutex;
  std::vector<IT_InputShare*> shares;
  // Brokers that found no room, to be woken when some is made (under the lock; `waiting`
  // tells those who give claims back without it whether to look).
  std::vector<IT_InputShare*> waiters;
  std::atomic<std::size_t> waiting{0};
  // The account: every share's `published` plus every claim not yet settled. Claims change
  // it without the lock, in one atomic step each, so a claim can never be granted room
  // another one took.
  std::atomic<std::size_t> committed{0};
  // shares.size(), for the reads' ceiling (written under the lock).
  std::atomic<std::size_t> brokers{0};
};

InputLedger& input_ledger() {
  static auto* ledger = new InputLedger;  // never destroyed: brokers may outlive static objects
  return *ledger;
}

// Wakes the broker whose share this is: its pump polls wake_fd.
void wake(const IT_InputShare& s) {
  if (s.wake_fd < 0) return;
  std::uint64_t one = 1;
  (void)!::write(s.wake_fd, &one, sizeof one);
}

// Wakes the brokers waiting for room (under the ledger's lock).
void wake_waiters(InputLedger& ledger) {
  for (IT_InputShare* s : ledger.waiters) wake(*s);
  ledger.waiters.clear();
  ledger.waiting.store(0, std::memory_order_relaxed);
}

}  // namespace

std::string IT_peer_group(const std::string& address) {
  in6_addr a6{};
  if (::inet_pton(AF_INET6, address.c_str(), &a6) != 1) return address;
  char text[INET6_ADDRSTRLEN] = "";
  if (IN6_IS_ADDR_V4MAPPED(&a6)) {
    ::inet_ntop(AF_INET, &a6.s6_addr[12], text, sizeof text);
    return text;
  }
  std::memset(&a6.s6_addr[8], 0, 8);
  ::inet_ntop(AF_INET6, &a6, text, sizeof text);
  return std::string(text) + "/64";
}

double IT_transfer_pace(IT_Clock::time_point began, IT_Clock::time_point last, std::size_t moved,
                        IT_Clock::time_point now, std::chrono::milliseconds window) {
  if (now - last >= window) return 0;
  const auto over = std::max<IT_Clock::duration>(now - began, window);
  return double(moved) / std::chrono::duration<double>(over).count();
}

std::size_t IT_claim_input(std::size_t want, std::size_t budget) {
  std::atomic<std::size_t>& committed = input_ledger().committed;
  std::size_t now = committed.load(std::memory_order_relaxed);
  for (;;) {
    const std::size_t grant = now < budget ? std::min(want, budget - now) : 0;
    if (grant == 0) return 0;
    if (committed.compare_exchange_weak(now, now + grant, std::memory_order_relaxed)) return grant;
  }
}

void IT_unclaim_input(std::size_t octets) {
  if (!octets) return;
  InputLedger& ledger = input_ledger();
  ledger.committed.fetch_sub(octets, std::memory_order_relaxed);
  if (ledger.waiting.load(std::memory_order_relaxed)) {
    std::lock_guard lock(ledger.mutex);
    wake_waiters(ledger);
  }
}

IT_InputShare::IT_InputShare() : wake_fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

IT_InputShare::~IT_InputShare() {
  leave();
  if (wake_fd >= 0) ::close(wake_fd);
}

void IT_InputShare::settle(std::vector<IT_InputHolding>& now, std::size_t drop_line, std::size_t claimed,
                           std::vector<std::uint64_t>& drop, std::chrono::milliseconds window) {
  InputLedger& ledger = input_ledger();
  std::lock_guard lock(ledger.mutex);
  holdings.swap(now);
  held = 0;
  output = 0;
  std::size_t mine_now = 0;
  for (const IT_InputHolding& h : holdings) {
    if (h.output)
      output += h.octets;
    else if (!h.whole)
      held += h.octets;
    mine_now += h.octets;
  }
  // What this broker read since it last settled is in what it holds now, or gone: its
  // claims give way to what it publishes. (Unsigned arithmetic wraps, so one addition
  // does for either sign.)
  const std::size_t before = published + claimed;
  ledger.committed.fetch_add(mine_now - before, std::memory_order_relaxed);
  published = mine_now;
  if (mine_now < before && !ledger.waiters.empty()) wake_waiters(ledger);
  auto mine = std::find(ledger.shares.begin(), ledger.shares.end(), this);
  if (holdings.empty()) {
    if (mine != ledger.shares.end()) ledger.shares.erase(mine);
    ledger.brokers.store(ledger.shares.size(), std::memory_order_relaxed);
    return;
  }
  if (mine == ledger.shares.end()) ledger.shares.push_back(this);
  ledger.brokers.store(ledger.shares.size(), std::memory_order_relaxed);
  // Every connection of the process that holds some, but those a broker was told to drop:
  // they are going, and weighing them again would drop more than needed (the account
  // still counts them, so no read takes their room before they have gone).
  struct Candidate {
    const IT_InputHolding* h;
    IT_InputShare* owner;
    double pace = 0;
    bool lagging = false;
  };
  std::vector<Candidate> all;
  std::size_t total = 0;
  for (IT_InputShare* s : ledger.shares)
    for (const IT_InputHolding& h : s->holdings) {
      if (std::find(s->orders.begin(), s->orders.end(), h.serial) != s->orders.end()) continue;
      all.push_back({&h, s});
      total += h.octets;
    }
  std::erase_if(all, [](const Candidate& c) { return c.h->whole; });
  // How each moves, once: a transfer lags when it has not moved for the window, or moves at
  // less than an eighth of the fastest one weighed with it (unsolicited and solicited apart);
  // one younger than the window is not judged yet.
  constexpr double kLagging = 8;
  const auto when = IT_Clock::now();
  double fastest[2] = {0, 0};
  for (Candidate& c : all) {
    c.pace = IT_transfer_pace(c.h->began, c.h->last_moved, c.h->moved, when, window);
    fastest[c.h->solicited] = std::max(fastest[c.h->solicited], c.pace);
  }
  for (Candidate& c : all)
    c.lagging = when - c.h->began >= window &&
                (when - c.h->last_moved >= window || c.pace * kLagging < fastest[c.h->solicited]);
  while (total > drop_line && !all.empty()) {
    // Unsolicited first, then the replies to our own calls; of them, those that lag first.
    const bool solicited =
        std::all_of(all.begin(), all.end(), [](const Candidate& c) { return c.h->solicited; });
    const bool lagging = std::any_of(all.begin(), all.end(), [&](const Candidate& c) {
      return c.h->solicited == solicited && c.lagging;
    });
    auto weighed = [&](const Candidate& c) { return c.h->solicited == solicited && (c.lagging || !lagging); };
    // Of the unsolicited ones, the peer holding the most over all its connections gives up
    // its largest; of the replies to our calls, the largest goes.
    std::map<std::string_view, std::size_t> by_peer;
    if (!solicited)
      for (const Candidate& c : all)
        if (weighed(c)) by_peer[c.h->peer] += c.h->octets;
    const std::string_view* greedy = nullptr;
    std::size_t most = 0;
    for (const auto& [peer, octets] : by_peer)
      if (octets > most || !greedy) {
        most = octets;
        greedy = &peer;
      }
    auto victim = all.end();
    for (auto it = all.begin(); it != all.end(); ++it) {
      if (!weighed(*it) || (greedy && it->h->peer != *greedy)) continue;
      if (victim == all.end() || it->h->octets > victim->h->octets) victim = it;
    }
    total -= victim->h->octets;
    if (victim->owner == this) {
      drop.push_back(victim->h->serial);
    } else {
      victim->owner->orders.push_back(victim->h->serial);
      victim->owner->told.store(true, std::memory_order_relaxed);
      wake(*victim->owner);
    }
    // A connection holding both input and replies goes with both.
    const std::uint64_t serial = victim->h->serial;
    IT_InputShare* owner = victim->owner;
    all.erase(victim);
    for (auto it = all.begin(); it != all.end();) {
      if (it->owner == owner && it->h->serial == serial) {
        total -= it->h->octets;
        it = all.erase(it);
      } else {
        ++it;
      }
    }
  }
}

std::vector<std::uint64_t> IT_InputShare::take_orders() {
  InputLedger& ledger = input_ledger();
  std::lock_guard lock(ledger.mutex);
  told.store(false, std::memory_order_relaxed);
  return std::exchange(orders, {});
}

bool IT_InputShare::wait_for_room(std::size_t line) {
  InputLedger& ledger = input_ledger();
  std::lock_guard lock(ledger.mutex);
  // (Under the lock, every settle that makes room comes after this look, and wakes.)
  if (ledger.committed.load(std::memory_order_relaxed) < line) return false;
  if (std::find(ledger.waiters.begin(), ledger.waiters.end(), this) == ledger.waiters.end()) {
    ledger.waiters.push_back(this);
    ledger.waiting.fetch_add(1, std::memory_order_relaxed);
  }
  return true;
}

namespace {

// One figure of every broker's share, added up under the ledger's lock.
std::size_t sum_of_shares(std::size_t IT_InputShare::*figure) {
  InputLedger& ledger = input_ledger();
  std::lock_guard lock(ledger.mutex);
  std::size_t total = 0;
  for (const IT_InputShare* s : ledger.shares) total += s->*figure;
  return total;
}

}  // namespace

std::size_t IT_unfinished_input_in_process() { return sum_of_shares(&IT_InputShare::held); }

std::size_t IT_output_in_process() { return sum_of_shares(&IT_InputShare::output); }

std::size_t IT_brokers_holding_input() {
  return std::max<std::size_t>(1, input_ledger().brokers.load(std::memory_order_relaxed));
}

std::size_t IT_input_committed() { return input_ledger().committed.load(std::memory_order_relaxed); }

void IT_InputShare::leave() {
  InputLedger& ledger = input_ledger();
  std::lock_guard lock(ledger.mutex);
  std::erase(ledger.shares, this);
  ledger.brokers.store(ledger.shares.size(), std::memory_order_relaxed);
  if (std::erase(ledger.waiters, this)) ledger.waiting.fetch_sub(1, std::memory_order_relaxed);
  ledger.committed.fetch_sub(published, std::memory_order_relaxed);
  if (published) wake_waiters(ledger);
  holdings.clear();
  orders.clear();
  held = 0;
  output = 0;
  published = 0;
}

}  // namespace CORBA
