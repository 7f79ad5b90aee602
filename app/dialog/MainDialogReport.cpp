// The window's report: gathered from what the window holds, copied or saved.
#include "MainDialog.h"

#include "ActivityLine.h"
#include "CountText.h"
#include "EchoTime.h"
#include "ExceptionText.h"
#include "FtpTestRunner.h"
#include "LogPane.h"
#include "HistoryPlot.h"
#include "NamingTree.h"
#include "Report.h"

#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QSaveFile>
#include <QTreeWidget>

#include <algorithm>

// Collects what the window already holds, in its fields, panes, tree, server pane and plots, into
// one DiagnosisReport value, and gives that value out as clipboard text or as a file. Copying and
// saving each gather anew, so they show the window as it is at that moment. SaveReport only
// settles the file name and the question about replacing; the gathering and writing are left to
// SaveReportTo. Inside GatherReport the tree and the walk history are read before the figures
// worked out from them.
DiagnosisReport CMainDialog::GatherReport() const {
  DiagnosisReport r;
  r.taken = QDateTime::currentDateTimeUtc();
  r.host = GetHostText();
  r.port = m_port->currentText();
  r.echo = m_pollers->LastEcho();
  r.running = m_pollers->IsRunning();
  // The pairs hold pointers into r, so the entries land in the report although the list copies the
  // pairs themselves.
  for (const auto& [pane, lines] : {std::pair{m_statusPane, &r.status}, std::pair{m_errorPane, &r.errors}})
    for (const CLogPane::Entry& e : pane->Entries())
      lines->push_back({e.time, e.text});
  for (const auto& [name, line] : {std::pair{"ping", m_pingActivity}, std::pair{"naming", m_namingActivity},
                                    std::pair{"server", m_serverActivity}})
    if (const QString text = line->Text(); !text.isEmpty())
      r.activity << QStringLiteral("%1: %2").arg(QLatin1String(name), PrintableText(text));

  const CNamingTree& tree = m_pollers->NamingTree();
  r.tree = tree.TextDump();
  r.staleNote = tree.StaleNote();
  // A stale tree's dump begins with its stale line even when no item is left. Dropping the dump of
  // an empty tree lets the bindings figure below say that nothing has been listed.
  if (m_repository->topLevelItemCount() == 0)
    r.tree.clear();
  // The bindings figure reads r.servers, r.contexts and r.dead, which nothing else here fills, so
  // this call must stay ahead of it.
  TakeNamingTree(*m_repository, r);

  r.selectedServer = NamingPathText(m_selectedServer);
  r.serverInformation = m_serverInfo->toPlainText();
  r.serverName = m_serverPane->ServerName();
  r.serverHost = m_serverPane->ServerHost();
  r.connected = m_serverPane->IsConnected();
  r.lost = m_serverPane->IsLost();
  r.projects = ModelTreeText(m_serverPane->ProjectsModel());
  r.parts = ModelRows(m_partsTitle->text(), m_serverPane->PartsModel());
  r.assemblies = ModelRows(m_assembliesTitle->text(), m_serverPane->AssembliesModel());
  r.ftp = m_ftpTest->LastResult();
  r.namingService = m_walkPlot->NamingService();

  using Figure = DiagnosisReport::Figure;
  // A lost echo and no echo yet both leave this empty; the figure then carries a reason in place
  // of a value.
  const QString echo = r.echo && r.echo->answered ? FormatEchoTime(r.echo->seconds) : QString();
  r.figures.push_back(echo.isEmpty() ? Figure{QStringLiteral("Echo time (last shown)"), std::nullopt,
                                              QStringLiteral("none shown: the pollers are paused, the host has not "
                                                             "answered yet, or its last echo was lost")}
                                     : Figure{QStringLiteral("Echo time (last shown)"), echo, {}});
  r.figures.push_back({QStringLiteral("Orbix ping"), std::nullopt, QStringLiteral("this version has no Orbix ping")});
  // The walk history's newest walk that listed the service (an outage lists nothing).
  const CHistoryRing<WalkSample>& walks = m_walkPlot->Samples();
  // The index is tested before it is lowered, so an empty history runs no step and the unsigned
  // index is not used after wrapping. With a walk of 0.2 s followed by two outages, indexes 2 and
  // 1 are skipped and index 0 gives "200.0 ms".
  for (std::size_t i = walks.Size(); i-- > 0;) {
    if (walks[i].outage)
      continue;
    r.walkSeconds = walks[i].seconds;
    r.walkComplete = walks[i].complete;
    break;
  }
  if (r.walkSeconds)
    r.figures.push_back({QStringLiteral("Naming walk time"),
                         QStringLiteral("%1 ms (the last walk that listed the naming service%2)")
                             .arg(*r.walkSeconds * 1000.0, 0, 'f', 1)
                             .arg(r.walkComplete ? QString() : QStringLiteral("; its bound cut it short")),
                         {}});
  else
    r.figures.push_back({QStringLiteral("Naming walk time"), std::nullopt,
                         QStringLiteral("no walk has listed the naming service since the host was typed")});
  if (r.tree.isEmpty()) {
    r.figures.push_back({QStringLiteral("Bindings in the tree"), std::nullopt,
                         QStringLiteral("no walk has listed the naming service yet")});
  } else {
    // r.dead holds dead contexts too, but the count in brackets belongs to the server bindings.
    // With two dead servers and one dead context it says "2 dead".
    QString bindings =
        QStringLiteral("%1 (%2 dead), %3")
            .arg(CountText(r.servers, QStringLiteral("server binding"), QStringLiteral("server bindings")))
            .arg(std::count_if(r.dead.begin(), r.dead.end(), [](const auto& d) { return !d.context; }))
            .arg(CountText(r.contexts, QStringLiteral("context"), QStringLiteral("contexts")));
    if (!r.staleNote.isEmpty())
      bindings += QStringLiteral(", as last listed (stale)");
    r.figures.push_back({QStringLiteral("Bindings in the tree"), bindings, {}});
  }
  return r;
}

