// The output of the checks from a shell without any peer: the overall status by the
// monitoring plugins' ranking, threshold ranges and what they make of each figure, the
// first line with its performance data, one line per check whatever a name or a peer's
// text holds, the bound on the text, the JSON fields, the Prometheus file and how it is
// written, and the command line's rules (broker options included).
#include "BrokerOptionCheck.h"
#include "CheckOptions.h"
#include "CheckReport.h"
#include "ChildProgram.h"
#include "EnvironmentSettings.h"
#include "ExceptionText.h"
#include "MonitoringFormats.h"
#include "Prometheus.h"

#include <QDir>
#include <QDirIterator>
#include <QRegularExpression>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>
#include <csignal>

#include <sys/resource.h>

namespace {

// Fills only what a line needs and leaves the figures unset. A figure counts as measured only
// where a test assigns it, so a bare result adds nothing to the performance data.
CheckResult Result(CheckStatus status, int order = 0, const QString& check = "ping") {
  CheckResult r;
  r.order = order;
  r.check = check;
  r.target = "host";
  r.status = status;
  r.message = "m";
  return r;
}

// A whole run as the program would report it: every check OK, every figure measured.
std::vector<CheckResult> HealthyRun(int deadBindings = 0) {
  CheckResult resolve = Result(CheckStatus::Ok, CheckOrder::kResolve, "resolve");
  CheckResult ping = Result(CheckStatus::Ok, CheckOrder::kPing, "ping");
  ping.figures.echoMs = 0.25;
  CheckResult naming = Result(CheckStatus::Ok, CheckOrder::kNaming, "naming");
  naming.target = "kor/varnex4";
  naming.figures.walkMs = 9.8;
  naming.figures.contexts = 3;
  // Two bindings are live whatever the argument, and the dead ones come on top: HealthyRun(3)
  // gives 5 server bindings, 3 of them dead. This total is also the maximum in the dead_bindings
  // item.
  naming.figures.serverBindings = 2 + deadBindings;
  naming.figures.deadBindings = deadBindings;
  CheckResult server = Result(CheckStatus::Ok, CheckOrder::kServer, "server");
  server.target = "Alpha1";
  server.figures.connectMs = 310.25;
  CheckResult projects = Result(CheckStatus::Ok, CheckOrder::kProjects, "projects");
  projects.target = "Alpha1";
  projects.figures.projects = 4;
  CheckResult ftp = Result(CheckStatus::Ok, CheckOrder::kFtp, "ftp");
  ftp.figures.ftpSendKBps = 2500;
  ftp.figures.ftpReadKBps = 4100;
  ftp.figures.ftpRoundTripMs = 120.5;
  CheckResult disconnect = Result(CheckStatus::Ok, CheckOrder::kDisconnect, "disconnect");
  disconnect.target = "Alpha1";
  // Tests reach into this list by position: 0 resolve, 1 ping, 2 naming, 3 server, 4 projects, 5
  // ftp, 6 disconnect, and the dead bindings from 7 on. Inserting a result here shifts the indexes
  // they use.
  std::vector<CheckResult> results{resolve, ping, naming, server, projects, ftp, disconnect};
  for (int i = 0; i < deadBindings; ++i) {
    // Each dead binding is a result of its own that starts as CRITICAL, while the naming result
    // above stays OK. It is ApplyThresholds that later turns both into what the number of dead
    // bindings deserves.
    CheckResult b = Result(CheckStatus::Critical, CheckOrder::kBinding, "binding");
    // Pads the number to five digits, so binding 4999 is Dead04999, the name the test of the
    // bounded text looks for.
    b.target = QString("kor/varnex4/vm/Dead%1").arg(i, 5, 10, QChar('0'));
    b.message = "does not answer: Exception error in ListOrbixServers(). CORBA::TRANSIENT (minor 0x2, completed NO) "
                "connect to 127.0.0.1:40123 refused after 3 tries";
    results.push_back(b);
  }
  return results;
}

// Judges its own copy of the results, so the caller's vector keeps its statuses and can be changed
// and reported again. With the default thresholds one dead binding is already CRITICAL, which also
// turns the naming result CRITICAL.
RunReport Report(std::vector<CheckResult> results, const CheckThresholds& thresholds = {}) {
  // The run time of 1.24 s appears in two forms: rounded to "1.2 s" in the summary and in full as
  // run_time=1.24s in the performance data.
  RunReport report{"vm", std::move(results), 1.24, thresholds};
  ApplyThresholds(report.results, report.thresholds);
  return report;
}

// Builds thresholds the way a user would, through the real parser. The host is appended so that a
// case needs to list only its own options. A parse error is only logged, so a mistyped case shows
// up as a failed comparison in the test that called this.
CheckOptions Options(QStringList words) {
  CheckOptions options;
  QString error;
  words << "host";
  if (!ParseCheckOptions(words, options, error))
    qWarning("%s", qPrintable(error));
  return options;
}

// Returns an empty string when the line's performance data parses, otherwise the problem followed
// by the line itself. The labels are dropped here, since callers want only a condition and a
// failure text.
QString PerfProblem(const QString& firstLine) {
  QString problem;
  monitoring::PerfDataLabels(firstLine, problem);
  return problem.isEmpty() ? QString() : problem + "\nin: " + firstLine;
}

// Includes hidden and system entries, so a temporary file left behind under a dotted name would be
// seen. QDir sorts by name unless told otherwise, which lets tests compare against a literal list.
QStringList FilesIn(const QString& dir) {
  return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

}  // namespace

// A manual page's text as a reader sees its words: roff's font changes and escapes gone.
QString ManualText(const QString& source) {
  // The order matters: \e becomes a backslash last. Done earlier, a source text of \e- would turn
  // into \- and then lose its backslash to the hyphen rule.
  QString text = source;
  text.remove(QRegularExpression(QStringLiteral("\\\\f[BIRP]")));
  text.replace(QStringLiteral("\\-"), QStringLiteral("-")).replace(QStringLiteral("\\e"), QStringLiteral("\\"));
  return text;
}

// The sections of a manual page by their heading (.SH NAME), each with its lines.
QMap<QString, QString> ManualSections(const QString& path) {
  // An unreadable page gives an empty map, which the caller notices when it asks for the sections
  // it needs.
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly))
    return {};
  QMap<QString, QString> sections;
  QString current;
  for (const QString& line : ManualText(QString::fromUtf8(file.readAll())).split(QLatin1Char('\n'))) {
    if (line.startsWith(QStringLiteral(".SH "))) {
      // Drops the four characters of ".SH " and any quotes, so a quoted and an unquoted EXIT
      // STATUS heading get the same key.
      current = line.mid(4).trimmed().remove(QLatin1Char('"'));
      continue;
    }
    // The entry is made by its first line of text. A heading with nothing below it is therefore
    // absent from the map, and text before the first heading collects under the empty key.
    sections[current] += line + QLatin1Char('\n');
  }
  return sections;
}

// The option words a text names: -x, --word, -ORBWord.
QSet<QString> OptionWords(const QString& text) {
  QSet<QString> words;
  // The look-behind refuses a hyphen that follows a word character or another hyphen, so
  // "left-over" names no option and --warn-rtt is taken once, not again as -warn-rtt. A letter
  // must follow the hyphens, which leaves out "-5", and the match ends at a digit or '=': "-t5"
  // gives -t.
  static const QRegularExpression option(QStringLiteral("(?<![\\w-])(--?[A-Za-z][A-Za-z-]*)"));
  for (auto it = option.globalMatch(text); it.hasNext();)
    words << it.next().captured(1);
  return words;
}

// The variables an ENVIRONMENT section names, one .B line each.
QSet<QString> EnvironmentWords(const QString& section) {
  QSet<QString> words;
  // The name must stand alone on its .B line. With the multiline option ^ and $ match at each
  // line, so a .B line that carries further words is not taken for a variable.
  static const QRegularExpression name(QStringLiteral("^\\.B ([A-Z][A-Z0-9_]+)\\s*$"), QRegularExpression::MultilineOption);
  for (auto it = name.globalMatch(section); it.hasNext();)
    words << it.next().captured(1);
  return words;
}

// The argument is a bit mask, and one shared bit is enough. A mask of several bits thus gives the
// union of the programs' settings, not the settings they have in common.
QSet<QString> ListedSettings(unsigned program) {
  QSet<QString> names;
  for (const EnvironmentSetting& s : kEnvironmentSettings)
    if (s.programs & program)
      names << QString::fromLatin1(s.name);
  return names;
}

class CheckReportTest : public QObject {
  Q_OBJECT

private slots:
  void initTestCase() {
    // The broker reads these besides its options; the cases give theirs on the line.
    for (const char* name : {"ZP_ORB_INITREF", "ZP_ORB_DEFAULT_INITREF", "ZP_ORB_LISTEN"})
      qunsetenv(name);
  }

