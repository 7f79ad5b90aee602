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
    // A file of its own for each row: the settings class caches what it parsed by file name.
    file = dir.filePath(QString("profile-%1-%2.ini").arg(QTest::currentTestFunction(), QString(QTest::currentDataTag()).replace(' ', '_')));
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

  // Each file: what the lists hold afterwards and which entries were named as skipped.
  void settingsFilesLoadWhatTheyCan_data() {
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<QStringList>("hosts");
    QTest::addColumn<QList<quint16>>("ports");
    QTest::addColumn<QStringList>("skipped");
    QTest::newRow("ports beyond 16 bits are skipped, not folded")
        << QByteArray("[OrbixPorts]\nPort1=99999\nPort2=70000\nPort3=1570\n") << QStringList()
        << QList<quint16>{1570} << QStringList{"OrbixPorts/Port1 = 99999", "OrbixPorts/Port2 = 70000"};
    QTest::newRow("an unreadable port does not end the list")
        << QByteArray("[OrbixPorts]\nPort1=1570\nPort2=99999999999\nPort3=abc\nPort4=1770\n") << QStringList()
        << QList<quint16>{1570, 1770} << QStringList{"OrbixPorts/Port2 = 99999999999", "OrbixPorts/Port3 = abc"};
    QTest::newRow("zero, negative, list and empty ports")
        << QByteArray("[OrbixPorts]\nPort1=0\nPort2=-1\nPort3=1, 2\nPort4=\nPort5=65535\nPort6=1\n")
        << QStringList() << QList<quint16>{65535, 1}
        << QStringList{"OrbixPorts/Port1 = 0", "OrbixPorts/Port2 = -1", "OrbixPorts/Port3 = 1, 2", "OrbixPorts/Port4"};
    QTest::newRow("blanks around a port are fine")
        << QByteArray("[OrbixPorts]\nPort1=\" 2809 \"\n") << QStringList() << QList<quint16>{2809} << QStringList();
    QTest::newRow("a host that reads as a list is skipped, the next loads")
        << QByteArray("[Hosts]\nName1=alpha\nName2=b, c\nName3=delta\n") << QStringList{"alpha", "delta"}
        << QList<quint16>() << QStringList{"Hosts/Name2 = b, c"};
    QTest::newRow("an invalid value is skipped")
        << QByteArray("[Hosts]\nName1=@Invalid()\nName2=beta\n[OrbixPorts]\nPort1=@Invalid()\nPort2=1570\n")
        << QStringList{"beta"} << QList<quint16>{1570} << QStringList{"Hosts/Name1", "OrbixPorts/Port1"};
    QTest::newRow("junk lines around good sections")
        << QByteArray("garbage\n\x01\x02junk\n[Hosts]\nName1=h1\n[OrbixPorts]\nPort1=1570\n")
        << QStringList{"h1"} << QList<quint16>{1570} << QStringList();
    QTest::newRow("an empty host still ends the list")
        << QByteArray("[Hosts]\nName1=a\nName2=\nName3=c\n") << QStringList{"a"} << QList<quint16>()
        << QStringList();
  }
  void settingsFilesLoadWhatTheyCan() {
    QFETCH(QByteArray, raw);
    QFETCH(QStringList, hosts);
    QFETCH(QList<quint16>, ports);
    QFETCH(QStringList, skipped);
    WriteRaw(raw);
    auto p = Open();
    CProfile::SkippedEntries found;
    QCOMPARE(p->LoadHosts(&found), hosts);
    QCOMPARE(p->LoadPorts(&found), ports);
    QStringList names;
    for (const auto& entry : found)
      names << entry.entry;
    QCOMPARE(names, skipped);
  }

  void skippedEntriesAreKeptAndNotReused() {
    WriteRaw("[OrbixPorts]\nPort1=99999\nPort2=1570\n[Hosts]\nName1=a, b\n");
    auto p = Open();
    p->AddPort(1570);
    p->AddPort(1770);
    p->AddHost("newhost");
    QSettings raw(file, QSettings::IniFormat);
    QCOMPARE(raw.value("OrbixPorts/Port1").toString(), QString("99999"));
    QCOMPARE(raw.value("OrbixPorts/Port3").toInt(), 1770);
    QCOMPARE(raw.value("Hosts/Name1").toStringList(), (QStringList{"a", "b"}));
    QCOMPARE(raw.value("Hosts/Name2").toString(), QString("newhost"));
  }

  void tenThousandHostsLoadInOrder() {
    QByteArray raw = "[Hosts]\n";
    for (int i = 1; i <= 10000; ++i)
      raw += "Name" + QByteArray::number(i) + "=host" + QByteArray::number(i) + "\n";
    WriteRaw(raw);
    const QStringList hosts = Open()->LoadHosts();
    QCOMPARE(hosts.size(), 10000);
    QCOMPARE(hosts.first(), QString("host1"));
    QCOMPARE(hosts.last(), QString("host10000"));
  }

  void problemsAreOneLineNamingTheFile() {
    WriteRaw("[OrbixPorts]\nPort1=99999\n");
    auto p = Open();
    CProfile::SkippedEntries skipped;
    p->LoadPorts(&skipped);
    QCOMPARE(p->DescribeProblems(skipped),
             QString("Settings skipped in '%1': OrbixPorts/Port1 = 99999 (not a port in 1-65535).").arg(file));
    QCOMPARE(p->DescribeProblems({}), QString());

    // Many: a handful named, then how many more.
    QByteArray raw = "[OrbixPorts]\n";
    for (int i = 1; i <= 12; ++i)
      raw += "Port" + QByteArray::number(i) + "=x" + QByteArray::number(i) + "\n";
    WriteRaw(raw);
    skipped.clear();
    p = Open();
    QVERIFY(p->LoadPorts(&skipped).isEmpty());
    QCOMPARE(skipped.size(), 12);
    const QString line = p->DescribeProblems(skipped);
    QVERIFY2(line.contains("OrbixPorts/Port5 = x5 (not a number)") && !line.contains("Port6") &&
                 line.endsWith(" and 7 more."),
             qPrintable(line));
    QVERIFY(!line.contains('\n'));
  }

  void valuesInMessagesAreEscapedAndShort() {
    WriteRaw("[OrbixPorts]\nPort1=\"\x1b[2J" + QByteArray(100, '9') + "\"\n");
    auto p = Open();
    CProfile::SkippedEntries skipped;
    p->LoadPorts(&skipped);
    QCOMPARE(skipped.size(), 1);
    QCOMPARE(skipped[0].entry, QString("OrbixPorts/Port1 = ?[2J" + QString(36, '9') + "\u2026 (104 characters)"));
  }

  // A file the parser gave up on is named, used as far as it was read, and left alone.
  void unparsableFileIsNamedAndNeverWritten_data() {
    QTest::addColumn<QByteArray>("raw");
    QTest::newRow("unclosed section") << QByteArray("[Hosts\nName1=a\n");
    QTest::newRow("binary junk before a good section") << QByteArray("\xff\xfe\x01junk\x02\n[Hosts]\nName1=h1\n");
    QTest::newRow("junk after good sections") << QByteArray("[Options]\nHost=h\n[Hosts]\nName1=h1\n\xff\xfe\x01junk\n");
  }
  void unparsableFileIsNamedAndNeverWritten() {
    QFETCH(QByteArray, raw);
    WriteRaw(raw);
    auto p = Open();
    QVERIFY(p->Unparsable());
    const QString line = p->DescribeProblems({});
    QVERIFY2(line.startsWith(QString("The settings file '%1' could not be read in full").arg(file)), qPrintable(line));
    QCOMPARE(line.count(file), 1);
    p->WriteProfileString("Options", "Host", "x");
    p->AddHost("y");
    p.reset();
    QFile f(file);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), raw);
  }

  // Nothing is written that the file already holds; a deferred run syncs once at most.
  void unchangedValuesAreNotWritten() {
    WriteRaw("[Options]\nHost=h\nOrbixPort=1770\n");
    const QDateTime before = QFileInfo(file).lastModified();
    auto p = Open();
    p->WriteProfileString("Options", "Host", "h");
    p->WriteProfileInt("Options", "OrbixPort", 1770);
    QCOMPARE(p->SyncCount(), 0);
    {
      CProfile::DeferredSync once(*p);
      p->WriteProfileInt("Options", "OrbixPort", 1570);
      QCOMPARE(p->GetProfileInt("Options", "OrbixPort", -1), 1570);  // reads see what is held
      p->WriteProfileInt("Options", "OrbixPort", 1770);
    }
    QCOMPARE(p->SyncCount(), 0);
    QCOMPARE(QFileInfo(file).lastModified(), before);
    {
      CProfile::DeferredSync once(*p);
      p->WriteProfileString("Options", "Host", "other");
      p->WriteProfileInt("Options", "OrbixPort", 1570);
      p->AddPort(1570);
    }
    QCOMPARE(p->SyncCount(), 1);
    QSettings raw(file, QSettings::IniFormat);
    QCOMPARE(raw.value("Options/Host").toString(), QString("other"));
    QCOMPARE(raw.value("Options/OrbixPort").toInt(), 1570);
    QCOMPARE(raw.value("OrbixPorts/Port1").toInt(), 1570);
    p->WriteProfileString("Options", "Host", "third");
    QCOMPARE(p->SyncCount(), 2);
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
