#include "CheckReport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cmath>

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

namespace {

int Weight(CheckStatus status) {
  switch (status) {
  case CheckStatus::Ok:
    return 0;
  case CheckStatus::Warning:
    return 1;
  case CheckStatus::Unknown:
    return 2;
  case CheckStatus::Critical:
    return 3;
  }
  return 2;
}

QString OneLine(QString text) {
  for (QChar& c : text)
    if (c.category() == QChar::Other_Control)
      c = QLatin1Char(' ');
  return text.simplified();
}

}  // namespace

CheckStatus OverallStatus(const std::vector<CheckResult>& results) {
  if (results.empty())
    return CheckStatus::Unknown;
  CheckStatus worst = CheckStatus::Ok;
  for (const CheckResult& r : results)
    if (Weight(r.status) > Weight(worst))
      worst = r.status;
  return worst;
}

int ExitStatusOf(CheckStatus status) { return static_cast<int>(status); }

std::vector<CheckResult> Ordered(std::vector<CheckResult> results) {
  std::stable_sort(results.begin(), results.end(),
                   [](const CheckResult& a, const CheckResult& b) { return a.order < b.order; });
  return results;
}

QString CheckLine(const CheckResult& result) {
  QString line = StatusWord(result.status) + QLatin1Char(' ') + result.check;
  if (!result.target.isEmpty())
    line += QLatin1Char(' ') + OneLine(result.target);
  return line + QStringLiteral(": ") + OneLine(result.message);
}

QString SummaryLine(const QString& host, const std::vector<CheckResult>& results, double elapsed) {
  int counts[4] = {};
  for (const CheckResult& r : results)
    ++counts[static_cast<int>(r.status)];
  return QStringLiteral("%1 summary %2: %3 ok, %4 warning, %5 critical, %6 unknown in %7 s")
      .arg(StatusWord(OverallStatus(results)), OneLine(host))
      .arg(counts[0])
      .arg(counts[1])
      .arg(counts[2])
      .arg(counts[3])
      .arg(elapsed, 0, 'f', 1);
}

QString TextReport(const QString& host, const std::vector<CheckResult>& results, double elapsed) {
  QString text = SummaryLine(host, results, elapsed) + QLatin1Char('\n');
  for (const CheckResult& r : Ordered(results))
    text += CheckLine(r) + QLatin1Char('\n');
  return text;
}

QByteArray JsonReport(const QString& host, const std::vector<CheckResult>& results, double elapsed) {
  auto seconds = [](double s) { return std::round(s * 1000.0) / 1000.0; };
  QJsonArray checks;
  for (const CheckResult& r : Ordered(results)) {
    QJsonObject o;
    o.insert(QStringLiteral("check"), r.check);
    o.insert(QStringLiteral("target"), r.target);
    o.insert(QStringLiteral("status"), StatusWord(r.status));
    o.insert(QStringLiteral("value"), r.value && std::isfinite(*r.value) ? QJsonValue(*r.value) : QJsonValue());
    o.insert(QStringLiteral("unit"), r.unit);
    o.insert(QStringLiteral("message"), OneLine(r.message));
    o.insert(QStringLiteral("elapsed"), seconds(r.elapsed));
    checks.append(o);
  }
  const CheckStatus overall = OverallStatus(results);
  QJsonObject document;
  document.insert(QStringLiteral("host"), host);
  document.insert(QStringLiteral("status"), StatusWord(overall));
  document.insert(QStringLiteral("exit"), ExitStatusOf(overall));
  document.insert(QStringLiteral("elapsed"), seconds(elapsed));
  document.insert(QStringLiteral("checks"), checks);
  return QJsonDocument(document).toJson(QJsonDocument::Compact) + '\n';
}
