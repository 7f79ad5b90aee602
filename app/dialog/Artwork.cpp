/*
 * Paints the program's icon and the tree's small images at run time. Each drawing function fills a
 * new pixmap with transparency first, so whatever the shapes leave bare lets the background
 * through, and the public functions wrap the pixmaps in a QIcon.
 */
#include "Artwork.h"

#include <QPainter>
#include <QPainterPath>

namespace {
QPixmap DrawIcon(int size) {
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  // Coordinates and pen widths are fractions of this, so one drawing serves each size: the box's
  // outline is 1 pixel wide at 16 and 4 at 64.
  const double s = size;
  // A server box with a pulse line across it: a host being watched.
  p.setPen(QPen(QColor(30, 50, 90), s / 16));
  p.setBrush(QColor(70, 110, 170));
  p.drawRoundedRect(QRectF(s * 0.1, s * 0.12, s * 0.8, s * 0.76), s * 0.1, s * 0.1);
  QPainterPath pulse;
  pulse.moveTo(s * 0.15, s * 0.55);
  pulse.lineTo(s * 0.38, s * 0.55);
  pulse.lineTo(s * 0.46, s * 0.3);
  pulse.lineTo(s * 0.56, s * 0.75);
  pulse.lineTo(s * 0.64, s * 0.55);
  pulse.lineTo(s * 0.85, s * 0.55);
  p.setPen(QPen(QColor(140, 255, 140), s / 12, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  // The box's brush is still set here, and drawPath would fill the open pulse line with it.
  p.setBrush(Qt::NoBrush);
  p.drawPath(pulse);
  return pixmap;
}

QPixmap DrawTreeImage(int index) {
  QPixmap pixmap(16, 16);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setPen(Qt::black);
  switch (index) {
  case 0:  // project: a folder
    p.setBrush(QColor(230, 190, 80));
    p.drawRect(1, 4, 13, 10);
    p.drawRect(1, 2, 6, 2);
    break;
  case 1:  // model file: a page with a folded corner
    p.setBrush(Qt::white);
    p.drawPolygon(QPolygon({QPoint(3, 1), QPoint(10, 1), QPoint(13, 4), QPoint(13, 14), QPoint(3, 14)}));
    p.drawLine(10, 1, 10, 4);
    p.drawLine(10, 4, 13, 4);
    break;
  // Takes any index other than 0 and 1, not just 2.
  default:  // library: three books
    p.setBrush(QColor(170, 60, 60));
    p.drawRect(1, 3, 4, 11);
    p.setBrush(QColor(60, 120, 60));
    p.drawRect(6, 3, 4, 11);
    p.setBrush(QColor(60, 80, 160));
    p.drawRect(11, 3, 4, 11);
    break;
  }
  return pixmap;
}
}  // namespace

QIcon ApplicationIcon() {
  QIcon icon;
  // With a pixmap for each size, QIcon can pick a close one instead of scaling a single picture.
  icon.addPixmap(DrawIcon(16));
  icon.addPixmap(DrawIcon(32));
  icon.addPixmap(DrawIcon(64));
  return icon;
}

QIcon ProjectTreeImage(int index) { return QIcon(DrawTreeImage(index)); }
