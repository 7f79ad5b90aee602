// Remote calls on worker threads: another thread ends their waits (reply, send, connect,
// every outstanding deferred request), bounded waits for blocking work, name lookups apart
// from the caller and from the broker's other requests, the default bound of a call, and brokers of different ids started and
// destroyed on several threads at once. These run under ThreadSanitizer (label tsan).
#include "echo_servant.h"
#include "giop_peer.h"
#include "orb_impl.h"

#include <gtest/gtest.h>

#include "zp_time_scale.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

using namespace CORBA;
using namespace zp_test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

Long twice(Object_ptr obj, Long v) {
  LongCall body(v);
  obj->_it_invoke("twice", true, body);
  return body.out;
}

// A GIOP 1.2 peer step: answers "twice" with its argument doubled.
Peer::Step answer_twice() {
  return [](int fd, const Request& r) {
    Long arg = 0;
    std::memcpy(&arg, r.bytes.data() + r.bytes.size() - 4, 4);
    Peer::send_all(fd, Msg::reply12(r.id, 0).u32(ULong(arg * 2)).done());
    return true;
  };
}
Peer::Step silent() {
  return [](int, const Request&) { return true; };
}

// Waits for pred for at most `limit` (scaled to the build, see zptest::Scaled()).
template <class Pred> bool wait_until(Pred pred, std::chrono::milliseconds limit = 5000ms) {
  const auto end = Clock::now() + zptest::Scaled(limit);
  while (!pred()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// When another thread fired an interrupt, for the worker to measure how long its call
// took to notice.
class Stopwatch {
 public:
  void start() { at_.store(Clock::now().time_since_epoch().count()); }
  bool started() const { return at_.load() != 0; }
  Clock::duration elapsed() const { return Clock::now() - Clock::time_point(Clock::duration(at_.load())); }

 private:
  std::atomic<Clock::rep> at_{0};
};

// A thread that drives a broker of its own and hands its interrupt to the test's thread.
class Worker {
 public:
  explicit Worker(std::function<void()> body) {
    std::promise<std::shared_ptr<IT_Interrupt>> handed;
    auto got = handed.get_future();
    thread_ = std::thread([&handed, body = std::move(body)] {
      handed.set_value(IT_Interrupt::current());
      body();
    });
    interrupt_ = got.get();
  }
  // A test that gives up early must not wait for a call that is still blocked.
  ~Worker() {
    if (thread_.joinable()) interrupt_->interrupt();
    join();
  }
  IT_Interrupt& interrupt() { return *interrupt_; }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
  std::shared_ptr<IT_Interrupt> interrupt_;
};

// A loopback listener that never accepts: its peers connect (into the kernel's queue) and
// nobody reads what they send.
class DeafListener {
 public:
  explicit DeafListener(int backlog = 8) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    addr_ = sa;
    ::listen(fd_, backlog);
  }
  ~DeafListener() {
    for (int f : fillers_) ::close(f);
    ::close(fd_);
  }
  // Fills the accept queue, so that further connects hang (on most kernels).
  void fill() {
    for (int i = 0; i < 4; ++i) {
      int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(f, reinterpret_cast<sockaddr*>(&addr_), sizeof addr_);
      fillers_.push_back(f);
    }
    std::this_thread::sleep_for(50ms);
  }
  std::string corbaloc() const {
    return "corbaloc:iiop:1.2@127.0.0.1:" + std::to_string(ntohs(addr_.sin_port)) + "/deaf";
  }

 private:
  int fd_ = -1;
  sockaddr_in addr_{};
  std::vector<int> fillers_;
};

// Takes a large octet sequence, more than loopback buffers hold. It leaves from where it
// lies, as large arguments do, so that no copy of it slows the call's end.
struct BigCall final : IT_InvokeBody {
  std::vector<Octet> data;
  explicit BigCall(std::size_t n) : data(n, 0x5a) {}
  void write_request(IT_OutStream& out) override {
    out.write_ulong(ULong(data.size()));
    out.write_caller_run(data.data(), 1, data.size());
  }
  void read_reply(IT_InStream&) override {}
};

// What a call ended with, kept by the worker for the test's thread.
struct Outcome {
  std::string name = "none";
  ULong minor = 0;
  CompletionStatus completed = COMPLETED_YES;
  Clock::duration after_interrupt{};
};

Outcome run_call(const std::function<void()>& call, const Stopwatch& sw) {
  Outcome o;
  try {
    call();
  } catch (const SystemException& e) {
    o.name = e._name();
    o.minor = e.minor();
    o.completed = e.completed();
    if (sw.started()) o.after_interrupt = sw.elapsed();
  }
  return o;
}

// Every test leaves the calling thread's interrupt clear for the next.
class InterruptTest : public ::testing::Test {
 protected:
  void TearDown() override { IT_Interrupt::current()->clear(); }
};

// ---- the interrupt itself -------------------------------------------------------------

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

TEST_F(InterruptTest, FlagAndWakeFdGoTogether) {
  auto intr = IT_Interrupt::current();
  EXPECT_EQ(intr, IT_Interrupt::current());
  EXPECT_FALSE(intr->interrupted());
  EXPECT_FALSE(readable(intr->wake_fd()));
  EXPECT_NO_THROW(intr->check());

  // Fired from several threads at once, it is set once and cleared once.
  std::vector<std::thread> firing;
  for (int i = 0; i < 4; ++i) firing.emplace_back([intr] { intr->interrupt(); });
  for (auto& t : firing) t.join();
  EXPECT_TRUE(intr->interrupted());
  EXPECT_TRUE(readable(intr->wake_fd()));
  try {
    intr->check();
    ADD_FAILURE() << "no exception";
  } catch (const NO_RESPONSE& e) {
    EXPECT_EQ(e.minor(), IT_MINOR_INTERRUPTED);
    EXPECT_EQ(e.completed(), COMPLETED_NO);
  }
  intr->clear();
  EXPECT_FALSE(intr->interrupted());
  EXPECT_FALSE(readable(intr->wake_fd()));
  intr->clear();
  EXPECT_FALSE(readable(intr->wake_fd()));
}

TEST_F(InterruptTest, EveryThreadHasItsOwn) {
  auto mine = IT_Interrupt::current();
  std::shared_ptr<IT_Interrupt> other;
  std::thread([&other] { other = IT_Interrupt::current(); }).join();
  ASSERT_TRUE(other);
  EXPECT_NE(mine, other);
  EXPECT_NE(mine->wake_fd(), other->wake_fd());
  other->interrupt();
  EXPECT_FALSE(mine->interrupted());
}

TEST_F(InterruptTest, SleepEndsEarlyOnlyWhenInterrupted) {
  Worker w([] {
    auto intr = IT_Interrupt::current();
    auto t0 = Clock::now();
    EXPECT_FALSE(intr->sleep_for(60ms));
    EXPECT_GE(Clock::now() - t0, 60ms);
    t0 = Clock::now();
    EXPECT_TRUE(intr->sleep_for(20s));
    EXPECT_LT(Clock::now() - t0, zptest::Scaled(5s));
    // Still set: the next sleep does not sleep.
    EXPECT_TRUE(intr->sleep_for(20s));
  });
  std::this_thread::sleep_for(150ms);
  w.interrupt().interrupt();
}

// ---- calls ----------------------------------------------------------------------------

TEST_F(InterruptTest, WaitForAReplyEndsAndTheConnectionStaysUsable) {
  Peer peer;
  peer.start({silent(), answer_twice()});
  ServantThread server;
  Stopwatch sw;
  Outcome stopped;
  Long after_clear = 0, live = 0;
  Worker w([&] {
    ORB_var orb = start_orb("interrupt-worker");
    Object_var obj = orb->string_to_object(peer.corbaloc().c_str());
    stopped = run_call([&] { twice(obj, 1); }, sw);
    IT_Interrupt::current()->clear();
    after_clear = twice(obj, 3);
    Object_var servant = orb->string_to_object(server.ior().c_str());
    live = twice(servant, 5);
    orb->destroy();
  });
  ASSERT_TRUE(wait_until([&] { return peer.requests() == 1; }));
  std::this_thread::sleep_for(50ms);
  sw.start();
  w.interrupt().interrupt();
  w.join();
  EXPECT_EQ(stopped.name, "NO_RESPONSE");
  EXPECT_EQ(stopped.minor, IT_MINOR_INTERRUPTED);
  EXPECT_EQ(stopped.completed, COMPLETED_MAYBE);
  EXPECT_LT(stopped.after_interrupt, zptest::Scaled(500ms));
  EXPECT_EQ(after_clear, 6);
  EXPECT_EQ(live, 10);
  EXPECT_EQ(peer.connections(), 1);
  EXPECT_EQ(peer.requests(), 2);
  // As after a time-out, the peer is told the call is over.
  EXPECT_TRUE(wait_until([&] { return peer.cancels() == 1; }));
}

// The call after one given up goes on the same connection and is answered, in every GIOP
// version. The peer here drops the connection on a CancelRequest of GIOP 1.0 or 1.1, as
// omniORB's servers do, and reads it only once the next request has come: a cancel sent
// in those versions would take that request down with the connection.
TEST_F(InterruptTest, NextCallAfterOneGivenUpIsAnswered) {
  enum class GivenUp { interrupted_call, timed_out_call, interrupted_deferred, destroyed_deferred };
  struct Case {
    const char* what;
    GivenUp how;
    const char* ends_with;  // what the request given up raised
    ULong minor;
  } cases[] = {
      {"call interrupted", GivenUp::interrupted_call, "NO_RESPONSE", IT_MINOR_INTERRUPTED},
      {"call past its bound", GivenUp::timed_out_call, "NO_RESPONSE", 0},
      {"deferred request interrupted", GivenUp::interrupted_deferred, "NO_RESPONSE", IT_MINOR_INTERRUPTED},
      {"deferred request destroyed", GivenUp::destroyed_deferred, "none", 0},
  };
  for (int version : {0, 1, 2}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", GIOP 1." + std::to_string(version));
      Peer peer;
      peer.drop_on_early_cancel();
      std::atomic<bool> held{false};
      peer.start({[&](int, const Request&) {
                    held = true;  // and no reply
                    return true;
                  },
                  [](int fd, const Request& r) {
                    Long arg = 0;
                    std::memcpy(&arg, r.bytes.data() + r.bytes.size() - 4, 4);
                    if (r.minor < 2)
                      Peer::send_all(fd, Msg(r.minor, 1).u32(0).u32(r.id).u32(0).u32(ULong(arg * 2)).done());
                    else
                      Peer::send_all(fd, Msg::reply12(r.id, 0).u32(ULong(arg * 2)).done());
                    return true;
                  }});
      const bool interrupting = c.how == GivenUp::interrupted_call || c.how == GivenUp::interrupted_deferred;
      Stopwatch sw;
      Outcome given_up, next;
      Long after = 0;
      Worker w([&] {
        ORB_var orb = start_orb("interrupt-next-call");
        Object_var obj = orb->string_to_object(peer.corbaloc(version).c_str());
        switch (c.how) {
          case GivenUp::interrupted_call:
            given_up = run_call([&] { twice(obj, 1); }, sw);
            break;
          case GivenUp::timed_out_call:
            orb->it_set_default_call_timeout(300ms);
            given_up = run_call([&] { twice(obj, 1); }, sw);
            orb->it_set_default_call_timeout(20s);
            break;
          case GivenUp::interrupted_deferred: {
            LongCall body(1);
            IT_DeferredRequest request(obj, "twice", body);
            request.send_deferred();
            given_up = run_call([&] { request.get_response(); }, sw);
            break;
          }
          case GivenUp::destroyed_deferred: {
            LongCall body(1);
            auto request = std::make_unique<IT_DeferredRequest>(obj, "twice", body);
            request->send_deferred();
            EXPECT_TRUE(wait_until([&] { return held.load(); }));
            request.reset();
            break;
          }
        }
        IT_Interrupt::current()->clear();
        next = run_call([&] { after = twice(obj, 3); }, sw);
        orb->destroy();
      });
      if (interrupting) {
        ASSERT_TRUE(wait_until([&] { return held.load(); }));
        std::this_thread::sleep_for(50ms);
        w.interrupt().interrupt();
      }
      w.join();
      EXPECT_EQ(given_up.name, c.ends_with);
      EXPECT_EQ(given_up.minor, c.minor);
      EXPECT_EQ(next.name, "none") << "minor " << next.minor;
      EXPECT_EQ(after, 6);
      EXPECT_EQ(peer.connections(), 1);
      EXPECT_EQ(peer.requests(), 2);
      // Told in 1.2, where a cancel is safe; in 1.0 and 1.1 the request is only forgotten
      // (a cancel would have come before the next request, which was answered).
      if (version == 2)
        EXPECT_TRUE(wait_until([&] { return peer.cancels() == 1; }));
      else
        EXPECT_EQ(peer.cancels(), 0);
    }
  }
}

