// The budget of unfinished input is the process's: every broker in it, incoming and
// outgoing connections alike. Past it connections are dropped, whichever broker (and
// thread) owns them, and nobody else's: unsolicited input before the replies to our own
// calls, and of the peers, the one holding the most over all its connections first.
#include "echo_servant.h"
#include "giop_peer.h"
#include "orb_impl.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include "zp_time_scale.h"

#include <poll.h>

#include <array>
#include <atomic>
#include <functional>
#include <future>
#include <optional>
#include <thread>

using namespace CORBA;
using namespace zp_test;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kLargest = 64 << 10;
// Past kBudget connections are dropped; reads may take the process kRoom further, so that
// what passes kBudget has come in whole when the budget chooses what to drop.
constexpr std::size_t kBudget = 160 << 10;
constexpr std::size_t kRoom = 48 << 10;

void lower_limits(ORB_ptr orb) {
  IT_ConnectionLimits& l = orb->it_impl().limits;
  l.max_message = kLargest;
  l.max_unfinished_input = kBudget + kRoom;
  l.unfinished_headroom = kRoom;
  l.allocator_margin = 0;  // (the tests' figures are the account's; the margin has a case of its own)
}

// A broker listening on loopback with the lowered limits.
ORB_var listening_broker(const std::string& id) {
  char arg0[] = "test", opt[] = "-ORBListenEndpoint", ep[] = "127.0.0.1:0";
  char* argv[] = {arg0, opt, ep, nullptr};
  int argc = 3;
  ORB_var orb = ORB_init(argc, argv, id.c_str());
  lower_limits(orb);
  orb->it_listen_port();
  return orb;
}


// A GIOP 1.2 message that announces 63 KiB and brings `part` octets of it.
Bytes unfinished(std::size_t part) {
  Bytes b = {'G', 'I', 'O', 'P', 1, 2, 1, 0};
  ULong size = 63 << 10;
  for (int i = 0; i < 4; ++i) b.push_back(Octet(size >> (8 * i)));
  b.insert(b.end(), part, 'h');
  return b;
}

// How a hoarder's connection fared: dropped (MessageError, then closed) or still open
// after `ms`, `pump` running meanwhile (brokers of this thread).
enum class Fate { dropped, open, other };
Fate fate_of(int fd, int ms, const std::function<void()>& pump = {}) {
  Bytes got;
  auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < end) {
    if (pump) pump();
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5) <= 0) continue;
    Octet buf[256];
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) {
      bool error = got.size() >= 12 && std::memcmp(got.data(), "GIOP", 4) == 0 && got[7] == IT_MessageError;
      return error ? Fate::dropped : Fate::other;
    }
    got.insert(got.end(), buf, buf + n);
  }
  return got.empty() ? Fate::open : Fate::other;
}

const char* name(Fate f) { return f == Fate::dropped ? "dropped" : f == Fate::open ? "open" : "other"; }

// Waits until the brokers of the process hold at least `octets` as they last settled
// (exactly, with `exactly`), `pump` running meanwhile; false when they do not within 5 s
// (scaled).
bool process_holds(std::size_t octets, const std::function<void()>& pump = {}, bool exactly = false) {
  auto end = Clock::now() + zptest::Scaled(std::chrono::seconds(5));
  for (;;) {
    std::size_t held = IT_unfinished_input_in_process();
    if (exactly ? held == octets : held >= octets) return true;
    if (Clock::now() > end) return false;
    if (pump) pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

class Budget : public ::testing::Test {
 protected:
  void TearDown() override {
    for (int fd : fds) ::close(fd);
  }
  int hoard(UShort port, std::size_t part, const char* source = "127.0.0.1") {
    int fd = connect_loopback(port, source);
    EXPECT_GE(fd, 0);
    Peer::send_all(fd, unfinished(part));
    fds.push_back(fd);
    return fd;
  }
  std::vector<int> fds;
};

// Two brokers driven by this thread. Whichever broker's read takes the process past the
// budget, the connection dropped is the largest of the peer holding the most in the
// process, on either broker; the process then holds no more than the budget.
TEST_F(Budget, TwoBrokersOfOneProcessShareOneBudget) {
  constexpr const char* one = "127.0.0.1";
  constexpr const char* hoarder = "127.0.0.3";
  constexpr const char* other = "127.0.0.2";
  struct Case {
    const char* name;
    std::size_t a1, b1, b2;  // A's connection first, then B's two, the second passing the budget
    std::array<const char*, 3> sources;
    std::array<Fate, 3> fates;
  };
  const Case cases[] = {
      {"one peer: the other broker's connection holds the most", 60 << 10, 55 << 10, 50 << 10, {one, one, one},
       {Fate::dropped, Fate::open, Fate::open}},
      {"one peer: the reading broker's own connection holds the most", 50 << 10, 60 << 10, 55 << 10,
       {one, one, one}, {Fate::open, Fate::dropped, Fate::open}},
      // The largest connection is another peer's, whose share is smaller.
      {"a peer on both brokers gives way on the reading one", 50 << 10, 60 << 10, 55 << 10,
       {hoarder, other, hoarder}, {Fate::open, Fate::open, Fate::dropped}},
      {"a peer on both brokers gives way on the other one", 55 << 10, 60 << 10, 50 << 10,
       {hoarder, other, hoarder}, {Fate::dropped, Fate::open, Fate::open}},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    ORB_var a = listening_broker("budget-a" + std::to_string(round));
    ORB_var b = listening_broker("budget-b" + std::to_string(round));
    auto pump = [&] {
      for (ORB_ptr orb : {a.in(), b.in()})
        for (int i = 0; i < 3; ++i)
          if (orb->work_pending()) orb->perform_work();
    };
    int a1 = hoard(a->it_listen_port(), c.a1, c.sources[0]);
    ASSERT_TRUE(process_holds(c.a1, pump));
    int b1 = hoard(b->it_listen_port(), c.b1, c.sources[1]);
    ASSERT_TRUE(process_holds(c.a1 + c.b1, pump));
    int b2 = hoard(b->it_listen_port(), c.b2, c.sources[2]);
    const int hoarders[] = {a1, b1, b2};
    for (int i = 0; i < 3; ++i) {
      // A drop ends the wait at once; a connection that stays open is watched a while.
      Fate f = fate_of(hoarders[i], c.fates[std::size_t(i)] == Fate::dropped ? zptest::Scaled(3000) : 300, pump);
      EXPECT_EQ(f, c.fates[std::size_t(i)]) << "connection " << i << " is " << name(f);
    }
    EXPECT_LE(IT_unfinished_input_in_process(), kBudget);
    a->destroy();
    b->destroy();
    EXPECT_EQ(IT_unfinished_input_in_process(), 0u);
  }
}

// A broker on a thread of its own, pumped until stopped.
class Served {
 public:
  // setup, run on the broker's thread before it serves, may change its limits.
  explicit Served(const std::string& id, const std::function<void(IT_ConnectionLimits&)>& setup = {}) {
    std::promise<UShort> port;
    auto got = port.get_future();
    thread_ = std::thread([this, id, setup, &port] {
      ORB_var orb = listening_broker(id);
      if (setup) setup(orb->it_impl().limits);
      port.set_value(orb->it_listen_port());
      while (!stop_) orb->perform_work();
      orb->destroy();
    });
    port_ = got.get();
  }
  ~Served() {
    stop_ = true;
    thread_.join();
  }
  UShort port() const { return port_; }

 private:
  std::thread thread_;
  UShort port_ = 0;
  std::atomic<bool> stop_{false};
};

// The same with each broker on its own thread: the broker that holds the most is woken
// and drops it at once.
TEST_F(Budget, ListenersOnTwoThreadsTogetherKeepToTheBudget) {
  Served a("budget-thread-a"), b("budget-thread-b");
  int a1 = hoard(a.port(), 60 << 10);
  ASSERT_TRUE(process_holds(60 << 10));
  int b1 = hoard(b.port(), 55 << 10);
  ASSERT_TRUE(process_holds((60 << 10) + (55 << 10)));
  int b2 = hoard(b.port(), 50 << 10);
  EXPECT_EQ(fate_of(a1, zptest::Scaled(2000)), Fate::dropped);
  for (int fd : {b1, b2}) EXPECT_EQ(fate_of(fd, 200), Fate::open);
  EXPECT_TRUE(process_holds((55u << 10) + (50u << 10) + 24, {}, true)) << IT_unfinished_input_in_process();
}

// Descriptors the process has open (the listing's own left out).
std::size_t open_descriptors() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
    --n;
  }
  return n;
}

