// Fuzz target: the serving side's connection state, driven from one input as a script of
// several clients opening, writing (whole messages, fragments, stray octets), reading or
// not, and closing, with the broker pumped in between. The limits are lowered so that the
// edges (the connection cap and what may be held beyond it, the per-peer share, unfinished
// fragments, the budget of unfinished octets, queued requests, replies that queue) are
// reached within a few steps; after every step the broker must hold no more than they
// allow.
#include "CORBA.h"
#include "ior.h"
#include "orb_impl.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace CORBA;

namespace {

// Reads the input as a list of steps for up to eight loopback clients of one ORB, which is pumped
// on this same thread. After a step, pump() lets the broker work and check() compares its
// connections and request queue with the lowered limits, aborting on an excess. world() builds the
// ORB once for the whole process, so the end of an input has to close the clients, reactivate the
// manager and drain what is left before the next one starts.
constexpr int kClients = 8;

struct Servant : PortableServer::ServantBase {
  const char* _it_primary_interface() const override { return "IDL:Fuzz:1.0"; }
  bool _dispatch(const char* op, IT_ServerRequest& r) override {
    std::string o = op;
    if (o == "twice") {
      r.reply().write_long(r.arguments().read_long() * 2);
      return true;
    }
    if (o == "str") {
      String_var s = r.arguments().read_string();
      r.reply().write_string(s);
      return true;
    }
    // 24576 octets, against a max_queued_output of 16384.
    if (o == "big") {
      // A reply larger than the output a peer may leave unread.
      std::vector<Octet> v(24 << 10, 7);
      r.reply().write_ulong(ULong(v.size()));
      r.reply().write_octet_array(v.data(), ULong(v.size()));
      return true;
    }
    return false;
  }
};

struct World {
  ORB_var orb;
  Servant servant;
  PortableServer::POA_var root;
  PortableServer::POAManager_var manager;
  std::vector<Octet> key;
  UShort port = 0;

