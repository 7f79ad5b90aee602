// The models of the projects tree and of the parts and assemblies lists, on their own and
// watched by Qt's model tester, which fails the test on an index, a parent or a signal
// that does not fit the rows.
#include "ServerModels.h"

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QFontMetrics>
#include <QSignalSpy>
#include <QtTest>

namespace {

ItemRow Row(const QString& bin, const QString& name) { return {bin, name, name + "-n", name + "-r"}; }

QStringList Shown(const QAbstractItemModel& model) {
  QStringList rows;
  for (int r = 0; r < model.rowCount(); ++r) {
    QStringList cells;
    for (int c = 0; c < model.columnCount(); ++c)
      cells << model.index(r, c).data().toString();
    rows << cells.join('|');
  }
  return rows;
}

// The widest cell of each column over the rows whose bin is not "*", measured afresh.
std::array<int, ItemListing::kColumns> Widest(const ItemRowArray& rows, const QFont& font) {
  const QFontMetrics metrics(font);
  std::array<int, ItemListing::kColumns> widest{};
  for (const ItemRow& row : rows) {
    if (row.bin == "*")
      continue;
    const QString cells[] = {row.bin, row.name, row.partNumber, row.revision};
    for (int c = 0; c < ItemListing::kColumns; ++c)
      widest[c] = std::max(widest[c], metrics.horizontalAdvance(cells[c]));
  }
  return widest;
}

}  // namespace

class ServerModelsTest : public QObject {
  Q_OBJECT

private slots:
  // Rows stream in batches, "*" bins anywhere among them: those are counted, never shown,
  // and the rows shown keep the server's order whichever batch they came in.
  void hiddenRowsAcrossBatches_data() {
    QTest::addColumn<QList<ItemRowArray>>("batches");
    const ItemRow a = Row("B1", "a"), b = Row("B1", "bb"), c = Row("B2", "a much longer name"), h = Row("*", "hidden");
    QTest::newRow("none hidden") << QList<ItemRowArray>{{a, b}, {c}};
    QTest::newRow("first row hidden") << QList<ItemRowArray>{{h, a}, {b, c}};
    QTest::newRow("hidden in a later batch") << QList<ItemRowArray>{{a, b}, {c, h}, {a}};
    QTest::newRow("a batch of hidden only") << QList<ItemRowArray>{{a}, {h, h}, {b}};
    QTest::newRow("all hidden") << QList<ItemRowArray>{{h}, {h, h}};
    QTest::newRow("the longest is hidden") << QList<ItemRowArray>{{a, Row("*", "a name longer than any shown")}, {b}};
  }
  void hiddenRowsAcrossBatches() {
    QFETCH(QList<ItemRowArray>, batches);
    const QFont font = QApplication::font();
    CItemRowsModel model(font);
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    ItemRowArray all;
    QStringList expected;
    for (const ItemRowArray& batch : batches) {
      model.Append(batch);
      all += batch;
      for (const ItemRow& row : batch)
        if (row.bin != "*")
          expected << QStringList{row.bin, row.name, row.partNumber, row.revision}.join('|');
      QCOMPARE(Shown(model), expected);
    }
    QCOMPARE(model.TotalRows(), all.size());
    QCOMPARE(model.rowCount(), expected.size());
    QCOMPARE(model.Listing().widest, Widest(all, font));
    // A batch that shows nothing tells the views nothing.
    int told = 0;
    for (const QList<QVariant>& signal : inserted)
      told += signal.at(2).toInt() - signal.at(1).toInt() + 1;
    QCOMPARE(told, expected.size());

    // The same rows as one array that did not stream in: the same listing.
    const ItemListing whole = model.Measured(all);
    QCOMPARE(whole.hidden, model.Listing().hidden);
    QCOMPARE(whole.firstHidden, model.Listing().firstHidden);
    QVERIFY(whole.shownAfter == model.Listing().shownAfter);
    QCOMPARE(whole.widest, model.Listing().widest);
    QCOMPARE(whole.rows.Chunks().size(), 1);
    QCOMPARE(whole.rows.Chunks().constFirst().constData(), all.constData());
  }