// A broker that has once held unfinished input keeps one descriptor more, the eventfd by
// which other brokers wake it about the budget, for the rest of its life: one, however
// often it holds input again, and none once it is destroyed.
TEST_F(Budget, ABrokerKeepsOneWakeDescriptorOnceItHeldUnfinishedInput) {
  IT_Interrupt::current();  // the thread's own, made on first use, is not the broker's
  const std::size_t before = open_descriptors();
  {
    ORB_var b = listening_broker("budget-descriptors");
    auto pump = [&] {
      for (int i = 0; i < 3; ++i)
        if (b->work_pending()) b->perform_work();
    };
    pump();
    const std::size_t listening = open_descriptors();
    // Settles with `pump` running until the process has `n` open; false after 5 s (scaled).
    auto settles_at = [&](std::size_t n) {
      auto end = Clock::now() + zptest::Scaled(std::chrono::seconds(5));
      while (open_descriptors() != n && Clock::now() < end) pump();
      return open_descriptors() == n;
    };
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      int fd = hoard(b->it_listen_port(), 10 << 10);
      ASSERT_TRUE(process_holds(10 << 10, pump));
      // The peer's socket, the broker's end of it, and from the first round on the eventfd.
      EXPECT_EQ(open_descriptors(), listening + 3);
      ::close(fd);
      fds.pop_back();
      EXPECT_TRUE(settles_at(listening + 1)) << open_descriptors() << " open, " << listening << " before";
    }
    b->destroy();
  }
  EXPECT_EQ(open_descriptors(), before);
}

// One peer's many connections against another's one: the peer holding the most gives up
// its largest connection, though the other's single connection is larger than any of its.
TEST_F(Budget, APeerWithManyConnectionsCannotPushOutAnother) {
  ORB_var b = listening_broker("budget-peers");
  auto pump = [&] {
    for (int i = 0; i < 3; ++i)
      if (b->work_pending()) b->perform_work();
  };
  const UShort port = b->it_listen_port();
  int lone = hoard(port, 60 << 10, "127.0.0.2");
  ASSERT_TRUE(process_holds(60 << 10, pump));
  // Three of 32, 33 and 35 KiB: only the last octets of the last pass the drop line, so
  // it is the largest however its octets are split into reads (near the budget a read
  // takes only what the room left can cover, see IT_ReadCost).
  std::vector<int> many;
  std::size_t held = 60 << 10;
  const std::size_t parts[] = {32 << 10, 33 << 10, 35 << 10};
  for (std::size_t i = 0; i < 3; ++i) {
    many.push_back(hoard(port, parts[i], "127.0.0.3"));
    held += parts[i] + 12;
    if (i < 2) {
      ASSERT_TRUE(process_holds(held, pump));
    }
  }
  // The last of the many, the largest, goes; the lone peer keeps its connection.
  EXPECT_EQ(fate_of(many[2], zptest::Scaled(3000), pump), Fate::dropped);
  for (int fd : {lone, many[0], many[1]}) EXPECT_EQ(fate_of(fd, 200, pump), Fate::open);
  EXPECT_LE(IT_unfinished_input_in_process(), kBudget);
  b->destroy();
}

