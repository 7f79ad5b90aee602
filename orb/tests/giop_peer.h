// A scripted GIOP peer for tests: a loopback listener on a thread of the test (the broker
// itself creates none) that reads requests and answers with octets the test chooses.
#pragma once

#include "CORBA.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace zp_test {

using Bytes = std::vector<CORBA::Octet>;

// A connection to 127.0.0.1:port, from `source` (another loopback address, so that a broker
// sees a peer of its own) when given; -1 when it cannot be made.
inline int connect_loopback(unsigned port, const char* source = nullptr) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0)
    return -1;
  if (source) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source, &from.sin_addr);
    if (::bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      ::close(s);
      return -1;
    }
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

struct Request {
  CORBA::Octet minor = 0;
  CORBA::Octet type = 0;
  CORBA::ULong id = 0;
  std::string operation;
  Bytes key;
  short addressing = 0;
  Bytes bytes;  // whole message
};

// Builds GIOP messages in little-endian order.
class Msg {
 public:
  Msg(CORBA::Octet minor, CORBA::Octet type, CORBA::Octet flags = 1) {
    b_ = {'G', 'I', 'O', 'P', 1, minor, flags, type, 0, 0, 0, 0};
  }
  Msg& u32(CORBA::ULong v) { align(4); for (int i = 0; i < 4; ++i) b_.push_back(CORBA::Octet(v >> (8 * i))); return *this; }
  Msg& u16(CORBA::UShort v) { align(2); b_.push_back(CORBA::Octet(v)); b_.push_back(CORBA::Octet(v >> 8)); return *this; }
  Msg& str(const std::string& s) { u32(CORBA::ULong(s.size() + 1)); raw(s); b_.push_back(0); return *this; }
  Msg& raw(const std::string& s) { b_.insert(b_.end(), s.begin(), s.end()); return *this; }
  Msg& raw(const Bytes& s) { b_.insert(b_.end(), s.begin(), s.end()); return *this; }
  Msg& align(size_t n) { while (b_.size() % n) b_.push_back(0); return *this; }
  Bytes done() {
    CORBA::ULong n = CORBA::ULong(b_.size() - 12);
    std::memcpy(&b_[8], &n, 4);
    return b_;
  }
  // A GIOP 1.2 reply header.
  static Msg reply12(CORBA::ULong id, CORBA::ULong status) {
    Msg m(2, 1);
    m.u32(id).u32(status).u32(0);
    return m;
  }

 private:
  Bytes b_;
};

class Peer {
 public:
  // Called per request on the connection; writes what it wants to fd. Returning false
  // closes the connection.
  using Step = std::function<bool(int fd, const Request& r)>;

