#include "Releaser.h"

#include <system_error>

CReleaser::CReleaser(std::string name) : m_name(std::move(name)) {}

CReleaser::~CReleaser() { Finish(kFinishBound); }

void CReleaser::Hand(std::unique_ptr<Held> held) {
  if (m_finished)
    return;  // `held` goes here
  if (!m_thread) {
    try {
      m_thread = std::make_unique<CJobThread>(m_name);
    } catch (const std::system_error&) {
      // No thread to be had: the value goes here, as it would have without one.
      return;
    }
  }
  // The job does nothing: the value goes with the job, which the thread destroys.
  m_thread->Submit([held = std::shared_ptr<Held>(std::move(held))] {});
}

bool CReleaser::Busy() const { return m_thread && m_thread->Busy(); }

bool CReleaser::Finish(std::chrono::milliseconds bound) {
  if (m_finished)
    return true;
  m_finished = true;
  if (!m_thread)
    return true;
  m_thread->RequestQuitAfterQueue();
  return m_thread->Finish(std::chrono::steady_clock::now() + bound,
                          m_name + ": values were still being let go of; leaving them behind");
}
