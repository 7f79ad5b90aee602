#include "NetworkSide.h"

#include "IcmpPing.h"
#include "LeftBehind.h"
#include "NamingBrowser.h"
#include "ServerSession.h"
#include "call_failure.h"

#include <exception>
#include <iostream>
#include <utility>

namespace {

// The job this thread runs, so that what it posts carries the job's tag.
struct RunningJob {
  CNetworkSide* side = nullptr;
  CResultQueue::Tag tag;
};
thread_local RunningJob t_running;

class ScopedJob {
public:
  ScopedJob(CNetworkSide* side, const CResultQueue::Tag& tag) : m_saved(t_running) { t_running = {side, tag}; }
  ~ScopedJob() { t_running = m_saved; }
  ScopedJob(const ScopedJob&) = delete;
  ScopedJob& operator=(const ScopedJob&) = delete;

private:
  RunningJob m_saved;
};

// The panes as a job sees them: each message travels to the owner's thread as a value,
// tagged with the job, and is added there; what a stopped or superseded job writes is
// dropped with the rest of its results.
class CPostingSink : public CMessageSink {
public:
  CPostingSink(CNetworkSide& side, CMessageSink* panes) : m_side(side), m_panes(panes) {}
  void AppendStatus(const QString& text, bool newLine = true) override {
    if (m_panes)
      m_side.Post([panes = m_panes, text, newLine] { panes->AppendStatus(text, newLine); });
  }
  void AppendError(const QString& text, bool newLine = true) override {
    if (m_panes)
      m_side.Post([panes = m_panes, text, newLine] { panes->AppendError(text, newLine); });
  }

private:
  CNetworkSide& m_side;
  CMessageSink* m_panes;
};

ArgumentVector CopyOf(const std::vector<std::string>& words) {
  ArgumentVector copy;
  for (const std::string& word : words)
    copy.Add(word.c_str());
  return copy;
}

const char* const kThreadNames[CNetworkSide::kSources] = {"ping", "naming", "server"};

}  // namespace

std::shared_ptr<CNetworkSide> CNetworkSide::Create(Parts parts, CMessageSink* panes) {
  return std::shared_ptr<CNetworkSide>(new CNetworkSide(std::move(parts), panes));
}

CNetworkSide::CNetworkSide(Parts parts, CMessageSink* panes)
    : m_parts(std::move(parts)), m_queue(kSources) {
  if (!m_parts.pinger)
    m_parts.pinger = std::make_shared<CIcmpPinger>();
  if (!m_parts.naming)
    m_parts.naming = std::make_shared<CUnavailableNamingBrowser>();
  m_postingSink = std::make_unique<CPostingSink>(*this, panes);
  m_session = std::make_unique<CServerSession>(ServerSink());
  m_namingArguments = CopyOf(m_parts.arguments);
  m_serverArguments = CopyOf(m_parts.arguments);
  for (int s = 0; s < kSources; ++s)
    m_workers[s] = std::make_unique<CNetworkWorker>(kThreadNames[s]);
}

CNetworkSide::~CNetworkSide() {
  // Normally Close has ended the threads already. Otherwise (an owner that never closed)
  // they are stopped here, before anything their jobs use is destroyed.
  for (auto& worker : m_workers)
    worker->RequestQuit();
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
  for (auto& worker : m_workers)
    worker->Finish(until);
}

