#include "IcmpPing.h"
#include "TestNetNamespace.h"

#include <QtTest>

#include "AppTestSupport.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

struct RecordingSink : CMessageSink {
  QStringList status;
  QStringList errors;
  void AppendStatus(const QString& text, bool) override { status << text; }
  void AppendError(const QString& text, bool) override { errors << text; }
};

std::uint32_t Loopback() { return htonl(INADDR_LOOPBACK); }

// An ICMP message with a correct checksum.
Bytes Icmp(std::uint8_t type, std::uint8_t code, std::uint16_t id, std::uint16_t seq, const Bytes& data) {
  Bytes m(8, 0);
  m[0] = type;
  m[1] = code;
  std::memcpy(&m[4], &id, 2);
  std::memcpy(&m[6], &seq, 2);
  m.insert(m.end(), data.begin(), data.end());
  const std::uint16_t sum = InternetChecksum(m.data(), m.size());
  std::memcpy(&m[2], &sum, 2);
  return m;
}

Bytes WithIpHeader(const Bytes& icmp) {
  Bytes p(20, 0);
  p[0] = 0x45;
  p.insert(p.end(), icmp.begin(), icmp.end());
  return p;
}

// The IP header of a packet from 127.0.0.1 to `to` (network byte order), as an ICMP
// error quotes it, followed by the start of the packet's payload.
Bytes Quoted(std::uint8_t protocol, std::uint32_t to, const Bytes& payload) {
  Bytes p(20, 0);
  p[0] = 0x45;
  const std::uint16_t total = htons(static_cast<std::uint16_t>(20 + payload.size()));
  std::memcpy(&p[2], &total, 2);
  p[8] = 64;
  p[9] = protocol;
  const std::uint32_t from = htonl(INADDR_LOOPBACK);
  std::memcpy(&p[12], &from, 4);
  std::memcpy(&p[16], &to, 4);
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

// An ICMP error (unreachable, time exceeded ...) about the packet `quoted` holds.
Bytes IcmpError(std::uint8_t type, std::uint8_t code, const Bytes& quoted) { return Icmp(type, code, 0, 0, quoted); }

// A raw socket in the current namespace that answers the next echo request to loopback
// with packets made from it.
class Responder {
public:
  using Craft = std::function<std::vector<Bytes>(const Bytes& request)>;

  Responder() { m_fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP); }
  ~Responder() {
    if (m_thread.joinable())
      m_thread.join();
    if (m_fd >= 0)
      ::close(m_fd);
  }
  bool Ok() const { return m_fd >= 0; }
  bool SawRequest() const { return m_sawRequest; }

  void Start(Craft craft) {
    m_thread = std::thread([this, craft] {
      std::uint8_t buffer[2048];
      for (int waited = 0; waited < 30; ++waited) {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0)
          continue;
        const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
        if (n < 28)
          continue;
        const int h = 4 * (buffer[0] & 0x0F);
        if (buffer[h] != 8)
          continue;
        m_sawRequest = true;
        const Bytes request(buffer + h, buffer + n);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = Loopback();
        for (const Bytes& packet : craft(request))
          ::sendto(m_fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        return;
      }
    });
  }

private:
  int m_fd = -1;
  std::thread m_thread;
  bool m_sawRequest = false;
};

std::uint16_t IdOf(const Bytes& request) {
  std::uint16_t id;
  std::memcpy(&id, &request[4], 2);
  return id;
}
std::uint16_t SeqOf(const Bytes& request) {
  std::uint16_t seq;
  std::memcpy(&seq, &request[6], 2);
  return seq;
}
Bytes DataOf(const Bytes& request) { return Bytes(request.begin() + 8, request.end()); }

}  // namespace

class IcmpPingTest : public QObject {
  Q_OBJECT

  // The reply bound of a ping that expects its reply: a loaded machine or a sanitizer may
  // delay the reply, so the bound grows with the build's time scale. A ping that expects
  // no reply keeps the window's bound, and its test stays short.
  static std::chrono::milliseconds ReplyBound(bool answered = true) {
    return std::chrono::milliseconds(answered ? apptest::Scaled(CIcmpPinger::kTimeoutMs) : CIcmpPinger::kTimeoutMs);
  }

