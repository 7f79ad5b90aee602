#include "AppTestSupport.h"
#include "CheckReport.h"
#include "ControlTips.h"
#include "CountText.h"
#include "DialogTestSupport.h"
#include "FakeNamingBrowser.h"
#include "MainDialog.h"
#include "NamingTree.h"
#include "NullServices.h"
#include "Profile.h"
#include "Report.h"
#include "ServerModels.h"
#include "TreeTestSupport.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QClipboard>
#include <QDir>
#include <QComboBox>
#include <QFile>
#include <QFileDialog>
#include <QIdentityProxyModel>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <QTimer>
#include <QtTest>

#include <algorithm>

namespace {

// The time a report puts before each pane line.
const QRegularExpression kTimedLine(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z  "));

QStringList LinesEndingWith(const QString& text, const QString& end) {
  QStringList found;
  for (const QString& line : text.split('\n'))
    if (line.endsWith(end))
      found << line;
  return found;
}

// The window's pinger, as the tests set it before a ping: no answer until told.
struct SetPinger : CEchoPinger {
  bool answer = false;
  double seconds = 0.0;
  QString address;
  bool PingHost(const QString&, double& took, QString& at, CMessageSink&) override {
    took = seconds;
    at = address;
    return answer;
  }
};

}  // namespace

class ReportTest : public QObject {
  Q_OBJECT

  QTemporaryDir dir;
  std::unique_ptr<CProfile> profile;
  NullSecretStore secrets;
  std::shared_ptr<SetPinger> pinger;
  std::shared_ptr<FakeNamingBrowser> naming;
  ArgumentVector arguments;
  std::unique_ptr<CMainDialog> dialog;

  QPlainTextEdit* Pane(int id) { return FindControl<QPlainTextEdit>(dialog.get(), id); }
  QStringList ErrorLines() { return Pane(1006)->toPlainText().split('\n', Qt::SkipEmptyParts); }

  // One naming walk, to its end.
  void Walk() {
    dialog->Pollers().OnNamingWalkTick();
    QVERIFY(apptest::WaitIdle(*dialog));
  }

private slots:
  void init() {
    const QString settings = dir.filePath(QString("%1.ini").arg(QTest::currentTestFunction()));
    QFile::remove(settings);
    profile = std::make_unique<CProfile>(std::make_unique<QSettings>(settings, QSettings::IniFormat));
    pinger = std::make_shared<SetPinger>();
    naming = std::make_shared<FakeNamingBrowser>();
    arguments = ArgumentVector();
    for (const char* w : {"varnexdiag", "-ORBInitRef", "NameService=corbaloc::127.0.0.1:1/NameService"})
      arguments.Add(w);
    dialog = std::make_unique<CMainDialog>(DialogServices{*profile, secrets, pinger, naming, arguments});
    dialog->show();
    QVERIFY(QTest::qWaitForWindowExposed(dialog.get()));
    FindControl<QComboBox>(dialog.get(), 1000)->setEditText("sitehost");
  }
  void cleanup() {
    dialog.reset();
    profile.reset();
    // A password read the dialog asked for may still run on the store's thread.
    QTRY_COMPARE_WITH_TIMEOUT(CSecretStore::ReadsRunning(), 0, apptest::Scaled(10000));
  }