// Whether the eventfd has been written (and takes what was written).
bool woken(int fd) {
  std::uint64_t n = 0;
  return ::read(fd, &n, sizeof n) == sizeof n && n > 0;
}

// The account itself, without brokers: connections told to drop still count until their
// owner has settled without them, no claim is granted past the budget, and the drop line
// sits below the budget by the headroom (a quarter of the budget at most).
TEST(InputAccount, ToldConnectionsCountUntilGoneAndClaimsStopAtTheBudget) {
  ASSERT_EQ(IT_input_committed(), 0u) << "a broker left octets in the account";
  constexpr std::size_t budget = 1000, line = 900;
  constexpr std::uint64_t x = 1ull << 60, y = x + 1;    // serials no connection has
  IT_InputShare a, b;
  std::vector<std::uint64_t> drop;
  auto settle = [&](IT_InputShare& s, std::vector<IT_InputHolding> now, std::size_t claimed) {
    drop.clear();
    s.settle(now, line, claimed, drop);
  };
  // a reads 500 and holds them; b reads 450, passing the drop line: a's connection, the
  // peer's largest, is a's to drop.
  ASSERT_EQ(IT_claim_input(500, budget), 500u);
  settle(a, {{x, 500, false, "peer"}}, 500);
  EXPECT_TRUE(drop.empty());
  EXPECT_EQ(IT_claim_input(600, budget), 500u) << "granted past the budget";
  settle(b, {{y, 450, false, "peer"}}, 500);  // 50 of the claim did not come
  EXPECT_TRUE(drop.empty());
  EXPECT_TRUE(a.told);
  EXPECT_TRUE(woken(a.wake_fd));
  // Until a has dropped it, its 500 stay in the account: 50 are left to read.
  EXPECT_EQ(IT_input_committed(), 950u);
  EXPECT_EQ(IT_claim_input(100, budget), 50u);
  EXPECT_EQ(IT_claim_input(1, budget), 0u);
  // b, having read them, settles: the connection told to drop is not weighed again, so b
  // keeps its own though the account is at the budget; with nothing left, b waits.
  settle(b, {{y, 500, false, "peer"}}, 50);
  EXPECT_TRUE(drop.empty());
  EXPECT_EQ(a.take_orders(), std::vector<std::uint64_t>{x});
  EXPECT_EQ(IT_input_committed(), budget);
  EXPECT_TRUE(b.wait_for_room(budget));
  EXPECT_FALSE(woken(b.wake_fd));
  // a drops it: the room is there again, and the waiting broker is woken.
  settle(a, {}, 0);
  EXPECT_EQ(IT_input_committed(), 500u);
  EXPECT_TRUE(woken(b.wake_fd));
  EXPECT_FALSE(b.wait_for_room(budget));
  EXPECT_EQ(IT_claim_input(1000, budget), 500u);
  IT_unclaim_input(500);
  b.leave();
  EXPECT_EQ(IT_input_committed(), 0u);

  // Reads stop the allocator's margin below the budget for every broker holding input (a
  // quarter of the budget at most), and the dropping begins the headroom below that.
  {
    IT_ConnectionLimits l;
    const std::size_t mib128 = 128u << 20, kib = 1024;
    struct Ceiling {
      std::size_t budget, brokers, ceiling, line;
    };
    for (const Ceiling& c : {Ceiling{mib128, 0, mib128 - 128 * kib, mib128 - 640 * kib},
                             Ceiling{mib128, 1, mib128 - 128 * kib, mib128 - 640 * kib},
                             Ceiling{mib128, 3, mib128 - 384 * kib, mib128 - 896 * kib},
                             Ceiling{1000, 3, 750, 500}}) {
      SCOPED_TRACE(c.brokers);
      l.max_unfinished_input = c.budget;
      EXPECT_EQ(l.read_ceiling(c.brokers), c.ceiling);
      EXPECT_EQ(l.unfinished_drop_line(c.brokers), c.line);
    }
    // The brokers counted are those in the ledger.
    EXPECT_EQ(IT_brokers_holding_input(), 1u);
    IT_InputShare p, q;
    std::vector<IT_InputHolding> one = {{x, 10, false, "peer"}}, other = {{y, 10, false, "peer"}};
    p.settle(one, line, 0, drop);
    q.settle(other, line, 0, drop);
    EXPECT_EQ(IT_brokers_holding_input(), 2u);
    p.leave();
    q.leave();
    EXPECT_EQ(IT_brokers_holding_input(), 1u);
  }

  // The drop line, with the headroom kept within a quarter of the budget; a connection
  // is dropped only past it.
  struct Case {
    std::size_t headroom, line;
  };
  for (const Case& c : {Case{100, 900}, Case{400, 750}, Case{0, 1000}}) {
    SCOPED_TRACE(c.headroom);
    IT_ConnectionLimits l;
    l.max_unfinished_input = budget;
    l.unfinished_headroom = c.headroom;
    l.allocator_margin = 0;
    EXPECT_EQ(l.unfinished_drop_line(), c.line);
    for (std::size_t held : {c.line, c.line + 1}) {
      drop.clear();
      IT_InputShare s;
      std::vector<IT_InputHolding> now = {{x, held, false, "peer"}};
      s.settle(now, c.line, 0, drop);
      EXPECT_EQ(drop.size(), held > c.line ? 1u : 0u) << held;
    }
  }
  EXPECT_EQ(IT_input_committed(), 0u);
}

