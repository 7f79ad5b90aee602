/*
 * Tries the addresses a host resolves to one after another, each with a non-blocking connect and a
 * poll loop, until one accepts. A single deadline, set before the name lookup, covers them all, so
 * a slow lookup or a silent first address leaves less time for the next.
 */
#include "ConnectProbe.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

// How often a wait looks at `stop`.
constexpr std::chrono::milliseconds kStopSlice{100};

struct AddrInfoFree {
  void operator()(addrinfo* info) const { ::freeaddrinfo(info); }
};

class Socket {
public:
  explicit Socket(int fd) : m_fd(fd) {}
  ~Socket() {
    if (m_fd >= 0)
      ::close(m_fd);
  }
  // A copy would close the same descriptor twice, perhaps after another thread had been given its
  // number.
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int Fd() const { return m_fd; }

private:
  int m_fd;
};

bool ConnectsTo(const addrinfo& at, Clock::time_point deadline, const std::function<bool()>& stop) {
  Socket socket(::socket(at.ai_family, at.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, at.ai_protocol));
  if (socket.Fd() < 0)
    return false;
  if (::connect(socket.Fd(), at.ai_addr, at.ai_addrlen) == 0)
    return true;
  if (errno != EINPROGRESS)
    return false;
  for (;;) {
    if (stop && stop())
      return false;
    // The cast drops fractions, so less than 1 ms left counts as none and ends the wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0)
      return false;
    pollfd watch{socket.Fd(), POLLOUT, 0};
    // With 250 ms left the waits are about 100, 100 and 50 ms, with `stop` asked before each. A
    // timeout or an interrupting signal goes round again with the time left worked out anew.
    const int ready = ::poll(&watch, 1, static_cast<int>(std::min(left, kStopSlice).count()));
    if (ready < 0 && errno != EINTR)
      return false;
    if (ready > 0) {
      // Writable means only that the attempt has ended, a refusal included; SO_ERROR is 0 just
      // when it connected.
      int error = 0;
      socklen_t size = sizeof error;
      if (::getsockopt(socket.Fd(), SOL_SOCKET, SO_ERROR, &error, &size) != 0)
        return false;
      return error == 0;
    }
  }
}

}  // namespace

bool TcpConnects(const std::string& host, std::uint16_t port, std::chrono::milliseconds bound,
                 const std::function<bool()>& stop) {
  if (host.empty() || port == 0)
    return false;
  const Clock::time_point deadline = Clock::now() + bound;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  // A name is looked up as the broker looks it up; that wait is the resolver's own bound.
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0)
    return false;
  const std::unique_ptr<addrinfo, AddrInfoFree> owned(found);
  for (const addrinfo* at = found; at; at = at->ai_next)
    if (ConnectsTo(*at, deadline, stop))
      return true;
  return false;
}
