#pragma once

// Finding items of the dialog's trees in tests, and filling a naming tree from a walk.

#include "NamingTree.h"
#include "NamingWalk.h"

#include <QAbstractItemView>
#include <QModelIndex>
#include <QStringList>
#include <QTreeWidget>

#include <chrono>
#include <cstddef>

namespace apptest {

// One walk on the calling thread from the context at `from` (empty: the root), each
// listing applied to `tree` below the context item at `at` (empty: the top level), as the
// poller's walk applies them on the GUI thread. False when `from` could not be listed.
inline bool WalkIntoTree(CNamingTree& tree, CNamingBrowser& browser, CMessageSink& sink, const NamingPath& from,
                         const NamingPath& at = {}) {
  const auto listed = [&](const NamingPath& walked, const NamingListing& listing) {
    NamingPath treePath = at;
    treePath.insert(treePath.end(), walked.begin() + static_cast<std::ptrdiff_t>(from.size()), walked.end());
    tree.ApplyListing(treePath, listing);
  };
  return WalkNamingFrom(browser, sink, from, 0, std::chrono::steady_clock::time_point::max(), {}, listed).rootListed;
}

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

// The same for a tree shown from a model (the projects tree): the index at path, invalid
// when there is none.
inline QModelIndex FindTreeIndex(const QAbstractItemView* view, const QStringList& path) {
  const QAbstractItemModel* model = view->model();
  QModelIndex at;
  for (const QString& part : path) {
    QModelIndex next;
    for (int i = 0; i < model->rowCount(at) && !next.isValid(); ++i)
      if (model->index(i, 0, at).data().toString() == part) next = model->index(i, 0, at);
    if (!next.isValid()) return {};
    at = next;
  }
  return at;
}

// The texts of an index's children (of the top level for an invalid one).
inline QStringList ChildTexts(const QAbstractItemView* view, const QModelIndex& parent) {
  QStringList texts;
  const QAbstractItemModel* model = view->model();
  for (int i = 0; i < model->rowCount(parent); ++i)
    texts << model->index(i, 0, parent).data().toString();
  return texts;
}

}  // namespace apptest
