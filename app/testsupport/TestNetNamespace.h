#pragma once

#include <QString>

// Moves the calling thread into a fresh network namespace with only the loopback device
// up, and back again when destroyed. Threads started meanwhile stay in it. Nothing sent in
// such a namespace can leave the machine.
class TestNetNamespace {
public:
  TestNetNamespace();
  ~TestNetNamespace();
  TestNetNamespace(const TestNetNamespace&) = delete;
  TestNetNamespace& operator=(const TestNetNamespace&) = delete;

  bool Ok() const { return m_error.isEmpty(); }
  QString Error() const { return m_error; }
  // Writes a per-namespace setting under /proc/sys/net, e.g. "ipv4/icmp_echo_ignore_all".
  bool Set(const char* key, const char* value);

private:
  int m_original = -1;
  QString m_error;
};
