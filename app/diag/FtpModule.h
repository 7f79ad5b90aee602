#pragma once

#include "OwnModule.h"

class CFtpConnection;

// The FTP test's module ("varnexdiag-ftp.so", libcurl): one entry that makes a connection.
// `stopped` is asked, on the thread that runs the connection, whether that thread was told
// to stop; the program answers from its own state, which the module does not share.
using FtpStopQuery = bool (*)();
inline constexpr int kFtpModuleVersion = 1;
inline constexpr const char* kFtpModuleName = "varnexdiag-ftp.so";
using FtpConnectionEntry = CFtpConnection* (*)(int version, FtpStopQuery stopped);
