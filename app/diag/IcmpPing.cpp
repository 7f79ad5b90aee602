#include "IcmpPing.h"

#include "ExceptionText.h"

#include "bounded_lookup.h"
#include "call_failure.h"
#include "corba/interrupt.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstring>
#include <netdb.h>
#include <fstream>
#include <linux/capability.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <poll.h>
#include <memory>
#include <set>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

constexpr std::uint8_t kEchoReply = 0;
constexpr std::uint8_t kEchoRequest = 8;
constexpr std::size_t kIcmpHeader = 8;
constexpr std::size_t kMinIpHeader = 20;

// The ICMP errors, which carry the IP header and the first 8 bytes of the packet they are
// about: destination unreachable, source quench, redirect, time exceeded, parameter problem.
bool IsIcmpError(std::uint8_t type) { return type == 3 || type == 4 || type == 5 || type == 11 || type == 12; }

std::uint16_t Load16(const std::uint8_t* p) {
  std::uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

QString Dotted(std::uint32_t address) {
  in_addr a{};
  a.s_addr = address;
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, text, sizeof text);
  return QString::fromLatin1(text);
}

// The capability sets of the calling thread (capget and capset act on one thread).
struct Capabilities {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  bool Read() { return ::syscall(SYS_capget, &header, data) == 0; }
  bool Write() { return ::syscall(SYS_capset, &header, data) == 0; }
  static constexpr std::uint32_t kRawBit = 1u << (CAP_NET_RAW % 32);
  static constexpr int kRawWord = CAP_NET_RAW / 32;
  bool Permitted() const { return (data[kRawWord].permitted & kRawBit) != 0; }
  bool Effective() const { return (data[kRawWord].effective & kRawBit) != 0; }
};

// A raw ICMP socket. A program given CAP_NET_RAW as a permitted capability only (as the
// package installs the check program) holds it effective for the one call that needs it,
// on this thread alone, and never at any other time.
int OpenRawIcmpSocket() {
  Capabilities caps;
  const bool raise = caps.Read() && caps.Permitted() && !caps.Effective();
  if (raise) {
    caps.data[Capabilities::kRawWord].effective |= Capabilities::kRawBit;
    if (!caps.Write())
      return ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  }
  const int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  const int saved = errno;
  if (raise) {
    caps.data[Capabilities::kRawWord].effective &= ~Capabilities::kRawBit;
    caps.Write();
  }
  errno = saved;
  return fd;
}

// Closes the socket on every path out of a ping.
class SocketCloser {
public:
  explicit SocketCloser(CMessageSink& sink) : m_sink(sink) {}
  ~SocketCloser() {
    if (m_fd < 0 || ::close(m_fd) == 0)
      return;
    if (errno == EBADF)
      m_sink.AppendError(QStringLiteral("The descriptor is not a socket."));
    else if (errno == EINTR)
      m_sink.AppendError(QStringLiteral(
          "The (blocking) Windows Socket 1.1 call was canceled through WSACancelBlockingCall."));
  }
  void Set(int fd) { m_fd = fd; }

private:
  CMessageSink& m_sink;
  int m_fd = -1;
};

std::uint32_t MonotonicStamp() {
  using namespace std::chrono;
  return static_cast<std::uint32_t>(
      duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}

// A datagram socket hears the ICMP errors about its requests only on its error queue
// (IP_RECVERR), each with the start of the request it is about. Reads the whole queue,
// hands each error about our request to `remark`, and clears the error the socket holds.
// True when anything was read.
template <typename Remark>
bool TakeDatagramErrors(int fd, const EchoExpectation& expected, const Remark& remark) {
  bool any = false;
  for (;;) {
    std::uint8_t quoted[256];
    alignas(cmsghdr) char control[512];
    sockaddr_in offender{};
    iovec io{quoted, sizeof quoted};
    msghdr message{};
    message.msg_name = &offender;
    message.msg_namelen = sizeof offender;
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd, &message, MSG_ERRQUEUE | MSG_DONTWAIT);
    if (n < 0)
      break;
    any = true;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level != SOL_IP || c->cmsg_type != IP_RECVERR)
        continue;
      sock_extended_err error;
      std::memcpy(&error, CMSG_DATA(c), sizeof error);
      // The name is the address the request went to.
      if (error.ee_origin != SO_EE_ORIGIN_ICMP || offender.sin_addr.s_addr != expected.target ||
          !IsOurEchoRequest(quoted, static_cast<std::size_t>(n), expected))
        continue;
      EchoClassification answer;
      answer.verdict = EchoVerdict::NotEcho;
      answer.icmpType = error.ee_type;
      remark(answer, expected.target, n);
    }
  }
  int pending = 0;
  socklen_t length = sizeof pending;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length) == 0 && pending != 0)
    any = true;
  return any;
}

}  // namespace

