#pragma once

#include "ProjectCache.h"

#include <QAbstractItemModel>
#include <QAbstractTableModel>
#include <QFont>
#include <QFontMetrics>
#include <QIcon>
#include <QString>
#include <QStringList>
#include <QVector>

#include <array>
#include <memory>
#include <vector>

// A growing array held in chunks of at most kChunk elements. Appending never moves what is
// held: an array that doubles copies all it holds into memory never touched before, and
// where page faults are slow that one append is a long block. An element is found in
// constant time. The first chunk may be an array adopted whole (the server's own rows,
// shared, not copied). Copies share the chunks; a copy appended to copies only its last
// chunk, if that is shared.
template <typename T>
class ChunkedArray {
public:
  static constexpr int kChunkShift = 10;
  static constexpr qsizetype kChunk = qsizetype(1) << kChunkShift;

  ChunkedArray() = default;
  // `whole` becomes the first chunk, as it is; what is appended after it goes into chunks
  // of its own.
  explicit ChunkedArray(const QVector<T>& whole) {
    if (whole.isEmpty())
      return;
    m_chunks.push_back(whole);
    m_first = whole.size();
    m_size = whole.size();
  }

  qsizetype size() const { return m_size; }
  bool isEmpty() const { return m_size == 0; }
  const T& operator[](qsizetype i) const {
    if (i < m_first)
      return m_chunks.at(0).at(i);
    const qsizetype j = i - m_first;
    return m_chunks.at(1 + (j >> kChunkShift)).at(j & (kChunk - 1));
  }
  void push_back(const T& value) {
    if (m_chunks.isEmpty() || m_chunks.constLast().size() == (m_chunks.size() == 1 ? m_first : kChunk)) {
      m_chunks.push_back(QVector<T>());
      // A first chunk grows as a small listing needs; the ones after it are for a large
      // listing, and are taken whole at once.
      if (m_chunks.size() > 1)
        m_chunks.last().reserve(kChunk);
    }
    m_chunks.last().push_back(value);
    ++m_size;
  }
  // The chunks themselves: two arrays that share them hold the same chunks, not equal ones.
  const QVector<QVector<T>>& Chunks() const { return m_chunks; }
  // Whether both are copies of one array that neither has appended to since: the same
  // elements, held once.
  bool SharesWith(const ChunkedArray& other) const {
    return !m_chunks.isEmpty() && m_chunks.constData() == other.m_chunks.constData() && m_size == other.m_size;
  }

  friend bool operator==(const ChunkedArray& a, const ChunkedArray& b) {
    if (a.size() != b.size())
      return false;
    for (qsizetype i = 0; i < a.size(); ++i)
      if (!(a[i] == b[i]))
        return false;
    return true;
  }

private:
  QVector<QVector<T>> m_chunks;
  // The elements the first chunk holds once full: kChunk, or the size of an array adopted.
  qsizetype m_first = kChunk;
  qsizetype m_size = 0;
};

// What a parts or assemblies list shows: the rows as the server gave them, which of them
// are shown, and the widest text of each column. The rows are shared, never copied, between
// the list on screen and the project cache, so a listing shown again costs a reference, not
// a pass over its rows.
struct ItemListing {
  static constexpr int kColumns = 4;
  ChunkedArray<ItemRow> rows;
  // A bin of "*" stands for no bin: such rows are counted but not shown. The rows before
  // the first hidden one are shown as they are; `shownAfter` lists the rows shown after it,
  // by their index in `rows`.
  qsizetype hidden = 0;
  qsizetype firstHidden = 0;
  ChunkedArray<int> shownAfter;
  // The widest cell of each column in pixels of the list's font, over the shown rows of the
  // first `measured` rows: a listing that did not stream in is measured a slice at a time
  // after it is kept, and may be shown before that is done.
  std::array<int, kColumns> widest{};
  qsizetype measured = 0;

  qsizetype ShownCount() const { return rows.size() - hidden; }
  bool Measuring() const { return measured < rows.size(); }
  const ItemRow& Shown(qsizetype row) const {
    return rows[hidden == 0 || row < firstHidden ? row : shownAfter[row - firstHidden]];
  }
};

