#pragma once

#include "NamingBrowser.h"
#include "NamingWalk.h"

#include <QDateTime>
#include <QPalette>
#include <QString>

#include <map>
#include <memory>
#include <optional>

class QObject;
class QTreeWidget;
class QTreeWidgetItem;

// Keeps the naming-service tree (control 1001) in step with the listings of a walk: only
// differences are applied, so expanded and selected items survive a refresh while their
// bindings exist. It makes no remote call of its own, and lives on the GUI thread with its
// tree: the walk (WalkNaming, on the naming thread) hands it what it listed.
class CNamingTree {
public:
  enum ItemKind { kContextItem = 0, kServerItem = 1 };
  // The type of a server binding's item (QTreeWidgetItem::UserType + 1); a context's item
  // has the default type.
  static constexpr int kServerItemType = 1001;
  static constexpr int kMaxDepth = kMaxNamingDepth;

  explicit CNamingTree(QTreeWidget& tree);
  ~CNamingTree();
  CNamingTree(const CNamingTree&) = delete;
  CNamingTree& operator=(const CNamingTree&) = delete;

  // Brings the children of the item at `path` in line with a listing (prune only when the
  // listing is Complete; insert new contexts and servers in the order given; mark servers
  // dead (greyed, the failure text as tooltip) or alive). A listing with `deadContext` marks
  // the context item itself dead that way and leaves its children. A path whose item is no longer in
  // the tree is ignored. Linear in the number of children (no per-child linear search).
  void ApplyListing(const NamingPath& path, const NamingListing& listing);
  // Adds what a partial listing holds that the tree lacks, without pruning.
  void ApplyPartial(const NamingPath& path, const NamingListing& soFar);
  void ClearRepositoryTree();
  // The tree as last listed while the naming service does not answer: greyed, the note
  // (what failed, since when, when it was listed) as its tooltip. Expansion, selection and
  // the marks of dead bindings stay as they are; the next listing applies in place.
  void SetStale(const QString& note);
  void ClearStale();
  bool IsStale() const { return m_stale; }
  // The note the stale tree's tooltip shows (empty while the tree is not stale).
  QString StaleNote() const;

  // The tree as text, one binding a line, indented by depth: contexts end in "/", a context
  // met again says where its bindings show, dead bindings say so with their failure. While
  // stale, the first line says the tree is as last listed, and why.
  QString TextDump() const;

  // The context item at `path` (empty: the tree's invisible root), or null.
  QTreeWidgetItem* ItemAt(const NamingPath& path);

  static bool IsServerItem(const QTreeWidgetItem* item);
  static bool IsDeadServer(const QTreeWidgetItem* item);
  // When this window first found the binding dead, in the run of failures that goes on
  // (invalid while it answers).
  static QDateTime DeadSince(const QTreeWidgetItem* item);
  // A context binding whose object failed at the last listing (greyed, the failure as tooltip).
  static bool IsDeadContext(const QTreeWidgetItem* item);
  // Why a dead server or context binding failed, as its listing said (its tooltip is made
  // from this and may say it otherwise); empty for a binding that answers.
  static QString DeadFailure(const QTreeWidgetItem* item);
  // For a context met again in the walk (bound twice, or through a cycle): the path where
  // its bindings show ("" for the root); null for any other item.
  static std::optional<QString> LinkTarget(const QTreeWidgetItem* item);
  // The item's binding: its component and its ancestors', root first.
  static NamingPath PathOf(const QTreeWidgetItem* item);
  // The same as the tree shows it: the items' texts joined by "/".
  static QString PathText(const QTreeWidgetItem* item);
  static NameComponent ComponentOf(const QTreeWidgetItem* item);

private:
  void Apply(const NamingPath& path, const NamingListing& listing, bool prune);
  void MarkServer(QTreeWidgetItem* item, const QString* failure) const;
  void ForgetSubtree(const NamingPath& path);
  void RebuildIndex();

  QTreeWidget& m_tree;
  // Every context item by its path, so that a listing finds its item without a search
  // through the siblings on the way. Items removed by anyone but us make it stale; it is
  // then built again when next needed.
  std::map<NamingPath, QTreeWidgetItem*> m_index;
  bool m_indexValid = true;
  bool m_applying = false;
  bool m_stale = false;
  QPalette m_palette;  // the tree's own, while it is greyed
  QString m_tip;       // likewise its tooltip
  QString m_staleNote;  // the note while stale, which the tree's tooltip shows
  std::unique_ptr<QObject> m_watch;  // holds the connections to the tree's model
};
