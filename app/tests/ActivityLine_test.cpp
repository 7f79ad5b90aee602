// The activity line: however often a job reports, the line changes its text on its own
// refresh, shows the newest progress, and shows the job's end at once.
#include "ActivityLine.h"

#include <QLabel>
#include <QPushButton>
#include <QtTest>

#include "AppTestSupport.h"

namespace {

const QChar kEllipsis(0x2026);

// Empty when `shown` is `whole` cut between words: its first words, "…", and what follows
// the cut in `whole` when that is kept (the time and progress of a job); or "…" and the
// last words of `whole`. Else what is wrong.
QString CutBetweenWords(const QString& shown, const QString& whole, const QString& keptEnd = QString()) {
  const qsizetype mark = shown.indexOf(kEllipsis);
  if (mark < 0)
    return "no ellipsis";
  if (shown == kEllipsis)
    return {};  // not even one word fits
  if (mark == 0) {
    const QString words = shown.mid(1);
    if (!whole.endsWith(words) || whole.size() == words.size() || whole[whole.size() - words.size() - 1] != ' ')
      return "the end kept does not begin at a word";
    return {};
  }
  const QString words = shown.left(mark);
  if (!whole.startsWith(words) || words.endsWith(' '))
    return "the start kept is not the text's own";
  if (whole.size() > words.size() && whole[words.size()] != ' ' && !whole.mid(words.size()).startsWith("..."))
    return QString("cut inside a word, before '%1'").arg(whole.mid(words.size(), 10));
  if (!whole.endsWith(shown.mid(mark + 1)) || !shown.mid(mark + 1).endsWith(keptEnd))
    return "what follows the cut is not the text's end";
  return {};
}

}  // namespace

class ActivityLineTest : public QObject {
  Q_OBJECT

  // Every text the line's label shows, in order, sampled at each event the label gets.
  struct Texts : QObject {
    QStringList seen;
    QLabel* label = nullptr;
    bool eventFilter(QObject*, QEvent*) override {
      Note();
      return false;
    }
    void Note() {
      if (seen.isEmpty() || seen.last() != label->text())
        seen << label->text();
    }
  };

private slots:
  void progressShowsOnTheRefreshNewestFirst() {
    CActivityLine line(QStringLiteral("test"));
    line.Begin(QStringLiteral("Listing"));
    // The start shows at once.
    QVERIFY2(line.Text().startsWith(QStringLiteral("Listing... 0.")), qPrintable(line.Text()));
    QVERIFY(line.StopButton()->isVisibleTo(&line));
    const QString started = line.Text();
    for (int i = 1; i <= 500; ++i)
      line.SetProgress(QStringLiteral("%1 server bindings").arg(i));
    // Not one repaint per report: nothing changed before the line's refresh.
    QCOMPARE(line.Text(), started);
    // On the refresh, the newest progress, never one before it.
    QTRY_VERIFY_WITH_TIMEOUT(line.Text() != started, apptest::Scaled(5000));
    QVERIFY2(line.Text().startsWith(QStringLiteral("Listing... ")), qPrintable(line.Text()));
    QVERIFY2(line.Text().endsWith(QStringLiteral(" s (500 server bindings)")), qPrintable(line.Text()));
    line.SetProgress(QStringLiteral("501 server bindings"));
    QTRY_VERIFY_WITH_TIMEOUT(line.Text().endsWith(QStringLiteral(" s (501 server bindings)")), apptest::Scaled(5000));
  }

  // A job's end shows at once, whatever progress was still to be shown, and stays: no
  // later refresh brings the job's text back.
  void theEndShowsAtOnceAndStays_data() {
    QTest::addColumn<QString>("idleNote");
    QTest::addColumn<bool>("noteWhileActive");
    QTest::newRow("empty") << QString() << false;
    QTest::newRow("note set before") << QStringLiteral("The naming service has not answered since 10:00:00.") << false;
    QTest::newRow("note set while the job ran") << QStringLiteral("Stale since 10:00:00.") << true;
  }
  void theEndShowsAtOnceAndStays() {
    QFETCH(QString, idleNote);
    QFETCH(bool, noteWhileActive);
    CActivityLine line(QStringLiteral("test"));
    if (!noteWhileActive)
      line.SetIdleNote(idleNote);
    line.Begin(QStringLiteral("Reading model file 'M' of 'P'"));
    if (noteWhileActive) {
      line.SetIdleNote(idleNote);
      QVERIFY(line.Text().startsWith(QStringLiteral("Reading model file 'M' of 'P'... ")));
    }
    line.SetProgress(QStringLiteral("10 parts, 0 assemblies"));
    line.End();
    QCOMPARE(line.Text(), idleNote);
    QVERIFY(!line.StopButton()->isVisibleTo(&line));
    QTest::qWait(3 * CActivityLine::kRefreshMs);
    QCOMPARE(line.Text(), idleNote);
    // The next job starts afresh, without the last one's progress.
    line.Begin(QStringLiteral("Listing"));
    QTest::qWait(2 * CActivityLine::kRefreshMs);
    QVERIFY2(!line.Text().contains(QStringLiteral("parts")), qPrintable(line.Text()));
  }

