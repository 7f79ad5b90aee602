// The utility end to end against the loopback site, as a person would use it: "Run!", the
// stand-in's binding in the naming tree, connect, one model file, the FTP test and a
// disconnect, with a picture of the dialog saved after each stage. The naming tree must go
// on listing after the disconnect has shut the runtime's brokers down.
#include "TreeTestSupport.h"
#include "BrokerNaming.h"
#include "DialogTestSupport.h"
#include "HistoryPlot.h"
#include "MainDialog.h"
#include "Report.h"
#include "ServerTestSupport.h"
#include "naming_path.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTreeView>
#include <QTreeWidget>
#include <QtTest>

using namespace servertest;

namespace {

// The session runs with the documented address contexts (ZP_IPADDR_NAME_CONTEXT), so its
// servers sit in a context of their own: bindings that other tests' killed servers left
// in the host-name context cannot end the tree's listing before ours is reached.
QString AddressContext() {
  const auto context = zpclient::HostContext("127.0.0.1", true, zpclient::SystemHostLookup());
  return context ? QString::fromStdString(*context) : QString();
}

QTreeWidgetItem* Find(QTreeWidget* tree, const QStringList& path) {
  return apptest::FindTreeItem(tree, path);
}

}  // namespace

class EndToEndTest : public QObject {
  Q_OBJECT

private slots:
  void initTestCase() {
#ifndef ZP_STANDIN_SERVER
    QSKIP("the stand-in server is not built");
#endif
    if (SiteValue("ZP_SITE_NAMING_CORBALOC").isEmpty() || SiteValue("ZP_SITE_FTP_PORT").isEmpty())
      QSKIP("the loopback site is not running");
  }