  // The chunked array against a plain one: appended to across chunk boundaries, with or
  // without an array adopted whole as its first chunk; every element found where it was
  // put, and a copy appended to leaving the original as it was.
  void chunkedArray_data() {
    QTest::addColumn<int>("adopted");
    QTest::addColumn<int>("appended");
    constexpr int k = static_cast<int>(ChunkedArray<int>::kChunk);
    QTest::newRow("empty") << 0 << 0;
    QTest::newRow("one") << 0 << 1;
    QTest::newRow("one short of a chunk") << 0 << k - 1;
    QTest::newRow("a chunk") << 0 << k;
    QTest::newRow("one into the second") << 0 << k + 1;
    QTest::newRow("several chunks and a part") << 0 << 3 * k + 5;
    QTest::newRow("adopted only") << 7 << 0;
    QTest::newRow("adopted, then a few") << 7 << 3;
    QTest::newRow("adopted larger than a chunk, then chunks") << k + 3 << 2 * k + 1;
  }
  void chunkedArray() {
    QFETCH(int, adopted);
    QFETCH(int, appended);
    QVector<int> whole;
    for (int i = 0; i < adopted; ++i)
      whole << 1000000 + i;
    ChunkedArray<int> chunked(whole);
    QVector<int> plain = whole;
    for (int i = 0; i < appended; ++i) {
      chunked.push_back(i);
      plain.push_back(i);
    }
    QCOMPARE(chunked.size(), plain.size());
    QCOMPARE(chunked.isEmpty(), plain.isEmpty());
    for (qsizetype i = 0; i < plain.size(); ++i)
      QCOMPARE(chunked[i], plain[i]);
    // The adopted array is the first chunk itself; no chunk after it is over kChunk.
    if (adopted > 0)
      QCOMPARE(chunked.Chunks().constFirst().constData(), whole.constData());
    for (qsizetype c = adopted > 0 ? 1 : 0; c < chunked.Chunks().size(); ++c)
      QVERIFY(chunked.Chunks().at(c).size() <= ChunkedArray<int>::kChunk);

    ChunkedArray<int> copy = chunked;
    QCOMPARE(copy.Chunks().constData(), chunked.Chunks().constData());
    // Copies share their elements until one is appended to; equal arrays made apart do not.
    QCOMPARE(copy.SharesWith(chunked), !plain.isEmpty());
    ChunkedArray<int> apart(whole);
    for (int i = 0; i < appended; ++i)
      apart.push_back(i);
    QVERIFY(apart == chunked);
    QVERIFY(!apart.SharesWith(chunked));
    copy.push_back(-1);
    QVERIFY(!copy.SharesWith(chunked));
    QCOMPARE(copy.size(), plain.size() + 1);
    QCOMPARE(copy[plain.size()], -1);
    QCOMPARE(chunked.size(), plain.size());
    QVERIFY(!(copy == chunked));
    for (qsizetype i = 0; i < plain.size(); ++i)
      QCOMPARE(chunked[i], plain[i]);
  }

  // A listing of several chunks streamed in batches that straddle the chunks' boundaries,
  // with "*" rows at the boundaries: the rows shown, the hidden count, the widths and every
  // chunk's first and last row are those of the same rows given whole.
  void rowsAcrossChunks_data() {
    QTest::addColumn<QList<int>>("batchSizes");
    QTest::addColumn<QList<int>>("hiddenAt");
    constexpr int k = static_cast<int>(ChunkedArray<ItemRow>::kChunk);
    QTest::newRow("none hidden, uneven batches") << QList<int>{1, 499, 500, k, 700, 2 * k + 3} << QList<int>{};
    QTest::newRow("hidden at the boundaries")
        << QList<int>{1, k - 1, 1, 500, 500, k + 7, k - 1000}
        << QList<int>{0, k - 1, k, k + 1, 2 * k - 1, 2 * k, 3 * k + 7};
    QTest::newRow("first hidden late") << QList<int>{k, k, k, 9} << QList<int>{2 * k + 5, 2 * k + 6, 3 * k};
    QTest::newRow("one batch of it all") << QList<int>{3 * k + 1} << QList<int>{k, 3 * k};
  }
  void rowsAcrossChunks() {
    QFETCH(QList<int>, batchSizes);
    QFETCH(QList<int>, hiddenAt);
    const QFont font = QApplication::font();
    CItemRowsModel model(font);
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    ItemRowArray all;
    QStringList expected;
    int next = 0;
    for (const int size : batchSizes) {
      ItemRowArray batch;
      for (int i = 0; i < size; ++i, ++next) {
        // A name that grows now and then, so that the widest cell is not the first.
        const ItemRow row = Row(hiddenAt.contains(next) ? "*" : QString("B%1").arg(next % 3),
                                QString("item %1").arg(next) + QString(next % 997 == 0 ? next / 997 : 0, 'w'));
        batch << row;
        if (row.bin != "*")
          expected << QStringList{row.bin, row.name, row.partNumber, row.revision}.join('|');
      }
      model.Append(batch);
      all += batch;
      QCOMPARE(model.rowCount(), expected.size());
    }
    QCOMPARE(model.TotalRows(), all.size());
    QCOMPARE(model.Listing().hidden, hiddenAt.size());
    QCOMPARE(Shown(model), expected);
    QCOMPARE(model.Listing().widest, Widest(all, font));

    // The first and last row shown of each chunk of rows held, and the row after each.
    constexpr qsizetype k = ChunkedArray<ItemRow>::kChunk;
    for (qsizetype at = 0; at < all.size(); at += k) {
      for (const qsizetype row : {at, at + k - 1, at + k}) {
        if (row >= all.size())
          continue;
        QCOMPARE(model.Listing().rows[row].name, all[row].name);
        const qsizetype shown = expected.indexOf(QStringList{all[row].bin, all[row].name, all[row].partNumber,
                                                             all[row].revision}.join('|'));
        if (all[row].bin == "*") {
          QCOMPARE(shown, -1);
          continue;
        }
        QCOMPARE(model.index(static_cast<int>(shown), 1).data().toString(), all[row].name);
      }
    }

    const ItemListing whole = model.Measured(all);
    QCOMPARE(whole.ShownCount(), model.Listing().ShownCount());
    QCOMPARE(whole.hidden, model.Listing().hidden);
    QCOMPARE(whole.firstHidden, model.Listing().firstHidden);
    QVERIFY(whole.shownAfter == model.Listing().shownAfter);
    QCOMPARE(whole.widest, model.Listing().widest);
    for (qsizetype row = 0; row < whole.ShownCount(); ++row)
      QCOMPARE(whole.Shown(row).name, model.Listing().Shown(row).name);

    // Shown again from the whole: one reset, the same rows.
    CItemRowsModel again(font);
    QAbstractItemModelTester againTester(&again, QAbstractItemModelTester::FailureReportingMode::QtTest);
    again.Show(whole);
    QCOMPARE(Shown(again), expected);
  }