  // Ctrl+Shift+C anywhere in the window puts the whole diagnosis on the clipboard: the host,
  // the time, both panes' lines each with its time (a multi-line message keeps its lines),
  // the tree with its dead binding and its link, and what is not known said as such.
  void copyReportHoldsHostPanesAndTree() {
    const int kor = naming->BindContext(0, "kor");
    naming->BindServer(kor, "alive");
    naming->BindServer(kor, "gone", true);
    naming->BindExistingContext(0, "again", kor);
    naming->serviceAddress = CORBA::IT_ReferenceAddress{"127.0.0.1", 2809};
    Walk();
    dialog->AppendStatus("first status line");
    dialog->AppendStatus("Connecting...");
    dialog->AppendStatus(" succeeded.", false);
    dialog->AppendError("Exception error in Step().\r\nCORBA::TRANSIENT");
    QApplication::clipboard()->clear();

    dialog->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(dialog.get()));
    QWidget* pane = Pane(1006);
    pane->setFocus();
    QTest::keyClick(pane, Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier);
    const QString text = QApplication::clipboard()->text();
    QVERIFY2(text.contains("\nHost: sitehost\n"), qPrintable(text));
    // The naming service named is the one listed, not one on the host typed.
    QVERIFY2(text.contains("\nNaming service listed: 127.0.0.1:2809 (the broker's NameService; the host picks the "
                           "servers' context kor/varnex4/<host> in it)\n"),
             qPrintable(text));
    QVERIFY(QRegularExpression("\nTaken: \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ \\(UTC\\)\n").match(text).hasMatch());
    for (const QString& line : {QString("first status line"), QString("Connecting... succeeded."),
                                QString("Exception error in Step().")}) {
      const QStringList found = LinesEndingWith(text, "  " + line);
      QCOMPARE(found.size(), 1);
      QVERIFY2(kTimedLine.match(found.first()).hasMatch(), qPrintable(found.first()));
    }
    // The second line of a message stands under its first, without a time of its own.
    QVERIFY(text.contains(QString(26, ' ') + "CORBA::TRANSIENT\n"));
    QVERIFY(text.contains("\n  gone  [dead: "));
    QVERIFY(text.contains("\nagain/  -> link: the same context as kor"));
    QVERIFY(text.contains("2 contexts, 2 server bindings, 1 dead binding"));
    // The walk's time comes from the walk history the plots keep.
    QVERIFY2(QRegularExpression("\nNaming walk time: \\d+\\.\\d ms \\(the last walk that listed the naming service\\)\n")
                 .match(text)
                 .hasMatch(),
             qPrintable(text));
    QVERIFY(text.contains("(no server connected)"));
    // The copy says it happened, after the report was taken.
    QVERIFY(Pane(1017)->toPlainText().endsWith("The report was copied to the clipboard (" +
                                               QString::number(text.count('\n')) + " lines)."));
  }

  // Every count the program composes takes the word its number needs; the server's own
  // fixed lines (" succeeded. 1 parts and 1 assemblies.") are not composed and keep theirs.
  void countsTakeTheWordsOfTheirNumber_data() {
    QTest::addColumn<long long>("count");
    QTest::addColumn<QString>("one");
    QTest::addColumn<QString>("many");
    QTest::addColumn<QString>("text");
    QTest::newRow("no binding") << 0LL << "server binding" << "server bindings" << "0 server bindings";
    QTest::newRow("one binding") << 1LL << "server binding" << "server bindings" << "1 server binding";
    QTest::newRow("two bindings") << 2LL << "server binding" << "server bindings" << "2 server bindings";
    QTest::newRow("one assembly") << 1LL << "assembly" << "assemblies" << "1 assembly";
    QTest::newRow("many assemblies") << 1000LL << "assembly" << "assemblies" << "1000 assemblies";
    QTest::newRow("one more address") << 1LL << "more address" << "more addresses" << "1 more address";
    QTest::newRow("one more line") << 1LL << "more line" << "more lines" << "1 more line";
  }
  void countsTakeTheWordsOfTheirNumber() {
    QFETCH(long long, count);
    QFETCH(QString, one);
    QFETCH(QString, many);
    QFETCH(QString, text);
    QCOMPARE(CountText(count, one, many), text);
  }

  // Counts in the report's words agree with them: one binding is "1 server binding".
  void countsAgreeWithTheirWords() {
    naming->BindServer(naming->BindContext(0, "kor"), "alone");
    Walk();
    const QString path = dir.filePath("counts.txt");
    QVERIFY(dialog->SaveReportTo(path));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(file.readAll()).split('\n').filter("Bindings in the tree");
    QCOMPARE(lines, QStringList{"Bindings in the tree: 1 server binding (0 dead), 1 context"});
  }

