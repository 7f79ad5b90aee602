// The ORB: start-up options, initial references, connections, the GIOP message loop and
// the serving of incoming requests.
#include "orb_impl.h"

#include "corba/any.h"
#include "corba/string.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace CORBA {

namespace {

std::map<std::string, ORB_ptr>& orb_registry() {
  static std::map<std::string, ORB_ptr> r;
  return r;
}

int ms_until(IT_Clock::time_point deadline) {
  auto now = IT_Clock::now();
  if (deadline <= now) return 0;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
  return ms > 1000000 ? 1000000 : static_cast<int>(ms);
}

// How long after its last input a connection is reused without first looking for word
// that its peer closed it.
constexpr auto kFreshConnection = std::chrono::milliseconds(5);

void set_nonblocking(int fd) {
  int fl = fcntl(fd, F_GETFL, 0);
  fcntl(fd, F_SETFL, fl | O_NONBLOCK);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// The longest a blocking receive on an outgoing connection waits before its caller looks
// at the clock again.
constexpr int kBlockingReceiveMs = 1000;

// An outgoing connection, once connected, is a blocking socket with a receive time-out:
// a call that waits on it alone can then sleep in the receive itself, one system call
// instead of poll and receive. Every other send and receive on it says MSG_DONTWAIT.
void make_waitable(int fd) {
  int fl = fcntl(fd, F_GETFL, 0);
  if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) return;
  timeval tv{kBlockingReceiveMs / 1000, (kBlockingReceiveMs % 1000) * 1000};
  if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

std::string local_host_address() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "127.0.0.1";
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* res = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &res) != 0 || !res) return "127.0.0.1";
  char buf[INET_ADDRSTRLEN] = "127.0.0.1";
  for (addrinfo* a = res; a; a = a->ai_next) {
    auto* sin = reinterpret_cast<sockaddr_in*>(a->ai_addr);
    inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf);
    if (std::strncmp(buf, "127.", 4) != 0) break;
  }
  freeaddrinfo(res);
  return buf;
}

ULong read_ulong_at(const std::vector<Octet>& b, std::size_t pos, bool little) {
  ULong v;
  std::memcpy(&v, b.data() + pos, 4);
  return little == IT_native_little_endian ? v : IT_bswap(v);
}

void skip_service_contexts(IT_InStream& in) {
  ULong n = in.read_ulong();
  in.check_sequence_length(n, 8);
  for (ULong i = 0; i < n; ++i) {
    in.read_ulong();
    ULong len = in.read_ulong();
    in.skip(len);
  }
}

std::vector<Octet> read_key_from_target(IT_InStream& in) {
  Short disc = in.read_short();
  if (disc == 0) {
    ULong n = in.read_ulong();
    const Octet* p = in.read_raw(n);
    return std::vector<Octet>(p, p + n);
  }
  IT_IOR ior;
  if (disc == 1) {
    IT_TaggedData prof;
    prof.tag = in.read_ulong();
    ULong n = in.read_ulong();
    const Octet* p = in.read_raw(n);
    prof.data.assign(p, p + n);
    ior.profiles.push_back(prof);
  } else if (disc == 2) {
    in.read_ulong();
    ior = IT_IOR::read(in);
  } else {
    in.marshal_error();
  }
  IT_IIOPProfile p;
  if (!ior.iiop(p)) in.marshal_error();
  return p.object_key;
}

// Moves the options ORB_init takes to the end of argv, keeping both groups in order.
struct ScannedOptions {
  std::vector<std::pair<std::string, std::string>> initrefs;
  std::string default_initref;
  std::string listen;
  std::string orbid;
  bool have_default = false, have_listen = false, have_orbid = false;
};

ScannedOptions scan_options(int& argc, char** argv) {
  ScannedOptions o;
  if (!argv || argc <= 1) return o;
  std::vector<char*> kept, taken;
  kept.push_back(argv[0]);
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i] ? argv[i] : "";
    bool has_value = i + 1 < argc && argv[i + 1];
    if ((a == "-ORBInitRef" || a == "-ORBDefaultInitRef" || a == "-ORBListenEndpoint" || a == "-ORBid") &&
        has_value) {
      std::string v = argv[i + 1];
      if (a == "-ORBInitRef") {
        auto eq = v.find('=');
        if (eq == std::string::npos || eq == 0) throw BAD_PARAM(0, COMPLETED_NO);
        o.initrefs.emplace_back(v.substr(0, eq), v.substr(eq + 1));
      } else if (a == "-ORBDefaultInitRef") {
        o.default_initref = v;
        o.have_default = true;
      } else if (a == "-ORBListenEndpoint") {
        o.listen = v;
        o.have_listen = true;
      } else {
        o.orbid = v;
        o.have_orbid = true;
      }
      taken.push_back(argv[i]);
      taken.push_back(argv[i + 1]);
      ++i;
      continue;
    }
    kept.push_back(argv[i]);
  }
  int n = 0;
  for (char* p : kept) argv[n++] = p;
  for (char* p : taken) argv[n++] = p;
  argc = static_cast<int>(kept.size());
  return o;
}

