#include "Profile.h"

#include "LeftBehind.h"

#include <QTemporaryDir>
#include <QtTest>

#include "AppTestSupport.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;

// A disk that holds each sync until the test lets it through: the writer's hook stops at
// the gate (for 30 s at most), and the test sees how many syncs came to it and from where.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  int arrived = 0;
  bool open = false;
  std::thread::id from;

  void Pass() {
    std::unique_lock lock(mutex);
    ++arrived;
    from = std::this_thread::get_id();
    changed.notify_all();
    changed.wait_for(lock, 30s, [&] { return open; });
  }
  bool WaitArrived(int count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 30s, [&] { return arrived >= count; });
  }
  void Open() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
  int Arrived() {
    std::lock_guard lock(mutex);
    return arrived;
  }
};

// Opens the gate when it goes, so that a test that fails half-way does not leave the
// writer at it (declared after the profile, it goes first).
struct GateOpener {
  std::shared_ptr<Gate> gate;
  ~GateOpener() { gate->Open(); }
};

CProfile::WriterOptions Through(const std::shared_ptr<Gate>& gate) {
  CProfile::WriterOptions options;
  options.beforeSync = [gate] { gate->Pass(); };
  return options;
}

}  // namespace

class ProfileTest : public QObject {
  Q_OBJECT
  QTemporaryDir dir;
  QString file;

