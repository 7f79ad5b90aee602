#pragma once

#include "NamingBrowser.h"

#include <QString>

#include <set>
#include <string>

class QTreeWidget;
class QTreeWidgetItem;

// Keeps the naming-service tree (control 1001) in step with the service: only differences
// are applied, so expanded and selected items survive a refresh while their bindings exist.
class CNamingTree {
public:
  enum ItemKind { kContextItem = 0, kServerItem = 1 };
  // Deeper paths are not walked; a naming graph without context identities could
  // otherwise recurse without end.
  static constexpr int kMaxDepth = 64;

  CNamingTree(QTreeWidget& tree, CNamingBrowser& browser, CMessageSink& sink);

  // One refresh from the root. False when the root could not be listed; the tree is then
  // left as it was (the caller clears it).
  bool ListFromRoot();
  // Brings the children of `parent` (null: the top level) in line with the context at
  // `path`, recursively. False when that context could not be listed; nothing changes then.
  bool ListContext(QTreeWidgetItem* parent, const NamingPath& path, int depth = 0);
  void ClearRepositoryTree();

  QTreeWidgetItem* InsertContextItem(const NameComponent& name, QTreeWidgetItem* parent);
  QTreeWidgetItem* InsertServerItem(const NameComponent& name, QTreeWidgetItem* parent);
  QTreeWidgetItem* FindContextItem(QTreeWidgetItem* parent, const NameComponent& name) const;
  QTreeWidgetItem* FindServerItem(QTreeWidgetItem* parent, const NameComponent& name) const;
  // Deletes the children that are no longer listed.
  void PruneChildren(QTreeWidgetItem* parent, const std::vector<NameComponent>& contexts,
                     const std::vector<NameComponent>& servers);

  static bool IsServerItem(const QTreeWidgetItem* item);
  // The item's text and its ancestors' texts, root first, joined by "/".
  static QString PathText(const QTreeWidgetItem* item);
  static NameComponent ComponentOf(const QTreeWidgetItem* item);

private:
  QTreeWidgetItem* Parent(QTreeWidgetItem* parent) const;
  QTreeWidgetItem* Insert(const NameComponent& name, QTreeWidgetItem* parent, ItemKind kind);
  QTreeWidgetItem* Find(QTreeWidgetItem* parent, const NameComponent& name, ItemKind kind) const;

  QTreeWidget& m_tree;
  CNamingBrowser& m_browser;
  CMessageSink& m_sink;
  std::set<std::string> m_walked;  // identities of the contexts listed in this refresh
};