std::uint16_t InternetChecksum(const void* data, std::size_t length) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  std::uint32_t sum = 0;
  std::size_t i = 0;
  for (; i + 1 < length; i += 2)
    sum += Load16(bytes + i);
  if (i < length)
    sum += bytes[i];
  std::uint32_t s = (sum & 0xFFFF) + (sum >> 16);
  s += s >> 16;
  return static_cast<std::uint16_t>(~s & 0xFFFF);
}

bool IsOurEchoRequest(const std::uint8_t* icmp, std::size_t length, const EchoExpectation& expected) {
  return length >= kIcmpHeader && icmp[0] == kEchoRequest && Load16(icmp + 4) == expected.identifier &&
         Load16(icmp + 6) == expected.sequence;
}

EchoClassification ClassifyEchoReply(const std::uint8_t* packet, std::size_t length,
                                     std::uint32_t sender, const EchoExpectation& expected) {
  EchoClassification c;
  if (expected.withIpHeader)
    c.headerLength = length > 0 ? 4 * (packet[0] & 0x0F) : 0;
  if (length < static_cast<std::size_t>(c.headerLength) + kIcmpHeader ||
      (expected.withIpHeader && static_cast<std::size_t>(c.headerLength) < kMinIpHeader)) {
    // Nothing in it says whose it is; only the pinged address is worth a remark.
    c.verdict = sender == expected.target ? EchoVerdict::Short : EchoVerdict::WrongSender;
    return c;
  }
  const std::uint8_t* icmp = packet + c.headerLength;
  const std::size_t icmpLength = length - c.headerLength;
  c.icmpType = icmp[0];
  if (IsIcmpError(icmp[0])) {
    // An error may come from any router on the way; it is ours when the packet it quotes
    // is our request to the pinged address.
    const std::uint8_t* quoted = icmp + kIcmpHeader;
    const std::size_t quotedLength = icmpLength - kIcmpHeader;
    const std::size_t quotedHeader = quotedLength > 0 ? 4 * (quoted[0] & 0x0F) : 0;
    const bool ours = quotedLength >= kMinIpHeader && quotedHeader >= kMinIpHeader &&
                      quoted[9] == IPPROTO_ICMP && std::memcmp(quoted + 16, &expected.target, 4) == 0 &&
                      IsOurEchoRequest(quoted + quotedHeader,
                                       quotedLength >= quotedHeader ? quotedLength - quotedHeader : 0, expected);
    c.verdict = ours ? EchoVerdict::NotEcho : EchoVerdict::Foreign;
    return c;
  }
  if (sender != expected.target) {
    c.verdict = EchoVerdict::WrongSender;
    return c;
  }
  const bool ours = Load16(icmp + 4) == expected.identifier && Load16(icmp + 6) == expected.sequence;
  if (icmp[0] == kEchoRequest) {
    // Nobody answers with a request: ours seen on loopback, or another program's.
    c.verdict = ours ? EchoVerdict::OwnRequest : EchoVerdict::Foreign;
    return c;
  }
  if (!ours) {
    c.verdict = EchoVerdict::Foreign;
    return c;
  }
  if (icmp[0] != kEchoReply) {
    c.verdict = EchoVerdict::NotEcho;
    return c;
  }
  if (icmp[1] != 0) {
    c.verdict = EchoVerdict::BadCode;
    return c;
  }
  if (InternetChecksum(icmp, icmpLength) != 0) {
    c.verdict = EchoVerdict::BadChecksum;
    return c;
  }
  if (icmpLength != expected.requestLength ||
      std::memcmp(icmp + kIcmpHeader, expected.request + kIcmpHeader,
                  expected.requestLength - kIcmpHeader) != 0) {
    c.verdict = EchoVerdict::WrongPayload;
    return c;
  }
  c.verdict = EchoVerdict::Accepted;
  return c;
}

