// Our side of bench/rows_first.py: the selection of a large model file as the window makes
// it, through the diagnostic layer alone. A Qt event loop (offscreen) owns a CNetworkSide;
// each round submits the server job the window submits for a selected model file (rows
// streamed through SetRowsProgress, posted to the owner's thread), and times, on the
// owner's thread, from the submission to the first row applied and to the last.
//
//   rows_first_ours -ORBInitRef NameService=<corbaloc> --server NAME [--rounds N]
//                   [--activate] [--project P] [--model-file M] [--other-model-file S]
//
// --activate: before each round (untimed) the other model file is activated, so that the
// timed selection must activate the model file first (commands and list reads), as a
// first selection does. Prints one line per round: "first_ms last_ms rows". With
// ROWS_TRACE set, the session's status lines and the first row go to the standard error
// with their times from the round's start.
#include "NetworkSide.h"
#include "ServerSession.h"

#include <QGuiApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The panes' lines are not shown; the errors are kept to fail the run.
class CollectingSink : public CMessageSink {
public:
  void AppendStatus(const QString& text, bool) override {
    if (trace)
      std::fprintf(stderr, "%8.2f %s\n", Ms(Clock::now() - traceStart), qPrintable(text));
  }
  bool trace = std::getenv("ROWS_TRACE") != nullptr;
  Clock::time_point traceStart = Clock::now();
  void AppendError(const QString& text, bool) override { errors << text; }
  QStringList errors;
};


[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "rows_first_ours: %s\n", why.c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  std::vector<std::string> brokerArgs{"rows_first_ours"};
  QString server, project = QStringLiteral("Big"), modelFile = QStringLiteral("Huge"),
                  other = QStringLiteral("Small");
  int rounds = 5;
  bool activate = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> QString {
      if (i + 1 >= argc)
        Fail(a + " needs a value");
      return QString::fromLocal8Bit(argv[++i]);
    };
    if (a == "--server")
      server = value();
    else if (a == "--rounds")
      rounds = value().toInt();
    else if (a == "--activate")
      activate = true;
    else if (a == "--project")
      project = value();
    else if (a == "--model-file")
      modelFile = value();
    else if (a == "--other-model-file")
      other = value();
    else if (a.rfind("-ORB", 0) == 0 && i + 1 < argc) {
      brokerArgs.push_back(a);
      brokerArgs.push_back(argv[++i]);
    } else
      Fail("unknown option " + a);
  }
  if (server.isEmpty() || rounds < 1)
    Fail("usage: rows_first_ours -ORBInitRef NameService=<corbaloc> --server NAME [--rounds N] [--activate]");

  int qtArgc = 1;
  char* qtArgv[] = {argv[0], nullptr};
  QGuiApplication app(qtArgc, qtArgv);

  CollectingSink panes;
  CNetworkSide::Parts parts;
  parts.arguments = brokerArgs;
  std::shared_ptr<CNetworkSide> side = CNetworkSide::Create(std::move(parts), &panes);
  QSocketNotifier notifier(side->NotifyFd(), QSocketNotifier::Read);
  // The window's drain: a budget per wake-up, so that a flood of results leaves room to paint.
  QObject::connect(&notifier, &QSocketNotifier::activated, [&] { side->Drain(std::chrono::milliseconds(30)); });

  // Runs one server job and the event loop until its end has been delivered.
  auto runJob = [&](CNetworkSide::Job job) {
    bool ended = false;
    std::string failure;
    side->Run(CNetworkSide::kServer, std::move(job), [&](const CNetworkSide::JobEnd& end) {
      ended = true;
      failure = end.failure;
    });
    QTimer bound;
    bound.setSingleShot(true);
    bound.start(120000);
    while (!ended && bound.isActive())
      app.processEvents(QEventLoop::WaitForMoreEvents, 100);
    if (!ended)
      Fail("a server job did not end within two minutes");
    if (!failure.empty())
      Fail("a server job threw: " + failure);
  };

  bool ok = false;
  runJob([&ok, server](CNetworkSide& s) {
    ArgumentVector& args = s.ServerArguments();
    ok = s.Session().ConnectVarnexServer(args.GetCount(), const_cast<char**>(args.GetItems()),
                                       QStringLiteral("127.0.0.1"), server);
  });
  if (!ok)
    Fail("the connect failed: " + panes.errors.join(QLatin1Char('\n')).toStdString());

  auto activateOther = [&] {
    bool activated = false;
    runJob([&activated, project, other](CNetworkSide& s) { activated = s.Session().ActivateModelFile(project, other); });
    if (!activated)
      Fail("activating the other model file failed: " + panes.errors.join(QLatin1Char('\n')).toStdString());
  };

  // Round 0 is a warm-up (connections, first allocations); it is not printed.
  for (int round = 0; round <= rounds; ++round) {
    if (activate || round == 0)
      activateOther();
    qsizetype applied = 0;
    ItemRowArray shownParts, shownAssemblies;
    Clock::time_point firstAt{}, lastAt{};
    bool listed = false;
    qsizetype total = 0;
    const Clock::time_point start = Clock::now();
    panes.traceStart = start;
    // As the window's job for a selected model file: rows go to the owner's thread as they
    // arrive; the whole record follows at the end.
    runJob([&, project, modelFile](CNetworkSide& s) {
      CServerSession& session = s.Session();
      session.SetRowsProgress([&s, &applied, &firstAt, &lastAt, &shownParts, &shownAssemblies, &panes, start](
                                bool isParts, const ItemRowArray& batch) {
        s.Post([&, isParts, batch] {
          // On the owner's thread: the rows are applied as the window's lists take them.
          (isParts ? shownParts : shownAssemblies).append(batch);
          const Clock::time_point now = Clock::now();
          if (applied == 0) {
            firstAt = now;
            if (panes.trace)
              std::fprintf(stderr, "%8.2f first row\n", Ms(now - start));
          }
          applied += batch.size();
          lastAt = now;
        });
      });
      ItemRowArray partRows, assemblyRows;
      bool partsListed = false, assembliesListed = false;
      session.GetItemsInModelFile(project, modelFile, partRows, assemblyRows, &partsListed, &assembliesListed);
      session.SetRowsProgress({});
      const qsizetype count = partRows.size() + assemblyRows.size();
      const bool whole = partsListed && assembliesListed;
      s.Post([&listed, &total, whole, count] {
        listed = whole;
        total = count;
      });
    });
    if (!listed || applied != total || total == 0)
      Fail(QStringLiteral("the listing failed (%1 of %2 rows applied): %3")
               .arg(applied)
               .arg(total)
               .arg(panes.errors.join(QLatin1Char('\n')))
               .toStdString());
    if (round > 0)
      std::printf("%.3f %.3f %lld\n", Ms(firstAt - start), Ms(lastAt - start), static_cast<long long>(total));
    std::fflush(stdout);
  }

  runJob([](CNetworkSide& s) { s.Session().DisconnectVarnexServer(false); });
  side->Close({}, std::chrono::milliseconds(1000), std::chrono::milliseconds(2000));
  if (!panes.errors.isEmpty())
    Fail("the panes' error lines: " + panes.errors.join(QLatin1Char('\n')).toStdString());
  return 0;
}
