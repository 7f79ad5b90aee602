/*
 * Gathers the state shown in the window and renders it in two forms: a text for people and a
 * RunReport of separate check results. TakeNamingTree, ModelTreeText and ModelRows draw counts and
 * text from the tree widget and the item models. ReportText and ReportRun work from a
 * DiagnosisReport alone, without touching a widget, so the report has to be filled before either
 * is called. Both get the host's address from AddressOf, and both put a reason where a value is
 * not known.
 */
#include "Report.h"

#include "CountText.h"
#include "EchoTime.h"
#include "ExceptionText.h"
#include "NamingTree.h"
#include "ServerModels.h"
#include "VarnexContext.h"

#include <QAbstractItemModel>
#include <QTreeWidget>

#include <algorithm>
#include <functional>

namespace {

const QString kNotKnown = QStringLiteral("not known");

// Converted first, so a local 14:00 at two hours ahead of UTC prints as 12:00:00.000Z.
QString IsoUtc(const QDateTime& time) { return time.toUTC().toString(Qt::ISODateWithMs); }

QString Heading(const QString& title) { return QStringLiteral("\n== %1\n").arg(title); }

// A pane's messages, each under its time; the lines of a multi-line message after its
// first are indented under the text, so that every line still reads as that message's.
QString PaneText(const std::vector<DiagnosisReport::Line>& lines) {
  if (lines.empty())
    return QStringLiteral("(none)\n");
  QString text;
  for (const DiagnosisReport::Line& line : lines) {
    const QString time = IsoUtc(line.time);
    // Splitting an empty text still gives one empty part, so first() below is valid for a blank
    // message.
    const QStringList parts = line.text.split(QLatin1Char('\n'));
    text += time + QStringLiteral("  ") + parts.first() + QLatin1Char('\n');
    // The indent is the width of the time plus the two blanks after it: a 24-character time gives
    // 26 blanks.
    for (qsizetype i = 1; i < parts.size(); ++i)
      text += QString(time.size() + 2, QLatin1Char(' ')) + parts[i] + QLatin1Char('\n');
  }
  return text;
}

QString RowsText(const DiagnosisReport::Rows& rows) {
  QString text = rows.title + QLatin1Char('\n');
  if (rows.total == 0)
    return text + QStringLiteral("(empty)\n");
  text += rows.columns.join(QStringLiteral(" | ")) + QLatin1Char('\n');
  for (const QStringList& row : rows.rows)
    text += row.join(QStringLiteral(" | ")) + QLatin1Char('\n');
  // `total` counts the rows of the source and `rows` holds those carried along. With 120 in total
  // and 100 carried, the last line speaks of 20 more. An empty table has returned above, without
  // its column names.
  const qsizetype left = rows.total - static_cast<qsizetype>(rows.rows.size());
  if (left > 0)
    text += QStringLiteral("... and %1, not included\n").arg(CountText(left, QStringLiteral("more row"), QStringLiteral("more rows")));
  return text;
}

// The host's address as the last echo found it, or why none is known: the report's address
// line and its resolve line say the same.
struct HostAddress {
  QString address;  // empty: not known
  QString unknown;  // why, when not known
};

// Exactly one of the two fields is filled, so callers need to test only `address` and can print
// `unknown` when it is empty.
HostAddress AddressOf(const DiagnosisReport& r) {
  if (!r.echo)
    return {{}, QStringLiteral("no echo of the host has ended since it was typed, so its name has not been looked up")};
  // The pinger says the address as soon as the name resolved, whatever the echo did after.
  if (r.echo->address.isEmpty())
    return {{}, QStringLiteral("the last echo found no address: the host's name did not resolve, or the echo "
                               "failed before looking it up")};
  return {r.echo->address, {}};
}

}  // namespace

// Fills the two counts and the list of dead bindings; the tree's text in the report is not set
// here. The old figures are cleared first, so taking the tree again into the same report does not
// add up. Dead bindings are listed from the top down, a context before what lies under it.
void TakeNamingTree(const QTreeWidget& tree, DiagnosisReport& report) {
  report.contexts = 0;
  report.servers = 0;
  report.dead.clear();
  // A std::function, because the lambda has to call itself by name for nested contexts. The root
  // passed to it is not counted, only what hangs below it.
  const std::function<void(const QTreeWidgetItem*)> walk = [&](const QTreeWidgetItem* parent) {
    for (int i = 0; i < parent->childCount(); ++i) {
      const QTreeWidgetItem* item = parent->child(i);
      if (CNamingTree::IsServerItem(item)) {
        ++report.servers;
        if (CNamingTree::IsDeadServer(item))
          report.dead.push_back({CNamingTree::PathText(item), CNamingTree::DeadFailure(item), false});
        // A server is treated as a leaf: it is neither counted as a context nor searched for
        // children.
        continue;
      }
      ++report.contexts;
      // A dead context stays in the context count, and whatever is listed beneath it is still
      // walked.
      if (CNamingTree::IsDeadContext(item))
        report.dead.push_back({CNamingTree::PathText(item), CNamingTree::DeadFailure(item), true});
      walk(item);
    }
  };
  walk(tree.invisibleRootItem());
}

