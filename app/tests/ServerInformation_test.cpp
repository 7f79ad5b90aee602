// The server information pane: what the window knows of a selected binding, filled from a
// look-up on the naming thread against stand-in servers of the test's own (one that
// answers, one stopped), and the pane's wording of the facts.
#include "BrokerNaming.h"
#include "DialogTestSupport.h"
#include "MainDialog.h"
#include "ServerInformation.h"
#include "ServerTestSupport.h"
#include "TreeTestSupport.h"
#include "naming_path.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>
#include <QtTest>

#include <atomic>
#include <csignal>

using namespace servertest;

namespace {

QString AddressContext() {
  const auto context = zpclient::HostContext("127.0.0.1", true, zpclient::SystemHostLookup());
  return context ? QString::fromStdString(*context) : QString();
}

// The program's browser, noting every call made on the GUI thread (there must be none)
// and counting the look-ups of bindings.
class GuardedBrowser : public CNamingBrowser {
public:
  explicit GuardedBrowser(std::unique_ptr<CNamingBrowser> inner) : m_inner(std::move(inner)) {}
  std::atomic<int> probes{0};
  std::atomic<bool> onGuiThread{false};

  void Initialize(ArgumentVector& arguments, CMessageSink& sink) override {
    Note();
    m_inner->Initialize(arguments, sink);
  }
  NamingListing List(const NamingPath& path, const NamingSink& sink,
                     const std::function<void(const NamingListing&)>& batch) override {
    Note();
    return m_inner->List(path, sink, batch);
  }
  NamingListing ListWhile(const NamingPath& path, const NamingSink& sink, const std::function<bool()>& goOn,
                          const std::function<void(const NamingListing&)>& batch) override {
    Note();
    return m_inner->ListWhile(path, sink, goOn, batch);
  }
  std::unique_ptr<CNamingListingJob> Start(const NamingListingRequest& request) override {
    Note();
    return m_inner->Start(request);
  }
  bool ListsSideBySide() const override { return m_inner->ListsSideBySide(); }
  int ListingsAtOnce() const override { return m_inner->ListingsAtOnce(); }
  bool Progress(std::chrono::steady_clock::time_point until) override {
    Note();
    return m_inner->Progress(until);
  }
  void SetCallWindow(int most) override { m_inner->SetCallWindow(most); }
  BindingProbe ProbeBinding(const NamingPath& path) override {
    Note();
    ++probes;
    return m_inner->ProbeBinding(path);
  }

private:
  void Note() {
    if (QThread::currentThread() == qApp->thread())
      onGuiThread = true;
  }
  std::unique_ptr<CNamingBrowser> m_inner;
};

QStringList InfoLines(QWidget* dialog) { return PaneLines(dialog, 1044); }

bool HasLine(const QStringList& lines, const QString& start) {
  return std::any_of(lines.begin(), lines.end(), [&](const QString& l) { return l.startsWith(start); });
}

QString LineStarting(const QStringList& lines, const QString& start) {
  for (const QString& l : lines)
    if (l.startsWith(start))
      return l;
  return {};
}

BindingProbe Answered(const char* host, std::uint16_t port, std::uint8_t minor) {
  BindingProbe probe;
  probe.resolved = true;
  probe.answered = true;
  probe.roundTrip = std::chrono::microseconds(1234);
  probe.reference.nil = false;
  probe.reference.type_id = "IDL:ZP_Server:1.0";
  CORBA::IT_ReferenceProfile p;
  p.giop_minor = minor;
  p.address = {host, port};
  p.key_length = 12;
  p.code_sets = CORBA::IT_ReferenceCodeSets{0x05010001, {0x00010001}, 0x00010109, {}};
  probe.reference.iiop.push_back(p);
  return probe;
}

QDateTime At(const char* time) { return QDateTime(QDate(2026, 12, 15), QTime::fromString(time, "HH:mm:ss")); }

}  // namespace

