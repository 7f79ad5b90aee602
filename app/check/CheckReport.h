#pragma once

#include "Threshold.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

// What one check found, as a plain value: it travels from a network thread to the main
// thread and is printed there, as a line or as a member of the JSON document.
enum class CheckStatus { Ok = 0, Warning = 1, Critical = 2, Unknown = 3 };

// The figures a check measured, each set by the one check that measures it (and only when
// it measured it); the outputs merge them over all the results of a run.
struct CheckFigures {
  std::optional<double> echoMs;          // ping
  std::optional<double> walkMs;          // naming
  std::optional<double> contexts;        // naming
  std::optional<double> serverBindings;  // naming
  std::optional<double> deadBindings;    // naming
  // Objects bound as contexts that do not answer as one: judged with the dead bindings, but
  // not in the performance data or the metrics, whose dead bindings are server bindings.
  std::optional<double> deadContexts;    // naming
  std::optional<double> connectMs;       // server
  std::optional<double> projects;        // projects
  std::optional<double> ftpSendKBps;     // ftp (KB of 1000 bytes a second)
  std::optional<double> ftpReadKBps;     // ftp
  std::optional<double> ftpRoundTripMs;  // ftp
};

struct CheckResult {
  int order = 0;        // where the line goes among the others (see CheckOrder)
  QString check;        // "resolve", "ping", "naming", "binding", "server", ...
  QString target;       // what was checked: a host, a path, a server or project name
  CheckStatus status = CheckStatus::Unknown;
  std::optional<double> value;  // the check's figure, in `unit`
  QString unit;
  QString message;      // the figure in words, or why it failed
  double elapsed = 0.0;  // seconds the check took
  CheckFigures figures{};
  // naming: why no server of the host can be found in the naming service (it holds no
  // kor/varnex4, or no context for the host), as the naming line says it; empty otherwise.
  // A server that could not be connected is told it too.
  QString serversUnfindable{};
};

// The order of the lines, whatever order the threads end in.
namespace CheckOrder {
constexpr int kResolve = 10;
constexpr int kPing = 20;
constexpr int kNaming = 30;
constexpr int kBinding = 31;
constexpr int kServer = 40;
constexpr int kProjects = 41;
constexpr int kProject = 42;
constexpr int kFtp = 50;
constexpr int kDisconnect = 60;
constexpr int kOutput = 90;  // writing the Prometheus file
}  // namespace CheckOrder

// One run as the outputs see it.
struct RunReport {
  QString host;
  std::vector<CheckResult> results;
  double elapsed = 0.0;  // seconds
  CheckThresholds thresholds;
};

QString StatusWord(CheckStatus status);

// A time in milliseconds as the lines write it: two decimals below 10 ms, else one.
QString Milliseconds(double ms);

struct FtpRoundTrip;
// The "ftp" line of a round trip to `host` on `port` that took `seconds`: both rates and
// the round trip's time, or what failed (the test's error lines) and where it was tried.
CheckResult FtpCheckResult(const QString& host, int port, const FtpRoundTrip& trip, const QStringList& errors,
                           double seconds);

// The worse of two statuses by the monitoring plugins' ranking: CRITICAL, then WARNING,
// then UNKNOWN, then OK. A warning is a finding about the site; UNKNOWN only says that
// something could not be looked at.
CheckStatus Worse(CheckStatus a, CheckStatus b);

// The worst of the statuses by that ranking. No result at all is Unknown.
CheckStatus OverallStatus(const std::vector<CheckResult>& results);

// The process's exit status for an overall status: 0, 1, 2 or 3.
int ExitStatusOf(CheckStatus status);

// The results in their order (stable among equal orders).
std::vector<CheckResult> Ordered(std::vector<CheckResult> results);

// Judges every figure against its thresholds, in this one place: a result's status becomes
// the worse of what the check found and what its figures pass, and the message says which
// threshold a figure passed. Each "binding" line takes the status the dead-bindings
// thresholds give the number of dead bindings.
void ApplyThresholds(std::vector<CheckResult>& results, const CheckThresholds& thresholds);

// The figures of all results together.
CheckFigures MergedFigures(const std::vector<CheckResult>& results);

// One item of the performance data: 'label'=value[UOM];[warn];[crit];[min];[max].
struct PerfDatum {
  QString label;
  double value = 0.0;
  int decimals = 0;
  QString uom;  // "", "s", "ms", "%", "B", "KB", "MB", "TB" or "c"
  std::optional<Range> warning;
  std::optional<Range> critical;
  std::optional<double> min;
  std::optional<double> max;
};

// The run's performance data, in a fixed order of stable labels; a figure that was not
// measured is left out.
std::vector<PerfDatum> PerformanceData(const RunReport& report);

// A label as the performance data writes it: in single quotes, a quote doubled, when it
// holds anything but letters, digits and '_'.
QString PerfLabel(const QString& label);
QString PerfDatumText(const PerfDatum& datum);

// A name (a host, a naming path, a server) for a line of text: it stays one word on one
// line. '\', '|', blanks and control characters are written as \\, \x7c, \x20, \x0a ...
QString EscapedName(const QString& name);

// A message for a line of text: control characters and line breaks (a peer's text holds
// them) become blanks, and '|', which would start the performance data, is written \x7c.
QString SafeText(const QString& text);

// "<STATUS> <check>[ <target>]: <message>", one line. `messageChars` cuts a long message
// (a negative value keeps all of it).
QString CheckLine(const CheckResult& result, int messageChars = -1);

// The first line, the one a monitoring system shows:
// "<STATUS> - <the worst problem, or that every check is OK>; <host>: <counts> in <s> s | <perfdata>".
QString FirstLine(const RunReport& report);

// The text output bounds itself: the first line, then the first lines of each kind of
// check (each message cut), then one line saying how many more there are, within
// kTextBytes in all. `verbose` prints every line whole.
constexpr int kTextBytes = 4096;
constexpr int kLinesPerKind = 10;
QString TextReport(const RunReport& report, bool verbose);

// The JSON document (one object, compact, ending in "\n"), always with every check.
QByteArray JsonReport(const RunReport& report);
