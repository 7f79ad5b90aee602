// The serving side against peers that are slow, silent or hostile: who gets a connection,
// what unfinished input may cost, replies to peers that do not read, and what the broker
// says in which GIOP version.
#include "echo_servant.h"
#include "giop_peer.h"
#include "ior.h"
#include "orb_impl.h"

#include <gtest/gtest.h>

#include "zp_time_scale.h"

#include <fcntl.h>
#include <poll.h>

using namespace CORBA;
using namespace zp_test;
using Clock = std::chrono::steady_clock;

namespace {

// The object key of the servant the in-process tests talk to.
Bytes kKey;

// A raw client connection to the broker's loopback port, or -1; with rcvbuf, a receive
// buffer that small (set before the connect, so that the window follows it).
int connect_loopback(unsigned short port, int rcvbuf = 0) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (rcvbuf) setsockopt(s, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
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

// A GIOP 1.2 request (little-endian) for kKey, with optional service contexts and a body.
Bytes request12(ULong id, const std::string& op, const Bytes& contexts, const Bytes& body, Octet flags = 1) {
  Msg m(2, 0, flags);
  m.u32(id).raw(std::string("\x03\0\0\0", 4)).u16(0).u32(ULong(kKey.size())).raw(kKey).str(op);
  if (contexts.empty())
    m.u32(0);
  else
    m.raw(contexts);
  if (!body.empty()) m.align(8).raw(body);
  return m.done();
}

// One CodeSets context naming `tcs` for char data (little-endian encapsulation).
Bytes codesets_context(ULong tcs) {
  Msg m(0, 0);
  m.u32(1).u32(1).u32(12).raw(Bytes{1, 0, 0, 0}).u32(tcs).u32(0x00010109);
  Bytes b = m.done();
  return Bytes(b.begin() + 12, b.end());
}

// A string argument as CDR (little-endian) at an 8-aligned start.
Bytes string_body(const std::string& s) {
  Bytes b;
  ULong n = ULong(s.size() + 1);
  for (int i = 0; i < 4; ++i) b.push_back(Octet(n >> (8 * i)));
  b.insert(b.end(), s.begin(), s.end());
  b.push_back(0);
  return b;
}

class Recorder : public PortableServer::ServantBase {
 public:
  const char* _it_primary_interface() const override { return "IDL:Test/Recorder:1.0"; }
  bool _dispatch(const char* op, IT_ServerRequest& r) override {
    if (std::string(op) == "echo_string") {
      String_var s = r.arguments().read_string();
      got = s.in();
      r.reply().write_string(s);
      return true;
    }
    if (std::string(op) == "twice") {
      r.reply().write_long(r.arguments().read_long() * 2);
      return true;
    }
    if (std::string(op) == "big") {
      // n octets, for readers of every pace.
      ULong n = r.arguments().read_ulong();
      std::vector<Octet> data(n, 0x5a);
      r.reply().write_ulong(n);
      r.reply().write_octet_array(data.data(), n);
      return true;
    }
    if (std::string(op) == "away") {
      // Keeps the serving thread away from the pump for that many milliseconds.
      std::this_thread::sleep_for(std::chrono::milliseconds(r.arguments().read_ulong()));
      return true;
    }
    if (std::string(op) == "note") {
      notes.push_back(r.arguments().read_long());
      return true;
    }
    return false;
  }
  std::string got;
  std::vector<Long> notes;
};

// Our broker serving one Recorder in this process, pumped by the test.
class InProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    char arg0[] = "test", opt[] = "-ORBListenEndpoint", ep[] = "127.0.0.1:0";
    char* argv[] = {arg0, opt, ep, nullptr};
    int argc = 3;
    orb = ORB_init(argc, argv, "connection-test");
    Object_var root_obj = orb->resolve_initial_references("RootPOA");
    root = PortableServer::POA::_narrow(root_obj);
    mgr = root->the_POAManager();
    mgr->activate();
    PortableServer::ObjectId_var id = root->activate_object(&servant);
    Object_var ref = root->id_to_reference(id.in());
    IT_OutStream out;
    ref->_it_marshal(out);
    IT_InStream in(out.data(), out.size(), IT_native_little_endian);
    IT_IIOPProfile p;
    ASSERT_TRUE(IT_IOR::read(in).iiop(p));
    kKey = p.object_key;
    port = orb->it_listen_port();
  }
  void TearDown() override {
    for (int fd : fds) ::close(fd);
    root = nullptr;
    mgr = nullptr;
    if (!CORBA::is_nil(orb.in())) orb->destroy();
  }
  ORB::Impl& impl() { return orb->it_impl(); }