  static void socketKinds() {
    QTest::addColumn<bool>("raw");
    QTest::newRow("raw socket") << true;
    QTest::newRow("datagram socket") << false;
  }

  // The request the classification tests answer.
  Bytes request = Icmp(8, 0, 0x1234, 0, Bytes(36, 'E'));
  EchoExpectation Expect(bool withIpHeader) {
    EchoExpectation e;
    e.withIpHeader = withIpHeader;
    e.target = Loopback();
    e.identifier = 0x1234;
    e.sequence = 0;
    e.request = request.data();
    e.requestLength = request.size();
    return e;
  }

private slots:
  void checksum_data() {
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<int>("expected");
    // Stored in memory order, so the bytes on the wire are F7 FF for a bare echo request.
    QTest::newRow("bare echo request") << QByteArray::fromHex("0800000000000000") << 0xFFF7;
    QTest::newRow("odd length") << QByteArray::fromHex("01") << 0xFFFE;
    QTest::newRow("carry folds") << QByteArray::fromHex("FFFFFFFF0100") << 0xFFFE;
    QTest::newRow("empty") << QByteArray() << 0xFFFF;
  }
  void checksum() {
    QFETCH(QByteArray, data);
    QFETCH(int, expected);
    QCOMPARE(int(InternetChecksum(data.constData(), data.size())), expected);
  }

  void checksumOfACorrectMessageIsZero() {
    const Bytes m = Icmp(0, 0, 7, 9, Bytes(33, 'x'));
    QCOMPARE(int(InternetChecksum(m.data(), m.size())), 0);
  }