  void wholeSession() {
    qputenv("ZP_IPADDR_NAME_CONTEXT", "1");
    const QString context = AddressContext();
    QVERIFY(!context.isEmpty());
    OwnStandin standin(UniqueName("endtoend"), {"--scratch", "/scratch/", "--context", context});
    QVERIFY(standin.ready());
    qputenv("ZP_FTP_PORT", SiteValue("ZP_SITE_FTP_PORT").toLatin1());

    QTemporaryDir dir;
    const QString settingsFile = dir.filePath("settings.ini");
    CProfile profile(std::make_unique<QSettings>(settingsFile, QSettings::IniFormat));
    NullSecretStore secrets;
    auto pinger = std::make_shared<NullPinger>();
    std::shared_ptr<CNamingBrowser> naming = MakeBrokerNamingBrowser();
    ArgumentVector arguments;
    for (QString w : {QString("varnexdiag"), QString("-ORBInitRef"), "NameService=" + SiteValue("ZP_SITE_NAMING_CORBALOC")})
      arguments.Add(w.toLocal8Bit().constData());
    auto dialog = std::make_unique<CMainDialog>(DialogServices{profile, secrets, pinger, naming, arguments});
    QWidget* d = dialog.get();
    dialog->show();
    Control<QComboBox>(d, 1000)->setEditText("127.0.0.1");
    Control<QCheckBox>(d, 1036)->click();  // anonymous login off
    Control<QLineEdit>(d, 1037)->setText(SiteValue("ZP_SITE_FTP_USER"));
    Control<QLineEdit>(d, 1038)->setText(SiteValue("ZP_SITE_FTP_PASSWORD"));
    Screenshot(d, "e2e-1-start");

    // Run!: the naming poller lists the service, the stand-in's binding among the rest.
    Control<QPushButton>(d, 1029)->click();
    auto* repository = Control<QTreeWidget>(d, 1001);
    const QStringList path{"kor", "varnex4", context, standin.name()};
    QTRY_VERIFY2_WITH_TIMEOUT(Find(repository, path) != nullptr, qPrintable(PaneLines(d, 1006).join('\n')), 15000);
    Find(repository, path)->setExpanded(true);
    repository->setCurrentItem(Find(repository, path));
    QCOMPARE(dialog->GetSelectedServer(), path.join('/'));
    Screenshot(d, "e2e-2-naming");

    Control<QPushButton>(d, 1010)->click();
    QVERIFY(apptest::WaitIdle(*dialog));
    QVERIFY2(dialog->ServerPane().IsConnected(), qPrintable(PaneLines(d, 1006).join('\n')));
    QVERIFY(PaneLines(d, 1017).contains("Server successfully connected."));
    Screenshot(d, "e2e-3-connected");

    auto* projects = Control<QTreeView>(d, 1014);
    projects->setCurrentIndex(apptest::FindTreeIndex(projects, {"Alpha"}));
    QVERIFY(apptest::WaitIdle(*dialog));
    projects->setCurrentIndex(apptest::FindTreeIndex(projects, {"Alpha", "Gearbox"}));
    QVERIFY(apptest::WaitIdle(*dialog));
    QCOMPARE(Rows(d, 1013), QStringList{"Main|Gear|P-400|A"});
    QCOMPARE(Rows(d, 1015), QStringList{"Main|Housing|A-20|D"});
    Screenshot(d, "e2e-4-model-file");

    Control<QPushButton>(d, 1039)->click();
    QVERIFY(apptest::WaitIdle(*dialog));
    QVERIFY2(PaneLines(d, 1017).filter("Successfully read file using FTP.").size() == 1,
             qPrintable(PaneLines(d, 1006).join('\n')));
    QVERIFY(PaneLines(d, 1017).contains("Changing remote FTP directory to 'scratch'..."));
    QCOMPARE(QDir(SiteValue("ZP_SITE_SCRATCH")).entryList(QDir::Files), QStringList());
    Screenshot(d, "e2e-5-ftp");

    // The report holds every step that ran, the round trip as the check program's line, and
    // names the naming service the walks listed: the site's, whatever the host field says.
    const DiagnosisReport report = dialog->GatherReport();
    QMap<QString, QString> steps;
    const RunReport run = ReportRun(report);
    for (const CheckResult& r : run.results)
      steps[r.check] = StatusWord(r.status) + " " + r.target + ": " + r.message;
    QVERIFY2(steps["ftp"].startsWith("OK 127.0.0.1: Send rate="), qPrintable(steps["ftp"]));
    QVERIFY2(steps["naming"].startsWith("OK kor/varnex4: "), qPrintable(steps["naming"]));
    QVERIFY2(steps["server"].startsWith("OK " + standin.name() + ": "), qPrintable(steps["server"]));
    const CheckFigures figures = MergedFigures(run.results);
    QVERIFY(figures.ftpSendKBps && figures.ftpReadKBps && figures.ftpRoundTripMs);
    const QString service = SiteValue("ZP_SITE_NAMING_CORBALOC").section("::", 1).section('/', 0, 0);
    QVERIFY2(ReportText(report).contains("\nNaming service listed: " + service + " (the broker's NameService"),
             qPrintable(ReportText(report).section('\n', 0, 8)));
    QVERIFY2(dialog->WalkPlot().Caption().startsWith("Naming walks of the naming service at " + service + ": "),
             qPrintable(dialog->WalkPlot().Caption()));

    Control<QPushButton>(d, 1012)->click();
    QVERIFY(apptest::WaitIdle(*dialog));
    QVERIFY(!dialog->ServerPane().IsConnected());
    QVERIFY(PaneLines(d, 1017).contains("Server successfully disconnected."));
    Screenshot(d, "e2e-6-disconnected");

    // The naming tree keeps listing after the runtime's disconnect: a server bound now
    // shows up.
    const qsizetype errorsBefore = PaneLines(d, 1006).size();
    OwnStandin later(UniqueName("later"), {"--context", context});
    QVERIFY(later.ready());
    QTRY_VERIFY_WITH_TIMEOUT(Find(repository, {"kor", "varnex4", context, later.name()}) != nullptr, apptest::Scaled(15000));
    // Stale bindings elsewhere in the service may report themselves; a broker that the
    // disconnect left destroyed would show as BAD_INV_ORDER.
    QVERIFY(PaneLines(d, 1006).mid(errorsBefore).filter("BAD_INV_ORDER").isEmpty());
    Screenshot(d, "e2e-7-naming-after-disconnect");

    // The FTP password never reaches the panes or the settings file.
    const QString password = SiteValue("ZP_SITE_FTP_PASSWORD");
    QVERIFY(!Control<QPlainTextEdit>(d, 1017)->toPlainText().contains(password));
    QVERIFY(!Control<QPlainTextEdit>(d, 1006)->toPlainText().contains(password));
    dialog.reset();
    QVERIFY(profile.WaitUntilWritten());
    QFile settings(settingsFile);
    QVERIFY(!settings.open(QIODevice::ReadOnly) || !settings.readAll().contains(password.toUtf8()));
  }
};

QTEST_MAIN(EndToEndTest)
#include "EndToEnd_test.moc"