void split_listen(const std::string& endpoint, std::string& host, UShort& port) {
  std::string s = endpoint;
  if (s.rfind("iiop://", 0) == 0) s = s.substr(7);
  auto colon = s.rfind(':');
  host = colon == std::string::npos ? s : s.substr(0, colon);
  port = 0;
  if (colon != std::string::npos && colon + 1 < s.size()) {
    char* end = nullptr;
    long v = std::strtol(s.c_str() + colon + 1, &end, 10);
    if (*end || v < 0 || v > 65535) throw BAD_PARAM(0, COMPLETED_NO);
    port = static_cast<UShort>(v);
  }
}

}  // namespace

// ---- messages -----------------------------------------------------------------------

void IT_begin_message(IT_OutStream& out, Octet minor, Octet type, bool more_fragments) {
  Octet* h = out.grab(12);
  h[0] = 'G'; h[1] = 'I'; h[2] = 'O'; h[3] = 'P';
  h[4] = 1;
  h[5] = minor;
  h[6] = static_cast<Octet>((IT_native_little_endian ? 1 : 0) | (more_fragments ? 2 : 0));
  h[7] = type;
  std::memset(h + 8, 0, 4);
}

void IT_finish_message(IT_OutStream& out) {
  out.patch_ulong(8, static_cast<ULong>(out.size() - 12));
}

// ---- ORB::Impl ----------------------------------------------------------------------

ORB::Impl::~Impl() {
  for (auto& c : conns)
    if (c->fd >= 0) ::close(c->fd);
  if (listen_fd >= 0) ::close(listen_fd);
}

void ORB::Impl::check_alive() const {
  if (destroyed) throw BAD_INV_ORDER(4, COMPLETED_NO);
}

void ORB::Impl::ensure_listening() {
  if (listen_fd >= 0) return;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw INITIALIZE(0, COMPLETED_NO);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(listen_port_wanted);
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  if (!listen_bind.empty()) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* res = nullptr;
    if (getaddrinfo(listen_bind.c_str(), nullptr, &hints, &res) != 0 || !res) {
      ::close(fd);
      throw INITIALIZE(1, COMPLETED_NO);
    }
    sa.sin_addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
    freeaddrinfo(res);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    throw INITIALIZE(2, COMPLETED_NO);
  }
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  listen_port = ntohs(sa.sin_port);
  set_nonblocking(fd);
  listen_fd = fd;
  if (listen_advertise.empty()) listen_advertise = listen_bind.empty() ? local_host_address() : listen_bind;
}

std::shared_ptr<IT_Connection> ORB::Impl::connect(const IT_Endpoint& ep, IT_Clock::time_point deadline,
                                                  bool timed) {
  for (auto it = conns.begin(); it != conns.end(); ++it) {
    std::shared_ptr<IT_Connection> c = *it;
    if (!c->outgoing || c->closed || c->close_received || c->error || !(c->endpoint == ep)) continue;
    // A peer that closed an idle connection has left word (CloseConnection or the end of
    // the stream) in the socket: read it before trusting the connection with a request.
    // Peers close connections that have been idle for a while, so a connection that
    // answered moments ago is trusted without the extra system call; should its peer
    // have closed it since, the CloseConnection still arrives and the call is retried.
    if (IT_Clock::now() - c->last_input >= kFreshConnection) {
      pollfd p{c->fd, POLLIN, 0};
      if (::poll(&p, 1, 0) > 0) read_from(c);
    }
    if (!c->closed && !c->close_received && !c->error) return c;
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string port = std::to_string(ep.port);
  if (getaddrinfo(ep.host.c_str(), port.c_str(), &hints, &res) != 0 || !res) throw TRANSIENT(1, COMPLETED_NO);
  auto connect_deadline = std::min(deadline, IT_Clock::now() + std::chrono::milliseconds(connect_timeout_ms));
  bool timed_out = false;
  int fd = -1;
  for (addrinfo* a = res; a && fd < 0; a = a->ai_next) {
    int s = ::socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) continue;
    set_nonblocking(s);
    int r = ::connect(s, a->ai_addr, a->ai_addrlen);
    if (r != 0 && errno == EINPROGRESS) {
      pollfd p{s, POLLOUT, 0};
      int pr;
      do pr = ::poll(&p, 1, ms_until(connect_deadline));
      while (pr < 0 && errno == EINTR);
      if (pr == 0) {
        timed_out = true;
        ::close(s);
        continue;
      }
      int err = 0;
      socklen_t len = sizeof err;
      getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len);
      r = err == 0 ? 0 : -1;
    }
    if (r == 0) {
      fd = s;
      make_waitable(fd);
    } else {
      ::close(s);
    }
  }
  freeaddrinfo(res);
  if (fd < 0) {
    if (timed_out && timed && IT_Clock::now() >= deadline) throw TIMEOUT(0, COMPLETED_NO);
    throw TRANSIENT(2, COMPLETED_NO);
  }
  auto c = std::make_shared<IT_Connection>();
  c->fd = fd;
  c->outgoing = true;
  c->endpoint = ep;
  conns.push_back(c);
  return c;
}