  void classify_data() {
    QTest::addColumn<QByteArray>("packet");
    QTest::addColumn<bool>("withIpHeader");
    QTest::addColumn<bool>("fromTarget");
    QTest::addColumn<int>("verdict");
    auto raw = [](const Bytes& b) { return QByteArray(reinterpret_cast<const char*>(b.data()), b.size()); };
    const Bytes data(36, 'E');
    const Bytes good = Icmp(0, 0, 0x1234, 0, data);
    Bytes badSum = good;
    badSum[2] ^= 0x55;
    Bytes otherData = data;
    otherData[5] = 'F';
    using V = EchoVerdict;
    const std::uint32_t loopback = Loopback();
    const std::uint32_t elsewhere = htonl(0x0A000002);
    const Bytes ourStart(request.begin(), request.begin() + 8);
    const Bytes foreignStart(Icmp(8, 0, 0x9999, 0, {}));
    const Bytes udpStart{0x30, 0x39, 0x00, 0x35, 0x00, 0x10, 0x00, 0x00};
    QTest::newRow("reply, raw") << raw(WithIpHeader(good)) << true << true << int(V::Accepted);
    QTest::newRow("reply, datagram") << raw(good) << false << true << int(V::Accepted);
    QTest::newRow("other sender") << raw(WithIpHeader(good)) << true << false << int(V::WrongSender);
    QTest::newRow("own request") << raw(WithIpHeader(request)) << true << true << int(V::OwnRequest);
    // Other programs' echoes, to and from the pinged host, say nothing.
    QTest::newRow("foreign echo request") << raw(WithIpHeader(Icmp(8, 0, 0x9999, 0, data))) << true << true
                                          << int(V::Foreign);
    QTest::newRow("foreign id") << raw(WithIpHeader(Icmp(0, 0, 0x4321, 0, data))) << true << true
                                << int(V::Foreign);
    QTest::newRow("wrong sequence") << raw(WithIpHeader(Icmp(0, 0, 0x1234, 1, data))) << true << true
                                    << int(V::Foreign);
    QTest::newRow("foreign request, our id, other sequence")
        << raw(WithIpHeader(Icmp(8, 0, 0x1234, 5, data))) << true << true << int(V::Foreign);
    // Errors are ours when they quote our request, from whichever router they come.
    QTest::newRow("unreachable, our request")
        << raw(WithIpHeader(IcmpError(3, 1, Quoted(IPPROTO_ICMP, loopback, ourStart)))) << true << true
        << int(V::NotEcho);
    QTest::newRow("unreachable from a router, our request")
        << raw(WithIpHeader(IcmpError(3, 0, Quoted(IPPROTO_ICMP, loopback, request)))) << true << false
        << int(V::NotEcho);
    QTest::newRow("time exceeded, our request")
        << raw(WithIpHeader(IcmpError(11, 0, Quoted(IPPROTO_ICMP, loopback, ourStart)))) << true << false
        << int(V::NotEcho);
    QTest::newRow("unreachable, another program's echo")
        << raw(WithIpHeader(IcmpError(3, 1, Quoted(IPPROTO_ICMP, loopback, foreignStart)))) << true << true
        << int(V::Foreign);
    QTest::newRow("unreachable, our request's bytes to another host")
        << raw(WithIpHeader(IcmpError(3, 1, Quoted(IPPROTO_ICMP, elsewhere, ourStart)))) << true << true
        << int(V::Foreign);
    QTest::newRow("port unreachable, a datagram of another program")
        << raw(WithIpHeader(IcmpError(3, 3, Quoted(IPPROTO_UDP, loopback, udpStart)))) << true << true
        << int(V::Foreign);
    Bytes cutShort = Quoted(IPPROTO_ICMP, loopback, ourStart);
    cutShort.resize(24);  // the quoted IP header and half an ICMP header
    QTest::newRow("unreachable quoting too little") << raw(WithIpHeader(IcmpError(3, 1, cutShort))) << true << true
                                                    << int(V::Foreign);
    QTest::newRow("unreachable quoting nothing") << raw(WithIpHeader(IcmpError(3, 1, {}))) << true << true
                                                 << int(V::Foreign);
    Bytes badQuotedHeader = Quoted(IPPROTO_ICMP, loopback, ourStart);
    badQuotedHeader[0] = 0x44;
    QTest::newRow("unreachable, quoted header length too small")
        << raw(WithIpHeader(IcmpError(3, 1, badQuotedHeader))) << true << true << int(V::Foreign);
    // Another type carrying our identifier and sequence answers our request.
    QTest::newRow("timestamp reply, our id and sequence")
        << raw(WithIpHeader(Icmp(14, 0, 0x1234, 0, data))) << true << true << int(V::NotEcho);
    QTest::newRow("non-zero code") << raw(WithIpHeader(Icmp(0, 1, 0x1234, 0, data))) << true << true
                                   << int(V::BadCode);
    QTest::newRow("bad checksum") << raw(WithIpHeader(badSum)) << true << true << int(V::BadChecksum);
    QTest::newRow("other data") << raw(WithIpHeader(Icmp(0, 0, 0x1234, 0, otherData))) << true << true
                                << int(V::WrongPayload);
    QTest::newRow("truncated data") << raw(WithIpHeader(Icmp(0, 0, 0x1234, 0, Bytes(4, 'E')))) << true << true
                                    << int(V::WrongPayload);
    QTest::newRow("short, raw") << raw(WithIpHeader(Bytes{0, 0, 0, 0})) << true << true << int(V::Short);
    QTest::newRow("short, other sender") << raw(WithIpHeader(Bytes{0, 0, 0, 0})) << true << false
                                         << int(V::WrongSender);
    QTest::newRow("short, datagram") << raw(Bytes{0, 0, 0x34, 0x12}) << false << true << int(V::Short);
    QTest::newRow("empty") << QByteArray() << true << true << int(V::Short);
    QTest::newRow("header length too small") << QByteArray::fromHex("41000000000000000000000000000000")
                                             << true << true << int(V::Short);
    QTest::newRow("header longer than packet") << QByteArray::fromHex("4F000000") << true << true << int(V::Short);
  }
  void classify() {
    QFETCH(QByteArray, packet);
    QFETCH(bool, withIpHeader);
    QFETCH(bool, fromTarget);
    QFETCH(int, verdict);
    const auto c = ClassifyEchoReply(reinterpret_cast<const std::uint8_t*>(packet.constData()), packet.size(),
                                     fromTarget ? Loopback() : htonl(0x0A000001), Expect(withIpHeader));
    QCOMPARE(int(c.verdict), verdict);
  }