  int open() {
    int s = connect_loopback(port);
    EXPECT_GE(s, 0);
    fds.push_back(s);
    pump();
    return s;
  }
  // Lets the broker take whatever has arrived.
  void pump() {
    for (int i = 0; i < 5; ++i) {
      if (orb->work_pending()) orb->perform_work();
    }
  }
  // What the broker sent on fd until it closed it or `ms` passed; `closed` says which.
  Bytes drain(int fd, bool& closed, int ms = 2000) {
    Bytes got;
    closed = false;
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
      pump();
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 5) <= 0) continue;
      Octet buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) {
        closed = true;
        break;
      }
      got.insert(got.end(), buf, buf + n);
    }
    return got;
  }
  std::size_t held() {
    std::size_t total = 0;
    for (auto& c : impl().conns) total += c->unfinished_octets();
    return total;
  }
  std::size_t incoming() {
    std::size_t n = 0;
    for (auto& c : impl().conns) n += !c->outgoing && !c->closed;
    return n;
  }

  ORB_var orb;
  PortableServer::POA_var root;
  PortableServer::POAManager_var mgr;
  Recorder servant;
  UShort port = 0;
  std::vector<int> fds;
};

bool is_message(const Bytes& b, Octet minor, Octet type) {
  return b.size() >= 12 && std::memcmp(b.data(), "GIOP", 4) == 0 && b[4] == 1 && b[5] == minor && b[7] == type;
}

// ---- unfinished input ---------------------------------------------------------------

