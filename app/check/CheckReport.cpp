/*
 * Turns the results of a run into an overall status, an exit code and the text and JSON reports.
 * ApplyThresholds has to run before the reports are written, since it changes statuses and
 * messages, and the writers take both as they find them. FirstLine is shared: the text report
 * opens with it, and the JSON report uses its words as the summary. Both reports list results in
 * the order given by Ordered and draw their performance data from PerformanceData, which merges
 * the figures spread over the results.
 */
#include "CheckReport.h"

#include "CountText.h"
#include "ExceptionText.h"
#include "FtpTest.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cmath>
#include <map>

// Unknown leaves the switch for the last return, so a value outside the enumeration reads as
// UNKNOWN too.
QString StatusWord(CheckStatus status) {
  switch (status) {
  case CheckStatus::Ok:
    return QStringLiteral("OK");
  case CheckStatus::Warning:
    return QStringLiteral("WARNING");
  case CheckStatus::Critical:
    return QStringLiteral("CRITICAL");
  case CheckStatus::Unknown:
    break;
  }
  return QStringLiteral("UNKNOWN");
}

// Short times keep a second decimal: 3.14159 gives "3.14" and 12.34 gives "12.3".
QString Milliseconds(double ms) { return QString::number(ms, 'f', ms < 10.0 ? 2 : 1); }

// A round trip is OK only when no error was reported and the trip is complete. The rates are
// dereferenced without a test of their own, so Complete() must imply that both are present.
CheckResult FtpCheckResult(const QString& host, int port, const FtpRoundTrip& trip, const QStringList& errors,
                           double seconds) {
  // Begins as a success with the elapsed time as its value; the failure path below changes the
  // status and takes the value back.
  CheckResult r{CheckOrder::kFtp, QStringLiteral("ftp"), host, CheckStatus::Ok, seconds * 1000.0,
                QStringLiteral("ms"), QString(), seconds};
  if (errors.isEmpty() && trip.Complete()) {
    r.figures.ftpRoundTripMs = seconds * 1000.0;
    // A rate too high for the clock to measure is no figure.
    if (std::isfinite(*trip.sendKBps))
      r.figures.ftpSendKBps = *trip.sendKBps;
    if (std::isfinite(*trip.readKBps))
      r.figures.ftpReadKBps = *trip.readKBps;
    // The rates come from the trip's own texts, so the message has them even when a figure was
    // left out above.
    r.message = QStringLiteral("Send rate=%1 KB/sec, read rate=%2 KB/sec; round trip of %3 bytes in %4 ms")
                    .arg(trip.sendRateText, trip.readRateText)
                    .arg(CFtpTest::kContentSize)
                    .arg(Milliseconds(seconds * 1000.0));
    return r;
  }
  r.status = CheckStatus::Critical;
  // The time until a failure does not measure a round trip, so the value is dropped; `elapsed`
  // still tells how long the check took.
  r.value.reset();
  r.message = errors.isEmpty() ? QStringLiteral("the round trip did not complete") : OneLineText(errors);
  // The port is a setting of this machine's (ZP_FTP_PORT), not of the site: a failure
  // names where it was tried.
  r.message += QStringLiteral(" (FTP server %1, port %2)").arg(host).arg(port);
  return r;
}