  void loopbackAnswers() {
    CIcmpPinger pinger(ReplyBound());
    RecordingSink sink;
    double seconds = -1;
    QString address = "stale";
    const bool ok = pinger.PingHost("127.0.0.1", seconds, address, sink);
    if (!ok && pinger.LastSocketKind() == CIcmpPinger::SocketKind::None)
      QSKIP("this process may open neither kind of ICMP socket");
    QVERIFY2(ok, qPrintable(sink.errors.join('\n')));
    QCOMPARE(address, QString("127.0.0.1"));
    QVERIFY(seconds > 0 && seconds < apptest::Scaled(1.0));
    QVERIFY(sink.errors.isEmpty());
    QVERIFY2(sink.status.isEmpty(), qPrintable(sink.status.join('\n')));
  }

  // A name from the hosts file, in a namespace of our own so no lookup leaves the machine.
  void hostNameResolvesToItsAddress() {
    TestNetNamespace ns;
    if (!ns.Ok())
      QSKIP(qPrintable(ns.Error()));
    CIcmpPinger pinger(ReplyBound());
    RecordingSink sink;
    double seconds = -1;
    QString address;
    const bool ok = pinger.PingHost("localhost", seconds, address, sink);
    if (address.isEmpty())
      QSKIP("localhost has no IPv4 address in this system's hosts file");
    QVERIFY2(ok, qPrintable(sink.errors.join('\n')));
    QCOMPARE(address, QString("127.0.0.1"));
  }

  void ignoredEchoTimesOut() {
    TestNetNamespace ns;
    if (!ns.Ok())
      QSKIP(qPrintable(ns.Error()));
    QVERIFY(ns.Set("ipv4/icmp_echo_ignore_all", "1"));
    CIcmpPinger pinger;
    RecordingSink sink;
    double seconds = -1;
    QString address;
    QVERIFY(!pinger.PingHost("127.0.0.1", seconds, address, sink));
    QCOMPARE(sink.errors, QStringList{"Time out receiving packet from 127.0.0.1."});
    QCOMPARE(address, QString("127.0.0.1"));
    QCOMPARE(seconds, -1.0);
  }

  void unresolvableHost_data() {
    QTest::addColumn<QString>("host");
    QTest::newRow("unknown name") << "no-such-host.invalid";
    QTest::newRow("empty") << "";
    QTest::newRow("two words") << "two words";
  }
  // In a namespace of our own, so that a name lookup cannot reach any other machine.
  void unresolvableHost() {
    QFETCH(QString, host);
    TestNetNamespace ns;
    if (!ns.Ok())
      QSKIP(qPrintable(ns.Error()));
    CIcmpPinger pinger;
    RecordingSink sink;
    double seconds = -1;
    QString address = "stale";
    QVERIFY(!pinger.PingHost(host, seconds, address, sink));
    QCOMPARE(sink.errors, QStringList{QString("Unable to resolve host '%1' to an IP address.").arg(host)});
    QVERIFY(address.isEmpty());
  }

  void unreachableNetwork() {
    TestNetNamespace ns;
    if (!ns.Ok())
      QSKIP(qPrintable(ns.Error()));
    CIcmpPinger pinger;
    RecordingSink sink;
    double seconds = -1;
    QString address;
    QVERIFY(!pinger.PingHost("10.1.2.3", seconds, address, sink));
    QCOMPARE(sink.errors, QStringList{"Error sending packet to 10.1.2.3."});
    QCOMPARE(address, QString("10.1.2.3"));
  }