// The rows of the parts list or the assemblies list: four columns (Bin, Name, Part Number,
// Revision), one row per shown item. Batches that stream in are appended; a listing kept
// from before is shown again as it was kept.
class CItemRowsModel : public QAbstractTableModel {
  Q_OBJECT
public:
  // `font`: the list's, in which the cells are measured as they arrive.
  explicit CItemRowsModel(const QFont& font, QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

  static QString ColumnTitle(int column);

  // The rows shown and those counted: every row given, "*" bins included.
  const ItemListing& Listing() const { return m_listing; }
  qsizetype TotalRows() const { return m_listing.rows.size(); }

  // Both return the listing shown before, for the caller to let go of where it will: the
  // last reference to a large listing frees every string of its rows.
  ItemListing Clear();
  // Shows `listing` as it is: its hidden rows were found before, and its widths measured
  // (or are being measured: see Widen).
  ItemListing Show(const ItemListing& listing);
  // Appends a batch, measuring only its own cells (and any the listing shown had left).
  void Append(const ItemRowArray& batch);
  // A listing of `rows` (for rows that did not stream in), the server's own array adopted
  // as it is, its hidden rows found and nothing measured yet.
  ItemListing Indexed(const ItemRowArray& rows) const;
  // Measures up to `count` more rows of `listing` in the list's font.
  void MeasureMore(ItemListing& listing, qsizetype count) const;
  // Indexed and measured whole, in one go.
  ItemListing Measured(const ItemRowArray& rows) const;
  // When the listing shown is `measuring` (its rows shared), takes the widths measured so
  // far; true when they changed.
  bool Widen(const ItemListing& measuring);

private:
  // Measures cells; a cell with the same text as the one measured before it in its column
  // (the bin of most rows, often the revision) is not measured again.
  struct Measurer {
    const QFontMetrics& metrics;
    std::array<QString, ItemListing::kColumns> lastText{};
    std::array<int, ItemListing::kColumns> lastWidth{};
    int Width(int column, const QString& text);
    void Forget() {
      lastText = {};
      lastWidth = {};
    }
  };
  // Counts the hidden rows of `batch`, rows of `listing` from index `first` on, and indexes
  // the shown ones after the first hidden.
  static void IndexRows(ItemListing& listing, const ItemRowArray& batch, qsizetype first);
  // Measures the shown cells of `listing`'s rows from `measured` up to `end`.
  static void MeasureRows(ItemListing& listing, qsizetype end, Measurer& measurer);

  QFontMetrics m_metrics;
  ItemListing m_listing;
  // The last cells measured, as the batches of one listing arrive.
  Measurer m_measurer{m_metrics};
};

// The projects tree: the server's projects at the top level, and under each project that
// was opened its model files, then its libraries. Every row is a name in a list; nothing is
// held per row but the name and a few flags.
class CProjectsModel : public QAbstractItemModel {
  Q_OBJECT
public:
  // The kind of an item, as its Qt::UserRole data gives it (the kind in the high 16 bits,
  // the loaded flag in bit 0).
  static constexpr int kProjectItem = 0;
  static constexpr int kModelFileItem = 0x10000;
  static constexpr int kLibraryItem = 0x20000;
  static constexpr int kLoadedFlag = 1;
  static constexpr int kKindMask = ~0xFFFF;
  // What the last opening of a project could not list, as its kUnlistedRole data gives it
  // (kModelFilesUnlisted | kLibrariesUnlisted); 0 for a project listed in full or not opened
  // yet, and for every model file and library. Its tooltip is made from it.
  static constexpr int kUnlistedRole = Qt::UserRole + 1;
  static constexpr int kModelFilesUnlisted = 1;
  static constexpr int kLibrariesUnlisted = 2;

  explicit CProjectsModel(QObject* parent = nullptr);
  ~CProjectsModel() override;

  QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
  QModelIndex parent(const QModelIndex& child) const override;
  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  bool hasChildren(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;

  // Empties the tree, or fills it with projects none of which is opened yet.
  void SetProjects(const QStringList& names);
  // The first project of that name; invalid when there is none.
  QModelIndex FindProject(const QString& name) const;
  // Puts what the server listed under a project, replacing what an earlier opening put
  // there. A project listed in full is loaded; one whose listings failed in part says what
  // they left out (kUnlistedRole, and its tool tip) and is read again on its next selection.
  void SetChildren(const QModelIndex& project, bool modelFilesListed, const QStringList& modelFiles,
                   bool librariesListed, const QStringList& libraries);
  // Marks the model file (or library) `name` of every project called `project` as loaded.
  void MarkLoaded(const QString& project, const QString& name, bool library);

  static int Kind(const QModelIndex& index);
  static bool IsLoaded(const QModelIndex& index);
  static QString Name(const QModelIndex& index);
  static int Unlisted(const QModelIndex& index);

private:
  enum : quint8 { kLoaded = 1, kModelFilesMissing = 2, kLibrariesMissing = 4 };
  struct Children {
    QStringList modelFiles;
    QStringList libraries;
    std::vector<bool> loaded;  // per child, model files first
  };
  struct Project {
    QString name;
    quint8 state = 0;
    // Only an opened project has any.
    std::unique_ptr<Children> children;
  };
  int ChildCount(const Project& project) const;
  QString ChildName(const Project& project, int row) const;
  bool IsLibraryRow(const Project& project, int row) const;
  const Project* ProjectOf(const QModelIndex& index) const;

  std::vector<Project> m_projects;
  QIcon m_images[3];
};