  // Saved as .json, the report is the check program's document: the same members, read by
  // the same tool; what the window does not know is UNKNOWN with the reason, never left out.
  void saveAsJsonIsTheChecksDocument() {
    const int kor = naming->BindContext(0, "kor");
    naming->BindServer(kor, "gone", true);
    Walk();
    const QString path = dir.filePath("report.json");
    QVERIFY(dialog->SaveReportTo(path));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QJsonParseError error;
    const QJsonObject top = QJsonDocument::fromJson(file.readAll(), &error).object();
    QCOMPARE(error.error, QJsonParseError::NoError);
    const QJsonObject empty = QJsonDocument::fromJson(JsonReport(RunReport{})).object();
    QCOMPARE(top.keys(), empty.keys());
    QCOMPARE(top["host"].toString(), QString("sitehost"));
    QMap<QString, QStringList> checks;
    for (const QJsonValue& v : top["checks"].toArray()) {
      const QJsonObject check = v.toObject();
      QCOMPARE(check.keys(), QStringList({"check", "elapsed", "message", "status", "target", "unit", "value"}));
      checks[check["check"].toString()] << check["status"].toString() + " " + check["target"].toString();
    }
    QCOMPARE(checks["resolve"], QStringList{"UNKNOWN sitehost"});
    QCOMPARE(checks["ping"], QStringList{"UNKNOWN sitehost"});
    QCOMPARE(checks["naming"], QStringList{"OK kor/varnex4"});
    QVERIFY(!checks.contains("ftp"));
    QCOMPARE(checks["binding"], QStringList{"CRITICAL kor/gone"});
    QVERIFY(!checks.contains("server"));
    QCOMPARE(top["status"].toString(), QString("CRITICAL"));
    bool deadCounted = false;
    for (const QJsonValue& v : top["perfdata"].toArray())
      if (v.toObject()["label"].toString() == "dead_bindings")
        deadCounted = v.toObject()["value"].toDouble() == 1.0;
    QVERIFY(deadCounted);
    bool walkTimed = false;
    for (const QJsonValue& v : top["perfdata"].toArray())
      if (v.toObject()["label"].toString() == "walk_time")
        walkTimed = v.toObject()["value"].toDouble() >= 0.0;
    QVERIFY(walkTimed);
    QVERIFY(Pane(1017)->toPlainText().endsWith("The report was saved to '" + path + "' as the check program's JSON."));
  }

  // Any other name is the text report, written whole; a file that cannot be written is said
  // once in the error pane, by its name, and no part of it is left behind.
  void saveAsTextAndFailureToWrite() {
    dialog->AppendStatus("a status line");
    const QString text = dir.filePath("report.txt");
    QVERIFY(dialog->SaveReportTo(text));
    QFile file(text);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QString saved = QString::fromUtf8(file.readAll());
    QVERIFY(saved.startsWith("Pelldrin Utility diagnosis\nHost: sitehost\n"));
    QCOMPARE(LinesEndingWith(saved, "  a status line").size(), 1);

    const QStringList errorsBefore = ErrorLines();
    const QString nowhere = dir.filePath("no-such-folder/report.txt");
    QVERIFY(!dialog->SaveReportTo(nowhere));
    const QStringList errors = ErrorLines().mid(errorsBefore.size());
    QCOMPARE(errors.size(), 1);
    QVERIFY2(errors.first().startsWith("The report could not be saved to '" + nowhere + "': "), qPrintable(errors.first()));
    QVERIFY(!QFile::exists(nowhere));
  }