  std::unique_ptr<CProfile> Open(CProfile::WriterOptions options = CProfile::WriterOptions()) {
    return std::make_unique<CProfile>(std::make_unique<QSettings>(file, QSettings::IniFormat), std::move(options));
  }
  // What the file holds, read apart from the profile.
  QVariant Stored(const QString& key) {
    QSettings raw(file, QSettings::IniFormat);
    return raw.value(key);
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
    QVERIFY(p->WaitUntilWritten());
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
    // Nothing is held either.
    QVERIFY(p->GetProfileString("Options", "Host") != "x");
    QVERIFY(!p->LoadHosts().contains("y"));
    QVERIFY(p->WaitUntilWritten());
    QCOMPARE(p->SyncCount(), 0);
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
    QVERIFY(p->WaitUntilWritten());
    QCOMPARE(p->SyncCount(), 0);
    {
      CProfile::DeferredSync once(*p);
      p->WriteProfileInt("Options", "OrbixPort", 1570);
      QCOMPARE(p->GetProfileInt("Options", "OrbixPort", -1), 1570);  // reads see what is held
      p->WriteProfileInt("Options", "OrbixPort", 1770);
    }
    QVERIFY(p->WaitUntilWritten());
    QCOMPARE(p->SyncCount(), 0);
    QCOMPARE(QFileInfo(file).lastModified(), before);
    {
      CProfile::DeferredSync once(*p);
      p->WriteProfileString("Options", "Host", "other");
      p->WriteProfileInt("Options", "OrbixPort", 1570);
      p->AddPort(1570);
    }
    QVERIFY(p->WaitUntilWritten());
    QCOMPARE(p->SyncCount(), 1);
    QSettings raw(file, QSettings::IniFormat);
    QCOMPARE(raw.value("Options/Host").toString(), QString("other"));
    QCOMPARE(raw.value("Options/OrbixPort").toInt(), 1570);
    QCOMPARE(raw.value("OrbixPorts/Port1").toInt(), 1570);
    p->WriteProfileString("Options", "Host", "third");
    QVERIFY(p->WaitUntilWritten());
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

  // The writer's thread writes what the window handed it; the window reads its own writes
  // at once, before the file has them.
  void writesReachTheFileFromTheWritersThread() {
    WriteRaw("[Options]\nHost=old\n");
    auto gate = std::make_shared<Gate>();
    auto p = Open(Through(gate));
    GateOpener opener{gate};
    p->WriteProfileString("Options", "Host", "new");
    QCOMPARE(p->GetProfileString("Options", "Host"), QString("new"));
    QVERIFY(gate->WaitArrived(1));
    // Not on disk yet (a settings object of this process would already show it: they share
    // one cache per file).
    QFile onDisk(file);
    QVERIFY(onDisk.open(QIODevice::ReadOnly));
    QCOMPARE(onDisk.readAll(), QByteArray("[Options]\nHost=old\n"));
    gate->Open();
    QVERIFY(p->WaitUntilWritten());
    QVERIFY(gate->from != std::this_thread::get_id());
    QCOMPARE(p->SyncCount(), 1);
    QCOMPARE(Stored("Options/Host").toString(), QString("new"));
    // A second profile of the same file, as the next run makes it, reads what was written.
    p.reset();
    QCOMPARE(Open()->GetProfileString("Options", "Host"), QString("new"));
  }

  // Everything handed over while the writer was busy goes to the file in its next sync; a
  // value set and set back before the writer saw it writes nothing.
  void writesHandedOverMeanwhileShareOneSync() {
    WriteRaw("[Options]\nHost=h\nOrbixPort=1570\n");
    auto gate = std::make_shared<Gate>();
    auto p = Open(Through(gate));
    GateOpener opener{gate};
    p->WriteProfileInt("Options", "UseIIOPProtocol", 0);
    QVERIFY(gate->WaitArrived(1));
    // Each of these alone would be a sync of its own.
    p->WriteProfileString("Options", "Host", "other");
    p->WriteProfileInt("Options", "OrbixPort", 1770);
    p->AddHost("h1");
    p->AddHost("h2");
    p->AddPort(1770);
    gate->Open();
    QVERIFY(p->WaitUntilWritten());
    QCOMPARE(p->SyncCount(), 2);
    QCOMPARE(gate->Arrived(), 2);
    QCOMPARE(Stored("Options/UseIIOPProtocol").toInt(), 0);
    QCOMPARE(Stored("Options/Host").toString(), QString("other"));
    QCOMPARE(Stored("Options/OrbixPort").toInt(), 1770);
    QCOMPARE(Stored("Hosts/Name2").toString(), QString("h2"));
    QCOMPARE(Stored("OrbixPorts/Port1").toInt(), 1770);

    // Set and set back while the writer is held: two hand-overs, no sync.
    auto held = std::make_shared<Gate>();
    p.reset();
    p = Open(Through(held));
    GateOpener heldOpener{held};
    p->WriteProfileString("Options", "FtpUsername", "fred");
    QVERIFY(held->WaitArrived(1));
    p->WriteProfileString("Options", "Host", "third");
    p->WriteProfileString("Options", "Host", "other");
    QCOMPARE(p->GetProfileString("Options", "Host"), QString("other"));
    held->Open();
    QVERIFY(p->WaitUntilWritten());
    QCOMPARE(p->SyncCount(), 1);
    QCOMPARE(Stored("Options/Host").toString(), QString("other"));
    QCOMPARE(Stored("Options/FtpUsername").toString(), QString("fred"));
  }

  // A group reaches the writer whole: one sync, however many entries it has.
  void deferredGroupIsOneSync() {
    CProfile::WriterOptions options;
    // A slow disk: the writer is still at one sync when the next entries come, so an entry
    // handed over apart from its group would show as a sync of its own.
    options.beforeSync = [] { std::this_thread::sleep_for(2ms); };
    auto p = Open(options);
    {
      CProfile::DeferredSync once(*p);
      for (int i = 1; i <= 100; ++i)
        p->AddHost(QString("host%1").arg(i));
      p->WriteProfileString("Options", "Host", "host100");
    }
    QVERIFY(p->WaitUntilWritten());
    QCOMPARE(p->SyncCount(), 1);
    QCOMPARE(Stored("Hosts/Name100").toString(), QString("host100"));
    for (int round = 1; round <= 20; ++round) {
      CProfile::DeferredSync once(*p);
      p->WriteProfileString("Options", "Host", QString("next%1").arg(round));
      p->AddHost(QString("next%1").arg(round));
    }
    QVERIFY(p->WaitUntilWritten());
    QVERIFY2(p->SyncCount() >= 2 && p->SyncCount() <= 21, qPrintable(QString::number(p->SyncCount())));
    QCOMPARE(Stored("Options/Host").toString(), QString("next20"));
    QCOMPARE(Stored("Hosts/Name120").toString(), QString("next20"));
    QCOMPARE(p->LoadHosts().size(), 120);
  }

  // The profile's end waits for the writer: every write handed over is in the file, even
  // with the writer still at the disk when the end came.
  void nothingIsLostWhenTheProfileEnds() {
    auto gate = std::make_shared<Gate>();
    auto p = Open(Through(gate));
    p->WriteProfileString("Options", "Host", "first");
    QVERIFY(gate->WaitArrived(1));
    p->AddHost("a");
    p->AddPort(1570);
    {
      CProfile::DeferredSync once(*p);
      p->WriteProfileInt("Options", "OrbixPort", 1570);
      p->WriteProfileString("Options", "FtpUsername", "fred");
    }
    std::thread opener([gate] {
      std::this_thread::sleep_for(200ms);
      gate->Open();
    });
    p.reset();
    opener.join();
    QCOMPARE(ThreadsLeftBehind(), 0);
    QCOMPARE(Stored("Options/Host").toString(), QString("first"));
    QCOMPARE(Stored("Hosts/Name1").toString(), QString("a"));
    QCOMPARE(Stored("OrbixPorts/Port1").toInt(), 1570);
    QCOMPARE(Stored("Options/OrbixPort").toInt(), 1570);
    QCOMPARE(Stored("Options/FtpUsername").toString(), QString("fred"));
  }

  // A disk that holds the sync does not hold the window: writes, groups and reads return
  // while the writer is still stuck at it.
  void slowDiskDoesNotDelayTheWindow() {
    WriteRaw("[Hosts]\nName1=a\n");
    auto gate = std::make_shared<Gate>();
    auto p = Open(Through(gate));
    GateOpener opener{gate};
    p->WriteProfileString("Options", "Host", "a");
    QVERIFY(gate->WaitArrived(1));
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < 50; ++i) {
      p->WriteProfileInt("Options", "OrbixPort", 1000 + i);
      p->AddPort(1000 + i);
    }
    {
      CProfile::DeferredSync once(*p);
      p->WriteProfileString("Options", "Host", "b");
      p->AddHost("b");
    }
    QCOMPARE(p->GetProfileString("Options", "Host"), QString("b"));
    QCOMPARE(p->LoadHosts(), (QStringList{"a", "b"}));
    QCOMPARE(p->LoadPorts().size(), 50);
    const qint64 elapsed = clock.elapsed();
    // The gate holds the writer for 30 s: a write that waited on it would take that long.
    QVERIFY2(elapsed < apptest::Scaled(5000), qPrintable(QString::number(elapsed)));
    QCOMPARE(gate->Arrived(), 1);
    QVERIFY(!p->WaitUntilWritten(0ms));
    gate->Open();
    QVERIFY(p->WaitUntilWritten());
    QCOMPARE(p->SyncCount(), 2);
    QCOMPARE(Stored("Options/Host").toString(), QString("b"));
    QCOMPARE(Stored("Hosts/Name2").toString(), QString("b"));
    QCOMPARE(Stored("OrbixPorts/Port50").toInt(), 1049);
    QCOMPARE(Stored("Options/OrbixPort").toInt(), 1049);
  }

  // A disk stuck past the end's bound: the end says so and returns; the writer, left
  // behind, is counted until it is through, and still writes what it had.
  void stuckDiskDoesNotHoldTheEnd() {
    auto gate = std::make_shared<Gate>();
    CProfile::WriterOptions options = Through(gate);
    options.endBound = 100ms;
    auto p = Open(std::move(options));
    p->WriteProfileString("Options", "Host", "late");
    QVERIFY(gate->WaitArrived(1));
    QElapsedTimer clock;
    clock.start();
    p.reset();
    const qint64 elapsed = clock.elapsed();
    QVERIFY2(elapsed < apptest::Scaled(5000), qPrintable(QString::number(elapsed)));
    QCOMPARE(ThreadsLeftBehind(), 1);
    gate->Open();
    QTRY_COMPARE_WITH_TIMEOUT(ThreadsLeftBehind(), 0, apptest::Scaled(30000));
    QCOMPARE(Stored("Options/Host").toString(), QString("late"));
  }
};

QTEST_GUILESS_MAIN(ProfileTest)
#include "Profile_test.moc"
