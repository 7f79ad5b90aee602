/*
 * Drives a log pane the way a program would, appending messages and then comparing its plain text,
 * its count of displayed lines and its list of entries. Each test builds its own pane, so no state
 * passes between tests and they can run in any order. Two units run through the checks: a message,
 * which is one newline-separated piece of the text, and a displayed line, of which a wrapped
 * message takes several. The limit of 100 applies to displayed lines. Escaping and shortening are
 * also checked directly on the text functions, without a pane.
 */
#include "LogPane.h"

#include "ExceptionText.h"

#include <QtTest>

class LogPaneTest : public QObject {
  Q_OBJECT
private:
  // A shown pane of a fixed size, so that wrapping is what a person would see.
  std::unique_ptr<CLogPane> MakePane() {
    auto pane = std::make_unique<CLogPane>();
    pane->resize(300, 200);
    pane->show();
    // QVERIFY returns without a value, so it cannot be used in a function that returns the pane. A
    // pane that is not exposed therefore only warns, and the test goes on.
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
    // The break is put before a new message, not after the old one, so the text never ends in an
    // empty line.
    QCOMPARE(pane->toPlainText(), QString("first\nsecond"));
  }

  void continuationStaysOnTheLine() {
    auto pane = MakePane();
    pane->AppendLog("Step()...", true);
    pane->AppendLog(" succeeded.", false);
    pane->AppendLog("Next()...", true);
    QCOMPARE(pane->toPlainText(), QString("Step()... succeeded.\nNext()..."));
    // Three calls make two lines, because the call with false adds to the line already there.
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
    // The 99 short messages take one line each, so whatever exceeds 99 belongs to the long one.
    // The number is measured because it depends on the font.
    const int wrapped = pane->DisplayedLineCount() - 99;
    // If the message took one line, the next append would drop just one short line and the test
    // would prove nothing about wrapping.
    QVERIFY2(wrapped >= 3, qPrintable(QString("the long message took %1 lines").arg(wrapped)));

    // The pane now shows more than 100 lines; the next message keeps the last 99 and adds
    // one, dropping as many of the oldest short lines as the long one took beyond one.
    pane->AppendLog("after", true);
    QCOMPARE(pane->DisplayedLineCount(), 100);
    const QStringList blocks = pane->toPlainText().split('\n');
    QCOMPARE(blocks.last(), QString("after"));
    QCOMPARE(blocks.at(blocks.size() - 2), longMessage);
    // If the long message took 4 lines, 103 were shown. Keeping the last 99 drops "short 1" to
    // "short 4", so the first is "short 5", which is 1 + 4.
    QCOMPARE(blocks.first(), QString("short %1").arg(1 + wrapped));
  }

  void cutInsideAWrappedMessageKeepsItsTail() {
    auto pane = MakePane();
    const QString longMessage = QString("abcd ").repeated(80).trimmed();
    pane->AppendLog(longMessage, true);
    const int wrapped = pane->DisplayedLineCount();
    QVERIFY(wrapped >= 3);
    // Adds 100 - wrapped short messages, filling the pane exactly. With 5 wrapped lines that is s1
    // to s95, and nothing has been dropped yet.
    for (int i = 1; i < 100 - wrapped + 1; ++i)
      pane->AppendLog(QString("s%1").arg(i), true);
    QCOMPARE(pane->DisplayedLineCount(), 100);
    pane->AppendLog("last", true);
    QCOMPARE(pane->DisplayedLineCount(), 100);
    // The first displayed line of the long message went; the rest of it is still shown.
    const QString first = pane->toPlainText().split('\n').first();
    QVERIFY(first.size() < longMessage.size());
    // Had the whole message been dropped, the first piece would be "s1", which is not an ending of
    // it.
    QVERIFY(longMessage.endsWith(first));
  }

