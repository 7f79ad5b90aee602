/*
 * Scales dialog units by the font's measured letter width and height, rounding to whole pixels.
 */
#include "DialogUnits.h"

#include <QFontMetricsF>

#include <cmath>

CDialogUnits::CDialogUnits(const QFont& font) {
  const QFontMetricsF metrics(font);
  const QString alphabet = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
  m_baseX = metrics.horizontalAdvance(alphabet) / alphabet.size();
  m_baseY = metrics.height();
}

int CDialogUnits::X(int units) const { return static_cast<int>(std::lround(units * m_baseX / 4.0)); }
int CDialogUnits::Y(int units) const { return static_cast<int>(std::lround(units * m_baseY / 8.0)); }

QRect CDialogUnits::ToPixels(int x, int y, int width, int height) const {
  const int left = X(x);
  const int top = Y(y);
  // Sizes are differences of rounded edges, so neighbours meet: with a base of 6, x 1 and width 1
  // give edges 2 and 3.
  return QRect(left, top, X(x + width) - left, Y(y + height) - top);
}
