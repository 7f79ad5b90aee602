#pragma once

#include <QFont>
#include <QRect>

// Converts the dialog's layout, kept in dialog units (a quarter of the average character
// width across, an eighth of the character height down), into pixels for a font, so the
// window keeps its proportions whatever font the desktop gives it.
class CDialogUnits {
public:
  explicit CDialogUnits(const QFont& font);
  QRect ToPixels(int x, int y, int width, int height) const;
  int X(int units) const;
  int Y(int units) const;

private:
  double m_baseX;
  double m_baseY;
};
