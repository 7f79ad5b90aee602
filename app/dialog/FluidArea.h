#pragma once

#include <QRect>
#include <QSize>
#include <QWidget>

#include <vector>

class QScrollArea;

// How a control follows the window when it is larger than its layout: each figure is the
// share of the extra width (x, width) or height (y, height) it moves or grows by.
struct Grow {
  double x = 0, width = 0, y = 0, height = 0;
};

// The window's controls at their places in the dialog's layout (pixels). At the layout's
// size every control is exactly where the layout puts it; a larger area shares out the
// extra room by each control's Grow, so panes, trees and lists grow with the window; a
// smaller one never squeezes anything: the scroll area around it scrolls instead.
class CFluidArea : public QWidget {
  Q_OBJECT
public:
  CFluidArea(QSize layoutSize, QWidget* parent = nullptr);

  // Places `w` (a child of this area) at `rect`, following the window by `grow`.
  void Place(QWidget* w, const QRect& rect, Grow grow = {});
  QSize LayoutSize() const { return m_layoutSize; }
  // Wraps the area in a scroll area without a frame, whose viewport at the layout's size
  // shows the whole area with no scroll bar.
  QScrollArea* MakeScrollArea(QWidget* parent);

protected:
  void resizeEvent(QResizeEvent* event) override;

private:
  void Arrange();

  struct Placed {
    QWidget* widget;
    QRect rect;
    Grow grow;
  };
  QSize m_layoutSize;
  std::vector<Placed> m_placed;
};
