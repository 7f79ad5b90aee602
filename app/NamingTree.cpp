/*
 * Mirrors a naming graph into a tree widget by listing its contexts and applying only the
 * differences. ListFromRoot starts a refresh; ListContext lists one context, prunes what is gone,
 * adds what is new and recurses into the child contexts. Items carry their exact name and item
 * kind in data roles, and lookups compare those instead of the shown text. The set of walked
 * identities lasts for one refresh and stops cycles.
 */
#include "NamingTree.h"

#include <QTreeWidget>

#include <algorithm>

namespace {
// kKindRole holds the ItemKind, context or server; kNameKindRole holds the kind half of the naming
// component.
constexpr int kKindRole = Qt::UserRole;
constexpr int kIdRole = Qt::UserRole + 1;
constexpr int kNameKindRole = Qt::UserRole + 2;

QString DisplayText(const NameComponent& name) {
  return QString::fromUtf8(name.id.data(), static_cast<qsizetype>(name.id.size()));
}

bool Listed(const std::vector<NameComponent>& names, const NameComponent& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}
}  // namespace

CNamingTree::CNamingTree(QTreeWidget& tree, CNamingBrowser& browser, CMessageSink& sink)
    : m_tree(tree), m_browser(browser), m_sink(sink) {}

QTreeWidgetItem* CNamingTree::Parent(QTreeWidgetItem* parent) const {
  return parent ? parent : m_tree.invisibleRootItem();
}

// An item without the role reads as 0 and so counts as a context; null gives false.
bool CNamingTree::IsServerItem(const QTreeWidgetItem* item) {
  return item && item->data(0, kKindRole).toInt() != kContextItem;
}

NameComponent CNamingTree::ComponentOf(const QTreeWidgetItem* item) {
  const QByteArray id = item->data(0, kIdRole).toByteArray();
  const QByteArray kind = item->data(0, kNameKindRole).toByteArray();
  return {id.toStdString(), kind.toStdString()};
}

QString CNamingTree::PathText(const QTreeWidgetItem* item) {
  QStringList parts;
  for (; item; item = item->parent())
    parts.prepend(item->text(0));
  return parts.join(QLatin1Char('/'));
}

QTreeWidgetItem* CNamingTree::Insert(const NameComponent& name, QTreeWidgetItem* parent, ItemKind kind) {
  auto* item = new QTreeWidgetItem(QStringList{DisplayText(name)});
  item->setData(0, kKindRole, static_cast<int>(kind));
  // The raw bytes are kept because decoding an id that is not valid UTF-8 for display would lose
  // them and break later lookups.
  item->setData(0, kIdRole, QByteArray::fromStdString(name.id));
  item->setData(0, kNameKindRole, QByteArray::fromStdString(name.kind));
  Parent(parent)->addChild(item);
  return item;
}

QTreeWidgetItem* CNamingTree::InsertContextItem(const NameComponent& name, QTreeWidgetItem* parent) {
  return Insert(name, parent, kContextItem);
}

QTreeWidgetItem* CNamingTree::InsertServerItem(const NameComponent& name, QTreeWidgetItem* parent) {
  return Insert(name, parent, kServerItem);
}

QTreeWidgetItem* CNamingTree::Find(QTreeWidgetItem* parent, const NameComponent& name, ItemKind kind) const {
  QTreeWidgetItem* p = Parent(parent);
  for (int i = 0; i < p->childCount(); ++i) {
    QTreeWidgetItem* child = p->child(i);
    if (IsServerItem(child) == (kind == kServerItem) && ComponentOf(child) == name)
      return child;
  }
  return nullptr;
}

QTreeWidgetItem* CNamingTree::FindContextItem(QTreeWidgetItem* parent, const NameComponent& name) const {
  return Find(parent, name, kContextItem);
}

QTreeWidgetItem* CNamingTree::FindServerItem(QTreeWidgetItem* parent, const NameComponent& name) const {
  return Find(parent, name, kServerItem);
}

void CNamingTree::PruneChildren(QTreeWidgetItem* parent, const std::vector<NameComponent>& contexts,
                                const std::vector<NameComponent>& servers) {
  QTreeWidgetItem* p = Parent(parent);
  // The index moves on only past a kept child, since takeChild shifts the next one into its place.
  for (int i = 0; i < p->childCount();) {
    QTreeWidgetItem* child = p->child(i);
    const bool keep = IsServerItem(child) ? Listed(servers, ComponentOf(child))
                                          : Listed(contexts, ComponentOf(child));
    if (keep) {
      ++i;
      continue;
    }
    // takeChild only detaches; deleting the item also frees its whole subtree, so pointers into it
    // are dead afterwards.
    delete p->takeChild(i);
  }
}

void CNamingTree::ClearRepositoryTree() { m_tree.clear(); }

bool CNamingTree::ListFromRoot() {
  // Without this the root itself would count as already walked on the second refresh and lose its
  // children.
  m_walked.clear();
  return ListContext(nullptr, {}, 0);
}

bool CNamingTree::ListContext(QTreeWidgetItem* parent, const NamingPath& path, int depth) {
  NamingListing listing = m_browser.List(path, m_sink);
  if (listing.outcome == NamingListing::Outcome::NotListed)
    return false;

  // A context met again in this refresh (a cycle, or a context bound under two names) is
  // shown without children rather than walked again.
  const bool walkedBefore = !listing.identity.empty() && !m_walked.insert(listing.identity).second;
  // Marked Complete even if interrupted, so that pruning with the emptied lists removes children
  // left by an earlier refresh. The depth is tested after listing, so depths 0 to 64 are all asked
  // for.
  if (walkedBefore || depth >= kMaxDepth) {
    listing.contexts.clear();
    listing.servers.clear();
    listing.outcome = NamingListing::Outcome::Complete;
  }

  // After an interrupted listing the bindings not reached are unknown, not gone.
  if (listing.outcome == NamingListing::Outcome::Complete)
    PruneChildren(parent, listing.contexts, listing.servers);

  for (const NameComponent& name : listing.contexts) {
    QTreeWidgetItem* child = FindContextItem(parent, name);
    if (!child)
      child = InsertContextItem(name, parent);
    NamingPath childPath = path;
    childPath.push_back(name);
    // The result is ignored: a child that cannot be listed keeps its old subtree, and its siblings
    // still get their turn.
    ListContext(child, childPath, depth + 1);
  }
  for (const NameComponent& name : listing.servers) {
    if (!FindServerItem(parent, name))
      InsertServerItem(name, parent);
  }
  return true;
}