  void overall_data() {
    QTest::addColumn<QList<int>>("statuses");
    QTest::addColumn<int>("exitStatus");
    // An empty run must not look healthy, so it exits with 3 and not 0.
    QTest::newRow("nothing ran") << QList<int>{} << 3;
    QTest::newRow("all OK") << QList<int>{0, 0, 0} << 0;
    QTest::newRow("a warning") << QList<int>{0, 1, 0} << 1;
    QTest::newRow("unknown alone") << QList<int>{0, 3, 0} << 3;
    // The ranking is not the numeric order: UNKNOWN is 3 but yields to WARNING, which is 1. The
    // two rows give both orders of the statuses, so a result that depended on which came first
    // would fail one of them.
    QTest::newRow("warning over unknown") << QList<int>{1, 3, 0} << 1;
    QTest::newRow("warning over unknown, either order") << QList<int>{3, 0, 1} << 1;
    QTest::newRow("critical over all") << QList<int>{1, 3, 2, 0} << 2;
  }
  void overall() {
    QFETCH(QList<int>, statuses);
    QFETCH(int, exitStatus);
    std::vector<CheckResult> results;
    // The numbers in the table are cast straight to CheckStatus, so the enumerators' values must
    // stay 0 OK, 1 WARNING, 2 CRITICAL and 3 UNKNOWN.
    for (int s : statuses)
      results.push_back(Result(static_cast<CheckStatus>(s)));
    QCOMPARE(ExitStatusOf(OverallStatus(results)), exitStatus);
  }