  void craftedPacketsAreSkipped_data() {
    QTest::addColumn<bool>("thenValid");
    QTest::newRow("then a valid reply") << true;
    QTest::newRow("and nothing else") << false;
  }
  // The kernel's own echo is off; a raw socket of the test answers with bad packets first.
  void craftedPacketsAreSkipped() {
    QFETCH(bool, thenValid);
    TestNetNamespace ns;
    if (!ns.Ok())
      QSKIP(qPrintable(ns.Error()));
    QVERIFY(ns.Set("ipv4/icmp_echo_ignore_all", "1"));
    QVERIFY(ns.Set("ipv4/ping_group_range", "1\t0"));  // refuse the datagram socket
    Responder responder;
    QVERIFY(responder.Ok());
    responder.Start([thenValid](const Bytes& req) {
      const std::uint16_t id = IdOf(req), seq = SeqOf(req);
      const Bytes data = DataOf(req);
      Bytes badSum = Icmp(0, 0, id, seq, data);
      badSum[2] ^= 0x0F;
      std::vector<Bytes> packets{
          Icmp(0, 0, static_cast<std::uint16_t>(id + 1), seq, data),  // another process's echo
          Icmp(13, 0, id, seq, data),                                 // not an echo reply
          // Shorter than an ICMP header: the kernel keeps such packets from raw ICMP
          // sockets, so the remark for it is checked in the table above only.
          Bytes{0, 0, 0, 0},
          badSum,
          Icmp(0, 0, id, static_cast<std::uint16_t>(seq + 1), data),  // another sequence
          Icmp(14, 0, id, seq, data),                                 // a second kind, same remark
      };
      if (thenValid)
        packets.push_back(Icmp(0, 0, id, seq, data));
      return packets;
    });
    CIcmpPinger pinger(ReplyBound(thenValid));
    RecordingSink sink;
    double seconds = -1;
    QString address;
    const bool ok = pinger.PingHost("127.0.0.1", seconds, address, sink);
    QCOMPARE(pinger.LastSocketKind(), CIcmpPinger::SocketKind::Raw);
    QVERIFY(responder.SawRequest());
    QCOMPARE(ok, thenValid);
    // One remark per kind of skipped packet; the silent kinds leave none.
    QCOMPARE(sink.status, QStringList{"Non-echo packet type 13 received."});
    if (thenValid) {
      QVERIFY(sink.errors.isEmpty());
      QVERIFY(seconds > 0 && seconds < apptest::Scaled(1.0));
    } else {
      QCOMPARE(sink.errors, QStringList{"Time out receiving packet from 127.0.0.1."});
    }
  }

  void othersPacketsLeaveNoLine_data() { socketKinds(); }
  // Before our reply come another program's echo request and reply, an error about that
  // program's echo and one about a datagram: none of them is ours, none says a word.
  void othersPacketsLeaveNoLine() {
    QFETCH(bool, raw);
    TestNetNamespace ns;
    if (!ns.Ok())
      QSKIP(qPrintable(ns.Error()));
    QVERIFY(ns.Set("ipv4/icmp_echo_ignore_all", "1"));
    QVERIFY(ns.Set("ipv4/ping_group_range", raw ? "1\t0" : "0\t2147483647"));
    Responder responder;
    QVERIFY(responder.Ok());
    responder.Start([](const Bytes& req) {
      const std::uint16_t id = IdOf(req), seq = SeqOf(req);
      const std::uint16_t other = static_cast<std::uint16_t>(id ^ 0x5A5A);
      const Bytes data = DataOf(req);
      const Bytes othersRequest = Icmp(8, 0, other, 3, data);
      const Bytes udp{0x30, 0x39, 0x00, 0x35, 0x00, 0x10, 0x00, 0x00};
      return std::vector<Bytes>{
          othersRequest,
          Icmp(0, 0, other, 3, data),
          IcmpError(3, 1, Quoted(IPPROTO_ICMP, Loopback(), othersRequest)),
          IcmpError(3, 3, Quoted(IPPROTO_UDP, Loopback(), udp)),
          Icmp(0, 0, id, seq, data),
      };
    });
    CIcmpPinger pinger(ReplyBound());
    RecordingSink sink;
    double seconds = -1;
    QString address;
    QVERIFY2(pinger.PingHost("127.0.0.1", seconds, address, sink), qPrintable(sink.errors.join('\n')));
    QCOMPARE(pinger.LastSocketKind(), raw ? CIcmpPinger::SocketKind::Raw : CIcmpPinger::SocketKind::Datagram);
    QVERIFY(responder.SawRequest());
    QVERIFY2(sink.status.isEmpty(), qPrintable(sink.status.join('\n')));
    QVERIFY(sink.errors.isEmpty());
  }

