#pragma once

#include "MessageSink.h"

#include <QString>

#include <cstddef>
#include <chrono>
#include <cstdint>

// One ICMP echo to a host: the question the ping poller asks every half second.
class CEchoPinger {
public:
  virtual ~CEchoPinger() = default;
  // Sends one echo request and waits up to a second for its reply; a stop of the calling
  // network thread ends the wait at once (false, nothing said). True when the reply
  // came; `seconds` is then the round trip. `address` is emptied first and set to the
  // dotted address as soon as the host is resolved. Errors go to the error pane, remarks
  // about packets that answer the request otherwise than with its reply to the status
  // pane; other programs' packets are skipped without a word.
  virtual bool PingHost(const QString& host, double& seconds, QString& address, CMessageSink& sink) = 0;
};

// RFC 1071 checksum over native 16-bit words. Over a message whose checksum field is zero
// it gives the value to store; over a message with a correct checksum it gives 0.
std::uint16_t InternetChecksum(const void* data, std::size_t length);

// What a received packet is to the ping waiting for its reply. Only Accepted ends the wait;
// everything else is skipped. A raw socket sees every ICMP packet of the host, so only
// packets about our own request (its identifier and sequence) are worth a remark: the
// other programs' echoes would otherwise fill the status pane on every tick.
enum class EchoVerdict {
  Accepted,
  Short,          // from the pinged address, too short for an IP header and an ICMP header
  WrongSender,    // not from the pinged address, and not about our request
  OwnRequest,     // our own request, seen by a raw socket on loopback
  Foreign,        // another program's echo request or reply, or an error about another packet
  NotEcho,        // answers our request with another type, e.g. an error quoting it
  BadCode,        // echo reply with a non-zero code
  BadChecksum,
  WrongPayload,   // does not carry back exactly the data we sent
};

// The request a reply must answer. Identifier and sequence are compared as the bytes
// that travel, so no byte-order assumption is made.
struct EchoExpectation {
  bool withIpHeader = true;         // raw sockets see the IP header, datagram sockets do not
  std::uint32_t target = 0;         // pinged IPv4 address, network byte order
  std::uint16_t identifier = 0;     // as stored in the packet
  std::uint16_t sequence = 0;       // as stored in the packet
  const std::uint8_t* request = nullptr;  // the whole ICMP request as sent
  std::size_t requestLength = 0;
};

struct EchoClassification {
  EchoVerdict verdict = EchoVerdict::Short;
  int headerLength = 0;  // IP header length taken from the packet (0 without one)
  int icmpType = -1;
};

// A packet as a socket delivered it (with the IP header on a raw socket); `sender` is its
// source address, network byte order.
EchoClassification ClassifyEchoReply(const std::uint8_t* packet, std::size_t length,
                                     std::uint32_t sender, const EchoExpectation& expected);

// Whether the start of an ICMP message that an error quotes (its first 8 bytes are all an
// error must carry) is our own echo request.
bool IsOurEchoRequest(const std::uint8_t* icmp, std::size_t length, const EchoExpectation& expected);

// What an administrator must change where neither kind of ICMP socket may be opened by this
// program: the ping group range, or the program's capability (named by its real path).
QString IcmpSocketAdvice();

// ICMP echo over the unprivileged ICMP datagram socket, or over a raw socket where the
// datagram socket is refused and the process may open a raw one. Times come from the
// monotonic clock.
class CIcmpPinger : public CEchoPinger {
public:
  static constexpr int kRequestLength = 44;
  static constexpr int kTimeoutMs = 1000;
  // How long the host's name may take to resolve (the check's resolve step too).
  static constexpr std::chrono::milliseconds kResolveBound{5000};

  enum class SocketKind { None, Datagram, Raw };

  CIcmpPinger() = default;
  // A reply bound other than kTimeoutMs: for tests whose replies a loaded machine or a
  // sanitizer may delay, never for the window or the check.
  explicit CIcmpPinger(std::chrono::milliseconds replyBound) : m_replyBound(replyBound) {}

  bool PingHost(const QString& host, double& seconds, QString& address, CMessageSink& sink) override;

  // The kind of socket the last ping used.
  SocketKind LastSocketKind() const { return m_lastKind; }

private:
  SocketKind m_lastKind = SocketKind::None;
  std::chrono::milliseconds m_replyBound{kTimeoutMs};
};