  // Ranges as the guidelines write them: what each means at its edges, and its shortest
  // form, which is how the performance data repeats it.
  void ranges_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("written");
    QTest::addColumn<QList<double>>("quiet");
    QTest::addColumn<QList<double>>("alerting");
    const double inf = std::numeric_limits<double>::infinity();
    // A lone number is the end of a range that starts at 0, with both ends quiet: for "10", 0 and
    // 10 pass, while -0.5 alerts just as 10.001 does.
    QTest::newRow("10") << "10" << "10" << QList<double>{0, 5, 10} << QList<double>{-0.5, 10.001, 1e9};
    QTest::newRow("10:") << "10:" << "10:" << QList<double>{10, 11, 1e12} << QList<double>{9.999, 0, -1};
    QTest::newRow("~:10") << "~:10" << "~:10" << QList<double>{-1e12, 0, 10} << QList<double>{10.5, 1e9};
    QTest::newRow("10:20") << "10:20" << "10:20" << QList<double>{10, 15, 20} << QList<double>{9.9, 20.1, -inf};
    // The @ turns the meaning round: values inside alert, the ends included, so 10 and 20 alert
    // here and 9.9 does not.
    QTest::newRow("@10:20") << "@10:20" << "@10:20" << QList<double>{9.9, 20.1, 0} << QList<double>{10, 15, 20};
    // A start of 0 is left out of the written form, so "0:10" comes back as "10". The performance
    // data shows this form, not the words the user typed.
    QTest::newRow("0:10 is 10") << "0:10" << "10" << QList<double>{0, 10} << QList<double>{-1, 11};
    QTest::newRow("@5") << "@5" << "@5" << QList<double>{-1, 5.5} << QList<double>{0, 5};
    QTest::newRow("negative start") << "-5:5" << "-5:5" << QList<double>{-5, 5} << QList<double>{-6, 6};
    // Surrounding blanks are dropped and trailing zeros go, so 0.250 is written as 0.25.
    QTest::newRow("decimals") << " 0.250:1.5 " << "0.25:1.5" << QList<double>{0.25, 1.5} << QList<double>{0.2, 1.6};
    QTest::newRow("~: alerts never") << "~:" << "~:" << QList<double>{-1e300, 0, 1e300} << QList<double>{};
    QTest::newRow("0 alerts above zero") << "0" << "0" << QList<double>{0} << QList<double>{0.001, -0.001};
  }
  void ranges() {
    QFETCH(QString, text);
    QFETCH(QString, written);
    QFETCH(QList<double>, quiet);
    QFETCH(QList<double>, alerting);
    QString error;
    // Checked before it is used, because the lines below dereference it. QVERIFY2 leaves the
    // function on failure.
    const std::optional<Range> range = ParseRange(text, error);
    QVERIFY2(range, qPrintable(error));
    QCOMPARE(range->Text(), written);
    for (double v : quiet)
      QVERIFY2(!range->Alerts(v), qPrintable(QString::number(v)));
    for (double v : alerting)
      QVERIFY2(range->Alerts(v), qPrintable(QString::number(v)));
    // The written form reads back as the same range.
    const std::optional<Range> again = ParseRange(written, error);
    // Compares the parts and not the text, since the two spellings may differ. An open end
    // compares equal as well, because equal infinities do.
    QVERIFY(again && again->start == range->start && again->end == range->end && again->inside == range->inside);
  }

  void badRanges_data() {
    QTest::addColumn<QString>("text");
    // Some of these look almost right: "-5" would be a range from 0 to -5, whose start lies above
    // its end, ":10" lacks its start, and "1e3" and "1,5" break the rule of plain digits with a
    // point.
    for (const char* text : {"", "@", "~", "abc", "20:10", "@20:10", ":10", "1e3", "10:x", "inf", "nan", "1,5", "-5",
                             "10::20", "~:~", "10:20:30", "@@10", "0x10"})
      QTest::newRow(*text ? text : "empty") << QString(text);
    // A hundred digits in a row are refused too, although each of them is a valid character.
    QTest::newRow("very long") << QString(100, '1');
  }
  void badRanges() {
    QFETCH(QString, text);
    QString error;
    QVERIFY(!ParseRange(text, error));
    // A refusal must also say why; callers show this text to the user.
    QVERIFY(!error.isEmpty());
  }

  // The table of threshold cases: the command line's thresholds, one figure, and the exit
  // status the guidelines give. Each case's first line must parse as performance data.
  void thresholds_data() {
    // "figure" picks which measurement of a healthy run is replaced by "value", and "perf" is the
    // whole item expected for it: label, value with its unit, warning, critical, minimum, maximum.
    // An absent threshold keeps its place as an empty field, and an absent maximum is dropped from
    // the end.
    QTest::addColumn<QStringList>("words");
    QTest::addColumn<QString>("figure");
    QTest::addColumn<double>("value");
    QTest::addColumn<int>("exitStatus");
    QTest::addColumn<QString>("perf");  // the figure's item of the performance data
    QTest::newRow("rtt under warning") << QStringList{"--warn-rtt", "100"} << "echo" << 50.0 << 0
                                       << "echo_time=50ms;100;;0";
    QTest::newRow("rtt at warning, ends belong to the range") << QStringList{"--warn-rtt", "100"} << "echo" << 100.0
                                                              << 0 << "echo_time=100ms;100;;0";
    QTest::newRow("rtt over warning") << QStringList{"--warn-rtt", "100"} << "echo" << 150.0 << 1
                                      << "echo_time=150ms;100;;0";
    QTest::newRow("rtt over warning, under critical")
        << QStringList{"--warn-rtt", "100", "--crit-rtt", "200"} << "echo" << 150.0 << 1 << "echo_time=150ms;100;200;0";
    QTest::newRow("rtt over critical") << QStringList{"--warn-rtt", "100", "--crit-rtt", "200"} << "echo" << 250.0 << 2
                                       << "echo_time=250ms;100;200;0";
    // Given as 0:200 and repeated as 200, which shows that the item carries the range's shortest
    // form.
    QTest::newRow("rtt critical only") << QStringList{"--crit-rtt=0:200"} << "echo" << 250.0 << 2
                                       << "echo_time=250ms;;200;0";
    QTest::newRow("walk inside @10:20") << QStringList{"--warn-walk", "@10:20"} << "walk" << 15.0 << 1
                                        << "walk_time=15ms;@10:20;;0";
    QTest::newRow("walk outside @10:20") << QStringList{"--warn-walk", "@10:20"} << "walk" << 25.0 << 0
                                         << "walk_time=25ms;@10:20;;0";
    QTest::newRow("walk ~:10 over") << QStringList{"--crit-walk", "~:10"} << "walk" << 10.5 << 2
                                    << "walk_time=10.5ms;;~:10;0";
    // For rates the trouble is on the low side: "100:" alerts below 100, so 50 warns and 150 in
    // the next row does not. The rate items carry no unit.
    QTest::newRow("send rate below 100:") << QStringList{"--warn-ftp-send", "100:"} << "send" << 50.0 << 1
                                          << "ftp_send_rate=50;100:;;0";
    QTest::newRow("send rate above 100:") << QStringList{"--warn-ftp-send", "100:"} << "send" << 150.0 << 0
                                          << "ftp_send_rate=150;100:;;0";
    QTest::newRow("read rate below critical 10:")
        << QStringList{"--warn-ftp-read", "100:", "--crit-ftp-read", "10:"} << "read" << 5.0 << 2
        << "ftp_read_rate=5;100:;10:;0";
    QTest::newRow("connect over warning") << QStringList{"--warn-connect", "300"} << "connect" << 400.0 << 1
                                          << "connect_time=400ms;300;;0";
    QTest::newRow("connect over critical") << QStringList{"--crit-connect", "300"} << "connect" << 400.0 << 2
                                           << "connect_time=400ms;;300;0";
    QTest::newRow("no dead binding") << QStringList{} << "dead" << 0.0 << 0 << "dead_bindings=0;;0;0;2";
    QTest::newRow("a dead binding is critical by default") << QStringList{} << "dead" << 1.0 << 2
                                                           << "dead_bindings=1;;0;0;3";
    // Giving either dead threshold drops the built-in critical range of 0. One dead binding is
    // then only a warning, and the critical field of the item is empty.
    QTest::newRow("--warn-dead alone replaces the default") << QStringList{"--warn-dead", "0"} << "dead" << 1.0 << 1
                                                            << "dead_bindings=1;0;;0;3";
    // Two dead bindings are above the warning range 0 but still within the critical range 0 to 2,
    // so the result is 1; a third makes it 2 in the next row. The maximum is 2 live bindings plus
    // the dead ones, here 4.
    QTest::newRow("dead within critical") << QStringList{"--warn-dead", "0", "--crit-dead", "2"} << "dead" << 2.0 << 1
                                          << "dead_bindings=2;0;2;0;4";
    QTest::newRow("dead over critical") << QStringList{"--warn-dead", "0", "--crit-dead", "2"} << "dead" << 3.0 << 2
                                        << "dead_bindings=3;0;2;0;5";
    QTest::newRow("dead tolerated") << QStringList{"--crit-dead", "5"} << "dead" << 2.0 << 0
                                    << "dead_bindings=2;;5;0;4";
    // Objects bound as contexts that do not answer are dead bindings to the thresholds, but
    // not in the figure, which counts server bindings.
    QTest::newRow("a dead context binding is critical by default") << QStringList{} << "deadctx" << 1.0 << 2
                                                                   << "dead_bindings=0;;0;0;2";
    QTest::newRow("dead context bindings within critical")
        << QStringList{"--warn-dead", "0", "--crit-dead", "2"} << "deadctx" << 2.0 << 1 << "dead_bindings=0;0;2;0;2";
    QTest::newRow("dead context bindings tolerated") << QStringList{"--crit-dead", "5"} << "deadctx" << 3.0 << 0
                                                     << "dead_bindings=0;;5;0;2";
  }
  void thresholds() {
    QFETCH(QStringList, words);
    QFETCH(QString, figure);
    QFETCH(double, value);
    QFETCH(int, exitStatus);
    QFETCH(QString, perf);
    // The number of dead bindings goes into the construction of the run and is not patched in
    // afterwards, so the figure, the total and the binding lines agree with one another.
    const int dead = figure == "dead" ? int(value) : 0;
    std::vector<CheckResult> results = HealthyRun(dead);
    for (CheckResult& r : results) {
      // Each of these figures is set in just one result of the healthy run, so testing for its
      // presence finds the right result without relying on its index.
      if (figure == "echo" && r.figures.echoMs)
        r.figures.echoMs = value;
      if (figure == "walk" && r.figures.walkMs)
        r.figures.walkMs = value;
      if (figure == "connect" && r.figures.connectMs)
        r.figures.connectMs = value;
      if (figure == "send" && r.figures.ftpSendKBps)
        r.figures.ftpSendKBps = value;
      if (figure == "read" && r.figures.ftpReadKBps)
        r.figures.ftpReadKBps = value;
    }
    if (figure == "deadctx") {
      // Only deadContexts is raised; the server bindings stay at 2 with none dead. That is why the
      // expected item says dead_bindings=0 while the exit status still follows the dead contexts.
      for (CheckResult& r : results)
        if (r.check == "naming")
          r.figures.deadContexts = value;
      for (int i = 0; i < int(value); ++i) {
        // Starts as CRITICAL and must be lowered where the thresholds allow it: with --crit-dead
        // 5, three of these end as OK, and with a warning range of 0 and a critical range of 2,
        // two end as WARNING.
        CheckResult b = Result(CheckStatus::Critical, CheckOrder::kBinding, "binding");
        b.target = QString("kor/varnex4/vm/Gone%1").arg(i);
        b.message = "does not answer as a naming context: Exception error in ListOrbixServers(). CORBA::TRANSIENT";
        results.push_back(b);
      }
    }
    const RunReport report = Report(results, Options(words).thresholds);
    QCOMPARE(ExitStatusOf(OverallStatus(report.results)), exitStatus);
    const QString first = FirstLine(report);
    QVERIFY2(PerfProblem(first).isEmpty(), qPrintable(PerfProblem(first)));
    // The blanks on both sides make the match cover a whole item. Without them
    // "echo_time=50ms;100;;0" would also be found in an item that goes on with a maximum.
    QVERIFY2((" " + first.section(" | ", 1) + " ").contains(" " + perf + " "), qPrintable(first));
    QVERIFY2(first.startsWith(StatusWord(static_cast<CheckStatus>(exitStatus)) + " - "), qPrintable(first));
    // The line that passed a threshold given on the command line says which.
    if (exitStatus != 0 && !figure.startsWith("dead"))
      QVERIFY2(TextReport(report, true).contains(QRegularExpression(" is (inside|outside) the (warning|critical) range ")),
               qPrintable(TextReport(report, true)));
    // Every dead binding's line takes the status the thresholds give their number.
    for (const CheckResult& r : report.results)
      if (r.check == "binding")
        QCOMPARE(int(r.status), exitStatus);
  }

  // A figure judged by its thresholds never hides what the check itself found.
  void thresholdsKeepFailures() {
    // Covers both ways in which judging a figure could hide a failure: a check that has no figure
    // to judge, and a check whose figure is fine although the check itself failed.
    std::vector<CheckResult> results = HealthyRun();
    results[1].status = CheckStatus::Unknown;  // the ping could open no socket
    // With no echo time, --warn-rtt has nothing to judge, so the ping's UNKNOWN must stay.
    results[1].figures.echoMs.reset();
    results[2].status = CheckStatus::Critical;  // a context could not be listed
    // The walk took 9.8 ms, well within 1000, yet that must not lift the naming result from
    // CRITICAL to OK.
    RunReport report = Report(results, Options({"--warn-walk", "1000", "--warn-rtt", "1"}).thresholds);
    QCOMPARE(report.results[1].status, CheckStatus::Unknown);
    QCOMPARE(report.results[2].status, CheckStatus::Critical);
    QCOMPARE(ExitStatusOf(OverallStatus(report.results)), 2);
    // Without the failure, the walk's warning outranks the ping's UNKNOWN.
    results[2].status = CheckStatus::Ok;
    // Works on the same vector, whose statuses the first report left untouched. Now 9.8 ms lies
    // outside the range 5, so naming warns; the ping is still UNKNOWN and is the "1 more problem"
    // of the first line.
    report = Report(results, Options({"--warn-walk", "5"}).thresholds);
    QCOMPARE(ExitStatusOf(OverallStatus(report.results)), 1);
    QVERIFY2(FirstLine(report).startsWith("WARNING - naming kor/varnex4: m, walk time 9.8 ms is outside the warning "
                                          "range 5 (and 1 more problem) - vm: "),
             qPrintable(FirstLine(report)));
  }

  // The performance data: every figure under its stable label, in the C locale, and
  // nothing for a figure that was not measured.
  void performanceData() {
    RunReport report = Report(HealthyRun(1), Options({"--warn-rtt", "100", "--crit-rtt", "200.5"}).thresholds);
    const QString first = FirstLine(report);
    QVERIFY2(PerfProblem(first).isEmpty(), qPrintable(PerfProblem(first)));
    // Items are separated by single blanks and come in a fixed order that ends with run_time. With
    // one dead binding the total is 3, which appears both as server_bindings and as the maximum of
    // dead_bindings.
    QCOMPARE(first.section(" | ", 1),
             QString("echo_time=0.25ms;100;200.5;0 walk_time=9.8ms;;;0 contexts=3;;;0 server_bindings=3;;;0 "
                     "dead_bindings=1;;0;0;3 connect_time=310.25ms;;;0 projects=4;;;0 ftp_send_rate=2500;;;0 "
                     "ftp_read_rate=4100;;;0 ftp_round_trip=120.5ms;;;0 run_time=1.24s;;;0"));
    QString problem;
    QCOMPARE(monitoring::PerfDataLabels(first, problem),
             (QStringList{"echo_time", "walk_time", "contexts", "server_bindings", "dead_bindings", "connect_time",
                          "projects", "ftp_send_rate", "ftp_read_rate", "ftp_round_trip", "run_time"}));
    // Without a server, an FTP test or an echo, their labels are left out.
    std::vector<CheckResult> partial = HealthyRun();
    // Removes the server, projects, ftp and disconnect results, and with them five labels. The
    // next line takes the echo time away, so only the naming figures and the run time are left.
    partial.erase(partial.begin() + 3, partial.end());
    partial[1].figures.echoMs.reset();
    QCOMPARE(monitoring::PerfDataLabels(FirstLine(Report(partial)), problem),
             (QStringList{"walk_time", "contexts", "server_bindings", "dead_bindings", "run_time"}));
    // Labels are quoted only when they must be; a quote in one is doubled.
    QCOMPARE(PerfLabel("echo_time"), QString("echo_time"));
    QCOMPARE(PerfLabel("a b"), QString("'a b'"));
    // Both the apostrophe and the equals sign call for quotes, and inside them the apostrophe is
    // written twice.
    QCOMPARE(PerfLabel("it's=1"), QString("'it''s=1'"));
    // Minimum and maximum stay unset here, so the item ends after the critical range, while the
    // missing warning range still leaves its empty field. The value is written as -0.5 and not
    // -0.50: the two decimals are an upper bound.
    PerfDatum d;
    d.label = "it's";
    d.value = -0.5;
    d.decimals = 2;
    d.uom = "%";
    d.critical = ParseRange("@-1:0", problem);
    const QString item = PerfDatumText(d);
    QCOMPARE(item, QString("'it''s'=-0.5%;;@-1:0"));
    QCOMPARE(monitoring::PerfDataLabels("OK - x | " + item, problem), QStringList{"it's"});
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    // A German locale must not turn the point into a comma.
    const QLocale before;
    // Changes the default locale of the whole process, so the old one is kept to be put back.
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    const QString german = FirstLine(report);
    // Restored before the comparison. QCOMPARE returns from the function when it fails, and the
    // tests that follow would then run in the German locale.
    QLocale::setDefault(before);
    QCOMPARE(german, first);
  }

  // Names cannot add a line or split the first line; a peer's text stays on its line.
  void namesAndTextStayInTheirPlace() {
    CheckResult r = Result(CheckStatus::Critical, CheckOrder::kNaming, "naming");
    r.target = "kor/varnex4";
    // Breaks, tabs and the final newline are all in one message: inside the text each run becomes
    // one blank, and at the end nothing is left.
    r.message = "Exception error in ListOrbixServers().\r\nTRANSIENT\tminor 2\n";
    QCOMPARE(CheckLine(r), QString("CRITICAL naming kor/varnex4: Exception error in ListOrbixServers(). TRANSIENT minor 2"));
    // With an empty target the line has no gap before its colon: "OK naming: fine".
    r.target.clear();
    r.status = CheckStatus::Ok;
    r.message = "fine";
    QCOMPARE(CheckLine(r), QString("OK naming: fine"));

    // In a name even a blank is escaped, so a target stays one word that a script can split on.
    // The backslash is doubled, which keeps a name that really contains "\x7c" apart from one with
    // an escaped bar.
    QCOMPARE(EscapedName("a|b\nc d\\e\tf\x7f"), QString("a\\x7cb\\x0ac\\x20d\\\\e\\x09f\\x7f"));
    QCOMPARE(EscapedName(QString("x") + QChar(0x2028) + "y"), QString("x\\u2028y"));
    // Free text is treated more gently than names: its blanks stay and a line break becomes a
    // blank, but the bar is escaped because it would start the performance data.
    QCOMPARE(SafeText("a | b\r\nc"), QString("a \\x7c b c"));

    std::vector<CheckResult> results = HealthyRun(3);
    for (CheckResult& c : results) {
      if (c.check == "binding") {
        c.target = "kor/varnex4/vm/bad|name\nCRITICAL forged line";
        c.message = "does not answer | 'fake'=1";
      }
    }
    // The naming result is CRITICAL because of the three dead bindings and comes before them in
    // the fixed order, so its target and message are the ones the first line shows.
    results[2].target = "kor/var|nex4\r\nCRITICAL forged";
    results[2].message = "3 contexts | 'fake'=1";
    results[3].target = "Alpha|1\r\n";
    RunReport report = Report(results);
    // Besides the bar and the newline, the host carries "%2". Text put together by chained
    // QString::arg calls could take that for a placeholder, so it has to come out unchanged.
    report.host = "vm|x\n%2";
    const QString first = FirstLine(report);
    QCOMPARE(first.count('|'), 1);
    QVERIFY2(PerfProblem(first).isEmpty(), qPrintable(PerfProblem(first)));
    // Of ten results, naming and the three bindings are CRITICAL. That leaves 6 OK, and one named
    // problem with 3 more behind it.
    QVERIFY2(first.startsWith("CRITICAL - naming kor/var\\x7cnex4\\x0d\\x0aCRITICAL\\x20forged: "
                              "3 contexts \\x7c 'fake'=1 (and 3 more problems) - vm\\x7cx\\x0a%2: 6 ok, 0 warning, 4 critical, "),
             qPrintable(first));
    for (bool verbose : {false, true}) {
      const QStringList lines = TextReport(report, verbose).split('\n');
      // The text ends with a newline, so splitting it leaves an empty last element: ten results
      // give 1 + 10 + 1 = 12. A break smuggled in by a name would raise this count.
      QCOMPARE(lines.size(), int(results.size()) + 2);  // the first line, one per check, and the end
      QVERIFY(lines.last().isEmpty());
      for (int i = 1; i < lines.size() - 1; ++i) {
        QVERIFY2(!lines[i].contains('|') && !lines[i].contains('\r'), qPrintable(lines[i]));
        // The optional target is a single run of characters without blanks, which holds only as
        // long as EscapedName has done its work on it.
        QVERIFY2(QRegularExpression("^(OK|WARNING|CRITICAL|UNKNOWN) [a-z]+( \\S+)?: .*$").match(lines[i]).hasMatch(),
                 qPrintable(lines[i]));
      }
    }
  }

  // Lines follow the fixed order of the checks, whatever order they ended in; the first
  // line comes first and names the worst problem.
  void orderAndFirstLine() {
    // Given out of order on purpose: they must come out as resolve, ping, naming, ftp. The first
    // line still names the ping, since its warning ranks above the UNKNOWN of naming.
    std::vector<CheckResult> results{Result(CheckStatus::Ok, CheckOrder::kFtp, "ftp"),
                                     Result(CheckStatus::Warning, CheckOrder::kPing, "ping"),
                                     Result(CheckStatus::Unknown, CheckOrder::kNaming, "naming"),
                                     Result(CheckStatus::Ok, CheckOrder::kResolve, "resolve")};
    // The semicolon tells the two appearances of a message apart: the first line turns it into a
    // comma, while the check's own line keeps it.
    results[1].message = "0.9 ms from 127.0.0.1; echo time 0.9 ms is outside the warning range 0.5";
    const QStringList lines = TextReport(Report(results), false).split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines,
             (QStringList{"WARNING - ping host: 0.9 ms from 127.0.0.1, echo time 0.9 ms is outside the warning range 0.5 "
                          "(and 1 more problem) - vm: 2 ok, 1 warning, 0 critical, 1 unknown in 1.2 s | run_time=1.24s;;;0",
                          "OK resolve host: m", "WARNING ping host: 0.9 ms from 127.0.0.1; echo time 0.9 ms is outside "
                          "the warning range 0.5", "UNKNOWN naming host: m", "OK ftp host: m"}));
    // With nothing wrong the first line names no check and gives only the counts.
    QCOMPARE(FirstLine(Report(HealthyRun())).section(" | ", 0, 0),
             QString("OK - every check OK - vm: 7 ok, 0 warning, 0 critical, 0 unknown in 1.2 s"));
    // An empty run still gives a full first line with its performance data, and its status is
    // UNKNOWN.
    QCOMPARE(FirstLine(Report({})).section(" | ", 0, 0),
             QString("UNKNOWN - no check ran - vm: 0 ok, 0 warning, 0 critical, 0 unknown in 1.2 s"));
  }

  // 5,000 dead bindings: about 4 KiB of text, every kind of check still shown, and a line
  // that says how many more there are; all of it with -v and in JSON.
  void boundedText() {
    const RunReport report = Report(HealthyRun(5000));
    const QString text = TextReport(report, false);
    // Measured in UTF-8 bytes and not in QString's length, which counts UTF-16 units and would
    // come out too small for text outside ASCII.
    QVERIFY2(text.toUtf8().size() <= kTextBytes, qPrintable(QString::number(text.toUtf8().size())));
    const QStringList lines = text.split('\n', Qt::SkipEmptyParts);
    // The single lines must survive however many bindings there are, so each of these kinds is
    // expected exactly once. The bindings alone are cut.
    for (const char* kind : {"resolve", "ping", "naming", "server", "projects", "ftp", "disconnect"})
      QVERIFY2(lines.filter(QRegularExpression(QString("^[A-Z]+ %1 ").arg(kind))).size() == 1, kind);
    const int bindings = lines.filter(QRegularExpression("^CRITICAL binding ")).size();
    QVERIFY2(bindings >= 1 && bindings <= kLinesPerKind, qPrintable(QString::number(bindings)));
    // The number of hidden lines is worked out from the lines really shown, so the test holds for
    // any limit within the bounds above. One arg call fills both places, as QString replaces every
    // occurrence of the lowest marker.
    QCOMPARE(lines.last(), QString("... %1 more lines not shown (%1 binding); -v or --json shows every line")
                               .arg(5000 - bindings));
    QVERIFY2(lines.first().startsWith("CRITICAL - naming kor/varnex4: m (and 5000 more problems) - vm: "),
             qPrintable(lines.first()));

    const QString all = TextReport(report, true);
    // Counts newlines: 5000 bindings, 7 other checks and the first line make 5008. There is no
    // closing note, because nothing is left out. The JSON below has 5007 entries, since its
    // summary is a separate field.
    QCOMPARE(all.count('\n'), 5000 + 7 + 1);
    QVERIFY(all.contains("CRITICAL binding kor/varnex4/vm/Dead04999: does not answer: "));
    const QJsonObject json = QJsonDocument::fromJson(JsonReport(report)).object();
    QCOMPARE(json.value("checks").toArray().size(), 5000 + 7);

    // Long names and messages of odd characters are cut, still within the bound.
    std::vector<CheckResult> odd = HealthyRun(50);
    for (CheckResult& r : odd) {
      // The odd characters come before the real name, so a cut has to fall among them. In a name
      // each U+2028 is written as a six-character escape, so 5,000 of them grow to 30,000
      // characters before the cut.
      r.target = QString(5000, QChar(0x2028)) + "|" + r.target;
      // Each of these letters takes two bytes in UTF-8, so a bound kept by counting characters
      // would be exceeded.
      r.message = QString(5000, QChar(0x00e9)) + r.message;
    }
    const QString cut = TextReport(Report(odd), false);
    QVERIFY2(cut.toUtf8().size() <= kTextBytes, qPrintable(QString::number(cut.toUtf8().size())));
    QVERIFY(cut.split('\n', Qt::SkipEmptyParts).size() >= 2);
    // Shortening may take away names and messages but not the performance data, which must still
    // parse on the first line.
    QVERIFY2(PerfProblem(cut.section('\n', 0, 0)).isEmpty(), qPrintable(PerfProblem(cut.section('\n', 0, 0))));
  }

  void jsonFields() {
    CheckResult ping = Result(CheckStatus::Ok, CheckOrder::kPing, "ping");
    // The value and unit of the check itself are separate from its figures: the first two go into
    // its entry under "checks", while echoMs below feeds "perfdata".
    ping.value = 0.25;
    ping.unit = "ms";
    // Reported in whole milliseconds, so 0.0123456 s is expected as 0.012.
    ping.elapsed = 0.0123456;
    ping.figures.echoMs = 0.25;
    CheckResult naming = Result(CheckStatus::Critical, CheckOrder::kNaming, "naming");
    // JSON has no way to write NaN, so this must come out as null.
    naming.value = std::nan("");
    naming.message = "a | b\nc";
    const QJsonDocument document =
        QJsonDocument::fromJson(JsonReport(Report({naming, ping}, Options({"--warn-rtt", "10"}).thresholds)));
    QVERIFY(document.isObject());
    const QJsonObject top = document.object();
    QCOMPARE(top.value("status").toString(), QString("CRITICAL"));
    QCOMPARE(top.value("exit").toInt(), 2);
    QCOMPARE(top.value("host").toString(), QString("vm"));
    QVERIFY2(top.value("summary").toString().startsWith("CRITICAL - naming host: a \\x7c b c - vm: "),
             qPrintable(top.value("summary").toString()));
    const QJsonArray perf = top.value("perfdata").toArray();
    // The echo time and the run time; the naming result here has no figures, so it adds nothing.
    QCOMPARE(perf.size(), 2);
    const QJsonObject echo = perf[0].toObject();
    QCOMPARE(echo.value("label").toString(), QString("echo_time"));
    QCOMPARE(echo.value("value").toDouble(), 0.25);
    QCOMPARE(echo.value("uom").toString(), QString("ms"));
    QCOMPARE(echo.value("warn").toString(), QString("10"));
    // What is not set is present as null. The two fields are tested this way because a client may
    // rely on the keys being there.
    QVERIFY(echo.value("crit").isNull() && echo.value("max").isNull());
    // The fallback of -1 matters: without it a missing minimum would read as 0 and pass.
    QCOMPARE(echo.value("min").toDouble(-1), 0.0);
    const QJsonArray checks = top.value("checks").toArray();
    QCOMPARE(checks.size(), 2);
    const QJsonObject first = checks[0].toObject();
    QCOMPARE(first.value("check").toString(), QString("ping"));
    QCOMPARE(first.value("value").toDouble(), 0.25);
    QCOMPARE(first.value("unit").toString(), QString("ms"));
    QCOMPARE(first.value("elapsed").toDouble(), 0.012);
    // QJsonObject gives its keys in sorted order, so this compares the exact set of fields. A new
    // field has to be added here as well.
    QCOMPARE(QStringList(first.keys()),
             (QStringList{"check", "elapsed", "message", "status", "target", "unit", "value"}));
    // A figure that is no number is no value; the message keeps its '|' (JSON needs no
    // escape of its own) on one line.
    QVERIFY(checks[1].toObject().value("value").isNull());
    QCOMPARE(checks[1].toObject().value("message").toString(), QString("a | b c"));
  }

  // The Prometheus file: what the client library's parser reads from it, label values
  // with every character that needs an escape, and a series per check's status (the dead
  // bindings in one).
  void prometheusFile() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    std::vector<CheckResult> results = HealthyRun(3);
    // Set by hand, with no rtt threshold to change it, so that the file holds a status of 1 beside
    // the 0s and 2s.
    results[1].status = CheckStatus::Warning;
    // Quote, backslash, newline and percent sign together. The same target is used for the server,
    // its projects and the disconnect, as all three speak of one server.
    results[3].target = "Al\"pha\\1\nx%5";
    results[4].target = results[3].target;
    results[6].target = results[3].target;
    RunReport report = Report(results);
    report.host = "v\"m\\%2";
    // A percent sign in the file name checks that neither the name nor a temporary name made from
    // it goes wrong as a format.
    const QString path = dir.filePath("varnex%3.prom");
    QString error;
    QVERIFY2(WriteFileAtomically(path, PrometheusText(report, 1700000000), error), qPrintable(error));
    QCOMPARE(FilesIn(dir.path()), QStringList{"varnex%3.prom"});
    QList<monitoring::PrometheusSample> samples;
    QString problem;
    // Reading the file with another program's parser shows that the format holds outside this code
    // too, and it undoes the escapes, so labels can be compared with the original names.
    QVERIFY2(monitoring::ParsePrometheusFile(ZP_SYSTEM_PYTHON, path, samples, problem), qPrintable(problem));

    QMap<QString, double> values;  // "name target" or "name check target"
    for (const monitoring::PrometheusSample& s : samples) {
      // Each sample carries the host, and the value must come back exactly, quote and backslash
      // included.
      QCOMPARE(s.labels.value("host"), report.host);
      QString key = s.name;
      if (s.labels.contains("check"))
        key += " " + s.labels.value("check");
      if (s.labels.contains("target"))
        key += " " + s.labels.value("target");
      // A later sample with the same key replaces the earlier one, so the keys built above have to
      // tell the series apart by check and target.
      values.insert(key, s.value);
    }
    const QString server = results[3].target;
    // Values are in base units: 0.25 ms becomes 0.00025 s, and 2500 KB/s becomes 2500000 bytes per
    // second. The three dead bindings share one status series under the naming target, with the
    // value 2.
    const QMap<QString, double> expected{
        {"varnexdiag_check_status resolve host", 0},
        {"varnexdiag_check_status ping host", 1},
        {"varnexdiag_check_status naming kor/varnex4", 2},
        {"varnexdiag_check_status binding kor/varnex4", 2},
        {"varnexdiag_check_status server " + server, 0},
        {"varnexdiag_check_status projects " + server, 0},
        {"varnexdiag_check_status ftp host", 0},
        {"varnexdiag_check_status disconnect " + server, 0},
        {"varnexdiag_echo_seconds host", 0.00025},
        {"varnexdiag_naming_walk_seconds kor/varnex4", 0.0098},
        {"varnexdiag_naming_contexts kor/varnex4", 3},
        {"varnexdiag_naming_server_bindings kor/varnex4", 5},
        {"varnexdiag_naming_dead_bindings kor/varnex4", 3},
        {"varnexdiag_server_connect_seconds " + server, 0.31025},
        {"varnexdiag_server_projects " + server, 4},
        {"varnexdiag_ftp_send_bytes_per_second host", 2500000},
        {"varnexdiag_ftp_read_bytes_per_second host", 4100000},
        {"varnexdiag_ftp_round_trip_seconds host", 0.1205},
        {"varnexdiag_status", 2},
        {"varnexdiag_run_seconds", 1.24},
        {"varnexdiag_run_timestamp_seconds", 1700000000},
    };
    // Keys first: a QMap keeps them sorted, so a missing or unexpected series fails here. The loop
    // below then needs to look only at the numbers.
    QCOMPARE(values.keys(), expected.keys());
    // Unit conversion may leave rounding errors, so values are compared with a tolerance: 1e-12
    // for figures up to 1, and in proportion to the figure above that.
    for (auto it = expected.begin(); it != expected.end(); ++it)
      QVERIFY2(std::abs(values.value(it.key()) - it.value()) <= 1e-12 * std::max(1.0, std::abs(it.value())),
               qPrintable(it.key() + " = " + QString::number(values.value(it.key()), 'g', 17)));
    QCOMPARE(PrometheusLabelValue("a\\b\"c\nd"), QString("a\\\\b\\\"c\\nd"));
  }

  // The file appears whole or not at all: over an old file, and when the write fails at
  // its start, in its middle (the file size limit) or at the rename, nothing but the old
  // file is left in the directory.
  void prometheusWriteIsAtomic() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath("varnex.prom");
    QString error;
    // Puts an old file in place, so the next write has to replace something and not just create
    // it.
    QVERIFY2(WriteFileAtomically(path, "old\n", error), qPrintable(error));
    const QByteArray text = PrometheusText(Report(HealthyRun(200)), 1);
    QVERIFY2(WriteFileAtomically(path, text, error), qPrintable(error));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), text);
    // Closed because the same QFile is opened again at the end, and opening one that is still open
    // fails.
    file.close();
    QCOMPARE(FilesIn(dir.path()), QStringList{"varnex.prom"});

    // No such directory: nothing is made anywhere.
    QVERIFY(!WriteFileAtomically(dir.filePath("no-such-dir/varnex.prom"), text, error));
    QVERIFY2(error.contains("no-such-dir"), qPrintable(error));
    QCOMPARE(FilesIn(dir.path()), QStringList{"varnex.prom"});

    // The name is a directory: the rename fails after the whole text was written.
    QVERIFY(QDir(dir.path()).mkdir("taken.prom"));
    QVERIFY(!WriteFileAtomically(dir.filePath("taken.prom"), text, error));
    // The message must name the step that failed, which shows that the writing itself had gone
    // through.
    QVERIFY2(error.contains("rename"), qPrintable(error));
    // The temporary file must be gone again, from this directory and, as the next line checks,
    // from the one that holds the name.
    QCOMPARE(FilesIn(dir.path()), (QStringList{"taken.prom", "varnex.prom"}));
    QVERIFY(FilesIn(dir.filePath("taken.prom")).isEmpty());

    // The write stops part way: the size limit of this process, with its signal ignored,
    // makes the write fail with EFBIG.
    rlimit before{};
    QVERIFY(::getrlimit(RLIMIT_FSIZE, &before) == 0);
    // By default SIGXFSZ ends the process, which would take the whole test run with it.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = before;
    // Only the soft limit is lowered. The hard limit stays as it was, so the process may raise the
    // soft one again afterwards.
    small.rlim_cur = 1000;
    QVERIFY(::setrlimit(RLIMIT_FSIZE, &small) == 0);
    // The result is kept and judged later. The limit and the handler are put back first, since a
    // failing QVERIFY would return here and leave the rest of the run with a limit of 1000 bytes
    // per file.
    const bool written = WriteFileAtomically(path, text, error);
    ::setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, oldHandler);
    // Makes sure that the limit was really in the way: a text of 1000 bytes or less would have
    // been written without an error.
    QVERIFY(text.size() > 1000);
    QVERIFY(!written);
    QVERIFY2(error.contains("cannot write"), qPrintable(error));
    QCOMPARE(FilesIn(dir.path()), (QStringList{"taken.prom", "varnex.prom"}));
    // The file still holds the complete text of the second write, neither cut short nor empty.
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), text);
  }

  // Each accepted line names the host "h", in whatever spelling, because the test checks the host
  // after a successful parse. A new good case has to do the same.
  void options_data() {
    QTest::addColumn<QStringList>("words");
    QTest::addColumn<bool>("ok");
    QTest::newRow("host only") << QStringList{"h"} << true;
    QTest::newRow("window spelling") << QStringList{"--check", "h"} << true;
    // The word after a broker option belongs to it, so the reference is not mistaken for the host.
    QTest::newRow("broker options pass") << QStringList{"-ORBInitRef", "NameService=corbaloc::x:1/NameService", "h"} << true;
    QTest::newRow("inline values") << QStringList{"--deadline=5", "--warn-rtt=2.5", "h"} << true;
    QTest::newRow("everything") << QStringList{"--server", "S", "--project", "P", "--ftp", "--ftp-user", "u",
                                               "--ftp-password-file", "f", "--json", "h"} << true;
    QTest::newRow("-H") << QStringList{"-H", "h"} << true;
    QTest::newRow("-Hh") << QStringList{"-Hh"} << true;
    QTest::newRow("--hostname=") << QStringList{"--hostname=h", "-v"} << true;
    // Naming the host twice is fine as long as both agree; the refused rows further down give two
    // different hosts.
    QTest::newRow("-H and the same word") << QStringList{"-H", "h", "--hostname", "h"} << true;
    QTest::newRow("-t") << QStringList{"-t", "5", "h"} << true;
    QTest::newRow("-t5") << QStringList{"-t5", "h"} << true;
    QTest::newRow("--timeout") << QStringList{"--timeout", "5", "h"} << true;
    QTest::newRow("-vvv") << QStringList{"-vvv", "h"} << true;
    QTest::newRow("every threshold") << QStringList{"--warn-rtt", "10", "--crit-rtt", "20", "--warn-walk", "~:10",
                                                    "--crit-walk", "@10:20", "--warn-dead", "0", "--crit-dead", "5",
                                                    "--warn-connect", "300", "--crit-connect", "1000",
                                                    "--warn-ftp-send", "100:", "--crit-ftp-send", "10:",
                                                    "--warn-ftp-read", "100:", "--crit-ftp-read", "10:", "h"}
                                     << true;
    // A value may begin with a hyphen if it is a range, as "-5:10" is. Compare the refused rows:
    // "-5" alone ends below its start, and "--json" after --crit-dead is an option and not a
    // value.
    QTest::newRow("a negative range start") << QStringList{"--warn-walk", "-5:10", "h"} << true;
    QTest::newRow("prometheus") << QStringList{"--prometheus", "/tmp/x.prom", "h"} << true;
    QTest::newRow("zero deadline") << QStringList{"--deadline", "0", "h"} << false;
    // Every number of the command line follows the thresholds' rule: a point, no exponent.
    QTest::newRow("deadline with an exponent") << QStringList{"-t", "1e3", "h"} << false;
    QTest::newRow("deadline with a comma") << QStringList{"-t", "0,5", "h"} << false;
    QTest::newRow("deadline, infinite") << QStringList{"-t", "inf", "h"} << false;
    QTest::newRow("deadline with a point") << QStringList{"-t", "2.5", "h"} << true;
    // A day has 86400 seconds, so this is the first whole number beyond the limit.
    QTest::newRow("-t over a day") << QStringList{"-t", "86401", "h"} << false;
    QTest::newRow("flag with a value") << QStringList{"--json=yes", "h"} << false;
    QTest::newRow("verbose with a value") << QStringList{"--verbose=2", "h"} << false;
    QTest::newRow("ftp user without ftp") << QStringList{"--ftp-user", "u", "h"} << false;
    QTest::newRow("broker option without value") << QStringList{"h", "-ORBInitRef"} << false;
    // Differs from the real option only in the case of one letter. It is refused here and not
    // handed on to the broker.
    QTest::newRow("misspelt broker option") << QStringList{"-ORBInitref", "NameService=corbaloc::x:1/NameService", "h"}
                                            << false;
    QTest::newRow("password") << QStringList{"--password=x", "h"} << false;
    // The next option must not be swallowed as the missing value: otherwise the user would be
    // "--deadline" and "20" would be left over as a host.
    QTest::newRow("value left out") << QStringList{"--ftp", "--ftp-user", "--deadline", "20", "h"} << false;
    QTest::newRow("-H and a host") << QStringList{"-H", "h", "g"} << false;
    QTest::newRow("-H twice") << QStringList{"-H", "h", "-H", "g"} << false;
    QTest::newRow("-H empty") << QStringList{"-H", " "} << false;
    QTest::newRow("a threshold that is no range") << QStringList{"--warn-rtt", "20:10", "h"} << false;
    QTest::newRow("a decimal comma") << QStringList{"--crit-walk", "1,5", "h"} << false;
    QTest::newRow("a negative threshold") << QStringList{"--warn-rtt", "-5", "h"} << false;
    QTest::newRow("a threshold left out") << QStringList{"--crit-dead", "--json", "h"} << false;
    QTest::newRow("prometheus without a file") << QStringList{"--prometheus=", "h"} << false;
  }
  void options() {
    QFETCH(QStringList, words);
    QFETCH(bool, ok);
    CheckOptions options;
    QString error;
    QCOMPARE(ParseCheckOptions(words, options, error), ok);
    // Holds in both directions: a refusal has to give a reason, and a success must leave no
    // message behind.
    QCOMPARE(error.isEmpty(), ok);
    if (ok)
      QCOMPARE(options.host, QString("h"));
  }

  // The manual pages say what the programs take: every option the check's parser and the
  // window's usage name, and every setting of the environment the code reads, each in its
  // page's own section, no more and no fewer.
  void manualPages() {
    const QString source = QStringLiteral(ZP_SOURCE_DIR);
    const QMap<QString, QString> check = ManualSections(source + "/packaging/varnexdiag-check.1");
    const QMap<QString, QString> window = ManualSections(source + "/packaging/varnexdiag.1");
    // Checked before the sections are read, because looking up a missing key in a const map yields
    // empty text and the comparisons below would then report only differing sets.
    for (const char* section : {"OPTIONS", "ENVIRONMENT", "EXIT STATUS"}) {
      QVERIFY2(check.contains(section), section);
      QVERIFY2(window.contains(section), section);
    }

    const QString checkUsage = CheckUsage(QStringLiteral("varnexdiag-check"));
    // The parser's own list is the reference. The manual page and the usage text are each compared
    // with it as whole sets, so an option missing from one or left over in it fails.
    const QStringList names = CheckOptionNames();
    const QSet<QString> accepted(names.begin(), names.end());
    QCOMPARE(OptionWords(check["OPTIONS"]), accepted);
    QCOMPARE(OptionWords(checkUsage), accepted);
    QCOMPARE(EnvironmentWords(check["ENVIRONMENT"]), ListedSettings(kInCheck));

    // The window's usage, as it prints it (posix_spawn, which the sanitizers can follow).
    apptest::ChildProgram help;
    apptest::ChildProgram::Setup setup;
    setup.output = apptest::ChildProgram::Channel::Pipe;
    QVERIFY2(help.Start(QStringLiteral(ZP_WINDOW_PROGRAM), {QStringLiteral("--help")}, setup), qPrintable(help.Error()));
    // Waits up to 30 seconds for the program to end; the output is read only after the exit code
    // has been checked.
    QVERIFY(help.WaitForExit(30000));
    QCOMPARE(help.ExitCode(), 0);
    const QString windowUsage = QString::fromLocal8Bit(help.ReadOutput());
    QCOMPARE(OptionWords(window["OPTIONS"]), OptionWords(windowUsage));
    // Guards against an empty result: if neither text named an option, the comparison above would
    // find two equal empty sets.
    QVERIFY(OptionWords(windowUsage).contains("-ORBid"));
    QCOMPARE(EnvironmentWords(window["ENVIRONMENT"]), ListedSettings(kInWindow));
    for (const QString& name : ListedSettings(kInCheck))
      QVERIFY2(checkUsage.contains(name), qPrintable(name));
    for (const QString& name : ListedSettings(kInWindow))
      QVERIFY2(windowUsage.contains(name), qPrintable(name));

    // The code's own reads: every variable named in the programs' sources, the broker's
    // and the client runtime's included, is on the list, and the list names none of
    // theirs that is gone.
    QSet<QString> read;
    // Finds only names written as one complete literal between quotes. A variable whose name is
    // put together from pieces, or that has another prefix, escapes this search.
    static const QRegularExpression literal(QStringLiteral("\"((?:ZP|VARNEXDIAG)_[A-Z0-9_]+)\""));
    for (const char* folder : {"/app/check", "/app/diag", "/app/settings", "/app/dialog", "/zpclient/runtime", "/orb/src"}) {
      QDirIterator files(source + folder, {QStringLiteral("*.cpp"), QStringLiteral("*.h")}, QDir::Files,
                         QDirIterator::Subdirectories);
      while (files.hasNext()) {
        const QString path = files.next();
        // Tests name variables merely to set them, which would count as reads.
        if (path.contains(QStringLiteral("/tests/")))
          continue;
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        for (auto it = literal.globalMatch(QString::fromUtf8(file.readAll())); it.hasNext();)
          read << it.next().captured(1);
      }
    }
    // The start probe is the benchmarks' hook, not a setting of a user's.
    read.remove(QStringLiteral("ZP_START_PROBE"));
    // Equality covers both directions: a variable in the sources that the list lacks, and a listed
    // one that no source names any more.
    QCOMPARE(read, ListedSettings(kInBoth));
  }

  // Parses one long line that mixes the kinds of options, then checks that each value has landed
  // in its own field.
  void optionValues() {
    CheckOptions options;
    QString error;
    QVERIFY(ParseCheckOptions({"-ORBDefaultInitRef", "corbaloc::n:2809", "--warn-walk", "1500", "--crit-walk", "@0:10",
                               "-t", "2.5", "--no-ping", "--no-naming", "-v", "--prometheus", "f.prom", "-H",
                               "host.example"},
                              options, error));
    // Kept as separate words in their given order, the form in which they are passed on to the
    // broker.
    QCOMPARE(options.brokerOptions, (QStringList{"-ORBDefaultInitRef", "corbaloc::n:2809"}));
    QCOMPARE(options.thresholds.walk.warning->Text(), QString("1500"));
    // Given as "@0:10"; the text shows the shortest form.
    QCOMPARE(options.thresholds.walk.critical->Text(), QString("@10"));
    QVERIFY(options.thresholds.echo.Empty());
    // Dead bindings are CRITICAL unless the command line says otherwise.
    QVERIFY(!options.thresholds.dead.warning && options.thresholds.dead.critical);
    QCOMPARE(options.thresholds.dead.critical->Text(), QString("0"));
    QCOMPARE(options.deadlineSeconds, 2.5);
    QVERIFY(!options.ping && !options.naming && !options.json && options.verbose);
    QCOMPARE(options.prometheusFile, QString("f.prom"));
    QCOMPARE(options.host, QString("host.example"));
    // Asking for the version or the help is accepted although no host is given.
    QVERIFY(ParseCheckOptions({"-V"}, options, error) && options.version);
    QVERIFY(ParseCheckOptions({"-h"}, options, error) && options.help);
  }

  // A message of several lines, as a peer or the system wrote it, is one line wherever a
  // line is all there is: the check's lines and JSON, the window's dumps and outage lines.
  void messagesBecomeOneLine_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("line");
    QTest::newRow("one line") << "fine" << "fine";
    QTest::newRow("a failure and its detail")
        << "Exception error in ListOrbixServers().\r\nCORBA::TRANSIENT (minor 0x2, completed NO)\r\n"
        << "Exception error in ListOrbixServers(). CORBA::TRANSIENT (minor 0x2, completed NO)";
    // Each line loses its margins, empty lines disappear, and what is left is joined with one
    // blank.
    QTest::newRow("empty lines and margins") << "  first\n\n\n   second  \n" << "first second";
    // The escape character becomes a blank while the harmless rest of the sequence, "[2J", stays
    // visible.
    QTest::newRow("a tab and other controls") << "TRANSIENT\tminor 2\x1b[2J" << "TRANSIENT minor 2 [2J";
    QTest::newRow("line and paragraph separators")
        << QString("a") + QChar(0x2028) + "b" + QChar(0x2029) + "c" << "a b c";
    // Only the edges of a line are trimmed, so the two blanks in the middle are kept.
    QTest::newRow("blanks inside a line stay") << "gone  [dead]" << "gone  [dead]";
    QTest::newRow("nothing but breaks") << "\r\n \n" << "";
  }
  void messagesBecomeOneLine() {
    QFETCH(QString, text);
    QFETCH(QString, line);
    QCOMPARE(OneLineText(text), line);
    // The form that takes a list of lines must agree with the one that takes the whole text,
    // carriage returns left at the ends of lines included.
    QCOMPARE(OneLineText(text.split('\n')), line);
    CheckResult r = Result(CheckStatus::Warning, CheckOrder::kNaming, "naming");
    // Without a target the expected line is simply the prefix followed by the text, even where
    // that text is empty.
    r.target.clear();
    r.message = text;
    QCOMPARE(CheckLine(r), "WARNING naming: " + line);
    const QJsonObject json = QJsonDocument::fromJson(JsonReport(Report({r}))).object();
    QCOMPARE(json.value("checks").toArray().at(0).toObject().value("message").toString(), line);
  }

  // Broker options as the broker itself judges them, before any check runs; none of
  // these reaches the network.
  void brokerOptions_data() {
    QTest::addColumn<QStringList>("options");
    // In the good rows this is empty. Every string contains the empty one, so there only the
    // returned value is put to the test.
    QTest::addColumn<QString>("error");  // a part of it; empty: the options are good
    QTest::newRow("none") << QStringList{} << "";
    QTest::newRow("corbaloc") << QStringList{"-ORBInitRef", "NameService=corbaloc::127.0.0.1:2809/NameService"} << "";
    QTest::newRow("corbaname with a path") << QStringList{"-ORBInitRef", "NameService=corbaname::127.0.0.1:1#a/b"} << "";
    QTest::newRow("default reference") << QStringList{"-ORBDefaultInitRef", "corbaloc::127.0.0.1:2809"} << "";
    QTest::newRow("listen endpoint") << QStringList{"-ORBListenEndpoint", "127.0.0.1:0"} << "";
    QTest::newRow("another initial reference") << QStringList{"-ORBInitRef", "NameService=corbaloc:rir:/Other"} << "";
    // NameService leads to A, A to B, and B to a real address. A chain is allowed as long as it
    // ends outside the initial references.
    QTest::newRow("a chain of initial references")
        << QStringList{"-ORBInitRef", "NameService=corbaloc:rir:/A", "-ORBInitRef", "A=corbaname:rir:/B#x",
                       "-ORBInitRef", "B=corbaloc::127.0.0.1:2809/NameService"}
        << "";
    // The broker would follow these until its stack ran out.
    QTest::newRow("a reference to itself") << QStringList{"-ORBInitRef", "NameService=corbaloc:rir:/NameService"}
                                           << "leads back to 'NameService'";
    // The corbaname in A gives no key, which by its standard means NameService, so the path goes
    // from NameService to A and back.
    QTest::newRow("a loop of references")
        << QStringList{"-ORBInitRef", "NameService=corbaloc:rir:/A", "-ORBInitRef", "A=corbaname:rir:#x"}
        << "through rir: references";
    QTest::newRow("a default reference through rir")
        << QStringList{"-ORBDefaultInitRef", "corbaloc:rir:/A"} << "cannot name another initial reference";
    QTest::newRow("no name") << QStringList{"-ORBInitRef", "corbaloc::127.0.0.1:2809/NameService"}
                             << "is not of the form Name=URL";
    // The next word is an option itself and so does not count as the value.
    QTest::newRow("no value") << QStringList{"-ORBInitRef", "-ORBid"} << "-ORBInitRef needs a value";
    QTest::newRow("port out of range") << QStringList{"-ORBInitRef", "NameService=corbaloc::127.0.0.1:99999/NameService"}
                                       << "corbaloc port 99999 is out of range (1 to 65535)";
    QTest::newRow("odd IOR") << QStringList{"-ORBInitRef", "NameService=IOR:abc"} << "odd number of hex digits";
    QTest::newRow("junk IOR") << QStringList{"-ORBInitRef", "NameService=IOR:zz00"} << "not a hex digit";
    QTest::newRow("bad corbaname before the path")
        << QStringList{"-ORBInitRef", "NameService=corbaname:127.0.0.1:2809#a"} << "-ORBInitRef NameService=";
    // Port 0 cannot be connected to, so it is refused in a reference. For listening, as in the
    // good row above, it asks the system to choose a free port.
    QTest::newRow("bad default reference") << QStringList{"-ORBDefaultInitRef", "corbaloc::127.0.0.1:0"}
                                           << "-ORBDefaultInitRef corbaloc::127.0.0.1:0";
    QTest::newRow("listen port no number") << QStringList{"-ORBListenEndpoint", "127.0.0.1:http"} << "is not a number";
  }
  void brokerOptions() {
    QFETCH(QStringList, options);
    QFETCH(QString, error);
    QString said;
    QCOMPARE(CheckBrokerOptions(options, said), error.isEmpty());
    QVERIFY2(said.contains(error), qPrintable(said));
    // Twice in one process: the broker it started is gone again.
    QCOMPARE(CheckBrokerOptions(options, said), error.isEmpty());
  }

  // The references are the broker's, however it took them: from the environment as from
  // the command line, an option winning over the environment.
  void brokerOptionsFromTheEnvironment_data() {
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QByteArray>("initRef");     // ZP_ORB_INITREF
    QTest::addColumn<QByteArray>("defaultRef");  // ZP_ORB_DEFAULT_INITREF
    QTest::addColumn<QString>("error");          // a part of it; empty: the options are good
    QTest::newRow("naming service from the environment")
        << QStringList{} << QByteArray("NameService=corbaloc::127.0.0.1:2809/NameService") << QByteArray() << "";
    QTest::newRow("default reference from the environment")
        << QStringList{} << QByteArray() << QByteArray("corbaloc::127.0.0.1:2809") << "";
    // Other references do not count: unless NameService or a default reference is configured, the
    // naming walk has nowhere to start. The message therefore names both options that would help.
    QTest::newRow("no naming service anywhere")
        << QStringList{} << QByteArray("Other=corbaloc::127.0.0.1:2809/Other") << QByteArray()
        << "no naming service is configured: give -ORBInitRef NameService=URL or -ORBDefaultInitRef URL";
    // Entries in the variable are separated by semicolons. The message gives the entry it stopped
    // at and the variable it came from, so the user knows where to correct it.
    QTest::newRow("a loop in the environment")
        << QStringList{} << QByteArray("NameService=corbaloc:rir:/A;A=corbaloc:rir:/NameService") << QByteArray()
        << "a broker option cannot be used: ZP_ORB_INITREF A=corbaloc:rir:/NameService leads back to 'A' through "
           "rir: references";
    QTest::newRow("an unreadable reference is named with its variable")
        << QStringList{} << QByteArray("NameService=IOR:abc") << QByteArray()
        << "a broker option cannot be used: ZP_ORB_INITREF NameService=IOR:abc: ";
    QTest::newRow("a default reference through rir")
        << QStringList{} << QByteArray() << QByteArray("corbaloc:rir:/A")
        << "ZP_ORB_DEFAULT_INITREF corbaloc:rir:/A: a default reference cannot name another initial reference";
    // The reference in the environment could not be read, yet it does no harm, because the option
    // supplies the same name and takes its place.
    QTest::newRow("the option wins over the environment")
        << QStringList{"-ORBInitRef", "NameService=corbaloc::127.0.0.1:2809/NameService"}
        << QByteArray("NameService=IOR:abc") << QByteArray() << "";
  }
  void brokerOptionsFromTheEnvironment() {
    QFETCH(QStringList, options);
    QFETCH(QByteArray, initRef);
    QFETCH(QByteArray, defaultRef);
    QFETCH(QString, error);
    // A guard and not lines at the end, since QCOMPARE and QVERIFY2 return early when they fail
    // and the variables would leak into the next row. Unsetting is enough, as initTestCase has
    // already removed them.
    const auto restore = qScopeGuard([] {
      qunsetenv("ZP_ORB_INITREF");
      qunsetenv("ZP_ORB_DEFAULT_INITREF");
    });
    // An empty column means that the variable is not set at all, which is not the same as setting
    // it to an empty value.
    if (!initRef.isEmpty())
      qputenv("ZP_ORB_INITREF", initRef);
    if (!defaultRef.isEmpty())
      qputenv("ZP_ORB_DEFAULT_INITREF", defaultRef);
    QString said;
    // The third argument asks for a configured naming service as well. Called with two arguments,
    // as in the test above, the check accepts an empty list of options.
    QCOMPARE(CheckBrokerOptions(options, said, true), error.isEmpty());
    QVERIFY2(said.contains(error), qPrintable(said));
  }
};

// Runs on a QCoreApplication, so no display is needed. The .moc file is included below because the
// class with Q_OBJECT is defined in a source file and not in a header.
QTEST_GUILESS_MAIN(CheckReportTest)
#include "CheckReport_test.moc"
