/*
 * Holds two item models for the views: a flat table of parts or assemblies, and a two-level tree
 * of projects with their model files and libraries. The table keeps each row it is given but shows
 * only those whose bin is not "*", and tracks the widest text of each column as rows are measured.
 * Its rows arrive in batches through Append, or as a whole listing, prepared apart by Indexed and
 * MeasureMore, through Show. The tree starts with bare project names from SetProjects; SetChildren
 * later fills one project and MarkLoaded flags single children. Both announce their changes to the
 * views through the Qt model calls, which must enclose the change itself.
 */
#include "ServerModels.h"

#include "Artwork.h"

#include <algorithm>
#include <utility>

// The parts and assemblies lists.

CItemRowsModel::CItemRowsModel(const QFont& font, QObject* parent) : QAbstractTableModel(parent), m_metrics(font) {}

// Rows are counted and numbered as shown, without the hidden ones, so a view's row is not a
// position in the listing's rows.
int CItemRowsModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(m_listing.ShownCount());
}

int CItemRowsModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : ItemListing::kColumns; }

QVariant CItemRowsModel::data(const QModelIndex& index, int role) const {
  if (role != Qt::DisplayRole || !index.isValid() || index.row() >= m_listing.ShownCount())
    return {};
  const ItemRow& row = m_listing.Shown(index.row());
  switch (index.column()) {
  case 0:
    return row.bin;
  case 1:
    return row.name;
  case 2:
    return row.partNumber;
  case 3:
    return row.revision;
  default:
    return {};
  }
}

// The order of the titles must match the columns in data and the cells in MeasureRows. A column
// out of range gives an empty title.
QString CItemRowsModel::ColumnTitle(int column) {
  static const QString titles[ItemListing::kColumns] = {QStringLiteral("Bin"), QStringLiteral("Name"),
                                                        QStringLiteral("Part Number"), QStringLiteral("Revision")};
  return column >= 0 && column < ItemListing::kColumns ? titles[column] : QString();
}

QVariant CItemRowsModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal)
    return {};
  if (role == Qt::DisplayRole)
    return ColumnTitle(section);
  if (role == Qt::TextAlignmentRole)
    return QVariant::fromValue(Qt::Alignment(Qt::AlignLeft | Qt::AlignVCenter));
  return {};
}

ItemListing CItemRowsModel::Clear() { return Show(ItemListing{}); }

// Returns the listing that was shown until now, so the caller can keep it; Clear does the same
// with an empty one put in its place. The reset makes the views drop the indexes they held.
ItemListing CItemRowsModel::Show(const ItemListing& listing) {
  beginResetModel();
  ItemListing before = std::exchange(m_listing, listing);
  m_measurer.Forget();
  endResetModel();
  return before;
}

namespace {
// The bin text that marks a row as hidden.
const QString& NoBin() {
  static const QString noBin = QStringLiteral("*");
  return noBin;
}
}  // namespace

// Remembers the last text of each column, so a run of equal cells, such as one bin repeated over a
// hundred rows, is measured once.
int CItemRowsModel::Measurer::Width(int column, const QString& text) {
  if (text != lastText[column]) {
    lastText[column] = text;
    lastWidth[column] = metrics.horizontalAdvance(text);
  }
  return lastWidth[column];
}

// Records where the shown rows are. For bins A, *, B, *, C the first hidden row is 1 and
// shownAfter is 2, 4: shown row 0 is at 0, row 1 at 2 and row 2 at 4. A listing without hidden
// rows needs no index at all. `first` is the batch's position in the whole listing, so batches
// must be indexed in order and once each.
void CItemRowsModel::IndexRows(ItemListing& listing, const ItemRowArray& batch, qsizetype first) {
  for (qsizetype i = 0; i < batch.size(); ++i) {
    const qsizetype at = first + i;
    if (batch[i].bin == NoBin()) {
      // The first hidden row starts the index of the shown ones; those before it need none.
      if (listing.hidden++ == 0)
        listing.firstHidden = at;
    } else if (listing.hidden > 0) {
      listing.shownAfter.push_back(static_cast<int>(at));
    }
  }
}

