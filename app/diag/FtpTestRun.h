#pragma once

#include "FtpTest.h"

#include <QString>
#include <QStringList>

#include <optional>

class CNetworkSide;

// The window's FTP test as the server thread runs it: the round trip with the host's FTP
// server, its scratch directory asked of the connected server.
struct FtpTestRun {
  FtpRoundTrip trip;
  QStringList errors;     // the test's error lines, as the panes got them
  double seconds = 0.0;   // the whole test's time
  bool loggedIn = false;  // the server accepted the login
};

// Runs the test through a connection `factory` makes (empty: the program's own, on
// libcurl), writing its lines to the side's panes; none when a stop cut it, which measured
// nothing.
std::optional<FtpTestRun> RunFtpTestOnServerThread(CNetworkSide& side, const FtpConnectionFactory& factory,
                                                   const QString& host, int port, bool anonymous, const QString& user,
                                                   const QString& password);