  void anotherPingerAlongside_data() { socketKinds(); }
  // Another program pings the same host all the while, answered by the kernel: every ping
  // of ours still gets its reply, and the status pane stays empty.
  void anotherPingerAlongside() {
    QFETCH(bool, raw);
    TestNetNamespace ns;
    if (!ns.Ok())
      QSKIP(qPrintable(ns.Error()));
    QVERIFY(ns.Set("ipv4/ping_group_range", raw ? "1\t0" : "0\t2147483647"));
    const int other = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    QVERIFY(other >= 0);
    std::atomic<bool> done{false};
    std::atomic<int> sent{0};
    std::thread pinging([&] {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr.s_addr = Loopback();
      const std::uint16_t id = static_cast<std::uint16_t>((::getpid() & 0xFFFF) ^ 0x5A5A);
      for (std::uint16_t seq = 0; !done; ++seq) {
        const Bytes request = Icmp(8, 0, id, seq, Bytes(36, 'x'));
        if (::sendto(other, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) > 0)
          ++sent;
        // A raw socket of ours sees each of these twice (request and reply): paced by the
        // build's time scale, so that a slower build still reads them as fast as they come
        // and its own reply is never dropped from a full receive buffer.
        std::this_thread::sleep_for(std::chrono::microseconds(apptest::Scaled(200)));
      }
    });
    // Our pings start into a flood already under way.
    QTRY_VERIFY_WITH_TIMEOUT(sent >= 10, apptest::Scaled(1000));
    CIcmpPinger pinger(ReplyBound());
    RecordingSink sink;
    int answered = 0;
    bool alongside = true;
    for (int i = 0; i < 20 && alongside; ++i) {
      // The other program sends between each two pings of ours, however fast ours come
      // back: the flood is under way through all of them, not only before the first.
      const int before = sent;
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(apptest::Scaled(1000));
      while (sent == before && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      alongside = sent != before;
      double seconds = -1;
      QString address;
      if (pinger.PingHost("127.0.0.1", seconds, address, sink))
        ++answered;
    }
    done = true;
    pinging.join();
    ::close(other);
    QCOMPARE(pinger.LastSocketKind(), raw ? CIcmpPinger::SocketKind::Raw : CIcmpPinger::SocketKind::Datagram);
    QVERIFY(alongside);
    QVERIFY2(sink.errors.isEmpty(), qPrintable(sink.errors.join('\n')));
    QCOMPARE(answered, 20);
    QVERIFY2(sink.status.isEmpty(), qPrintable(sink.status.join('\n')));
  }

  void answerOfAnotherTypeIsSaid_data() {
    QTest::addColumn<bool>("raw");
    QTest::addColumn<bool>("thenValid");
    QTest::newRow("raw, then a valid reply") << true << true;
    QTest::newRow("raw, and nothing else") << true << false;
    QTest::newRow("datagram, then a valid reply") << false << true;
    QTest::newRow("datagram, and nothing else") << false << false;
  }
  // An unreachable about our own request answers it: the remark stays, on either socket
  // (the datagram socket hears it on its error queue).
  void answerOfAnotherTypeIsSaid() {
    QFETCH(bool, raw);
    QFETCH(bool, thenValid);
    TestNetNamespace ns;
    if (!ns.Ok())
      QSKIP(qPrintable(ns.Error()));
    QVERIFY(ns.Set("ipv4/icmp_echo_ignore_all", "1"));
    QVERIFY(ns.Set("ipv4/ping_group_range", raw ? "1\t0" : "0\t2147483647"));
    Responder responder;
    QVERIFY(responder.Ok());
    responder.Start([thenValid](const Bytes& req) {
      std::vector<Bytes> packets{IcmpError(3, 1, Quoted(IPPROTO_ICMP, Loopback(), req))};
      if (thenValid)
        packets.push_back(Icmp(0, 0, IdOf(req), SeqOf(req), DataOf(req)));
      return packets;
    });
    CIcmpPinger pinger(ReplyBound(thenValid));
    RecordingSink sink;
    double seconds = -1;
    QString address;
    const bool ok = pinger.PingHost("127.0.0.1", seconds, address, sink);
    QCOMPARE(pinger.LastSocketKind(), raw ? CIcmpPinger::SocketKind::Raw : CIcmpPinger::SocketKind::Datagram);
    QVERIFY(responder.SawRequest());
    QCOMPARE(sink.status, QStringList{"Non-echo packet type 3 received."});
    QCOMPARE(ok, thenValid);
    if (thenValid)
      QVERIFY2(sink.errors.isEmpty(), qPrintable(sink.errors.join('\n')));
    else
      QCOMPARE(sink.errors, QStringList{"Time out receiving packet from 127.0.0.1."});
  }

  void datagramSocketWhereAllowed() {
    TestNetNamespace ns;
    if (!ns.Ok())
      QSKIP(qPrintable(ns.Error()));
    QVERIFY(ns.Set("ipv4/ping_group_range", "0\t2147483647"));
    CIcmpPinger pinger(ReplyBound());
    RecordingSink sink;
    double seconds = -1;
    QString address;
    QVERIFY2(pinger.PingHost("127.0.0.1", seconds, address, sink), qPrintable(sink.errors.join('\n')));
    QCOMPARE(pinger.LastSocketKind(), CIcmpPinger::SocketKind::Datagram);
    QVERIFY(seconds > 0 && seconds < apptest::Scaled(1.0));
    QVERIFY(sink.status.isEmpty());
  }

  void datagramSocketSkipsWrongReplies_data() { craftedPacketsAreSkipped_data(); }
  void datagramSocketSkipsWrongReplies() {
    QFETCH(bool, thenValid);
    TestNetNamespace ns;
    if (!ns.Ok())
      QSKIP(qPrintable(ns.Error()));
    QVERIFY(ns.Set("ipv4/ping_group_range", "0\t2147483647"));
    QVERIFY(ns.Set("ipv4/icmp_echo_ignore_all", "1"));
    Responder responder;
    QVERIFY(responder.Ok());
    responder.Start([thenValid](const Bytes& req) {
      const std::uint16_t id = IdOf(req), seq = SeqOf(req);
      Bytes data = DataOf(req);
      Bytes forged = data;
      forged[0] ^= 0xFF;  // a different time stamp
      std::vector<Bytes> packets{Icmp(0, 0, id, static_cast<std::uint16_t>(seq + 7), data),
                                 Icmp(0, 0, id, seq, forged)};
      if (thenValid)
        packets.push_back(Icmp(0, 0, id, seq, data));
      return packets;
    });
    CIcmpPinger pinger;
    RecordingSink sink;
    double seconds = -1;
    QString address;
    QCOMPARE(pinger.PingHost("127.0.0.1", seconds, address, sink), thenValid);
    QCOMPARE(pinger.LastSocketKind(), CIcmpPinger::SocketKind::Datagram);
    QVERIFY(responder.SawRequest());
    QVERIFY(sink.status.isEmpty());
    if (!thenValid)
      QCOMPARE(sink.errors, QStringList{"Time out receiving packet from 127.0.0.1."});
  }
};

QTEST_GUILESS_MAIN(IcmpPingTest)
#include "IcmpPing_test.moc"
