/*
 * Runs FormatEchoTime over a table of times in seconds and compares each result with the exact
 * text expected for it.
 */
#include "EchoTime.h"

#include <QtTest>

class EchoTimeTest : public QObject {
  Q_OBJECT
private slots:
  void format_data() {
    QTest::addColumn<double>("seconds");
    QTest::addColumn<QString>("text");
    const QString micro(QChar(0x00B5));
    // Negative and zero times both give empty text.
    QTest::newRow("cleared") << -1.0 << QString();
    QTest::newRow("zero") << 0.0 << QString();
    QTest::newRow("12 ms") << 0.0123 << "12 msec";
    QTest::newRow("3.1 ms") << 0.0031 << "3.1 msec";
    QTest::newRow("457 us") << 0.0004567 << ("457 " + micro + "sec");
    QTest::newRow("0.05 us") << 0.00000005 << ("0.05 " + micro + "sec");
    QTest::newRow("2.5 s") << 2.5 << "2.5 sec";
    QTest::newRow("12 s") << 12.3 << "12 sec";
    // A unit's lower bound belongs to that unit: 0.001 gives 1.0 msec, not 1000 µsec.
    QTest::newRow("exactly 1 ms") << 0.001 << "1.0 msec";
    QTest::newRow("exactly 1 s") << 1.0 << "1.0 sec";
    QTest::newRow("150 s") << 150.0 << "150 sec";
  }
  void format() {
    QFETCH(double, seconds);
    QFETCH(QString, text);
    QCOMPARE(FormatEchoTime(seconds), text);
  }
};

QTEST_APPLESS_MAIN(EchoTimeTest)
#include "EchoTime_test.moc"
