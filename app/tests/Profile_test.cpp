#include "Profile.h"

#include <QTemporaryDir>
#include <QtTest>

class ProfileTest : public QObject {
  Q_OBJECT
  QTemporaryDir dir;
  QString file;

  std::unique_ptr<CProfile> Open() {
    return std::make_unique<CProfile>(std::make_unique<QSettings>(file, QSettings::IniFormat));
  }
  void WriteRaw(const QByteArray& text) {
    QFile f(file);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text);
  }

private slots:
  void init() {
    file = dir.filePath(QString("profile-%1.ini").arg(QTest::currentTestFunction()));
    QFile::remove(file);
  }

  void hostsGrowAndIgnoreCase() {
    auto p = Open();
    QVERIFY(p->LoadHosts().isEmpty());
    p->AddHost("hosta");
    p->AddHost("hostb");
    p->AddHost("HOSTA");
    QCOMPARE(p->LoadHosts(), (QStringList{"hosta", "hostb"}));
  }

  void hostListEndsAtTheFirstGap() {
    WriteRaw("[Hosts]\nName1=first\nName3=third\n");
    auto p = Open();
    QCOMPARE(p->LoadHosts(), QStringList{"first"});
    p->AddHost("second");
    QCOMPARE(p->GetProfileString("Hosts", "Name2"), QString("second"));
    QCOMPARE(p->GetProfileString("Hosts", "Name3"), QString("third"));
    QCOMPARE(p->LoadHosts(), (QStringList{"first", "second", "third"}));
  }

  void portsGrowOnlyOnce() {
    auto p = Open();
    p->AddPort(1570);
    p->AddPort(1770);
    p->AddPort(1570);
    QCOMPARE(p->LoadPorts(), (QList<quint16>{1570, 1770}));
    QCOMPARE(p->GetProfileInt("OrbixPorts", "Port3", -1), -1);
  }

  void portsAreSixteenBitWhenLoaded() {
    WriteRaw("[OrbixPorts]\nPort1=70000\nPort2=1570\n");
    QCOMPARE(Open()->LoadPorts(), (QList<quint16>{4464, 1570}));
  }

  void wrongKindReadsAsDefault_data() {
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<int>("expected");
    QTest::newRow("integer") << QByteArray("1770") << 1770;
    QTest::newRow("negative") << QByteArray("-5") << -5;
    QTest::newRow("text") << QByteArray("abc") << 42;
    QTest::newRow("number then text") << QByteArray("12abc") << 42;
    QTest::newRow("list") << QByteArray("1, 2") << 42;
    QTest::newRow("empty") << QByteArray("") << 42;
  }
  void wrongKindReadsAsDefault() {
    QFETCH(QByteArray, raw);
    QFETCH(int, expected);
    WriteRaw("[Options]\nOrbixPort=" + raw + "\n");
    QCOMPARE(Open()->GetProfileInt("Options", "OrbixPort", 42), expected);
  }

  void portListEndsAtAWrongKindValue() {
    WriteRaw("[OrbixPorts]\nPort1=1570\nPort2=abc\nPort3=1770\n");
    QCOMPARE(Open()->LoadPorts(), QList<quint16>{1570});
  }

  void listValueIsNotAString() {
    WriteRaw("[Options]\nHost=a, b\n");
    QCOMPARE(Open()->GetProfileString("Options", "Host", "dflt"), QString("dflt"));
  }

  void valuesRoundTripWithSectionsAndKeysAsNamed() {
    {
      auto p = Open();
      p->WriteProfileString("Options", "Host", "my,host");
      p->WriteProfileInt("Options", "OrbixPort", 1770);
      p->AddHost("h1");
      p->AddPort(1570);
    }
    QSettings raw(file, QSettings::IniFormat);
    QCOMPARE(raw.childGroups(), (QStringList{"Hosts", "Options", "OrbixPorts"}));
    auto p = Open();
    QCOMPARE(p->GetProfileString("Options", "Host"), QString("my,host"));
    QCOMPARE(p->GetProfileInt("Options", "OrbixPort", -1), 1770);
    QCOMPARE(p->GetProfileString("Hosts", "Name1"), QString("h1"));
    QCOMPARE(p->GetProfileInt("OrbixPorts", "Port1", -1), 1570);
  }
};

QTEST_GUILESS_MAIN(ProfileTest)
#include "Profile_test.moc"