// Goes on from where the last measuring stopped, up to but not including `end`, which must not
// exceed the number of rows. Hidden rows are passed over but count as measured, and the widths
// only grow.
void CItemRowsModel::MeasureRows(ItemListing& listing, qsizetype end, Measurer& measurer) {
  for (qsizetype at = listing.measured; at < end; ++at) {
    const ItemRow& row = listing.rows[at];
    if (row.bin == NoBin())
      continue;
    // Each cell is measured once, so sizing the columns of a large listing never measures
    // all of it again.
    const QString* cells[ItemListing::kColumns] = {&row.bin, &row.name, &row.partNumber, &row.revision};
    for (int c = 0; c < ItemListing::kColumns; ++c)
      listing.widest[c] = std::max(listing.widest[c], measurer.Width(c, *cells[c]));
  }
  listing.measured = std::max(listing.measured, end);
}

// The views are told of shown rows only: with 3 shown, a batch of 4 with one hidden row announces
// rows 3 to 5. The count is taken beforehand because beginInsertRows needs the range before the
// rows exist. A batch that is all hidden is stored without any notice.
void CItemRowsModel::Append(const ItemRowArray& batch) {
  const auto added = std::count_if(batch.begin(), batch.end(), [](const ItemRow& r) { return r.bin != NoBin(); });
  const qsizetype before = m_listing.ShownCount();
  if (added > 0)
    beginInsertRows({}, static_cast<int>(before), static_cast<int>(before + added - 1));
  // Must come before the rows are added, as the present size is the position of the batch's first
  // row.
  IndexRows(m_listing, batch, m_listing.rows.size());
  for (const ItemRow& row : batch)
    m_listing.rows.push_back(row);
  // Also catches up on earlier rows that were not measured yet, if a listing was shown half
  // measured.
  MeasureRows(m_listing, m_listing.rows.size(), m_measurer);
  if (added > 0)
    endInsertRows();
}

// Builds a listing apart from the one shown, which stays as it is. Its widths are still
// unmeasured; MeasureMore fills them in.
ItemListing CItemRowsModel::Indexed(const ItemRowArray& rows) const {
  ItemListing listing;
  // The server's own array, not a copy: it is what the cache keeps.
  listing.rows = ChunkedArray<ItemRow>(rows);
  IndexRows(listing, rows, 0);
  return listing;
}

// Measures a portion, so the work can be split over several calls: with 1000 rows, 900 of them
// measured, a count of 250 stops at 1000. A negative count measures nothing. The measurer is
// local, so the one used by Append keeps its state.
void CItemRowsModel::MeasureMore(ItemListing& listing, qsizetype count) const {
  Measurer measurer{m_metrics};
  MeasureRows(listing, std::min(listing.rows.size(), listing.measured + std::max<qsizetype>(count, 0)), measurer);
}

ItemListing CItemRowsModel::Measured(const ItemRowArray& rows) const {
  ItemListing listing = Indexed(rows);
  MeasureMore(listing, listing.rows.size());
  return listing;
}

// Takes over widths measured on another listing, but only if it shares its rows with the one shown
// and has got further. True means that a width changed and the columns need sizing again; progress
// without a wider cell is taken over but returns false.
bool CItemRowsModel::Widen(const ItemListing& measuring) {
  if (!m_listing.rows.SharesWith(measuring.rows) || m_listing.measured >= measuring.measured)
    return false;
  const bool wider = m_listing.widest != measuring.widest;
  m_listing.widest = measuring.widest;
  m_listing.measured = measuring.measured;
  return wider;
}

// The projects tree. A project's index has the internal id 0; a child's the row of its
// project plus one.

CProjectsModel::CProjectsModel(QObject* parent) : QAbstractItemModel(parent) {
  // The image numbers are those data picks from: 0 for a project, 1 for a model file, 2 for a
  // library.
  for (int i = 0; i < 3; ++i)
    m_images[i] = ProjectTreeImage(i);
}

CProjectsModel::~CProjectsModel() = default;

// The third child of the project in row 2 gets row 2 and internal id 3. A row or column out of
// range gives an invalid index, and so does a child as parent, since the tree has just two levels.
QModelIndex CProjectsModel::index(int row, int column, const QModelIndex& parent) const {
  if (column != 0 || row < 0)
    return {};
  if (!parent.isValid())
    return row < static_cast<int>(m_projects.size()) ? createIndex(row, 0, quintptr(0)) : QModelIndex();
  if (parent.internalId() != 0 || parent.row() >= static_cast<int>(m_projects.size()))
    return {};
  if (row >= ChildCount(m_projects[parent.row()]))
    return {};
  return createIndex(row, 0, quintptr(parent.row()) + 1);
}

// Undoes the numbering of index: internal id 3 leads back to the project in row 2. Projects lie at
// the top and have no parent.
QModelIndex CProjectsModel::parent(const QModelIndex& child) const {
  if (!child.isValid() || child.internalId() == 0)
    return {};
  return createIndex(static_cast<int>(child.internalId() - 1), 0, quintptr(0));
}