  // Rows that did not stream in: indexed at once, then measured a slice at a time, in
  // slices of any size, "*" rows among them and the widest cells anywhere. Shown before
  // the measuring is done, a list has every row at once and takes the widths as they come;
  // it ends as the same rows streamed in.
  void measuredInSlices_data() {
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("slice");
    QTest::addColumn<QList<int>>("hiddenAt");
    QTest::addColumn<int>("widestAt");
    constexpr int k = static_cast<int>(ChunkedArray<ItemRow>::kChunk);
    QTest::newRow("one row") << 1 << 1 << QList<int>{} << 0;
    QTest::newRow("slices of one, first hidden") << 9 << 1 << QList<int>{0} << 8;
    QTest::newRow("the widest in the last slice") << 3 * k + 5 << k << QList<int>{7, k, 3 * k + 4} << 3 * k + 3;
    QTest::newRow("the widest hidden") << 2 * k << 300 << QList<int>{k + 1} << k + 1;
    QTest::newRow("one slice for all") << k + 1 << 10 * k << QList<int>{k} << 5;
    QTest::newRow("all hidden") << 40 << 7 << QList<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18,
                                                         19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34,
                                                         35, 36, 37, 38, 39}
                                << 3;
  }
  void measuredInSlices() {
    QFETCH(int, count);
    QFETCH(int, slice);
    QFETCH(QList<int>, hiddenAt);
    QFETCH(int, widestAt);
    const QFont font = QApplication::font();
    ItemRowArray all;
    for (int i = 0; i < count; ++i)
      all << Row(hiddenAt.contains(i) ? "*" : QString("B%1").arg(i % 4),
                 i == widestAt ? QString("the widest name of all, by far, at %1").arg(i) : QString("item %1").arg(i));
    CItemRowsModel streamed(font);
    streamed.Append(all.mid(0, count / 2));
    streamed.Append(all.mid(count / 2));

    CItemRowsModel model(font);
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    ItemListing measuring = model.Indexed(all);
    // The server's array itself, its hidden rows found, nothing measured.
    QCOMPARE(measuring.rows.Chunks().constFirst().constData(), all.constData());
    QCOMPARE(measuring.hidden, streamed.Listing().hidden);
    QCOMPARE(measuring.ShownCount(), streamed.Listing().ShownCount());
    QCOMPARE(measuring.measured, 0);
    QVERIFY(measuring.Measuring());
    QCOMPARE(measuring.widest, (std::array<int, ItemListing::kColumns>{}));

    // Shown at once: every row, and nothing for the views to find out of order.
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
    model.Show(measuring);
    QCOMPARE(Shown(model), Shown(streamed));
    std::array<int, ItemListing::kColumns> before = model.Listing().widest;
    int slices = 0;
    while (measuring.Measuring()) {
      const qsizetype was = measuring.measured;
      model.MeasureMore(measuring, slice);
      QCOMPARE(measuring.measured, std::min<qsizetype>(was + slice, count));
      ++slices;
      // The list takes the widths found so far; they only grow.
      const bool wider = model.Widen(measuring);
      QCOMPARE(model.Listing().measured, measuring.measured);
      QCOMPARE(model.Listing().widest, measuring.widest);
      QCOMPARE(wider, before != measuring.widest);
      for (int c = 0; c < ItemListing::kColumns; ++c)
        QVERIFY(measuring.widest[c] >= before[c]);
      before = measuring.widest;
    }
    QCOMPARE(slices, (count + slice - 1) / slice);
    QCOMPARE(reset.size(), 1);
    QCOMPARE(measuring.widest, streamed.Listing().widest);
    QCOMPARE(model.Listing().widest, Widest(all, font));
    QCOMPARE(model.Measured(all).widest, Widest(all, font));
    // Nothing past the end.
    model.MeasureMore(measuring, slice);
    QCOMPARE(measuring.measured, count);
    QVERIFY(!model.Widen(measuring));

    // A listing not shown changes nothing on screen: rows equal but not shared, or a list
    // that shows other rows.
    ItemListing other = model.Indexed(all);
    model.MeasureMore(other, count);
    CItemRowsModel elsewhere(font);
    elsewhere.Show(model.Indexed(all));
    QVERIFY(!elsewhere.Widen(other));
    QCOMPARE(elsewhere.Listing().measured, 0);
  }

  // Rows streamed onto a listing shown before its measuring was done: the cells the slices
  // had not reached are measured with the batch, so the widths are never short.
  void appendedBeforeMeasured() {
    const QFont font = QApplication::font();
    ItemRowArray first;
    for (int i = 0; i < 50; ++i)
      first << Row("B", i == 40 ? QString("a long name near the end of the first rows") : QString("item %1").arg(i));
    const ItemRowArray second{Row("B", "x"), Row("*", "hidden")};
    CItemRowsModel model(font);
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    ItemListing measuring = model.Indexed(first);
    model.MeasureMore(measuring, 10);
    model.Show(measuring);
    model.Append(second);
    QCOMPARE(model.Listing().measured, model.TotalRows());
    QCOMPARE(model.Listing().widest, Widest(first + second, font));
    QCOMPARE(model.rowCount(), 51);
  }

  // What a list showed is handed back when it shows another, so the caller decides where
  // its last reference goes.
  void showHandsBackWhatItShowed() {
    CItemRowsModel model(QApplication::font());
    ItemRowArray rows{Row("B", "a"), Row("B", "b")};
    QVERIFY(model.Show(model.Measured(rows)).rows.isEmpty());
    const ItemListing shown = model.Listing();
    const ItemListing back = model.Clear();
    QVERIFY(back.rows.SharesWith(shown.rows));
    QCOMPARE(back.widest, shown.widest);
    QCOMPARE(model.rowCount(), 0);
    QVERIFY(model.Clear().rows.isEmpty());
  }

  // A listing kept and shown again is the one that streamed in: the same rows (shared, not
  // copied), the same columns' widths; clearing the list leaves what was kept alone.
  void listingShownAgain() {
    CItemRowsModel streamed(QApplication::font());
    for (int b = 0; b < 4; ++b) {
      ItemRowArray batch;
      for (int i = 0; i < 300; ++i)
        batch << Row(i % 7 == 0 ? "*" : QString("B%1").arg(b), QString("item %1.%2").arg(b).arg(i));
      streamed.Append(batch);
    }
    const ItemListing kept = streamed.Listing();
    const QStringList before = Shown(streamed);
    streamed.Clear();
    QCOMPARE(streamed.rowCount(), 0);
    QCOMPARE(kept.ShownCount(), before.size());

    CItemRowsModel again(QApplication::font());
    QAbstractItemModelTester tester(&again, QAbstractItemModelTester::FailureReportingMode::QtTest);
    QSignalSpy reset(&again, &QAbstractItemModel::modelReset);
    again.Show(kept);
    QCOMPARE(reset.size(), 1);
    QCOMPARE(Shown(again), before);
    QCOMPARE(again.Listing().rows.Chunks().constData(), kept.rows.Chunks().constData());
    QCOMPARE(again.Listing().widest, kept.widest);
    QCOMPARE(again.headerData(2, Qt::Horizontal).toString(), QString("Part Number"));
  }

  // The projects, then what an opening lists under one: kinds, images, the loaded state,
  // and what a project listed in part left out, with the tool tip that says it.
  void projectsTree_data() {
    QTest::addColumn<bool>("modelFilesListed");
    QTest::addColumn<bool>("librariesListed");
    QTest::addColumn<QStringList>("children");
    QTest::addColumn<int>("unlisted");
    QTest::addColumn<QString>("toolTip");
    const QString again = "; select the project again to read it again.";
    QTest::newRow("whole") << true << true << QStringList{"M1", "M2", "L1"} << 0 << QString();
    QTest::newRow("no libraries") << true << false << QStringList{"M1", "M2"} << CProjectsModel::kLibrariesUnlisted
                                  << "Incomplete: its libraries could not be listed" + again;
    QTest::newRow("no model files") << false << true << QStringList{"L1"} << CProjectsModel::kModelFilesUnlisted
                                    << "Incomplete: its model files could not be listed" + again;
    QTest::newRow("nothing") << false << false << QStringList()
                             << (CProjectsModel::kModelFilesUnlisted | CProjectsModel::kLibrariesUnlisted)
                             << "Incomplete: its model files and libraries could not be listed" + again;
  }
  void projectsTree() {
    QFETCH(bool, modelFilesListed);
    QFETCH(bool, librariesListed);
    QFETCH(QStringList, children);
    QFETCH(int, unlisted);
    QFETCH(QString, toolTip);
    CProjectsModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    model.SetProjects({"Alpha", "Beta", "Beta", "Gamma"});
    QCOMPARE(model.rowCount(), 4);
    const QModelIndex beta = model.FindProject("Beta");
    QCOMPARE(beta.row(), 1);
    QVERIFY(!model.FindProject("beta").isValid());
    QVERIFY(!model.hasChildren(beta));
    QCOMPARE(CProjectsModel::Kind(beta), CProjectsModel::kProjectItem);
    QVERIFY(!CProjectsModel::IsLoaded(beta));
    QVERIFY(!beta.data(Qt::DecorationRole).value<QIcon>().isNull());

    // An earlier opening that listed something else is replaced.
    model.SetChildren(beta, true, {"Old"}, false, {});
    model.SetChildren(beta, modelFilesListed, {"M1", "M2"}, librariesListed, {"L1"});
    QStringList names;
    for (int r = 0; r < model.rowCount(beta); ++r) {
      const QModelIndex child = model.index(r, 0, beta);
      QCOMPARE(child.parent(), beta);
      QCOMPARE(model.rowCount(child), 0);
      QVERIFY(model.flags(child) & Qt::ItemNeverHasChildren);
      QVERIFY(!CProjectsModel::IsLoaded(child));
      QCOMPARE(CProjectsModel::Unlisted(child), 0);
      const bool library = modelFilesListed ? r >= 2 : true;
      QCOMPARE(CProjectsModel::Kind(child), library ? CProjectsModel::kLibraryItem : CProjectsModel::kModelFileItem);
      names << CProjectsModel::Name(child);
    }
    QCOMPARE(names, children);
    QCOMPARE(CProjectsModel::IsLoaded(beta), modelFilesListed && librariesListed);
    QCOMPARE(CProjectsModel::Unlisted(beta), unlisted);
    QCOMPARE(beta.data(Qt::ToolTipRole).toString(), toolTip);
    // The other project of the same name was not opened.
    QCOMPARE(model.rowCount(model.index(2, 0)), 0);
    QCOMPARE(CProjectsModel::Unlisted(model.index(2, 0)), 0);

    // A listed model file or library is marked in its project only, and only its own kind.
    if (librariesListed) {
      model.MarkLoaded("Beta", "L1", true);
      const QModelIndex library = model.index(model.rowCount(beta) - 1, 0, beta);
      QVERIFY(CProjectsModel::IsLoaded(library));
    }
    model.MarkLoaded("Beta", "L1", false);
    model.MarkLoaded("Alpha", "M1", false);
    if (modelFilesListed)
      QVERIFY(!CProjectsModel::IsLoaded(model.index(0, 0, beta)));

    // A refresh empties every project's children.
    model.SetProjects({"Beta"});
    QCOMPARE(model.rowCount(model.index(0, 0)), 0);
    QCOMPARE(CProjectsModel::Unlisted(model.index(0, 0)), 0);
    QVERIFY(!CProjectsModel::IsLoaded(model.index(0, 0)));
    model.SetProjects({});
    QCOMPARE(model.rowCount(), 0);
  }
};

QTEST_MAIN(ServerModelsTest)
#include "ServerModels_test.moc"
