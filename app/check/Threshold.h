#pragma once

#include <QString>

#include <limits>
#include <optional>

// Threshold ranges as monitoring systems write them: "[@]start:end".
//   10      alert outside 0..10
//   10:     alert outside 10..infinity
//   ~:10    alert outside -infinity..10
//   10:20   alert outside 10..20
//   @10:20  alert inside 10..20
// The ends belong to the range. Numbers are written in the C locale (a point before the
// decimals, no exponent), so the same text works on the command line and in the
// performance data.
struct Range {
  double start = 0.0;
  double end = std::numeric_limits<double>::infinity();
  bool inside = false;  // "@": alert inside the range instead of outside it

  bool Alerts(double value) const;
  // The range in its shortest written form ("10", "10:", "~:10", "@10:20").
  QString Text() const;
};

// Reads a range; empty with `error` set when the text is none.
std::optional<Range> ParseRange(const QString& text, QString& error);

// A figure's warning and critical ranges.
struct Thresholds {
  std::optional<Range> warning;
  std::optional<Range> critical;
  // Set by the program, not by the command line: a note on the line would only repeat
  // what the line says.
  bool implicit = false;

  bool Empty() const { return !warning && !critical; }
};

// The thresholds of every figure that takes them. Without --warn-dead or --crit-dead any
// binding that does not answer is CRITICAL, as it always was.
struct CheckThresholds {
  Thresholds echo;     // --warn-rtt, --crit-rtt (ms)
  Thresholds walk;     // --warn-walk, --crit-walk (ms)
  Thresholds dead{std::nullopt, Range{0.0, 0.0, false}, true};  // --warn-dead, --crit-dead
  Thresholds connect;  // --warn-connect, --crit-connect (ms)
  Thresholds ftpSend;  // --warn-ftp-send, --crit-ftp-send (KB/s)
  Thresholds ftpRead;  // --warn-ftp-read, --crit-ftp-read (KB/s)
};

// A number as performance data and ranges write it: C locale, no exponent, at most
// `decimals` decimals and no trailing zeros.
QString PlainNumber(double value, int decimals = 6);

// A decimal number in the C locale, as the ranges' grammar has it: no exponent, no "inf"
// or "nan", which no reader of performance data takes. Every number of the command line
// is read by this one rule.
bool ParsePlainNumber(const QString& text, double& value);