void ORB::Impl::close(IT_Connection& c, SystemException* error) {
  if (error && !c.error) c.error.reset(static_cast<SystemException*>(error->_clone()));
  if (c.fd >= 0) {
    ::close(c.fd);
    c.fd = -1;
  }
  c.closed = true;
}

void ORB::Impl::send(IT_Connection& c, const Octet* data, std::size_t n, IT_Clock::time_point deadline) {
  std::size_t done = 0;
  while (done < n) {
    if (c.fd < 0) throw COMM_FAILURE(1, COMPLETED_NO);
    ssize_t w = ::send(c.fd, data + done, n - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w > 0) {
      done += static_cast<std::size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{c.fd, POLLOUT, 0};
      int pr = ::poll(&p, 1, ms_until(deadline));
      if (pr == 0) {
        // A half-sent message leaves the stream unusable.
        COMM_FAILURE e(2, COMPLETED_MAYBE);
        close(c, &e);
        throw TIMEOUT(1, done ? COMPLETED_MAYBE : COMPLETED_NO);
      }
      continue;
    }
    COMM_FAILURE e(3, done ? COMPLETED_MAYBE : COMPLETED_NO);
    close(c, &e);
    throw e;
  }
}

void ORB::Impl::send_message_error(IT_Connection& c, Octet minor) {
  IT_OutStream out;
  IT_begin_message(out, minor > 2 ? 0 : minor, IT_MessageError);
  IT_finish_message(out);
  if (c.fd >= 0) (void)::send(c.fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

void ORB::Impl::pump(IT_Clock::time_point deadline) {
  poll_owners.clear();
  // Forget connections that are closed and awaited by no call.
  std::erase_if(conns, [](const std::shared_ptr<IT_Connection>& c) {
    return c->closed && c->pending.empty() && c.use_count() == 1;
  });
  int timeout = ms_until(deadline);
  if ((listen_fd < 0 || shut_down) && timeout > 2 * kBlockingReceiveMs) {
    // Waiting on one outgoing connection alone: sleep in the receive (see make_waitable).
    const std::shared_ptr<IT_Connection>* only = nullptr;
    int open = 0;
    for (auto& c : conns)
      if (c->fd >= 0 && ++open == 1) only = &c;
    if (open == 1 && (*only)->outgoing) {
      std::shared_ptr<IT_Connection> c = *only;
      read_from(c, true);
      return;
    }
  }
  std::vector<pollfd>& fds = poll_fds;
  std::vector<std::shared_ptr<IT_Connection>>& owners = poll_owners;
  fds.clear();
  owners.clear();
  if (listen_fd >= 0 && !shut_down) {
    fds.push_back({listen_fd, POLLIN, 0});
    owners.push_back(nullptr);
  }
  for (auto& c : conns) {
    if (c->fd < 0) continue;
    fds.push_back({c->fd, POLLIN, 0});
    owners.push_back(c);
  }
  if (fds.empty()) {
    if (timeout > 0) ::poll(nullptr, 0, timeout);
    return;
  }
  int r = ::poll(fds.data(), fds.size(), timeout);
  if (r <= 0) return;
  for (std::size_t i = 0; i < fds.size(); ++i) {
    if (!fds[i].revents) continue;
    if (!owners[i]) {
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::size_t incoming = 0;
      for (auto& k : conns) incoming += !k->outgoing && !k->closed;
      if (incoming >= max_incoming_connections) {
        ::close(fd);  // a peer opening connection after connection gets no more
        continue;
      }
      set_nonblocking(fd);
      auto c = std::make_shared<IT_Connection>();
      c->fd = fd;
      char host[INET6_ADDRSTRLEN] = "";
      UShort port = 0;
      if (ss.ss_family == AF_INET) {
        auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
        inet_ntop(AF_INET, &sin->sin_addr, host, sizeof host);
        port = ntohs(sin->sin_port);
      } else if (ss.ss_family == AF_INET6) {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
        inet_ntop(AF_INET6, &sin6->sin6_addr, host, sizeof host);
        port = ntohs(sin6->sin6_port);
      }
      c->endpoint = {host, port};
      conns.push_back(c);
      continue;
    }
    read_from(owners[i]);
  }
  owners.clear();
}

void ORB::Impl::read_from(const std::shared_ptr<IT_Connection>& c, bool wait) {
  Octet buf[65536];
  ssize_t n;
  do n = ::recv(c->fd, buf, sizeof buf, wait ? 0 : MSG_DONTWAIT);
  while (n < 0 && errno == EINTR && !wait);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (n <= 0) {
    COMM_FAILURE e(4, COMPLETED_MAYBE);
    close(*c, &e);
    return;
  }
  c->last_input = IT_Clock::now();
  // Frame whole messages straight from what was received; only a partial message left at
  // the end waits in the connection's buffer for the rest.
  const Octet* data = buf;
  std::size_t len = static_cast<std::size_t>(n);
  if (!c->inbuf.empty()) {
    c->inbuf.insert(c->inbuf.end(), buf, buf + n);
    data = c->inbuf.data();
    len = c->inbuf.size();
  }
  std::size_t off = 0;
  while (!c->closed && len - off >= 12) {
    const Octet* h = data + off;
    if (std::memcmp(h, "GIOP", 4) != 0 || h[4] != 1 || h[5] > 2) {
      send_message_error(*c, h[5]);
      COMM_FAILURE e(5, COMPLETED_MAYBE);
      close(*c, &e);
      return;
    }
    bool little = (h[6] & 1) != 0;
    ULong size;
    std::memcpy(&size, h + 8, 4);
    if (little != IT_native_little_endian) size = IT_bswap(size);
    if (size > max_message) {
      send_message_error(*c, h[5]);
      MARSHAL e(6, COMPLETED_MAYBE);
      close(*c, &e);
      return;
    }
    if (len - off < 12 + std::size_t(size)) break;
    IT_Message m;
    m.minor = h[5];
    m.little = little;
    m.type = h[7];
    m.bytes.assign(h, h + 12 + size);
    off += 12 + size;
    bool more = m.minor >= 1 && (h[6] & 2) != 0;
    if (m.type == IT_Fragment) {
      if (m.minor == 1) {
        if (!c->frag11) continue;  // a stray fragment is dropped
        auto& whole = *c->frag11;
        if (whole.bytes.size() + size > max_message + 12) {
          MARSHAL e(6, COMPLETED_MAYBE);
          close(*c, &e);
          return;
        }
        whole.bytes.insert(whole.bytes.end(), m.bytes.begin() + 12, m.bytes.end());
        if (!more) {
          IT_Message done = std::move(whole);
          c->frag11.reset();
          handle_message(c, std::move(done));
        }
      } else if (m.minor == 2 && size >= 4) {
        ULong id = read_ulong_at(m.bytes, 12, little);
        auto it = c->frag12.find(id);
        if (it == c->frag12.end()) continue;
        if (it->second.bytes.size() + size > max_message + 12) {
          MARSHAL e(6, COMPLETED_MAYBE);
          close(*c, &e);
          return;
        }
        it->second.bytes.insert(it->second.bytes.end(), m.bytes.begin() + 16, m.bytes.end());
        if (!more) {
          IT_Message done = std::move(it->second);
          c->frag12.erase(it);
          handle_message(c, std::move(done));
        }
      }
      continue;
    }
    if (more) {
      if (m.minor == 1) {
        c->frag11 = std::make_unique<IT_Message>(std::move(m));
      } else if (size >= 4 && (m.type == IT_Request || m.type == IT_Reply || m.type == IT_LocateRequest ||
                               m.type == IT_LocateReply)) {
        ULong id = read_ulong_at(m.bytes, 12, little);
        c->frag12[id] = std::move(m);
      }
      continue;
    }
    handle_message(c, std::move(m));
  }
  if (data == buf) {
    if (!c->closed && off < len) c->inbuf.assign(buf + off, buf + len);
  } else if (off) {
    c->inbuf.erase(c->inbuf.begin(), c->inbuf.begin() + static_cast<std::ptrdiff_t>(off));
  }
}

void ORB::Impl::handle_message(const std::shared_ptr<IT_Connection>& c, IT_Message&& m) {
  switch (m.type) {
    case IT_Reply:
    case IT_LocateReply: {
      ULong id = 0;
      try {
        IT_InStream in(m.bytes.data(), m.bytes.size(), m.little, nullptr, 0);
        in.skip(12);
        if (m.type == IT_Reply && m.minor < 2) skip_service_contexts(in);
        id = in.read_ulong();
      } catch (const MARSHAL&) {
        MARSHAL e(7, COMPLETED_MAYBE);
        close(*c, &e);
        return;
      }
      // A reply to a request nobody awaits any longer (timed out) is dropped.
      if (c->awaits(id)) c->store_reply(id, std::move(m));
      return;
    }
    case IT_Request:
      handle_request(c, std::move(m));
      return;
    case IT_LocateRequest:
      handle_locate(c, m);
      return;
    case IT_CancelRequest: {
      if (m.bytes.size() < 16) return;
      ULong id = read_ulong_at(m.bytes, 12, m.little);
      std::erase_if(queue, [&](const IT_Incoming& r) { return r.conn == c && r.request_id == id; });
      return;
    }
    case IT_CloseConnection: {
      c->close_received = true;
      close(*c, nullptr);
      return;
    }
    case IT_MessageError: {
      COMM_FAILURE e(8, COMPLETED_MAYBE);
      close(*c, &e);
      return;
    }
    default: {
      send_message_error(*c, m.minor);
      COMM_FAILURE e(9, COMPLETED_MAYBE);
      close(*c, &e);
    }
  }
}

// ---- serving ------------------------------------------------------------------------

namespace {

class ServerRequest final : public IT_ServerRequest {
 public:
  ServerRequest(IT_Incoming& in, ORB_ptr orb)
      : in_(in), args_(in.msg.bytes.data(), in.msg.bytes.size(), in.msg.little, orb, 0), reply_(orb) {
    args_.skip(in.args_pos);
    // The reply header is written first so that the results are aligned as they will be sent.
    IT_begin_message(reply_, in.msg.minor, IT_Reply);
    if (in.msg.minor < 2) {
      reply_.write_ulong(0);
      reply_.write_ulong(in.request_id);
      reply_.write_ulong(0);
    } else {
      reply_.write_ulong(in.request_id);
      reply_.write_ulong(0);
      reply_.write_ulong(0);
      reply_.align(8);
    }
    body_start_ = reply_.size();
  }
  const char* operation() const override { return in_.operation.c_str(); }
  bool response_expected() const override { return in_.response_expected; }
  IT_InStream& arguments() override { return args_; }
  IT_OutStream& reply() override { return reply_; }
  const char* peer_host() const override { return in_.conn->endpoint.host.c_str(); }
  UShort peer_port() const override { return in_.conn->endpoint.port; }
  IT_OutStream& finished() {
    // A GIOP 1.2 reply without a body carries no alignment padding.
    if (in_.msg.minor >= 2 && reply_.size() == body_start_) reply_.rewind_to(24);
    IT_finish_message(reply_);
    return reply_;
  }

 private:
  IT_Incoming& in_;
  IT_InStream args_;
  IT_OutStream reply_;
  std::size_t body_start_ = 0;
};

void send_reply_bytes(ORB::Impl& orb, IT_Connection& c, IT_OutStream& out) {
  if (c.fd < 0) return;
  try {
    orb.send(c, out.data(), out.size(), IT_Clock::now() + std::chrono::seconds(30));
  } catch (const SystemException&) {
  }
}

}  // namespace

void ORB::Impl::send_system_exception(IT_Incoming& in, const SystemException& e) {
  if (!in.response_expected) return;
  IT_OutStream out;
  IT_begin_message(out, in.msg.minor, IT_Reply);
  if (in.msg.minor < 2) {
    out.write_ulong(0);
    out.write_ulong(in.request_id);
    out.write_ulong(2);
  } else {
    out.write_ulong(in.request_id);
    out.write_ulong(2);
    out.write_ulong(0);
    out.align(8);
  }
  out.write_string(e._rep_id());
  out.write_ulong(e.minor());
  out.write_ulong(e.completed());
  IT_finish_message(out);
  send_reply_bytes(*this, *in.conn, out);
}

void ORB::Impl::handle_request(const std::shared_ptr<IT_Connection>& c, IT_Message&& m) {
  IT_Incoming in;
  in.conn = c;
  try {
    IT_InStream s(m.bytes.data(), m.bytes.size(), m.little, nullptr, 0);
    s.skip(12);
    if (m.minor < 2) {
      skip_service_contexts(s);
      in.request_id = s.read_ulong();
      in.response_expected = s.read_boolean();
      if (m.minor == 1) s.skip(3);
      ULong n = s.read_ulong();
      const Octet* k = s.read_raw(n);
      in.key.assign(k, k + n);
      char* op = s.read_string();
      in.operation = op;
      string_free(op);
      ULong pn = s.read_ulong();
      s.skip(pn);
    } else {
      in.request_id = s.read_ulong();
      Octet flags = s.read_octet();
      in.response_expected = (flags & 1) != 0;
      s.skip(3);
      in.key = read_key_from_target(s);
      char* op = s.read_string();
      in.operation = op;
      string_free(op);
      skip_service_contexts(s);
      if (s.remaining()) s.align(8);
    }
    in.args_pos = s.position();
  } catch (const MARSHAL&) {
    send_message_error(*c, m.minor);
    COMM_FAILURE e(10, COMPLETED_MAYBE);
    close(*c, &e);
    return;
  }
  in.msg = std::move(m);
  const std::string& op = in.operation;
  if (op == "_is_a" || op == "_non_existent" || op == "_not_existent" || op == "_interface") {
    // Answered at once, even while a call of ours waits, so that a peer checking one of
    // our references in the middle of a call cannot deadlock us.
    answer_builtin(in);
    return;
  }
  if (queue.size() >= max_queued_requests) {
    send_system_exception(in, TRANSIENT(5, COMPLETED_NO));
    return;
  }
  queue.push_back(std::move(in));
}

void ORB::Impl::answer_builtin(IT_Incoming& in) {
  PortableServer::POA_ptr poa = nullptr;
  PortableServer::Servant servant = find_servant(in.key, &poa);
  const std::string& op = in.operation;
  ServerRequest req(in, self);
  try {
    if (op == "_non_existent" || op == "_not_existent") {
      req.reply().write_boolean(servant == nullptr || servant->_non_existent());
    } else if (!servant) {
      throw OBJECT_NOT_EXIST(0, COMPLETED_NO);
    } else if (op == "_is_a") {
      char* id = req.arguments().read_string();
      String_var holder(id);
      req.reply().write_boolean(servant->_is_a(id));
    } else {
      req.reply().write_Object(nullptr);  // no interface repository
    }
  } catch (const SystemException& e) {
    send_system_exception(in, e);
    return;
  }
  if (in.response_expected) send_reply_bytes(*this, *in.conn, req.finished());
}

void ORB::Impl::handle_locate(const std::shared_ptr<IT_Connection>& c, const IT_Message& m) {
  ULong id = 0;
  std::vector<Octet> key;
  try {
    IT_InStream s(m.bytes.data(), m.bytes.size(), m.little, nullptr, 0);
    s.skip(12);
    id = s.read_ulong();
    if (m.minor < 2) {
      ULong n = s.read_ulong();
      const Octet* k = s.read_raw(n);
      key.assign(k, k + n);
    } else {
      key = read_key_from_target(s);
    }
  } catch (const MARSHAL&) {
    send_message_error(*c, m.minor);
    COMM_FAILURE e(11, COMPLETED_MAYBE);
    close(*c, &e);
    return;
  }
  IT_OutStream out;
  IT_begin_message(out, m.minor, IT_LocateReply);
  out.write_ulong(id);
  out.write_ulong(find_servant(key, nullptr) ? 1 : 0);
  IT_finish_message(out);
  send_reply_bytes(*this, *c, out);
}

bool ORB::Impl::dispatch_one() {
  for (auto it = queue.begin(); it != queue.end(); ++it) {
    PortableServer::POA_ptr poa = nullptr;
    PortableServer::Servant servant = find_servant(it->key, &poa);
    if (poa && poa->the_POAManager_state() == PortableServer::POAManager::HOLDING) continue;
    IT_Incoming in = std::move(*it);
    queue.erase(it);
    // A oneway request was complete when it arrived: the sender closing its connection
    // afterwards (a server that announces its exit and goes) must not lose it. A two-way
    // request whose connection is gone has nobody left to answer.
    if (in.conn->closed && in.response_expected) return true;
    if (!servant) {
      send_system_exception(in, OBJECT_NOT_EXIST(0, COMPLETED_NO));
      return true;
    }
    ServerRequest req(in, self);
    std::string saved_host = peer_host;
    UShort saved_port = peer_port;
    peer_host = in.conn->endpoint.host;
    peer_port = in.conn->endpoint.port;
    struct Restore {
      Impl& i; std::string h; UShort p;
      ~Restore() { i.peer_host = h; i.peer_port = p; }
    } restore{*this, saved_host, saved_port};
    try {
      if (!servant->_dispatch(in.operation.c_str(), req)) throw BAD_OPERATION(0, COMPLETED_NO);
    } catch (const SystemException& e) {
      send_system_exception(in, e);
      return true;
    } catch (...) {
      send_system_exception(in, UNKNOWN(0, COMPLETED_MAYBE));
      return true;
    }
    if (in.response_expected) send_reply_bytes(*this, *in.conn, req.finished());
    return true;
  }
  return false;
}

// ---- ORB ----------------------------------------------------------------------------

ORB::~ORB() { delete impl_; }

void ORB::_add_ref() { ++refs_; }
void ORB::_remove_ref() {
  if (--refs_ == 0) delete this;
}

char* ORB::object_to_string(Object_ptr obj) {
  impl_->check_alive();
  IT_OutStream out(this);
  out.write_boolean(IT_native_little_endian);
  out.write_Object(obj);
  static const char digits[] = "0123456789abcdef";
  std::string s = "IOR:";
  for (std::size_t i = 0; i < out.size(); ++i) {
    s += digits[out.data()[i] >> 4];
    s += digits[out.data()[i] & 15];
  }
  return string_dup(s.c_str());
}

namespace {

// Parses a stringified name ("a.kind/b") into (id, kind) pairs.
std::vector<std::pair<std::string, std::string>> parse_name(const std::string& s) {
  std::vector<std::pair<std::string, std::string>> r;
  std::string id, kind;
  bool in_kind = false;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '/') {
      if (id.empty() && kind.empty() && !in_kind) throw BAD_PARAM(10, COMPLETED_NO);
      r.emplace_back(id, kind);
      id.clear();
      kind.clear();
      in_kind = false;
      continue;
    }
    char ch = s[i];
    if (ch == '\\') {
      if (++i == s.size()) throw BAD_PARAM(10, COMPLETED_NO);
      ch = s[i];
    } else if (ch == '.' && !in_kind) {
      in_kind = true;
      continue;
    }
    (in_kind ? kind : id) += ch;
  }
  return r;
}

struct ResolveBody final : IT_InvokeBody {
  const std::vector<std::pair<std::string, std::string>>& name;
  Object_ptr result = nullptr;
  explicit ResolveBody(const std::vector<std::pair<std::string, std::string>>& n) : name(n) {}
  void write_request(IT_OutStream& out) override {
    out.write_ulong(static_cast<ULong>(name.size()));
    for (auto& [id, kind] : name) {
      out.write_string(id.c_str());
      out.write_string(kind.c_str());
    }
  }
  void read_reply(IT_InStream& in) override { result = in.read_Object(); }
};

}  // namespace

