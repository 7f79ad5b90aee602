#include "History.h"
#include "HistoryPlot.h"

#include <QImage>
#include <QRegularExpression>
#include <QtTest>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

std::vector<int> Contents(const CHistoryRing<int>& ring) {
  std::vector<int> values;
  for (std::size_t i = 0; i < ring.Size(); ++i)
    values.push_back(ring[i]);
  return values;
}

// Whether any pixel of column x, inside the frame, is red (the marks of a lost echo or of a
// walk that could not list the service), even lightened; the series' blues, green, grey
// and orange are not.
bool RedInColumn(const QImage& image, const QRect& plot, int x) {
  for (int y = plot.top() + 2; y < plot.bottom() - 1; ++y) {
    const QColor c = image.pixelColor(x, y);
    if (c.red() > 180 && c.green() < 170 && c.blue() < 170 && std::abs(c.green() - c.blue()) < 40)
      return true;
  }
  return false;
}

QImage Painted(QWidget& w) {
  return w.grab().toImage().convertToFormat(QImage::Format_RGB32);
}

}  // namespace

class HistoryPlotTest : public QObject {
  Q_OBJECT
private slots:
  // The ring keeps the newest `capacity` values, oldest first, however many came.
  void ringKeepsTheNewestInOrder_data() {
    QTest::addColumn<int>("capacity");
    QTest::addColumn<int>("pushed");
    QTest::newRow("empty") << 4 << 0;
    QTest::newRow("part full") << 4 << 3;
    QTest::newRow("exactly full") << 4 << 4;
    QTest::newRow("one over") << 4 << 5;
    QTest::newRow("wrapped several times") << 4 << 11;
    QTest::newRow("capacity one") << 1 << 3;
  }
  void ringKeepsTheNewestInOrder() {
    QFETCH(int, capacity);
    QFETCH(int, pushed);
    CHistoryRing<int> ring(static_cast<std::size_t>(capacity));
    for (int i = 1; i <= pushed; ++i)
      ring.Push(i);
    std::vector<int> expected;
    for (int i = std::max(1, pushed - capacity + 1); i <= pushed; ++i)
      expected.push_back(i);
    QCOMPARE(ring.Capacity(), std::size_t(capacity));
    QCOMPARE(Contents(ring), expected);
    if (pushed > 0)
      QCOMPARE(ring.Newest(), pushed);
    // Cleared, it starts over from its first slot and fills as a new one would.
    ring.Clear();
    QVERIFY(ring.Empty());
    ring.Push(100);
    QCOMPARE(Contents(ring), std::vector<int>{100});
  }

  // The search for a time bound over a wrapped ring.
  void ringFindsTheFirstAfterABound() {
    CHistoryRing<int> ring(5);
    for (int i = 1; i <= 8; ++i)  // holds 4..8, its oldest not in the first slot
      ring.Push(i * 10);
    const std::vector<std::pair<int, std::size_t>> cases{{0, 0}, {40, 0}, {41, 1}, {60, 2}, {80, 4}, {81, 5}};
    for (const auto& c : cases) {
      const int bound = c.first;
      QCOMPARE(ring.FirstWhere([bound](int v) { return v >= bound; }), c.second);
    }
  }