namespace {

// Severity for comparing, which is not the order of the exit codes: UNKNOWN exits with 3 but ranks
// below WARNING and CRITICAL, so a check that could not run does not hide a real failure.
int Rank(CheckStatus status) {
  switch (status) {
  case CheckStatus::Ok:
    return 0;
  case CheckStatus::Unknown:
    return 1;
  case CheckStatus::Warning:
    return 2;
  case CheckStatus::Critical:
    return 3;
  }
  return 1;
}

// A message cut at `chars` characters, never inside a surrogate pair.
QString Cut(const QString& text, int chars) {
  // A negative limit means no cut. The dots come on top of the limit, so a text of 300 characters
  // cut at 200 ends up with 203.
  if (chars < 0 || text.size() <= chars)
    return text;
  qsizetype n = chars;
  // If the last unit kept is the first half of a pair, its second half would be cut off, so the
  // first half goes as well.
  if (n > 0 && text.at(n - 1).isHighSurrogate())
    --n;
  return text.left(n) + QStringLiteral("...");
}

// The size as UTF-8, because the text report is bounded in bytes while QString counts UTF-16
// units: "é" is one unit and two bytes.
qsizetype Bytes(const QString& text) { return text.toUtf8().size(); }

// How a figure passed a threshold, for the line's message.
struct Judged {
  CheckStatus status = CheckStatus::Ok;
  QString note;
};

// A missing or non-finite figure gives OK without a note, so callers can pass every figure of a
// result without testing it first.
Judged Judge(const std::optional<double>& value, const Thresholds& thresholds, const char* what, const char* unit) {
  Judged judged;
  if (!value || !std::isfinite(*value))
    return judged;
  const Range* passed = nullptr;
  // The critical range is tried first, so a value that passes both counts as critical: with
  // warning 10 and critical 20, 25 is critical and 15 a warning.
  if (thresholds.critical && thresholds.critical->Alerts(*value)) {
    judged.status = CheckStatus::Critical;
    passed = &*thresholds.critical;
  } else if (thresholds.warning && thresholds.warning->Alerts(*value)) {
    judged.status = CheckStatus::Warning;
    passed = &*thresholds.warning;
  }
  // Implicit thresholds still set the status, but they add no note to the message.
  if (passed && !thresholds.implicit)
    judged.note = QStringLiteral("%1 %2%3 is %4 the %5 range %6")
                      .arg(QLatin1String(what), PlainNumber(*value, 3), QLatin1String(unit),
                           passed->inside ? QStringLiteral("inside") : QStringLiteral("outside"),
                           judged.status == CheckStatus::Critical ? QStringLiteral("critical") : QStringLiteral("warning"),
                           passed->Text());
  return judged;
}

// Performance data is read up to a blank, so a label is one word or quoted.
bool PlainLabel(const QString& label) {
  // all_of is true for an empty text, so an empty label needs this test to be sent to the quoted
  // form.
  if (label.isEmpty())
    return false;
  return std::all_of(label.begin(), label.end(), [](QChar c) {
    // Plain ASCII ranges are compared because QChar's own letter test also accepts letters of
    // other scripts.
    return (c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) ||
           (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('_');
  });
}

QString Hex(char16_t code) {
  return code <= 0xff ? QStringLiteral("\\x%1").arg(code, 2, 16, QLatin1Char('0'))
                      : QStringLiteral("\\u%1").arg(code, 4, 16, QLatin1Char('0'));
}

}  // namespace

// On equal rank the first argument is kept.
CheckStatus Worse(CheckStatus a, CheckStatus b) { return Rank(b) > Rank(a) ? b : a; }

CheckStatus OverallStatus(const std::vector<CheckResult>& results) {
  // A run without a single result must not pass for OK, which is what the loop below would give.
  if (results.empty())
    return CheckStatus::Unknown;
  CheckStatus worst = CheckStatus::Ok;
  for (const CheckResult& r : results)
    worst = Worse(worst, r.status);
  return worst;
}

// The enumeration's numbers are the exit codes, and FirstLine indexes its counters with them as
// well, so renumbering it would change both.
int ExitStatusOf(CheckStatus status) { return static_cast<int>(status); }

// Works on a copy, so the caller's order stays. The sort is stable: results with the same `order`
// keep the sequence in which they came.
std::vector<CheckResult> Ordered(std::vector<CheckResult> results) {
  std::stable_sort(results.begin(), results.end(),
                   [](const CheckResult& a, const CheckResult& b) { return a.order < b.order; });
  return results;
}

// Takes two passes, because the status of the binding lines depends on a total known only after
// all results have been read. Run it once per set of results: a second run would append the notes
// again.
void ApplyThresholds(std::vector<CheckResult>& results, const CheckThresholds& thresholds) {
  std::optional<double> dead;
  qsizetype deadLines = 0;
  for (CheckResult& r : results) {
    // Binding lines are only counted here; the second pass sets their status.
    if (r.check == QStringLiteral("binding")) {
      ++deadLines;
      continue;
    }
    const CheckFigures& f = r.figures;
    // Every binding whose object does not answer counts against the thresholds, whatever it
    // was bound as.
    std::optional<double> deadHere;
    // One of the two counts is enough, and the missing one adds 0. With neither present the value
    // stays empty, which is not the same as a count of zero.
    if (f.deadBindings || f.deadContexts)
      deadHere = f.deadBindings.value_or(0.0) + f.deadContexts.value_or(0.0);
    if (deadHere)
      dead = deadHere;
    QStringList notes;
    for (const Judged& j : {Judge(f.echoMs, thresholds.echo, "echo time", " ms"),
                            Judge(f.walkMs, thresholds.walk, "walk time", " ms"),
                            Judge(deadHere, thresholds.dead, "dead bindings", ""),
                            Judge(f.connectMs, thresholds.connect, "connect time", " ms"),
                            Judge(f.ftpSendKBps, thresholds.ftpSend, "send rate", " KB/s"),
                            Judge(f.ftpReadKBps, thresholds.ftpRead, "read rate", " KB/s")}) {
      // Thresholds can raise a status but not lower it: a check that already failed stays CRITICAL
      // even when its figures are in range.
      r.status = Worse(r.status, j.status);
      if (!j.note.isEmpty())
        notes << j.note;
    }
    if (!notes.isEmpty())
      r.message += QStringLiteral("; ") + notes.join(QStringLiteral("; "));
  }
  // A walk cut off by the deadline reports its dead bindings without a count.
  const double count = dead ? *dead : static_cast<double>(deadLines);
  // One verdict holds for all binding lines, and it replaces their status instead of only raising
  // it. With --warn-dead 5 and three dead bindings, each of these lines becomes OK.
  const CheckStatus bindings = Judge(count, thresholds.dead, "", "").status;
  for (CheckResult& r : results)
    if (r.check == QStringLiteral("binding"))
      r.status = bindings;
}

// Gathers the figures of all results into one set. When two results carry the same figure the
// later one wins, but an absent or non-finite one does not erase an earlier value.
CheckFigures MergedFigures(const std::vector<CheckResult>& results) {
  CheckFigures merged;
  auto take = [](std::optional<double>& into, const std::optional<double>& from) {
    if (from && std::isfinite(*from))
      into = from;
  };
  for (const CheckResult& r : results) {
    const CheckFigures& f = r.figures;
    take(merged.echoMs, f.echoMs);
    take(merged.walkMs, f.walkMs);
    take(merged.contexts, f.contexts);
    take(merged.serverBindings, f.serverBindings);
    take(merged.deadBindings, f.deadBindings);
    take(merged.deadContexts, f.deadContexts);
    take(merged.connectMs, f.connectMs);
    take(merged.projects, f.projects);
    take(merged.ftpSendKBps, f.ftpSendKBps);
    take(merged.ftpReadKBps, f.ftpReadKBps);
    take(merged.ftpRoundTripMs, f.ftpRoundTripMs);
  }
  return merged;
}

// The order of the calls below is the order in which both reports print the figures.
std::vector<PerfDatum> PerformanceData(const RunReport& report) {
  const CheckFigures f = MergedFigures(report.results);
  const CheckThresholds& t = report.thresholds;
  std::vector<PerfDatum> data;
  auto add = [&](const char* label, const std::optional<double>& value, int decimals, const char* uom,
                 const Thresholds* thresholds = nullptr, std::optional<double> max = std::nullopt) {
    // A figure that was not measured yields no entry, so it cannot be mistaken for a measured
    // zero.
    if (!value)
      return;
    PerfDatum d;
    d.label = QLatin1String(label);
    d.value = *value;
    d.decimals = decimals;
    d.uom = QLatin1String(uom);
    if (thresholds) {
      d.warning = thresholds->warning;
      d.critical = thresholds->critical;
    }
    d.min = 0.0;
    d.max = max;
    data.push_back(d);
  };
  add("echo_time", f.echoMs, 3, "ms", &t.echo);
  add("walk_time", f.walkMs, 3, "ms", &t.walk);
  add("contexts", f.contexts, 0, "");
  add("server_bindings", f.serverBindings, 0, "");
  // The number of server bindings serves as the maximum, which gives a reader of the data the
  // scale for the dead ones.
  add("dead_bindings", f.deadBindings, 0, "", &t.dead, f.serverBindings);
  add("connect_time", f.connectMs, 3, "ms", &t.connect);
  add("projects", f.projects, 0, "");
  // The rates go without a unit, as KB/s is not among the units of Nagios performance data.
  add("ftp_send_rate", f.ftpSendKBps, 1, "", &t.ftpSend);
  add("ftp_read_rate", f.ftpReadKBps, 1, "", &t.ftpRead);
  add("ftp_round_trip", f.ftpRoundTripMs, 3, "ms");
  // The elapsed time comes from the report and not from the merged figures, so it needs its own
  // test for a finite value.
  if (std::isfinite(report.elapsed))
    add("run_time", report.elapsed, 3, "s");
  return data;
}

// Quotes inside a quoted label are doubled: it's becomes 'it''s'.
QString PerfLabel(const QString& label) {
  if (PlainLabel(label))
    return label;
  QString quoted = label;
  quoted.replace(QLatin1Char('\''), QStringLiteral("''"));
  return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

// Writes label=value, then the warning range, critical range, minimum and maximum, separated by
// ';'. A field is known by its position, so empty ones in the middle stay: twelve contexts without
// thresholds read contexts=12;;;0.
QString PerfDatumText(const PerfDatum& d) {
  QStringList fields{PerfLabel(d.label) + QLatin1Char('=') + PlainNumber(d.value, d.decimals) + d.uom,
                     d.warning ? d.warning->Text() : QString(), d.critical ? d.critical->Text() : QString(),
                     d.min ? PlainNumber(*d.min, d.decimals) : QString(),
                     d.max ? PlainNumber(*d.max, d.decimals) : QString()};
  // Empty fields at the end are left off.
  while (fields.size() > 1 && fields.last().isEmpty())
    fields.removeLast();
  return fields.join(QLatin1Char(';'));
}

// Makes a name a single word without '|' or line breaks. The backslash is doubled, so a name that
// really holds the characters \x7c stays distinct from an escaped '|'.
QString EscapedName(const QString& name) {
  QString text;
  text.reserve(name.size());
  for (QChar c : name) {
    if (c == QLatin1Char('\\'))
      text += QStringLiteral("\\\\");
    else if (c == QLatin1Char('|') || c.isSpace() || BreaksLine(c))
      text += Hex(c.unicode());
    else
      text += c;
  }
  return text;
}

// The first '|' of a plugin's line starts its performance data, so a message must not bring one of
// its own. Blanks stay, unlike in EscapedName.
QString SafeText(const QString& message) { return OneLineText(message).replace(QLatin1Char('|'), QStringLiteral("\\x7c")); }

namespace {

// "<check>[ <target>]: <message>"; names cut as well when a message is cut.
QString Problem(const CheckResult& result, int messageChars) {
  // Cutting comes before escaping here, so an escape is never split in the middle; the escaped
  // text can therefore be longer than the limit.
  QString line = result.check;
  if (!result.target.isEmpty())
    line += QLatin1Char(' ') + EscapedName(Cut(result.target, messageChars < 0 ? -1 : 120));
  return line + QStringLiteral(": ") + SafeText(Cut(result.message, messageChars));
}

// How much of the worst problem's message the first line shows.
constexpr int kFirstLineMessageChars = 200;
// How much of each message the bounded text shows.
constexpr int kLineMessageChars = 240;

}  // namespace

QString CheckLine(const CheckResult& result, int messageChars) {
  return StatusWord(result.status) + QLatin1Char(' ') + Problem(result, messageChars);
}

// Builds the status, the worst problem, the counts and, after " | ", the performance data, all in
// one line.
QString FirstLine(const RunReport& report) {
  const CheckStatus overall = OverallStatus(report.results);
  // Indexed by the status number: 0 OK, 1 warning, 2 critical, 3 unknown.
  int counts[4] = {};
  for (const CheckResult& r : report.results)
    ++counts[static_cast<int>(r.status)];
  QString text = StatusWord(overall) + QStringLiteral(" - ");
  if (report.results.empty()) {
    text += QStringLiteral("no check ran");
  } else if (overall == CheckStatus::Ok) {
    text += QStringLiteral("every check OK");
  } else {
    const std::vector<CheckResult> ordered = Ordered(report.results);
    // The search cannot come back empty: there is at least one result, and a status other than OK
    // was taken from one of them. That is why `worst` is used without a test.
    const auto worst = std::find_if(ordered.begin(), ordered.end(),
                                    [&](const CheckResult& r) { return r.status == overall; });
    text += Problem(*worst, kFirstLineMessageChars);
    // All results that are not OK, less the one already shown: of ten results with seven OK, two
    // are left to mention.
    const int others = static_cast<int>(report.results.size()) - counts[0] - 1;
    if (others > 0)
      text += QStringLiteral(" (and %1)").arg(CountText(others, QStringLiteral("more problem"), QStringLiteral("more problems")));
  }
  // One pass of arg(): a host holding "%2" must stay as it is.
  text += QStringLiteral(" - %1: %2 ok, %3 warning, %4 critical, %5 unknown in %6 s")
              .arg(EscapedName(Cut(report.host, 120)), QString::number(counts[0]), QString::number(counts[1]),
                   QString::number(counts[2]), QString::number(counts[3]), QString::number(report.elapsed, 'f', 1));
  // Nagios stores the words of the first line with every ';' turned into ':' (its logs
  // separate fields with ';'): they carry none, so what it stores reads as written.
  text.replace(QLatin1Char(';'), QLatin1Char(','));
  // Appended only after the replacement above, because the fields of the performance data are
  // separated by ';' and must keep it.
  QStringList perf;
  for (const PerfDatum& d : PerformanceData(report))
    perf << PerfDatumText(d);
  if (!perf.isEmpty())
    text += QStringLiteral(" | ") + perf.join(QLatin1Char(' '));
  return text;
}

// The verbose form prints each line uncut. The other form chooses lines that fit into kTextBytes
// and ends with a count of those left out.
QString TextReport(const RunReport& report, bool verbose) {
  const QString first = FirstLine(report) + QLatin1Char('\n');
  const std::vector<CheckResult> ordered = Ordered(report.results);
  if (verbose) {
    QString text = first;
    for (const CheckResult& r : ordered)
      text += CheckLine(r) + QLatin1Char('\n');
    return text;
  }

  // Each kind gets its first line before any kind gets a second, so a flood of one kind
  // (thousands of dead bindings) cannot push the others out.
  const size_t n = ordered.size();
  // A line is built when it is first considered and then kept, so the second pass and `compose`
  // can use it again.
  std::vector<QString> lines(n);
  std::vector<bool> shown(n, false);
  std::map<QString, int> perKind;
  // Room for the line that counts what was left out.
  constexpr qsizetype kTailRoom = 400;
  // Becomes negative when the first line alone is too long; then no line passes the size test
  // below and only the count follows.
  qsizetype room = kTextBytes - Bytes(first) - kTailRoom;
  // The first pass allows one line per kind, the second fills up to kLinesPerKind with the room
  // that is left.
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t i = 0; i < n; ++i) {
      const QString& kind = ordered[i].check;
      if (shown[i] || perKind[kind] >= (pass == 0 ? 1 : kLinesPerKind))
        continue;
      if (lines[i].isEmpty())
        lines[i] = CheckLine(ordered[i], kLineMessageChars) + QLatin1Char('\n');
      const qsizetype bytes = Bytes(lines[i]);
      // A line that does not fit is passed over without ending the pass, since a shorter one
      // further on may still fit.
      if (bytes > room)
        continue;
      room -= bytes;
      shown[i] = true;
      ++perKind[kind];
    }
  }

