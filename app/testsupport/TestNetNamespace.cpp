/*
 * The constructor keeps a descriptor of the thread's current network namespace, and the destructor
 * uses it both to switch back and to tell whether there is anything to undo. Both must run on the
 * same thread, since unshare and setns move only their caller.
 */
#include "TestNetNamespace.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

TestNetNamespace::TestNetNamespace() {
  m_original = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (m_original < 0) {
    m_error = QString("cannot open the current namespace: %1").arg(std::strerror(errno));
    return;
  }
  if (::unshare(CLONE_NEWNET) != 0) {
    m_error = QString("unshare(CLONE_NEWNET): %1").arg(std::strerror(errno));
    ::close(m_original);
    // Otherwise the destructor would hand a closed descriptor to setns.
    m_original = -1;
    return;
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  if (fd < 0 || ::ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
    // From here on a failure leaves m_original open, so the destructor still switches back
    // although Ok() is false.
    m_error = QString("cannot read the flags of lo: %1").arg(std::strerror(errno));
  } else {
    // SIOCSIFFLAGS replaces the whole set, so IFF_UP is added to the flags just read.
    request.ifr_flags |= IFF_UP;
    if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0)
      m_error = QString("cannot bring lo up: %1").arg(std::strerror(errno));
  }
  if (fd >= 0)
    ::close(fd);
}

TestNetNamespace::~TestNetNamespace() {
  if (m_original < 0)
    return;
  if (::setns(m_original, CLONE_NEWNET) != 0)
    qFatal("cannot return to the original network namespace: %s", std::strerror(errno));
  ::close(m_original);
}

bool TestNetNamespace::Set(const char* key, const char* value) {
  const std::string path = std::string("/proc/sys/net/") + key;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  const ssize_t n = ::write(fd, value, std::strlen(value));
  ::close(fd);
  // A short write counts as failure, as does -1.
  return n == static_cast<ssize_t>(std::strlen(value));
}
