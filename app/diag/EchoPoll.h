#pragma once

#include <QString>

class CNetworkSide;

// The ping thread's part of the window's ping poller: one echo of the host field's text.
struct EchoPollResult {
  bool answered = false;
  double seconds = 0.0;  // the echo's time, when it answered
  QString address;       // the address the host's name led to; empty: not known
};

// One echo of `host` by the side's pinger; `quiet` keeps what the ping would write in the
// panes to itself (the retries of a failure that lasts, which was said when it began).
EchoPollResult PollEcho(CNetworkSide& side, const QString& host, bool quiet);