Object_ptr ORB::string_to_object(const char* str) {
  impl_->check_alive();
  if (!str) throw BAD_PARAM(9, COMPLETED_NO);
  std::string s = str;
  if (s.rfind("IOR:", 0) == 0) {
    IT_IOR ior = IT_IOR::from_string(str);
    if (ior.is_nil()) return nullptr;
    return new IT_RemoteObject(this, std::move(ior));
  }
  IT_Corbaloc loc = IT_parse_corbaloc(s);
  Object_var base;
  if (loc.rir) {
    base = resolve_initial_references(loc.key.c_str());
  } else {
    IT_IOR ior;
    for (const auto& a : loc.addresses) {
      IT_IIOPProfile p;
      p.major = 1;
      p.minor = a.minor;
      p.address = a.endpoint;
      p.object_key.assign(loc.key.begin(), loc.key.end());
      ior.profiles.push_back({IT_TAG_INTERNET_IOP, IT_encode_iiop_profile(p)});
    }
    base = new IT_RemoteObject(this, std::move(ior));
  }
  if (s.rfind("corbaname:", 0) != 0 || loc.fragment.empty()) return base._retn();
  auto name = parse_name(loc.fragment);
  ResolveBody body(name);
  base->_it_invoke("resolve", true, body);
  return body.result;
}

