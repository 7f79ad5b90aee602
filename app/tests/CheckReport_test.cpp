// The output of the checks from a shell without any peer: the overall status by the
// monitoring-plugin rule, one line per check whatever a peer's text holds, the JSON fields,
// and the command line's rules.
#include "CheckOptions.h"
#include "CheckReport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <cmath>


namespace {
CheckResult Result(CheckStatus status, int order = 0, const QString& check = "ping") {
  CheckResult r;
  r.order = order;
  r.check = check;
  r.target = "host";
  r.status = status;
  r.message = "m";
  return r;
}
}  // namespace

class CheckReportTest : public QObject {
  Q_OBJECT

private slots:
  void overall_data() {
    QTest::addColumn<QList<int>>("statuses");
    QTest::addColumn<int>("exitStatus");
    QTest::newRow("nothing ran") << QList<int>{} << 3;
    QTest::newRow("all OK") << QList<int>{0, 0, 0} << 0;
    QTest::newRow("a warning") << QList<int>{0, 1, 0} << 1;
    QTest::newRow("unknown over warning") << QList<int>{1, 3, 0} << 3;
    QTest::newRow("critical over all") << QList<int>{1, 3, 2, 0} << 2;
  }
  void overall() {
    QFETCH(QList<int>, statuses);
    QFETCH(int, exitStatus);
    std::vector<CheckResult> results;
    for (int s : statuses)
      results.push_back(Result(static_cast<CheckStatus>(s)));
    QCOMPARE(ExitStatusOf(OverallStatus(results)), exitStatus);
  }

  // A server's text with line breaks and tabs stays on its line.
  void oneLinePerCheck() {
    CheckResult r = Result(CheckStatus::Critical, 0, "naming");
    r.target = "kor/varnex4";
    r.message = "Exception error in ListOrbixServers().\r\nTRANSIENT\tminor 2\n";
    QCOMPARE(CheckLine(r), QString("CRITICAL naming kor/varnex4: Exception error in ListOrbixServers(). TRANSIENT minor 2"));
    r.target.clear();
    r.status = CheckStatus::Ok;
    r.message = "fine";
    QCOMPARE(CheckLine(r), QString("OK naming: fine"));
  }

  // Lines follow the fixed order of the checks, whatever order they ended in; the summary
  // line comes first.
  void orderAndSummary() {
    std::vector<CheckResult> results{Result(CheckStatus::Ok, CheckOrder::kFtp, "ftp"),
                                     Result(CheckStatus::Warning, CheckOrder::kPing, "ping"),
                                     Result(CheckStatus::Ok, CheckOrder::kResolve, "resolve")};
    const QStringList lines = TextReport("host", results, 1.24).split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines, (QStringList{"WARNING summary host: 2 ok, 1 warning, 0 critical, 0 unknown in 1.2 s",
                                 "OK resolve host: m", "WARNING ping host: m", "OK ftp host: m"}));
  }

  void jsonFields() {
    CheckResult ping = Result(CheckStatus::Ok, CheckOrder::kPing, "ping");
    ping.value = 0.25;
    ping.unit = "ms";
    ping.elapsed = 0.0123456;
    CheckResult naming = Result(CheckStatus::Critical, CheckOrder::kNaming, "naming");
    naming.value = std::nan("");
    const QJsonDocument document = QJsonDocument::fromJson(JsonReport("host", {naming, ping}, 2.0));
    QVERIFY(document.isObject());
    const QJsonObject top = document.object();
    QCOMPARE(top.value("status").toString(), QString("CRITICAL"));
    QCOMPARE(top.value("exit").toInt(), 2);
    QCOMPARE(top.value("host").toString(), QString("host"));
    const QJsonArray checks = top.value("checks").toArray();
    QCOMPARE(checks.size(), 2);
    const QJsonObject first = checks[0].toObject();
    QCOMPARE(first.value("check").toString(), QString("ping"));
    QCOMPARE(first.value("value").toDouble(), 0.25);
    QCOMPARE(first.value("unit").toString(), QString("ms"));
    QCOMPARE(first.value("elapsed").toDouble(), 0.012);
    QCOMPARE(QStringList(first.keys()),
             (QStringList{"check", "elapsed", "message", "status", "target", "unit", "value"}));
    // A figure that is no number is no value.
    QVERIFY(checks[1].toObject().value("value").isNull());
  }

  void options_data() {
    QTest::addColumn<QStringList>("words");
    QTest::addColumn<bool>("ok");
    QTest::newRow("host only") << QStringList{"h"} << true;
    QTest::newRow("window spelling") << QStringList{"--check", "h"} << true;
    QTest::newRow("broker options pass") << QStringList{"-ORBInitRef", "NameService=corbaloc::x:1/NameService", "h"} << true;
    QTest::newRow("inline values") << QStringList{"--deadline=5", "--warn-rtt=2.5", "h"} << true;
    QTest::newRow("everything") << QStringList{"--server", "S", "--project", "P", "--ftp", "--ftp-user", "u",
                                               "--ftp-password-file", "f", "--json", "h"} << true;
    QTest::newRow("zero deadline") << QStringList{"--deadline", "0", "h"} << false;
    QTest::newRow("deadline over a day") << QStringList{"--deadline", "86401", "h"} << false;
    QTest::newRow("flag with a value") << QStringList{"--json=yes", "h"} << false;
    QTest::newRow("ftp user without ftp") << QStringList{"--ftp-user", "u", "h"} << false;
    QTest::newRow("broker option without value") << QStringList{"h", "-ORBInitRef"} << false;
    QTest::newRow("password") << QStringList{"--password=x", "h"} << false;
    QTest::newRow("value left out") << QStringList{"--ftp", "--ftp-user", "--deadline", "20", "h"} << false;
  }
  void options() {
    QFETCH(QStringList, words);
    QFETCH(bool, ok);
    CheckOptions options;
    QString error;
    QCOMPARE(ParseCheckOptions(words, options, error), ok);
    QCOMPARE(error.isEmpty(), ok);
    if (ok)
      QCOMPARE(options.host, QString("h"));
  }

  void optionValues() {
    CheckOptions options;
    QString error;
    QVERIFY(ParseCheckOptions({"-ORBDefaultInitRef", "corbaloc::n:2809", "--warn-walk", "1500", "--deadline", "2.5",
                               "--no-ping", "--no-naming", "host.example"},
                              options, error));
    QCOMPARE(options.brokerOptions, (QStringList{"-ORBDefaultInitRef", "corbaloc::n:2809"}));
    QCOMPARE(*options.warnWalkMs, 1500.0);
    QVERIFY(!options.warnRttMs);
    QCOMPARE(options.deadlineSeconds, 2.5);
    QVERIFY(!options.ping && !options.naming && !options.json);
    QCOMPARE(options.host, QString("host.example"));
  }
};

QTEST_GUILESS_MAIN(CheckReportTest)
#include "CheckReport_test.moc"
