// The naming walk with calls in flight ahead of it, against naming services of this test's
// own (so that it may stop and kill them): the walk must give what the walk one call at a
// time gives, in the same order, and keep its bound, its stop and its dead-binding marks.
#include "AppTestSupport.h"
#include "BrokerNaming.h"
#include "BrokerNamingTestSupport.h"
#include "NamingWalk.h"

#include <QtTest>

#include <thread>

#include "corba/interrupt.h"

using namespace brokernamingtest;

namespace {

using Clock = std::chrono::steady_clock;

// Everything a walk hands out, in the order it does.
struct Record {
  QStringList events;
  NamingWalkResult result;
  QStringList errors;
  QStringList statuses;
  int window = 0;  // the browser's call window at the walk's end
};

QString PathText(const NamingPath& path) {
  QStringList parts;
  for (const NameComponent& c : path)
    parts << QString::fromStdString(c.id);
  return parts.join('/');
}

QString Describe(const NamingPath& path, const NamingListing& listing) {
  QStringList line{PathText(path), QString::number(static_cast<int>(listing.outcome))};
  for (const auto& c : listing.contexts)
    line << "c:" + QString::fromStdString(c.id);
  for (const auto& s : listing.servers)
    line << "s:" + QString::fromStdString(s.id) + (listing.deadServers.count(s) ? QStringLiteral("!") : QString());
  for (const auto& [name, text] : listing.deadServers)
    line << "dead:" + QString::fromStdString(name.id) + ":" + text.section('\n', 0, 0);
  return line.join(' ');
}

// Whether `part` is lines of `whole` in its order (other lines of it may lie between).
bool InOrderWithin(const QStringList& part, const QStringList& whole) {
  qsizetype at = 0;
  for (const QString& line : part) {
    at = whole.indexOf(line, at);
    if (at < 0)
      return false;
    ++at;
  }
  return true;
}

// The one naming client of the process, as the program has it; each walk gets a browser of
// its own over it, so that failures are news to each.
CBrokerNamingClient& Client(const QString& corbaloc) {
  static CBrokerNamingClient* client = [&] {
    auto* made = new CBrokerNamingClient;
    ArgumentVector arguments;
    for (const char* word : {"walkahead", "-ORBInitRef"})
      arguments.Add(word);
    arguments.Add(("NameService=" + corbaloc).toUtf8().constData());
    RecordingSink sink;
    made->Initialize(arguments, sink);
    return made;
  }();
  return *client;
}

struct SharedClient : CNamingClient {
  CBrokerNamingClient& inner;
  explicit SharedClient(CBrokerNamingClient& client) : inner(client) {}
  void Initialize(ArgumentVector&, CMessageSink&) override {}
  NamingCallPtr<std::unique_ptr<CNamingContext>> Root() override { return inner.Root(); }
  std::optional<CORBA::IT_ReferenceAddress> ServiceAddress() override { return inner.ServiceAddress(); }
  bool Wait(Clock::time_point until, std::vector<const void*>& ended) override { return inner.Wait(until, ended); }
  std::shared_ptr<void> HoldSends() override { return inner.HoldSends(); }
  void SetSteady(bool steady) override { inner.SetSteady(steady); }
};

// One walk through a browser of its own, `window` calls at a time.
Record Walk(const QString& corbaloc, int window, Clock::duration bound = std::chrono::seconds(60),
            const std::function<bool(const Record&)>& stop = {},
            const std::function<void(const NamingPath&)>& onListed = {}, bool steady = false) {
  CBrokerNamingClient& client = Client(corbaloc);
  CNamingServiceBrowser browser(std::make_unique<SharedClient>(client));
  browser.SetSteady(steady);
  RecordingSink sink;
  Record record;
  record.result = WalkNaming(
      browser, sink, Clock::now() + bound, [&] { return stop && stop(record); },
      [&](const NamingPath& path, const NamingListing& listing) {
        record.events << Describe(path, listing);
        if (onListed)
          onListed(path);
      },
      {}, window);
  record.window = browser.CallWindow();
  record.errors = sink.errors;
  record.statuses = sink.statuses;
  return record;
}

}  // namespace

class NamingWalkAheadTest : public QObject {
  Q_OBJECT