Object_ptr ORB::resolve_initial_references(const char* identifier) {
  impl_->check_alive();
  std::string id = identifier ? identifier : "";
  if (id == "RootPOA") {
    if (!impl_->root_poa) impl_->root_poa = PortableServer::POA::it_create_root(this);
    impl_->root_poa->_add_ref();
    return impl_->root_poa;
  }
  auto it = impl_->initrefs.find(id);
  if (it != impl_->initrefs.end()) return string_to_object(it->second.c_str());
  if (!impl_->default_initref.empty()) {
    std::string url = impl_->default_initref;
    // corbaloc:iiop:host:port plus "/" and the escaped-free identifier
    return string_to_object((url + "/" + id).c_str());
  }
  throw InvalidName();
}

Policy_ptr ORB::create_policy(PolicyType type, const Any& value) {
  impl_->check_alive();
  if (type != RELATIVE_RT_TIMEOUT_POLICY_TYPE) throw PolicyError(UNSUPPORTED_POLICY);
  ULongLong v = 0;
  if (!(value >>= v)) throw PolicyError(BAD_POLICY_VALUE);
  return new IT_TimeoutPolicy(v);
}

Boolean ORB::work_pending() {
  impl_->check_alive();
  impl_->pump(IT_Clock::now());
  for (auto& r : impl_->queue) {
    PortableServer::POA_ptr poa = nullptr;
    impl_->find_servant(r.key, &poa);
    if (!poa || poa->the_POAManager_state() != PortableServer::POAManager::HOLDING) return true;
  }
  return false;
}

