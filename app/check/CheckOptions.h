#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// The command line of the headless checks. Broker options (every word that begins with
// "-ORB", with the word after it) go to the brokers unchanged; everything else is ours.
struct CheckOptions {
  QString host;
  QString server;             // --server: connect to it and list its projects
  QString project;            // --project: list its model files and libraries
  bool ping = true;           // --no-ping turns the ICMP echo off
  bool naming = true;         // --no-naming turns the naming walk off
  bool ftp = false;           // --ftp
  QString ftpUser;            // --ftp-user; empty: anonymous
  QString ftpPasswordFile;    // --ftp-password-file
  QString ftpDirectory;       // --ftp-dir: where the test file goes without a server
  std::optional<double> warnRttMs;   // --warn-rtt
  std::optional<double> warnWalkMs;  // --warn-walk
  double deadlineSeconds = 60.0;     // --deadline
  bool json = false;                 // --json
  bool help = false;                 // --help / -h
  QStringList brokerOptions;         // "-ORBInitRef", "NameService=...", ...
};

// Reads the words after the program's name. False with `error` set when the line cannot be
// run: an unknown option, a value missing or out of range, no host, or a password given
// on the command line, where every user of the machine could read it.
bool ParseCheckOptions(const QStringList& words, CheckOptions& options, QString& error);

// The usage text, for the program named `program`.
QString CheckUsage(const QString& program);

// The longest --deadline taken: a day.
constexpr double kMaxDeadlineSeconds = 86400.0;