  static constexpr int kCallTimeoutSeconds = 10;
  OwnNamingService service;
  QString serverIor;
  int anchor = 0;  // 1 when a context stands in for the server

  int Bind(const QStringList& arguments) { return Nameclt(service.Corbaloc(), arguments); }

private slots:
  void initTestCase() {
    // Well past the walk's bound in boundEndsTheWaitsInFlight, in every build (read once,
    // on the first naming call).
    qputenv("ZP_NSTIMEOUT", QByteArray::number(kCallTimeoutSeconds * apptest::TimeScale()));
    QVERIFY(service.Start());
    // A live object to bind as a server: the site's stand-in when there is one, else a
    // naming context (which answers that it is no server).
    serverIor = SiteValue("ZP_SITE_STANDIN_IOR");
    if (serverIor.isEmpty()) {
      QCOMPARE(Nameclt(service.Corbaloc(), {"bind_new_context", "anchor"}, &serverIor), 0);
      anchor = 1;
    }
    // a/ holds 120 bindings (three batches), a dead one among them; b/ nests three deep
    // with a dead binding; c/ binds back to a/ (met again, shown empty).
    QString aIor;
    QCOMPARE(Nameclt(service.Corbaloc(), {"bind_new_context", "a"}, &aIor), 0);
    for (int i = 0; i < 118; ++i)
      QCOMPARE(Bind({"bind", QStringLiteral("a/s%1").arg(i, 3, 10, QChar('0')), serverIor}), 0);
    QCOMPARE(Bind({"bind", "a/s050dead", GoneObjectIor("IDL:ZP_Server:1.0")}), 0);
    QCOMPARE(Bind({"bind_new_context", "a/inner"}), 0);
    QCOMPARE(Bind({"bind", "a/inner/x", serverIor}), 0);
    QCOMPARE(Bind({"bind_new_context", "b"}), 0);
    QCOMPARE(Bind({"bind_new_context", "b/b1"}), 0);
    QCOMPARE(Bind({"bind_new_context", "b/b1/b2"}), 0);
    for (const char* name : {"b/x1", "b/b1/x2", "b/b1/b2/x3", "b/b1/b2/x4"})
      QCOMPARE(Bind({"bind", name, serverIor}), 0);
    QCOMPARE(Bind({"bind", "b/b1/gone", GoneObjectIor("")}), 0);
    QCOMPARE(Bind({"bind_new_context", "c"}), 0);
    QCOMPARE(Bind({"bind_context", "c/back", aIor}), 0);
    for (int i = 0; i < 6; ++i)
      QCOMPARE(Bind({"bind_new_context", QStringLiteral("d%1").arg(i)}), 0);
  }

  // The same listings in the same order, the same error lines, the same dead marks, for
  // windows from one call at a time to more than the walk has.
  void sameResultsInTheSameOrder() {
    const Record one = Walk(service.Corbaloc(), 1);
    QVERIFY(one.result.complete && one.result.rootListed);
    QCOMPARE(one.window, 1);
    QCOMPARE(one.result.deadServers, 2);
    QCOMPARE(one.events.size(), 14 + anchor);
    // The last walk is a steady one, its answers gathered.
    for (const auto& [window, steady] : std::vector<std::pair<int, bool>>{{2, false}, {7, false}, {64, false},
                                                                          {1024, false}, {1024, true}}) {
      const Record many = Walk(service.Corbaloc(), window, std::chrono::seconds(60), {}, {}, steady);
      QCOMPARE(many.events, one.events);
      QCOMPARE(many.errors, one.errors);
      QCOMPARE(many.statuses, one.statuses);
      QCOMPARE(many.result.contexts, one.result.contexts);
      QCOMPARE(many.result.servers, one.result.servers);
      QCOMPARE(many.result.deadServers, one.result.deadServers);
      QVERIFY(many.result.complete);
      // The window kept to its bound, and shrank only for calls unanswered in time (none);
      // a steady walk's started there.
      QVERIFY2(many.window <= window, qPrintable(QString::number(many.window)));
      QVERIFY2(many.window >= (steady ? window : std::min(window, CNamingServiceBrowser::kFirstWindow)),
               qPrintable(QString::number(many.window)));
    }
  }

