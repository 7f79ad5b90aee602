#include "LogPane.h"

#include <QtTest>

class LogPaneTest : public QObject {
  Q_OBJECT
private:
  // A shown pane of a fixed size, so that wrapping is what a person would see.
  std::unique_ptr<CLogPane> MakePane() {
    auto pane = std::make_unique<CLogPane>();
    pane->resize(300, 200);
    pane->show();
    if (!QTest::qWaitForWindowExposed(pane.get()))
      qWarning("pane not exposed");
    return pane;
  }

private slots:
  void firstMessageStartsWithoutBreak() {
    auto pane = MakePane();
    pane->AppendLog("first", true);
    QCOMPARE(pane->toPlainText(), QString("first"));
    pane->AppendLog("second", true);
    QCOMPARE(pane->toPlainText(), QString("first\nsecond"));
  }

  void continuationStaysOnTheLine() {
    auto pane = MakePane();
    pane->AppendLog("Step()...", true);
    pane->AppendLog(" succeeded.", false);
    pane->AppendLog("Next()...", true);
    QCOMPARE(pane->toPlainText(), QString("Step()... succeeded.\nNext()..."));
    QCOMPARE(pane->DisplayedLineCount(), 2);
  }

  void carriageReturnLineFeedBreaksTheLine() {
    auto pane = MakePane();
    pane->AppendLog("Exception error in X().\r\nTRANSIENT", true);
    QCOMPARE(pane->toPlainText(), QString("Exception error in X().\nTRANSIENT"));
    QCOMPARE(pane->DisplayedLineCount(), 2);
  }

  void the101stLineDropsTheOldest() {
    auto pane = MakePane();
    for (int i = 1; i <= 101; ++i)
      pane->AppendLog(QString("line %1").arg(i), true);
    QCOMPARE(pane->DisplayedLineCount(), 100);
    const QStringList lines = pane->toPlainText().split('\n');
    QCOMPARE(lines.size(), 100);
    QCOMPARE(lines.first(), QString("line 2"));
    QCOMPARE(lines.last(), QString("line 101"));
  }

  void wrappedMessageCountsAsSeveralLines() {
    auto pane = MakePane();
    for (int i = 1; i <= 99; ++i)
      pane->AppendLog(QString("short %1").arg(i), true);
    QCOMPARE(pane->DisplayedLineCount(), 99);

    const QString longMessage = QString("word ").repeated(60).trimmed();
    pane->AppendLog(longMessage, true);
    const int wrapped = pane->DisplayedLineCount() - 99;
    QVERIFY2(wrapped >= 3, qPrintable(QString("the long message took %1 lines").arg(wrapped)));

    // The pane now shows more than 100 lines; the next message keeps the last 99 and adds
    // one, dropping as many of the oldest short lines as the long one took beyond one.
    pane->AppendLog("after", true);
    QCOMPARE(pane->DisplayedLineCount(), 100);
    const QStringList blocks = pane->toPlainText().split('\n');
    QCOMPARE(blocks.last(), QString("after"));
    QCOMPARE(blocks.at(blocks.size() - 2), longMessage);
    QCOMPARE(blocks.first(), QString("short %1").arg(1 + wrapped));
  }

  void cutInsideAWrappedMessageKeepsItsTail() {
    auto pane = MakePane();
    const QString longMessage = QString("abcd ").repeated(80).trimmed();
    pane->AppendLog(longMessage, true);
    const int wrapped = pane->DisplayedLineCount();
    QVERIFY(wrapped >= 3);
    for (int i = 1; i < 100 - wrapped + 1; ++i)
      pane->AppendLog(QString("s%1").arg(i), true);
    QCOMPARE(pane->DisplayedLineCount(), 100);
    pane->AppendLog("last", true);
    QCOMPARE(pane->DisplayedLineCount(), 100);
    // The first displayed line of the long message went; the rest of it is still shown.
    const QString first = pane->toPlainText().split('\n').first();
    QVERIFY(first.size() < longMessage.size());
    QVERIFY(longMessage.endsWith(first));
  }
};

QTEST_MAIN(LogPaneTest)
#include "LogPane_test.moc"
