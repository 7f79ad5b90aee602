/*
 * Scales an echo time to a unit, then picks the decimals from its magnitude.
 */
#include "EchoTime.h"

#include <cmath>
#include <cstdio>

QString FormatEchoTime(double seconds) {
  // Written negated so that NaN also gives empty text.
  if (!(seconds > 0.0))
    return QString();
  QString unit;
  double value = seconds;
  if (seconds < 0.001) {
    unit = QString(QChar(0x00B5));
    value = seconds * (1.0 / 1e-6);
  } else if (seconds < 1.0) {
    unit = QStringLiteral("m");
    value = seconds * (1.0 / 0.001);
  }
  // 0.00234 s gives 2.34 and one decimal, "2.3 msec"; 12.3 gives none.
  int digits = 1 - static_cast<int>(std::trunc(std::log10(value)));
  if (digits < 0)
    digits = 0;
  char text[64];
  std::snprintf(text, sizeof text, "%.*f ", digits, value);
  return QString::fromLatin1(text) + unit + QStringLiteral("sec");
}
