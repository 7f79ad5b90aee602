// The anchor of the window's start: a bare Qt Widgets dialog with as many widgets as the
// window (the count is the first argument), of the same kinds, and nothing else: no
// settings, no network threads, no libraries of ours. It ends once it has painted.
#include "StartProbe.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <cstdlib>
#include <functional>
#include <vector>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  InstallStartProbe();
  const int wanted = argc > 1 ? std::atoi(argv[1]) : 100;
  QDialog dialog;
  dialog.setWindowTitle(QStringLiteral("Bare dialog"));
  auto* scroll = new QScrollArea(&dialog);
  auto* area = new QWidget;
  area->setMinimumSize(1142, 815);
  scroll->setWidget(area);
  scroll->setWidgetResizable(true);
  (new QVBoxLayout(&dialog))->addWidget(scroll);
  // Kinds in about the window's mix: many labels, fields and buttons, a few lists and panes.
  const std::vector<std::function<QWidget*()>> kinds{
      [&] { return new QLabel(QStringLiteral("Label:"), area); },
      [&] { return new QLineEdit(area); },
      [&] { return new QPushButton(QStringLiteral("Button"), area); },
      [&] { return new QCheckBox(QStringLiteral("Check"), area); },
      [&] { return new QLabel(QStringLiteral("Another label:"), area); },
      [&] { auto* c = new QComboBox(area); c->setEditable(true); return c; },
      [&] { return new QLineEdit(area); },
      [&] { return new QTreeWidget(area); },
      [&] { return new QPlainTextEdit(area); },
      [&] { return new QGroupBox(QStringLiteral("Group"), area); },
      [&] { return new QListWidget(area); },
  };
  for (int i = 0;; ++i) {
    const int missing = wanted - int(dialog.findChildren<QWidget*>().size() + 1);
    if (missing <= 0)
      break;
    // The last few are labels, so the count comes out exact.
    QWidget* w = missing > 12 ? kinds[i % kinds.size()]() : new QLabel(QStringLiteral("Label:"), area);
    w->setGeometry(10 + (i % 8) * 140, 10 + (i / 8) * 40, 130, 30);
  }
  dialog.resize(1142, 815);
  dialog.exec();
  return 0;
}
