// The budget of unfinished input is the process's: every broker in it, incoming and
// outgoing connections alike. Past it the connection holding the most in the whole process
// is dropped, whichever broker (and thread) owns it, and nobody else's.
#include "giop_peer.h"
#include "orb_impl.h"

#include <gtest/gtest.h>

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
constexpr std::size_t kBudget = 160 << 10;

void lower_limits(ORB_ptr orb) {
  IT_ConnectionLimits& l = orb->it_impl().limits;
  l.max_message = kLargest;
  l.max_unfinished_input = kBudget;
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

int connect_loopback(UShort port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(s);
    return -1;
  }
  return s;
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
// (exactly, with `exactly`), `pump` running meanwhile; false when they do not within 5 s.
bool process_holds(std::size_t octets, const std::function<void()>& pump = {}, bool exactly = false) {
  auto end = Clock::now() + std::chrono::seconds(5);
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
  int hoard(UShort port, std::size_t part) {
    int fd = connect_loopback(port);
    EXPECT_GE(fd, 0);
    Peer::send_all(fd, unfinished(part));
    fds.push_back(fd);
    return fd;
  }
  std::vector<int> fds;
};

// Two brokers driven by this thread. Whichever broker's read takes the process past the
// budget, the connection dropped is the one holding the most, on either broker; the
// process then holds no more than the budget.
TEST_F(Budget, TwoBrokersOfOneProcessShareOneBudget) {
  struct Case {
    const char* name;
    std::size_t a1, b1, b2;  // A's connection first, then B's two, the second passing the budget
    std::array<Fate, 3> fates;
  };
  const Case cases[] = {
      {"the other broker's connection holds the most", 60 << 10, 55 << 10, 50 << 10,
       {Fate::dropped, Fate::open, Fate::open}},
      {"the reading broker's own connection holds the most", 50 << 10, 60 << 10, 55 << 10,
       {Fate::open, Fate::dropped, Fate::open}},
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
    int a1 = hoard(a->it_listen_port(), c.a1);
    ASSERT_TRUE(process_holds(c.a1, pump));
    int b1 = hoard(b->it_listen_port(), c.b1);
    ASSERT_TRUE(process_holds(c.a1 + c.b1, pump));
    int b2 = hoard(b->it_listen_port(), c.b2);
    const int hoarders[] = {a1, b1, b2};
    for (int i = 0; i < 3; ++i) {
      // A drop ends the wait at once; a connection that stays open is watched a while.
      Fate f = fate_of(hoarders[i], c.fates[std::size_t(i)] == Fate::dropped ? 3000 : 300, pump);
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
  EXPECT_EQ(fate_of(a1, 2000), Fate::dropped);
  for (int fd : {b1, b2}) EXPECT_EQ(fate_of(fd, 200), Fate::open);
  EXPECT_TRUE(process_holds((55u << 10) + (50u << 10) + 24, {}, true)) << IT_unfinished_input_in_process();
}

// A reply that a call of ours is receiving counts too: when it holds the most, it is the
// one that goes, and its call ends with NO_RESOURCES long before its time-out.
TEST_F(Budget, AReplyHoldingTheMostEndsItsCall) {
  Peer server;
  server.start({[](int fd, const Request& r) {
    Peer::send_all(fd, Msg(2, 1, 1 | 2).u32(r.id).u32(0).u32(0).raw(Bytes(60 << 10, 'r')).done());
    return true;  // and the rest never comes
  }});
  std::promise<std::optional<std::string>> outcome;
  auto ended = outcome.get_future();
  std::thread caller([&] {
    int argc = 1;
    char arg0[] = "test";
    char* argv[] = {arg0, nullptr};
    ORB_var orb = ORB_init(argc, argv, "budget-caller");
    lower_limits(orb);
    orb->it_set_default_call_timeout(std::chrono::seconds(30));
    Object_var obj = orb->string_to_object(server.corbaloc(2).c_str());
    LongCall call(1);
    try {
      obj->_it_invoke("twice", true, call);
      outcome.set_value(std::nullopt);
    } catch (const SystemException& e) {
      outcome.set_value(std::string(e._name()));
    }
    orb->destroy();
  });
  ASSERT_TRUE(process_holds(60 << 10));
  ORB_var b = listening_broker("budget-listener");
  auto pump = [&] {
    for (int i = 0; i < 3; ++i)
      if (b->work_pending()) b->perform_work();
  };
  auto start = Clock::now();
  int b1 = hoard(b->it_listen_port(), 55 << 10);
  int b2 = hoard(b->it_listen_port(), 50 << 10);
  while (ended.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready &&
         Clock::now() - start < zptest::Scaled(std::chrono::seconds(10)))
    pump();
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  std::optional<std::string> raised = ended.get();
  EXPECT_EQ(raised.value_or("nothing"), "NO_RESOURCES");
  EXPECT_LT(Clock::now() - start, zptest::Scaled(std::chrono::seconds(5)));
  caller.join();
  for (int fd : {b1, b2}) EXPECT_EQ(fate_of(fd, 100, pump), Fate::open);
  b->destroy();
}

}  // namespace