  // Puts the text together from the `shown` marks, so lines appear in their sorted order whichever
  // pass chose them. It can be called again after the marks change.
  auto compose = [&] {
    QString text = first;
    std::vector<std::pair<QString, int>> hidden;  // in the order of the lines
    int hiddenCount = 0;
    for (size_t i = 0; i < n; ++i) {
      if (shown[i]) {
        text += lines[i];
        continue;
      }
      ++hiddenCount;
      auto it = std::find_if(hidden.begin(), hidden.end(), [&](const auto& h) { return h.first == ordered[i].check; });
      if (it == hidden.end())
        hidden.emplace_back(ordered[i].check, 1);
      else
        ++it->second;
    }
    if (hiddenCount > 0) {
      QStringList kinds;
      for (const auto& [kind, count] : hidden)
        kinds << QStringLiteral("%1 %2").arg(count).arg(EscapedName(Cut(kind, 20)));
      // Gives the total and the number per kind. The kinds' names are cut at 20 characters to keep
      // this line within the room set aside for it.
      text += QStringLiteral("... %1 not shown (%2); -v or --json shows every line\n")
                  .arg(CountText(hiddenCount, QStringLiteral("more line"), QStringLiteral("more lines")),
                       kinds.join(QStringLiteral(", ")));
    }
    return text;
  };
  QString text = compose();
  // The room kept for the count is a wide margin; should it still not do, lines go from
  // the end until the whole fits.
  for (size_t i = n; Bytes(text) > kTextBytes && i > 0; --i) {
    // Each line taken away changes the closing count too, so the text is composed anew before its
    // size is tested again. The index stops at 0, where only the first line and the count remain.
    if (shown[i - 1]) {
      shown[i - 1] = false;
      text = compose();
    }
  }
  return text;
}