void CMainDialog::CopyReport() {
  // Gathered before the message below is appended, so a report does not mention its own copying;
  // the next one can.
  const QString text = ReportText(GatherReport());
  QGuiApplication::clipboard()->setText(text);
  AppendStatus(QStringLiteral("The report was copied to the clipboard (%1).")
                   .arg(CountText(text.count(QLatin1Char('\n')), QStringLiteral("line"), QStringLiteral("lines"))));
}

void CMainDialog::SaveReport() {
  const QString text = QStringLiteral("Text report (*.txt)");
  const QString json = QStringLiteral("Check program's JSON (*.json)");
  const QString stamp = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
  QString host = GetHostText().trimmed();
  // A host may hold characters that a file name should not, such as a slash, which would name a
  // directory. "fe80::1%eth0" becomes "fe80__1_eth0".
  host.replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9._-]")), QStringLiteral("_"));
  const QString suggested =
      QDir::home().filePath(QStringLiteral("pelldrin-report-%1-%2.txt").arg(host.isEmpty() ? QStringLiteral("nohost") : host, stamp));
  // Goes in as the type selected at first and comes back as the one the user chose.
  QString filter = text;
  // Qt's own dialog: a desktop's (through its portal or toolkit) may wait on a service of
  // its own and write to the terminal. Its question before replacing a file would be about
  // the name typed, not the one written (an ending may be added below): the question is
  // asked here instead, once, about the file written.
  QString path = QFileDialog::getSaveFileName(this, QStringLiteral("Save Report"), suggested,
                                              text + QStringLiteral(";;") + json, &filter,
                                              QFileDialog::DontUseNativeDialog | QFileDialog::DontConfirmOverwrite);
  if (path.isEmpty())
    return;
  // The name typed decides the form; a name without an ending of either takes the type
  // chosen.
  const QString suffix = QFileInfo(path).suffix().toLower();
  // Only these two endings count: "db.site7" has the suffix "site7" and becomes "db.site7.txt",
  // while "a.JSON" stays as typed. This comes before the check for an existing file, which must
  // see the final name.
  if (suffix != QStringLiteral("json") && suffix != QStringLiteral("txt"))
    path += filter == json ? QStringLiteral(".json") : QStringLiteral(".txt");
  if (QFileInfo::exists(path) &&
      QMessageBox::question(this, QStringLiteral("Save Report"),
                            QStringLiteral("'%1' exists already. Replace it?").arg(PrintableText(path)),
                            QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes)
    return;
  SaveReportTo(path);
}

bool CMainDialog::SaveReportTo(const QString& path) {
  // Gathered only now, after any dialogs have closed, so the report's own time can be later than
  // the stamp in the suggested file name.
  const DiagnosisReport report = GatherReport();
  const bool asJson = path.endsWith(QStringLiteral(".json"), Qt::CaseInsensitive);
  const QByteArray bytes = asJson ? JsonReport(ReportRun(report)) : ReportText(report).toUtf8();
  QSaveFile file(path);
  // QSaveFile writes to a temporary file and puts it in place only on commit. The chain stops at
  // the first failure, so a failed open or a short write never reaches commit and an existing file
  // keeps its contents.
  const bool saved = file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.commit();
  if (!saved) {
    // Path and reason go into one arg() call, which fills both places in a single pass. In chained
    // calls a "%2" within the file name would be taken for a place to fill.
    AppendError(QStringLiteral("The report could not be saved to '%1': %2.").arg(PrintableText(path), file.errorString()));
    return false;
  }
  AppendStatus(QStringLiteral("The report was saved to '%1'%2.")
                   .arg(PrintableText(path), asJson ? QStringLiteral(" as the check program's JSON") : QString()));
  return true;
}