class ServerInformationTest : public QObject {
  Q_OBJECT

private slots:
  // Each case: the facts the window holds and the lines the pane shows for them.
  void linesOfFacts() {
    struct Case {
      const char* name;
      ServerInformationFacts facts;
      QStringList lines;
    };
    std::vector<Case> cases;
    {
      // Selected a moment ago: the tree's facts show while the binding is looked up; one
      // the walk found dead says so, and since when.
      ServerInformationFacts f;
      f.deadInTree = true;
      f.deadFailure = "TRANSIENT\r\nminor 2";
      f.deadSince = At("10:00:05");
      f.lastListed = "10:01:00";
      cases.push_back({"dead in the tree, not looked up yet", f,
                       {"Getting server information...", "Answers: no, since 10:00:05",
                        "Naming walk: last listed the service at 10:01:00",
                        "Naming walk's check: failed since 10:00:05: TRANSIENT minor 2",
                        "Session in this window: none"}});
    }
    {
      ServerInformationFacts f;
      f.probe = Answered("127.0.0.1", 4242, 2);
      f.probedAt = At("10:02:00");
      f.lastListed = "10:01:59";
      f.session = ServerInformationFacts::Session::Connected;
      cases.push_back({"answers", f,
                       {"Answers: yes, in 1.2 ms (at 10:02:00)", "Host: 127.0.0.1", "Port: 4242", "GIOP version: 1.2",
                        "Code set for text: UTF-8 (converts to ISO 8859-1)", "Code set for wide text: UTF-16",
                        "Object key: 12 bytes", "Type: IDL:ZP_Server:1.0", "Naming walk: last listed the service at 10:01:59",
                        "Session in this window: connected"}});
    }
    {
      // The earlier of the walk's and the look-up's first failure is since when; a host
      // name from the reference cannot break the pane's lines.
      ServerInformationFacts f;
      f.probe = Answered("evil\nhost\x01", 1, 0);
      f.probe->reference.iiop[0].code_sets.reset();
      f.probe->answered = false;
      f.probe->failure = "TIMEOUT";
      f.probedAt = At("10:03:00");
      f.silentSince = At("10:00:00");
      f.deadInTree = true;
      f.deadSince = At("10:00:30");
      f.deadFailure = "TIMEOUT";
      f.namingOutage = true;
      f.lastListed = "10:00:40";
      f.session = ServerInformationFacts::Session::OtherServer;
      f.otherServer = "kor/varnex4/h/other";
      cases.push_back({"silent, and hostile text", f,
                       {"Answers: no, since 10:00:00 (last asked at 10:03:00)", "Failure: TIMEOUT", "Host: evil host?",
                        "Port: 1", "GIOP version: 1.0", "Code sets: none published (text travels as ISO 8859-1)",
                        "Object key: 12 bytes", "Type: IDL:ZP_Server:1.0",
                        "Naming walk: last listed the service at 10:00:40 (the naming service does not answer now)",
                        "Naming walk's check: failed since 10:00:30: TIMEOUT",
                        "Session in this window: none (connected to 'kor/varnex4/h/other')"}});
    }
    {
      ServerInformationFacts f;
      f.probe = BindingProbe{};
      f.probe->resolveFailure = "NotFound";
      f.probedAt = At("10:04:00");
      f.listed = false;
      f.session = ServerInformationFacts::Session::Lost;
      cases.push_back({"gone from the service", f,
                       {"Reference: not read (at 10:04:00): NotFound",
                        "Naming walk: no longer lists it",
                        "Session in this window: the connection was lost; Disconnect lets it go"}});
    }
    {
      ServerInformationFacts f;
      f.probe = Answered("h", 1, 2);
      f.probe->exists = false;
      f.probe->reference.iiop.clear();
      f.probe->reference.other_profiles = 2;
      f.probedAt = At("10:05:00");
      cases.push_back({"object gone, no internet profile", f,
                       {"Answers: its server does, but says the object no longer exists (at 10:05:00)",
                        "Host: none (the reference has no internet profile)", "Type: IDL:ZP_Server:1.0",
                        "Other profiles: 2 (not read)", "Naming walk: listed it", "Session in this window: none"}});
    }
    {
      // A reference may list any number of places and code sets; a few are named.
      ServerInformationFacts f;
      f.probe = Answered("h", 1, 2);
      CORBA::IT_ReferenceProfile& p = f.probe->reference.iiop[0];
      for (int i = 0; i < 10; ++i)
        p.alternates.push_back({"10.0.0." + std::to_string(i), 2});
      f.probe->reference.iiop.push_back(p);
      f.probe->reference.iiop.back().giop_minor = 1;
      f.probe->reference.iiop[0].code_sets->conversion_char.assign(9, 0x05010001);
      f.probedAt = At("10:06:00");
      QStringList lines{"Answers: yes, in 1.2 ms (at 10:06:00)", "Host: h", "Port: 1"};
      for (int i = 0; i < 8; ++i)
        lines << QString("Also at: 10.0.0.%1:2").arg(i);
      lines << "Also at: 3 more addresses"
            << "GIOP version: 1.2"
            << "Code set for text: UTF-8 (converts to UTF-8, UTF-8, UTF-8, UTF-8, UTF-8, UTF-8, UTF-8, UTF-8, 1 more)"
            << "Code set for wide text: UTF-16"
            << "Object key: 12 bytes"
            << "Type: IDL:ZP_Server:1.0"
            << "Naming walk: listed it"
            << "Session in this window: none";
      cases.push_back({"many places", f, lines});
    }
    for (const Case& c : cases)
      QVERIFY2(ServerInformationLines(c.facts) == c.lines,
               qPrintable(QString("%1:\n%2").arg(c.name, ServerInformationLines(c.facts).join('\n'))));
  }