CNetworkSide::JobId CNetworkSide::Run(Source source, Job job, EndHandler end) {
  const JobId id = ++m_lastJob[source];
  const CResultQueue::Tag tag{source, id, m_generation[source]};
  ++m_open[source];
  const auto submitted = std::chrono::steady_clock::now();
  Worker(source).Submit([self = shared_from_this(), tag, job = std::move(job), end = std::move(end), submitted] {
    JobEnd outcome;
    {
      ScopedJob running(self.get(), tag);
      if (!zpclient::ThreadStopped()) {
        try {
          job(*self);
        } catch (const std::exception& e) {
          outcome.failure = e.what();
          if (outcome.failure.empty())
            outcome.failure = "an exception";
        } catch (...) {
          outcome.failure = "an exception of unknown type";
        }
      }
      outcome.stopped = zpclient::ThreadStopped();
    }
    outcome.elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - submitted);
    CNetworkSide* side = self.get();
    side->m_queue.PostEnd(tag, [side, tag, end, outcome]() mutable {
      --side->m_open[tag.source];
      // A Stop that came after the job returned may still have dropped what it posted.
      if (side->m_queue.TakeCut(tag.source, tag.job))
        outcome.stopped = true;
      // A result of the job that threw on this thread is said once, as the job's own throw.
      std::string thrown = side->m_queue.TakeFailure(tag.source, tag.job);
      if (!thrown.empty() && outcome.failure.empty()) {
        outcome.failure = std::move(thrown);
        if (!end)
          std::cerr << kThreadNames[tag.source] << ": a result ended with an exception: " << outcome.failure
                    << std::endl;
      }
      outcome.current = tag.generation == side->m_generation[tag.source];
      if (end)
        end(outcome);
    });
  });
  return id;
}

void CNetworkSide::Stop(Source source, Results results) {
  // The interrupt first: a job freed from waiting for room must already see its stop.
  Worker(source).StopAll();
  if (results == Results::Drop)
    m_queue.StopJobs(source, m_lastJob[source]);
}

void CNetworkSide::StopAll(Results results) {
  for (int s = 0; s < kSources; ++s)
    Stop(static_cast<Source>(s), results);
}

CNetworkSide::Generation CNetworkSide::Advance(Source source) {
  const Generation next = ++m_generation[source];
  m_queue.SetGeneration(source, next);
  return next;
}

bool CNetworkSide::Idle() const {
  for (int open : m_open)
    if (open > 0)
      return false;
  return m_queue.Pending() == 0;
}

void CNetworkSide::Close(Job last, std::chrono::milliseconds grace, std::chrono::milliseconds bound,
                         std::chrono::milliseconds afterStop) {
  if (m_closed)
    return;
  m_closed = true;
  // From here on nothing runs on the owner's thread, and no job waits for room.
  m_queue.Close();
  StopAll();
  const bool letGo = static_cast<bool>(last);
  if (letGo) {
    // Queued behind the stopped server job, which must return before the server's broker
    // is free; the server thread runs it whenever that is, then ends. The owner does not
    // wait for it (the window goes at once): the process end does, up to `afterStop` for
    // the stopped job to return and then `grace` from the last job's own start, so that a
    // job slow to notice its stop (an FTP clean-up that ignores it, by design) does not eat
    // the time the unlock needs.
    KeepProcessUntil(std::chrono::steady_clock::now() + afterStop);
    auto self = shared_from_this();
    Worker(kServer).Submit([self, grace, last = std::move(last)] {
      KeepProcessUntil(std::chrono::steady_clock::now() + grace);
      ScopedJob running(self.get(), CResultQueue::Tag{kServer, 0, 0});
      try {
        last(*self);
      } catch (const std::exception& e) {
        std::cerr << "server: letting the server go ended with an exception: " << e.what() << std::endl;
      } catch (...) {
        std::cerr << "server: letting the server go ended with an exception" << std::endl;
      }
    });
  }
  for (int s = 0; s < kSources; ++s) {
    if (letGo && s == kServer)
      Worker(kServer).RequestQuitAfterQueue();
    else
      m_workers[s]->RequestQuit();
  }
  const auto until = std::chrono::steady_clock::now() + bound;
  for (auto& worker : m_workers)
    worker->Finish(until);
}

bool CNetworkSide::Post(std::function<void()> result) {
  const RunningJob& running = t_running;
  if (running.side != this)
    return false;
  return m_queue.Post(running.tag, std::move(result), [] { return zpclient::ThreadStopped(); });
}
