#include "ArgumentVector.h"

#include <QtTest>

class ArgumentVectorTest : public QObject {
  Q_OBJECT
private slots:
  void wordsAreCopiedAsGiven_data() {
    QTest::addColumn<QStringList>("words");
    QTest::newRow("empty") << QStringList{};
    QTest::newRow("program only") << QStringList{"/usr/bin/varnexdiag"};
    // A quoted host of two words reaches main() as one word; it stays one word.
    QTest::newRow("host with space") << QStringList{"/opt/x y/varnexdiag", "-H", "big host"};
    QTest::newRow("broker options") << QStringList{"varnexdiag", "-ORBInitRef",
                                                   "NameService=corbaloc::127.0.0.1:2809/NameService"};
    QTest::newRow("empty word kept") << QStringList{"varnexdiag", "", "\"quoted\""};
  }
  void wordsAreCopiedAsGiven() {
    QFETCH(QStringList, words);
    std::vector<QByteArray> storage;
    std::vector<const char*> argv;
    for (const auto& w : words) storage.push_back(w.toUtf8());
    for (const auto& s : storage) argv.push_back(s.constData());
    ArgumentVector v(static_cast<int>(argv.size()), argv.data());
    QCOMPARE(v.GetCount(), words.size());
    char** items = v.GetItems();
    if (words.isEmpty()) {
      QVERIFY(items == nullptr);
      return;
    }
    for (int i = 0; i < words.size(); ++i) {
      QCOMPARE(QString::fromUtf8(items[i]), words[i]);
      QVERIFY(items[i] != argv[i]);  // a copy, not the caller's storage
    }
    QVERIFY(items[words.size()] == nullptr);
  }

  // A broker that takes its options out of the array leaves the count and the words intact.
  void brokerMayRearrangeTheArray() {
    ArgumentVector v;
    for (const char* w : {"prog", "-ORBInitRef", "NameService=x", "-H", "host"}) v.Add(w);
    char** items = v.GetItems();
    items[1] = items[3];
    items[2] = items[4];
    items[3] = nullptr;
    QCOMPARE(v.GetCount(), 5);
    char** again = v.GetItems();
    QCOMPARE(QByteArray(again[1]), QByteArray("-ORBInitRef"));
    QCOMPARE(QByteArray(again[4]), QByteArray("host"));
  }
};

QTEST_APPLESS_MAIN(ArgumentVectorTest)
#include "ArgumentVector_test.moc"