TEST_F(InterruptTest, CallOnAnInterruptedThreadSendsNothing) {
  Peer peer;
  peer.start({answer_twice()});
  ORB_var orb = start_orb("interrupt-before");
  Object_var obj = orb->string_to_object(peer.corbaloc().c_str());
  auto intr = IT_Interrupt::current();
  struct Case {
    const char* what;
    bool connected_first;
    bool response_expected;
  } cases[] = {
      {"two-way, no connection yet", false, true},
      {"oneway, no connection yet", false, false},
      {"two-way on an open connection", true, true},
      {"oneway on an open connection", true, false},
  };
  int answered = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.connected_first && answered == 0) {
      EXPECT_EQ(twice(obj, 2), 4);
      answered = 1;
    }
    intr->interrupt();
    LongCall body(1);
    auto t0 = Clock::now();
    try {
      obj->_it_invoke("twice", c.response_expected, body);
      ADD_FAILURE() << "no exception";
    } catch (const NO_RESPONSE& e) {
      EXPECT_EQ(e.minor(), IT_MINOR_INTERRUPTED);
      EXPECT_EQ(e.completed(), COMPLETED_NO);
    }
    EXPECT_LT(Clock::now() - t0, zptest::Scaled(100ms));
    intr->clear();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(peer.requests(), answered);
    EXPECT_EQ(peer.connections(), answered ? 1 : 0);
  }
  orb->destroy();
}

