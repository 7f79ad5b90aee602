#pragma once

// Readers of what the checks hand to monitoring systems, written from the formats' own
// rules rather than from the program's code: the performance data of the first line, by
// the monitoring plugins' grammar, and a Prometheus text file, by the Prometheus client
// library's own parser.

#include "ChildProgram.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QString>
#include <QStringList>

namespace monitoring {

// The labels of the first line's performance data, in order; `problem` says what breaks
// the grammar when something does:
//   TEXT '|' 'label'=value[UOM];[warn];[crit];[min];[max] ...
// The label is quoted ('' for a quote) or a word without blanks, '=' and quotes; value,
// min and max are decimal numbers ([-0-9.], no exponent); warn and crit are ranges
// ([@][start:][end], start a number or '~'); UOM one of s, ms, us, %, B, KB, MB, TB, c or
// none; items apart by one blank; empty fields at the end may be left off.
inline QStringList PerfDataLabels(const QString& firstLine, QString& problem) {
  QStringList labels;
  problem.clear();
  if (firstLine.contains(QLatin1Char('\n')) || firstLine.contains(QLatin1Char('\r'))) {
    problem = "a line break in the first line";
    return labels;
  }
  const qsizetype bar = firstLine.indexOf(QLatin1Char('|'));
  if (bar < 0) {
    problem = "no '|' before performance data";
    return labels;
  }
  if (firstLine.indexOf(QLatin1Char('|'), bar + 1) >= 0) {
    problem = "a second '|': the text or the data holds one";
    return labels;
  }
  QString data = firstLine.mid(bar + 1);
  if (data.startsWith(QLatin1Char(' ')))
    data.remove(0, 1);
  static const QString number = "-?([0-9]+(\\.[0-9]+)?|\\.[0-9]+)";
  static const QRegularExpression valueRe("^" + number + "(s|ms|us|%|B|KB|MB|TB|c)?$");
  static const QRegularExpression rangeRe("^(@?((~|" + number + "):(" + number + ")?|" + number + "))?$");
  static const QRegularExpression numberRe("^(" + number + ")?$");
  qsizetype i = 0;
  while (i < data.size()) {
    QString label;
    if (data[i] == QLatin1Char('\'')) {
      ++i;
      for (;;) {
        if (i >= data.size()) {
          problem = "a quoted label without its closing quote";
          return labels;
        }
        if (data[i] == QLatin1Char('\'')) {
          if (i + 1 < data.size() && data[i + 1] == QLatin1Char('\'')) {
            label += QLatin1Char('\'');
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        label += data[i++];
      }
    } else {
      while (i < data.size() && data[i] != QLatin1Char('=') && data[i] != QLatin1Char(' ') && data[i] != QLatin1Char('\''))
        label += data[i++];
    }
    if (label.isEmpty() || i >= data.size() || data[i] != QLatin1Char('=')) {
      problem = QString("item %1: no label=value at '%2'").arg(labels.size() + 1).arg(data.mid(i, 20));
      return labels;
    }
    ++i;
    const qsizetype blank = data.indexOf(QLatin1Char(' '), i);
    const QString item = data.mid(i, blank < 0 ? -1 : blank - i);
    i = blank < 0 ? data.size() : blank + 1;
    if (blank >= 0 && i >= data.size()) {
      problem = "a blank at the end";
      return labels;
    }
    const QStringList fields = item.split(QLatin1Char(';'));
    if (fields.size() > 5) {
      problem = QString("'%1': more than five fields").arg(label);
      return labels;
    }
    if (!valueRe.match(fields[0]).hasMatch()) {
      problem = QString("'%1': '%2' is no value[UOM]").arg(label, fields[0]);
      return labels;
    }
    for (int f = 1; f < fields.size(); ++f) {
      const bool range = f <= 2;
      if (!(range ? rangeRe : numberRe).match(fields[f]).hasMatch()) {
        problem = QString("'%1': field %2 '%3' is no %4").arg(label).arg(f + 1).arg(fields[f], range ? "range" : "number");
        return labels;
      }
    }
    if (labels.contains(label)) {
      problem = QString("'%1' twice").arg(label);
      return labels;
    }
    labels << label;
  }
  if (labels.isEmpty())
    problem = "no performance data after '|'";
  return labels;
}

// One sample of a Prometheus text file as the client library's parser read it.
struct PrometheusSample {
  QString name;
  QMap<QString, QString> labels;
  double value = 0.0;
};

// Parses `path` with prometheus_client's text parser (python3 at `python`). False with
// `problem` set when the parser refuses the file or cannot run. Besides the parser, each
// metric must have one HELP and one TYPE gauge line before its samples, and no series
// may come twice (a textfile collector refuses such a file whole).
inline bool ParsePrometheusFile(const QString& python, const QString& path, QList<PrometheusSample>& samples,
                                QString& problem) {
  static const char* script = R"(
import json, sys
from prometheus_client.parser import text_string_to_metric_families
text = open(sys.argv[1], encoding='utf-8').read()
out = []
for family in text_string_to_metric_families(text):
    if family.type != 'gauge':
        raise SystemExit('%s is a %s, not a gauge' % (family.name, family.type))
    if not family.documentation:
        raise SystemExit('%s has no HELP' % family.name)
    for s in family.samples:
        out.append({'name': s.name, 'labels': s.labels, 'value': s.value})
print(json.dumps(out))
)";
  apptest::ChildProgram process;
  apptest::ChildProgram::Setup setup;
  setup.output = apptest::ChildProgram::Channel::Pipe;
  setup.errors = apptest::ChildProgram::Channel::Pipe;
  if (!process.Start(python, {"-c", QString::fromLatin1(script), path}, setup) || !process.WaitForExit(30000) ||
      process.ExitCode() != 0) {
    problem = "the Prometheus parser refused the file or did not run: " + process.Error() + process.ReadErrors();
    return false;
  }
  const QJsonDocument document = QJsonDocument::fromJson(process.ReadOutput());
  QSet<QString> series;
  for (const QJsonValue& v : document.array()) {
    const QJsonObject o = v.toObject();
    PrometheusSample s;
    s.name = o.value("name").toString();
    const QJsonObject labels = o.value("labels").toObject();
    QStringList key{s.name};
    for (auto it = labels.begin(); it != labels.end(); ++it) {
      s.labels.insert(it.key(), it.value().toString());
      key << it.key() + "=" + it.value().toString();
    }
    s.value = o.value("value").toDouble();
    if (series.contains(key.join('\x1f'))) {
      problem = "a series twice: " + key.join(' ');
      return false;
    }
    series.insert(key.join('\x1f'));
    samples << s;
  }
  // The parser takes a TYPE after the samples and names that break the rule; the file is
  // held to the rule here.
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    problem = "cannot read " + path;
    return false;
  }
  static const QRegularExpression sampleRe("^([a-zA-Z_:][a-zA-Z0-9_:]*)\\{([a-zA-Z_][a-zA-Z0-9_]*=\"([^\"\\\\\\n]|\\\\[\\\\\"n])*\",?)*\\} \\S+$");
  static const QRegularExpression typeRe("^# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) gauge$");
  QString typed;
  QSet<QString> seenTypes;
  const QStringList lines = QString::fromUtf8(file.readAll()).split('\n');
  if (!lines.isEmpty() && !lines.last().isEmpty()) {
    problem = "the file does not end in a line feed";
    return false;
  }
  for (const QString& line : lines) {
    if (line.isEmpty() || line.startsWith("# HELP "))
      continue;
    if (const auto m = typeRe.match(line); m.hasMatch()) {
      typed = m.captured(1);
      if (seenTypes.contains(typed)) {
        problem = "TYPE twice for " + typed;
        return false;
      }
      seenTypes.insert(typed);
      continue;
    }
    const auto m = sampleRe.match(line);
    if (!m.hasMatch() || m.captured(1) != typed) {
      problem = "not a sample of the metric typed last: " + line;
      return false;
    }
  }
  return true;
}

}  // namespace monitoring