// What the account counts is what the process holds: a message in a mapping of its own
// counts its last page whole, and a read claims, before it is made, room for all it may
// add (its octets, a page for each buffer it grows, the bookkeeping of each request it
// completes); once framed, it keeps only what it could have added.
TEST(InputAccount, MappedMessagesCountWholePagesAndReadsClaimAllTheyMayAdd) {
  const std::size_t page = IT_page_size();
  struct Held {
    std::size_t octets;
    bool mapped;
    std::size_t held;
  };
  // A small message's block is taken whole, whatever it holds.
  for (const Held& h : {Held{12, false, IT_kSmallInput}, Held{IT_kSmallInput, false, IT_kSmallInput},
                        Held{IT_kSmallInput + 1, false, IT_kSmallInput + 1},
                        Held{1000, false, 1000}, Held{IT_kMapFrom - 1, false, IT_kMapFrom - 1},
                        Held{IT_kMapFrom, true, IT_kMapFrom}, Held{IT_kMapFrom + 1, true, IT_kMapFrom + page},
                        Held{70000, true, (70000 + page - 1) / page * page}}) {
    SCOPED_TRACE(h.octets);
    IT_Buffer b;
    b.append(Bytes(h.octets, 'm').data(), h.octets);
    EXPECT_EQ(b.mapped(), h.mapped);
    EXPECT_EQ(b.held(), h.held);
    // A request waiting to be served costs its pages and its bookkeeping.
    IT_Incoming in;
    in.msg.bytes = std::move(b);
    EXPECT_EQ(IT_RequestQueue::cost_of(in), h.held + IT_RequestQueue::kEntryCost);
  }
  // An unfinished message of a connection, and one awaiting fragments, as the budget weighs
  // them.
  {
    IT_Connection c;
    c.inbuf.append(Bytes(70000, 'u').data(), 70000);
    c.frag12[7].bytes.append(Bytes(100, 'f').data(), 100);
    EXPECT_EQ(c.unfinished_octets(), 70100u);
    EXPECT_EQ(c.unfinished_held(), (70000 + page - 1) / page * page + IT_kSmallInput);
  }

  IT_ConnectionLimits limits;
  const IT_ReadCost cost = IT_read_cost(limits, IT_RequestQueue::kEntryCost);
  EXPECT_EQ(cost.page, page);
  EXPECT_EQ(cost.pages, 1 + limits.max_unfinished_messages + 2);
  // No message large enough to be mapped: no page to claim.
  IT_ConnectionLimits small = limits;
  small.max_message = 4096;
  EXPECT_EQ(IT_read_cost(small, IT_RequestQueue::kEntryCost).pages, 0u);
  const std::size_t most = 64 << 10;
  EXPECT_EQ(cost.claim_for(most), most + cost.pages * page +
                                      IT_RequestQueue::kEntryCost * (1 + most / IT_ReadCost::kSmallestRequest));
  // Whatever the grant, a read takes no more than it covers, and takes some whenever the
  // grant covers the smallest request.
  const std::size_t least = cost.claim_for(IT_ReadCost::kSmallestRequest);
  for (std::size_t grant : {std::size_t(0), least - 1, least, least + 1000, std::size_t(100) << 10,
                            cost.claim_for(most) - 1, cost.claim_for(most), cost.claim_for(most) + 1}) {
    SCOPED_TRACE(grant);
    const std::size_t octets = cost.octets_within(grant, most);
    EXPECT_LE(octets, most);
    if (octets) {
      EXPECT_LE(cost.claim_for(octets), grant);
    }
    EXPECT_EQ(octets >= IT_ReadCost::kSmallestRequest, grant >= least);
    if (grant >= cost.claim_for(most)) {
      EXPECT_EQ(octets, most);
    }
  }
  // What a read keeps once framed never passes its claim, however small the messages it
  // framed (12 octets at least); nothing received, nothing kept.
  for (std::size_t octets : {std::size_t(1), std::size_t(12), std::size_t(40), std::size_t(4096), most})
    for (std::size_t framed : {std::size_t(0), std::size_t(1), octets / 40, octets / 12 + 1}) {
      SCOPED_TRACE(octets);
      SCOPED_TRACE(framed);
      EXPECT_LE(cost.kept(octets, framed), cost.claim_for(octets));
      EXPECT_GE(cost.kept(octets, framed), octets + page);
    }
  EXPECT_EQ(cost.kept(0, 0), 0u);
  EXPECT_EQ(cost.kept(1000, 0), 1000 + page) << "a message begun grows by a page at most";
  // A receive into a message begun earlier frames that message at most: what it keeps stays
  // within its claim, and within any grant it takes no more than the grant covers. With the
  // claim of an ordinary receive it takes several times an ordinary receive's octets.
  for (std::size_t octets : {std::size_t(1), std::size_t(12), std::size_t(4096), most, std::size_t(1) << 20})
    for (std::size_t framed : {std::size_t(0), std::size_t(1)}) {
      SCOPED_TRACE(octets);
      EXPECT_LE(cost.kept(octets, framed), cost.claim_into_begun(octets));
    }
  const std::size_t fixed = cost.claim_into_begun(0);
  for (std::size_t grant : {std::size_t(0), fixed, fixed + 1, fixed + most, cost.claim_for(most)}) {
    SCOPED_TRACE(grant);
    const std::size_t octets = cost.octets_into_begun_within(grant, std::size_t(1) << 20);
    EXPECT_EQ(octets, grant - std::min(grant, fixed));
    if (octets) {
      EXPECT_LE(cost.claim_into_begun(octets), grant);
    }
  }
  EXPECT_EQ(cost.octets_into_begun_within(cost.claim_into_begun(most), most), most);
  EXPECT_GE(cost.octets_into_begun_within(cost.claim_for(most), std::size_t(1) << 20), 4 * most);
}

