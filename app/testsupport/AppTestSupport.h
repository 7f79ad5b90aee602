#pragma once

// The loopback site as the application's Qt tests read it, and the scale of their timing
// bounds.

#include "zp_site.h"
#include "zp_time_scale.h"

#include <QFile>
#include <QString>
#include <QStringList>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>

namespace apptest {

// The factor by which a timing bound grows in this build (standin/testsupport/zp_time_scale.h).
inline int TimeScale() { return zptest::TimeScale(); }

// A bound of `ms` as it holds in this build.
template <typename T>
inline T Scaled(T ms) {
  return zptest::Scaled(ms);
}

inline std::map<std::string, std::string>& Site() {
  static std::map<std::string, std::string> site = zptest::ReadSite();
  return site;
}

inline QString SiteValue(const char* key) {
  auto it = Site().find(key);
  return it == Site().end() ? QString() : QString::fromStdString(it->second);
}

// A loopback TCP port that nothing listens on at the moment of the call.
inline quint16 FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

inline bool Accepts(quint16 port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// The commands an FTP server of the site's kind logged, in order ("USER x", "CWD y", ...).
inline QStringList FtpCommandsLogged(const QString& path) {
  QFile in(path);
  QStringList commands;
  if (!in.open(QIODevice::ReadOnly))
    return commands;
  for (const QString& line : QString::fromUtf8(in.readAll()).split('\n')) {
    const qsizetype at = line.indexOf(QStringLiteral("] <- "));
    if (at >= 0)
      commands << line.mid(at + 5).trimmed();
  }
  return commands;
}

}  // namespace apptest