  // A stop part way ends the walk at once; what it had applied is what one call at a time
  // had applied up to there, and nothing left in flight disturbs the next walk.
  void stopMidWalk() {
    const Record one = Walk(service.Corbaloc(), 1);
    const auto stopAfter = [](int listings) {
      return [listings](const Record& r) { return r.events.size() >= listings; };
    };
    for (int listings : {1, 3, 6}) {
      const Record stopped = Walk(service.Corbaloc(), 64, std::chrono::seconds(60), stopAfter(listings));
      QVERIFY2(!stopped.result.complete, qPrintable(QStringLiteral("%1: %2").arg(listings).arg(stopped.events.size())));
      QCOMPARE(stopped.events, one.events.mid(0, listings));
      // The error lines of the listings passed on, then those of listings beside them that
      // the stop dropped after they had said them (said rather than never): lines of the
      // whole walk, in its order, though not only its first ones.
      QVERIFY2(InOrderWithin(stopped.errors, one.errors),
               qPrintable(QStringLiteral("after %1 listings: [%2] of [%3]")
                              .arg(listings)
                              .arg(stopped.errors.join(" | "), one.errors.join(" | "))));
    }
    const Record after = Walk(service.Corbaloc(), 64);
    QVERIFY2(after.result.rootListed && after.result.complete,
             qPrintable(QStringLiteral("%1 %2 %3 %4").arg(after.result.rootListed).arg(after.result.complete)
                            .arg(after.errors.join('|')).arg(after.statuses.join('|'))));
    QCOMPARE(after.events, one.events);
  }

  // A naming service that stops answering part way: the bound (well under the per-call
  // time-out) ends the waits in flight, the walk says how many contexts it found and did
  // not list, and binds nothing it did not hear.
  void boundEndsTheWaitsInFlight() {
    bool frozen = false;
    bool stoppedWhole = false;
    const auto started = Clock::now();
    const Record cut = Walk(service.Corbaloc(), 64, apptest::Scaled(std::chrono::seconds(2)), {},
                            [&](const NamingPath& path) {
      if (!frozen && path.empty()) {
        frozen = true;
        stoppedWhole = service.Suspend();
      }
    });
    service.Resume();
    const auto took = Clock::now() - started;
    QVERIFY(frozen);
    QVERIFY(stoppedWhole);
    QVERIFY(!cut.result.complete);
    QVERIFY(cut.result.rootListed);
    // The root's contexts a, b, c, d0..d5 were found at least. Contexts are listed side by
    // side, so some below the root may have been listed before the service stopped, and
    // their own contexts found: every context found is either listed or counted as left.
    int found = 1;
    for (const QString& event : cut.events)
      found += static_cast<int>(event.split(' ').filter(QRegularExpression("^c:")).size());
    QVERIFY2(found >= 10 + anchor, qPrintable(cut.events.join('\n')));
    QCOMPARE(cut.result.unlisted + cut.result.contexts, found);
    QVERIFY2(cut.statuses.size() == 1 && cut.statuses.at(0).startsWith("The naming walk stopped at its bound"),
             qPrintable(cut.statuses.join('\n')));
    QVERIFY2(cut.statuses.at(0).contains(QStringLiteral("%1 more found and not listed").arg(cut.result.unlisted)),
             qPrintable(cut.statuses.at(0)));
    QVERIFY2(cut.errors.isEmpty(), qPrintable(cut.errors.join('\n')));
    // Not a timing figure: only that the waits did not run to the per-call time-out (a
    // wait that ran to it would have failed with TIMEOUT, an error line).
    QVERIFY2(took < apptest::Scaled(std::chrono::seconds(kCallTimeoutSeconds)),
             qPrintable(QString::number(std::chrono::duration<double>(took).count())));
    QCOMPARE(Walk(service.Corbaloc(), 64).result.complete, true);
  }

