// Deferred requests: many outstanding on one thread, replies matched by id in any order,
// each request's own time bound, dying connections, forwards, outcomes exactly as the
// synchronous call's, typed requests, and pipelining against peers that serve one request
// at a time (scripted peers and our own servants, each on a thread of the test).
#include "echo_servant.h"
#include "giop_peer.h"
#include "ior.h"
#include "orb_impl.h"

#include <gtest/gtest.h>

#include "zp_time_scale.h"

#include <sys/ioctl.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

using namespace CORBA;
using namespace zp_test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Waits for pred for at most `limit` (scaled to the build, see zptest::Scaled()).
template <class Pred> bool wait_until(Pred pred, std::chrono::milliseconds limit = 5000ms) {
  const auto end = Clock::now() + zptest::Scaled(limit);
  while (!pred()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// How a request ended: "ok", a system exception's name with its minor code and completion
// status, or a user exception's name.
struct Outcome {
  std::string name;
  ULong minor = 0;
  CompletionStatus completed = COMPLETED_NO;
  bool operator==(const Outcome&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << o.name << " minor " << o.minor << " completed " << o.completed;
}

template <class F> Outcome outcome_of(F&& f) {
  try {
    f();
    return {"ok"};
  } catch (const SystemException& e) {
    return {e._name(), e.minor(), e.completed()};
  } catch (const UserException& e) {
    return {e._name()};
  }
}

// The argument of a "twice" request: the last four octets of the message.
Long argument_of(const Request& r) {
  Long arg = 0;
  std::memcpy(&arg, r.bytes.data() + r.bytes.size() - 4, 4);
  return arg;
}

// A reply carrying one long, in the request's GIOP version.
Bytes long_reply(const Request& r, Long v) {
  if (r.minor < 2) return Msg(r.minor, 1).u32(0).u32(r.id).u32(0).u32(ULong(v)).done();
  return Msg::reply12(r.id, 0).u32(ULong(v)).done();
}

Peer::Step answer_twice() {
  return [](int fd, const Request& r) {
    Peer::send_all(fd, long_reply(r, argument_of(r) * 2));
    return true;
  };
}

class Deferred : public ::testing::Test {
 protected:
  void SetUp() override { orb = start_orb("deferred-test"); }
  void TearDown() override {
    orb->destroy();
    orb = ORB::_nil();
  }
  Object_ptr ref(const Peer& p, int minor = 2) { return orb->string_to_object(p.corbaloc(minor).c_str()); }
  // A new reference to obj whose calls are bounded by the time-out.
  Object_ptr bounded(Object_ptr obj, std::chrono::milliseconds bound) {
    Any a;
    a <<= ULongLong(bound.count()) * 10000;
    PolicyList pl;
    pl.length(1);
    pl[0] = orb->create_policy(RELATIVE_RT_TIMEOUT_POLICY_TYPE, a);
    return obj->_set_policy_overrides(pl, ADD_OVERRIDE);
  }
  // Collects every request that ends through the broker, in the order handed out.
  std::vector<IT_DeferredRequest*> drain() {
    std::vector<IT_DeferredRequest*> got;
    while (IT_DeferredRequest* r = orb->get_next_response()) got.push_back(r);
    return got;
  }
  ORB_var orb;
};

// One "twice" request and its body.
struct TwiceRequest {
  LongCall body;
  IT_DeferredRequest request;
  TwiceRequest(Object_ptr target, Long v) : body(v), request(target, "twice", body) {}
};

// ---- replies by id, in any order ----------------------------------------------------

class DeferredVersions : public Deferred, public ::testing::WithParamInterface<int> {};

TEST_P(DeferredVersions, RepliesInReverseOrderReachTheirRequests) {
  constexpr int n = 8;
  // What the peer's steps touch is declared first, so it outlives the peer's thread.
  std::vector<Request> held;
  std::vector<Peer::Step> steps;
  Peer peer;
  for (int i = 0; i < n; ++i) {
    steps.push_back([&, i](int fd, const Request& r) {
      held.push_back(r);
      if (i + 1 < n) return true;
      // All are in: the answers go out last first, a little apart, so that they reach the
      // broker in several pumps as well as in one.
      for (auto it = held.rbegin(); it != held.rend(); ++it) {
        Peer::send_all(fd, long_reply(*it, argument_of(*it) * 2));
        if (it - held.rbegin() == n / 2) std::this_thread::sleep_for(20ms);
      }
      return true;
    });
  }
  peer.start(steps);
  Object_var obj = ref(peer, GetParam());
  std::vector<std::unique_ptr<TwiceRequest>> requests;
  for (int i = 0; i < n; ++i) {
    requests.push_back(std::make_unique<TwiceRequest>(obj, 100 + i));
    requests.back()->request.send_deferred();
  }
  EXPECT_FALSE(requests[0]->request.completed());
  // Each is handed out once, whatever the order.
  std::set<IT_DeferredRequest*> seen;
  for (IT_DeferredRequest* r : drain()) EXPECT_TRUE(seen.insert(r).second);
  EXPECT_EQ(seen.size(), std::size_t(n));
  for (int i = 0; i < n; ++i) {
    ASSERT_TRUE(requests[i]->request.poll_response());
    EXPECT_NO_THROW(requests[i]->request.get_response());
    EXPECT_EQ(requests[i]->body.out, 2 * (100 + i));
  }
  EXPECT_EQ(peer.connections(), 1);
  EXPECT_EQ(orb->get_next_response(), nullptr);  // nothing outstanding, nothing left
}

INSTANTIATE_TEST_SUITE_P(Minor, DeferredVersions, ::testing::Values(0, 1, 2));

// Each request in these tests ends when what ends it comes, well before its bound: a broker
// that looked only at some of its requests after a pump would leave one there until its
// minute was up.
namespace {
constexpr auto kLongBound = 60s;
bool within_moments(Clock::time_point since) { return Clock::now() - since < zptest::Scaled(10s); }
}  // namespace

TEST_F(Deferred, ASynchronousCallKeepsTheRepliesOfDeferredOnes) {
  orb->it_set_default_call_timeout(kLongBound);
  const auto began = Clock::now();
  Request first;
  Peer peer;
  peer.start({[&](int, const Request& r) {
                first = r;
                return true;
              },
              [&](int fd, const Request& r) {
                // The synchronous call's reply, then the deferred one's: it comes while
                // the synchronous call waits, and must be kept for its request.
                Peer::send_all(fd, long_reply(r, 1000));
                Peer::send_all(fd, long_reply(first, 2000));
                return true;
              }});
  Object_var obj = ref(peer);
  TwiceRequest deferred(obj, 1);
  deferred.request.send_deferred();
  LongCall sync(2);
  obj->_it_invoke("twice", true, sync);
  EXPECT_EQ(sync.out, 1000);
  deferred.request.get_response();
  EXPECT_EQ(deferred.body.out, 2000);
  EXPECT_TRUE(within_moments(began));
}

// ---- time bounds --------------------------------------------------------------------

TEST_F(Deferred, EachRequestKeepsItsOwnTimeBound) {
  orb->it_set_default_call_timeout(400ms);
  std::vector<Request> held;
  Peer peer;
  auto hold = [&](int, const Request& r) {
    held.push_back(r);
    return true;
  };
  peer.start({hold, hold, hold, [&](int fd, const Request& r) {
                // Well after the short bounds: answer the two long-bounded requests only.
                std::this_thread::sleep_for(800ms);
                Peer::send_all(fd, long_reply(held[1], argument_of(held[1]) * 2));
                Peer::send_all(fd, long_reply(r, argument_of(r) * 2));
                return true;
              }});
  Object_var plain = ref(peer);
  Object_var short_bound = bounded(plain, 300ms);
  Object_var long_bound = bounded(plain, 20s);
  TwiceRequest timed(short_bound, 1), answered1(long_bound, 2), by_default(plain, 3), answered2(long_bound, 4);
  for (TwiceRequest* t : {&timed, &answered1, &by_default, &answered2}) t->request.send_deferred();

  // Those whose time is up end first, each as its synchronous call would.
  IT_DeferredRequest* first = orb->get_next_response();
  IT_DeferredRequest* second = orb->get_next_response();
  EXPECT_EQ(first, &timed.request);
  EXPECT_EQ(second, &by_default.request);
  EXPECT_EQ(outcome_of([&] { timed.request.get_response(); }), (Outcome{"TIMEOUT", 2, COMPLETED_MAYBE}));
  EXPECT_EQ(outcome_of([&] { by_default.request.get_response(); }), (Outcome{"NO_RESPONSE", 0, COMPLETED_MAYBE}));
  EXPECT_FALSE(answered1.request.completed());
  answered1.request.get_response();
  answered2.request.get_response();
  EXPECT_EQ(answered1.body.out, 4);
  EXPECT_EQ(answered2.body.out, 8);
  // The peer was told of each request given up.
  EXPECT_TRUE(wait_until([&] { return peer.cancels() == 2; }));
}

// ---- dying connections ----------------------------------------------------------------

struct Death {
  const char* name;
  bool reset;  // a reset, else an orderly hang-up without CloseConnection
};

class DyingConnection : public Deferred, public ::testing::WithParamInterface<Death> {};

TEST_P(DyingConnection, FailsExactlyTheRequestsThatWereOnIt) {
  const bool reset = GetParam().reset;
  std::atomic<bool> died{false};
  Peer dying;
  dying.start({answer_twice(), [](int, const Request&) { return true; },
               [&, reset](int fd, const Request&) {
                 if (reset) {
                   linger l{1, 0};
                   setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
                 }
                 died = true;
                 return false;
               }});
  Peer healthy;
  std::vector<Request> held;
  auto hold = [&](int, const Request& r) {
    held.push_back(r);
    return true;
  };
  healthy.start({hold, hold, [&](int fd, const Request& r) {
                   // Answered only once the other connection is gone.
                   wait_until([&] { return died.load(); });
                   std::this_thread::sleep_for(100ms);
                   held.push_back(r);
                   for (const Request& h : held) Peer::send_all(fd, long_reply(h, argument_of(h) * 2));
                   return true;
                 }});
  const auto began = Clock::now();
  Object_var to_dying = bounded(Object_var(ref(dying)), kLongBound);
  Object_var to_healthy = bounded(Object_var(ref(healthy)), kLongBound);
  std::vector<std::unique_ptr<TwiceRequest>> on_dying, on_healthy;
  for (int i = 0; i < 3; ++i) {
    on_dying.push_back(std::make_unique<TwiceRequest>(to_dying, i));
    on_dying.back()->request.send_deferred();
    on_healthy.push_back(std::make_unique<TwiceRequest>(to_healthy, 10 + i));
    on_healthy.back()->request.send_deferred();
  }
  EXPECT_EQ(drain().size(), 6u);
  EXPECT_TRUE(within_moments(began));
  // The first was answered before the connection died.
  EXPECT_EQ(outcome_of([&] { on_dying[0]->request.get_response(); }).name, "ok");
  EXPECT_EQ(on_dying[0]->body.out, 0);
  for (int i = 1; i < 3; ++i)
    EXPECT_EQ(outcome_of([&] { on_dying[i]->request.get_response(); }), (Outcome{"COMM_FAILURE", 4, COMPLETED_MAYBE}));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(outcome_of([&] { on_healthy[i]->request.get_response(); }).name, "ok");
    EXPECT_EQ(on_healthy[i]->body.out, 2 * (10 + i));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, DyingConnection,
                         ::testing::Values(Death{"reset", true}, Death{"hang_up", false}),
                         [](const auto& i) { return std::string(i.param.name); });

// ---- forwards and outcomes ----------------------------------------------------------

TEST_F(Deferred, ForwardsAreFollowed) {
  orb->it_set_default_call_timeout(kLongBound);
  const auto began = Clock::now();
  constexpr int n = 4;
  Peer target;
  target.start(std::vector<Peer::Step>(n, answer_twice()));
  std::string ior;
  {
    Object_var t = ref(target);
    String_var s = orb->object_to_string(t);
    ior = s.in();
  }
  Peer forwarder;
  forwarder.start(std::vector<Peer::Step>(n, [&](int fd, const Request& r) {
    IT_OutStream body;
    IT_IOR::from_string(ior.c_str()).write(body);
    Peer::send_all(fd, Msg::reply12(r.id, 3).align(8).raw(Bytes(body.data(), body.data() + body.size())).done());
    return true;
  }));
  Object_var obj = ref(forwarder);
  std::vector<std::unique_ptr<TwiceRequest>> requests;
  for (int i = 0; i < n; ++i) {
    requests.push_back(std::make_unique<TwiceRequest>(obj, 5 + i));
    requests.back()->request.send_deferred();
  }
  for (int i = 0; i < n; ++i) {
    requests[i]->request.get_response();
    EXPECT_EQ(requests[i]->body.out, 2 * (5 + i));
  }
  EXPECT_EQ(forwarder.requests(), n);
  EXPECT_EQ(target.requests(), n);
  EXPECT_TRUE(within_moments(began));
}

class Refused : public UserException {
 public:
  static constexpr const char* _it_rep_id = "IDL:test/Deferred/Refused:1.0";
  Long why = 0;
  const char* _name() const override { return "Refused"; }
  const char* _rep_id() const override { return _it_rep_id; }
  [[noreturn]] void _raise() const override { throw *this; }
  Exception* _clone() const override { return new Refused(*this); }
  void _it_read(IT_InStream& in) override { why = in.read_long(); }
  static UserException* _it_create() { return new Refused; }
};

struct Answer {
  const char* name;
  std::function<Bytes(const Request&)> reply;  // empty: hang up
  Outcome expected;
};

class SameOutcome : public Deferred, public ::testing::WithParamInterface<Answer> {};

TEST_P(SameOutcome, AsTheSynchronousCall) {
  IT_Cxx_user_exceptions<Refused>();
  auto steps = [&] {
    auto make = GetParam().reply;
    return std::vector<Peer::Step>(8, [make](int fd, const Request& r) {
      if (!make) return false;
      Peer::send_all(fd, make(r));
      return true;
    });
  };
  Peer for_sync, for_deferred;
  for_sync.start(steps());
  for_deferred.start(steps());
  Object_var sync_obj = bounded(Object_var(ref(for_sync)), 5s);
  Object_var deferred_obj = bounded(Object_var(ref(for_deferred)), 5s);
  LongCall body(1);
  const Outcome sync = outcome_of([&] { sync_obj->_it_invoke("twice", true, body); });
  TwiceRequest deferred(deferred_obj, 1);
  deferred.request.send_deferred();
  const Outcome got = outcome_of([&] { deferred.request.get_response(); });
  EXPECT_EQ(sync, GetParam().expected);
  EXPECT_EQ(got, sync);
  EXPECT_EQ(for_deferred.requests(), for_sync.requests());
  // Asking again gives the same.
  EXPECT_EQ(outcome_of([&] { deferred.request.get_response(); }), got);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SameOutcome,
    ::testing::Values(
        Answer{"result", [](const Request& r) { return long_reply(r, 42); }, {"ok"}},
        Answer{"system_exception",
               [](const Request& r) {
                 return Msg::reply12(r.id, 2).align(8).str("IDL:omg.org/CORBA/NO_PERMISSION:1.0").u32(7).u32(0).done();
               },
               {"NO_PERMISSION", 7, COMPLETED_YES}},
        Answer{"user_exception",
               [](const Request& r) { return Msg::reply12(r.id, 1).align(8).str(Refused::_it_rep_id).u32(3).done(); },
               {"Refused"}},
        Answer{"unknown_user_exception",
               [](const Request& r) { return Msg::reply12(r.id, 1).align(8).str("IDL:test/Nobody:1.0").done(); },
               {"UNKNOWN", 1, COMPLETED_YES}},
        Answer{"truncated_result", [](const Request& r) { return Msg::reply12(r.id, 0).u16(1).done(); },
               {"MARSHAL", 0, COMPLETED_MAYBE}},
        Answer{"unknown_status", [](const Request& r) { return Msg::reply12(r.id, 9).done(); },
               {"MARSHAL", 11, COMPLETED_MAYBE}},
        Answer{"forward_to_nil",
               [](const Request& r) { return Msg::reply12(r.id, 3).align(8).u32(1).raw(std::string(1, '\0')).u32(0).done(); },
               {"INV_OBJREF", 2, COMPLETED_NO}},
        Answer{"close_connection", [](const Request&) { return Msg(2, 5).done(); }, {"TRANSIENT", 3, COMPLETED_NO}},
        Answer{"message_error", [](const Request&) { return Msg(2, 6).done(); }, {"COMM_FAILURE", 8, COMPLETED_MAYBE}},
        Answer{"hang_up", nullptr, {"COMM_FAILURE", 4, COMPLETED_MAYBE}}),
    [](const auto& i) { return std::string(i.param.name); });

// ---- the request's life ---------------------------------------------------------------

TEST_F(Deferred, MisuseAndTargetsThatTakeNoRequest) {
  Peer peer;
  peer.start({answer_twice()});
  Object_var obj = ref(peer);
  LongCall body(1);
  auto order = Outcome{"BAD_INV_ORDER", IT_MINOR_DEFERRED_ORDER, COMPLETED_NO};
  IT_DeferredRequest unsent(obj, "twice", body);
  EXPECT_EQ(outcome_of([&] { unsent.get_response(); }), order);
  EXPECT_EQ(outcome_of([&] { unsent.poll_response(); }), order);
  unsent.send_deferred();
  EXPECT_EQ(outcome_of([&] { unsent.send_deferred(); }), order);
  unsent.get_response();
  EXPECT_EQ(body.out, 2);

  IT_DeferredRequest to_nil(nullptr, "twice", body);
  EXPECT_EQ(outcome_of([&] { to_nil.send_deferred(); }).name, "INV_OBJREF");
  Object_var poa = orb->resolve_initial_references("RootPOA");
  IT_DeferredRequest to_local(poa, "twice", body);
  EXPECT_EQ(outcome_of([&] { to_local.send_deferred(); }).name, "NO_IMPLEMENT");
  EXPECT_EQ(orb->get_next_response(), nullptr);
}

TEST_F(Deferred, DestroyingAnOutstandingRequestCancelsIt) {
  Request first;
  Peer peer;
  peer.start({[&](int, const Request& r) {
                first = r;
                return true;
              },
              [&](int fd, const Request& r) {
                // The late reply of the destroyed request comes first and is dropped.
                Peer::send_all(fd, long_reply(first, 1));
                Peer::send_all(fd, long_reply(r, argument_of(r) * 2));
                return true;
              }});
  Object_var obj = ref(peer);
  {
    TwiceRequest gone(obj, 1);
    gone.request.send_deferred();
    ASSERT_TRUE(wait_until([&] { return peer.requests() == 1; }));
  }
  EXPECT_TRUE(wait_until([&] { return peer.cancels() == 1; }));
  TwiceRequest next(obj, 21);
  next.request.send_deferred();
  EXPECT_EQ(orb->get_next_response(), &next.request);
  next.request.get_response();
  EXPECT_EQ(next.body.out, 42);
  EXPECT_EQ(orb->get_next_response(), nullptr);
}

TEST_F(Deferred, DestroyedBrokerEndsWhatIsOutstanding) {
  Peer peer;
  peer.start({[](int, const Request&) { return true; }});
  ORB_var other = start_orb("deferred-destroyed");
  Object_var obj = other->string_to_object(peer.corbaloc().c_str());
  TwiceRequest outstanding(obj, 1);
  outstanding.request.send_deferred();
  other->destroy();
  EXPECT_TRUE(outstanding.request.completed());
  EXPECT_EQ(outcome_of([&] { outstanding.request.get_response(); }), (Outcome{"BAD_INV_ORDER", 4, COMPLETED_MAYBE}));
}

TEST_F(Deferred, GetNextResponseWaitsNoLaterThanAsked) {
  Peer peer;
  peer.start({[](int, const Request&) { return true; }});
  Object_var obj = bounded(Object_var(ref(peer)), 20s);
  TwiceRequest silent(obj, 1);
  const auto before = Clock::now();
  silent.request.send_deferred();
  const auto after = Clock::now();
  EXPECT_FALSE(orb->poll_next_response());
  const auto t0 = Clock::now();
  EXPECT_EQ(orb->get_next_response(t0 + 100ms), nullptr);
  EXPECT_GE(Clock::now() - t0, 100ms);
  EXPECT_FALSE(silent.request.poll_response());
  // When it went out, which is what its bound counts from, stays what it was.
  EXPECT_GE(silent.request.sent_at(), before);
  EXPECT_LE(silent.request.sent_at(), after);
}

// A request says when its reply came off the connection, which a wait that gathers replies
// hands on only a pause later: what a caller's estimate of the link's round trip must go
// by. A request that ended without a reply (its bound) has no such time, nor one still out.
TEST_F(Deferred, TheReplyTellsWhenItCameNotWhenItWasHandedOn) {
  const auto pause = zptest::Scaled(300ms);
  Peer peer;
  peer.start({answer_twice(), [](int fd, const Request& r) {
                std::this_thread::sleep_for(50ms);
                Peer::send_all(fd, long_reply(r, argument_of(r) * 2));
                return true;
              },
              [](int, const Request&) { return true; }});
  orb->it_set_reply_gathering(pause, 1);
  Object_var obj = ref(peer);
  Object_var silent_bound = bounded(obj, zptest::Scaled(100ms));
  TwiceRequest first(obj, 1), second(obj, 2), unanswered(silent_bound, 3);
  first.request.send_deferred();
  ASSERT_TRUE(wait_until([&] { return peer.requests() == 1; }));
  second.request.send_deferred();
  EXPECT_FALSE(first.request.replied_at().has_value());  // not taken in yet
  EXPECT_EQ(orb->get_next_response(), &first.request);
  const auto handed = Clock::now();
  ASSERT_TRUE(first.request.replied_at().has_value());
  EXPECT_GE(*first.request.replied_at(), first.request.sent_at());
  // The pause (slept in whole milliseconds) began once that reply had been read.
  EXPECT_LE(*first.request.replied_at() + pause / 2, handed);
  orb->it_set_reply_gathering(0ms, 0);
  // (Sent only now: its bound would have ended the pause.)
  unanswered.request.send_deferred();
  const std::vector<IT_DeferredRequest*> rest = drain();
  ASSERT_EQ(rest.size(), 2u);
  second.request.get_response();
  EXPECT_EQ(second.body.out, 4);
  ASSERT_TRUE(second.request.replied_at().has_value());
  EXPECT_GE(*second.request.replied_at(), second.request.sent_at());
  EXPECT_EQ(outcome_of([&] { unanswered.request.get_response(); }).name, std::string("TIMEOUT"));
  EXPECT_FALSE(unanswered.request.replied_at().has_value());
}

// ---- typed requests -----------------------------------------------------------------

// Replies gathered: once a wait ends with one while enough requests are still out, it
// takes what comes during the pause too, and no pause outlasts the wait's own bound or the
// thread's interrupt. Below the count of requests out it waits as always. The peer answers
// the first request at once and the others `later` after theirs (never, when zero). With
// `earlyFirst` the first reply is in before the others are sent, and the second's send
// takes it in (its look for a close on a connection quiet for a moment), not the wait:
// gathered all the same, as a loaded machine often makes it come.
TEST_F(Deferred, GatheredRepliesComeTogetherWithinTheWaitsBounds) {
  struct Case {
    const char* name;
    std::chrono::milliseconds pause;
    std::size_t outstanding;
    std::chrono::milliseconds later;
    bool interrupt;           // another thread interrupts the pause
    bool bounded;             // the wait has a bound of its own
    bool earlyFirst;          // the first reply is in before the others are sent
    bool othersEndedWithIt;   // the two later replies came within the same wait
  };
  const auto d = [](std::chrono::milliseconds ms) { return zptest::Scaled(ms); };
  const std::vector<Case> cases = {
      {"gathers what comes within the pause", d(1000ms), 2, d(100ms), false, false, false, true},
      {"gathers after a reply a send took in", d(1000ms), 2, d(100ms), false, false, true, true},
      {"below the count it does not pause", d(1000ms), 3, d(300ms), false, false, false, false},
      {"the interrupt ends the pause", 60000ms, 1, 0ms, true, false, false, false},
      {"the wait's bound ends the pause", 60000ms, 1, 0ms, false, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto later = [&c](int fd, const Request& r) {
      if (c.later == 0ms) return true;
      std::this_thread::sleep_for(c.later);
      Peer::send_all(fd, long_reply(r, argument_of(r) * 2));
      return true;
    };
    std::atomic<bool> firstAnswered{false};
    Peer peer;
    peer.start({[&firstAnswered](int fd, const Request& r) {
                  Peer::send_all(fd, long_reply(r, argument_of(r) * 2));
                  firstAnswered = true;
                  return true;
                },
                later, later});
    orb->it_set_reply_gathering(c.pause, c.outstanding);
    Object_var obj = ref(peer);
    std::vector<std::unique_ptr<TwiceRequest>> requests;
    for (int i = 0; i < 3; ++i) {
      requests.push_back(std::make_unique<TwiceRequest>(obj, i + 1));
      requests.back()->request.send_deferred();
      if (i == 0 && c.earlyFirst) {
        ASSERT_TRUE(wait_until([&] { return firstAnswered.load(); }));
        std::this_thread::sleep_for(20ms);  // the connection no longer counts as just heard from
      }
    }
    const std::shared_ptr<IT_Interrupt> interrupt = IT_Interrupt::current();
    std::thread stopper;
    if (c.interrupt)
      stopper = std::thread([interrupt] {
        std::this_thread::sleep_for(200ms);
        interrupt->interrupt();
      });
    const auto began = Clock::now();
    IT_DeferredRequest* first = orb->get_next_response(c.bounded ? began + 200ms : Clock::time_point::max());
    const auto took = Clock::now() - began;
    if (stopper.joinable()) stopper.join();
    interrupt->clear();
    EXPECT_EQ(first, &requests[0]->request);
    EXPECT_EQ(requests[1]->request.completed() && requests[2]->request.completed(), c.othersEndedWithIt);
    EXPECT_LT(took, c.later == 0ms ? d(10000ms) : c.pause + d(2000ms));
    orb->it_set_reply_gathering(0ms, 0);
  }
}

struct TwiceOp {
  static constexpr const char* name = "twice";
  using In = IT_Cxx_In<Long>;
  using Results = IT_Cxx_Results<Long>;
  using Raises = IT_Cxx_Raises<>;
};
struct EchoStringOp {  // string echo_string(in string s, out long length) raises (Refused)
  static constexpr const char* name = "echo_string";
  using In = IT_Cxx_In<IT_Cxx_String_mgr>;
  using Results = IT_Cxx_Results<IT_Cxx_String_mgr, Long>;
  using Raises = IT_Cxx_Raises<Refused>;
};

TEST_F(Deferred, TypedRequestsOnOurServant) {
  ServantThread server("127.0.0.1", "deferred-typed-servant");
  Object_var obj = bounded(Object_var(orb->string_to_object(server.ior().c_str())), 20s);
  IT_Cxx_DeferredCall<TwiceOp> twice(obj, 21);
  IT_Cxx_DeferredCall<IT_Cxx_IsA> is_echo(obj, "IDL:Test/Echo:1.0");
  IT_Cxx_DeferredCall<IT_Cxx_IsA> is_other(obj, "IDL:Test/Other:1.0");
  IT_Cxx_DeferredCall<IT_Cxx_NonExistent> gone(obj);
  twice.send_deferred();
  is_echo.send_deferred();
  is_other.send_deferred();
  gone.send_deferred();
  twice.get_response();
  is_echo.get_response();
  is_other.get_response();
  gone.get_response();
  EXPECT_EQ(twice.result<0>(), 42);
  EXPECT_TRUE(is_echo.result<0>());
  EXPECT_FALSE(is_other.result<0>());
  EXPECT_FALSE(gone.result<0>());
}

TEST_F(Deferred, TypedRequestsRaiseTheirUserExceptionsAndLeaveNothingHalfRead) {
  Peer peer;
  peer.start({[](int fd, const Request& r) {
                Peer::send_all(fd, Msg::reply12(r.id, 0).align(8).str("hey").u32(3).done());
                return true;
              },
              [](int fd, const Request& r) {
                // Registered by the typed request's first send, not by anyone before.
                Peer::send_all(fd, Msg::reply12(r.id, 1).align(8).str(Refused::_it_rep_id).u32(9).done());
                return true;
              },
              [](int fd, const Request& r) {
                // The string comes, the length does not.
                Peer::send_all(fd, Msg::reply12(r.id, 0).align(8).str("partial").done());
                return true;
              }});
  Object_var obj = ref(peer);
  IT_Cxx_DeferredCall<EchoStringOp> ok(obj, "hi"), refused(obj, "x"), truncated(obj, "y");
  ok.send_deferred();
  refused.send_deferred();
  truncated.send_deferred();
  ok.get_response();
  EXPECT_STREQ(ok.result<0>().in(), "hey");
  EXPECT_EQ(ok.result<1>(), 3);
  try {
    refused.get_response();
    ADD_FAILURE() << "no exception";
  } catch (const Refused& e) {
    EXPECT_EQ(e.why, 9);
  }
  EXPECT_EQ(outcome_of([&] { truncated.get_response(); }).name, "MARSHAL");
  EXPECT_STREQ(truncated.result<0>().in(), "");
  EXPECT_EQ(truncated.result<1>(), 0);
}

// ---- many outstanding, pipelined ------------------------------------------------------

TEST_F(Deferred, AThousandOutstandingAcrossConnectionsToOurServants) {
  constexpr int n = 1000;
  std::vector<std::unique_ptr<ServantThread>> servers;
  std::vector<Object_var> targets;
  for (int i = 0; i < 3; ++i) {
    servers.push_back(std::make_unique<ServantThread>("127.0.0.1", "deferred-servant-" + std::to_string(i)));
    targets.push_back(bounded(Object_var(orb->string_to_object(servers.back()->ior().c_str())), 60s));
  }
  std::vector<std::unique_ptr<TwiceRequest>> requests;
  for (int i = 0; i < n; ++i) {
    requests.push_back(std::make_unique<TwiceRequest>(targets[i % 3], i));
    requests.back()->request.send_deferred();
  }
  std::set<IT_DeferredRequest*> seen;
  for (IT_DeferredRequest* r : drain()) EXPECT_TRUE(seen.insert(r).second);
  EXPECT_EQ(seen.size(), std::size_t(n));
  for (int i = 0; i < n; ++i) {
    ASSERT_EQ(outcome_of([&] { requests[i]->request.get_response(); }).name, "ok") << i;
    ASSERT_EQ(requests[i]->body.out, 2 * i);
  }
  // One connection to each.
  int outgoing = 0;
  for (auto& c : orb->it_impl().conns) outgoing += c->outgoing && !c->closed;
  EXPECT_EQ(outgoing, 3);
}

TEST_F(Deferred, APeerServingOneRequestAtATimeGetsThemPipelined) {
  // The peer reads a request, answers it, and only then reads the next, as a naming
  // service with one thread per connection does. When it serves the first deferred request,
  // all the others must already be waiting on its connection.
  constexpr int n = 16;
  std::atomic<bool> all_waiting{false};
  std::vector<Peer::Step> steps;
  Peer peer;
  steps.push_back(answer_twice());  // a synchronous call first, which settles the code sets
  steps.push_back([&](int fd, const Request& r) {
    // Later requests are the same size as this one.
    const auto end = Clock::now() + 10s;
    int waiting = 0;
    while (Clock::now() < end) {
      ioctl(fd, FIONREAD, &waiting);
      if (std::size_t(waiting) >= (n - 1) * r.bytes.size()) {
        all_waiting = true;
        break;
      }
      std::this_thread::sleep_for(2ms);
    }
    Peer::send_all(fd, long_reply(r, argument_of(r) * 2));
    return true;
  });
  for (int i = 1; i < n; ++i) steps.push_back(answer_twice());
  peer.start(steps);
  Object_var obj = bounded(Object_var(ref(peer)), 30s);
  LongCall first(1);
  obj->_it_invoke("twice", true, first);
  std::vector<std::unique_ptr<TwiceRequest>> requests;
  for (int i = 0; i < n; ++i) {
    requests.push_back(std::make_unique<TwiceRequest>(obj, 1000 + i));
    requests.back()->request.send_deferred();
  }
  for (int i = 0; i < n; ++i) {
    requests[i]->request.get_response();
    EXPECT_EQ(requests[i]->body.out, 2 * (1000 + i));
  }
  EXPECT_TRUE(all_waiting.load());
  EXPECT_EQ(peer.connections(), 1);
}

// Writes a large octet sequence from where it lies, and reads back one of the same size.
struct LargeEcho final : IT_InvokeBody {
  std::vector<Octet> data;
  ULong got = 0;
  explicit LargeEcho(std::size_t n) : data(n, 0x5a) {}
  void write_request(IT_OutStream& out) override {
    out.write_ulong(ULong(data.size()));
    out.write_caller_run(data.data(), 1, data.size());
  }
  void read_reply(IT_InStream& in) override {
    got = in.read_ulong();
    in.skip(got);
  }
};

TEST_F(Deferred, SendingTakesRepliesWhileThePeerWaitsForUsToReadThem) {
  // Far more in each direction than the sockets of both sides hold: a peer that answers
  // one request at a time stops reading while its answer does not fit, so the broker must
  // take the answers to earlier requests while it waits to send later ones.
  constexpr int n = 32;
  constexpr std::size_t size = 1u << 20;
  Peer peer;
  peer.start(std::vector<Peer::Step>(n, [](int fd, const Request& r) {
    Peer::send_all(fd, Msg::reply12(r.id, 0).u32(ULong(size)).raw(Bytes(size, 0x33)).done());
    return true;
  }));
  Object_var obj = bounded(Object_var(ref(peer)), 30s);
  std::vector<std::unique_ptr<LargeEcho>> bodies;
  std::vector<std::unique_ptr<IT_DeferredRequest>> requests;
  for (int i = 0; i < n; ++i) {
    bodies.push_back(std::make_unique<LargeEcho>(size));
    requests.push_back(std::make_unique<IT_DeferredRequest>(obj, "echo", *bodies.back()));
    requests.back()->send_deferred();
  }
  for (int i = 0; i < n; ++i) {
    ASSERT_EQ(outcome_of([&] { requests[i]->get_response(); }).name, "ok") << i;
    EXPECT_EQ(bodies[i]->got, size);
  }
}

// ---- held sends ---------------------------------------------------------------------

TEST_F(Deferred, HeldRequestsLeaveTogetherWhenTheHoldEnds) {
  constexpr int n = 5;
  std::atomic<int> queuedBehindFirst{-1};
  std::atomic<std::size_t> later{0};  // octets of the requests after the first
  std::vector<Peer::Step> steps(n, [&](int fd, const Request& r) {
    if (queuedBehindFirst < 0) {
      // One write brought them all: the rest already wait behind the first.
      int queued = 0;
      ioctl(fd, FIONREAD, &queued);
      queuedBehindFirst = queued;
    } else {
      later += r.bytes.size();
    }
    Peer::send_all(fd, long_reply(r, argument_of(r) * 2));
    return true;
  });
  Peer peer;
  peer.start(steps);
  Object_var obj = bounded(Object_var(ref(peer)), 20s);
  std::vector<std::unique_ptr<TwiceRequest>> requests;
  {
    IT_HeldSends held(orb);
    for (int i = 0; i < n; ++i) {
      requests.push_back(std::make_unique<TwiceRequest>(obj, i));
      requests.back()->request.send_deferred();
    }
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(peer.requests(), 0);
  }
  for (int i = 0; i < n; ++i) {
    ASSERT_EQ(outcome_of([&] { requests[i]->request.get_response(); }).name, "ok") << i;
    EXPECT_EQ(requests[i]->body.out, 2 * i);
  }
  // (The peer's steps ran before their answers came, so what they wrote is in.)
  EXPECT_EQ(std::size_t(queuedBehindFirst.load()), later.load());
  EXPECT_GT(later.load(), 0u);
  EXPECT_EQ(peer.connections(), 1);
}

TEST_F(Deferred, AWaitDuringAHoldWritesWhatIsHeldFirst) {
  Peer peer;
  peer.start(std::vector<Peer::Step>(4, answer_twice()));
  Object_var obj = bounded(Object_var(ref(peer)), 20s);
  IT_HeldSends held(orb);
  TwiceRequest first(obj, 1), second(obj, 2);
  first.request.send_deferred();
  second.request.send_deferred();
  // A synchronous call waits for its reply: what is held before it goes first, and the
  // wait does not wait on itself.
  LongCall sync(3);
  obj->_it_invoke("twice", true, sync);
  EXPECT_EQ(sync.out, 6);
  // So does a deferred request's own wait.
  TwiceRequest third(obj, 4);
  third.request.send_deferred();
  third.request.get_response();
  EXPECT_EQ(third.body.out, 8);
  first.request.get_response();
  second.request.get_response();
  EXPECT_EQ(first.body.out, 2);
  EXPECT_EQ(second.body.out, 4);
}

TEST_F(Deferred, HeldRequestsOnAConnectionThePeerResetGoAgainOnANewOne) {
  std::atomic<bool> go{false}, reset{false};
  std::vector<Peer::Step> steps(4, answer_twice());
  steps[0] = [&](int fd, const Request& r) {
    Peer::send_all(fd, long_reply(r, argument_of(r) * 2));
    // Answered, and then gone with a reset once the requests below are held on this
    // connection.
    wait_until([&] { return go.load(); });
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    reset = true;
    return false;
  };
  Peer peer;
  peer.start(steps);
  Object_var obj = bounded(Object_var(ref(peer)), 20s);
  LongCall sync(1);
  obj->_it_invoke("twice", true, sync);
  EXPECT_EQ(sync.out, 2);
  std::vector<std::unique_ptr<TwiceRequest>> requests;
  {
    IT_HeldSends held(orb);
    for (int i = 0; i < 3; ++i) {
      requests.push_back(std::make_unique<TwiceRequest>(obj, 10 + i));
      requests.back()->request.send_deferred();
    }
    go = true;
    ASSERT_TRUE(wait_until([&] { return reset.load(); }));
    // The reset's way back on loopback.
    std::this_thread::sleep_for(100ms);
  }
  // None of them ran on the dead connection: each went again, as an unheld one would.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(outcome_of([&] { requests[i]->request.get_response(); }).name, "ok") << i;
    EXPECT_EQ(requests[i]->body.out, 2 * (10 + i));
  }
  EXPECT_EQ(peer.connections(), 2);
}

// ---- a write its own bound cuts --------------------------------------------------------

// A large request whose bound passes part way through its write ends TIMEOUT at its bound,
// alone: the rest of it still goes (the peer reads every message whole, the large one and
// the cancel behind it included), a short-bounded call waiting behind that rest ends at
// its own bound with nothing of it sent, and the requests sent on the same connection
// before and after them, with long bounds, are answered with their values on that one
// connection. The peer reads slowly until those two have ended, then at its own pace.
struct CutWrite {
  const char* name;
  bool held;         // the requests are sent under an IT_HeldSends
  bool synchronous;  // the large request is a synchronous call, else a deferred one
};

class CutByItsBound : public Deferred, public ::testing::WithParamInterface<CutWrite> {};

TEST_P(CutByItsBound, EndsAloneAndTheRestOfItStillGoes) {
  const CutWrite& c = GetParam();
  constexpr int before = 6, after = 6;
  constexpr std::size_t big_size = 8u << 20;
  const auto bound = zptest::Scaled(150ms);
  std::atomic<bool> ended{false};
  std::atomic<std::size_t> big_got{0};
  std::atomic<bool> big_whole{false};
  Peer peer(16 << 10);
  peer.read_slowly(16 << 10, 5ms, &ended);
  std::vector<Peer::Step> steps(before + 1 + after, answer_twice());
  steps[before] = [&](int fd, const Request& r) {
    // The large one, every octet as written.
    const std::size_t tail = r.bytes.size() >= big_size ? r.bytes.size() - big_size : 0;
    big_got = r.bytes.size();
    big_whole = r.operation == "take" && tail &&
                std::all_of(r.bytes.begin() + std::ptrdiff_t(tail), r.bytes.end(), [](Octet o) { return o == 0x5a; });
    Peer::send_all(fd, long_reply(r, 0));
    return true;
  };
  peer.start(steps);
  Object_var obj = bounded(Object_var(ref(peer)), 20s);
  Object_var short_bound = bounded(obj, std::chrono::duration_cast<std::chrono::milliseconds>(bound));

  std::vector<std::unique_ptr<TwiceRequest>> requests;
  auto send_twice = [&](int n) {
    for (int i = 0; i < n; ++i) {
      requests.push_back(std::make_unique<TwiceRequest>(obj, Long(requests.size())));
      requests.back()->request.send_deferred();
    }
  };
  LargeEcho big(big_size);
  IT_DeferredRequest big_request(short_bound, "take", big);
  Outcome big_outcome, behind_outcome;
  Clock::duration big_took{}, behind_took{};
  {
    std::optional<IT_HeldSends> hold;
    if (c.held) hold.emplace(orb);
    send_twice(before);
    // Our side of the socket holds little too, so that the peer's pace tells at once.
    for (auto& conn : orb->it_impl().conns) {
      int small = 16 << 10;
      if (conn->outgoing) setsockopt(conn->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    }
    const auto began = Clock::now();
    big_outcome = outcome_of([&] {
      if (c.synchronous) {
        short_bound->_it_invoke("take", true, big);
      } else {
        big_request.send_deferred();
        big_request.get_response();
      }
    });
    big_took = Clock::now() - began;
    // A short-bounded call behind the rest of it ends at its bound too, nothing of it
    // written, and leaves the connection as it was. (Under a hold it would be held, and
    // leave with the batch.)
    if (!c.held) {
      const auto behind_began = Clock::now();
      LongCall behind(7);
      behind_outcome = outcome_of([&] { short_bound->_it_invoke("twice", true, behind); });
      behind_took = Clock::now() - behind_began;
    }
    ended = true;
    send_twice(after);
  }
  // Within a second of the bound: on a busy host the copy of the rest into the output queue
  // alone has taken over 400 ms; the whole rest at the peer's pace takes over 2.5 s.
  EXPECT_EQ(big_outcome, (Outcome{"TIMEOUT", 1, COMPLETED_MAYBE}));
  EXPECT_GE(big_took, bound);
  EXPECT_LT(big_took, bound + zptest::Scaled(1000ms));
  if (!c.held) {
    EXPECT_EQ(behind_outcome, (Outcome{"TIMEOUT", 1, COMPLETED_NO}));
    EXPECT_GE(behind_took, bound);
    EXPECT_LT(behind_took, bound + zptest::Scaled(1000ms));
  }
  for (std::size_t i = 0; i < requests.size(); ++i) {
    ASSERT_EQ(outcome_of([&] { requests[i]->request.get_response(); }), (Outcome{"ok"})) << i;
    EXPECT_EQ(requests[i]->body.out, Long(2 * i));
  }
  EXPECT_TRUE(wait_until([&] { return peer.cancels() == 1; }));
  EXPECT_TRUE(big_whole) << big_got;
  EXPECT_EQ(peer.requests(), before + 1 + after);
  EXPECT_EQ(peer.malformed(), 0);
  EXPECT_EQ(peer.message_errors(), 0);
  EXPECT_EQ(peer.connections(), 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, CutByItsBound,
                         ::testing::Values(CutWrite{"deferred", false, false}, CutWrite{"held", true, false},
                                           CutWrite{"synchronous", false, true}),
                         [](const auto& i) { return std::string(i.param.name); });

// ---- the connection's table of calls ------------------------------------------------

// Every call added is found until it ends, and only then; ended ones leave no trace. The
// table is checked against a plain set after each step.
struct TableCase {
  const char* name;
  ULong first;  // the first id (ids then count up, as a connection's do, wrapping past 0)
  int calls;
  enum { OldestFirst, NewestFirst, Random } ends;
  int most_out;  // calls out at most at once
};

class CallTable : public ::testing::TestWithParam<TableCase> {};

TEST_P(CallTable, FindsEachCallUntilItEndsAndOnlyThen) {
  const TableCase& c = GetParam();
  IT_CallTable table;
  std::vector<ULong> out;  // in the order added
  std::set<ULong> ended;
  std::uint32_t seed = 12345;
  const auto next_random = [&] { return seed = seed * 1664525u + 1013904223u; };
  const auto check = [&] {
    ASSERT_EQ(table.size(), out.size());
    for (ULong id : out) {
      const IT_CallTable::Call* call = table.find(id);
      ASSERT_NE(call, nullptr) << id;
      EXPECT_EQ(call->id, id);
    }
    for (ULong id : ended) EXPECT_EQ(table.find(id), nullptr) << id;
  };
  ULong id = c.first;
  for (int added = 0; added < c.calls || !out.empty();) {
    const bool room = added < c.calls && static_cast<int>(out.size()) < c.most_out;
    const bool add = room && (c.ends != TableCase::Random || out.empty() || next_random() % 3 != 0);
    if (add) {
      IT_CallTable::Call& call = table.add(id);
      call.replied = (id % 2) == 0;  // what the entry holds moves with it
      out.push_back(id++);
      ++added;
    } else {
      std::size_t at = c.ends == TableCase::OldestFirst ? 0
                       : c.ends == TableCase::NewestFirst ? out.size() - 1
                                                          : next_random() % out.size();
      const ULong gone = out[at];
      out.erase(out.begin() + static_cast<std::ptrdiff_t>(at));
      table.erase(gone);
      table.erase(gone);  // (a second end is nothing)
      ended.insert(gone);
    }
    ASSERT_NO_FATAL_FAILURE(check());
    for (ULong left : out) EXPECT_EQ(table.find(left)->replied, left % 2 == 0);
  }
  EXPECT_TRUE(table.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CallTable,
    ::testing::Values(TableCase{"oldest_first", 1, 300, TableCase::OldestFirst, 200},
                      TableCase{"newest_first", 1, 300, TableCase::NewestFirst, 200},
                      TableCase{"random", 1, 2000, TableCase::Random, 500},
                      TableCase{"random_few_out", 7, 2000, TableCase::Random, 3},
                      TableCase{"ids_wrap_past_zero", 0xffffff00u, 600, TableCase::Random, 300}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- many replies out of order, requests dropped before and between them ------------

// The peer answers every request it got in the case's order: the first half, then (once
// the test has taken what came and dropped more requests) the rest. Dropped requests get
// their late replies too, which the broker drops.
struct Shuffle {
  const char* name;
  int minor;
  int n;
  enum { Reverse, Interleaved, Scattered } order;
  int drop_before;   // every drop_before-th request is dropped before any answer (0: none)
  int drop_between;  // of those answered in the second half, every drop_between-th is
                     // dropped once the first half is in (0: none)
};

std::vector<int> answer_order(const Shuffle& c) {
  std::vector<int> order;
  for (int i = 0; i < c.n; ++i) order.push_back(i);
  if (c.order == Shuffle::Reverse) std::reverse(order.begin(), order.end());
  if (c.order == Shuffle::Interleaved) {
    std::vector<int> odd_then_even;
    for (int i = 1; i < c.n; i += 2) odd_then_even.push_back(i);
    for (int i = c.n - 1 - (c.n - 1) % 2; i >= 0; i -= 2) odd_then_even.push_back(i);
    order = odd_then_even;
  }
  if (c.order == Shuffle::Scattered)
    for (int i = 0; i < c.n; ++i) order[i] = (i * 37 + 11) % c.n;  // (37 is prime to every n used)
  return order;
}

class OutOfOrder : public Deferred, public ::testing::WithParamInterface<Shuffle> {};

TEST_P(OutOfOrder, EveryRequestEndsExactlyOnceAndNothingIsLeftFiled) {
  const Shuffle& c = GetParam();
  const std::vector<int> order = answer_order(c);
  const int half = c.n / 2;
  std::atomic<bool> first_go{false}, second_go{false};
  std::vector<Request> got;
  std::vector<Peer::Step> steps;
  Peer peer;
  const auto wait_for = [](const std::atomic<bool>& go) { return wait_until([&] { return go.load(); }, 10000ms); };
  for (int i = 0; i < c.n; ++i) {
    steps.push_back([&, i](int fd, const Request& r) {
      got.push_back(r);
      if (i + 1 < c.n) return true;
      if (!wait_for(first_go)) return false;
      for (int k = 0; k < half; ++k) Peer::send_all(fd, long_reply(got[order[k]], argument_of(got[order[k]]) * 2));
      if (!wait_for(second_go)) return false;
      for (int k = half; k < c.n; ++k) Peer::send_all(fd, long_reply(got[order[k]], argument_of(got[order[k]]) * 2));
      return true;
    });
  }
  peer.start(steps);
  Object_var obj = ref(peer, c.minor);
  std::vector<std::unique_ptr<TwiceRequest>> requests;
  std::map<IT_DeferredRequest*, int> index;
  for (int i = 0; i < c.n; ++i) {
    requests.push_back(std::make_unique<TwiceRequest>(obj, 1000 + i));
    requests.back()->request.send_deferred();
    index[&requests.back()->request] = i;
  }
  ASSERT_TRUE(wait_until([&] { return peer.requests() == c.n; }));
  std::set<int> dropped;
  const auto drop = [&](int i) {
    index.erase(&requests[i]->request);
    requests[i].reset();
    dropped.insert(i);
  };
  if (c.drop_before)
    for (int i = c.drop_before - 1; i < c.n; i += c.drop_before) drop(i);
  std::map<int, int> ends;  // request -> times handed out
  const auto take = [&](IT_DeferredRequest* r) {
    ASSERT_TRUE(index.count(r)) << "a request handed out that was dropped or never made";
    const int i = index[r];
    ++ends[i];
    EXPECT_NO_THROW(r->get_response());
    EXPECT_EQ(requests[i]->body.out, 2 * (1000 + i));
  };
  first_go = true;
  int first_half_kept = 0;
  for (int k = 0; k < half; ++k) first_half_kept += dropped.count(order[k]) ? 0 : 1;
  for (int k = 0; k < first_half_kept; ++k) {
    IT_DeferredRequest* r = orb->get_next_response();
    ASSERT_NE(r, nullptr);
    ASSERT_NO_FATAL_FAILURE(take(r));
  }
  if (c.drop_between)
    for (int k = half + c.drop_between - 1; k < c.n; k += c.drop_between)
      if (!dropped.count(order[k])) drop(order[k]);
  second_go = true;
  for (IT_DeferredRequest* r : drain()) ASSERT_NO_FATAL_FAILURE(take(r));
  EXPECT_EQ(ends.size() + dropped.size(), std::size_t(c.n));
  for (const auto& [i, times] : ends) {
    EXPECT_EQ(times, 1) << "request " << i;
    EXPECT_FALSE(dropped.count(i)) << "request " << i;
  }
  EXPECT_EQ(peer.connections(), 1);
  // Nothing is awaited, filed or listed any more.
  ORB::Impl& impl = orb->it_impl();
  EXPECT_TRUE(impl.deferred.empty());
  EXPECT_TRUE(impl.deferred_replied.empty());
  for (const auto& conn : impl.conns) EXPECT_TRUE(conn->calls.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OutOfOrder,
    ::testing::Values(Shuffle{"reverse", 2, 64, Shuffle::Reverse, 0, 0},
                      Shuffle{"interleaved_drops_before", 2, 100, Shuffle::Interleaved, 3, 0},
                      Shuffle{"scattered_drops_between", 2, 200, Shuffle::Scattered, 0, 4},
                      Shuffle{"scattered_drops_both", 2, 300, Shuffle::Scattered, 5, 3},
                      Shuffle{"giop_1_0_drops_both", 0, 120, Shuffle::Scattered, 4, 3},
                      Shuffle{"giop_1_1_interleaved", 1, 90, Shuffle::Interleaved, 7, 2}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