// Writes the model as indented lines, each parent before its children, with two blanks per level.
// The limit of kMaxRows applies to the whole tree, not to each level, so `rows` and `left` are
// shared by all the recursive calls.
QString ModelTreeText(const QAbstractItemModel& model) {
  QString text;
  qsizetype rows = 0;
  qsizetype left = 0;
  const std::function<void(const QModelIndex&, int)> dump = [&](const QModelIndex& parent, int depth) {
    const int count = model.rowCount(parent);
    for (int row = 0; row < count; ++row) {
      if (rows >= DiagnosisReport::kMaxRows) {
        // Once the limit is reached, each level still open adds its own remaining rows as the
        // recursion unwinds. Stopping at row 3 of 10 adds 7; a parent level of 4 rows that was
        // busy with row 1 then adds 2, which makes 9.
        left += count - row;
        return;
      }
      ++rows;
      const QModelIndex index = model.index(row, 0, parent);
      QString line = QString(depth * 2, QLatin1Char(' ')) + PrintableText(CProjectsModel::Name(index));
      switch (CProjectsModel::Kind(index)) {
      case CProjectsModel::kModelFileItem:
        line += QStringLiteral("  (model file)");
        break;
      case CProjectsModel::kLibraryItem:
        line += QStringLiteral("  (library)");
        break;
      default:
        line += QStringLiteral("  (project)");
        break;
      }
      // What the project's opening left out, in the report's own words (the tooltip has
      // its own).
      if (const int unlisted = CProjectsModel::Unlisted(index); unlisted != 0) {
        // The value is a set of bits, and both may be set at once. The last choice below also
        // takes a nonzero value in which neither known bit is set.
        const bool modelFiles = unlisted & CProjectsModel::kModelFilesUnlisted;
        const bool libraries = unlisted & CProjectsModel::kLibrariesUnlisted;
        line += QStringLiteral("  [Incomplete: %1 could not be listed; select the project again to read it again.]")
                    .arg(modelFiles && libraries ? QStringLiteral("its model files and libraries")
                         : modelFiles            ? QStringLiteral("its model files")
                                                 : QStringLiteral("its libraries"));
      }
      text += line + QLatin1Char('\n');
      dump(index, depth + 1);
    }
  };
  dump(QModelIndex(), 0);
  if (left > 0)
    text += QStringLiteral("... and %1, not included\n").arg(CountText(left, QStringLiteral("more row"), QStringLiteral("more rows")));
  return text;
}

// Copies the column titles and at most kMaxRows rows as text, but keeps the full row count in
// `total`; the difference is what lets RowsText say how many were left out.
DiagnosisReport::Rows ModelRows(const QString& title, const QAbstractItemModel& model) {
  DiagnosisReport::Rows rows;
  rows.title = title;
  const int columns = model.columnCount();
  for (int c = 0; c < columns; ++c)
    rows.columns << model.headerData(c, Qt::Horizontal).toString();
  rows.total = model.rowCount();
  const qsizetype shown = std::min(rows.total, DiagnosisReport::kMaxRows);
  rows.rows.reserve(static_cast<std::size_t>(shown));
  for (int r = 0; r < shown; ++r) {
    QStringList cells;
    for (int c = 0; c < columns; ++c)
      cells << PrintableText(model.index(r, c).data().toString());
    rows.rows.push_back(cells);
  }
  return rows;
}