  // Ctrl+S asks for the file. The name typed decides the form; a name without a known
  // ending takes the type chosen in the dialog. A file that is there already is replaced
  // only once the user has said so, asked about the very name written.
  void saveDialogNameDecides_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("jsonChosen");
    QTest::addColumn<QString>("saved");
    QTest::addColumn<bool>("json");
    QTest::addColumn<bool>("existing");  // the saved name is a file already
    QTest::addColumn<bool>("replace");   // the answer to the question
    QTest::newRow("json chosen, no ending") << "a" << true << "a.json" << true << false << false;
    QTest::newRow("json chosen, .txt typed") << "b.txt" << true << "b.txt" << false << false << false;
    QTest::newRow("text chosen, no ending") << "c" << false << "c.txt" << false << false << false;
    QTest::newRow("text chosen, .json typed") << "d.json" << false << "d.json" << true << false << false;
    QTest::newRow("json chosen, another ending") << "e.log" << true << "e.log.json" << true << false << false;
    QTest::newRow("text chosen, .JSON typed") << "f.JSON" << false << "f.JSON" << true << false << false;
    QTest::newRow("the ending added names a file: kept") << "g" << false << "g.txt" << false << true << false;
    QTest::newRow("a file typed: replaced") << "h.json" << false << "h.json" << true << true << true;
  }
  void saveDialogNameDecides() {
    QFETCH(QString, typed);
    QFETCH(bool, jsonChosen);
    QFETCH(QString, saved);
    QFETCH(bool, json);
    QFETCH(bool, existing);
    QFETCH(bool, replace);
    const QByteArray before = "an earlier file\n";
    if (existing) {
      QFile old(dir.filePath(saved));
      QVERIFY(old.open(QIODevice::WriteOnly | QIODevice::Truncate));
      old.write(before);
    }
    bool answered = false;
    QTimer::singleShot(0, [&] {
      auto* files = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
      if (!files)
        return;
      const QStringList filters = files->nameFilters();
      QCOMPARE(filters.size(), 2);
      files->selectNameFilter(filters[jsonChosen ? 1 : 0]);
      files->selectFile(dir.filePath(typed));
      answered = true;
      static_cast<QDialog*>(files)->accept();
    });
    // Every question asked, and the answer given to it.
    QStringList questions;
    QTimer answer;
    answer.setInterval(10);
    connect(&answer, &QTimer::timeout, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box || !box->isVisible())
        return;
      questions << box->text();
      box->button(replace ? QMessageBox::Yes : QMessageBox::No)->click();
    });
    answer.start();
    dialog->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(dialog.get()));
    QTest::keyClick(dialog.get(), Qt::Key_S, Qt::ControlModifier);
    answer.stop();
    QVERIFY(answered);
    QCOMPARE(questions, existing ? QStringList{"'" + dir.filePath(saved) + "' exists already. Replace it?"}
                                 : QStringList{});
    QFile file(dir.filePath(saved));
    QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(saved));
    const QByteArray bytes = file.readAll();
    if (existing && !replace) {
      QCOMPARE(bytes, before);
      return;
    }
    QCOMPARE(QJsonDocument::fromJson(bytes).isObject(), json);
    QCOMPARE(bytes.startsWith("Pelldrin Utility diagnosis\n"), !json);
    // Nothing else was written beside it.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files).filter(QRegularExpression("^" + typed.section('.', 0, 0) + "\\.")),
             QStringList{saved});
  }

  void reportSaysWhatIsNotKnown() {
    DiagnosisReport report;
    report.taken = QDateTime::currentDateTimeUtc();
    report.figures.push_back({"Echo time (last shown)", std::nullopt, "none shown"});
    const QString text = ReportText(report);
    for (const char* said : {"Host: (none entered)", "IP address: not known", "Echo time (last shown): not known (none shown)",
                             "(no binding listed", "(none selected)", "(no server connected)", "(none listed)"})
      QVERIFY2(text.contains(said), said);
    const RunReport run = ReportRun(report);
    QCOMPARE(run.results.size(), size_t(3));
    for (const CheckResult& r : run.results) {
      QCOMPARE(r.status, CheckStatus::Unknown);
      QVERIFY(!r.message.isEmpty());
    }
    report.echo = EchoPollResult{true, 0.00085, "10.0.0.1"};
    report.staleNote = "the naming service does not answer";
    const RunReport stale = ReportRun(report);
    QCOMPARE(stale.results[1].message, QString("echo time 850 \u00B5sec"));
    QVERIFY(stale.results[1].figures.echoMs && qFuzzyCompare(*stale.results[1].figures.echoMs, 0.85));
    QCOMPARE(stale.results[2].status, CheckStatus::Critical);
  }

  // The ping line says the echo time as the field shows it and gives it as measured, from
  // the echo's result; an echo lost, or none since the host was typed, is not known.
  void echoLineFromTheEcho_data() {
    QTest::addColumn<bool>("echoed");  // false: no ping of the host has ended
    QTest::addColumn<bool>("answered");
    QTest::addColumn<double>("seconds");
    QTest::addColumn<QString>("message");  // empty: the line is UNKNOWN
    QTest::newRow("ms") << true << true << 0.0031 << "echo time 3.1 msec";
    QTest::newRow("us") << true << true << 0.00085 << "echo time 850 \u00B5sec";
    QTest::newRow("s") << true << true << 1.2 << "echo time 1.2 sec";
    QTest::newRow("said rounded, given measured") << true << true << 0.012345 << "echo time 12 msec";
    QTest::newRow("lost") << true << false << 0.0 << "";
    QTest::newRow("answered in no time") << true << true << 0.0 << "";
    QTest::newRow("none yet") << false << false << 0.0 << "";
  }
  void echoLineFromTheEcho() {
    QFETCH(bool, echoed);
    QFETCH(bool, answered);
    QFETCH(double, seconds);
    QFETCH(QString, message);
    DiagnosisReport report;
    report.host = "sitehost";
    if (echoed)
      report.echo = EchoPollResult{answered, seconds, "10.0.0.1"};
    const CheckResult ping = ReportRun(report).results.at(1);
    QCOMPARE(ping.check, QString("ping"));
    if (message.isEmpty()) {
      QCOMPARE(ping.status, CheckStatus::Unknown);
      QVERIFY(!ping.figures.echoMs);
      return;
    }
    QCOMPARE(ping.status, CheckStatus::Ok);
    QCOMPARE(ping.message, message);
    QVERIFY(ping.value && qFuzzyCompare(*ping.value, seconds * 1000.0));
    QVERIFY(ping.figures.echoMs && qFuzzyCompare(*ping.figures.echoMs, seconds * 1000.0));
  }

  // The host's address and the resolve line come from the last echo, in the text and in
  // the JSON alike: a name that did not resolve is not known rather than judged, since the
  // echo cannot tell it from a ping that failed before its lookup.
  void resolveLineFromTheEcho_data() {
    QTest::addColumn<bool>("echoed");  // false: no ping of the host has ended
    QTest::addColumn<bool>("answered");
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("line");  // the text report's
    const QString notYet = "no echo of the host has ended since it was typed, so its name has not been looked up";
    const QString noAddress =
        "the last echo found no address: the host's name did not resolve, or the echo failed before looking it up";
    QTest::newRow("none yet") << false << false << "" << "UNKNOWN" << notYet << "IP address: not known (" + notYet + ")";
    QTest::newRow("answered") << true << true << "10.0.0.1" << "OK" << "10.0.0.1" << "IP address: 10.0.0.1";
    QTest::newRow("resolved, no answer") << true << false << "10.0.0.1" << "OK" << "10.0.0.1" << "IP address: 10.0.0.1";
    QTest::newRow("not resolved") << true << false << "" << "UNKNOWN" << noAddress
                                  << "IP address: not known (" + noAddress + ")";
  }
  void resolveLineFromTheEcho() {
    QFETCH(bool, echoed);
    QFETCH(bool, answered);
    QFETCH(QString, address);
    QFETCH(QString, status);
    QFETCH(QString, message);
    QFETCH(QString, line);
    DiagnosisReport report;
    report.host = "sitehost";
    if (echoed)
      report.echo = EchoPollResult{answered, 0.002, address};
    QVERIFY2(ReportText(report).split('\n').contains(line), qPrintable(ReportText(report)));
    const QJsonObject top = QJsonDocument::fromJson(JsonReport(ReportRun(report))).object();
    QJsonObject resolve;
    for (const QJsonValue& v : top["checks"].toArray())
      if (v.toObject()["check"].toString() == "resolve")
        resolve = v.toObject();
    QCOMPARE(resolve["target"].toString(), QString("sitehost"));
    QCOMPARE(resolve["status"].toString(), status);
    QCOMPARE(resolve["message"].toString(), message);
  }

  // A project listed in part says what was left out, in the report's own words, whatever
  // its tooltip shows.
  void projectListedInPartSaysWhat_data() {
    QTest::addColumn<bool>("modelFilesListed");
    QTest::addColumn<bool>("librariesListed");
    QTest::addColumn<QStringList>("lines");
    const QString again = "; select the project again to read it again.]";
    QTest::newRow("whole") << true << true
                           << QStringList{"Alpha  (project)", "Beta  (project)", "  M1  (model file)", "  L1  (library)"};
    QTest::newRow("no libraries")
        << true << false
        << QStringList{"Alpha  (project)", "Beta  (project)  [Incomplete: its libraries could not be listed" + again,
                       "  M1  (model file)"};
    QTest::newRow("no model files")
        << false << true
        << QStringList{"Alpha  (project)", "Beta  (project)  [Incomplete: its model files could not be listed" + again,
                       "  L1  (library)"};
    QTest::newRow("nothing") << false << false
                             << QStringList{"Alpha  (project)",
                                            "Beta  (project)  [Incomplete: its model files and libraries could not be "
                                            "listed" + again};
  }
  void projectListedInPartSaysWhat() {
    QFETCH(bool, modelFilesListed);
    QFETCH(bool, librariesListed);
    QFETCH(QStringList, lines);
    CProjectsModel model;
    model.SetProjects({"Alpha", "Beta"});
    model.SetChildren(model.FindProject("Beta"), modelFilesListed, {"M1"}, librariesListed, {"L1"});
    QCOMPARE(ModelTreeText(model).split('\n', Qt::SkipEmptyParts), lines);
    // Tooltips reworded or gone leave it as it was.
    struct Reworded : QIdentityProxyModel {
      QString tip;
      QVariant data(const QModelIndex& index, int role) const override {
        return role == Qt::ToolTipRole ? QVariant(tip) : QIdentityProxyModel::data(index, role);
      }
    } reworded;
    reworded.setSourceModel(&model);
    for (const QString& tip : {QString("This project is fine."), QString()}) {
      reworded.tip = tip;
      QCOMPARE(ModelTreeText(reworded).split('\n', Qt::SkipEmptyParts), lines);
    }
  }

  // What the report says of the echo and of dead bindings comes from what the window was
  // told, not from the words it shows for it: a ping result field or a tooltip changed,
  // cut short or emptied leaves the report as the facts make it.
  void reportTakesFactsNotShownTexts_data() {
    QTest::addColumn<bool>("answered");
    QTest::addColumn<QString>("field");  // the ping result and address fields' text put over; null: as shown
    QTest::addColumn<QString>("tip");    // each dead binding's tooltip put over; null: as shown
    QTest::newRow("as shown") << true << QString() << QString();
    QTest::newRow("elided") << true << "12 ms\u2026" << "Exception err\u2026";
    QTest::newRow("reworded") << true << "about twelve milliseconds" << "This binding is gone.";
    QTest::newRow("emptied") << true << "" << "";
    QTest::newRow("lost echo, a time shown") << false << "3.1 msec" << "CORBA::TRANSIENT";
    QTest::newRow("the first field's words") << true << "resolving address..." << QString();
  }
  void reportTakesFactsNotShownTexts() {
    QFETCH(bool, answered);
    QFETCH(QString, field);
    QFETCH(QString, tip);
    const int kor = naming->BindContext(0, "kor");
    naming->BindServer(kor, "gone", true);
    Walk();
    pinger->answer = answered;
    pinger->seconds = 0.012345;
    pinger->address = "10.0.0.7";
    dialog->Pollers().OnPingTick();
    QVERIFY(apptest::WaitIdle(*dialog));

    QTreeWidgetItem* gone = apptest::FindTreeItem(FindControl<QTreeWidget>(dialog.get(), 1001), {"kor", "gone"});
    QVERIFY(gone);
    const QString failure = gone->toolTip(0);  // as the listing said it
    QVERIFY(failure.startsWith("Exception error"));
    if (!field.isNull()) {
      FindControl<QLineEdit>(dialog.get(), 1003)->setText(field);
      FindControl<QLineEdit>(dialog.get(), 1005)->setText(field);
    }
    if (!tip.isNull())
      gone->setToolTip(0, tip);

    const DiagnosisReport report = dialog->GatherReport();
    const RunReport run = ReportRun(report);
    // The pinger found the address whether or not the host answered.
    const CheckResult& resolve = run.results.at(0);
    QCOMPARE(resolve.check, QString("resolve"));
    QCOMPARE(resolve.status, CheckStatus::Ok);
    QCOMPARE(resolve.message, QString("10.0.0.7"));
    const CheckResult& ping = run.results.at(1);
    QCOMPARE(ping.status, answered ? CheckStatus::Ok : CheckStatus::Unknown);
    if (answered) {
      QCOMPARE(ping.message, QString("echo time 12 msec"));
      QVERIFY(ping.figures.echoMs && qFuzzyCompare(*ping.figures.echoMs, 12.345));
    }
    const QString text = ReportText(report);
    QVERIFY2(text.contains("\nIP address: 10.0.0.7\n"), qPrintable(text));
    const QString figure = answered ? "Echo time (last shown): 12 msec\n" : "Echo time (last shown): not known (none shown";
    QVERIFY2(text.contains(figure), qPrintable(text));
    QVERIFY2(text.contains("  gone  [dead: " + failure.section('\n', 0, 0)), qPrintable(text));
    const auto binding = std::find_if(run.results.begin(), run.results.end(),
                                      [](const CheckResult& r) { return r.check == "binding"; });
    QVERIFY(binding != run.results.end());
    QCOMPARE(binding->target, QString("kor/gone"));
    QCOMPARE(binding->message, "does not answer: " + failure);

    // A dead context likewise, in a tree of its own.
    QTreeWidget widget;
    CNamingTree tree(widget);
    const NameComponent dead{"dead", ""};
    const NameComponent server{"s", ""};
    NamingListing root;
    root.outcome = NamingListing::Outcome::Complete;
    root.contexts = {dead};
    root.servers = {server};
    root.deadServers[server] = "CORBA::COMM_FAILURE\r\nat the server";
    tree.ApplyListing({}, root);
    NamingListing context;
    context.deadContext = "The object bound there is not a naming context.";
    tree.ApplyListing({dead}, context);
    for (int i = 0; !tip.isNull() && i < widget.topLevelItemCount(); ++i)
      widget.topLevelItem(i)->setToolTip(0, tip);
    DiagnosisReport own;
    TakeNamingTree(widget, own);
    QCOMPARE(own.dead.size(), std::size_t(2));
    QCOMPARE(own.dead[0].path, QString("dead"));
    QVERIFY(own.dead[0].context);
    QCOMPARE(own.dead[0].failure, QString("The object bound there is not a naming context."));
    QCOMPARE(own.dead[1].path, QString("s"));
    QCOMPARE(own.dead[1].failure, QString("CORBA::COMM_FAILURE\nat the server"));
    const QString dump = tree.TextDump();
    QVERIFY2(dump.contains("dead/  [dead context: The object bound there is not a naming context.]"), qPrintable(dump));
    QVERIFY2(dump.contains("s  [dead: CORBA::COMM_FAILURE"), qPrintable(dump));
  }

  // Every control says what it does; a disabled one says why, and what would enable it,
  // whichever of the window's states has disabled it.
  void disabledControlsSayWhy() {
    auto check = [&](const char* state) {
      QStringList missing;
      for (QWidget* w : dialog->findChildren<QWidget*>()) {
        if (!qobject_cast<QAbstractButton*>(w) && !qobject_cast<QComboBox*>(w) && !qobject_cast<QLineEdit*>(w))
          continue;
        const QString enabledTip = dialog->Tips().EnabledTip(w);
        const QString name = QString("%1 %2 in state '%3'").arg(w->metaObject()->className(), w->objectName(), state);
        if (w->toolTip().isEmpty() || enabledTip.isEmpty())
          missing << name + ": no tooltip";
        else if (!w->isEnabled() && w->toolTip() == enabledTip)
          missing << name + ": disabled, but its tooltip does not say why";
      }
      QVERIFY2(missing.isEmpty(), qPrintable(missing.join('\n')));
    };
    check("start");
    // Connect's reason changes while it stays disabled.
    auto* connect = FindControl<QWidget>(dialog.get(), 1010);
    QVERIFY(connect->toolTip().contains("no server is selected"));

    auto* server = new QTreeWidgetItem(QStringList{"srv"}, CNamingTree::kServerItemType);
    auto* tree = FindControl<QTreeWidget>(dialog.get(), 1001);
    tree->addTopLevelItem(server);
    tree->setCurrentItem(server);
    QCOMPARE(dialog->GetSelectedServer(), QString("srv"));
    QVERIFY(connect->isEnabled());
    check("server selected");
    FindControl<QCheckBox>(dialog.get(), 1036)->click();  // anonymous login off: user and password enabled
    check("user login");

    dialog->ServerPane().SetConnectedState(true);
    dialog->ServerPane().ShowProjects(true, {"P"});
    dialog->UpdateButtons(false);
    QVERIFY(!connect->isEnabled());
    QVERIFY(connect->toolTip().contains("connected already"));
    check("server connected");
    dialog->UpdateButtons(true);
    QVERIFY(FindControl<QWidget>(dialog.get(), 1039)->toolTip().contains("server action runs"));
    check("server busy");
    dialog->ServerPane().SetConnectedState(false);
    dialog->UpdateButtons(false);
  }
};

QTEST_MAIN(ReportTest)
#include "Report_test.moc"
