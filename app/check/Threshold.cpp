/*
 * Reads alert ranges such as 10:20 or @10:20, tests values against them and writes them back in
 * short form. ParseRange peels off the @, splits at the first colon and leaves each bound to
 * ParsePlainNumber; Range::Text reverses this through PlainNumber.
 */
#include "Threshold.h"

#include <QRegularExpression>

#include <cmath>

bool ParsePlainNumber(const QString& text, double& value) {
  static const QRegularExpression number(QStringLiteral("^[-+]?([0-9]+(\\.[0-9]*)?|\\.[0-9]+)$"));
  if (!number.match(text).hasMatch())
    return false;
  bool ok = false;
  value = text.toDouble(&ok);
  return ok && std::isfinite(value);
}

namespace {

// Long enough for any number a person means; it keeps the written ranges short.
constexpr int kLongestRange = 64;

}  // namespace

// Both bounds belong to the range: 20 raises no alert for 10:20 but does for @10:20. NaN lies
// within no range, so it alerts unless inside is set.
bool Range::Alerts(double value) const {
  const bool within = value >= start && value <= end;
  return inside ? within : !within;
}

// A zero start is dropped when an end follows, so 0 to 10 gives "10", but 0 with no end gives
// "0:", as an empty text could not be parsed.
QString Range::Text() const {
  QString text = inside ? QStringLiteral("@") : QString();
  const bool openEnd = std::isinf(end);
  if (std::isinf(start))
    text += QStringLiteral("~:");
  else if (start != 0.0 || openEnd)
    text += PlainNumber(start) + QLatin1Char(':');
  if (!openEnd)
    text += PlainNumber(end);
  return text;
}

std::optional<Range> ParseRange(const QString& written, QString& error) {
  const QString text = written.trimmed();
  if (text.size() > kLongestRange) {
    error = QStringLiteral("the range '%1...' is longer than %2 characters").arg(text.left(16)).arg(kLongestRange);
    return std::nullopt;
  }
  Range range;
  QString body = text;
  if (body.startsWith(QLatin1Char('@'))) {
    range.inside = true;
    body.remove(0, 1);
  }
  auto bad = [&](const QString& why) {
    error = QStringLiteral("'%1' is no range (%2); write 10, 10:, ~:10, 10:20 or @10:20").arg(text, why);
    return std::nullopt;
  };
  if (body.isEmpty())
    return bad(QStringLiteral("nothing to compare with"));
  const qsizetype colon = body.indexOf(QLatin1Char(':'));
  if (colon < 0) {
    if (!ParsePlainNumber(body, range.end))
      return bad(QStringLiteral("'%1' is not a number").arg(body));
  } else {
    const QString start = body.left(colon);
    const QString end = body.mid(colon + 1);
    if (start == QStringLiteral("~"))
      range.start = -std::numeric_limits<double>::infinity();
    else if (start.isEmpty())
      return bad(QStringLiteral("no start before ':'"));
    else if (!ParsePlainNumber(start, range.start))
      return bad(QStringLiteral("'%1' is not a number").arg(start));
    // An empty end, as in "10:", leaves range.end as it was initialised.
    if (!end.isEmpty() && !ParsePlainNumber(end, range.end))
      return bad(QStringLiteral("'%1' is not a number").arg(end));
  }
  if (range.start > range.end)
    return bad(QStringLiteral("its start is above its end"));
  return range;
}

QString PlainNumber(double value, int decimals) {
  if (!std::isfinite(value))
    return QString();
  // QString::number ignores the locale: the point is always a point.
  QString text = QString::number(value, 'f', decimals);
  // Zeros are stripped only after a point, so 100 with no decimals stays "100" while 12.500
  // becomes "12.5".
  if (text.contains(QLatin1Char('.'))) {
    while (text.endsWith(QLatin1Char('0')))
      text.chop(1);
    if (text.endsWith(QLatin1Char('.')))
      text.chop(1);
  }
  // A small negative value can round to this: -0.0004 at three decimals is "-0.000", stripped to
  // "-0".
  if (text == QStringLiteral("-0"))
    text = QStringLiteral("0");
  return text;
}