  // A line wider than its room gives way in its middle, from the job's name: the time and
  // the figure at its end stay in view, and the tooltip keeps the whole line. Rows: the
  // text's room beside the Stop button, and whether even the time and progress alone are
  // too wide for it.
  void aLongLineKeepsItsEndInView_data() {
    QTest::addColumn<int>("room");
    QTest::addColumn<bool>("fits");
    QTest::addColumn<bool>("tailAlone");
    QTest::newRow("room enough") << 3000 << true << false;
    QTest::newRow("the name elided") << 400 << false << false;
    QTest::newRow("narrower than the tail") << 120 << false << true;
  }
  void aLongLineKeepsItsEndInView() {
    QFETCH(int, room);
    QFETCH(bool, fits);
    QFETCH(bool, tailAlone);
    CActivityLine line(QStringLiteral("test"));
    line.resize(room + line.StopButton()->sizeHint().width() + 20, 30);
    line.show();
    QVERIFY(QTest::qWaitForWindowExposed(&line));
    auto* label = line.findChild<QLabel*>();
    const QString what = QStringLiteral("Reading model file 'A very long assembly name of the big project 2026' of "
                                        "project 'Big'");
    line.Begin(what);
    line.SetProgress(QStringLiteral("2992 parts, 12 assemblies"));
    const QString end = QStringLiteral(" s (2992 parts, 12 assemblies)");
    QTRY_VERIFY_WITH_TIMEOUT(line.Text().endsWith(end), apptest::Scaled(5000));
    const QString shown = line.ShownText();
    const QString context = QStringLiteral("shown '%1' of '%2' in %3 px").arg(shown, line.Text()).arg(label->width());
    QCOMPARE(label->toolTip(), line.Text());
    QVERIFY2(label->fontMetrics().horizontalAdvance(shown) <= label->contentsRect().width() || fits,
             qPrintable(context));
    QCOMPARE(shown == line.Text(), fits);
    if (fits)
      return;
    QVERIFY2(shown.contains(QChar(0x2026)), qPrintable(context));
    const QString cut = CutBetweenWords(shown, line.Text(), tailAlone ? QString() : end);
    QVERIFY2(cut.isEmpty(), qPrintable(cut + ": " + context));
    if (tailAlone) {
      // Even then what is at the end stays.
      QVERIFY2(shown.startsWith(QChar(0x2026)) && shown.endsWith(QStringLiteral(" assemblies)")), qPrintable(context));
    } else {
      QVERIFY2(shown.endsWith(end), qPrintable(context));
      QVERIFY2(shown.startsWith(QStringLiteral("Reading")), qPrintable(context));
    }
    // Room again: the whole line, without waiting for the next refresh.
    line.End();
    line.SetIdleNote(what);
    line.resize(3000, 30);
    QTRY_COMPARE_WITH_TIMEOUT(line.ShownText(), what, apptest::Scaled(5000));
  }

  // A note too wide for its room (an outage's, which the naming line shows for as long as
  // it lasts) is cut between two words, as many of them kept as fit; the tooltip keeps it
  // whole. Rows: the room for the text.
  void aLongNoteIsCutBetweenWords_data() {
    QTest::addColumn<int>("room");
    for (int room : {60, 150, 250, 400})
      QTest::addRow("%d px", room) << room;
  }
  void aLongNoteIsCutBetweenWords() {
    QFETCH(int, room);
    CActivityLine line(QStringLiteral("naming"));
    line.resize(room + 20, 30);
    line.show();
    QVERIFY(QTest::qWaitForWindowExposed(&line));
    auto* label = line.findChild<QLabel*>();
    const QString note = QStringLiteral("The naming service has not answered since 10:00:00 (cannot connect); the "
                                        "tree is as listed at 09:59:58.");
    line.SetIdleNote(note);
    const QString shown = line.ShownText();
    const QString context = QStringLiteral("shown '%1' in %2 px").arg(shown).arg(label->contentsRect().width());
    QCOMPARE(label->toolTip(), note);
    QVERIFY2(label->fontMetrics().horizontalAdvance(shown) <= label->contentsRect().width(), qPrintable(context));
    const QString cut = CutBetweenWords(shown, note);
    QVERIFY2(cut.isEmpty(), qPrintable(cut + ": " + context));
    // No fewer words than fit: the next one would not.
    const QString kept = shown.chopped(1);
    const qsizetype next = note.indexOf(' ', kept.size() + 1);
    if (next > 0)
      QVERIFY2(label->fontMetrics().horizontalAdvance(note.left(next) + kEllipsis) > label->contentsRect().width(),
               qPrintable(context));
  }

  // Over a busy second the text changes a few times, not once per report.
  void aBusyJobChangesTheTextAFewTimesASecond() {
    CActivityLine line(QStringLiteral("test"));
    line.show();
    Texts texts;
    texts.label = line.findChild<QLabel*>();
    line.Begin(QStringLiteral("Listing"));
    texts.Note();
    QElapsedTimer clock;
    clock.start();
    int reports = 0;
    while (clock.elapsed() < 1000) {
      line.SetProgress(QStringLiteral("%1 server bindings").arg(++reports));
      texts.Note();
      QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
    }
    const qint64 elapsed = clock.elapsed();
    line.End();
    texts.Note();
    // The start, one change per refresh that fell due, and the end.
    const qsizetype most = 2 + elapsed / CActivityLine::kRefreshMs + 1;
    QVERIFY2(texts.seen.size() <= most,
             qPrintable(QString("%1 texts over %2 ms and %3 reports").arg(texts.seen.size()).arg(elapsed).arg(reports)));
    QVERIFY(reports > texts.seen.size());
    QCOMPARE(texts.seen.last(), QString());
  }
};

QTEST_MAIN(ActivityLineTest)
#include "ActivityLine_test.moc"
