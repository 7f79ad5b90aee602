// Fuzz target: octets from a peer, both as replies to our calls and as requests to our
// servant. The first octet chooses the side. Everything runs on this thread: the octets
// are written to a loopback socket before the ORB reads them.
//
// The reply side may forward our call anywhere the input names, so it runs only inside a
// network namespace of its own, where loopback is the only network there is.
//
// Every input runs in full or the target stops with a message: an input whose octets never
// reached the broker would be coverage silently lost.
#include "CORBA.h"
#include "orb_impl.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace CORBA;

namespace {

struct Servant : PortableServer::ServantBase {
  const char* _it_primary_interface() const override { return "IDL:Fuzz:1.0"; }
  bool _dispatch(const char* op, IT_ServerRequest& r) override {
    if (std::string(op) == "any") {
      Any a;
      r.arguments().read_any(a);
      r.reply().write_any(a);
      return true;
    }
    if (std::string(op) == "obj") {
      Object_var o = r.arguments().read_Object();
      r.reply().write_Object(o);
      return true;
    }
    if (std::string(op) == "str") {
      String_var s = r.arguments().read_string();
      r.reply().write_string(s);
      return true;
    }
    return false;
  }
};

struct Body final : IT_InvokeBody {
  Any result;
  void write_request(IT_OutStream& out) override { out.write_long(1); }
  void read_reply(IT_InStream& in) override { in.read_any(result); }
};

// A network namespace with only loopback in it, up. False where this process may not
// make one (the reply side is then left out).
bool private_loopback() {
  if (unshare(CLONE_NEWNET) != 0) return false;
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) return false;
  ifreq ifr{};
  std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
  bool up = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  up = up && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  ::close(s);
  return up;
}

[[noreturn]] void harness_failure(const char* what) {
  std::fprintf(stderr, "fuzz_giop: %s: %s; stopping rather than skipping inputs\n", what, std::strerror(errno));
  std::abort();
}

// libFuzzer's time-out alarm interrupts a system call now and then; the helpers below
// carry on through that, so it costs no input either.

// Waits for fd to become ready for `events`, for at most 10 s.
bool wait_for(int fd, short events) {
  pollfd p{fd, events, 0};
  int r;
  do r = ::poll(&p, 1, 10000);
  while (r < 0 && errno == EINTR);
  if (r == 0) errno = ETIMEDOUT;
  return r == 1;
}

int connect_loopback(in_port_t port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) harness_failure("no socket for the request side");
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = port;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    // An interrupted connect goes on by itself.
    if (errno != EINTR || !wait_for(s, POLLOUT)) harness_failure("cannot connect to the broker's listener");
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      if (err) errno = err;
      harness_failure("cannot connect to the broker's listener");
    }
  }
  return s;
}

// The whole input, whatever interrupts the writing.
void send_input(int fd, const std::uint8_t* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::send(fd, data + done, size - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) harness_failure("cannot send the input");
    done += static_cast<std::size_t>(n);
  }
}

struct World {
  bool replies = false;
  // The port every reply-side listener takes (0 until the first is bound).
  in_port_t reply_port = 0;
  ORB_var orb;
  Servant servant;
  PortableServer::POA_var root;
  Object_var ref;

  World() {
    replies = private_loopback();
    if (!replies) std::fprintf(stderr, "fuzz_giop: no private network namespace; requests only\n");
    int argc = 3;
    char a0[] = "fuzz", a1[] = "-ORBListenEndpoint", a2[] = "127.0.0.1:0";
    char* argv[] = {a0, a1, a2, nullptr};
    orb = ORB_init(argc, argv, "fuzz");
    Object_var r = orb->resolve_initial_references("RootPOA");
    root = PortableServer::POA::_narrow(r);
    PortableServer::POAManager_var m = root->the_POAManager();
    m->activate();
    PortableServer::ObjectId_var id = root->activate_object(&servant);
    ref = root->id_to_reference(id.in());
  }
};

World& world() {
  static World w;
  return w;
}

// A fresh listener for one input, so that nothing of an earlier input is left on the way,
// on the port of the first one. Each input leaves a closed connection on its listener's
// port for the minute of TIME_WAIT; a new port per input used up the ephemeral ports
// within a minute. SO_REUSEADDR lets a listener take a port whose only other users wait
// there. Should the port be taken after all, any free one will do.
int reply_listener(World& w) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (l < 0) harness_failure("no socket for the reply side");
    int one = 1;
    setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = w.reply_port;
    socklen_t len = sizeof sa;
    if (::bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(l, 4) == 0 &&
        getsockname(l, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
      w.reply_port = sa.sin_port;
      return l;
    }
    ::close(l);
    w.reply_port = 0;
  }
  harness_failure("cannot listen for the reply side");
}

void as_reply(const std::uint8_t* data, std::size_t size) {
  World& w = world();
  if (!w.replies) return;
  int l = reply_listener(w);
  std::string url = "corbaloc:iiop:1.2@127.0.0.1:" + std::to_string(ntohs(w.reply_port)) + "/k";
  Object_var plain = w.orb->string_to_object(url.c_str());
  // A oneway opens the connection; the peer's octets are then waiting for the two-way
  // call, whose request id is 2 on that connection.
  Body first;
  try {
    plain->_it_invoke("hello", false, first);
  } catch (const SystemException&) {
    harness_failure("the broker did not connect to the reply side's listener");
  }
  int c = -1;
  while (c < 0 && wait_for(l, POLLIN)) {
    c = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0 && errno != EINTR) break;
  }
  if (c < 0) harness_failure("the reply side's listener took no connection");
  // Retries after a CloseConnection or a forward back here are refused at once.
  ::close(l);
  send_input(c, data, size);
  ::shutdown(c, SHUT_WR);
  // Bounded, since the input may name a forward to a peer that never answers. The octets
  // are all there before the call waits, so a few milliseconds are plenty.
  Any t;
  t <<= ULongLong(50000);  // 5 ms
  PolicyList pl;
  pl.length(1);
  pl[0] = w.orb->create_policy(RELATIVE_RT_TIMEOUT_POLICY_TYPE, t);
  Object_var obj = plain->_set_policy_overrides(pl, ADD_OVERRIDE);
  Body call;
  try {
    obj->_it_invoke("call", true, call);
  } catch (const SystemException&) {
  } catch (const UserException&) {
  }
  ::close(c);
  // The next input's listener has this port again: the broker must open a new connection
  // then, not reuse this one before it has read that the peer hung up.
  ORB::Impl& impl = w.orb->it_impl();
  for (auto& conn : impl.conns)
    if (conn->outgoing && !conn->closed) impl.close(*conn, nullptr);
}

void as_request(const std::uint8_t* data, std::size_t size) {
  World& w = world();
  int s = connect_loopback(htons(w.orb->it_listen_port()));
  send_input(s, data, size);
  ::shutdown(s, SHUT_WR);
  // Serve until the broker has taken everything and hung up (it sees our end of stream),
  // reading its answers as they come; bounded in case it keeps the connection.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
  char buf[4096];
  while (std::chrono::steady_clock::now() < end) {
    while (w.orb->work_pending()) w.orb->perform_work();
    pollfd p{s, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0 && ::recv(s, buf, sizeof buf, MSG_DONTWAIT) <= 0) break;
  }
  ::close(s);
  while (w.orb->work_pending()) w.orb->perform_work();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 65536) return 0;
  if (data[0] & 1) as_request(data + 1, size - 1);
  else as_reply(data + 1, size - 1);
  return 0;
}