// A broker reads no more than the budget has room for. Another broker's connection that
// it was told to drop keeps its room until it has gone; the reader stops short of the
// budget without dropping anything more, and takes the rest once the room is there.
TEST_F(Budget, ReadsStopAtTheBudgetWhileAConnectionToldToDropIsThere) {
  ASSERT_EQ(IT_input_committed(), 0u);
  ORB_var b = listening_broker("budget-room");
  auto pump = [&] {
    for (int i = 0; i < 3; ++i)
      if (b->work_pending()) b->perform_work();
  };
  const std::size_t budget = kBudget + kRoom, left = 40 << 10, sent = 30 << 10;
  // A read needs room for what it may add besides its octets; less than that is no room.
  const std::size_t least = b->it_impl().read_cost().claim_for(IT_ReadCost::kSmallestRequest);
  // Another broker (this test's own share of the account) holds all but `left`, and is
  // told to drop it by a third that passes the drop line with one octet more.
  IT_InputShare other, third;
  std::vector<std::uint64_t> drop;
  const std::uint64_t x = 1ull << 60;
  std::vector<IT_InputHolding> now = {{x, budget - left, false, "127.0.0.9"}};
  other.settle(now, kBudget, 0, drop);
  now = {{x + 1, 1, false, "127.0.0.9"}};
  third.settle(now, kBudget, 0, drop);
  ASSERT_TRUE(other.told);
  third.leave();
  int fd = hoard(b->it_listen_port(), sent);
  // The broker reads what there is room for, and the account stops short of the budget by
  // less than one read's least claim.
  auto end = Clock::now() + zptest::Scaled(std::chrono::seconds(5));
  while (IT_input_committed() + least <= budget && Clock::now() < end) pump();
  const std::size_t stopped = IT_input_committed();
  EXPECT_LE(stopped, budget);
  EXPECT_GT(stopped + least, budget);
  EXPECT_EQ(fate_of(fd, 200, pump), Fate::open);
  // (What the reads keep of their claims goes back as they settle: a little more is read.)
  EXPECT_LE(IT_input_committed(), budget);
  EXPECT_GT(IT_input_committed() + least, budget);
  // The other broker drops its connection: the rest is read.
  EXPECT_EQ(other.take_orders(), std::vector<std::uint64_t>{x});
  now.clear();
  other.settle(now, kBudget, 0, drop);
  EXPECT_TRUE(process_holds(sent + 12, pump, true)) << IT_unfinished_input_in_process();
  EXPECT_EQ(fate_of(fd, 100, pump), Fate::open);
  b->destroy();
  EXPECT_EQ(IT_input_committed(), 0u);
}

// A GIOP 1.2 reply to `id` that brings 60 KiB of its body and says more fragments follow.
Bytes reply_begun(ULong id) { return Msg(2, 1, 1 | 2).u32(id).u32(0).u32(0).raw(Bytes(60 << 10, 'r')).done(); }
// Its last fragment: the long the call reads comes first in the body, so any octets end it.
Bytes reply_ended(ULong id) { return Msg(2, IT_Fragment, 1).u32(id).raw(Bytes(8, 'r')).done(); }