  // receive_buffer: the accepted connections' receive buffer (the kernel's own when 0), so
  // that a peer that reads slowly holds the sender back at once.
  explicit Peer(int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (receive_buffer > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    ::listen(fd_, 8);
  }
  ~Peer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  unsigned short port() const { return port_; }
  std::string corbaloc(int minor = 2, const std::string& key = "obj") const {
    return "corbaloc:iiop:1." + std::to_string(minor) + "@127.0.0.1:" + std::to_string(port_) + "/" + key;
  }
  int connections() const { return connections_; }
  int requests() const { return requests_; }
  int cancels() const { return cancels_; }
  int message_errors() const { return message_errors_; }
  // Messages that did not begin with a GIOP header (the connection is then dropped).
  int malformed() const { return malformed_; }
  // Reads no more than `chunk` octets at a time, `pause` apart, until *until is set (set
  // before start).
  void read_slowly(size_t chunk, std::chrono::milliseconds pause, const std::atomic<bool>* until) {
    slow_chunk_ = chunk;
    slow_pause_ = pause;
    slow_until_ = until;
  }
  // Drops the connection on a CancelRequest in GIOP 1.0 or 1.1, as omniORB's servers do
  // (they take it for a protocol error). It reads the cancel late, as a busy or stopped
  // server does: once the next message has come (or after half a second).
  void drop_on_early_cancel() { drop_on_early_cancel_ = true; }

  // Serves connections one after another until stopped, running the steps in order
  // over all requests; after the last step requests go unanswered.
  void start(std::vector<Step> steps) {
    steps_ = std::move(steps);
    thread_ = std::thread([this] { serve(); });
  }

  static void send_all(int fd, const Bytes& b) { (void)::send(fd, b.data(), b.size(), MSG_NOSIGNAL); }

 private:
  bool wait_readable(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) return true;
    }
    return false;
  }
  bool read_n(int fd, Bytes& b, size_t n) {
    size_t start = b.size();
    b.resize(start + n);
    size_t got = 0;
    while (got < n) {
      if (!wait_readable(fd)) return false;
      size_t want = n - got;
      if (slow_chunk_ && !(slow_until_ && *slow_until_)) {
        std::this_thread::sleep_for(slow_pause_);
        want = std::min(want, slow_chunk_);
      }
      ssize_t r = ::recv(fd, b.data() + start + got, want, 0);
      if (r <= 0) return false;
      got += size_t(r);
    }
    return true;
  }
  bool read_request(int fd, Request& r) {
    Bytes b;
    if (!read_n(fd, b, 12)) return false;
    if (std::memcmp(b.data(), "GIOP", 4) != 0) {
      ++malformed_;
      return false;
    }
    CORBA::ULong size;
    std::memcpy(&size, &b[8], 4);
    if (!(b[6] & 1)) size = __builtin_bswap32(size);
    if (size > (1u << 24) || !read_n(fd, b, size)) return false;
    r = Request{};
    r.minor = b[5];
    r.type = b[7];
    r.bytes = b;
    CORBA::IT_InStream in(b.data(), b.size(), (b[6] & 1) != 0);
    in.skip(12);
    try {
      if (r.type != 0) {
        r.id = in.read_ulong();
        return true;
      }
      if (r.minor < 2) {
        CORBA::ULong n = in.read_ulong();
        for (CORBA::ULong i = 0; i < n; ++i) { in.read_ulong(); in.skip(in.read_ulong()); }
        r.id = in.read_ulong();
        in.read_boolean();
        if (r.minor == 1) in.skip(3);
        CORBA::ULong kn = in.read_ulong();
        const CORBA::Octet* k = in.read_raw(kn);
        r.key.assign(k, k + kn);
      } else {
        r.id = in.read_ulong();
        in.read_octet();
        in.skip(3);
        r.addressing = in.read_short();
        if (r.addressing == 0) {
          CORBA::ULong kn = in.read_ulong();
          const CORBA::Octet* k = in.read_raw(kn);
          r.key.assign(k, k + kn);
        } else if (r.addressing == 1) {
          in.read_ulong();
          in.skip(in.read_ulong());
        } else {
          in.read_ulong();
          CORBA::String_var tid = in.read_string();
          CORBA::ULong n = in.read_ulong();
          for (CORBA::ULong i = 0; i < n; ++i) { in.read_ulong(); in.skip(in.read_ulong()); }
        }
      }
      CORBA::String_var op = in.read_string();
      r.operation = op.in();
    } catch (const CORBA::MARSHAL&) {
    }
    return true;
  }
  void serve() {
    size_t step = 0;
    while (!stop_) {
      if (!wait_readable(fd_)) return;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      ++connections_;
      Request r;
      while (read_request(c, r)) {
        if (r.type == 2) {  // CancelRequest: nothing to answer
          ++cancels_;
          if (drop_on_early_cancel_ && r.minor < 2) {
            pollfd p{c, POLLIN, 0};
            ::poll(&p, 1, 500);
            break;
          }
          continue;
        }
        if (r.type == 6) {  // MessageError: the broker found fault with what we sent
          ++message_errors_;
          continue;
        }
        ++requests_;
        if (step >= steps_.size()) continue;
        if (!steps_[step++](c, r)) break;
      }
      ::close(c);
    }
  }

  int fd_ = -1;
  unsigned short port_ = 0;
  std::vector<Step> steps_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> requests_{0};
  std::atomic<int> cancels_{0};
  std::atomic<int> message_errors_{0};
  std::atomic<int> malformed_{0};
  bool drop_on_early_cancel_ = false;  // set before start
  size_t slow_chunk_ = 0;              // read_slowly's, set before start
  std::chrono::milliseconds slow_pause_{0};
  const std::atomic<bool>* slow_until_ = nullptr;
};

// The body of a call with one long in and one long out.
struct LongCall final : CORBA::IT_InvokeBody {
  CORBA::Long in = 0, out = 0;
  explicit LongCall(CORBA::Long v) : in(v) {}
  void write_request(CORBA::IT_OutStream& s) override { s.write_long(in); }
  void read_reply(CORBA::IT_InStream& s) override { out = s.read_long(); }
};

}  // namespace zp_test