  // Against the loopback site: selecting a live binding fills the pane with its host,
  // port and GIOP version and that it answers; a stopped server's binding says it does
  // not answer, and since when; leaving a binding stops the updates, selecting one again
  // starts them, the session shows; no look-up runs on the GUI thread.
  void liveAndSilentBindings() {
#ifndef ZP_STANDIN_SERVER
    QSKIP("the stand-in server is not built");
#endif
    if (SiteValue("ZP_SITE_NAMING_CORBALOC").isEmpty())
      QSKIP("the loopback site is not running");
    qputenv("ZP_IPADDR_NAME_CONTEXT", "1");
    const QString context = AddressContext();
    QVERIFY(!context.isEmpty());
    OwnStandin live(UniqueName("info-live"), {"--context", context});
    OwnStandin silent(UniqueName("info-silent"), {"--context", context});
    QVERIFY(live.ready() && silent.ready());

    QTemporaryDir dir;
    CProfile profile(std::make_unique<QSettings>(dir.filePath("settings.ini"), QSettings::IniFormat));
    NullSecretStore secrets;
    auto browser = std::make_shared<GuardedBrowser>(MakeBrokerNamingBrowser());
    ArgumentVector arguments;
    for (QString w : {QString("varnexdiag"), QString("-ORBInitRef"), "NameService=" + SiteValue("ZP_SITE_NAMING_CORBALOC")})
      arguments.Add(w.toLocal8Bit().constData());
    auto dialog = std::make_unique<CMainDialog>(
        DialogServices{profile, secrets, std::make_shared<NullPinger>(), browser, arguments});
    QWidget* d = dialog.get();
    dialog->show();
    Control<QComboBox>(d, 1000)->setEditText("127.0.0.1");
    Control<QPushButton>(d, 1029)->click();  // Run!
    auto* repository = Control<QTreeWidget>(d, 1001);
    const QStringList livePath{"kor", "varnex4", context, live.name()};
    const QStringList silentPath{"kor", "varnex4", context, silent.name()};
    QTRY_VERIFY2_WITH_TIMEOUT(apptest::FindTreeItem(repository, livePath) && apptest::FindTreeItem(repository, silentPath),
                              qPrintable(PaneLines(d, 1006).join('\n')), apptest::Scaled(15000));
    // Bindings show as their listings arrive; the walk's time once it has ended.
    QTRY_VERIFY_WITH_TIMEOUT(!dialog->Pollers().LastListed().isEmpty(), apptest::Scaled(15000));

    // A live binding: the step's text at once, then what its reference says.
    QElapsedTimer filled;
    filled.start();
    repository->setCurrentItem(apptest::FindTreeItem(repository, livePath));
    QCOMPARE(Control<QLabel>(d, 1045)->text(), livePath.join('/') + ':');
    QCOMPARE(InfoLines(d).value(0), QString("Getting server information..."));
    QTRY_VERIFY2_WITH_TIMEOUT(HasLine(InfoLines(d), "Answers: yes, in "), qPrintable(InfoLines(d).join('\n')),
                              apptest::Scaled(5000));
    qInfo("the pane was filled %lld ms after the selection", static_cast<long long>(filled.elapsed()));
    QStringList lines = InfoLines(d);
    QVERIFY2(!lines.contains("Getting server information..."), qPrintable(lines.join('\n')));
    QVERIFY2(lines.contains("Host: 127.0.0.1") && lines.contains("GIOP version: 1.2") &&
                 lines.contains("Type: IDL:ZP_Server:1.0") && lines.contains("Session in this window: none") &&
                 HasLine(lines, "Naming walk: last listed the service at ") && HasLine(lines, "Code set for text: "),
             qPrintable(lines.join('\n')));
    // The port is the server's: it takes connections while the server runs.
    const int port = LineStarting(lines, "Port: ").mid(6).toInt();
    QVERIFY2(port > 0 && apptest::Accepts(static_cast<quint16>(port)), qPrintable(lines.join('\n')));
    QVERIFY(Control<QLineEdit>(d, 1050)->text().isEmpty());
    Screenshot(d, "server-information-live");

    // A server that takes connections and never answers: the look-up's time-out (the
    // naming time-out, 1 s here) and then the walk's check say so, with since when.
    QVERIFY(live.running() && silent.running());
    // Every thread of it: one still serving could answer the look-up below.
    QVERIFY(silent.Stop());
    repository->setCurrentItem(apptest::FindTreeItem(repository, silentPath));
    QCOMPARE(Control<QLabel>(d, 1045)->text(), silentPath.join('/') + ':');
    QTRY_VERIFY2_WITH_TIMEOUT(HasLine(InfoLines(d), "Answers: no, since "), qPrintable(InfoLines(d).join('\n')),
                              apptest::Scaled(10000));
    QVERIFY2(HasLine(InfoLines(d), "Failure: "), qPrintable(InfoLines(d).join('\n')));
    QTRY_VERIFY2_WITH_TIMEOUT(HasLine(InfoLines(d), "Naming walk's check: failed since "),
                              qPrintable(InfoLines(d).join('\n')), apptest::Scaled(15000));
    QVERIFY2(!HasLine(InfoLines(d), "Answers: yes"), qPrintable(InfoLines(d).join('\n')));
    Screenshot(d, "server-information-silent");

    // Leaving the binding for its context: the pane keeps what it said, dated, and no
    // longer changes.
    repository->setCurrentItem(apptest::FindTreeItem(repository, livePath.mid(0, 3)));
    lines = InfoLines(d);
    QVERIFY2(HasLine(lines, "Not updated since "), qPrintable(lines.join('\n')));
    QTest::qWait(2 * static_cast<int>(CServerInformation::kRedrawPeriod.count()));
    QCOMPARE(InfoLines(d), lines);

    // The live one again, then connected to: the session shows while it stays selected,
    // and from the other binding it is named.
    repository->setCurrentItem(apptest::FindTreeItem(repository, livePath));
    QTRY_VERIFY2_WITH_TIMEOUT(HasLine(InfoLines(d), "Answers: yes, in "), qPrintable(InfoLines(d).join('\n')),
                              apptest::Scaled(5000));
    Control<QPushButton>(d, 1010)->click();
    QTRY_VERIFY2_WITH_TIMEOUT(InfoLines(d).contains("Session in this window: connected"),
                              qPrintable(InfoLines(d).join('\n') + '\n' + PaneLines(d, 1006).join('\n')),
                              apptest::Scaled(15000));
    repository->setCurrentItem(apptest::FindTreeItem(repository, silentPath));
    QTRY_VERIFY2_WITH_TIMEOUT(
        InfoLines(d).contains(QString("Session in this window: none (connected to '%1')").arg(livePath.join('/'))),
        qPrintable(InfoLines(d).join('\n')), apptest::Scaled(3000));
    Control<QPushButton>(d, 1012)->click();  // Disconnect
    QVERIFY(apptest::WaitIdle(*dialog));

    QVERIFY(browser->probes > 0);
    QVERIFY(!browser->onGuiThread);
    dialog.reset();
    // Let it go the orderly way, so that its binding leaves the naming service.
    QVERIFY(silent.Continue());
  }
};

QTEST_MAIN(ServerInformationTest)
#include "ServerInformation_test.moc"