void ORB::perform_work() {
  impl_->check_alive();
  if (impl_->dispatch_one()) return;
  impl_->pump(IT_Clock::now() + std::chrono::milliseconds(10));
  impl_->dispatch_one();
}

void ORB::run() {
  impl_->check_alive();
  while (!impl_->shut_down && !impl_->destroyed) {
    if (impl_->dispatch_one()) continue;
    impl_->pump(IT_Clock::now() + std::chrono::milliseconds(100));
  }
}

void ORB::shutdown(Boolean) {
  impl_->check_alive();
  impl_->shut_down = true;
  impl_->queue.clear();
  if (impl_->listen_fd >= 0) {
    ::close(impl_->listen_fd);
    impl_->listen_fd = -1;
  }
}

void ORB::destroy() {
  impl_->check_alive();
  if (!impl_->shut_down) shutdown(true);
  for (auto& c : impl_->conns) {
    if (c->fd >= 0 && !c->outgoing) {
      IT_OutStream out;
      IT_begin_message(out, 2, IT_CloseConnection);
      IT_finish_message(out);
      (void)::send(c->fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    impl_->close(*c, nullptr);
  }
  impl_->conns.clear();
  impl_->destroyed = true;
  if (impl_->root_poa) {
    impl_->root_poa->it_detach();
    impl_->root_poa->_remove_ref();
    impl_->root_poa = nullptr;
  }
  auto& reg = orb_registry();
  auto it = reg.find(impl_->id);
  if (it != reg.end() && it->second == this) {
    reg.erase(it);
    _remove_ref();  // the registry's reference
  }
}

const char* ORB::it_request_peer_host() const { return impl_->peer_host.c_str(); }
UShort ORB::it_request_peer_port() const { return impl_->peer_port; }

const char* ORB::it_listen_host() {
  impl_->check_alive();
  impl_->ensure_listening();
  return impl_->listen_advertise.c_str();
}

UShort ORB::it_listen_port() {
  impl_->check_alive();
  impl_->ensure_listening();
  return impl_->listen_port;
}

ORB_ptr ORB_init(int& argc, char** argv, const char* orb_identifier) {
  ScannedOptions opts = scan_options(argc, argv);
  std::string id = orb_identifier ? orb_identifier : "";
  if (id.empty() && opts.have_orbid) id = opts.orbid;
  auto& reg = orb_registry();
  auto it = reg.find(id);
  if (it != reg.end()) return ORB::_duplicate(it->second);

  auto* impl = new ORB::Impl;
  impl->id = id;
  if (const char* env = std::getenv("ZP_ORB_INITREF")) {
    std::string all = env;
    std::size_t start = 0;
    while (start < all.size()) {
      std::size_t semi = all.find(';', start);
      std::string item = all.substr(start, semi == std::string::npos ? std::string::npos : semi - start);
      auto eq = item.find('=');
      if (eq != std::string::npos && eq > 0) impl->initrefs[item.substr(0, eq)] = item.substr(eq + 1);
      if (semi == std::string::npos) break;
      start = semi + 1;
    }
  }
  if (const char* env = std::getenv("ZP_ORB_DEFAULT_INITREF")) impl->default_initref = env;
  std::string listen;
  if (const char* env = std::getenv("ZP_ORB_LISTEN")) listen = env;
  // Command-line options win over the environment.
  for (auto& [name, url] : opts.initrefs) impl->initrefs[name] = url;
  if (opts.have_default) impl->default_initref = opts.default_initref;
  if (opts.have_listen) listen = opts.listen;
  if (!listen.empty()) {
    try {
      split_listen(listen, impl->listen_bind, impl->listen_port_wanted);
    } catch (...) {
      delete impl;
      throw;
    }
  }
  ORB_ptr orb = new ORB(impl);
  impl->self = orb;
  reg[id] = orb;  // the registry keeps the first reference until destroy
  return ORB::_duplicate(orb);
}

}  // namespace CORBA