  // Lowers the limits before the manager is activated and before a client can connect. Port 0 asks
  // the system for a free port, which is read back at the end for connect_client().
  World() {
    int argc = 3;
    char a0[] = "fuzz", a1[] = "-ORBListenEndpoint", a2[] = "127.0.0.1:0";
    char* argv[] = {a0, a1, a2, nullptr};
    orb = ORB_init(argc, argv, "fuzz-conns");
    IT_ConnectionLimits& l = orb->it_impl().limits;
    l.max_message = 4096;
    l.max_unfinished_messages = 3;
    l.max_unfinished_input = 8192;
    l.max_incoming_connections = 6;
    l.max_connections_per_peer = 4;
    l.max_incoming_held = 8;
    l.fresh_grace = std::chrono::milliseconds(2);
    l.unfinished_stall = std::chrono::milliseconds(5);
    l.unfinished_pace = 1024;
    l.max_queued_per_connection = 4 << 10;
    l.max_queued_request_octets = 16 << 10;
    l.max_queued_output = 16 << 10;
    // Like unfinished_stall, shorter than the 6 ms that step 8 sleeps, so one such step outlasts
    // both.
    l.output_stall = std::chrono::milliseconds(5);
    Object_var r = orb->resolve_initial_references("RootPOA");
    root = PortableServer::POA::_narrow(r);
    manager = root->the_POAManager();
    manager->activate();
    PortableServer::ObjectId_var id = root->activate_object(&servant);
    Object_var ref = root->id_to_reference(id.in());
    // The object key is found by marshalling the reference and reading it back as an IOR; canned()
    // needs it to address the servant.
    IT_OutStream out;
    ref->_it_marshal(out);
    IT_InStream in(out.data(), out.size(), IT_native_little_endian);
    IT_IIOPProfile p;
    if (IT_IOR::read(in).iiop(p)) key = p.object_key;
    port = orb->it_listen_port();
  }
};

World& world() {
  static World w;
  return w;
}

// Aborts so that the fuzzer keeps the input that led here.
[[noreturn]] void broken(const char* what, std::size_t got, std::size_t allowed) {
  std::fprintf(stderr, "broker holds too much: %s is %zu, at most %zu\n", what, got, allowed);
  std::abort();
}

// Looks at the broker's own tables between pumps. Outgoing connections are left out of the sums,
// and closed ones must have let go of their input and output. The allowance for the queue goes
// past its limit by one 64 KiB read, counting kEntryCost for each 12-octet message that could fit
// in it.
void check(World& w) {
  ORB::Impl& impl = w.orb->it_impl();
  const IT_ConnectionLimits& l = impl.limits;
  std::size_t incoming = 0, unfinished = 0;
  for (auto& c : impl.conns) {
    if (c->outgoing || c->closed) {
      if (c->closed && (c->unfinished_octets() || c->outq_octets)) broken("what a closed connection keeps", 1, 0);
      continue;
    }
    ++incoming;
    unfinished += c->unfinished_octets();
    // The 12 is the GIOP header, which comes on top of the message's own limit: 4108 octets here.
    if (c->unfinished_octets() > l.max_message + 12) broken("unfinished octets of a connection", c->unfinished_octets(), l.max_message + 12);
    if (c->unfinished_messages() > l.max_unfinished_messages)
      broken("unfinished messages of a connection", c->unfinished_messages(), l.max_unfinished_messages);
    if (c->outq_octets > l.max_queued_output) broken("queued output", c->outq_octets, l.max_queued_output);
  }
  if (incoming > l.max_incoming_held) broken("incoming connections", incoming, l.max_incoming_held);
  if (unfinished > l.max_unfinished_input) broken("unfinished octets in all", unfinished, l.max_unfinished_input);
  // The pump stops reading at the bound, so it is passed by one read at the most.
  if (impl.queue.cost() > l.max_queued_request_octets + (64 << 10) * (1 + IT_RequestQueue::kEntryCost / 12))
    broken("queued requests", impl.queue.cost(), l.max_queued_request_octets);
}

// Canned messages that reach deep states in one step (GIOP 1.2 unless said).
std::vector<Octet> canned(World& w, std::uint8_t which, std::uint8_t arg) {
  IT_OutStream s;
  auto request_header = [&](Octet minor, const char* op, bool more) {
    IT_begin_message(s, minor, IT_Request, more);
    // GIOP 1.0 and 1.1 start with the service contexts and end with the principal, both empty
    // here; 1.2 starts with the request id and has its contexts after the operation. In each
    // layout arg is the request id.
    if (minor < 2) {
      s.write_ulong(0);
      s.write_ulong(arg);
      s.write_boolean(true);
      if (minor == 1) s.write_raw("\0\0\0", 3);
      s.write_ulong(ULong(w.key.size()));
      s.write_raw(w.key.data(), w.key.size());
      s.write_string(op);
      s.write_ulong(0);
    } else {
      s.write_ulong(arg);
      s.write_octet(3);
      s.write_raw("\0\0\0", 3);
      s.write_short(0);
      s.write_ulong(ULong(w.key.size()));
      s.write_raw(w.key.data(), w.key.size());
      s.write_string(op);
      s.write_ulong(0);
      // A GIOP 1.2 body starts on a multiple of 8, so the argument written next must not follow
      // the header directly.
      s.align(8);
    }
  };
  switch (which % 8) {
    case 0:
      request_header(2, "twice", false);
      s.write_long(arg);
      break;
    // Only the opening of a fragmented request; it stays unfinished until a last fragment with the
    // same id arrives.
    case 1:
      request_header(2, "twice", true);
      break;
    // The low bit of arg says whether more follows and the rest is the request id: after case 1
    // with arg 3, arg 7 continues that request and arg 6 ends it. Seven of these carry 4200
    // octets, more than a connection may hold unfinished.
    case 2:
      IT_begin_message(s, 2, IT_Fragment, (arg & 1) != 0);
      s.write_ulong(arg >> 1);
      for (int i = 0; i < 600; ++i) s.write_octet(Octet(i));
      break;
    case 3:
      request_header(2, "big", false);
      break;
    case 4:
      request_header(1, "twice", true);
      break;
    // GIOP 1.1 fragments carry no request id, so this can only continue what case 4 began on the
    // same connection.
    case 5:
      IT_begin_message(s, 1, IT_Fragment, (arg & 1) != 0);
      for (int i = 0; i < 600; ++i) s.write_octet(Octet(i));
      break;
    case 6:
      request_header(2, "str", false);
      s.write_string("\xe9t\xe9");
      break;
    // Keeps 6 of the header's 12 octets, so whatever this client sends next is taken as the rest
    // of the header.
    default:
      request_header(0, "twice", false);
      s.write_long(arg);
      IT_finish_message(s);
      return std::vector<Octet>(s.data(), s.data() + 6);  // a header cut short
  }
  IT_finish_message(s);
  return std::vector<Octet>(s.data(), s.data() + s.size());
}

// The receive buffer is made small before connecting, so that a client that does not read soon
// makes replies queue in the broker. The socket does not block, since the broker runs on this
// thread and could not answer a waiting client.
int connect_client(World& w) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  int small = 2048;
  setsockopt(s, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(w.port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  return s;
}

// Asks work_pending() first, so that perform_work() is not entered with nothing to do.
void pump(World& w, int times) {
  for (int i = 0; i < times; ++i)
    if (w.orb->work_pending()) w.orb->perform_work();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  World& w = world();
  int fds[kClients];
  std::fill(std::begin(fds), std::end(fds), -1);
  std::size_t i = 0;
  // Past the end it yields 0, so a step cut short still gets its arguments.
  auto next = [&]() -> std::uint8_t { return i < size ? data[i++] : 0; };
  while (i < size) {
    std::uint8_t b = next();
    // The low four bits are the step and the high four the client: 0x23 and 0xA3 both mean step 3
    // for client 2.
    int& fd = fds[(b >> 4) % kClients];
    switch (b & 0x0F) {
      case 0:
        if (fd < 0) fd = connect_client(w);
        break;
      case 1:
        if (fd >= 0) ::close(fd);
        fd = -1;
        break;
      case 2: {
        std::size_t n = std::min<std::size_t>(next() + 1u, size - i);
        if (fd >= 0) (void)::send(fd, data + i, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        i += n;
        break;
      }
      case 3: {
        std::uint8_t which = next(), arg = next();
        std::vector<Octet> m = canned(w, which, arg);
        if (fd >= 0) (void)::send(fd, m.data(), m.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        break;
      }
      case 4:
        pump(w, next() % 4 + 1);
        break;
      // Closes only the sending half: the broker sees the end of the stream while replies can
      // still be read.
      case 5:
        if (fd >= 0) ::shutdown(fd, SHUT_WR);
        break;
      case 6:
        // Switches between holding and active; requests that arrive while holding pile up towards
        // the queue's limit.
        if (w.manager->get_state() == PortableServer::POAManager::HOLDING)
          w.manager->activate();
        else
          w.manager->hold_requests(false);
        break;
      case 7:
        if (fd >= 0) {
          char buf[4096];
          (void)::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        }
        break;
      case 8:
        // Long enough for the lowered stall limits to run out.
        std::this_thread::sleep_for(std::chrono::milliseconds(6));
        pump(w, 1);
        break;
      default:
        break;
    }
    pump(w, 1);
    check(w);
  }
  for (int& fd : fds)
    if (fd >= 0) ::close(fd);
  // The input may have left the manager holding, and then queued requests would not drain.
  w.manager->activate();
  // Start the next input from an empty table.
  for (int k = 0; k < 200; ++k) {
    pump(w, 1);
    bool any = false;
    for (auto& c : w.orb->it_impl().conns) any |= !c->outgoing && !c->closed;
    if (!any && w.orb->it_impl().queue.empty()) break;
  }
  check(w);
  return 0;
}