TEST_F(InProcess, UnfinishedFragmentsPastTheLimitsAreRefused) {
  impl().limits.max_message = 64 << 10;
  const Bytes kilobytes(8 << 10, 'x');
  struct Case {
    const char* name;
    std::function<std::vector<Bytes>()> messages;
  };
  const Case cases[] = {
      {"five unfinished requests on one connection",
       [&] {
         std::vector<Bytes> v;
         for (ULong id = 1; id <= 5; ++id) v.push_back(request12(id, "twice", {}, {1, 0, 0, 0}, 1 | 2));
         return v;
       }},
      {"one request grown past the largest message",
       [&] {
         std::vector<Bytes> v{request12(1, "twice", {}, {1, 0, 0, 0}, 1 | 2)};
         for (int i = 0; i < 9; ++i) v.push_back(Msg(2, 7, 1 | 2).u32(1).raw(kilobytes).done());
         return v;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = open();
    std::size_t most = 0;
    for (const Bytes& m : c.messages()) {
      Peer::send_all(fd, m);
      pump();
      most = std::max(most, held());
    }
    bool closed = false;
    Bytes got = drain(fd, closed);
    EXPECT_TRUE(is_message(got, 2, IT_MessageError));
    EXPECT_TRUE(closed);
    EXPECT_LE(most, (64u << 10) + 12);
    EXPECT_EQ(held(), 0u);
  }
  // A stray fragment costs nothing and the connection keeps serving.
  int fd = open();
  Peer::send_all(fd, Msg(2, 7, 1).u32(99).raw(kilobytes).done());
  Peer::send_all(fd, request12(7, "twice", {}, {21, 0, 0, 0}));
  bool closed = false;
  Bytes got = drain(fd, closed, 300);
  EXPECT_FALSE(closed);
  ASSERT_TRUE(is_message(got, 2, IT_Reply));
  EXPECT_EQ(got.back(), 0);  // 42 little-endian ends in zeros
  EXPECT_EQ(got[got.size() - 4], 42);
  EXPECT_EQ(held(), 0u);
}

// A fragment claiming to continue a request of another version costs the peer its
// connection at once, with MessageError in the fragment's version; the request it claimed
// to finish never runs.
TEST_F(InProcess, AFragmentInAnotherVersionIsRefused) {
  Msg first11(1, 0, 1 | 2);
  first11.u32(0).u32(5).raw(std::string("\x01\0\0\0", 4)).u32(ULong(kKey.size())).raw(kKey).str("note").u32(0);
  struct Case {
    const char* name;
    Octet minor;  // of the fragment
    std::vector<Bytes> messages;
  };
  const Case cases[] = {
      {"GIOP 1.1 fragment after the start of a 1.2 request", 1,
       {request12(5, "note", {}, {}, 1 | 2), Msg(1, 7, 1).u32(3).done()}},
      {"GIOP 1.0 fragment after the start of a 1.2 request", 0,
       {request12(5, "note", {}, {}, 1 | 2), Msg(0, 7, 1).u32(3).done()}},
      {"GIOP 1.2 fragment naming a 1.1 request", 2, {first11.done(), Msg(2, 7, 1).u32(5).u32(3).done()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = open();
    for (const Bytes& m : c.messages) Peer::send_all(fd, m);
    bool closed = false;
    Bytes got = drain(fd, closed);
    EXPECT_TRUE(is_message(got, c.minor, IT_MessageError));
    EXPECT_TRUE(closed);
    EXPECT_EQ(held(), 0u);
  }
  pump();
  EXPECT_TRUE(servant.notes.empty());
}

TEST_F(InProcess, AllIncomingConnectionsTogetherHoldNoMoreThanTheirBudget) {
  impl().limits.max_message = 64 << 10;
  impl().limits.max_unfinished_input = 160 << 10;
  impl().limits.allocator_margin = 0;
  // Three connections each with part of a message; together they pass the budget, and
  // the one holding most is dropped.
  const std::size_t parts[] = {60 << 10, 55 << 10, 50 << 10};
  std::vector<int> conns;
  for (std::size_t part : parts) {
    int fd = open();
    Bytes header = {'G', 'I', 'O', 'P', 1, 2, 1, 0};
    ULong size = 63 << 10;
    for (int i = 0; i < 4; ++i) header.push_back(Octet(size >> (8 * i)));
    Peer::send_all(fd, header);
    Peer::send_all(fd, Bytes(part, 0));
    pump();
    EXPECT_LE(held(), 160u << 10);
    conns.push_back(fd);
  }
  bool closed = false;
  Bytes got = drain(conns[0], closed, 500);
  EXPECT_TRUE(is_message(got, 2, IT_MessageError));
  EXPECT_TRUE(closed);
  for (int fd : {conns[1], conns[2]}) {
    drain(fd, closed, 100);
    EXPECT_FALSE(closed);
  }
  EXPECT_EQ(held(), (55u << 10) + (50u << 10) + 24);
}

// Requests already whole, waiting to be served, count against the budget too, and stay:
// unsolicited input that would take the process past it goes instead.
TEST_F(InProcess, RequestsWaitingToBeServedComeBeforeUnsolicitedInput) {
  impl().limits.max_message = 64 << 10;
  impl().limits.max_unfinished_input = 160 << 10;
  impl().limits.allocator_margin = 0;
  // The broker's own pump reads without serving, so that the requests wait.
  auto read_only = [&] { impl().pump(IT_Clock::now() + std::chrono::milliseconds(5)); };
  int a = connect_loopback(port);
  ASSERT_GE(a, 0);
  fds.push_back(a);
  for (ULong id : {1, 2}) Peer::send_all(a, request12(id, "note", {}, Bytes(60 << 10, 0)));
  auto end = Clock::now() + zptest::Scaled(std::chrono::seconds(5));
  while (impl().queue.size() < 2 && Clock::now() < end) read_only();
  ASSERT_EQ(impl().queue.size(), 2u);
  int b = connect_loopback(port);
  ASSERT_GE(b, 0);
  fds.push_back(b);
  Bytes header = {'G', 'I', 'O', 'P', 1, 2, 1, 0};
  ULong size = 63 << 10;
  for (int i = 0; i < 4; ++i) header.push_back(Octet(size >> (8 * i)));
  Peer::send_all(b, header);
  Peer::send_all(b, Bytes(50 << 10, 0));
  Bytes got;
  bool closed = false;
  end = Clock::now() + zptest::Scaled(std::chrono::seconds(3));
  while (!closed && Clock::now() < end) {
    read_only();
    Octet buf[256];
    ssize_t n = ::recv(b, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) got.insert(got.end(), buf, buf + n);
    closed = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }
  EXPECT_TRUE(closed);
  EXPECT_TRUE(is_message(got, 2, IT_MessageError));
  EXPECT_EQ(impl().queue.size(), 2u);
  pump();
  EXPECT_EQ(servant.notes.size(), 2u);
}

TEST_F(InProcess, AMessageThatStopsComingIsDropped) {
  impl().limits.unfinished_stall = std::chrono::milliseconds(200);
  int fd = open();
  Peer::send_all(fd, Bytes{'G', 'I', 'O'});
  pump();
  EXPECT_EQ(held(), 3u);
  bool closed = false;
  drain(fd, closed, 2000);
  EXPECT_TRUE(closed);
  EXPECT_EQ(held(), 0u);
}

TEST_F(InProcess, AMessageTrickledOctetByOctetIsDropped) {
  // One octet every 50 ms, never a gap long enough to count as a stall, but far below the
  // pace a sender that means it keeps.
  impl().limits.unfinished_stall = std::chrono::milliseconds(300);
  int fd = open();
  const Bytes m = request12(1, "twice", {}, {1, 0, 0, 0});
  auto t0 = Clock::now();
  bool closed = false;
  for (std::size_t i = 0; i < m.size() && !closed; ++i) {
    (void)::send(fd, &m[i], 1, MSG_NOSIGNAL);
    drain(fd, closed, 50);
  }
  EXPECT_TRUE(closed);
  EXPECT_LT(Clock::now() - t0, zptest::Scaled(std::chrono::milliseconds(1500)));
}

TEST_F(InProcess, MessagesSplitAcrossReadsComeOutWhole) {
  // A message whose end shares a read with the start of the next must come out whole and
  // the next one too, whatever its size: small ones live on the heap, large ones in a
  // mapping of their own, and fragments are joined to the message they continue.
  // A large message's rest is received straight into its buffer, up to its end and no
  // further: the pieces of odd sizes cut its header, its body and the next message anywhere.
  const std::vector<std::size_t> even{70001}, odd{5, 7, 1, 65537, 3, 131071, 12, 40000};
  struct Case {
    const char* name;
    std::size_t text;      // octets of the string echoed
    std::size_t fragment;  // octets of body per fragment (0: the message whole)
    const std::vector<std::size_t>& pieces;  // sizes of the sends, in turn
  };
  const Case cases[] = {
      {"small", 40000, 0, even},
      {"large", 3u << 20, 0, even},
      {"large, in fragments", 3u << 20, 200000, even},
      {"about the mapping size, odd pieces", IT_kMapFrom - 60, 0, odd},
      {"large, odd pieces", (1u << 20) + 3, 0, odd},
      {"large, in fragments, odd pieces", (1u << 20) + 3, 100001, odd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text(c.text, ' ');
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = char('a' + (i * 7 + (i >> 12)) % 26);
    Bytes first = request12(1, "echo_string", {}, string_body(text));
    Bytes all;
    if (!c.fragment) {
      all = first;
    } else {
      // The request's header and the first part of its body, then the rest as fragments.
      const std::size_t head = first.size() - string_body(text).size();
      auto piece = [&](std::size_t from, std::size_t to) {
        return Bytes(first.begin() + std::ptrdiff_t(from), first.begin() + std::ptrdiff_t(to));
      };
      std::size_t at = head + c.fragment;  // what is not sent yet
      Msg m(2, 0, 1 | 2);
      all = m.raw(piece(12, at)).done();
      while (at < first.size()) {
        std::size_t part = std::min(c.fragment, first.size() - at);
        bool more = at + part < first.size();
        Bytes b = Msg(2, 7, Octet(1 | (more ? 2 : 0))).u32(1).raw(piece(at, at + part)).done();
        all.insert(all.end(), b.begin(), b.end());
        at += part;
      }
    }
    Bytes second = request12(2, "twice", {}, {21, 0, 0, 0});
    all.insert(all.end(), second.begin(), second.end());

    int fd = open();
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
    // Sent in uneven pieces, read back until both replies are in.
    std::size_t sent = 0, turn = 0;
    Bytes got;
    auto whole_replies = [&] {
      std::size_t n = 0, at = 0;
      while (got.size() - at >= 12) {
        ULong size;
        std::memcpy(&size, &got[at + 8], 4);
        if (got.size() - at < 12 + std::size_t(size)) break;
        at += 12 + size;
        ++n;
      }
      return n;
    };
    auto end = Clock::now() + std::chrono::seconds(20);
    while (whole_replies() < 2 && Clock::now() < end) {
      if (sent < all.size()) {
        const std::size_t piece = c.pieces[turn++ % c.pieces.size()];
        ssize_t n = ::send(fd, all.data() + sent, std::min(piece, all.size() - sent), MSG_NOSIGNAL);
        if (n > 0) sent += std::size_t(n);
      }
      pump();
      Octet buf[65536];
      ssize_t n;
      while ((n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) got.insert(got.end(), buf, buf + n);
    }
    ASSERT_EQ(whole_replies(), 2u);
    ASSERT_TRUE(is_message(got, 2, IT_Reply));
    IT_InStream in(got.data(), got.size(), true);
    in.skip(12);
    EXPECT_EQ(in.read_ulong(), 1u);  // request id
    EXPECT_EQ(in.read_ulong(), 0u);  // no exception
    in.read_ulong();
    in.align(8);
    String_var echoed = in.read_string();
    EXPECT_TRUE(echoed.in() == text);
    Bytes rest(got.begin() + std::ptrdiff_t(in.position()), got.end());
    ASSERT_TRUE(is_message(rest, 2, IT_Reply));
    EXPECT_EQ(rest[12], 2);                 // request id
    EXPECT_EQ(rest[rest.size() - 4], 42);   // 21 twice
    EXPECT_EQ(held(), 0u);
  }
}

TEST_F(InProcess, OnewaysBeyondTheQueuesBoundWaitAndAreNeverLost) {
  // The queue holds little, and nothing is served while the adapter holds: the peer must
  // be held back, not have its events dropped.
  impl().limits.max_queued_request_octets = 16 << 10;
  impl().limits.max_queued_per_connection = 8 << 10;
  mgr->hold_requests(false);
  int fd = open();
  int flags = fcntl(fd, F_GETFL, 0);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  Bytes all;
  for (Long i = 0; i < 2000; ++i) {
    Bytes m = request12(ULong(i + 1), "note", {}, {Octet(i), Octet(i >> 8), 0, 0}, 1);
    m[16] = 0;  // a oneway
    all.insert(all.end(), m.begin(), m.end());
  }
  std::size_t sent = 0;
  auto push = [&] {
    while (sent < all.size()) {
      ssize_t n = ::send(fd, all.data() + sent, all.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += std::size_t(n);
    }
  };
  for (int i = 0; i < 20; ++i) {
    push();
    pump();
    EXPECT_LE(impl().queue.cost(), (16u << 10) + (64u << 10) * (1 + IT_RequestQueue::kEntryCost / 12));
  }
  mgr->activate();
  auto end = Clock::now() + std::chrono::seconds(10);
  while (servant.notes.size() < 2000 && Clock::now() < end) {
    push();
    if (orb->work_pending()) orb->perform_work();
  }
  ASSERT_EQ(servant.notes.size(), 2000u);
  for (Long i = 0; i < 2000; ++i) EXPECT_EQ(servant.notes[std::size_t(i)], i) << i;
}

// ---- replies to readers of every pace --------------------------------------------------

// A reply left in the queue for its reader: kept for one that pauses for less than the
// stall bound or is kept waiting by us, dropped (reset) for one that takes nothing for the
// bound, or takes a little now and then, never pausing that long, far below the pace, or
// keeps the pace but would hold what it was given far longer than the drain bound.
TEST_F(InProcess, RepliesWaitForReadersThatPauseNotForThoseThatStop) {
  const auto stall = zptest::Scaled(std::chrono::milliseconds(200));
  constexpr std::size_t kReply = 512u << 10;
  struct Case {
    const char* name;
    // Octets the reader has taken, at most, by `t` (in stall bounds since its request).
    std::function<std::size_t(double t)> wants;
    bool away;   // the serving thread is away for two stall bounds once the reply is queued
    bool whole;  // the reader gets the whole reply, else the broker drops it
    // The pace asked for, octets per stall bound (256 KiB: eight times the trickle's, a
    // fraction of a reader's; 1: none to speak of), and the drain bound, in stall bounds.
    std::size_t pace = 256u << 10;
    double drain = 1000;
  };
  const std::size_t all = SIZE_MAX;
  const Case cases[] = {
      {"pauses for half the bound", [&](double t) { return t < 0.5 ? std::size_t(64) << 10 : all; }, false, true},
      {"reads while the server is away", [&](double) { return all; }, true, true},
      {"takes nothing", [&](double t) { return t < 2 ? 0 : all; }, false, false},
      {"trickles far below the pace", [&](double t) { return std::size_t(t * 8 + 1) * 4096; }, false, false},
      // No pace asked for: the reply takes four bounds, and at the pace the reader keeps
      // what it holds would not go within a quarter bound (it would within eight).
      {"takes steadily but would hold its reply past the drain bound",
       [&](double t) { return std::size_t(t * 128 + 16) << 10; }, false, false, 1, 0.25},
      {"drains within the bound at the same pace", [&](double t) { return std::size_t(t * 128 + 16) << 10; }, false,
       true, 1, 8},
  };
  impl().limits.output_stall = stall;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    impl().limits.output_pace = c.pace * 1000 / std::size_t(stall.count());
    impl().limits.output_drain =
        std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(c.drain * double(stall.count())));
    int fd = connect_loopback(port, 16 << 10);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    pump();
    // Our side's buffer small too, so that what the reader takes shows at once as room.
    for (auto& conn : impl().conns) {
      int small = 16 << 10;
      if (!conn->outgoing && !conn->closed) setsockopt(conn->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    }
    Bytes size(4);
    for (int i = 0; i < 4; ++i) size[std::size_t(i)] = Octet(kReply >> (8 * i));
    Peer::send_all(fd, request12(1, "big", {}, size));
    if (c.away) {
      const ULong ms = ULong(2 * stall.count());
      Bytes arg(4);
      for (int i = 0; i < 4; ++i) arg[std::size_t(i)] = Octet(ms >> (8 * i));
      Peer::send_all(fd, request12(2, "away", {}, arg));
    }
    // The reply's headers and length, its octets, and the empty reply to "away".
    const std::size_t expected = 12 + 12 + 4 + kReply + (c.away ? 24 : 0);
    // The reader on a thread of its own, the broker pumped here (and away with it).
    const auto t0 = Clock::now();
    std::size_t got = 0;
    bool closed = false;
    std::atomic<bool> done{false};
    std::thread reader([&] {
      std::vector<Octet> buf(64 << 10);
      while (got < expected && Clock::now() - t0 < 8 * stall) {
        const double t = std::chrono::duration<double>(Clock::now() - t0) / stall;
        const std::size_t want = std::min(c.wants(t), buf.size() + got);
        pollfd p{fd, POLLIN, 0};
        if (want <= got || ::poll(&p, 1, 1) <= 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          continue;
        }
        ssize_t n = ::recv(fd, buf.data(), want - got, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
          closed = true;
          break;
        }
        if (n > 0) got += std::size_t(n);
      }
      done = true;
    });
    while (!done) pump();
    reader.join();
    if (c.whole) {
      EXPECT_FALSE(closed);
      EXPECT_EQ(got, expected);
    } else {
      EXPECT_TRUE(closed) << got << " octets taken";
      EXPECT_LT(got, kReply);
    }
  }
}

// ---- who gets a connection ----------------------------------------------------------

TEST_F(InProcess, ANewcomerTakesTheSlotOfTheLongestSilent) {
  impl().limits.max_connections_per_peer = 3;
  // One that has spoken and two that never did.
  int spoke = open();
  Peer::send_all(spoke, request12(1, "twice", {}, {4, 0, 0, 0}));
  bool closed = false;
  drain(spoke, closed, 100);
  std::vector<int> silent = {open(), open()};
  int newcomer = open();
  // Taken at once, beyond the share, while the others are fresh...
  EXPECT_EQ(incoming(), 4u);
  Peer::send_all(newcomer, request12(1, "twice", {}, {4, 0, 0, 0}));
  Bytes got = drain(newcomer, closed, 100);
  EXPECT_TRUE(is_message(got, 2, IT_Reply));
  // ... and then the oldest of those that never spoke is told to go, in order.
  got = drain(silent[0], closed, 1000);
  EXPECT_TRUE(is_message(got, 0, IT_CloseConnection));
  EXPECT_TRUE(closed);
  EXPECT_EQ(incoming(), 3u);
  for (int fd : {spoke, silent[1], newcomer}) {
    drain(fd, closed, 100);
    EXPECT_FALSE(closed);
  }
}

TEST_F(InProcess, ConnectionsWithWorkInHandKeepTheirSlots) {
  impl().limits.max_connections_per_peer = 2;
  mgr->hold_requests(false);  // requests stay queued
  std::vector<int> busy;
  for (ULong i = 0; i < 2; ++i) {
    int fd = open();
    Peer::send_all(fd, request12(1, "twice", {}, {1, 0, 0, 0}));
    pump();
    busy.push_back(fd);
  }
  // Past the share, and the others cannot give up their slots: the newcomer goes.
  int newcomer = open();
  bool closed = false;
  drain(newcomer, closed, 1000);
  EXPECT_TRUE(closed);
  mgr->activate();
  for (int fd : busy) {
    Bytes got = drain(fd, closed, 300);
    EXPECT_TRUE(is_message(got, 2, IT_Reply));
  }
}

TEST_F(InProcess, ABurstBeyondWhatMayBeHeldWaitsInTheKernelQueue) {
  impl().limits.max_incoming_connections = 4;
  impl().limits.max_connections_per_peer = 4;
  impl().limits.max_incoming_held = 8;
  std::vector<int> burst;
  for (int i = 0; i < 12; ++i) burst.push_back(open());
  EXPECT_EQ(incoming(), 8u);  // the rest not yet accepted
  // Once they are no longer fresh, the table comes down to the cap, and those waiting
  // get their turn.
  bool closed = false;
  Bytes got = drain(burst[0], closed, 1000);
  EXPECT_TRUE(closed);
  EXPECT_LE(incoming(), 8u);
  int late = open();
  Peer::send_all(late, request12(1, "twice", {}, {4, 0, 0, 0}));
  got = drain(late, closed, 2000);
  EXPECT_TRUE(is_message(got, 2, IT_Reply));
}

TEST_F(InProcess, APeerFilterRefusesStrangersBeforeTheyHoldASlot) {
  std::vector<std::string> asked;
  orb->it_set_peer_filter([&](const char* host) {
    asked.push_back(host);
    return false;
  });
  int fd = open();
  bool closed = false;
  drain(fd, closed, 300);
  EXPECT_TRUE(closed);
  EXPECT_EQ(incoming(), 0u);
  EXPECT_EQ(asked, (std::vector<std::string>{"127.0.0.1"}));
}

// ---- what the broker says, in which version -----------------------------------------

TEST_F(InProcess, MessageErrorForAnUnsupportedVersionIsMarkedWithOurHighest) {
  for (Octet minor : {Octet(3), Octet(9)}) {
    int fd = open();
    Peer::send_all(fd, Bytes{'G', 'I', 'O', 'P', 1, minor, 1, 0, 0, 0, 0, 0});
    bool closed = false;
    Bytes got = drain(fd, closed);
    EXPECT_TRUE(is_message(got, 2, IT_MessageError)) << int(minor);
    EXPECT_TRUE(closed);
  }
}

TEST_F(InProcess, CloseConnectionSpeaksEachConnectionsVersion) {
  std::vector<int> by_minor;
  for (Octet minor : {Octet(0), Octet(1), Octet(2)}) {
    int fd = open();
    Msg m(minor, 0);
    if (minor < 2) {
      m.u32(0).u32(1).raw(minor == 1 ? std::string("\x01\0\0\0", 4) : std::string("\x01", 1));
      m.u32(ULong(kKey.size())).raw(kKey).str("twice").u32(0).u32(5);
    } else {
      m.u32(1).raw(std::string("\x03\0\0\0", 4)).u16(0).u32(ULong(kKey.size())).raw(kKey).str("twice").u32(0);
      m.align(8).u32(5);
    }
    Peer::send_all(fd, m.done());
    bool closed = false;
    Bytes got = drain(fd, closed, 300);
    ASSERT_TRUE(is_message(got, minor, IT_Reply)) << int(minor);
    by_minor.push_back(fd);
  }
  orb->destroy();
  orb = ORB::_nil();
  for (Octet minor : {Octet(0), Octet(1), Octet(2)}) {
    int fd = by_minor[minor];
    Octet buf[64];
    pollfd p{fd, POLLIN, 0};
    ASSERT_GT(::poll(&p, 1, 1000), 0);
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GE(n, 12);
    EXPECT_TRUE(is_message(Bytes(buf, buf + n), minor, IT_CloseConnection)) << int(minor);
  }
}

// ---- strings in the caller's code set -----------------------------------------------

TEST_F(InProcess, StringsArriveInTheCodeSetTheCallerNamed) {
  struct Case {
    const char* name;
    Bytes request;
    std::string wire;  // the string in the reply
  };
  const std::string latin1 = "\xe9t\xe9", utf8 = "\xc3\xa9t\xc3\xa9";
  const Case cases[] = {
      {"ISO 8859-1 named", request12(1, "echo_string", codesets_context(0x00010001), string_body(latin1)), latin1},
      {"UTF-8 named", request12(1, "echo_string", codesets_context(0x05010001), string_body(utf8)), utf8},
      {"nothing named", request12(1, "echo_string", {}, string_body(latin1)), latin1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    servant.got.clear();
    int fd = open();
    Peer::send_all(fd, c.request);
    bool closed = false;
    Bytes got = drain(fd, closed, 300);
    EXPECT_EQ(servant.got, utf8);
    ASSERT_TRUE(is_message(got, 2, IT_Reply));
    Bytes want = string_body(c.wire);
    ASSERT_GE(got.size(), want.size());
    EXPECT_EQ(Bytes(got.end() - long(want.size()), got.end()), want);
  }
}

// ---- against a server process -------------------------------------------------------

class HostileClients : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(server.ior().rfind("IOR:", 0), 0u);
    IT_IIOPProfile p;
    ASSERT_TRUE(IT_IOR::from_string(server.ior().c_str()).iiop(p));
    port = p.address.port;
    int argc = 1;
    char arg0[] = "client";
    char* argv[] = {arg0, nullptr};
    orb = ORB_init(argc, argv, "hostile-clients");
    echo = orb->string_to_object(server.ior().c_str());
  }
  void TearDown() override {
    struct Empty final : IT_InvokeBody {
      void write_request(IT_OutStream&) override {}
      void read_reply(IT_InStream&) override {}
    } stop;
    try {
      echo->_it_invoke("stop", true, stop);
    } catch (const SystemException&) {
    }
    echo = Object::_nil();
    orb->destroy();
  }
  int open_raw() { return connect_loopback(port); }
  // Calls twice() every 50 ms while `busy` holds and returns the slowest call.
  Clock::duration slowest_call_while(const std::function<bool()>& busy, int& calls) {
    Clock::duration slowest{};
    calls = 0;
    while (busy()) {
      auto t0 = Clock::now();
      LongCall t(calls);
      echo->_it_invoke("twice", true, t);
      EXPECT_EQ(t.out, calls * 2);
      slowest = std::max(slowest, Clock::now() - t0);
      ++calls;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return slowest;
  }

  // A peer that takes nothing is dropped after a second here, not the broker's 30 s.
  ServerProcess server{[](ORB_ptr o) { o->it_impl().limits.output_stall = std::chrono::seconds(1); }};
  UShort port = 0;
  ORB_var orb;
  Object_var echo;
};

TEST_F(HostileClients, IdleAndTricklingFloodNeverLocksAGoodClientOut) {
  // Hundreds of connections that say nothing or one octet a second, reopened as soon as
  // the server drops them, for longer than an unfinished message may last.
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    std::vector<int> idle, trickle;
    auto refill = [&](std::vector<int>& v, std::size_t n) {
      while (v.size() < n) {
        int fd = open_raw();
        if (fd < 0) return;
        fcntl(fd, F_SETFL, O_NONBLOCK);
        v.push_back(fd);
      }
    };
    auto reap = [](std::vector<int>& v) {
      std::erase_if(v, [](int fd) {
        Octet buf[64];
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) || n > 0) {
          ::close(fd);  // told to go (CloseConnection) or dropped
          return true;
        }
        return false;
      });
    };
    const Bytes header = {'G', 'I', 'O', 'P', 1, 2, 1, 0, 0, 0, 1, 0};
    std::size_t step = 0;
    auto next_second = Clock::now();
    while (!stop) {
      refill(idle, 200);
      refill(trickle, 100);
      if (Clock::now() >= next_second) {
        for (int fd : trickle) (void)::send(fd, &header[step % header.size()], 1, MSG_NOSIGNAL);
        ++step;
        next_second += std::chrono::seconds(1);
      }
      reap(idle);
      reap(trickle);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (int fd : idle) ::close(fd);
    for (int fd : trickle) ::close(fd);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto end = Clock::now() + std::chrono::seconds(7);
  int calls = 0;
  Clock::duration slowest{};
  try {
    slowest = slowest_call_while([&] { return Clock::now() < end; }, calls);
  } catch (const SystemException& e) {
    ADD_FAILURE() << "call " << calls << " failed: " << e;
  }
  stop = true;
  flood.join();
  // (A build zptest::TimeScale() times slower makes that many times fewer calls in the window.)
  EXPECT_GT(calls, 50 / zptest::TimeScale());
  EXPECT_LT(slowest, zptest::Scaled(std::chrono::seconds(2)));
  std::printf("good client under the flood: %d calls, slowest %.1f ms\n", calls,
              std::chrono::duration<double, std::milli>(slowest).count());
}

TEST_F(HostileClients, AClientThatNeverReadsDelaysNoOneAndIsDropped) {
  int hog = open_raw();
  ASSERT_GE(hog, 0);
  int small = 4096;
  setsockopt(hog, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  IT_IIOPProfile p;
  ASSERT_TRUE(IT_IOR::from_string(server.ior().c_str()).iiop(p));
  // Twenty requests for a megabyte each, pipelined, and never a read.
  for (ULong id = 1; id <= 20; ++id) {
    Msg m(2, 0);
    m.u32(id).raw(std::string("\x03\0\0\0", 4)).u16(0).u32(ULong(p.object_key.size())).raw(p.object_key);
    m.str("big").u32(0).align(8).u32(1 << 20);
    Peer::send_all(hog, m.done());
  }
  int calls = 0;
  const auto end = Clock::now() + std::chrono::seconds(3);
  Clock::duration slowest = slowest_call_while([&] { return Clock::now() < end; }, calls);
  // (It used to wait 30 s for each reply the hog left unread.)
  EXPECT_LT(slowest, zptest::Scaled(std::chrono::milliseconds(1500)));
  // By now the server has given up on the hog: reading shows the end of the stream.
  timeval tv{2, 0};
  setsockopt(hog, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::vector<Octet> buf(1 << 16);
  bool ended = false;
  std::size_t total = 0;
  for (;;) {
    ssize_t n = ::recv(hog, buf.data(), buf.size(), 0);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) {
      ended = true;
      break;
    }
    if (n < 0) break;  // still open: the receive timed out
    total += std::size_t(n);
  }
  EXPECT_TRUE(ended);
  EXPECT_LT(total, std::size_t(20) << 20);
  ::close(hog);
}

}  // namespace