// Builds the text from top to bottom in a fixed order of sections. A section without content still
// gets its heading and a remark in brackets, so a reader can tell "nothing there" from "not
// asked". Lines are appended with their own newline, and each heading brings a blank line before
// it.
QString ReportText(const DiagnosisReport& r) {
  QString text = QStringLiteral("Pelldrin Utility diagnosis\n");
  text += QStringLiteral("Host: %1\n").arg(r.host.isEmpty() ? QStringLiteral("(none entered)") : PrintableText(r.host));
  text += QStringLiteral("Taken: %1 (UTC)\n").arg(r.taken.toUTC().toString(Qt::ISODate));
  text += QStringLiteral("Orbix port: %1\n").arg(r.port.isEmpty() ? kNotKnown : r.port);
  // The walks list the broker's naming service wherever the host field points.
  text += QStringLiteral("Naming service listed: %1\n")
              .arg(r.namingService.isEmpty()
                       ? QStringLiteral("not known (no walk has reached it)")
                       : QStringLiteral("%1 (the broker's NameService; the host picks the servers' context %2/<host> "
                                        "in it)")
                             .arg(r.namingService, CVarnexContext::PathText()));
  const HostAddress address = AddressOf(r);
  text += QStringLiteral("IP address: %1\n")
              .arg(address.address.isEmpty() ? QStringLiteral("not known (%1)").arg(address.unknown) : address.address);
  text += QStringLiteral("Pollers: %1\n").arg(r.running ? QStringLiteral("running") : QStringLiteral("paused"));

  text += Heading(QStringLiteral("Figures"));
  // A figure without a value prints its note as the reason, in the form "name: not known (note)".
  for (const DiagnosisReport::Figure& f : r.figures)
    text += QStringLiteral("%1: %2\n").arg(f.name, f.value ? *f.value : QStringLiteral("%1 (%2)").arg(kNotKnown, f.note));
  if (r.ftp)
    text += QStringLiteral("FTP test: %1 %2\n").arg(StatusWord(r.ftp->status), r.ftp->message);

  text += Heading(QStringLiteral("Waiting now"));
  text += r.activity.isEmpty() ? QStringLiteral("(nothing)\n") : r.activity.join(QLatin1Char('\n')) + QLatin1Char('\n');

  text += Heading(QStringLiteral("Status messages (times in UTC)"));
  text += PaneText(r.status);
  text += Heading(QStringLiteral("Error messages (times in UTC)"));
  text += PaneText(r.errors);

  text += Heading(QStringLiteral("Orbix Server Repository (naming tree)"));
  if (r.tree.isEmpty()) {
    // An empty tree alone does not say why it is empty; the stale note, when there is one, takes
    // the place of the general explanation.
    text += r.staleNote.isEmpty() ? QStringLiteral("(no binding listed: no walk has listed the naming service yet, or it is empty)\n")
                                  : QStringLiteral("(no binding listed; %1)\n").arg(r.staleNote);
  } else {
    // The dead are a subset of the first two counts, not an addition to them. With 3 contexts and
    // 5 servers, one of each dead, the line gives 3, 5 and 2.
    text += QStringLiteral("%1, %2, %3\n")
                .arg(CountText(r.contexts, QStringLiteral("context"), QStringLiteral("contexts")), CountText(r.servers, QStringLiteral("server binding"), QStringLiteral("server bindings")),
                     CountText(static_cast<qsizetype>(r.dead.size()), QStringLiteral("dead binding"), QStringLiteral("dead bindings")));
    text += r.tree;
  }

  text += Heading(QStringLiteral("Selected server"));
  if (r.selectedServer.isEmpty()) {
    text += QStringLiteral("(none selected)\n");
  } else {
    text += PrintableText(r.selectedServer) + QLatin1Char('\n');
    text += r.serverInformation.isEmpty() ? QStringLiteral("Server information: none available\n")
                                          : QStringLiteral("Server information:\n%1\n").arg(r.serverInformation);
  }

  text += Heading(QStringLiteral("Connected server"));
  if (r.serverName.isEmpty()) {
    text += QStringLiteral("(no server connected)\n");
  } else {
    // `connected` is tested first, so `lost` matters only while no connection stands. ReportRun
    // follows the same order.
    const QString state = r.connected ? QStringLiteral("connected")
                          : r.lost    ? QStringLiteral("lost: it stopped answering; the lists below are as it last answered")
                                      : QStringLiteral("not connected now (the last one connected)");
    // All three texts go in through one arg call, so a server name that itself contains "%2" is
    // printed as it is; chained calls would fill it in with the host.
    text += QStringLiteral("'%1' on '%2': %3\n").arg(PrintableText(r.serverName), PrintableText(r.serverHost), state);
  }
  text += QStringLiteral("Projects / Containers:\n");
  // Inserted unchanged, so the text has to bring its own final newline, as the output of
  // ModelTreeText does.
  text += r.projects.isEmpty() ? QStringLiteral("(none listed)\n") : r.projects;
  text += QLatin1Char('\n') + RowsText(r.parts);
  text += QLatin1Char('\n') + RowsText(r.assemblies);
  return text;
}