bool CIcmpPinger::PingHost(const QString& host, double& seconds, QString& address, CMessageSink& sink) {
  address.clear();
  m_lastKind = SocketKind::None;
  SocketCloser closer(sink);

  // The unprivileged datagram socket is refused outside the ping group range; the raw
  // socket then needs CAP_NET_RAW.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
  SocketKind kind = SocketKind::Datagram;
  if (fd < 0) {
    fd = OpenRawIcmpSocket();
    kind = SocketKind::Raw;
  }
  if (fd < 0) {
    sink.AppendError(QStringLiteral("WSASocket() failed with return code %1.").arg(errno));
    return false;
  }
  closer.Set(fd);
  m_lastKind = kind;
  // Without it a datagram socket drops the errors about its requests (an unreachable
  // host's, say); a raw socket receives them as packets. Without it, too, the ping works.
  if (kind == SocketKind::Datagram) {
    const int on = 1;
    ::setsockopt(fd, SOL_IP, IP_RECVERR, &on, sizeof on);
  }

  timeval timeout{};
  const auto boundMs = static_cast<long>(m_replyBound.count());
  timeout.tv_sec = boundMs / 1000;
  timeout.tv_usec = (boundMs % 1000) * 1000;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
    sink.AppendError(QStringLiteral("setsockopt() failed to set recv timeout. Return code is %1.").arg(errno));
    return false;
  }
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) != 0) {
    sink.AppendError(QStringLiteral("setsockopt() failed to set send timeout. Return code is %1.").arg(errno));
    return false;
  }

  sockaddr_in target{};
  target.sin_family = AF_INET;
  {
    // The lookup runs apart, bounded, so a resolver that never answers neither holds this
    // thread past the bound nor ignores a stop; it is the broker's, shared with every other
    // asker of the name.
    const std::string name = host.toLocal8Bit().toStdString();
    const std::optional<std::string> dotted =
        name.empty() ? std::nullopt : zpclient::DottedAddress(name, kResolveBound);
    if (zpclient::ThreadStopped())
      return false;
    if (!dotted || inet_pton(AF_INET, dotted->c_str(), &target.sin_addr) != 1) {
      sink.AppendError(QStringLiteral("Unable to resolve host '%1' to an IP address.").arg(EchoText(host)));
      return false;
    }
  }
  address = Dotted(target.sin_addr.s_addr);

  std::uint8_t request[kRequestLength] = {};
  request[0] = kEchoRequest;
  const std::uint16_t identifier = static_cast<std::uint16_t>(::getpid() & 0xFFFF);
  std::memcpy(request + 4, &identifier, 2);
  const std::uint32_t stamp = MonotonicStamp();
  std::memcpy(request + 8, &stamp, 4);
  std::memset(request + 12, 'E', kRequestLength - 12);
  const std::uint16_t sum = InternetChecksum(request, sizeof request);
  std::memcpy(request + 2, &sum, 2);

  const auto sentAt = std::chrono::steady_clock::now();
  const ssize_t sent = ::sendto(fd, request, sizeof request, 0,
                                reinterpret_cast<const sockaddr*>(&target), sizeof target);
  if (sent < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK)
      sink.AppendError(QStringLiteral("Time out sending packet to %1.").arg(address));
    else
      sink.AppendError(QStringLiteral("Error sending packet to %1.").arg(address));
    return false;
  }
  if (sent != kRequestLength) {
    sink.AppendError(QStringLiteral("Expected to write %1 bytes. Wrote %2 bytes.").arg(kRequestLength).arg(sent));
    return false;
  }

  EchoExpectation expected;
  expected.withIpHeader = kind == SocketKind::Raw;
  expected.target = target.sin_addr.s_addr;
  std::memcpy(&expected.identifier, request + 4, 2);
  std::memcpy(&expected.sequence, request + 6, 2);
  expected.request = request;
  expected.requestLength = sizeof request;
  if (kind == SocketKind::Datagram) {
    // The kernel replaces the identifier of a datagram echo with the socket's own number.
    sockaddr_in local{};
    socklen_t localLength = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) == 0)
      std::memcpy(&expected.identifier, &local.sin_port, 2);
  }

  // Remarks come once per kind per ping, so that an answer repeated by a busy network
  // cannot flood the pane.
  std::set<EchoVerdict> remarked;
  const auto remark = [&](const EchoClassification& c, std::uint32_t from, ssize_t n) {
    if (!remarked.insert(c.verdict).second)
      return;
    switch (c.verdict) {
    case EchoVerdict::Short:
      sink.AppendStatus(QStringLiteral("Expected at least %1 bytes from %2. Got %3 bytes.")
                            .arg(c.headerLength + static_cast<int>(kIcmpHeader))
                            .arg(Dotted(from))
                            .arg(n));
      break;
    case EchoVerdict::NotEcho:
      sink.AppendStatus(QStringLiteral("Non-echo packet type %1 received.").arg(c.icmpType));
      break;
    default:
      break;
    }
  };
  const auto deadline = sentAt + m_replyBound;
  std::uint8_t reply[1024];
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    pollfd p[2] = {{fd, POLLIN, 0}, {CORBA::IT_Interrupt::current()->wake_fd(), POLLIN, 0}};
    const int ready = left > 0 ? ::poll(p, 2, static_cast<int>(left)) : 0;
    if (ready < 0 && errno == EINTR)
      continue;
    // Stopped: the window has already moved on, nothing more is said.
    if (zpclient::ThreadStopped())
      return false;
    if (ready == 0) {
      sink.AppendError(QStringLiteral("Time out receiving packet from %1.").arg(address));
      return false;
    }
    if (kind == SocketKind::Datagram && (p[0].revents & POLLERR) != 0) {
      TakeDatagramErrors(fd, expected, remark);
      if ((p[0].revents & POLLIN) == 0)
        continue;
    }
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    const ssize_t n = ready < 0 ? -1
                                : ::recvfrom(fd, reply, sizeof reply, MSG_DONTWAIT,
                                             reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        continue;
      // An error that arrived for our request since the poll fails the read once; it is
      // said from the error queue, as the others are.
      if (ready > 0 && kind == SocketKind::Datagram && TakeDatagramErrors(fd, expected, remark))
        continue;
      sink.AppendError(QStringLiteral("Error receiving packet from %1.").arg(address));
      return false;
    }
    const auto receivedAt = std::chrono::steady_clock::now();
    const EchoClassification c =
        ClassifyEchoReply(reply, static_cast<std::size_t>(n), from.sin_addr.s_addr, expected);
    if (c.verdict == EchoVerdict::Accepted) {
      seconds = std::chrono::duration<double>(receivedAt - sentAt).count();
      return true;
    }
    remark(c, from.sin_addr.s_addr, n);
  }
}

QString IcmpSocketAdvice() {
  char self[PATH_MAX] = {};
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  const QString program = length > 0 ? QString::fromLocal8Bit(self, length) : QStringLiteral("PROGRAM");
  QString range;
  std::ifstream in("/proc/sys/net/ipv4/ping_group_range");
  std::string low, high;
  if (in >> low >> high)
    range = QStringLiteral(" (%1 %2)").arg(QString::fromStdString(low), QString::fromStdString(high));
  Capabilities caps;
  if (caps.Read() && caps.Permitted())
    return QStringLiteral("group %1 is outside net.ipv4.ping_group_range%2, and the raw socket was refused "
                          "although the program holds CAP_NET_RAW (a container's limits?); widen the range")
        .arg(::getegid())
        .arg(range);
  return QStringLiteral("group %1 is outside net.ipv4.ping_group_range%2 and the program lacks CAP_NET_RAW; "
                        "widen the range, or run 'setcap cap_net_raw+p %3'")
      .arg(::getegid())
      .arg(range, program);
}
