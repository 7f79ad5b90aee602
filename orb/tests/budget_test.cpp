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
  explicit Served(const std::string& id) {
    std::promise<UShort> port;
    auto got = port.get_future();
    thread_ = std::thread([this, id, &port] {
      ORB_var orb = listening_broker(id);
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
  for (const Held& h : {Held{1000, false, 1000}, Held{IT_kMapFrom - 1, false, IT_kMapFrom - 1},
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
    EXPECT_EQ(c.unfinished_held(), (70000 + page - 1) / page * page + 100);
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

}  // namespace
