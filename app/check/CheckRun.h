#pragma once

#include "CheckOptions.h"
#include "CheckReport.h"

#include <QString>

#include <vector>

// The FTP password as the main thread found it before any check starts.
struct FtpCredentials {
  QString password;
  // Why there is no password, when there is none (it then goes into the FTP check's
  // reason, since a refused login is its likely cause).
  QString missing;
};

// One run of the checks for one host. Each kind of check runs on a network thread of its
// own (the ping, the naming walk, the server session with the FTP test), so a peer that
// hangs holds only its own check. The calling thread is the watchdog: at the deadline it
// stops every thread (the broker, ICMP, FTP and lookup waits all watch the stop), lets a
// connected server go within a short grace, and gives up on whatever still runs.
struct CheckRunOutcome {
  std::vector<CheckResult> results;
  double elapsed = 0.0;
  // A job ignored its stop and was left running: the process must end without waiting
  // for it (and without destroying what it uses).
  bool leftBehind = false;
  // The signal that cut the run short (SIGTERM, SIGINT, SIGHUP), or 0.
  int signal = 0;
};

// `program` is the path the process was started as (the brokers take it as their first
// word). `signalFd` is a signalfd (or -1) of the signals that end the run as the deadline
// does: what was cut off is reported, and a connected server is let go first.
CheckRunOutcome RunChecks(const CheckOptions& options, const QString& program, const FtpCredentials& ftp,
                          int signalFd = -1);