  // Every character that could clear, recolour or reverse the pane shows as "?"; what a
  // person can read stays as it is.
  void textsAreShownEscaped_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("shown");
    QTest::newRow("plain") << QString("host-1.example") << QString("host-1.example");
    QTest::newRow("terminal escape") << QString("\x1b[2Jhost") << QString("?[2Jhost");
    // The literal is split after \x7f because a hex escape takes in every hex digit that follows,
    // and "b" is one.
    QTest::newRow("C0 and DEL") << QString("a\x01\x07\x7f" "b\tc") << QString("a???b?c");
    // These characters are added as QChar, since single bytes above 0x7f in a narrow literal would
    // be read as broken UTF-8.
    QTest::newRow("C1") << (QString("a") + QChar(0x85) + QChar(0x9b) + "b") << QString("a??b");
    QTest::newRow("lone carriage return") << QString("ab\rcd") << QString("ab?cd");
    QTest::newRow("right-to-left override") << (QString("abc") + QChar(0x202e) + "txt.exe") << QString("abc?txt.exe");
    QTest::newRow("embeddings and pop") << (QString(QChar(0x202a)) + QChar(0x202b) + QChar(0x202c) + QChar(0x202d))
                                        << QString("????");
    QTest::newRow("isolates") << (QString(QChar(0x2066)) + QChar(0x2067) + QChar(0x2068) + QChar(0x2069))
                              << QString("????");
    QTest::newRow("direction marks") << (QString("a") + QChar(0x200e) + QChar(0x200f) + "b") << QString("a??b");
    QTest::newRow("letters of other scripts stay") << QString::fromUtf8("Grüße שלום 主机") << QString::fromUtf8("Grüße שלום 主机");
    // U+200D comes just before the direction marks U+200E and U+200F, so this row catches a range
    // that starts one too early.
    QTest::newRow("zero-width joiner stays") << (QString("a") + QChar(0x200d) + "b") << (QString("a") + QChar(0x200d) + "b");
  }
  void textsAreShownEscaped() {
    QFETCH(QString, text);
    QFETCH(QString, shown);
    QCOMPARE(PrintableText(text), shown);
    // Texts this short pass through EchoText with escaping alone; its shortening has its own test.
    QCOMPARE(EchoText(text), shown);
    auto pane = MakePane();
    // The raw text is passed in, so the pane itself must do the escaping.
    pane->AppendLog("Unable to resolve host '" + text + "'.", true);
    QCOMPARE(pane->toPlainText(), "Unable to resolve host '" + shown + "'.");
  }

  void lineBreaksStayBreaks() {
    auto pane = MakePane();
    pane->AppendLog(QString("one\r\ntwo\nthree") + QChar(0x202e), true);
    QCOMPARE(pane->toPlainText(), QString("one\ntwo\nthree?"));
  }

  void longEchoIsShortenedWithItsLength_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("shown");
    QTest::newRow("at the bound") << QString(200, 'h') << QString(200, 'h');
    // The bound applies to the text kept, not to the result: 201 characters become 200 plus the
    // note.
    QTest::newRow("one beyond") << QString(201, 'h') << QString(200, 'h') + QString::fromUtf8("… (201 characters)");
    QTest::newRow("ten thousand") << QString(10000, 'h') << QString(200, 'h') + QString::fromUtf8("… (10000 characters)");
    QTest::newRow("escaped as well") << QString("\x1b").repeated(300)
                                     << QString(200, '?') + QString::fromUtf8("… (300 characters)");
    // A character outside the basic plane is never cut in half.
    const QString clef = QString::fromUtf8("\U0001D11E");
    // The clef takes two UTF-16 units, so the length is 199 + 2 + 4 = 205. A cut at 200 would
    // split the pair, so the text stops at 199.
    QTest::newRow("surrogate pair at the cut") << QString(199, 'h') + clef + "tail"
                                               << QString(199, 'h') + QString::fromUtf8("… (205 characters)");
  }
  void longEchoIsShortenedWithItsLength() {
    QFETCH(QString, typed);
    QFETCH(QString, shown);
    QCOMPARE(EchoText(typed), shown);
  }

  // A 10,000-character host echoed in an error keeps the line that says what failed, and
  // the lines before it, among the kept lines.
  void longEchoLeavesTheFailureInView() {
    auto pane = MakePane();
    pane->AppendLog("Ping of host 'earlier' failed at 10:00:00; trying again while the host stays.", true);
    const QString host(10000, 'x');
    // The caller shortens the host before appending; the pane does not shorten long messages, it
    // only drops lines from the top.
    pane->AppendLog(QString("Unable to resolve host '%1' to an IP address.").arg(EchoText(host)), true);
    pane->AppendLog(QString("Ping of host '%1' failed at 10:00:01; trying again while the host stays.").arg(EchoText(host)),
                    true);
    QVERIFY(pane->DisplayedLineCount() < CLogPane::kMaxLines);
    const QStringList lines = pane->toPlainText().split('\n');
    // Three messages give three pieces however often they wrap, so none was dropped.
    QCOMPARE(lines.size(), 3);
    QVERIFY(lines[0].startsWith("Ping of host 'earlier' failed"));
    QVERIFY(lines[1].endsWith(QString::fromUtf8("… (10000 characters)' to an IP address.")));
    QVERIFY(lines[2].endsWith("trying again while the host stays."));
  }

  // The messages with their times are exactly what the pane shows, through continuations,
  // multi-line and wrapped messages and the limit cutting a message in the middle.
  void entriesAreWhatThePaneShows() {
    auto pane = MakePane();
    // Joins the entries with newlines, which must give the pane's text exactly, even when an entry
    // holds a newline of its own.
    auto joined = [&] {
      QStringList texts;
      for (const CLogPane::Entry& e : pane->Entries())
        texts << e.text;
      return texts.join('\n');
    };
    const QDateTime before = QDateTime::currentDateTimeUtc();
    pane->AppendLog("", true);
    pane->AppendLog("Step()...", true);
    QCOMPARE(joined(), pane->toPlainText());
    pane->AppendLog(" succeeded.", false);
    pane->AppendLog("Exception error in X().\r\nTRANSIENT\x07", true);
    // Four calls leave two entries: the empty first message leaves none, and the continuation
    // joins "Step()...". The two-line exception is one entry.
    QCOMPARE(pane->Entries().size(), size_t(2));
    QCOMPARE(pane->Entries().front().text, QString("Step()... succeeded."));
    QCOMPARE(pane->Entries().back().text, QString("Exception error in X().\nTRANSIENT?"));
    QCOMPARE(joined(), pane->toPlainText());
    // Long messages wrap into several lines: the limit cuts inside one of them.
    const QString wide = QString("word ").repeated(40);
    // Every seventh message is wide and every fifth gets a continuation; at 0 and 35 both happen.
    // Comparing after each step catches a mismatch at the very append that cuts a message.
    for (int i = 0; i < 60; ++i) {
      pane->AppendLog(QString("%1 %2").arg(i).arg(i % 7 == 0 ? wide : QString()), true);
      if (i % 5 == 0)
        pane->AppendLog(" more", false);
      QCOMPARE(joined(), pane->toPlainText());
    }
    // A full pane shows that the loop did reach the limit, so the comparisons above covered cut
    // messages.
    QCOMPARE(pane->DisplayedLineCount(), CLogPane::kMaxLines);
    QDateTime last = before;
    for (const CLogPane::Entry& e : pane->Entries()) {
      // QDateTime compares instants whatever their time zone, so the order checks below would not
      // notice a local time.
      QCOMPARE(e.time.timeSpec(), Qt::UTC);
      QVERIFY(e.time >= last);
      last = e.time;
    }
    QVERIFY(last <= QDateTime::currentDateTimeUtc());
  }
};

// Creates the application object that widgets need and runs the private slots, using each _data
// slot to supply rows to the test of the same name. The .moc include is needed because the
// Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(LogPaneTest)
#include "LogPane_test.moc"
