#pragma once

#include "Threshold.h"

#include <QString>
#include <QStringList>

#include <optional>

// The command line of the headless checks. Broker options (every word that begins with
// "-ORB", with the word after it) go to the brokers unchanged; everything else is ours.
struct CheckOptions {
  QString host;               // the one word left over, or -H/--hostname
  QString server;             // --server: connect to it and list its projects
  QString project;            // --project: list its model files and libraries
  bool ping = true;           // --no-ping turns the ICMP echo off
  bool naming = true;         // --no-naming turns the naming walk off
  bool ftp = false;           // --ftp
  QString ftpUser;            // --ftp-user; empty: anonymous
  QString ftpPasswordFile;    // --ftp-password-file
  QString ftpDirectory;       // --ftp-dir: where the test file goes without a server
  CheckThresholds thresholds;        // --warn-rtt, --crit-rtt, ... (see Threshold.h)
  double deadlineSeconds = 30.0;     // --deadline, -t/--timeout
  bool json = false;                 // --json
  bool verbose = false;              // -v/--verbose: every line, however many
  QString prometheusFile;            // --prometheus FILE
  bool help = false;                 // --help / -h
  bool version = false;              // --version / -V
  QStringList brokerOptions;         // "-ORBInitRef", "NameService=...", ...
};

// Reads the words after the program's name. False with `error` set when the line cannot be
// run: an unknown option, a value missing or out of range, no host, or a password given
// on the command line, where every user of the machine could read it.
bool ParseCheckOptions(const QStringList& words, CheckOptions& options, QString& error);

// Every option word the parser takes (broker options and thresholds included), as the
// usage and the manual page must name them.
QStringList CheckOptionNames();

// The usage text, for the program named `program`.
QString CheckUsage(const QString& program);

// The longest --deadline taken: a day.
constexpr double kMaxDeadlineSeconds = 86400.0;
