// The client side of GIOP against a scripted peer on loopback.
#include "giop_peer.h"
#include "ior.h"
#include "orb_impl.h"

#include <algorithm>
#include <optional>

#include <gtest/gtest.h>

#include "zp_time_scale.h"

using namespace CORBA;
using namespace zp_test;
using Clock = std::chrono::steady_clock;

namespace {

class GiopClient : public ::testing::Test {
 protected:
  void SetUp() override {
    int argc = 1;
    char arg0[] = "test";
    char* argv[] = {arg0, nullptr};
    orb = ORB_init(argc, argv, "giop-client-test");
  }
  void TearDown() override {
    orb->destroy();
    orb = ORB::_nil();
  }
  Object_ptr ref(const Peer& p, int minor = 2) { return orb->string_to_object(p.corbaloc(minor).c_str()); }
  Long call(Object_ptr obj, Long v) {
    LongCall body(v);
    obj->_it_invoke("twice", true, body);
    return body.out;
  }
  Object_ptr with_timeout(Object_ptr obj, ULongLong units) {
    Any a;
    a <<= units;
    PolicyList pl;
    pl.length(1);
    pl[0] = orb->create_policy(RELATIVE_RT_TIMEOUT_POLICY_TYPE, a);
    return obj->_set_policy_overrides(pl, ADD_OVERRIDE);
  }
  ORB_var orb;
};

Bytes long_reply(CORBA::ULong id, Long v) { return Msg::reply12(id, 0).u32(ULong(v)).done(); }

Peer::Step answer_twice() {
  return [](int fd, const Request& r) {
    CORBA::IT_InStream in(r.bytes.data(), r.bytes.size(), true);
    Long arg = 0;
    // The argument is the last four octets of the message.
    std::memcpy(&arg, r.bytes.data() + r.bytes.size() - 4, 4);
    if (r.minor < 2) {
      Peer::send_all(fd, Msg(r.minor, 1).u32(0).u32(r.id).u32(0).u32(ULong(arg * 2)).done());
    } else {
      Peer::send_all(fd, long_reply(r.id, arg * 2));
    }
    return true;
  };
}

class GiopVersions : public GiopClient, public ::testing::WithParamInterface<int> {};

TEST_P(GiopVersions, TwoWayCallWithArguments) {
  Peer peer;
  peer.start({answer_twice(), answer_twice()});
  Object_var obj = ref(peer, GetParam());
  EXPECT_EQ(call(obj, 21), 42);
  EXPECT_EQ(call(obj, -4), -8);
  EXPECT_EQ(peer.connections(), 1);  // the connection is reused
}

INSTANTIATE_TEST_SUITE_P(Minor, GiopVersions, ::testing::Values(0, 1, 2));

TEST_F(GiopClient, OnewayReturnsOnceSent) {
  Peer peer;
  peer.start({[](int, const Request&) { return true; }, answer_twice()});
  Object_var obj = ref(peer);
  LongCall body(1);
  obj->_it_invoke("note", false, body);
  EXPECT_EQ(call(obj, 5), 10);
  EXPECT_EQ(peer.requests(), 2);
}

TEST_F(GiopClient, SystemExceptionCarriesMinorAndCompletion) {
  Peer peer;
  peer.start({[](int fd, const Request& r) {
    Peer::send_all(fd, Msg::reply12(r.id, 2).align(8).str("IDL:omg.org/CORBA/BAD_OPERATION:1.0").u32(5).u32(1).done());
    return true;
  }});
  Object_var obj = ref(peer);
  try {
    call(obj, 1);
    FAIL();
  } catch (const BAD_OPERATION& e) {
    EXPECT_EQ(e.minor(), 5u);
    EXPECT_EQ(e.completed(), COMPLETED_NO);
  }
}

class NotFound : public UserException {
 public:
  Long why = 0;
  const char* _name() const override { return "NotFound"; }
  const char* _rep_id() const override { return "IDL:test/NotFound:1.0"; }
  [[noreturn]] void _raise() const override { throw *this; }
  Exception* _clone() const override { return new NotFound(*this); }
  void _it_read(IT_InStream& in) override { why = in.read_long(); }
};

TEST_F(GiopClient, UserExceptionsByRepositoryId) {
  IT_register_user_exception("IDL:test/NotFound:1.0", [] { return static_cast<UserException*>(new NotFound); });
  Peer peer;
  auto user = [](const char* id) {
    return [id](int fd, const Request& r) {
      Peer::send_all(fd, Msg::reply12(r.id, 1).align(8).str(id).u32(3).done());
      return true;
    };
  };
  peer.start({user("IDL:test/NotFound:1.0"), user("IDL:test/Unregistered:1.0")});
  Object_var obj = ref(peer);
  try {
    call(obj, 1);
    FAIL();
  } catch (const NotFound& e) {
    EXPECT_EQ(e.why, 3);
  }
  try {
    call(obj, 1);
    FAIL();
  } catch (const UNKNOWN& e) {
    EXPECT_EQ(e.completed(), COMPLETED_YES);
  }
}

TEST_F(GiopClient, LocationForwardIsFollowed) {
  Peer target;
  target.start({answer_twice()});
  std::string ior;
  {
    Object_var t = ref(target);
    String_var s = orb->object_to_string(t);
    ior = s.in();
  }
  Peer forwarder;
  forwarder.start({[&](int fd, const Request& r) {
    IT_IOR fwd = IT_IOR::from_string(ior.c_str());
    IT_OutStream body;
    fwd.write(body);
    Peer::send_all(fd, Msg::reply12(r.id, 3).align(8).raw(Bytes(body.data(), body.data() + body.size())).done());
    return true;
  }});
  Object_var obj = ref(forwarder);
  EXPECT_EQ(call(obj, 8), 16);
}

// A text is read once, but what one object of it learns stays with that object: a second
// object of the same text asks where the text leads, not where the first was sent.
TEST_F(GiopClient, ForwardStaysWithTheObjectThatGotIt) {
  Peer target;
  target.start({answer_twice(), answer_twice(), answer_twice()});
  std::string ior;
  {
    Object_var t = ref(target);
    String_var s = orb->object_to_string(t);
    ior = s.in();
  }
  const Peer::Step forward = [&](int fd, const Request& r) {
    IT_OutStream body;
    IT_IOR::from_string(ior.c_str()).write(body);
    Peer::send_all(fd, Msg::reply12(r.id, 3).align(8).raw(Bytes(body.data(), body.data() + body.size())).done());
    return true;
  };
  Peer forwarder;
  forwarder.start({forward, forward});
  Object_var first = ref(forwarder);
  EXPECT_EQ(call(first, 1), 2);
  EXPECT_EQ(call(first, 2), 4);
  EXPECT_EQ(forwarder.requests(), 1);
  Object_var second = ref(forwarder);
  EXPECT_EQ(call(second, 3), 6);
  EXPECT_EQ(forwarder.requests(), 2);
  EXPECT_EQ(target.requests(), 3);
}

TEST_F(GiopClient, ForwardLoopStops) {
  Peer loop;
  std::vector<Peer::Step> steps(50, [&](int fd, const Request& r) {
    IT_IIOPProfile p;
    p.address = {"127.0.0.1", loop.port()};
    p.object_key = {'o', 'b', 'j'};
    IT_OutStream body;
    IT_make_iiop_ior("", p).write(body);
    Peer::send_all(fd, Msg::reply12(r.id, 4).align(8).raw(Bytes(body.data(), body.data() + body.size())).done());
    return true;
  });
  loop.start(steps);
  Object_var obj = ref(loop);
  EXPECT_THROW(call(obj, 1), TRANSIENT);
  EXPECT_LE(loop.requests(), 10);
}

TEST_F(GiopClient, NeedsAddressingModeResendsWithTheProfile) {
  Peer peer;
  short seen = -1;
  peer.start({[](int fd, const Request& r) {
                Peer::send_all(fd, Msg::reply12(r.id, 5).u16(1).done());
                return true;
              },
              [&](int fd, const Request& r) {
                seen = r.addressing;
                Peer::send_all(fd, long_reply(r.id, 77));
                return true;
              }});
  Object_var obj = ref(peer);
  EXPECT_EQ(call(obj, 1), 77);
  EXPECT_EQ(seen, 1);
}

TEST_F(GiopClient, FragmentedReplyFedInPieces) {
  Peer peer;
  peer.start({[](int fd, const Request& r) {
    // The reply header alone (24 octets, a multiple of 8) with the more-fragments flag,
    // then two fragments, all sent a few octets at a time. Joined, the long is at offset 24.
    Bytes first = Msg(2, 1, 1 | 2).u32(r.id).u32(0).u32(0).done();
    Bytes frag1 = Msg(2, 7, 1 | 2).u32(r.id).u32(0x11223344).done();
    Bytes frag2 = Msg(2, 7, 1).u32(r.id).done();
    Bytes all;
    for (auto* b : {&first, &frag1, &frag2}) all.insert(all.end(), b->begin(), b->end());
    for (size_t i = 0; i < all.size(); i += 5) {
      Peer::send_all(fd, Bytes(all.begin() + long(i), all.begin() + long(std::min(all.size(), i + 5))));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }});
  Object_var obj = ref(peer);
  EXPECT_EQ(call(obj, 1), 0x11223344);
}

// Fragments of a reply and what else may come between them. Each case is the octets the
// peer answers the call with; the call's GIOP version is `minor`.
struct Interleaved {
  const char* name;
  int minor;
  std::function<std::vector<Bytes>(ULong id)> reply;
};

// A fragment claiming to continue a message of another version is a protocol error: the
// broker says MessageError and the call ends at once, not when its time runs out.
TEST_F(GiopClient, AFragmentInAnotherVersionEndsTheCallAtOnce) {
  const Interleaved cases[] = {
      {"GIOP 1.1 fragment after the start of a 1.2 reply", 2,
       [](ULong id) {
         return std::vector<Bytes>{Msg(2, 1, 1 | 2).u32(id).u32(0).u32(0).done(), Msg(1, 7, 1).u32(7).done()};
       }},
      {"GIOP 1.0 fragment after the start of a 1.2 reply", 2,
       [](ULong id) {
         return std::vector<Bytes>{Msg(2, 1, 1 | 2).u32(id).u32(0).u32(0).done(), Msg(0, 7, 1).u32(7).done()};
       }},
      {"GIOP 1.2 fragment naming a 1.1 reply", 1,
       [](ULong id) {
         return std::vector<Bytes>{Msg(1, 1, 1 | 2).u32(0).u32(id).u32(0).done(), Msg(2, 7, 1).u32(id).u32(7).done()};
       }},
  };
  for (const Interleaved& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer;
    peer.start({[&c](int fd, const Request& r) {
      for (const Bytes& b : c.reply(r.id)) Peer::send_all(fd, b);
      return true;
    }});
    Object_var plain = ref(peer, c.minor);
    // Far longer than the test may take: a call that waited for the rest of its reply
    // would end with TIMEOUT, not with the protocol error.
    Object_var obj = with_timeout(plain, 300000000);  // 30 s
    try {
      call(obj, 1);
      ADD_FAILURE() << "no exception";
    } catch (const COMM_FAILURE& e) {
      EXPECT_EQ(e.minor(), 14u);
      EXPECT_EQ(e.completed(), COMPLETED_MAYBE);
    } catch (const SystemException& e) {
      ADD_FAILURE() << e._name() << " minor " << e.minor();
    }
    for (int i = 0; i < 500 && peer.message_errors() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(peer.message_errors(), 1);
    for (auto& conn : orb->it_impl().conns) EXPECT_EQ(conn->unfinished_octets(), 0u);
  }
}

// What may come between a reply's fragments without being a protocol error: the rest of
// a reply in another version nobody waits for, and a GIOP 1.2 fragment naming no message.
TEST_F(GiopClient, FragmentsOfOtherMessagesInBetweenLeaveTheReplyWhole) {
  const Interleaved cases[] = {
      {"GIOP 1.1 reply nobody waits for, its fragment within a 1.2 reply", 2,
       [](ULong id) {
         return std::vector<Bytes>{Msg(1, 1, 1 | 2).u32(0).u32(id + 100).u32(0).done(),
                                   Msg(2, 1, 1 | 2).u32(id).u32(0).u32(0).done(), Msg(1, 7, 1).u32(5).done(),
                                   Msg(2, 7, 1).u32(id).u32(0x11223344).done()};
       }},
      {"GIOP 1.2 fragment naming no message within a 1.1 reply", 1,
       [](ULong id) {
         return std::vector<Bytes>{Msg(1, 1, 1 | 2).u32(0).u32(id).u32(0).done(),
                                   Msg(2, 7, 1).u32(id + 100).u32(5).done(), Msg(1, 7, 1).u32(0x11223344).done()};
       }},
  };
  for (const Interleaved& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer;
    peer.start({[&c](int fd, const Request& r) {
      for (const Bytes& b : c.reply(r.id)) Peer::send_all(fd, b);
      return true;
    }});
    Object_var plain = ref(peer, c.minor);
    Object_var obj = with_timeout(plain, 300000000);  // 30 s
    EXPECT_EQ(call(obj, 1), 0x11223344);
    EXPECT_EQ(peer.message_errors(), 0);
  }
}

TEST_F(GiopClient, SilentServerTimesOutAndTheConnectionStaysUsable) {
  Peer peer;
  peer.start({[](int, const Request&) { return true; },  // never answers
              answer_twice()});
  Object_var plain = ref(peer);
  Object_var obj = with_timeout(plain, 2000000);  // 200 ms
  auto t0 = Clock::now();
  try {
    call(obj, 1);
    FAIL();
  } catch (const TIMEOUT& e) {
    EXPECT_EQ(e.completed(), COMPLETED_MAYBE);
  }
  auto elapsed = Clock::now() - t0;
  EXPECT_GE(elapsed, std::chrono::milliseconds(190));
  EXPECT_LT(elapsed, zptest::Scaled(std::chrono::seconds(3)));
  EXPECT_EQ(call(obj, 3), 6);
  EXPECT_EQ(peer.connections(), 1);
}

TEST_F(GiopClient, CloseConnectionBeforeTheReplyRetriesOnANewConnection) {
  Peer peer;
  peer.start({[](int fd, const Request&) {
                Peer::send_all(fd, Msg(2, 5).done());
                return false;
              },
              answer_twice()});
  Object_var obj = ref(peer);
  EXPECT_EQ(call(obj, 4), 8);
  EXPECT_EQ(peer.connections(), 2);
}

TEST_F(GiopClient, IdleConnectionClosedByThePeerIsReplacedBeforeTheNextCall) {
  Peer peer;
  peer.start({[](int fd, const Request& r) {
                Peer::send_all(fd, long_reply(r.id, 1));
                Peer::send_all(fd, Msg(2, 5).done());  // then closes the idle connection
                return false;
              },
              answer_twice()});
  Object_var obj = ref(peer);
  EXPECT_EQ(call(obj, 9), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(call(obj, 9), 18);
  EXPECT_EQ(peer.connections(), 2);
  EXPECT_EQ(peer.requests(), 2);  // nothing was sent on the closed connection
}

TEST_F(GiopClient, CloseConnectionRightAfterAReplyRetriesTheNextCall) {
  // The next call goes out on the connection before the CloseConnection arrives; the
  // peer never reads it, and the client sends it again on a new connection.
  Peer peer;
  peer.start({[](int fd, const Request& r) {
                Peer::send_all(fd, long_reply(r.id, 1));
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
                Peer::send_all(fd, Msg(2, 5).done());
                return false;
              },
              answer_twice()});
  Object_var obj = ref(peer);
  EXPECT_EQ(call(obj, 9), 1);
  EXPECT_EQ(call(obj, 9), 18);
  EXPECT_EQ(peer.connections(), 2);
}

TEST_F(GiopClient, ReplySlowerThanOneReceiveWaitStillArrives) {
  // A call without a time-out waits in receives of bounded length; a reply that takes
  // longer than one of them is still taken.
  Peer peer;
  peer.start({[](int fd, const Request& r) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    Peer::send_all(fd, long_reply(r.id, 7));
    return true;
  }});
  Object_var obj = ref(peer);
  EXPECT_EQ(call(obj, 1), 7);
}

TEST_F(GiopClient, PeerHangingUpDuringTheWaitEndsTheCallAtOnce) {
  Peer peer;
  peer.start({[](int, const Request&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return false;
  }});
  Object_var obj = ref(peer);
  auto t0 = Clock::now();
  EXPECT_THROW(call(obj, 1), COMM_FAILURE);
  // Well before a receive wait would have run out (one second).
  EXPECT_LT(Clock::now() - t0, zptest::Scaled(std::chrono::milliseconds(900)));
}

TEST_F(GiopClient, ConnectThatHangsEndsWithTheTimeOut) {
  // A listener whose accept queue is full drops further connection attempts, so a
  // connect to it hangs until the caller's time-out.
  int l = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  getsockname(l, reinterpret_cast<sockaddr*>(&sa), &len);
  ::listen(l, 0);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(f, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    fillers.push_back(f);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Object_var plain = orb->string_to_object(("corbaloc::127.0.0.1:" + std::to_string(ntohs(sa.sin_port)) + "/x").c_str());
  Object_var obj = with_timeout(plain, 3000000);  // 300 ms
  auto t0 = Clock::now();
  try {
    call(obj, 1);
    ADD_FAILURE() << "no exception";
  } catch (const TIMEOUT& e) {
    EXPECT_EQ(e.completed(), COMPLETED_NO);
  } catch (const SystemException& e) {
    // Some kernels refuse instead of dropping; then the call fails at once.
    EXPECT_STREQ(e._name(), "TRANSIENT");
  }
  EXPECT_LT(Clock::now() - t0, zptest::Scaled(std::chrono::seconds(3)));
  for (int f : fillers) ::close(f);
  ::close(l);
}

TEST_F(GiopClient, RefusedConnectionIsTransient) {
  unsigned short port;
  {
    Peer gone;
    port = gone.port();
  }
  Object_var obj = orb->string_to_object(("corbaloc::127.0.0.1:" + std::to_string(port) + "/x").c_str());
  EXPECT_THROW(call(obj, 1), TRANSIENT);
}

// Hostile replies: each a system exception, never a crash, hang or leak.
struct Hostile {
  const char* name;
  std::function<Bytes(ULong id)> reply;
  const char* expected;  // exception name
};

class HostileReplies : public GiopClient, public ::testing::WithParamInterface<Hostile> {};

TEST_P(HostileReplies, RaiseASystemException) {
  Peer peer;
  auto make = GetParam().reply;
  peer.start({[make](int fd, const Request& r) {
    Peer::send_all(fd, make(r.id));
    return true;
  }});
  Object_var plain = ref(peer);
  Object_var obj = with_timeout(plain, 20000000);  // 2 s, so a wrong wait cannot hang the run
  try {
    call(obj, 1);
    FAIL() << "no exception";
  } catch (const SystemException& e) {
    EXPECT_STREQ(e._name(), GetParam().expected);
  }
}

Bytes any_reply_with_deep_typecode(ULong id) {
  Msg m = Msg::reply12(id, 0);
  m.align(8);
  for (int i = 0; i < 500; ++i) m.u32(11);  // any of any of any ...
  return m.done();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostileReplies,
    ::testing::Values(
        Hostile{"truncated_body", [](ULong id) { return Msg::reply12(id, 0).u16(1).done(); }, "MARSHAL"},
        Hostile{"bad_magic", [](ULong) { Bytes b = Msg(2, 1).u32(0).done(); b[0] = 'X'; return b; }, "COMM_FAILURE"},
        Hostile{"unknown_version", [](ULong) { Bytes b = Msg(2, 1).u32(0).done(); b[5] = 9; return b; }, "COMM_FAILURE"},
        Hostile{"unknown_status", [](ULong id) { return Msg::reply12(id, 9).done(); }, "MARSHAL"},
        Hostile{"huge_size_in_header", [](ULong) { Bytes b = Msg(2, 1).done(); b[8] = b[9] = b[10] = 0xFF; b[11] = 0x7F; return b; }, "MARSHAL"},
        Hostile{"huge_string_count",
                [](ULong id) { return Msg::reply12(id, 2).align(8).u32(0xFFFFFFF0).raw("IDL:x").done(); }, "MARSHAL"},
        Hostile{"string_without_nul",
                [](ULong id) { return Msg::reply12(id, 2).align(8).u32(4).raw("IDL:").u32(0).u32(0).done(); }, "MARSHAL"},
        Hostile{"huge_service_context_count", [](ULong id) { return Msg(2, 1).u32(id).u32(0).u32(0x10000000).done(); }, "MARSHAL"},
        Hostile{"message_error", [](ULong) { return Msg(2, 6).done(); }, "COMM_FAILURE"},
        Hostile{"request_instead_of_reply", [](ULong) { return Msg(2, 9).done(); }, "COMM_FAILURE"},
        Hostile{"forward_to_garbage", [](ULong id) { return Msg::reply12(id, 3).align(8).u32(0xFFFFFF).done(); }, "MARSHAL"}),
    [](const auto& i) { return std::string(i.param.name); });

struct AnyBody final : IT_InvokeBody {
  Any result;
  void write_request(IT_OutStream&) override {}
  void read_reply(IT_InStream& in) override { in.read_any(result); }
};

TEST_F(GiopClient, TypeCodeBombInAReplyIsMarshal) {
  Peer peer;
  peer.start({[](int fd, const Request& r) {
    Peer::send_all(fd, any_reply_with_deep_typecode(r.id));
    return true;
  }});
  Object_var obj = ref(peer);
  AnyBody body;
  EXPECT_THROW(obj->_it_invoke("get", true, body), MARSHAL);
}

TEST_F(GiopClient, PeerThatHangsUpIsCommFailure) {
  Peer peer;
  peer.start({[](int, const Request&) { return false; }});
  Object_var obj = ref(peer);
  try {
    call(obj, 1);
    FAIL();
  } catch (const COMM_FAILURE& e) {
    EXPECT_EQ(e.completed(), COMPLETED_MAYBE);
  }
}


// ---- code sets ----------------------------------------------------------------------

struct StringCall final : IT_InvokeBody {
  std::string in, out;
  explicit StringCall(std::string s) : in(std::move(s)) {}
  void write_request(IT_OutStream& s) override { s.write_string(in.c_str()); }
  void read_reply(IT_InStream& s) override {
    String_var r = s.read_string();
    out = r.in();
  }
};

// A TAG_CODE_SETS component body (little-endian encapsulation).
Bytes codesets_component(ULong native, std::vector<ULong> conversions) {
  Bytes b = {1, 0, 0, 0};
  auto u32 = [&](ULong v) {
    for (int i = 0; i < 4; ++i) b.push_back(Octet(v >> (8 * i)));
  };
  u32(native);
  u32(ULong(conversions.size()));
  for (ULong c : conversions) u32(c);
  u32(0x00010109);
  u32(0);
  return b;
}

Bytes le32(ULong v) { return {Octet(v), Octet(v >> 8), Octet(v >> 16), Octet(v >> 24)}; }

TEST_F(GiopClient, StringsTravelInTheCodeSetTheReferenceOffers) {
  constexpr ULong latin1 = 0x00010001, utf8 = 0x05010001, utf16 = 0x00010109, ebcdic = 0x10020025;
  struct Case {
    const char* name;
    std::optional<Bytes> component;
    ULong chosen;
  };
  const Case cases[] = {
      {"no component", std::nullopt, latin1},
      {"ISO 8859-1 server", codesets_component(latin1, {}), latin1},
      {"UTF-8 server", codesets_component(utf8, {}), utf8},
      {"UTF-8 server that also takes ISO 8859-1", codesets_component(utf8, {latin1}), utf8},
      {"server converting from UTF-8", codesets_component(utf16, {utf8}), utf8},
      {"server converting from ISO 8859-1 only", codesets_component(ebcdic, {latin1}), latin1},
  };
  const std::string text = "\xc3\xa9t\xc3\xa9";  // UTF-8, as our strings are
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string wire = c.chosen == latin1 ? "\xe9t\xe9" : text;
    Bytes request;
    Peer peer;
    peer.start({[&](int fd, const Request& r) {
      request = r.bytes;
      // The string the request carried, sent back as the reply.
      Bytes s = le32(ULong(wire.size() + 1));
      s.insert(s.end(), wire.begin(), wire.end());
      s.push_back(0);
      Peer::send_all(fd, Msg::reply12(r.id, 0).align(8).raw(s).done());
      return true;
    }});
    IT_IIOPProfile p;
    p.address = {"127.0.0.1", peer.port()};
    p.object_key = {'o', 'b', 'j'};
    if (c.component) p.components.push_back({IT_TAG_CODE_SETS, *c.component});
    Object_var obj = orb->string_to_object(IT_make_iiop_ior("IDL:Test:1.0", p).to_string().c_str());
    StringCall call(text);
    obj->_it_invoke("echo", true, call);
    EXPECT_EQ(call.out, text);
    // The request's last octets are the string; its CodeSets context names the choice.
    Bytes arg = le32(ULong(wire.size() + 1));
    arg.insert(arg.end(), wire.begin(), wire.end());
    arg.push_back(0);
    ASSERT_GE(request.size(), arg.size());
    EXPECT_EQ(Bytes(request.end() - long(arg.size()), request.end()), arg);
    Bytes context = le32(1);  // CodeSets
    for (Octet o : le32(12)) context.push_back(o);
    for (Octet o : {1, 0, 0, 0}) context.push_back(Octet(o));
    for (Octet o : le32(c.chosen)) context.push_back(o);
    for (Octet o : le32(utf16)) context.push_back(o);
    EXPECT_NE(std::search(request.begin(), request.end(), context.begin(), context.end()), request.end());
  }
}

// A TAG_MULTIPLE_COMPONENTS profile body holding the given components.
Bytes multiple_components(const std::vector<IT_TaggedData>& components) {
  IT_OutStream out;
  out.write_boolean(IT_native_little_endian);
  out.write_ulong(ULong(components.size()));
  for (const auto& c : components) {
    out.write_ulong(c.tag);
    out.write_ulong(ULong(c.data.size()));
    out.write_raw(c.data.data(), c.data.size());
  }
  return Bytes(out.data(), out.data() + out.size());
}

// The code set component counts wherever a reference may carry it: in the IIOP profile or
// in a multiple-components profile, which speaks for every profile.
TEST_F(GiopClient, ACodeSetComponentInAMultipleComponentsProfileCounts) {
  constexpr ULong latin1 = 0x00010001, utf8 = 0x05010001, utf16 = 0x00010109;
  struct Case {
    const char* name;
    std::optional<Bytes> in_iiop;     // the IIOP profile's own component
    std::optional<Bytes> in_multiple;  // the multiple-components profile's body
    bool multiple_first;
    ULong chosen;
  };
  const Bytes utf8_server = codesets_component(utf8, {});
  const Case cases[] = {
      {"UTF-8 only in a multiple-components profile after the IIOP one", std::nullopt,
       multiple_components({{IT_TAG_CODE_SETS, utf8_server}}), false, utf8},
      {"UTF-8 only in a multiple-components profile before the IIOP one, beside another component",
       std::nullopt, multiple_components({{IT_TAG_ORB_TYPE, {1, 0, 0, 0, 9, 9, 9, 9}}, {IT_TAG_CODE_SETS, utf8_server}}),
       true, utf8},
      {"the IIOP profile's own component comes first", codesets_component(latin1, {}),
       multiple_components({{IT_TAG_CODE_SETS, utf8_server}}), false, latin1},
      {"a malformed multiple-components profile is no component", std::nullopt, Bytes{1, 0xFF, 0xFF}, true, latin1},
  };
  // Cyrillic and the euro sign: nothing ISO 8859-1 can carry.
  const std::string text = "\xd0\x96 \xe2\x82\xac";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes request;
    Peer peer;
    peer.start({[&](int fd, const Request& r) {
      request = r.bytes;
      Bytes s = le32(ULong(text.size() + 1));
      s.insert(s.end(), text.begin(), text.end());
      s.push_back(0);
      Peer::send_all(fd, Msg::reply12(r.id, 0).align(8).raw(s).done());
      return true;
    }});
    IT_IIOPProfile p;
    p.address = {"127.0.0.1", peer.port()};
    p.object_key = {'o', 'b', 'j'};
    if (c.in_iiop) p.components.push_back({IT_TAG_CODE_SETS, *c.in_iiop});
    IT_IOR ior = IT_make_iiop_ior("IDL:Test:1.0", p);
    if (c.in_multiple) {
      IT_TaggedData multiple{IT_TAG_MULTIPLE_COMPONENTS, *c.in_multiple};
      ior.profiles.insert(c.multiple_first ? ior.profiles.begin() : ior.profiles.end(), multiple);
    }
    Object_var obj = orb->string_to_object(ior.to_string().c_str());
    StringCall call(text);
    if (c.chosen == latin1) {
      EXPECT_THROW(obj->_it_invoke("echo", true, call), DATA_CONVERSION);
      continue;
    }
    obj->_it_invoke("echo", true, call);
    EXPECT_EQ(call.out, text);
    Bytes context = le32(1);  // CodeSets, naming the choice
    for (Octet o : le32(12)) context.push_back(o);
    for (Octet o : {1, 0, 0, 0}) context.push_back(Octet(o));
    for (Octet o : le32(c.chosen)) context.push_back(o);
    for (Octet o : le32(utf16)) context.push_back(o);
    EXPECT_NE(std::search(request.begin(), request.end(), context.begin(), context.end()), request.end());
  }
}

TEST_F(GiopClient, GiopOneZeroCarriesIso8859WithoutAsking) {
  Bytes request;
  Peer peer;
  peer.start({[&](int fd, const Request& r) {
    request = r.bytes;
    Peer::send_all(fd, Msg(0, 1).u32(0).u32(r.id).u32(0).u32(3).raw(std::string("\xe9!\0", 3)).done());
    return true;
  }});
  IT_IIOPProfile p;
  p.minor = 0;
  p.address = {"127.0.0.1", peer.port()};
  p.object_key = {'o'};
  p.components.push_back({IT_TAG_CODE_SETS, codesets_component(0x05010001, {})});  // ignored in 1.0
  Object_var obj = orb->string_to_object(IT_make_iiop_ior("IDL:Test:1.0", p).to_string().c_str());
  StringCall call("\xc3\xa9");
  obj->_it_invoke("echo", true, call);
  EXPECT_EQ(call.out, "\xc3\xa9!");
  Bytes arg = {2, 0, 0, 0, 0xe9, 0};
  EXPECT_EQ(Bytes(request.end() - 6, request.end()), arg);
}

// ---- what a hostile server may make us hold -----------------------------------------

TEST_F(GiopClient, ReplyFragmentsForCallsWeNeverMadeAreDropped) {
  Peer peer;
  peer.start({[](int fd, const Request& r) {
    // Unfinished replies for ids this connection never used, then the real reply.
    for (ULong stray = 1000; stray < 1010; ++stray)
      Peer::send_all(fd, Msg(2, 1, 1 | 2).u32(stray).u32(0).u32(0).raw(Bytes(32 << 10, 'x')).done());
    Peer::send_all(fd, long_reply(r.id, 5));
    return true;
  }});
  Object_var obj = ref(peer);
  EXPECT_EQ(call(obj, 1), 5);
  for (auto& c : orb->it_impl().conns) EXPECT_EQ(c->unfinished_octets(), 0u);
}

TEST_F(GiopClient, AReplyGrownPastTheLargestMessageEndsTheCall) {
  orb->it_impl().limits.max_message = 256 << 10;
  std::size_t most = 0;
  Peer peer;
  peer.start({[](int fd, const Request& r) {
    Peer::send_all(fd, Msg(2, 1, 1 | 2).u32(r.id).u32(0).u32(0).done());
    for (int i = 0; i < 64; ++i) Peer::send_all(fd, Msg(2, 7, 1 | 2).u32(r.id).raw(Bytes(16 << 10, 'x')).done());
    return true;
  }});
  Object_var plain = ref(peer);
  Object_var obj = with_timeout(plain, 50000000);  // 5 s
  EXPECT_THROW(call(obj, 1), MARSHAL);
  for (auto& c : orb->it_impl().conns) most = std::max(most, c->unfinished_octets());
  EXPECT_EQ(most, 0u);
}

// ---- large arguments ----------------------------------------------------------------

struct DoublesCall final : IT_InvokeBody {
  const std::vector<Double>& v;
  explicit DoublesCall(const std::vector<Double>& d) : v(d) {}
  void write_request(IT_OutStream& s) override {
    s.write_ulong(ULong(v.size()));
    s.write_caller_run(v.data(), sizeof(Double), v.size());
    s.write_long(-1);  // after the run, aligned as if it had been copied
  }
  void read_reply(IT_InStream&) override {}
};

TEST_F(GiopClient, LargeRunsLeaveFromTheCallersMemoryUnchanged) {
  std::vector<Double> v(100000);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = double(i) * 0.5;
  Bytes request;
  Peer peer;
  peer.start({[&](int fd, const Request& r) {
    request = r.bytes;
    Peer::send_all(fd, Msg::reply12(r.id, 0).done());
    return true;
  }});
  Object_var obj = ref(peer);
  DoublesCall call(v);
  obj->_it_invoke("sum", true, call);
  // The same octets a copying stream writes.
  IT_OutStream want;
  IT_begin_message(want, 2, IT_Request);
  want.write_ulong(1);
  want.write_octet(3);
  want.write_raw("\0\0\0", 3);
  want.write_short(0);
  want.write_ulong(3);
  want.write_raw("obj", 3);
  want.write_string("sum");
  want.write_ulong(1);
  want.write_ulong(1);
  IT_OutStream cs;
  cs.write_boolean(IT_native_little_endian);
  cs.write_ulong(0x00010001);
  cs.write_ulong(0x00010109);
  want.write_encapsulation(cs);
  want.align(8);
  want.write_ulong(ULong(v.size()));
  want.write_run(v.data(), sizeof(Double), v.size());
  want.write_long(-1);
  IT_finish_message(want);
  ASSERT_EQ(request.size(), want.size());
  EXPECT_TRUE(std::equal(request.begin(), request.end(), want.data()));
}

// ---- references read again -----------------------------------------------------------

// A reference's octets as they travel, in either byte order (the profiles are
// encapsulations and keep their own).
Bytes reference_octets(const IT_IOR& ior, bool little) {
  Bytes b;
  auto u32 = [&](ULong v) {
    while (b.size() % 4) b.push_back(0);
    for (int i = 0; i < 4; ++i) b.push_back(Octet(little ? v >> (8 * i) : v >> (8 * (3 - i))));
  };
  u32(ULong(ior.type_id.size() + 1));
  b.insert(b.end(), ior.type_id.begin(), ior.type_id.end());
  b.push_back(0);
  u32(ULong(ior.profiles.size()));
  for (const auto& p : ior.profiles) {
    u32(p.tag);
    u32(ULong(p.data.size()));
    b.insert(b.end(), p.data.begin(), p.data.end());
  }
  return b;
}

class KeptReferences : public GiopClient {
 protected:
  Object_ptr read(const Bytes& b, bool little = true) {
    IT_InStream in(b.data(), b.size(), little, orb);
    Object_ptr o = in.read_Object();
    EXPECT_EQ(in.remaining(), 0u);
    return o;
  }
  static const IT_IOR* decoded(Object_ptr o) { return &dynamic_cast<IT_RemoteObject&>(*o).ior(); }
  static Bytes marshalled(Object_ptr o) {
    IT_OutStream out;
    o->_it_marshal(out);
    return Bytes(out.data(), out.data() + out.size());
  }
  static IT_IOR at(UShort port, std::string key, std::string type = "IDL:test/Echo:1.0") {
    IT_IIOPProfile p;
    p.address = {"127.0.0.1", port};
    p.object_key.assign(key.begin(), key.end());
    return IT_make_iiop_ior(type, p);
  }
};

// The same octets again share what they decode to, whatever the byte order they came in;
// other octets do not, and each read is an object of its own that marshals as it came.
TEST_F(KeptReferences, TheSameOctetsShareTheirDecodingAndNothingElse) {
  orb->it_keep_references(16);
  const IT_IOR one = at(4000, "one"), other = at(4000, "onf"), retyped = at(4000, "one", "IDL:test/Other:1.0");
  Object_var a = read(reference_octets(one, true));
  Object_var b = read(reference_octets(one, false), false);
  Object_var c = read(reference_octets(other, true));
  Object_var d = read(reference_octets(retyped, true));
  ASSERT_TRUE(a && b && c && d);
  EXPECT_NE(a.in(), b.in());
  EXPECT_EQ(decoded(a), decoded(b));
  EXPECT_NE(decoded(a), decoded(c));
  EXPECT_NE(decoded(a), decoded(d));
  IT_OutStream want;
  one.write(want);
  EXPECT_EQ(marshalled(b), Bytes(want.data(), want.data() + want.size()));
  EXPECT_STREQ(d->_it_get_type_id(), "IDL:test/Other:1.0");
  EXPECT_EQ(read(reference_octets(IT_IOR{}, true)), nullptr);
}

// Without room to keep them all, the oldest go: at most twice the room is held, and a
// reference read after many others is decoded again, the same as before.
TEST_F(KeptReferences, HeldAtMostTwiceTheRoom) {
  orb->it_keep_references(3);
  const Bytes first = reference_octets(at(4000, "k0"), true);
  Object_var kept = read(first);
  std::vector<Object_var> others;
  for (int i = 1; i <= 20; ++i) {
    others.emplace_back(read(reference_octets(at(4000, "k" + std::to_string(i)), true)));
    EXPECT_LE(orb->it_impl().references.size(), 6u);
  }
  Object_var again = read(first);
  EXPECT_NE(decoded(again), decoded(kept));
  EXPECT_EQ(marshalled(again), marshalled(kept));
  // Read in turn, as a walk reads them, the last three stay.
  Object_var last = read(reference_octets(at(4000, "k20"), true));
  EXPECT_EQ(decoded(last), decoded(others.back()));
  orb->it_keep_references(0);
  EXPECT_EQ(orb->it_impl().references.size(), 0u);
}

// Reads in every order a caller may bring them, with the room changed on the way: each
// reads as its own octets, one just read is shared by the next read of it, and no more
// than twice the room is held.
TEST_F(KeptReferences, AnyOrderOfReadsReadsRight) {
  std::vector<Bytes> pool;
  for (int i = 0; i < 24; ++i) pool.push_back(reference_octets(at(4000, "r" + std::to_string(i)), true));
  std::uint64_t seed = 12345;
  auto next = [&](std::size_t n) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<std::size_t>((seed >> 33) % n);
  };
  for (std::size_t room : {1u, 3u, 8u, 30u}) {
    orb->it_keep_references(room);
    for (int step = 0; step < 2000; ++step) {
      // Runs through part of the pool in turn, as walks do, or jumps about.
      const std::size_t k = step % 3 == 0 ? next(pool.size()) : std::size_t(step) % (room + 2) % pool.size();
      Object_var o = read(pool[k]);
      ASSERT_TRUE(o);
      ASSERT_EQ(marshalled(o), pool[k]) << "room " << room << ", step " << step;
      Object_var again = read(pool[k]);
      ASSERT_EQ(decoded(again), decoded(o)) << "room " << room << ", step " << step;
      ASSERT_LE(orb->it_impl().references.size(), 2 * room);
      if (step == 1000) orb->it_keep_references(room += 5);
    }
    orb->it_keep_references(0);
  }
}

// Every cut of a reference, and a type id past ASCII in a stream that carries ISO 8859-1,
// reads as it does with nothing kept: the same failure, or the same reference.
TEST_F(KeptReferences, ReadAsWithoutThem) {
  IT_IOR odd = at(4000, "k", "IDL:test/Caf\xE9:1.0");
  IT_IOR many = at(4000, "k");
  for (int i = 0; i < 5; ++i) many.profiles.push_back({ULong(0x100 + i), {1, 2, 3}});
  for (const IT_IOR& ior : {at(4000, "k"), odd, many}) {
    for (const bool little : {true, false}) {
      const Bytes whole = reference_octets(ior, little);
      for (std::size_t cut = 0; cut <= whole.size(); ++cut) {
        const Bytes part(whole.begin(), whole.begin() + std::ptrdiff_t(cut));
        auto outcome = [&](std::size_t keep) {
          orb->it_keep_references(keep);
          try {
            IT_InStream in(part.data(), part.size(), little, orb);
            in.char_coding(IT_CharCoding::latin1);
            Object_var o = in.read_Object();
            return o ? marshalled(o) : Bytes{0};
          } catch (const MARSHAL&) {
            return Bytes{};
          }
        };
        const Bytes usual = outcome(0);
        EXPECT_EQ(outcome(8), usual) << "cut at " << cut << " of " << whole.size();
        EXPECT_EQ(outcome(8), usual) << "again, cut at " << cut;
        if (cut == whole.size()) {
          EXPECT_FALSE(usual.empty());
        }
      }
    }
  }
}

// What one object of a reference learns (a forward) stays with it: the next object of the
// same octets, which shares its decoding, asks where the reference leads.
TEST_F(KeptReferences, AForwardStaysWithTheObjectThatGotIt) {
  orb->it_keep_references(16);
  Peer target;
  target.start({answer_twice(), answer_twice()});
  IT_IOR to = at(target.port(), "obj");
  const Peer::Step forward = [&](int fd, const Request& r) {
    IT_OutStream body;
    to.write(body);
    Peer::send_all(fd, Msg::reply12(r.id, 3).align(8).raw(Bytes(body.data(), body.data() + body.size())).done());
    return true;
  };
  Peer forwarder;
  forwarder.start({forward, forward});
  const Bytes octets = reference_octets(at(forwarder.port(), "obj"), true);
  Object_var first = read(octets);
  EXPECT_EQ(call(first, 1), 2);
  Object_var second = read(octets);
  EXPECT_EQ(decoded(first), decoded(second));
  EXPECT_EQ(call(second, 2), 4);
  EXPECT_EQ(forwarder.requests(), 2);
  EXPECT_EQ(target.requests(), 2);
}

}  // namespace
