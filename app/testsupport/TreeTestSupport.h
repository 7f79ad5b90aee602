#pragma once

// Finding items of the dialog's trees in tests.

#include <QStringList>
#include <QTreeWidget>

namespace apptest {

// The item at path (item texts from the top level down), or null when there is none.
inline QTreeWidgetItem* FindTreeItem(QTreeWidget* tree, const QStringList& path) {
  QTreeWidgetItem* at = tree->invisibleRootItem();
  for (const QString& part : path) {
    QTreeWidgetItem* next = nullptr;
    for (int i = 0; i < at->childCount() && !next; ++i)
      if (at->child(i)->text(0) == part) next = at->child(i);
    if (!next) return nullptr;
    at = next;
  }
  return at;
}

}  // namespace apptest
