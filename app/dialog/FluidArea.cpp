/*
 * Remembers each control's layout rectangle and recomputes its geometry from that on every resize,
 * so rounding never accumulates. The scroll area drives the resizing.
 */
#include "FluidArea.h"

#include <QScrollArea>

#include <cmath>

CFluidArea::CFluidArea(QSize layoutSize, QWidget* parent) : QWidget(parent), m_layoutSize(layoutSize) {
  setMinimumSize(layoutSize);
  resize(layoutSize);
}

void CFluidArea::Place(QWidget* w, const QRect& rect, Grow grow) {
  m_placed.push_back({w, rect, grow});
  // Growth is applied only by the next resize, not here.
  w->setGeometry(rect);
}

QScrollArea* CFluidArea::MakeScrollArea(QWidget* parent) {
  auto* scroll = new QScrollArea(parent);
  scroll->setFrameShape(QFrame::NoFrame);
  // Lets the viewport stretch this widget, though not below the minimum size set in the
  // constructor; below that it scrolls.
  scroll->setWidgetResizable(true);
  scroll->setWidget(this);
  return scroll;
}

void CFluidArea::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  Arrange();
}

void CFluidArea::Arrange() {
  const int dx = std::max(0, width() - m_layoutSize.width());
  const int dy = std::max(0, height() - m_layoutSize.height());
  auto share = [](double part, int extra) { return static_cast<int>(std::lround(part * extra)); };
  for (const Placed& p : m_placed) {
    // Edges are rounded, not sizes, so neighbours that share an edge keep sharing it.
    const int left = p.rect.x() + share(p.grow.x, dx);
    const int top = p.rect.y() + share(p.grow.y, dy);
    // The right edge moves by both shares: x 10, width 100, shares 0.5 and 0.5 with 3 extra pixels
    // give edges 12 and 113.
    const int right = p.rect.x() + p.rect.width() + share(p.grow.x + p.grow.width, dx);
    const int bottom = p.rect.y() + p.rect.height() + share(p.grow.y + p.grow.height, dy);
    p.widget->setGeometry(left, top, right - left, bottom - top);
  }
}
