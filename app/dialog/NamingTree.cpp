#include "NamingTree.h"

#include "ExceptionText.h"
#include "ReportedFailures.h"

#include <QAbstractItemModel>
#include <QDateTime>
#include <QTreeWidget>

#include <functional>
#include <unordered_map>
#include <vector>

namespace {
constexpr int kIdRole = Qt::UserRole + 1;
constexpr int kNameKindRole = Qt::UserRole + 2;
constexpr int kDeadRole = Qt::UserRole + 3;
constexpr int kLinkRole = Qt::UserRole + 4;
constexpr int kDeadSinceRole = Qt::UserRole + 5;
// A dead binding's failure as the listing said it (line ends made one): the fact its
// tooltip and every report of it are made from.
constexpr int kFailureRole = Qt::UserRole + 6;

struct ComponentHash {
  std::size_t operator()(const NameComponent& name) const noexcept {
    const std::size_t id = std::hash<std::string>{}(name.id);
    return id ^ (std::hash<std::string>{}(name.kind) + 0x9e3779b97f4a7c15ULL + (id << 6) + (id >> 2));
  }
};
// A child's place among its siblings, by its name.
using ChildIndex = std::unordered_map<NameComponent, int, ComponentHash>;

QString DisplayText(const NameComponent& name) {
  return QString::fromUtf8(name.id.data(), static_cast<qsizetype>(name.id.size()));
}

static_assert(CNamingTree::kServerItemType == QTreeWidgetItem::UserType + 1);

// An item's data is a list that grows with every role set, and a tree of thousands of
// bindings holds one each: only what the item's text and type do not say is set. No id
// role is an id its text gives back; no kind role, a name without a kind.
QTreeWidgetItem* NewItem(const NameComponent& name, CNamingTree::ItemKind kind) {
  const QString text = DisplayText(name);
  auto* item = new QTreeWidgetItem(QStringList{text}, kind == CNamingTree::kServerItem
                                                           ? CNamingTree::kServerItemType
                                                           : int(QTreeWidgetItem::Type));
  const QByteArray id = QByteArray::fromStdString(name.id);
  if (text.toUtf8() != id)
    item->setData(0, kIdRole, id);
  if (!name.kind.empty())
    item->setData(0, kNameKindRole, QByteArray::fromStdString(name.kind));
  return item;
}

bool StartsWith(const NamingPath& path, const NamingPath& prefix) {
  return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

NamingPath Child(const NamingPath& path, const NameComponent& name) {
  NamingPath child(path);
  child.push_back(name);
  return child;
}
}  // namespace

CNamingTree::CNamingTree(QTreeWidget& tree) : m_tree(tree), m_watch(std::make_unique<QObject>()) {
  QAbstractItemModel* model = m_tree.model();
  const auto stale = [this] {
    if (!m_applying)
      m_indexValid = false;
  };
  QObject::connect(model, &QAbstractItemModel::rowsAboutToBeRemoved, m_watch.get(), stale);
  QObject::connect(model, &QAbstractItemModel::modelAboutToBeReset, m_watch.get(), stale);
  QObject::connect(model, &QAbstractItemModel::layoutAboutToBeChanged, m_watch.get(), stale);
  QObject::connect(model, &QAbstractItemModel::rowsAboutToBeMoved, m_watch.get(), stale);
  RebuildIndex();
}

CNamingTree::~CNamingTree() = default;

bool CNamingTree::IsServerItem(const QTreeWidgetItem* item) {
  return item && item->type() == kServerItemType;
}

bool CNamingTree::IsDeadServer(const QTreeWidgetItem* item) {
  return IsServerItem(item) && item->data(0, kDeadRole).toBool();
}

NameComponent CNamingTree::ComponentOf(const QTreeWidgetItem* item) {
  const QVariant stored = item->data(0, kIdRole);
  const QByteArray id = stored.isValid() ? stored.toByteArray() : item->text(0).toUtf8();
  const QByteArray kind = item->data(0, kNameKindRole).toByteArray();
  return {id.toStdString(), kind.toStdString()};
}

NamingPath CNamingTree::PathOf(const QTreeWidgetItem* item) {
  NamingPath path;
  for (; item; item = item->parent())
    path.insert(path.begin(), ComponentOf(item));
  return path;
}

QString CNamingTree::PathText(const QTreeWidgetItem* item) { return NamingPathText(PathOf(item)); }

void CNamingTree::RebuildIndex() {
  m_index.clear();
  NamingPath path;
  const std::function<void(QTreeWidgetItem*)> add = [&](QTreeWidgetItem* parent) {
    for (int i = 0; i < parent->childCount(); ++i) {
      QTreeWidgetItem* child = parent->child(i);
      if (IsServerItem(child))
        continue;
      path.push_back(ComponentOf(child));
      m_index.emplace(path, child);  // the first of two equal siblings, as a search finds
      add(child);
      path.pop_back();
    }
  };
  add(m_tree.invisibleRootItem());
  m_indexValid = true;
}

QTreeWidgetItem* CNamingTree::ItemAt(const NamingPath& path) {
  if (path.empty())
    return m_tree.invisibleRootItem();
  if (!m_indexValid)
    RebuildIndex();
  auto it = m_index.find(path);
  return it == m_index.end() ? nullptr : it->second;
}

void CNamingTree::ForgetSubtree(const NamingPath& path) {
  auto it = m_index.lower_bound(path);
  while (it != m_index.end() && StartsWith(it->first, path))
    it = m_index.erase(it);
}

QDateTime CNamingTree::DeadSince(const QTreeWidgetItem* item) {
  return item ? item->data(0, kDeadSinceRole).toDateTime() : QDateTime();
}

bool CNamingTree::IsDeadContext(const QTreeWidgetItem* item) {
  return item && !IsServerItem(item) && item->data(0, kDeadRole).toBool();
}

QString CNamingTree::DeadFailure(const QTreeWidgetItem* item) {
  return item && item->data(0, kDeadRole).toBool() ? item->data(0, kFailureRole).toString() : QString();
}

void CNamingTree::MarkServer(QTreeWidgetItem* item, const QString* failure) const {
  if (failure) {
    QString said = *failure;
    said.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    const bool wasDead = item->data(0, kDeadRole).toBool();
    if (wasDead && item->data(0, kFailureRole).toString() == said)
      return;
    if (!wasDead)
      item->setData(0, kDeadSinceRole, QDateTime::currentDateTime());
    item->setData(0, kDeadRole, true);
    item->setData(0, kFailureRole, said);
    item->setForeground(0, m_tree.palette().brush(QPalette::Disabled, QPalette::Text));
    item->setToolTip(0, said);
    return;
  }
  if (!item->data(0, kDeadRole).toBool())
    return;
  item->setData(0, kDeadRole, QVariant());
  item->setData(0, kDeadSinceRole, QVariant());
  item->setData(0, kFailureRole, QVariant());
  item->setData(0, Qt::ForegroundRole, QVariant());
  item->setData(0, Qt::ToolTipRole, QVariant());
}

void CNamingTree::ApplyListing(const NamingPath& path, const NamingListing& listing) {
  Apply(path, listing, listing.outcome == NamingListing::Outcome::Complete);
  if (path.empty())
    return;
  QTreeWidgetItem* item = ItemAt(path);
  if (!item)
    return;
  // The object bound as a context failed: the binding is marked as a dead server binding
  // is, and what was listed below it last stays as it was.
  if (!listing.deadContext.isEmpty()) {
    MarkServer(item, &listing.deadContext);
    return;
  }
  MarkServer(item, nullptr);
  // A context met again in the walk (bound twice, or through a cycle) is not listed again:
  // it says where its bindings show.
  QString tip;
  QVariant link;
  if (listing.metAgain) {
    const QString at = NamingPathText(listing.listedAt);
    link = at;
    tip = listing.listedAt.empty() ? QStringLiteral("The root context again: its bindings show at the top.")
                                   : QStringLiteral("The same context as %1: its bindings show there.").arg(at);
  }
  if (item->toolTip(0) != tip)
    item->setToolTip(0, tip);
  if (item->data(0, kLinkRole) != link)
    item->setData(0, kLinkRole, link);
}

void CNamingTree::ApplyPartial(const NamingPath& path, const NamingListing& soFar) { Apply(path, soFar, false); }

void CNamingTree::Apply(const NamingPath& path, const NamingListing& listing, bool prune) {
  QTreeWidgetItem* parent = ItemAt(path);
  if (!parent)
    return;
  m_applying = true;

  // Each child is looked at once and each listed name looked up once in a table of the
  // children: a context of thousands of bindings costs thousands of steps, not millions.
  const int count = parent->childCount();
  ChildIndex contexts, servers;
  contexts.reserve(listing.contexts.size());
  servers.reserve(listing.servers.size());
  for (int i = 0; i < count; ++i) {
    QTreeWidgetItem* child = parent->child(i);
    (IsServerItem(child) ? servers : contexts).try_emplace(ComponentOf(child), i);  // the first of equals
  }
  std::vector<char> listed(static_cast<std::size_t>(count), 0);

  QList<QTreeWidgetItem*> added;
  for (const NameComponent& name : listing.contexts) {
    auto [it, isNew] = contexts.try_emplace(name, -1);
    if (!isNew) {
      if (it->second >= 0)
        listed[static_cast<std::size_t>(it->second)] = 1;
      continue;
    }
    QTreeWidgetItem* item = NewItem(name, kContextItem);
    added << item;
    if (m_indexValid)
      m_index[Child(path, name)] = item;
  }
  for (const NameComponent& name : listing.servers) {
    auto [it, isNew] = servers.try_emplace(name, -1);
    QTreeWidgetItem* item = nullptr;
    if (isNew) {
      item = NewItem(name, kServerItem);
      added << item;
    } else if (it->second >= 0) {
      listed[static_cast<std::size_t>(it->second)] = 1;
      item = parent->child(it->second);
    } else {
      continue;  // a new one listed twice
    }
    auto dead = listing.deadServers.find(name);
    MarkServer(item, dead == listing.deadServers.end() ? nullptr : &dead->second);
  }

  // From the last child back, so that a deletion moves few siblings and the indexes of
  // those still to be looked at stay as they were.
  if (prune) {
    for (int i = count - 1; i >= 0; --i) {
      if (listed[static_cast<std::size_t>(i)])
        continue;
      QTreeWidgetItem* child = parent->child(i);
      if (!IsServerItem(child)) {
        // Unless it is a stray second of a name, whose first stays.
        const NamingPath childPath = Child(path, ComponentOf(child));
        if (auto indexed = m_index.find(childPath); indexed != m_index.end() && indexed->second == child)
          ForgetSubtree(childPath);
      }
      delete parent->takeChild(i);
    }
  }
  // New items come last among their siblings, in the order listed, in one insertion.
  if (!added.isEmpty())
    parent->addChildren(added);
  m_applying = false;
}

void CNamingTree::SetStale(const QString& note) {
  if (!m_stale)
    m_tip = m_tree.toolTip();
  m_staleNote = note;
  m_tree.setToolTip(note);
  if (m_stale)
    return;
  m_stale = true;
  m_palette = m_tree.palette();
  // Items keep their own colours (a dead binding's grey); the rest take the greyed text.
  QPalette greyed = m_tree.palette();
  const QBrush grey = greyed.brush(QPalette::Disabled, QPalette::Text);
  for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive})
    greyed.setBrush(group, QPalette::Text, grey);
  m_tree.setPalette(greyed);
}