// What the process asked for goes last: the replies to its own calls keep their place
// while unsolicited input is there to drop, and end with NO_RESOURCES only when they alone
// pass the budget (the largest first).
TEST_F(Budget, RepliesToOurCallsGoLast) {
  struct Case {
    const char* name;
    int calls;      // each to a server of its own, whose reply stops after 60 KiB
    bool hoarders;  // 55 and 50 KiB of unsolicited input on a listener of this thread
    int ended_short;  // calls that end with NO_RESOURCES
  };
  const Case cases[] = {
      {"a reply beside a hoard is kept, the hoard's largest goes", 1, true, 0},
      {"replies alone past the budget: one of them goes", 3, false, 1},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    std::atomic<bool> finish{false};
    std::vector<std::unique_ptr<Peer>> servers;
    for (int i = 0; i < c.calls; ++i) {
      servers.push_back(std::make_unique<Peer>());
      servers.back()->start({[&finish](int fd, const Request& r) {
        Peer::send_all(fd, reply_begun(r.id));
        // The rest comes once the test has seen what the budget dropped.
        auto end = Clock::now() + zptest::Scaled(std::chrono::seconds(20));
        while (!finish && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        Peer::send_all(fd, reply_ended(r.id));
        return true;
      }});
    }
    std::atomic<int> short_ended{0}, answered{0}, other{0};
    std::thread caller([&] {
      ORB_var orb = start_orb(("budget-caller" + std::to_string(round)).c_str());
      lower_limits(orb);
      orb->it_set_default_call_timeout(zptest::Scaled(std::chrono::seconds(30)));
      std::vector<Object_var> targets;
      std::vector<std::unique_ptr<LongCall>> bodies;
      std::vector<std::unique_ptr<IT_DeferredRequest>> requests;
      for (auto& s : servers) {
        targets.push_back(orb->string_to_object(s->corbaloc(2).c_str()));
        bodies.push_back(std::make_unique<LongCall>(1));
        requests.push_back(std::make_unique<IT_DeferredRequest>(targets.back().in(), "twice", *bodies.back()));
        requests.back()->send_deferred();
      }
      // In the order they end: the one the budget drops first.
      while (IT_DeferredRequest* r = orb->get_next_response()) {
        try {
          r->get_response();
          ++answered;
        } catch (const NO_RESOURCES&) {
          ++short_ended;
          finish = true;  // the others may end now
        } catch (const SystemException&) {
          ++other;
        }
      }
      orb->destroy();
    });
    ORB_var b = listening_broker("budget-listener" + std::to_string(round));
    auto pump = [&] {
      for (int i = 0; i < 3; ++i)
        if (b->work_pending()) b->perform_work();
    };
    if (c.hoarders) {
      ASSERT_TRUE(process_holds(std::size_t(c.calls) * (60 << 10)));
      int b1 = hoard(b->it_listen_port(), 55 << 10);
      int b2 = hoard(b->it_listen_port(), 50 << 10);
      EXPECT_EQ(fate_of(b1, zptest::Scaled(3000), pump), Fate::dropped);
      EXPECT_EQ(fate_of(b2, 200, pump), Fate::open);
    } else {
      // Until one has gone.
      auto end = Clock::now() + zptest::Scaled(std::chrono::seconds(5));
      while (!short_ended && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_LE(IT_unfinished_input_in_process(), kBudget);
    finish = true;
    caller.join();
    EXPECT_EQ(short_ended, c.ended_short);
    EXPECT_EQ(answered, c.calls - c.ended_short);
    EXPECT_EQ(other, 0);
    b->destroy();
  }
}

// ---- replies waiting, and progress ----------------------------------------------------

// How the account judges transfers when something must go, without brokers: one that lags
// (has not moved for the window, or moves at under an eighth of the fastest) goes before
// one that keeps moving, whatever their sizes and ages; a transfer younger than the window
// is not judged yet; the peers are grouped, an IPv6 one by its /64; a connection holding
// input and replies goes once, with both.
TEST(InputAccount, TransfersThatLagGoBeforeThoseThatMove) {
  ASSERT_EQ(IT_input_committed(), 0u) << "a broker left octets in the account";
  using std::chrono::milliseconds;
  constexpr std::size_t line = 1000;
  constexpr auto window = milliseconds(100);
  constexpr std::uint64_t x = 1ull << 60;
  const auto now = IT_Clock::now();
  // A holding: serial x + n, its peer, octets, age and time since it last moved (ms), and
  // what it moved since it began.
  auto holding = [&](std::uint64_t n, const std::string& peer, std::size_t octets, int age, int idle,
                     std::size_t moved, bool output = false) {
    IT_InputHolding h;
    h.serial = x + n;
    h.peer = peer;
    h.octets = octets;
    h.output = output;
    h.began = now - milliseconds(age);
    h.last_moved = now - milliseconds(idle);
    h.moved = moved;
    return h;
  };
  const std::string v6a = IT_peer_group("2001:db8::1"), v6b = IT_peer_group("2001:db8::2"),
                    v6c = IT_peer_group("2001:db8::3"), v6other = IT_peer_group("2001:db8:0:1::1");
  struct Case {
    const char* name;
    std::vector<IT_InputHolding> holdings;
    std::vector<std::uint64_t> dropped;  // serials less x, in order
  };
  const Case cases[] = {
      {"a stalled hoard goes before a larger transfer just begun",
       {holding(1, "a", 400, 5000, 2000, 400), holding(2, "b", 700, 50, 0, 700)}, {1}},
      {"a trickle goes before a larger transfer that moves fast",
       {holding(1, "a", 400, 10000, 10, 4000), holding(2, "b", 700, 1000, 0, 70000)}, {1}},
      {"moving alike: the peer holding the most gives up its largest",
       {holding(1, "a", 400, 2000, 0, 40000), holding(2, "b", 700, 2000, 0, 50000)}, {2}},
      {"a reply just queued is not judged yet",
       {holding(1, "a", 400, 50, 50, 0, true), holding(2, "b", 700, 2000, 0, 100000)}, {2}},
      {"a reply nobody reads goes before input that moves",
       {holding(1, "a", 400, 3000, 3000, 0, true), holding(2, "a", 700, 2000, 0, 100000)}, {1}},
      {"a spread over one /64 is one peer",
       {holding(1, v6a, 300, 2000, 0, 30000), holding(2, v6b, 300, 2000, 0, 30000),
        holding(3, v6c, 300, 2000, 0, 30000), holding(4, v6other, 500, 2000, 0, 30000)},
       {1, 2}},
      {"a connection's input and replies go together",
       {holding(1, "a", 300, 3000, 3000, 0), holding(1, "a", 300, 3000, 3000, 0, true),
        holding(2, "b", 600, 2000, 0, 60000)},
       {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IT_InputShare share;
    std::vector<IT_InputHolding> now_held = c.holdings;
    // The ages are the case's as the account judges them, however long a busy host took to
    // get here (a reply of 50 ms is not judged yet within a window of 100).
    const auto late = IT_Clock::now() - now;
    for (IT_InputHolding& h : now_held) {
      h.began += late;
      h.last_moved += late;
    }
    std::vector<std::uint64_t> drop;
    share.settle(now_held, line, 0, drop, window);
    std::vector<std::uint64_t> expected;
    for (std::uint64_t n : c.dropped) expected.push_back(x + n);
    EXPECT_EQ(drop, expected);
    share.leave();
  }
  EXPECT_EQ(IT_input_committed(), 0u);
}

// Who counts as one peer: an IPv4 address by itself, an IPv6 one by its /64, an IPv4 one
// mapped into IPv6 as that IPv4 address; what is no address stays as it is.
TEST(InputAccount, PeersAreGroupedIPv4ByAddressIPv6ByNetwork) {
  struct Case {
    const char* address;
    const char* group;
  };
  for (const Case& c : {Case{"127.0.0.1", "127.0.0.1"}, Case{"10.1.2.3", "10.1.2.3"},
                        Case{"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"}, Case{"2001:db8:1:2::9", "2001:db8:1:2::/64"},
                        Case{"2001:db8:1:3::9", "2001:db8:1:3::/64"}, Case{"::1", "::/64"},
                        Case{"::ffff:10.1.2.3", "10.1.2.3"}, Case{"fe80::1%lo", "fe80::1%lo"}, Case{"", ""}}) {
    EXPECT_EQ(IT_peer_group(c.address), c.group) << c.address;
  }
}

// A GIOP 1.2 request (two-way) for `op` on `key` with `body` as its arguments.
Bytes request_on(const Bytes& key, ULong id, const std::string& op, const Bytes& body) {
  Msg m(2, 0);
  m.u32(id).raw(std::string("\x03\0\0\0", 4)).u16(0).u32(ULong(key.size())).raw(key).str(op).u32(0);
  if (!body.empty()) m.align(8).raw(body);
  return m.done();
}

Bytes ulong_arg(ULong n) { return {Octet(n), Octet(n >> 8), Octet(n >> 16), Octet(n >> 24)}; }

// Reads one whole GIOP message from fd within `ms`: its type, or -1 when the connection
// ended or nothing whole came.
int read_message(int fd, int ms) {
  Bytes got;
  std::size_t want = 12;
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (got.size() < want) {
    if (Clock::now() > end) return -1;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5) <= 0) continue;
    Octet buf[16384];
    ssize_t n = ::recv(fd, buf, std::min(sizeof buf, want - got.size()), MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return -1;
    if (n > 0) got.insert(got.end(), buf, buf + n);
    if (want == 12 && got.size() == 12) {
      ULong size;
      std::memcpy(&size, &got[8], 4);
      want += size;
    }
  }
  return got[7];
}

// Whether the broker ended the connection: what it sent is read, up to an end (true) or
// to nothing more for now (false).
bool ended(int fd) {
  for (;;) {
    Octet buf[16384];
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) continue;
    return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  }
}

// A broker of this thread with the lowered limits, serving an EchoServant ("big" answers
// with n octets).
class ServingBroker {
 public:
  explicit ServingBroker(const std::string& id) : orb_(listening_broker(id)), servant_(orb_.in()) {
    Object_var root_obj = orb_->resolve_initial_references("RootPOA");
    root_ = PortableServer::POA::_narrow(root_obj);
    PortableServer::POAManager_var mgr = root_->the_POAManager();
    mgr->activate();
    id_ = root_->activate_object(&servant_);
    Object_var ref = root_->id_to_reference(id_.in());
    String_var s = orb_->object_to_string(ref);
    IT_IIOPProfile p;
    if (IT_IOR::from_string(s.in()).iiop(p)) key_.assign(p.object_key.begin(), p.object_key.end());
  }
  ~ServingBroker() {
    root_->deactivate_object(id_.in());
    orb_->destroy();
  }
  ORB_ptr orb() { return orb_.in(); }
  IT_ConnectionLimits& limits() { return orb_->it_impl().limits; }
  const Bytes& key() const { return key_; }
  UShort port() { return orb_->it_listen_port(); }
  void pump() {
    for (int i = 0; i < 3; ++i)
      if (orb_->work_pending()) orb_->perform_work();
  }
  // Small send buffers on the broker's side of every incoming connection, so that what a
  // reader leaves unread waits in the broker's queue, not in the kernel's.
  void small_send_buffers() {
    for (auto& c : orb_->it_impl().conns) {
      int small = 4096;
      if (!c->outgoing && !c->closed) setsockopt(c->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    }
  }
  std::size_t incoming() {
    std::size_t n = 0;
    for (auto& c : orb_->it_impl().conns) n += !c->outgoing && !c->closed;
    return n;
  }

 private:
  ORB_var orb_;
  EchoServant servant_;
  PortableServer::POA_var root_;
  PortableServer::ObjectId_var id_;
  Bytes key_;
};

// A client socket from `source` with a small receive buffer (set before the connect, so
// that the window follows it).
int small_client(UShort port, const char* source) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  int small = 4096;
  setsockopt(s, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// Replies waiting to leave count in the account. Clients that ask for large replies and
// read nothing are dropped once the account is full, and what waits never passes the drop
// line; a client that reads its large replies as they come keeps every one, though it asks
// last and its replies are the largest that wait.
TEST_F(Budget, RepliesNobodyReadsGoWhenTheAccountIsFullAndOnesBeingReadStay) {
  ASSERT_EQ(IT_input_committed(), 0u);
  ServingBroker b("budget-replies");
  const auto window = zptest::Scaled(std::chrono::milliseconds(100));
  b.limits().progress_window = window;
  constexpr ULong kAsked = 48 << 10;
  constexpr int kRounds = 5, kSilentPerRound = 2;
  std::size_t most_waiting = 0;
  auto pump = [&] {
    b.pump();
    most_waiting = std::max(most_waiting, IT_output_in_process());
  };
  auto pump_for = [&](Clock::duration d) {
    for (auto end = Clock::now() + d; Clock::now() < end;) pump();
  };
  // Opens n clients from `source` and waits until the broker has them, with small buffers.
  auto open = [&](int n, const char* source) {
    std::vector<int> opened;
    for (int i = 0; i < n; ++i) {
      opened.push_back(small_client(b.port(), source));
      EXPECT_GE(opened.back(), 0);
      fds.push_back(opened.back());
    }
    const std::size_t want = b.incoming() + std::size_t(n);
    for (auto end = Clock::now() + zptest::Scaled(std::chrono::seconds(5)); b.incoming() < want && Clock::now() < end;)
      pump();
    b.small_send_buffers();
    return opened;
  };
  const int reader = open(1, "127.0.0.2").front();
  std::vector<int> silent;
  int whole = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    // Two more that never read: their replies wait, and stop moving.
    const std::size_t before = IT_output_in_process();
    for (int fd : open(kSilentPerRound, "127.0.0.1")) {
      Peer::send_all(fd, request_on(b.key(), 1, "big", ulong_arg(kAsked)));
      silent.push_back(fd);
    }
    // (Their replies may push older ones out at once: what waits changes, not always up.)
    for (auto end = Clock::now() + zptest::Scaled(std::chrono::seconds(5));
         IT_output_in_process() == before && Clock::now() < end;)
      pump();
    pump_for(2 * window);
    // The reader asks for a reply as large and takes it as it comes.
    Peer::send_all(reader, request_on(b.key(), ULong(round + 1), "big", ulong_arg(kAsked + 1024)));
    auto got = std::async(std::launch::async, [&] { return read_message(reader, zptest::Scaled(5000)); });
    while (got.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) pump();
    whole += got.get() == IT_Reply;
  }
  EXPECT_EQ(whole, kRounds);
  EXPECT_LE(most_waiting, kBudget) << "replies waiting passed the drop line";
  EXPECT_LE(IT_input_committed(), kBudget + kRoom);
  // No more than fit below the drop line are left of those that read nothing.
  int dropped = 0;
  for (int fd : silent) dropped += ended(fd);
  EXPECT_GE(dropped, int(silent.size()) - int(kBudget / (kAsked - (8 << 10)))) << "of " << silent.size();
  EXPECT_FALSE(ended(reader));
}

// Many addresses each holding part of a message fill the account; a large request from
// another address comes at once and passes the drop line. The hoard, which has stopped
// moving, or trickles, gives way: the large request is served. (Weighed by size and
// address alone, the large request's peer held the most and was reset.)
TEST_F(Budget, AHoardSpreadOverAddressesGivesWayToALargeRequestThatMoves) {
  struct Case {
    const char* name;
    std::size_t part;  // what each of the 20 addresses holds before the request comes
    bool trickles;     // 16 octets more every 20 ms on each
  };
  const Case cases[] = {{"stopped", 6 << 10, false}, {"trickling", 5 << 10, true}};
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(IT_input_committed(), 0u);
    ServingBroker b("budget-spread" + std::to_string(++round));
    const auto window = zptest::Scaled(std::chrono::milliseconds(100));
    b.limits().progress_window = window;
    auto pump = [&] { b.pump(); };
    std::vector<int> hoarders;
    std::size_t held = 0;
    for (int i = 1; i <= 20; ++i) {
      const std::string source = "127.0.1." + std::to_string(i);
      hoarders.push_back(hoard(b.port(), c.part, source.c_str()));
      held += c.part + 12;
    }
    ASSERT_TRUE(process_holds(held, pump));
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
      const Bytes more(16, 't');
      while (c.trickles && !stop) {
        for (int fd : hoarders) (void)::send(fd, more.data(), more.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    for (auto end = Clock::now() + 2 * window; Clock::now() < end;) pump();
    int legit = connect_loopback(b.port(), "127.0.0.2");
    ASSERT_GE(legit, 0);
    fds.push_back(legit);
    // "twice" reads a long of its 60 KiB of arguments.
    Peer::send_all(legit, request_on(b.key(), 1, "twice", Bytes(60 << 10, 1)));
    auto got = std::async(std::launch::async, [&] { return read_message(legit, zptest::Scaled(5000)); });
    while (got.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) pump();
    stop = true;
    trickle.join();
    EXPECT_EQ(got.get(), IT_Reply);
    int dropped = 0;
    for (int fd : hoarders) dropped += ended(fd);
    EXPECT_GE(dropped, 1);
    EXPECT_LE(IT_unfinished_input_in_process(), kBudget);
  }
}

// Churn from many addresses (connections that each begin a message and stop, reopened as
// soon as they are dropped) keeps the broker past its cap of connections while a long
// request comes slowly but steadily from another address. The slots go to the churn, not
// to the transfer that began first: it is served, and so is every small probe meanwhile.
TEST_F(Budget, ASlowTransferThatKeepsMovingOutlastsChurnFromManyAddresses) {
  Served b("budget-churn", [](IT_ConnectionLimits& l) { l.max_incoming_connections = 16; });
  const UShort port = b.port();
  std::atomic<bool> stop{false};
  std::atomic<int> churned{0};
  std::thread churn([&] {
    const Bytes begun = {'G', 'I', 'O', 'P', 1, 2, 1, 0, 0, 4, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
    std::vector<int> open;
    while (!stop) {
      for (int a = 1; a <= 6 && open.size() < 96; ++a) {
        const std::string source = "127.0.2." + std::to_string(a);
        for (int i = 0; i < 16 && open.size() < 96; ++i) {
          int fd = connect_loopback(port, source.c_str());
          if (fd < 0) break;
          Peer::send_all(fd, begun);
          open.push_back(fd);
        }
      }
      std::erase_if(open, [&](int fd) {
        if (!ended(fd)) return false;
        ::close(fd);
        ++churned;
        return true;
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (int fd : open) ::close(fd);
  });
  // Probes: a new connection with a small request every 20 ms, each answered in time.
  std::atomic<int> probes{0}, answered{0};
  std::thread prober([&] {
    while (!stop) {
      int fd = connect_loopback(port, "127.0.0.3");
      if (fd >= 0) {
        Peer::send_all(fd, request_on(Bytes{'x'}, 1, "twice", ulong_arg(2)));
        ++probes;
        answered += read_message(fd, zptest::Scaled(2000)) == IT_Reply;
        ::close(fd);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  // The long request: 60 KiB in pieces of 1 KiB every 25 ms, some 1.5 s in all.
  int legit = connect_loopback(port, "127.0.0.2");
  ASSERT_GE(legit, 0);
  fds.push_back(legit);
  const Bytes whole = request_on(Bytes{'x'}, 1, "twice", Bytes(60 << 10, 1));
  bool cut = false;
  for (std::size_t sent = 0; sent < whole.size() && !cut; sent += 1024) {
    const std::size_t n = std::min<std::size_t>(1024, whole.size() - sent);
    cut = ::send(legit, whole.data() + sent, n, MSG_NOSIGNAL) != ssize_t(n);
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  const int reply = cut ? -1 : read_message(legit, zptest::Scaled(5000));
  stop = true;
  churn.join();
  prober.join();
  EXPECT_FALSE(cut) << "the long request was cut off";
  EXPECT_EQ(reply, IT_Reply);
  EXPECT_GT(churned, 0) << "the churn never pushed the broker past its cap";
  EXPECT_EQ(answered, probes);
}

}  // namespace
