// The connect probe against listeners of the test's own on loopback.
#include "AppTestSupport.h"
#include "ConnectProbe.h"

#include <QElapsedTimer>
#include <QtTest>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

// A TCP socket bound to a free loopback port; listening or not, as asked.
class LoopbackPort {
public:
  explicit LoopbackPort(bool listen, int backlog = 4) {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&at), &size) != 0 || (listen && ::listen(m_fd, backlog) != 0))
      qFatal("no loopback socket");
    m_port = ntohs(at.sin_port);
  }
  ~LoopbackPort() { ::close(m_fd); }
  quint16 Port() const { return m_port; }

private:
  int m_fd = -1;
  quint16 m_port = 0;
};

// A connection left in a listener's queue, never accepted.
class LoopbackClient {
public:
  explicit LoopbackClient(quint16 port) {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    at.sin_port = htons(port);
    (void)::connect(m_fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
  }
  ~LoopbackClient() { ::close(m_fd); }

private:
  int m_fd = -1;
};

}  // namespace

class ConnectProbeTest : public QObject {
  Q_OBJECT

private slots:
  // A listening port takes the connection; a port where nothing listens refuses it at
  // once; neither waits out the bound. No host or no port is no connection, asked of nobody.
  void listeningAndClosedPorts() {
    LoopbackPort listening(true);
    LoopbackPort closed(false);
    QElapsedTimer clock;
    clock.start();
    const std::chrono::milliseconds bound(apptest::Scaled(5000));
    QVERIFY(TcpConnects("127.0.0.1", listening.Port(), bound));
    QVERIFY(!TcpConnects("127.0.0.1", closed.Port(), bound));
    QVERIFY(!TcpConnects("", listening.Port(), bound));
    QVERIFY(!TcpConnects("127.0.0.1", 0, bound));
    QVERIFY2(clock.elapsed() < apptest::Scaled(4000), qPrintable(QString::number(clock.elapsed())));
  }

  // A port that takes no connection and refuses none (its queue full, so the kernel drops
  // the handshake): the probe gives up at its bound, or sooner when stopped.
  void silentPortEndsAtTheBoundOrTheStop() {
    LoopbackPort full(true, /*backlog=*/0);
    std::vector<std::unique_ptr<LoopbackClient>> fillers;
    for (int i = 0; i < 4; ++i)
      fillers.push_back(std::make_unique<LoopbackClient>(full.Port()));
    QElapsedTimer clock;
    clock.start();
    if (TcpConnects("127.0.0.1", full.Port(), std::chrono::milliseconds(300)))
      QSKIP("this kernel takes connections past a full queue");
    const qint64 bounded = clock.elapsed();
    QVERIFY2(bounded >= 250 && bounded < apptest::Scaled(2000), qPrintable(QString::number(bounded)));
    std::atomic<bool> stop{false};
    std::thread stopper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      stop = true;
    });
    clock.restart();
    QVERIFY(!TcpConnects("127.0.0.1", full.Port(), std::chrono::milliseconds(10000), [&] { return stop.load(); }));
    const qint64 stopped = clock.elapsed();
    stopper.join();
    QVERIFY2(stopped < apptest::Scaled(2000), qPrintable(QString::number(stopped)));
  }
};

QTEST_GUILESS_MAIN(ConnectProbeTest)
#include "ConnectProbe_test.moc"