void CNamingTree::ClearStale() {
  if (!m_stale)
    return;
  m_stale = false;
  m_tree.setToolTip(m_tip);
  m_tree.setPalette(m_palette);
}

QString CNamingTree::StaleNote() const { return m_stale ? m_staleNote : QString(); }

std::optional<QString> CNamingTree::LinkTarget(const QTreeWidgetItem* item) {
  if (!item || IsServerItem(item))
    return std::nullopt;
  const QVariant link = item->data(0, kLinkRole);
  if (!link.isValid())
    return std::nullopt;
  return link.toString();
}

QString CNamingTree::TextDump() const {
  QString text;
  if (m_stale)
    text += QStringLiteral("(stale: the tree as last listed; %1)\n").arg(PrintableText(OneLineText(StaleNote())));
  const std::function<void(const QTreeWidgetItem*, int)> dump = [&](const QTreeWidgetItem* parent, int depth) {
    for (int i = 0; i < parent->childCount(); ++i) {
      const QTreeWidgetItem* item = parent->child(i);
      QString line = QString(depth * 2, QLatin1Char(' ')) + PrintableText(item->text(0));
      if (IsServerItem(item)) {
        if (IsDeadServer(item))
          line += QStringLiteral("  [dead: %1]").arg(PrintableText(OneLineText(DeadFailure(item))));
      } else {
        line += QLatin1Char('/');
        if (IsDeadContext(item))
          line += QStringLiteral("  [dead context: %1]").arg(PrintableText(OneLineText(DeadFailure(item))));
        else if (const std::optional<QString> link = LinkTarget(item))
          line += link->isEmpty() ? QStringLiteral("  -> link: the root context again, its bindings show at the top")
                                  : QStringLiteral("  -> link: the same context as %1, its bindings show there").arg(*link);
      }
      text += line + QLatin1Char('\n');
      dump(item, depth + 1);
    }
  };
  dump(m_tree.invisibleRootItem(), 0);
  return text;
}

void CNamingTree::ClearRepositoryTree() {
  m_tree.clear();
  m_index.clear();
  m_indexValid = true;
}