int CProjectsModel::rowCount(const QModelIndex& parent) const {
  if (!parent.isValid())
    return static_cast<int>(m_projects.size());
  if (parent.column() != 0 || parent.internalId() != 0 || parent.row() >= static_cast<int>(m_projects.size()))
    return 0;
  return ChildCount(m_projects[parent.row()]);
}

int CProjectsModel::columnCount(const QModelIndex&) const { return 1; }

// A project whose children were not set, or that has none, reports no children.
bool CProjectsModel::hasChildren(const QModelIndex& parent) const { return rowCount(parent) > 0; }

// Accepts the index of a project or of one of its children. Null when the number lies beyond the
// present projects, which callers must check.
const CProjectsModel::Project* CProjectsModel::ProjectOf(const QModelIndex& index) const {
  const quintptr at = index.internalId() == 0 ? quintptr(index.row()) : index.internalId() - 1;
  return at < m_projects.size() ? &m_projects[at] : nullptr;
}

// Children is null until a listing brings at least one name, so an unopened project and an empty
// one both count 0; the project's state tells them apart.
int CProjectsModel::ChildCount(const Project& project) const {
  return project.children ? static_cast<int>(project.children->modelFiles.size() + project.children->libraries.size())
                           : 0;
}

// Model files come first and libraries after them: with 3 model files and 2 libraries, rows 0 to 2
// are model files and rows 3 and 4 libraries.
bool CProjectsModel::IsLibraryRow(const Project& project, int row) const {
  return project.children && row >= project.children->modelFiles.size();
}

QString CProjectsModel::ChildName(const Project& project, int row) const {
  if (!project.children || row < 0 || row >= ChildCount(project))
    return {};
  const Children& c = *project.children;
  // A library's place in its own list is the row less the number of model files, so row 3 after 3
  // model files is library 0.
  return row < c.modelFiles.size() ? c.modelFiles[row] : c.libraries[row - c.modelFiles.size()];
}

QVariant CProjectsModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.model() != this)
    return {};
  const Project* project = ProjectOf(index);
  if (!project)
    return {};
  const bool isChild = index.internalId() != 0;
  if (isChild && index.row() >= ChildCount(*project))
    return {};
  switch (role) {
  case Qt::DisplayRole:
    return isChild ? ChildName(*project, index.row()) : project->name;
  case Qt::DecorationRole:
    return m_images[!isChild ? 0 : IsLibraryRow(*project, index.row()) ? 2 : 1];
  // Translates the project's inner state bits into the flags callers see; a child has nothing
  // unlisted.
  case kUnlistedRole:
    if (isChild)
      return 0;
    return ((project->state & kModelFilesMissing) ? kModelFilesUnlisted : 0) |
           ((project->state & kLibrariesMissing) ? kLibrariesUnlisted : 0);
  case Qt::ToolTipRole: {
    const int unlisted = data(index, kUnlistedRole).toInt();
    const bool modelFiles = unlisted & kModelFilesUnlisted;
    const bool libraries = unlisted & kLibrariesUnlisted;
    if (!modelFiles && !libraries)
      return {};
    return QStringLiteral("Incomplete: %1 could not be listed; select the project again to read it again.")
        .arg(modelFiles && libraries ? QStringLiteral("its model files and libraries")
             : modelFiles            ? QStringLiteral("its model files")
                                     : QStringLiteral("its libraries"));
  }
  // Packs the kind of item and its loaded flag into one number, which Kind and IsLoaded take apart
  // again.
  case Qt::UserRole: {
    if (!isChild)
      return kProjectItem | ((project->state & kLoaded) ? kLoadedFlag : 0);
    const int kind = IsLibraryRow(*project, index.row()) ? kLibraryItem : kModelFileItem;
    return kind | (project->children->loaded[index.row()] ? kLoadedFlag : 0);
  }
  default:
    return {};
  }
}

Qt::ItemFlags CProjectsModel::flags(const QModelIndex& index) const {
  if (!index.isValid())
    return Qt::NoItemFlags;
  Qt::ItemFlags flags = Qt::ItemIsSelectable | Qt::ItemIsEnabled;
  if (index.internalId() != 0)
    flags |= Qt::ItemNeverHasChildren;
  return flags;
}

