#pragma once

#include <QString>

#include <optional>
#include <vector>

// What one check found, as a plain value: it travels from a network thread to the main
// thread and is printed there, as a line or as a member of the JSON document.
enum class CheckStatus { Ok = 0, Warning = 1, Critical = 2, Unknown = 3 };

struct CheckResult {
  int order = 0;        // where the line goes among the others (see CheckOrder)
  QString check;        // "resolve", "ping", "naming", "binding", "server", ...
  QString target;       // what was checked: a host, a path, a server or project name
  CheckStatus status = CheckStatus::Unknown;
  std::optional<double> value;  // the check's figure, in `unit`
  QString unit;
  QString message;      // the figure in words, or why it failed
  double elapsed = 0.0;  // seconds the check took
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
}  // namespace CheckOrder

QString StatusWord(CheckStatus status);

// The worst of the statuses by the monitoring-plugin rule: a failure outweighs a check that
// could not run, which outweighs a warning. No result at all is Unknown.
CheckStatus OverallStatus(const std::vector<CheckResult>& results);

// The process's exit status for an overall status: 0, 1, 2 or 3.
int ExitStatusOf(CheckStatus status);

// The results in their order (stable among equal orders).
std::vector<CheckResult> Ordered(std::vector<CheckResult> results);

// "<STATUS> <check>[ <target>]: <message>", one line, with control characters (a peer's
// text may hold line breaks) turned into blanks.
QString CheckLine(const CheckResult& result);

// The first line of the text output: the overall status and the count of each status.
QString SummaryLine(const QString& host, const std::vector<CheckResult>& results, double elapsed);

// The whole text output: the summary line, then one line per check, each ending in "\n".
QString TextReport(const QString& host, const std::vector<CheckResult>& results, double elapsed);

// The JSON document (one object, compact, ending in "\n").
QByteArray JsonReport(const QString& host, const std::vector<CheckResult>& results, double elapsed);