TEST_F(InterruptTest, SendWaitingForRoomEnds) {
  DeafListener deaf;
  ServantThread server;
  Stopwatch sw;
  Outcome stopped;
  Long live = 0;
  std::atomic<bool> calling{false};
  Worker w([&] {
    ORB_var orb = start_orb("interrupt-send");
    Object_var obj = orb->string_to_object(deaf.corbaloc().c_str());
    BigCall big(40u << 20);  // far more than the peer's and our socket buffers take
    calling = true;
    stopped = run_call([&] { obj->_it_invoke("take", true, big); }, sw);
    IT_Interrupt::current()->clear();
    Object_var servant = orb->string_to_object(server.ior().c_str());
    live = twice(servant, 7);
    orb->destroy();
  });
  ASSERT_TRUE(wait_until([&] { return calling.load(); }));
  std::this_thread::sleep_for(300ms);
  sw.start();
  w.interrupt().interrupt();
  w.join();
  EXPECT_EQ(stopped.name, "NO_RESPONSE");
  EXPECT_EQ(stopped.minor, IT_MINOR_INTERRUPTED);
  // Part of the request went out.
  EXPECT_EQ(stopped.completed, COMPLETED_MAYBE);
  EXPECT_LT(stopped.after_interrupt, zptest::Scaled(500ms));
  EXPECT_EQ(live, 14);
}

// Deferred "twice" requests of 0 .. n-1, sent in order, the i-th to target(i); each body
// lives beside its request.
struct TwiceBatch {
  std::vector<std::unique_ptr<LongCall>> bodies;
  std::vector<std::unique_ptr<IT_DeferredRequest>> requests;
  template <class Target>
  void send(int n, Target target) {
    for (int i = 0; i < n; ++i) {
      bodies.push_back(std::make_unique<LongCall>(i));
      requests.push_back(std::make_unique<IT_DeferredRequest>(target(i), "twice", *bodies.back()));
      requests.back()->send_deferred();
    }
  }
};

TEST_F(InterruptTest, EveryOutstandingDeferredRequestEndsAtOnce) {
  constexpr int n = 20;
  Peer first, second, answering;
  first.start(std::vector<Peer::Step>(n / 2, silent()));
  second.start(std::vector<Peer::Step>(n / 2, silent()));
  answering.start({answer_twice()});
  Stopwatch sw;
  std::atomic<bool> sent{false};
  std::vector<Outcome> ended;
  Clock::duration all_ended{};
  int handed_out = 0;
  Outcome late;
  Long after_clear = 0;
  Worker w([&] {
    ORB_var orb = start_orb("interrupt-deferred");
    Object_var a = orb->string_to_object(first.corbaloc().c_str());
    Object_var b = orb->string_to_object(second.corbaloc().c_str());
    TwiceBatch batch;
    batch.send(n, [&](int i) { return i % 2 ? a.in() : b.in(); });
    sent = true;
    // The broker's default bound (600 s) is far off: only the interrupt ends these.
    while (orb->get_next_response()) ++handed_out;
    all_ended = sw.elapsed();
    for (auto& r : batch.requests) ended.push_back(run_call([&] { r->get_response(); }, sw));
    // Sent on the thread while it is still interrupted: ends at once, nothing sent.
    LongCall late_body(1);
    IT_DeferredRequest late_request(a, "twice", late_body);
    late_request.send_deferred();
    late = run_call([&] { late_request.get_response(); }, sw);
    IT_Interrupt::current()->clear();
    Object_var c = orb->string_to_object(answering.corbaloc().c_str());
    LongCall again_body(3);
    IT_DeferredRequest again(c, "twice", again_body);
    again.send_deferred();
    again.get_response();
    after_clear = again_body.out;
    orb->destroy();
  });
  ASSERT_TRUE(wait_until([&] { return sent && first.requests() == n / 2 && second.requests() == n / 2; }));
  std::this_thread::sleep_for(50ms);
  sw.start();
  w.interrupt().interrupt();
  w.join();
  EXPECT_EQ(handed_out, n);
  EXPECT_LT(all_ended, zptest::Scaled(2s));
  ASSERT_EQ(ended.size(), std::size_t(n));
  for (const Outcome& o : ended) {
    EXPECT_EQ(o.name, "NO_RESPONSE");
    EXPECT_EQ(o.minor, IT_MINOR_INTERRUPTED);
    EXPECT_EQ(o.completed, COMPLETED_MAYBE);
  }
  EXPECT_EQ(late.name, "NO_RESPONSE");
  EXPECT_EQ(late.minor, IT_MINOR_INTERRUPTED);
  EXPECT_EQ(late.completed, COMPLETED_NO);
  EXPECT_EQ(first.requests() + second.requests(), n);
  EXPECT_EQ(after_clear, 6);
  // Each peer is told that each of its requests is over.
  EXPECT_TRUE(wait_until([&] { return first.cancels() + second.cancels() == n; }));
}

// An interrupt ends what it interrupts as interrupted, never as a failure of the peer,
// whatever it finds the connection doing: a request cut part way through its write (the
// connection closes, and the requests already sent on it end as interrupted), or
// CancelRequests that find no room (they are not sent and nothing waits for them; the
// connection stays). The next call is answered, on a fresh connection or the same one.
TEST_F(InterruptTest, RequestsOnAConnectionTheInterruptCutsEndAsInterrupted) {
  struct Case {
    const char* name;
    bool cut_a_write;  // else the connection's socket is full while the requests wait
    int connections;   // the peer sees, the next call's included
  };
  const Case cases[] = {{"a request cut part way through its write", true, 2},
                        {"cancels that find no room", false, 1}};
  constexpr int n = 4;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The peer reads nothing until `go`, so what the broker sends fills the sockets.
    std::atomic<bool> go{false};
    Peer peer;
    std::vector<Peer::Step> steps{[&go](int, const Request&) {
      wait_until([&] { return go.load(); }, 20000ms);
      return true;
    }};
    for (int i = 1; i < n; ++i) steps.push_back(silent());
    steps.push_back(answer_twice());
    peer.start(std::move(steps));
    Stopwatch sw;
    std::atomic<bool> waiting{false};
    std::vector<Outcome> ended;
    Outcome big_outcome;
    Long next = 0;
    Worker w([&] {
      ORB_var orb = start_orb("interrupt-cut");
      Object_var obj = orb->string_to_object(peer.corbaloc().c_str());
      TwiceBatch batch;
      batch.send(n, [&](int) { return obj.in(); });
      BigCall big(40u << 20);  // far more than the sockets take
      IT_DeferredRequest big_request(obj, "take", big);
      if (c.cut_a_write) {
        waiting = true;
        big_outcome = run_call([&] { big_request.send_deferred(); big_request.get_response(); }, sw);
      } else {
        // Whole CancelRequests for no request of ours fill the socket (a small send
        // buffer, so that it fills at once); the peer ignores them when it reads.
        for (auto& conn : orb->it_impl().conns) {
          if (!conn->outgoing) continue;
          int small = 4096;
          setsockopt(conn->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
          const Bytes filler = Msg(2, IT_CancelRequest).u32(0x7fffffff).done();
          while (::send(conn->fd, filler.data(), filler.size(), MSG_DONTWAIT | MSG_NOSIGNAL) ==
                 ssize_t(filler.size())) {
          }
        }
        waiting = true;
        while (orb->get_next_response()) {
        }
      }
      for (auto& r : batch.requests) ended.push_back(run_call([&] { r->get_response(); }, sw));
      IT_Interrupt::current()->clear();
      go = true;
      next = twice(obj, 21);
      orb->destroy();
    });
    ASSERT_TRUE(wait_until([&] { return waiting.load(); }));
    std::this_thread::sleep_for(zptest::Scaled(200ms));
    sw.start();
    w.interrupt().interrupt();
    w.join();
    go = true;
    if (c.cut_a_write) {
      EXPECT_EQ(big_outcome.name, "NO_RESPONSE");
      EXPECT_EQ(big_outcome.minor, IT_MINOR_INTERRUPTED);
      EXPECT_EQ(big_outcome.completed, COMPLETED_MAYBE);
    }
    ASSERT_EQ(ended.size(), std::size_t(n));
    for (const Outcome& o : ended) {
      EXPECT_EQ(o.name, "NO_RESPONSE");
      EXPECT_EQ(o.minor, IT_MINOR_INTERRUPTED);
      EXPECT_EQ(o.completed, COMPLETED_MAYBE);
      // (A cancel that waited for room held each request 100 ms.)
      EXPECT_LT(o.after_interrupt, zptest::Scaled(300ms));
    }
    EXPECT_EQ(next, 42);
    EXPECT_EQ(peer.connections(), c.connections);
  }
}

