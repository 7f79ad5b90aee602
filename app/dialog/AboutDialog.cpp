/*
 * Builds a fixed-size about box with icon, two text lines and an OK button that closes it.
 */
#include "AboutDialog.h"

#include "Artwork.h"
#include "DialogUnits.h"

#include <QLabel>
#include <QPushButton>

CAboutDialog::CAboutDialog(QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("About Pelldrin"));
  setObjectName(QStringLiteral("100"));
  // Positions are in dialog units taken from the font, so the layout grows with it; the button
  // ends at 178 + 50 = 228 of 235 units.
  const CDialogUnits du(font());
  setFixedSize(du.X(235), du.Y(55));

  auto* icon = new QLabel(this);
  icon->setPixmap(ApplicationIcon().pixmap(32, 32));
  icon->setGeometry(du.ToPixels(11, 17, 21, 21));

  auto* version = new QLabel(QStringLiteral("Pelldrin Version 1.0"), this);
  version->setGeometry(du.ToPixels(40, 10, 130, 8));
  auto* second = new QLabel(QStringLiteral("Diagnostics for Varnex sites."), this);
  second->setGeometry(du.ToPixels(40, 25, 190, 8));

  auto* ok = new QPushButton(QStringLiteral("OK"), this);
  ok->setObjectName(QStringLiteral("1"));
  ok->setGeometry(du.ToPixels(178, 7, 50, 14));
  ok->setDefault(true);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
}