  // The window's Stop: another thread interrupts the walk's thread while its calls wait on
  // a service that stopped answering. Every wait ends at once, and once the thread's
  // interrupt is cleared the next walk is whole and the same.
  void interruptWhileCallsWait() {
    const Record whole = Walk(service.Corbaloc(), 64);
    const std::shared_ptr<CORBA::IT_Interrupt> interrupt = CORBA::IT_Interrupt::current();
    std::thread stopper;
    bool stoppedWhole = false;
    const auto began = Clock::now();
    Clock::time_point rootListedAt{};
    const Record stopped = Walk(
        service.Corbaloc(), 64, std::chrono::seconds(60), [&](const Record&) { return interrupt->interrupted(); },
        [&](const NamingPath& path) {
          if (path.empty() && !stopper.joinable()) {
            rootListedAt = Clock::now();
            stoppedWhole = service.Suspend();
            stopper = std::thread([interrupt] {
              std::this_thread::sleep_for(std::chrono::milliseconds(300));
              interrupt->interrupt();
            });
          }
        });
    const auto ended = Clock::now();
    // A walk that never listed the root started no stopper: a failure to report, not a
    // join that ends the whole test program.
    const bool stopperStarted = stopper.joinable();
    if (stopperStarted)
      stopper.join();
    interrupt->clear();
    service.Resume();
    QVERIFY2(stopperStarted, qPrintable(stopped.errors.join('\n')));
    QVERIFY(stoppedWhole);
    // What the walk heard, should it end whole: which calls failed and which listings came.
    QVERIFY2(!stopped.result.complete,
             qPrintable(QStringLiteral("root listed after %1 ms, walk ended after %2 ms; %3 of %4 listings\n%5\n"
                                           "errors:\n%6\nstatuses:\n%7")
                            .arg(std::chrono::duration_cast<std::chrono::milliseconds>(rootListedAt - began).count())
                            .arg(std::chrono::duration_cast<std::chrono::milliseconds>(ended - began).count())
                            .arg(stopped.events.size())
                            .arg(whole.events.size())
                            .arg(stopped.events.join('\n'), stopped.errors.join('\n'), stopped.statuses.join('\n'))));
    QVERIFY(stopped.events.size() < whole.events.size());
    // The listing the interrupt cut through ends as one call at a time ends it (its call
    // raises the interrupt's NO_RESPONSE); those before it are whole.
    QVERIFY(!stopped.events.isEmpty());
    QCOMPARE(stopped.events.mid(0, stopped.events.size() - 1), whole.events.mid(0, stopped.events.size() - 1));
    // No wait ran to its own time-out.
    QVERIFY2(!stopped.errors.join('\n').contains("CORBA::TIMEOUT"), qPrintable(stopped.errors.join('\n')));
    // The first call after an interrupted one may find the connection it waited on closed
    // (COMM_FAILURE), one call at a time as much as here; a walk after that is whole.
    Record after = Walk(service.Corbaloc(), 64);
    for (int again = 0; again < 2 && !after.result.rootListed; ++again)
      after = Walk(service.Corbaloc(), 64);
    QVERIFY2(after.errors == whole.errors, qPrintable(after.errors.join("\n")));
    QCOMPARE(after.events, whole.events);
  }

  // Last: the naming service is killed part way. The requests on it fail and nothing else
  // does: no server is taken for dead, and the walk goes on to its end with the failures
  // in the error pane, as one call at a time does.
  void serviceDyingMidWalk() {
    bool killed = false;
    const Record dying = Walk(service.Corbaloc(), 64, std::chrono::seconds(60), {}, [&](const NamingPath& path) {
      if (!killed && path.empty()) {
        killed = true;
        service.Stop();
      }
    });
    QVERIFY(killed);
    QVERIFY(dying.result.rootListed);
    // Answers that came before the kill stand; the contexts after them could not be reached.
    QVERIFY2(dying.result.contexts < 14 + anchor, qPrintable(dying.events.join('\n')));
    QCOMPARE(dying.events.size(), dying.result.contexts);
    QCOMPARE(dying.result.deadServers, 0);
    QVERIFY(dying.result.complete);
    QVERIFY2(!dying.errors.isEmpty(), qPrintable(dying.errors.join('\n')));
    for (const QString& line : dying.errors)
      QVERIFY2(!line.contains("does not answer"), qPrintable(line));
  }
};

QTEST_MAIN(NamingWalkAheadTest)
#include "NamingWalkAhead_test.moc"