// Turns the same state into one result per check. Something the window merely has not learned yet
// is Unknown; Critical is kept for a stale naming tree, a dead binding and a lost server, apart
// from whatever status the FTP result brings with it.
RunReport ReportRun(const DiagnosisReport& r) {
  RunReport run;
  run.host = r.host;
  // Returns a pointer to the stored result so that the caller can add figures to it. Use it before
  // the next call, as the code below does, because growing the results may move them.
  auto add = [&](int order, const char* check, const QString& target, CheckStatus status, const QString& message) {
    CheckResult result;
    result.order = order;
    result.check = QLatin1String(check);
    result.target = target;
    result.status = status;
    result.message = message;
    run.results.push_back(result);
    return &run.results.back();
  };

  // A name that did not resolve is not judged CRITICAL: the window's echo cannot tell that
  // from a ping that failed before its lookup.
  if (const HostAddress address = AddressOf(r); !address.address.isEmpty())
    add(CheckOrder::kResolve, "resolve", r.host, CheckStatus::Ok, address.address);
  else
    add(CheckOrder::kResolve, "resolve", r.host, CheckStatus::Unknown, address.unknown);

  // The time is said as the field shows it, and given as measured.
  if (const QString shown = r.echo && r.echo->answered ? FormatEchoTime(r.echo->seconds) : QString(); !shown.isEmpty()) {
    // 0.0125 seconds become 12.5 ms. The message carries the formatted time, while the value and
    // the figure carry this unformatted one.
    const double ms = r.echo->seconds * 1000.0;
    CheckResult* ping = add(CheckOrder::kPing, "ping", r.host, CheckStatus::Ok, QStringLiteral("echo time %1").arg(shown));
    ping->value = ms;
    ping->unit = QStringLiteral("ms");
    ping->figures.echoMs = ms;
  } else {
    add(CheckOrder::kPing, "ping", r.host, CheckStatus::Unknown,
        QStringLiteral("the window shows no echo time (pollers paused, no answer yet, or the last echo was lost)"));
  }

  // The window walks the naming service from its root, but what the naming line judges is
  // the servers' context, as the check program names it.
  const QString varnex = CVarnexContext::PathText();
  // Tested before the tree: a stale note makes the check Critical even if an earlier walk left a
  // tree in the report, and no counts are given then.
  if (!r.staleNote.isEmpty()) {
    add(CheckOrder::kNaming, "naming", varnex, CheckStatus::Critical, r.staleNote);
  } else if (r.tree.isEmpty()) {
    add(CheckOrder::kNaming, "naming", varnex, CheckStatus::Unknown,
        QStringLiteral("no walk has listed the naming service yet, or it is empty"));
  } else {
    // Only dead servers go into the deadBindings figure, unlike the count in ReportText, which
    // includes dead contexts: one of each gives 1 here and 2 there.
    const qsizetype deadServers =
        std::count_if(r.dead.begin(), r.dead.end(), [](const DiagnosisReport::DeadBinding& d) { return !d.context; });
    // Stays Ok even when bindings are dead, since each of those gets a Critical result of its own
    // further down.
    CheckResult* naming = add(CheckOrder::kNaming, "naming", varnex, CheckStatus::Ok,
                              QStringLiteral("%1, %2 (the tree as the last walk left it)")
                                  .arg(CountText(r.contexts, QStringLiteral("context"), QStringLiteral("contexts")),
                                       CountText(r.servers, QStringLiteral("server binding"), QStringLiteral("server bindings"))));
    naming->figures.contexts = r.contexts;
    naming->figures.serverBindings = r.servers;
    naming->figures.deadBindings = static_cast<double>(deadServers);
    // Without a measured walk the counts are still given, but value, unit and walkMs are left
    // unset.
    if (r.walkSeconds) {
      naming->value = *r.walkSeconds * 1000.0;
      naming->unit = QStringLiteral("ms");
      naming->figures.walkMs = *r.walkSeconds * 1000.0;
    }
  }
  // Runs after all three naming outcomes, so dead bindings still held in the report are listed
  // beside a stale note as well.
  for (const DiagnosisReport::DeadBinding& d : r.dead)
    add(CheckOrder::kBinding, "binding", d.path, CheckStatus::Critical,
        (d.context ? QStringLiteral("does not answer as a naming context: %1") : QStringLiteral("does not answer: %1"))
            .arg(d.failure));

  // As in the check program, a server is a line only when one was asked for.
  if (!r.serverName.isEmpty()) {
    // Without a connection, only a server known to be lost is Critical; one that is simply no
    // longer connected is Unknown.
    if (r.connected)
      add(CheckOrder::kServer, "server", r.serverName, CheckStatus::Ok,
          QStringLiteral("connected on '%1'").arg(r.serverHost));
    else if (r.lost)
      add(CheckOrder::kServer, "server", r.serverName, CheckStatus::Critical,
          QStringLiteral("the connected server on '%1' stopped answering").arg(r.serverHost));
    else
      add(CheckOrder::kServer, "server", r.serverName, CheckStatus::Unknown,
          QStringLiteral("not connected now"));
  }
  // Added as it stands, with the order, status and message it already carries. Without an FTP test
  // there is no such result, not an Unknown one.
  if (r.ftp)
    run.results.push_back(*r.ftp);
  return run;
}
