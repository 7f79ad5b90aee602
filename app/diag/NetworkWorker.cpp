/*
 * Runs a worker's jobs by passing each call on to its CJobThread, and adds what makes that thread
 * fit for network work: the broker's interrupt as its stop signal, and a message naming the worker
 * when it does not end in time.
 */
#include "NetworkWorker.h"

#include "corba/interrupt.h"

#include <memory>
#include <utility>

namespace {

// The broker's interrupt of the worker's own thread: what every wait of a network job
// listens to.
CJobThread::StopSignal InterruptOfThisThread() {
  // Both closures share ownership of the interrupt fetched here, so they act on this same one
  // whichever thread calls them.
  std::shared_ptr<CORBA::IT_Interrupt> interrupt = CORBA::IT_Interrupt::current();
  return {[interrupt] { interrupt->interrupt(); }, [interrupt] { interrupt->clear(); }};
}

}  // namespace

CNetworkWorker::CNetworkWorker(std::string name) : m_name(std::move(name)), m_thread(m_name, InterruptOfThisThread) {}

CNetworkWorker::~CNetworkWorker() { Shutdown(std::chrono::milliseconds(1500)); }

CNetworkWorker::JobId CNetworkWorker::Submit(std::function<void()> job) { return m_thread.Submit(std::move(job)); }

void CNetworkWorker::Stop(JobId id) { m_thread.Stop(id); }

void CNetworkWorker::StopAll() { m_thread.StopAll(); }

bool CNetworkWorker::Busy() const { return m_thread.Busy(); }

bool CNetworkWorker::WaitIdle(std::chrono::steady_clock::time_point until) const { return m_thread.WaitIdle(until); }

bool CNetworkWorker::Shutdown(std::chrono::milliseconds bound) {
  // Asked first, so that the whole bound is left for the job to unwind.
  RequestQuit();
  return Finish(std::chrono::steady_clock::now() + bound);
}

void CNetworkWorker::RequestQuitAfterQueue() { m_thread.RequestQuitAfterQueue(); }

void CNetworkWorker::RequestQuit() { m_thread.RequestQuit(); }

bool CNetworkWorker::Finish(std::chrono::steady_clock::time_point until) {
  return m_thread.Finish(until, m_name + ": a network job did not stop in time; leaving it behind");
}