// A call that waits for room behind the rest of a request its own bound cut (which leaves
// from the pump, the connection kept) ends at the interrupt, nothing of it sent; the rest
// still goes whole, and the next call is answered on the same connection.
TEST_F(InterruptTest, ACallBehindTheRestOfACutRequestEnds) {
  constexpr std::size_t big_size = 8u << 20;
  std::atomic<bool> go{false}, big_whole{false};
  Peer peer(16 << 10);
  // Slowly, so that the rest of the large request takes seconds, until the test says.
  peer.read_slowly(16 << 10, 5ms, &go);
  peer.start({answer_twice(),
              [&](int, const Request& r) {
                big_whole = r.operation == "take" && r.bytes.size() > big_size &&
                            std::all_of(r.bytes.end() - std::ptrdiff_t(big_size), r.bytes.end(),
                                        [](Octet o) { return o == 0x5a; });
                return true;
              },
              answer_twice()});
  Stopwatch sw;
  std::atomic<bool> waiting{false};
  Outcome cut, behind;
  Long first = 0, next = 0;
  Worker w([&] {
    ORB_var orb = start_orb("interrupt-behind-cut");
    Object_var obj = orb->string_to_object(peer.corbaloc().c_str());
    first = twice(obj, 1);
    for (auto& conn : orb->it_impl().conns) {
      int small = 16 << 10;
      if (conn->outgoing) setsockopt(conn->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    }
    Any a;
    a <<= ULongLong(std::chrono::duration_cast<std::chrono::milliseconds>(zptest::Scaled(150ms)).count()) * 10000;
    PolicyList pl;
    pl.length(1);
    pl[0] = orb->create_policy(RELATIVE_RT_TIMEOUT_POLICY_TYPE, a);
    Object_var short_bound = obj->_set_policy_overrides(pl, ADD_OVERRIDE);
    BigCall big(big_size);
    cut = run_call([&] { short_bound->_it_invoke("take", true, big); }, sw);
    waiting = true;
    behind = run_call([&] { twice(obj, 5); }, sw);
    IT_Interrupt::current()->clear();
    go = true;
    next = twice(obj, 21);
    orb->destroy();
  });
  ASSERT_TRUE(wait_until([&] { return waiting.load(); }));
  std::this_thread::sleep_for(zptest::Scaled(100ms));
  sw.start();
  w.interrupt().interrupt();
  w.join();
  go = true;
  EXPECT_EQ(first, 2);
  EXPECT_EQ(cut.name, "TIMEOUT");
  EXPECT_EQ(cut.completed, COMPLETED_MAYBE);
  EXPECT_EQ(behind.name, "NO_RESPONSE");
  EXPECT_EQ(behind.minor, IT_MINOR_INTERRUPTED);
  EXPECT_EQ(behind.completed, COMPLETED_NO);
  EXPECT_LT(behind.after_interrupt, zptest::Scaled(300ms));
  EXPECT_EQ(next, 42);
  EXPECT_TRUE(big_whole);
  EXPECT_EQ(peer.requests(), 3);
  EXPECT_EQ(peer.malformed(), 0);
  EXPECT_EQ(peer.connections(), 1);
}

TEST_F(InterruptTest, ConnectThatHangsEnds) {
  DeafListener deaf(0);
  deaf.fill();
  Stopwatch sw;
  Outcome stopped;
  Worker w([&] {
    ORB_var orb = start_orb("interrupt-connect");
    Object_var obj = orb->string_to_object(deaf.corbaloc().c_str());
    stopped = run_call([&] { twice(obj, 1); }, sw);
    orb->destroy();
  });
  std::this_thread::sleep_for(200ms);
  sw.start();
  w.interrupt().interrupt();
  w.join();
  if (stopped.name == "TRANSIENT" || stopped.completed == COMPLETED_MAYBE)
    GTEST_SKIP() << "this kernel refuses or queues connects past a full backlog";
  EXPECT_EQ(stopped.name, "NO_RESPONSE");
  EXPECT_EQ(stopped.minor, IT_MINOR_INTERRUPTED);
  EXPECT_EQ(stopped.completed, COMPLETED_NO);
  EXPECT_LT(stopped.after_interrupt, zptest::Scaled(500ms));
}

// What ends a request that its target holds (a host that never answers the connect, a
// resolver that does not answer), sent beside requests to a live peer on the same broker.
enum class Ender { interrupt, connect_bound, own_timeout, late_answer };

struct HeldRequest {
  bool live_right = false;       // the live peer's requests were all answered rightly
  bool held_done_early = true;   // the held request had ended by then
  Clock::duration live_took{};   // from the held request's send to the live ones' end
  Outcome end;
  Long got = 0;                  // the held request's result
  Clock::duration took{};        // from its send to its end
};

// One way a held request ends, and what it ends with.
struct HeldCase {
  const char* what;
  Ender ender;
  Outcome expected;
};

constexpr int kLiveRequests = 6;

// On a worker's broker: a deferred request to `held`, then kLiveRequests deferred requests
// and a synchronous call to `live` (which answers kLiveRequests + 2), all while the held
// one waits; once those are answered, `meanwhile` runs on the test's thread (given the
// worker, to interrupt it), and the held request is waited for. `bound` is the broker's
// connect bound (Ender::connect_bound) or the request's own time-out (Ender::own_timeout).
HeldRequest run_held_beside_live(const std::string& held, const Peer& live, Ender ender, Clock::duration bound,
                                 const std::function<void(Worker&)>& meanwhile) {
  const auto bound_ms = std::chrono::duration_cast<std::chrono::milliseconds>(bound);
  HeldRequest r;
  std::promise<void> live_done;
  Worker w([&] {
    ORB_var orb = start_orb("held-beside-live");
    // (A failure here ends in seconds, not the default bound's ten minutes.)
    orb->it_set_default_call_timeout(bound_ms * 4);
    if (ender == Ender::connect_bound) orb->it_impl().connect_timeout_ms = int(bound_ms.count());
    Object_var obj = orb->string_to_object(held.c_str());
    if (ender == Ender::own_timeout) {
      Any a;
      a <<= ULongLong(bound_ms.count()) * 10000;
      PolicyList pl;
      pl.length(1);
      pl[0] = orb->create_policy(RELATIVE_RT_TIMEOUT_POLICY_TYPE, a);
      obj = obj->_set_policy_overrides(pl, ADD_OVERRIDE);
    }
    Object_var near = orb->string_to_object(live.corbaloc().c_str());
    LongCall to_held(1);
    IT_DeferredRequest held_request(obj, "twice", to_held);
    const auto t0 = Clock::now();
    held_request.send_deferred();
    TwiceBatch batch;
    batch.send(kLiveRequests, [&](int) { return near.in(); });
    bool all_right = true;
    for (int i = 0; i < kLiveRequests; ++i) {
      batch.requests[std::size_t(i)]->get_response();
      all_right &= batch.bodies[std::size_t(i)]->out == 2 * i;
    }
    all_right &= twice(near, 21) == 42;
    r.live_took = Clock::now() - t0;
    r.live_right = all_right;
    r.held_done_early = held_request.completed();
    live_done.set_value();
    r.end = run_call([&] { held_request.get_response(); }, Stopwatch());
    r.got = to_held.out;
    r.took = Clock::now() - t0;
    orb->destroy();
  });
  live_done.get_future().wait();
  meanwhile(w);
  w.join();
  return r;
}

// The held request ended as the case says, and the live peer's requests did not wait for
// it. One ended by a bound took that bound.
void expect_held_as(const HeldRequest& r, const HeldCase& c, Clock::duration bound) {
  EXPECT_TRUE(r.live_right);
  EXPECT_FALSE(r.held_done_early);
  EXPECT_EQ(r.end.name, c.expected.name);
  EXPECT_EQ(r.end.minor, c.expected.minor);
  EXPECT_EQ(r.end.completed, c.expected.completed);
  EXPECT_LT(r.live_took, bound / 2);
  if (c.ender == Ender::connect_bound || c.ender == Ender::own_timeout) {
    EXPECT_GE(r.took, bound - 50ms);
    EXPECT_LT(r.took, bound + zptest::Scaled(1s));
  }
}

// A host that never answers the connect holds only the requests sent to it: requests to a
// live peer on the same broker, deferred and synchronous, are answered meanwhile, and the
// silent one ends as what ends it says (the thread's interrupt, the broker's connect
// bound, or the request's own time-out), not completed.
TEST_F(InterruptTest, ASilentHostHoldsOnlyItsOwnRequests) {
  const HeldCase cases[] = {
      {"interrupted", Ender::interrupt, {"NO_RESPONSE", IT_MINOR_INTERRUPTED, COMPLETED_NO}},
      {"the broker's connect bound", Ender::connect_bound, {"TRANSIENT", 2, COMPLETED_NO}},
      {"the request's own time-out", Ender::own_timeout, {"TIMEOUT", 0, COMPLETED_NO}},
  };
  for (const HeldCase& c : cases) {
    SCOPED_TRACE(c.what);
    DeafListener deaf(0);
    deaf.fill();
    Peer live;
    live.start(std::vector<Peer::Step>(kLiveRequests + 2, answer_twice()));
    const auto bound = zptest::Scaled(1500ms);
    const HeldRequest r = run_held_beside_live(deaf.corbaloc(), live, c.ender, bound, [&](Worker& w) {
      if (c.ender == Ender::interrupt) w.interrupt().interrupt();
    });
    EXPECT_TRUE(r.live_right);
    if (r.end.name == "none" || (c.ender != Ender::connect_bound && r.end.name == "TRANSIENT"))
      GTEST_SKIP() << "this kernel refuses or queues connects past a full backlog";
    // The live peer's requests did not wait for the silent connect.
    expect_held_as(r, c, bound);
  }
}

TEST_F(InterruptTest, DefaultCallBoundEndsACallWithoutPolicy) {
  Peer peer;
  peer.start({silent()});
  ORB_var orb = start_orb("default-bound");
  EXPECT_EQ(orb->it_default_call_timeout(), 600000ms);
  EXPECT_THROW(orb->it_set_default_call_timeout(0ms), BAD_PARAM);
  EXPECT_THROW(orb->it_set_default_call_timeout(-5ms), BAD_PARAM);
  orb->it_set_default_call_timeout(200ms);
  EXPECT_EQ(orb->it_default_call_timeout(), 200ms);
  Object_var obj = orb->string_to_object(peer.corbaloc().c_str());
  auto t0 = Clock::now();
  try {
    twice(obj, 1);
    ADD_FAILURE() << "no exception";
  } catch (const NO_RESPONSE& e) {
    EXPECT_EQ(e.minor(), 0u);
    EXPECT_EQ(e.completed(), COMPLETED_MAYBE);
  }
  auto took = Clock::now() - t0;
  EXPECT_GE(took, 190ms);
  EXPECT_LT(took, zptest::Scaled(3s));
  EXPECT_TRUE(wait_until([&] { return peer.cancels() == 1; }));
  orb->destroy();
}

// ---- blocking work apart --------------------------------------------------------------

// A gate that detached works wait at, so that a test decides when they end; every work
// counts itself out when it ends.
struct Gate {
  std::atomic<bool> open{false};
  std::atomic<int> ended{0};
  std::atomic<int> started{0};
  // A work that waits at the gate; it owns its share of the gate.
  static std::function<void()> work(const std::shared_ptr<Gate>& g) {
    return [g] {
      ++g->started;
      while (!g->open) std::this_thread::sleep_for(2ms);
      ++g->ended;
    };
  }
};

TEST_F(InterruptTest, DetachedWorkThatEndsInTime) {
  auto result = std::make_shared<int>(0);
  EXPECT_TRUE(IT_wait_detached([result] { *result = 42; }, 5000ms));
  EXPECT_EQ(*result, 42);
  EXPECT_TRUE(IT_wait_detached(nullptr, 10ms));
}

TEST_F(InterruptTest, DetachedWorkPastTheTimeoutIsAbandoned) {
  auto gate = std::make_shared<Gate>();
  auto t0 = Clock::now();
  EXPECT_FALSE(IT_wait_detached(Gate::work(gate), 100ms));
  auto took = Clock::now() - t0;
  EXPECT_GE(took, 100ms);
  EXPECT_LT(took, zptest::Scaled(1s));
  EXPECT_EQ(gate->ended, 0);
  EXPECT_EQ(IT_detached_unfinished(), 1);
  gate->open = true;  // the abandoned work still ends on its own
  EXPECT_TRUE(wait_until([] { return IT_detached_unfinished() == 0; }));
  EXPECT_EQ(gate->ended, 1);
}

TEST_F(InterruptTest, DetachedWaitEndsWhenInterrupted) {
  auto gate = std::make_shared<Gate>();
  Stopwatch sw;
  bool finished = true;
  Clock::duration noticed{};
  Worker w([&] {
    finished = IT_wait_detached(Gate::work(gate), 20000ms);
    noticed = sw.elapsed();
  });
  ASSERT_TRUE(wait_until([&] { return gate->started == 1; }));
  sw.start();
  w.interrupt().interrupt();
  w.join();
  EXPECT_FALSE(finished);
  EXPECT_LT(noticed, zptest::Scaled(500ms));

  // Interrupted already: returns at once and does not start the work.
  auto intr = IT_Interrupt::current();
  intr->interrupt();
  auto ran = std::make_shared<std::atomic<bool>>(false);
  auto t0 = Clock::now();
  EXPECT_FALSE(IT_wait_detached([ran] { *ran = true; }, 5000ms));
  EXPECT_LT(Clock::now() - t0, zptest::Scaled(100ms));
  intr->clear();
  gate->open = true;
  EXPECT_TRUE(wait_until([&] { return gate->ended == 1; }));
  EXPECT_FALSE(*ran);
}

TEST_F(InterruptTest, AbandonedWorksAreCapped) {
  // Works of earlier tests leave the count just after they end.
  ASSERT_TRUE(wait_until([] { return IT_detached_unfinished() == 0; }));
  auto gate = std::make_shared<Gate>();
  for (int i = 0; i < IT_MAX_DETACHED_WORKS; ++i) EXPECT_FALSE(IT_wait_detached(Gate::work(gate), 1ms));
  ASSERT_TRUE(wait_until([&] { return gate->started == IT_MAX_DETACHED_WORKS; }));
  EXPECT_EQ(IT_detached_unfinished(), IT_MAX_DETACHED_WORKS);

  // The ninth is refused at once, without being started.
  auto ran = std::make_shared<std::atomic<bool>>(false);
  auto t0 = Clock::now();
  EXPECT_FALSE(IT_wait_detached([ran] { *ran = true; }, 5000ms));
  EXPECT_LT(Clock::now() - t0, zptest::Scaled(100ms));

  gate->open = true;
  ASSERT_TRUE(wait_until([] { return IT_detached_unfinished() == 0; }));
  EXPECT_EQ(gate->ended, IT_MAX_DETACHED_WORKS);
  // Once they have ended, works start again.
  EXPECT_TRUE(IT_wait_detached([ran] { *ran = true; }, 5000ms));
  EXPECT_TRUE(*ran);
}

// Works of one key share one thread while it runs: askers that give up on it leave it
// running alone, and an asker who comes meanwhile is given its result, its own work never
// run. Once it has ended, the key's next asker starts a new one.
TEST_F(InterruptTest, WorksOfOneKeyShareOneThread) {
  ASSERT_TRUE(wait_until([] { return IT_detached_unfinished() == 0; }));
  auto gate = std::make_shared<Gate>();
  auto gated = [gate](int value) -> std::function<std::shared_ptr<const void>()> {
    return [gate, value] {
      Gate::work(gate)();
      return std::make_shared<const int>(value);
    };
  };
  std::shared_ptr<const void> result;
  for (int i = 0; i < 8; ++i) EXPECT_FALSE(IT_wait_shared("k", gated(1), 1ms, result));
  ASSERT_TRUE(wait_until([&] { return gate->started == 1; }));
  EXPECT_EQ(IT_detached_unfinished(), 1);
  EXPECT_FALSE(result);

  // Another key has a work of its own.
  EXPECT_TRUE(IT_wait_shared("other", [] { return std::make_shared<const int>(3); }, 5000ms, result));
  ASSERT_TRUE(result);
  EXPECT_EQ(*std::static_pointer_cast<const int>(result), 3);

  std::shared_ptr<const void> joined;
  bool joined_in_time = false;
  Worker w([&] { joined_in_time = IT_wait_shared("k", gated(2), zptest::Scaled(5000ms), joined); });
  std::this_thread::sleep_for(20ms);
  gate->open = true;
  w.join();
  ASSERT_TRUE(joined_in_time);
  ASSERT_TRUE(joined);
  EXPECT_EQ(*std::static_pointer_cast<const int>(joined), 1);
  EXPECT_EQ(gate->started, 1);

  ASSERT_TRUE(wait_until([] { return IT_detached_unfinished() == 0; }));
  EXPECT_TRUE(IT_wait_shared("k", gated(4), 5000ms, result));
  ASSERT_TRUE(result);
  EXPECT_EQ(*std::static_pointer_cast<const int>(result), 4);
  EXPECT_EQ(gate->started, 2);
}

TEST_F(InterruptTest, HostNamesAreLookedUpApartFromTheCaller) {
  // The servant's references carry the name "localhost", so connecting to it goes
  // through a lookup on a thread of its own.
  ServantThread server("localhost");
  Long got = 0;
  std::vector<std::string> hosts;
  Outcome interrupted;
  Worker w([&] {
    ORB_var orb = start_orb("lookup-worker");
    Object_var obj = orb->string_to_object(server.ior().c_str());
    got = twice(obj, 21);
    hosts = IT_object_hosts(obj);
    IT_Interrupt::current()->interrupt();
    interrupted = run_call([&] { IT_object_hosts(obj); }, Stopwatch());
    IT_Interrupt::current()->clear();
    orb->destroy();
  });
  w.join();
  EXPECT_EQ(got, 42);
  EXPECT_NE(std::find(hosts.begin(), hosts.end(), "localhost"), hosts.end());
  EXPECT_NE(std::find(hosts.begin(), hosts.end(), "127.0.0.1"), hosts.end());
  EXPECT_EQ(interrupted.name, "NO_RESPONSE");
  EXPECT_EQ(interrupted.minor, IT_MINOR_INTERRUPTED);
}

// ---- a resolver that is slow, dead or wrong ----------------------------------------------

// Stands in for the system's resolver while it lives, so that no name leaves the machine:
// "slow.test" waits until the test lets it answer (or the gate's own bound passes), then
// finds 127.0.0.1; a name ending in ".dead.test" waits as long and finds nothing;
// "near.test" finds 127.0.0.1 at once; "missing.test" is found nowhere. Each lookup holds
// its share of the gate, so one the broker abandoned still ends on its own.
class StandInResolver {
 public:
  StandInResolver() {
    IT_set_name_resolver([gate = gate_](const std::string& host, const std::string& service,
                                        std::vector<IT_Address>& out) {
      ++gate->asked;
      const bool dead = host.size() > 10 && host.compare(host.size() - 10, 10, ".dead.test") == 0;
      if (host == "slow.test" || dead) {
        std::unique_lock lock(gate->m);
        gate->cv.wait_for(lock, zptest::Scaled(30s), [&] { return gate->open; });
      }
      const bool found = (host == "slow.test" || host == "near.test") && IT_numeric_host("127.0.0.1", service, out);
      ++gate->answered;
      return found;
    });
  }
  ~StandInResolver() {
    release();
    IT_set_name_resolver(nullptr);
  }
  void release() {
    {
      std::lock_guard lock(gate_->m);
      gate_->open = true;
    }
    gate_->cv.notify_all();
  }
  int asked() const { return gate_->asked; }
  int answered() const { return gate_->answered; }
  static std::string corbaloc(const char* host, const Peer& peer) {
    return std::string("corbaloc:iiop:1.2@") + host + ":" + std::to_string(peer.port()) + "/obj";
  }

 private:
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    std::atomic<int> asked{0}, answered{0};
  };
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

// A name whose resolver does not answer holds only the requests sent to it: requests to a
// live peer on the same broker, deferred and synchronous, are answered meanwhile. The
// lookup's request ends as what ends it says (the thread's interrupt, the broker's connect
// bound, or the request's own time-out), not completed; or, once the resolver answers,
// the connection is made and the request answered.
TEST_F(InterruptTest, ASlowResolverHoldsOnlyItsOwnRequests) {
  const HeldCase cases[] = {
      {"interrupted", Ender::interrupt, {"NO_RESPONSE", IT_MINOR_INTERRUPTED, COMPLETED_NO}},
      {"the broker's connect bound", Ender::connect_bound, {"TRANSIENT", 1, COMPLETED_NO}},
      {"the request's own time-out", Ender::own_timeout, {"TIMEOUT", 0, COMPLETED_NO}},
      {"the resolver answers late", Ender::late_answer, {"none", 0, COMPLETED_YES}},
  };
  for (const HeldCase& c : cases) {
    SCOPED_TRACE(c.what);
    StandInResolver resolver;
    Peer named;
    named.start({answer_twice()});
    Peer live;
    live.start(std::vector<Peer::Step>(kLiveRequests + 2, answer_twice()));
    const auto bound = zptest::Scaled(1500ms);
    const HeldRequest r = run_held_beside_live(StandInResolver::corbaloc("slow.test", named), live, c.ender, bound,
                                               [&](Worker& w) {
                                                 if (c.ender == Ender::interrupt) w.interrupt().interrupt();
                                                 if (c.ender == Ender::late_answer) resolver.release();
                                               });
    // (The lookup's thread may not have reached the resolver yet on a loaded machine.)
    EXPECT_TRUE(wait_until([&] { return resolver.asked() == 1; }));
    // The live peer's requests did not wait for the lookup.
    expect_held_as(r, c, bound);
    if (c.ender == Ender::late_answer) {
      EXPECT_EQ(r.got, 2);
      EXPECT_EQ(named.connections(), 1);
    }
    // A lookup given up still ends once its resolver answers, and connects nowhere.
    resolver.release();
    EXPECT_TRUE(wait_until([&] { return resolver.answered() == 1; }));
    if (c.ender != Ender::late_answer) {
      EXPECT_EQ(named.connections(), 0);
    }
  }
}

// A name the resolver does not know ends the requests to it at once, synchronous and
// deferred alike, as a host that cannot be reached (TRANSIENT 1, not completed); the broker
// serves the next call as before.
TEST_F(InterruptTest, ANameNotFoundIsTransient) {
  StandInResolver resolver;
  Peer live;
  live.start({answer_twice()});
  Outcome sync_end, deferred_end;
  Long next = 0;
  Clock::duration took{};
  Worker w([&] {
    ORB_var orb = start_orb("name-not-found");
    orb->it_set_default_call_timeout(zptest::Scaled(20s));
    Object_var obj = orb->string_to_object(StandInResolver::corbaloc("missing.test", live).c_str());
    const auto t0 = Clock::now();
    sync_end = run_call([&] { twice(obj, 1); }, Stopwatch());
    LongCall body(2);
    IT_DeferredRequest request(obj, "twice", body);
    request.send_deferred();
    deferred_end = run_call([&] { request.get_response(); }, Stopwatch());
    took = Clock::now() - t0;
    Object_var near = orb->string_to_object(live.corbaloc().c_str());
    next = twice(near, 21);
    orb->destroy();
  });
  w.join();
  for (const Outcome* o : {&sync_end, &deferred_end}) {
    EXPECT_EQ(o->name, "TRANSIENT");
    EXPECT_EQ(o->minor, 1u);
    EXPECT_EQ(o->completed, COMPLETED_NO);
  }
  EXPECT_EQ(resolver.asked(), 2);
  EXPECT_LT(took, zptest::Scaled(5s));
  EXPECT_EQ(next, 42);
  EXPECT_EQ(live.connections(), 1);
}

// A lookup whose requests have all gone is given up by the broker's next pump, and what
// it holds is freed once its resolver answers (AddressSanitizer sees whatever is not): the
// broker connects nowhere for it, and its thread ends.
TEST_F(InterruptTest, ALookupNobodyWaitsForIsGivenUp) {
  ASSERT_TRUE(wait_until([] { return IT_detached_unfinished() == 0; }));
  StandInResolver resolver;
  Peer named, live;
  named.start({answer_twice()});
  live.start({answer_twice()});
  bool resolving_while_waited = false, kept_after = true;
  Long next = 0;
  Worker w([&] {
    ORB_var orb = start_orb("lookup-given-up");
    ORB::Impl& impl = orb->it_impl();
    auto resolving = [&] {
      return std::count_if(impl.conns.begin(), impl.conns.end(), [](const auto& k) { return k->resolving; });
    };
    Object_var obj = orb->string_to_object(StandInResolver::corbaloc("slow.test", named).c_str());
    {
      LongCall body(1);
      IT_DeferredRequest request(obj, "twice", body);
      request.send_deferred();
      resolving_while_waited = resolving() == 1;
    }
    // The next call's pumps give the lookup up.
    Object_var near = orb->string_to_object(live.corbaloc().c_str());
    next = twice(near, 21);
    kept_after = resolving() != 0 || impl.conns.size() != 1;
    orb->destroy();
  });
  w.join();
  EXPECT_TRUE(resolving_while_waited);
  EXPECT_FALSE(kept_after);
  EXPECT_EQ(next, 42);
  EXPECT_EQ(IT_detached_unfinished(), 1);
  resolver.release();
  EXPECT_TRUE(wait_until([] { return IT_detached_unfinished() == 0; }));
  EXPECT_EQ(resolver.answered(), 1);
  EXPECT_EQ(named.connections(), 0);
}

// While the process has as many unfinished lookups as it allows, a connect to a name waits
// for one of them to end, within its connect bound, rather than failing at once; the
// broker's other requests go on meanwhile.
TEST_F(InterruptTest, ANameWaitsForRoomAmongTheLookups) {
  struct Case {
    const char* what;
    bool room_made;  // the unfinished lookups end before the connect bound
    Outcome expected;
  } cases[] = {
      {"a lookup ends in time", true, {"none", 0, COMPLETED_YES}},
      {"none ends before the connect bound", false, {"TRANSIENT", 1, COMPLETED_NO}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(wait_until([] { return IT_detached_unfinished() == 0; }));
    StandInResolver resolver;
    Peer named, live;
    named.start({answer_twice()});
    live.start({answer_twice()});
    // As many works as the process allows stand in for lookups that do not answer.
    auto gate = std::make_shared<Gate>();
    for (int i = 0; i < IT_MAX_DETACHED_WORKS; ++i) EXPECT_FALSE(IT_wait_detached(Gate::work(gate), 1ms));
    const auto bound = zptest::Scaled(1500ms);
    std::promise<void> live_done;
    Outcome named_end;
    Long named_got = 0, live_got = 0;
    Worker w([&] {
      ORB_var orb = start_orb("lookup-room");
      orb->it_set_default_call_timeout(std::chrono::duration_cast<std::chrono::milliseconds>(bound * 4));
      orb->it_impl().connect_timeout_ms = int(std::chrono::duration_cast<std::chrono::milliseconds>(bound).count());
      Object_var obj = orb->string_to_object(StandInResolver::corbaloc("near.test", named).c_str());
      Object_var near = orb->string_to_object(live.corbaloc().c_str());
      LongCall to_named(1);
      IT_DeferredRequest named_request(obj, "twice", to_named);
      named_request.send_deferred();
      live_got = twice(near, 21);
      EXPECT_FALSE(named_request.completed());
      live_done.set_value();
      named_end = run_call([&] { named_request.get_response(); }, Stopwatch());
      named_got = to_named.out;
      orb->destroy();
    });
    live_done.get_future().wait();
    EXPECT_EQ(resolver.asked(), 0);
    if (c.room_made) gate->open = true;
    w.join();
    gate->open = true;
    EXPECT_EQ(live_got, 42);
    EXPECT_EQ(named_end.name, c.expected.name);
    EXPECT_EQ(named_end.minor, c.expected.minor);
    EXPECT_EQ(named_end.completed, c.expected.completed);
    EXPECT_EQ(named_got, c.room_made ? 2 : 0);
    EXPECT_EQ(named.connections(), c.room_made ? 1 : 0);
    EXPECT_TRUE(wait_until([] { return IT_detached_unfinished() == 0; }));
  }
}

// Names whose resolver never answers hold a thread each, however often they are asked,
// and leave room for every other name: with twelve of them in flight on a broker's
// connects (one of them asked on eight ports), a name the resolver answers is connected
// to and called at once, on the same broker, as the broker's connects' bound (10 s) is
// still far off; so do IT_host_addresses and other works run apart find room.
TEST_F(InterruptTest, DeadNamesLeaveRoomForOtherNames) {
  ASSERT_TRUE(wait_until([] { return IT_detached_unfinished() == 0; }));
  constexpr int kDeadNames = 12;
  StandInResolver resolver;
  Peer live;
  live.start({answer_twice()});
  std::promise<void> asked;
  std::promise<void> checked;
  Long got = 0;
  Clock::duration took{};
  std::optional<std::vector<std::string>> near, dead;
  bool other_work = false;
  int unfinished_after = -1;
  Worker w([&] {
    ORB_var orb = start_orb("dead-names");
    orb->it_set_default_call_timeout(zptest::Scaled(20000ms));
    {
      std::deque<Object_var> dead_objects;
      TwiceBatch held;
      auto dead_object = [&](int name, int port) {
        dead_objects.emplace_back(orb->string_to_object(
            ("corbaloc:iiop:1.2@n" + std::to_string(name) + ".dead.test:" + std::to_string(port) + "/obj").c_str()));
        return dead_objects.back().in();
      };
      held.send(kDeadNames, [&](int i) { return dead_object(i, 2000 + i); });
      held.send(7, [&](int i) { return dead_object(0, 3000 + i); });
      asked.set_value();
      checked.get_future().wait();
      Object_var obj = orb->string_to_object(StandInResolver::corbaloc("near.test", live).c_str());
      const auto t0 = Clock::now();
      got = twice(obj, 21);
      took = Clock::now() - t0;
      near = IT_host_addresses("near.test", zptest::Scaled(2000ms));
      dead = IT_host_addresses("n3.dead.test", 20ms);
      other_work = IT_wait_detached([] {}, zptest::Scaled(2000ms));
      unfinished_after = IT_detached_unfinished();
    }
    orb->destroy();
  });
  asked.get_future().wait();
  EXPECT_TRUE(wait_until([&] { return resolver.asked() == kDeadNames; }));
  EXPECT_EQ(IT_detached_unfinished(), kDeadNames);
  checked.set_value();
  w.join();
  EXPECT_EQ(got, 42);
  EXPECT_LT(took, zptest::Scaled(2000ms));
  EXPECT_EQ(near, std::optional<std::vector<std::string>>({"127.0.0.1"}));
  EXPECT_FALSE(dead.has_value());
  EXPECT_TRUE(other_work);
  EXPECT_EQ(unfinished_after, kDeadNames);
  // The dead names were asked once each, the live one twice (the connect, then the look).
  EXPECT_EQ(resolver.asked(), kDeadNames + 2);
  resolver.release();
  EXPECT_TRUE(wait_until([] { return IT_detached_unfinished() == 0; }));
}

// Entries of a /proc directory of the process (its threads, its descriptors).
int proc_entries(const char* dir) {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

// Many rounds of a lookup given up on a dead name, then one of a live name, leave no thread
// or descriptor behind: each dead name has one lookup however often it is asked, each live
// one's ends, and the port asked for is the one in the addresses found.
TEST_F(InterruptTest, RoundsOfDeadAndLiveLookupsLeaveNothingBehind) {
  ASSERT_TRUE(wait_until([] { return IT_detached_unfinished() == 0; }));
  constexpr int kRounds = 1000, kDeadNames = 4;
  StandInResolver resolver;
  auto tasks = [] { return proc_entries("/proc/self/task"); };
  auto fds = [] { return proc_entries("/proc/self/fd"); };
  std::vector<IT_Address> out;
  // The first thread the process starts may start one of the runtime's or a sanitizer's
  // own; and threads of earlier tests may still be on their way out: the bases only err
  // upwards.
  ASSERT_EQ(IT_lookup_host("near.test", "", IT_Clock::now() + zptest::Scaled(2000ms), out), IT_LookupStatus::found);
  const int base_tasks = tasks(), base_fds = fds();
  int timed_out = 0, found = 0, right_port = 0;
  for (int i = 0; i < kRounds; ++i) {
    const std::string dead = "n" + std::to_string(i % kDeadNames) + ".dead.test";
    timed_out += IT_lookup_host(dead, "", IT_Clock::now() + 1ms, out) == IT_LookupStatus::timed_out;
    found += IT_lookup_host("near.test", "2809", IT_Clock::now() + zptest::Scaled(2000ms), out) ==
             IT_LookupStatus::found;
    right_port += out.size() == 1 && out[0].family == AF_INET &&
                  ntohs(reinterpret_cast<const sockaddr_in*>(&out[0].addr)->sin_port) == 2809;
  }
  EXPECT_EQ(timed_out, kRounds);
  EXPECT_EQ(found, kRounds);
  EXPECT_EQ(right_port, kRounds);
  EXPECT_EQ(IT_detached_unfinished(), kDeadNames);
  EXPECT_TRUE(wait_until([&] { return resolver.asked() == 1 + kRounds + kDeadNames; }));
  // Each dead name's lookup holds its thread and its eventfd until it ends, nothing more.
  EXPECT_TRUE(wait_until([&] { return tasks() <= base_tasks + kDeadNames; })) << tasks() << " " << base_tasks;
  EXPECT_TRUE(wait_until([&] { return fds() <= base_fds + kDeadNames; })) << fds() << " " << base_fds;
  resolver.release();
  EXPECT_TRUE(wait_until([] { return IT_detached_unfinished() == 0; }));
  EXPECT_TRUE(wait_until([&] { return tasks() <= base_tasks; })) << tasks() << " " << base_tasks;
  EXPECT_TRUE(wait_until([&] { return fds() <= base_fds; })) << fds() << " " << base_fds;
}

// ---- brokers on several threads -------------------------------------------------------

TEST_F(InterruptTest, ThreadsStartAndDestroyBrokersOfTheirOwn) {
  ServantThread server;
  auto loop = [&server](const char* id, Long seed, int& good) {
    for (int i = 0; i < 15; ++i) {
      ORB_var first = start_orb(id);
      Object_var obj = first->string_to_object(server.ior().c_str());
      if (twice(obj, seed + i) == 2 * (seed + i)) ++good;
      first->destroy();
      // The id is free again: a new broker, not the destroyed one.
      ORB_var again = start_orb(id);
      if (again.in() != first.in()) ++good;
      again->destroy();
    }
  };
  int good_a = 0, good_b = 0;
  std::thread a([&] { loop("thread-a", 100, good_a); });
  std::thread b([&] { loop("thread-b", 200, good_b); });
  a.join();
  b.join();
  EXPECT_EQ(good_a, 30);
  EXPECT_EQ(good_b, 30);
}

}  // namespace
