#pragma once

#include "CheckReport.h"
#include "EchoPoll.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

class QAbstractItemModel;
class QTreeWidget;

// The whole diagnosis as the window holds it at one moment, gathered on the GUI thread
// from its controls and parts: nothing here waits on the network, and what the window does
// not know is said as such rather than left out. It is written as text for a person (Copy
// Report, Save Report as .txt) or as the check program's JSON document (Save Report as
// .json), so that one tool reads both.
struct DiagnosisReport {
  struct Line {
    QDateTime time;  // UTC
    QString text;
  };
  // A figure the window shows; no value: not known, and `note` says why.
  struct Figure {
    QString name;
    std::optional<QString> value;
    QString note;
  };
  // A parts or assemblies list as shown: its title (which says when it is incomplete),
  // its column titles and its rows, cut at kMaxRows.
  struct Rows {
    QString title;
    QStringList columns;
    std::vector<QStringList> rows;
    qsizetype total = 0;  // rows the list shows, those cut included
  };
  struct DeadBinding {
    QString path;
    QString failure;
    bool context = false;
  };
  // A report holds at most this many rows of each list (the rest are counted).
  static constexpr qsizetype kMaxRows = 5000;

  QDateTime taken;  // UTC
  QString host;
  QString port;
  // The last echo of the host, as the ping result and IP address fields show it; none: no
  // ping of the host has ended since it was typed. The report's address and its resolve
  // line come from it, the ping line too.
  std::optional<EchoPollResult> echo;
  bool running = false;
  std::vector<Line> status;
  std::vector<Line> errors;
  QStringList activity;  // what each network thread waits on now, one line each

  // The naming tree (Orbix Server Repository).
  QString tree;       // its text dump; empty: no binding listed
  QString staleNote;  // non-empty: the tree is as last listed, the service does not answer
  int contexts = 0;
  int servers = 0;
  std::vector<DeadBinding> dead;
  // The last walk that listed the naming service: how long it took, and whether its own
  // bound cut it short. None: no walk has listed it since the host was typed.
  std::optional<double> walkSeconds;
  bool walkComplete = true;
  // host:port of the naming service the walks listed (the broker's, not the host field's);
  // empty: no walk has reached it.
  QString namingService;

  QString selectedServer;
  QString serverInformation;

  // The server of the last connect; empty: none was connected.
  QString serverName;
  QString serverHost;
  bool connected = false;
  bool lost = false;
  QString projects;  // the projects tree as text; empty: no project listed
  Rows parts;
  Rows assemblies;
  // The last FTP test that ran in the window, as the check program's "ftp" line; none:
  // none ran.
  std::optional<CheckResult> ftp;

  std::vector<Figure> figures;
};

// The report as text for a person: a header (host, time in UTC as ISO 8601), then each
// section; multi-line messages keep their lines, indented under their time.
QString ReportText(const DiagnosisReport& report);

// The report as a run of the check program: one result per check the window has an
// answer for (resolve, ping, naming, each dead binding, the connected server, the FTP test
// when one ran), each not known one UNKNOWN with the reason.
RunReport ReportRun(const DiagnosisReport& report);

// What the naming tree holds, for the report: its counts and dead bindings with the
// failures their listings said.
void TakeNamingTree(const QTreeWidget& tree, DiagnosisReport& report);

// A tree model (the projects tree) as indented text, at most kMaxRows rows.
QString ModelTreeText(const QAbstractItemModel& model);

// A list model's title, columns and rows, at most kMaxRows rows.
DiagnosisReport::Rows ModelRows(const QString& title, const QAbstractItemModel& model);