// The reset makes all earlier indexes invalid, and the children and loaded flags of the former
// projects go with them, even for a name that appears again.
void CProjectsModel::SetProjects(const QStringList& names) {
  beginResetModel();
  m_projects.clear();
  m_projects.shrink_to_fit();
  m_projects.resize(static_cast<std::size_t>(names.size()));
  for (qsizetype i = 0; i < names.size(); ++i)
    m_projects[static_cast<std::size_t>(i)].name = names[i];
  endResetModel();
}

// An exact match, case included; of several projects with one name the first is found. An invalid
// index means there is none.
QModelIndex CProjectsModel::FindProject(const QString& name) const {
  for (std::size_t i = 0; i < m_projects.size(); ++i)
    if (m_projects[i].name == name)
      return createIndex(static_cast<int>(i), 0, quintptr(0));
  return {};
}

// Takes only a project's index of this model; any other is ignored. When a listing failed its
// names are not used, so that kind shows no children and the project is marked incomplete.
void CProjectsModel::SetChildren(const QModelIndex& index, bool modelFilesListed, const QStringList& modelFiles,
                                 bool librariesListed, const QStringList& libraries) {
  if (!index.isValid() || index.model() != this || index.internalId() != 0 ||
      index.row() >= static_cast<int>(m_projects.size()))
    return;
  Project& project = m_projects[static_cast<std::size_t>(index.row())];
  // What an earlier, incomplete opening showed is replaced.
  if (const int old = ChildCount(project); old > 0) {
    // Removal and insertion are announced separately, and the children change between each begin
    // and end, so the row count agrees with what the views were told.
    beginRemoveRows(index, 0, old - 1);
    project.children.reset();
    endRemoveRows();
  }
  // Filled apart and attached only inside the insertion below; were it attached earlier, the views
  // would count rows not yet announced. If nothing was listed it is dropped and the project keeps
  // no children.
  auto children = std::make_unique<Children>();
  if (modelFilesListed)
    children->modelFiles = modelFiles;
  if (librariesListed)
    children->libraries = libraries;
  // One flag per child in row order, model files before libraries; new children start as not
  // loaded, even those that were loaded before.
  children->loaded.assign(static_cast<std::size_t>(children->modelFiles.size() + children->libraries.size()), false);
  const int count = static_cast<int>(children->loaded.size());
  if (count > 0) {
    beginInsertRows(index, 0, count - 1);
    project.children = std::move(children);
    endInsertRows();
  }
  // Only a project listed in full is kept; one whose listings failed in part is asked
  // again on its next selection.
  project.state = (modelFilesListed && librariesListed ? kLoaded : 0) | (modelFilesListed ? 0 : kModelFilesMissing) |
                  (librariesListed ? 0 : kLibrariesMissing);
  // Needed even when no rows changed: an empty project listed in full still becomes loaded, and
  // one with a failed listing gains its tool tip.
  emit dataChanged(index, index, {Qt::ToolTipRole, Qt::UserRole, kUnlistedRole});
}

// Finds the child by names, not by an index, so it still works after the project's children were
// replaced. Every match is marked, duplicates included; an unknown name or a project without
// children changes nothing.
void CProjectsModel::MarkLoaded(const QString& projectName, const QString& name, bool library) {
  for (std::size_t p = 0; p < m_projects.size(); ++p) {
    Project& project = m_projects[p];
    if (project.name != projectName || !project.children)
      continue;
    const Children& c = *project.children;
    const QStringList& names = library ? c.libraries : c.modelFiles;
    // Turns a place in one list into a row: after 3 model files, library 1 is row 4.
    const int offset = library ? static_cast<int>(c.modelFiles.size()) : 0;
    for (qsizetype i = 0; i < names.size(); ++i) {
      if (names[i] != name)
        continue;
      const int row = offset + static_cast<int>(i);
      project.children->loaded[static_cast<std::size_t>(row)] = true;
      const QModelIndex child = createIndex(row, 0, quintptr(p) + 1);
      emit dataChanged(child, child, {Qt::UserRole});
    }
  }
}

// This and the helpers below read through the index's own data, so an invalid index is harmless:
// it gives 0, not loaded, or an empty name.
int CProjectsModel::Unlisted(const QModelIndex& index) { return index.data(kUnlistedRole).toInt(); }

int CProjectsModel::Kind(const QModelIndex& index) { return index.data(Qt::UserRole).toInt() & kKindMask; }

bool CProjectsModel::IsLoaded(const QModelIndex& index) { return (index.data(Qt::UserRole).toInt() & kLoadedFlag) != 0; }

QString CProjectsModel::Name(const QModelIndex& index) { return index.data(Qt::DisplayRole).toString(); }
