#pragma once

#include <QDialog>

// The about box; it has no behaviour of its own.
class CAboutDialog : public QDialog {
  Q_OBJECT
public:
  explicit CAboutDialog(QWidget* parent = nullptr);
};
