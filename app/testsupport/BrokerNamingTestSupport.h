#pragma once

// What the naming-client tests share: the loopback site's endpoints, Debian's naming tool,
// a naming service of a test's own, and references to objects that are gone.

#include "MessageSink.h"
#include "AppTestSupport.h"
#include "ChildProgram.h"
#include "zp_ior.h"

#include <CORBA.h>

#include <QStringList>
#include <QTemporaryDir>
#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>

namespace brokernamingtest {

using apptest::Site;
using apptest::SiteValue;
using apptest::Accepts;
using apptest::FreePort;

struct RecordingSink : CMessageSink {
  QStringList errors;
  QStringList statuses;
  void AppendStatus(const QString& text, bool) override { statuses << text; }
  void AppendError(const QString& text, bool) override { errors << text; }
};

// Runs Debian's naming tool against the service at `corbaloc`. Arguments travel as they
// are, without a shell, so escaped names ("x\/y") reach the tool unchanged.
inline int Nameclt(const QString& corbaloc, const QStringList& arguments, QString* output = nullptr) {
  apptest::ChildProgram tool;
  QStringList all{QStringLiteral("-ORBInitRef"), QStringLiteral("NameService=") + corbaloc,
                  QStringLiteral("-advanced")};
  all << arguments;
  apptest::ChildProgram::Setup setup;
  setup.output = apptest::ChildProgram::Channel::Pipe;
  setup.errors = apptest::ChildProgram::Channel::Pipe;
  if (!tool.Start(QStringLiteral("nameclt"), all, setup) || !tool.WaitForExit(30000))
    return -1;
  if (output)
    *output = QString::fromLocal8Bit(tool.ReadOutput()).trimmed();
  return tool.ExitCode();
}

// A naming service of a test's own on a free loopback port, its data in a temp dir.
class OwnNamingService {
public:
  bool Start() {
    for (int attempt = 0; attempt < 5 && !m_running; ++attempt) {
      m_port = FreePort();
      m_process = std::make_unique<apptest::ChildProgram>();
      apptest::ChildProgram::Setup setup;
      setup.output = apptest::ChildProgram::Channel::File;
      setup.errors = apptest::ChildProgram::Channel::Output;
      setup.file = m_dir.filePath(QStringLiteral("naming.log"));
      // A session of its own: a test may stop it (SIGSTOP).
      setup.newSession = true;
      if (!m_process->Start(QStringLiteral("omniNames"),
                            {QStringLiteral("-start"), QString::number(m_port), QStringLiteral("-always"),
                             QStringLiteral("-datadir"), m_dir.path(), QStringLiteral("-ORBendPoint"),
                             QStringLiteral("giop:tcp:127.0.0.1:%1").arg(m_port)},
                            setup))
        return false;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (std::chrono::steady_clock::now() < deadline && m_process->Running()) {
        if (Accepts(m_port)) {
          m_running = true;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (!m_running)
        Stop();
    }
    return m_running;
  }
  void Stop() {
    if (m_process)
      m_process->Kill();
    m_running = false;
  }
  // Stops it answering (SIGSTOP) and returns once every thread of it has stopped (false
  // if that takes too long): kill() returns before the stop takes hold, and the service's
  // other threads answer on until the one that took the signal runs.
  bool Suspend() { return m_process && m_process->Stop(apptest::Scaled(5000)); }
  void Resume() {
    if (m_process)
      m_process->Signal(SIGCONT);
  }
  ~OwnNamingService() { Stop(); }
  qint64 Pid() const { return m_process ? m_process->Pid() : 0; }
  QString Corbaloc() const { return QStringLiteral("corbaloc::127.0.0.1:%1/NameService").arg(m_port); }

private:
  QTemporaryDir m_dir;
  std::unique_ptr<apptest::ChildProgram> m_process;
  quint16 m_port = 0;
  bool m_running = false;
};

// A stringified reference of the given type to an object at a loopback port where
// nothing listens: a binding left behind by a server that has gone.
inline QString GoneObjectIor(const char* typeId) {
  return QString::fromStdString(zptest::IorAt(typeId, "127.0.0.1", FreePort(), "gone"));
}

}  // namespace brokernamingtest