// Carries each result with its message uncut, whatever the verbosity. Values that are absent are
// written as null, so the keys are the same in each entry.
QByteArray JsonReport(const RunReport& report) {
  // Rounds to whole milliseconds: 1.23456 becomes 1.235.
  auto seconds = [](double s) { return std::round(s * 1000.0) / 1000.0; };
  QJsonArray checks;
  for (const CheckResult& r : Ordered(report.results)) {
    QJsonObject o;
    o.insert(QStringLiteral("check"), r.check);
    o.insert(QStringLiteral("target"), r.target);
    o.insert(QStringLiteral("status"), StatusWord(r.status));
    // JSON has no notation for infinity or NaN, so such a value is written as null.
    o.insert(QStringLiteral("value"), r.value && std::isfinite(*r.value) ? QJsonValue(*r.value) : QJsonValue());
    o.insert(QStringLiteral("unit"), r.unit);
    // Only line breaks matter here; '|' has no special meaning in JSON and is not escaped as in
    // the text lines.
    o.insert(QStringLiteral("message"), OneLineText(r.message));
    o.insert(QStringLiteral("elapsed"), seconds(r.elapsed));
    checks.append(o);
  }
  QJsonArray perf;
  for (const PerfDatum& d : PerformanceData(report)) {
    QJsonObject o;
    o.insert(QStringLiteral("label"), d.label);
    o.insert(QStringLiteral("value"), d.value);
    o.insert(QStringLiteral("uom"), d.uom);
    // Ranges are written in their text form, since a start, an end and an inside flag do not fit
    // into one number.
    o.insert(QStringLiteral("warn"), d.warning ? QJsonValue(d.warning->Text()) : QJsonValue());
    o.insert(QStringLiteral("crit"), d.critical ? QJsonValue(d.critical->Text()) : QJsonValue());
    o.insert(QStringLiteral("min"), d.min ? QJsonValue(*d.min) : QJsonValue());
    o.insert(QStringLiteral("max"), d.max ? QJsonValue(*d.max) : QJsonValue());
    perf.append(o);
  }
  const CheckStatus overall = OverallStatus(report.results);
  QJsonObject document;
  document.insert(QStringLiteral("host"), report.host);
  document.insert(QStringLiteral("status"), StatusWord(overall));
  document.insert(QStringLiteral("exit"), ExitStatusOf(overall));
  document.insert(QStringLiteral("elapsed"), seconds(report.elapsed));
  // Keeps the words before the performance data, which has its own array. The cut can go by the
  // first " | " because messages, targets and the host have their '|' escaped.
  document.insert(QStringLiteral("summary"), FirstLine(report).section(QStringLiteral(" | "), 0, 0));
  document.insert(QStringLiteral("perfdata"), perf);
  document.insert(QStringLiteral("checks"), checks);
  // The compact form puts the document on one line, and the newline ends it.
  return QJsonDocument(document).toJson(QJsonDocument::Compact) + '\n';
}