  // Echoes and lost echoes are held in order, the caption counts the lost ones, the oldest
  // go once the ring is full, and what is older than the span is not shown.
  void echoPlotHoldsWhatCame() {
    CEchoPlot plot;
    const Clock::time_point t0 = Clock::now() - seconds(1000);
    for (int i = 0; i < 40; ++i)
      plot.AddEcho("hostA", i % 10 != 9, 0.001 * (i + 1), t0 + milliseconds(500 * i));
    QCOMPARE(plot.Host(), QString("hostA"));
    QCOMPARE(plot.Samples().Size(), std::size_t(40));
    for (std::size_t i = 0; i < 40; ++i) {
      QCOMPARE(plot.Samples()[i].lost, i % 10 == 9);
      QCOMPARE(plot.Samples()[i].at, t0 + milliseconds(500 * i));
    }
    QCOMPARE(plot.Samples()[3].seconds, 0.004);
    QCOMPARE(plot.FirstShown(), std::size_t(0));
    QVERIFY2(QRegularExpression("^Echo times of 'hostA' \\(20 s\\): 4 of 40 lost; newest no echo at \\d\\d:\\d\\d:\\d\\d$")
                 .match(plot.Caption())
                 .hasMatch(),
             qPrintable(plot.Caption()));

    // Past its capacity the ring keeps the newest; past the span they are held, not shown.
    const std::size_t more = CEchoPlot::kCapacity;
    for (std::size_t i = 0; i < more; ++i)
      plot.AddEcho("hostA", true, 0.002, t0 + milliseconds(20'000 + 400 * static_cast<int>(i)));
    QCOMPARE(plot.Samples().Size(), CEchoPlot::kCapacity);
    QVERIFY(!plot.Samples()[0].lost);
    QCOMPARE(plot.Samples().Newest().at, t0 + milliseconds(20'000 + 400 * static_cast<int>(more - 1)));
    const auto span = plot.Samples().Newest().at - plot.Samples()[plot.FirstShown()].at;
    QVERIFY(span <= CEchoPlot::kSpan);
    QVERIFY(plot.FirstShown() > 0);
    QVERIFY(plot.Samples().Newest().at - plot.Samples()[plot.FirstShown() - 1].at > CEchoPlot::kSpan);
    QVERIFY2(plot.Caption().startsWith(QString("Echo times of 'hostA' (5 min): 0 of %1 lost; newest 2.0 msec at ")
                                           .arg(plot.Samples().Size() - plot.FirstShown())),
             qPrintable(plot.Caption()));
    // A point stamped before the newest (a clock read early) goes at the newest's time, so
    // that the ring stays in time order for its search.
    const Clock::time_point newest = plot.Samples().Newest().at;
    plot.AddEcho("hostA", false, 0.0, newest - seconds(100));
    QCOMPARE(plot.Samples().Newest().at, newest);
    QVERIFY(plot.Samples().Newest().lost);
  }

  // The history is one host's: the same host keeps it, another starts anew.
  void anotherHostOrServiceStartsAnew() {
    CEchoPlot echo;
    echo.AddEcho("hostA", true, 0.001);
    echo.SetHost("hostA");
    QCOMPARE(echo.Samples().Size(), std::size_t(1));
    echo.SetHost("hostB");
    QCOMPARE(echo.Samples().Size(), std::size_t(0));
    echo.AddEcho("hostA", true, 0.001);
    echo.AddEcho("hostC", false, 0.0);
    QCOMPARE(echo.Host(), QString("hostC"));
    QCOMPARE(echo.Samples().Size(), std::size_t(1));

    CWalkPlot walks;
    walks.AddWalk("hostA", 1570, WalkSample{Clock::now(), 0.2, 3, 0, false, true});
    walks.SetService("hostA", 1570);
    QCOMPARE(walks.Samples().Size(), std::size_t(1));
    walks.SetService("hostA", 1770);
    QCOMPARE(walks.Samples().Size(), std::size_t(0));
    walks.AddWalk("hostB", 1570, WalkSample{Clock::now(), 0.2, 3, 0, false, true});
    QCOMPARE(walks.Service(), QString("hostB:1570"));
    QCOMPARE(walks.Samples().Size(), std::size_t(1));
  }

  // A lost echo is drawn as a red mark across the frame where it came, and the tooltip
  // there says so; answered echoes leave no red anywhere.
  void lostEchoIsMarked() {
    CEchoPlot plot;
    plot.resize(500, 120);
    const Clock::time_point t0 = Clock::now() - seconds(30);
    for (int i = 0; i < 20; ++i)
      plot.AddEcho("hostA", true, 0.002 + 0.0001 * i, t0 + milliseconds(500 * i));
    const QRect frame = plot.PlotRect();
    const QImage answered = Painted(plot);
    for (int x = frame.left() + 1; x < frame.right(); ++x)
      QVERIFY2(!RedInColumn(answered, frame, x), qPrintable(QString::number(x)));

    // The newest is drawn at the frame's right edge.
    plot.AddEcho("hostA", false, 0.0, t0 + milliseconds(500 * 20));
    const QImage lost = Painted(plot);
    const int x = frame.right() - 1;
    QVERIFY(RedInColumn(lost, frame, x));
    QVERIFY2(plot.ToolTipAt(QPoint(x, frame.center().y())).endsWith(": no echo came back"),
             qPrintable(plot.ToolTipAt(QPoint(x, frame.center().y()))));
    // An answered echo's tooltip gives its time; away from any echo, what the plot shows.
    const QString before = plot.ToolTipAt(QPoint(x - 5, frame.center().y()));
    QVERIFY2(before.contains(": echo after 3.9 msec") || before.contains(": echo after 4.0 msec"), qPrintable(before));
    QVERIFY(plot.ToolTipAt(QPoint(frame.left() + 2, frame.center().y())).startsWith("The echo time of each ping"));
    QVERIFY(plot.ToolTipAt(QPoint(2, 2)).startsWith("The echo time of each ping"));
  }

  // A walk that could not list the service is a red column, its tooltip says so; the others
  // give their time and count.
  void walkOutageIsMarked() {
    CWalkPlot plot;
    plot.resize(500, 120);
    const Clock::time_point t0 = Clock::now() - seconds(30);
    for (int i = 0; i < 5; ++i)
      plot.AddWalk("hostA", 1570, WalkSample{t0 + seconds(i), 0.1 * (i + 1), 10 + i, i == 4 ? 2 : 0, false, true});
    const QRect frame = plot.PlotRect();
    const int newest = frame.right() - 3;
    QVERIFY(!RedInColumn(Painted(plot), frame, newest));
    QVERIFY2(plot.ToolTipAt(QPoint(newest, frame.center().y())).endsWith("after 500 msec: 14 server bindings, 2 not answering"),
             qPrintable(plot.ToolTipAt(QPoint(newest, frame.center().y()))));

    plot.AddWalk("hostA", 1570, WalkSample{t0 + seconds(6), 1.0, 0, 0, true, true});
    plot.AddWalk("hostA", 1570, WalkSample{t0 + seconds(8), 60.0, 7, 0, false, false});
    const QImage image = Painted(plot);
    const double column = double(frame.width() - 2) / double(CWalkPlot::kLeastColumns);
    const int outage = frame.right() - 1 - static_cast<int>(1.5 * column);
    QVERIFY(RedInColumn(image, frame, outage));
    QVERIFY2(plot.ToolTipAt(QPoint(outage, frame.center().y())).endsWith("the naming service could not be listed"),
             qPrintable(plot.ToolTipAt(QPoint(outage, frame.center().y()))));
    QVERIFY(plot.ToolTipAt(QPoint(newest, frame.center().y())).endsWith("so the count is partial"));
    // The caption names the naming service the walks listed, never the host and port
    // fields: until its address is known, none.
    QCOMPARE(plot.Caption(), QString("Naming walks: time (bars), server bindings (line); 1 of 7 not listed"));
    QVERIFY(plot.SetNamingService(CORBA::IT_ReferenceAddress{"10.1.2.3", 2809}));
    QVERIFY(!plot.SetNamingService(std::nullopt));
    QVERIFY(!plot.SetNamingService(CORBA::IT_ReferenceAddress{"10.1.2.3", 2809}));
    QCOMPARE(plot.Caption(), QString("Naming walks of the naming service at 10.1.2.3:2809: time (bars), server "
                                     "bindings (line); 1 of 7 not listed"));
    // Left of the oldest walk there is none: the tooltip says what is walked and what the
    // host field picks.
    const QString tip = plot.ToolTipAt(QPoint(frame.left() + 2, frame.center().y()));
    QVERIFY2(tip.startsWith("Each naming walk of the naming service at 10.1.2.3:2809, the last 120,"), qPrintable(tip));
    QVERIFY2(tip.contains("That naming service is the broker's own (its NameService), whatever the host field says: "
                          "the host only picks the servers' context kor/varnex4/<host> in it."),
             qPrintable(tip));
    QVERIFY2(!tip.contains("hostA") && !tip.contains("1570"), qPrintable(tip));
  }

  // The bindings' line joins each walk to the next, with a dot on each, and breaks where
  // the service could not be listed.
  void walkLineBreaksAtAnOutage() {
    CWalkPlot plot;
    plot.resize(500, 120);
    const Clock::time_point t0 = Clock::now() - seconds(30);
    // Walks 0 to 5, the fourth an outage; the first lists 10 bindings (the scale's top), the
    // others 5 (the frame's middle height). The bars stay low, under the line.
    const std::vector<int> servers{10, 5, 5, -1, 5, 5};
    for (std::size_t i = 0; i < servers.size(); ++i) {
      const bool outage = servers[i] < 0;
      plot.AddWalk("hostA", 1570,
                   WalkSample{t0 + seconds(static_cast<int>(i)), 0.01, outage ? 0 : servers[i], 0, outage, true});
    }
    const QRect frame = plot.PlotRect();
    const double column = double(frame.width() - 2) / double(CWalkPlot::kLeastColumns);
    const auto centre = [&](double walk) {
      return frame.right() - 1 - (double(servers.size()) - walk) * column + column / 2;
    };
    const int middle = static_cast<int>(std::lround(frame.bottom() - 1 - 0.5 * (frame.height() - 3)));
    const QImage image = Painted(plot);
    // Green within a pixel of (x, middle): the line's or a dot's.
    const auto green = [&](double x) {
      for (int y = middle - 1; y <= middle + 1; ++y) {
        const QColor c = image.pixelColor(static_cast<int>(std::lround(x)), y);
        if (c.green() > c.red() + 40 && c.green() > c.blue() + 40)
          return true;
      }
      return false;
    };
    QVERIFY(green(centre(1.5)));  // between walks 1 and 2
    QVERIFY(green(centre(4.5)));  // between walks 4 and 5
    QVERIFY(!green(centre(3)));   // the outage, no line across it
    QVERIFY(!green(centre(2.5)));
    QVERIFY(!green(centre(3.5)));
    // The dots: each walk's is wider than the line.
    for (const double walk : {1.0, 2.0, 4.0, 5.0}) {
      const int x = static_cast<int>(std::lround(centre(walk)));
      const QColor above = image.pixelColor(x, middle - 2);
      QVERIFY2(above.green() > above.red() + 40, qPrintable(QString::number(walk)));
    }
  }

  // Empty, full, and at sizes down to nothing: each paints, without a point outside its
  // history or a division by nothing.
  void paintsAtAnySize() {
    CEchoPlot echo;
    CWalkPlot walks;
    const Clock::time_point t0 = Clock::now() - seconds(400);
    for (const QSize size : {QSize(400, 100), QSize(1, 1), QSize(30, 20), QSize(2000, 300)}) {
      echo.resize(size);
      walks.resize(size);
      QVERIFY(!echo.grab().isNull());
      QVERIFY(!walks.grab().isNull());
    }
    for (std::size_t i = 0; i < 2 * CEchoPlot::kCapacity; ++i)
      echo.AddEcho("h", i % 3 != 0, i % 7 == 0 ? 2.5 : 0.0004, t0 + milliseconds(200 * static_cast<int>(i)));
    for (std::size_t i = 0; i < 2 * CWalkPlot::kCapacity; ++i)
      walks.AddWalk("h", 1, WalkSample{t0 + seconds(static_cast<int>(i)), i % 5 ? 0.01 : 0.0, static_cast<int>(i),
                                       int(i % 3), i % 4 == 0, i % 6 != 0});
    for (const QSize size : {QSize(400, 100), QSize(1, 1), QSize(30, 20), QSize(2000, 300)}) {
      echo.resize(size);
      walks.resize(size);
      QVERIFY(!echo.grab().isNull());
      QVERIFY(!walks.grab().isNull());
    }
    // One echo, lost: the scale still reads as times.
    CEchoPlot lone;
    lone.resize(300, 90);
    lone.AddEcho("h", false, 0.0);
    QVERIFY(!lone.grab().isNull());
  }
};

QTEST_MAIN(HistoryPlotTest)
#include "HistoryPlot_test.moc"
