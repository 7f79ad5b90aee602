#include "NamingCallLoop.h"

#include "NamingWalk.h"

#include "corba/kept_blocks.h"

#include <algorithm>

namespace {

// Frames of one size (a program's listings share one body), as many as the contexts a walk
// lists side by side and then some.
struct FramesTag;
using KeptFrames = CORBA::IT_KeptBlocks<FramesTag, 128>;
// A call's place in the loop, as many as a steady walk has out at once.
struct EntriesTag;
using KeptEntries = CORBA::IT_KeptBlocks<EntriesTag, 1024>;

}  // namespace

void* CNamingCallLoop::Task::promise_type::operator new(std::size_t size) { return KeptFrames::Take(size); }

void CNamingCallLoop::Task::promise_type::operator delete(void* frame, std::size_t size) noexcept {
  KeptFrames::Give(frame, size);
}

CNamingCallLoop::CNamingCallLoop(CNamingClient& client) : m_client(client) { SetBound(NamingWalkWindow()); }

void CNamingCallLoop::SetBound(int most) {
  m_most = std::clamp(most, 1, kMaxNamingWindow);
  StartAtLeastFirst();
  // What was quick on the last walk's link says nothing of this one's.
  m_quickest.reset();
}

void CNamingCallLoop::SetSteady(bool steady) {
  // The walk after the steady ones (a first walk, on a link that may be another's) starts
  // where a first walk does.
  if (m_steady && !steady)
    m_window = std::min(kFirstWindow, m_most);
  m_steady = steady;
  StartAtLeastFirst();
}

int CNamingCallLoop::LinkHolds() const {
  if (!m_quickest)
    return 0;
  return static_cast<int>(std::min<std::int64_t>(*m_quickest / kLeastCallTime, kMaxNamingWindow));
}

void CNamingCallLoop::Note(Clock::duration took) {
  if (!m_quickest || took < *m_quickest)
    m_quickest = took;
}

std::shared_ptr<CNamingCallLoop::Entry> CNamingCallLoop::Issue(Job& job, std::unique_ptr<CNamingCall> call) {
  // The room the job was granted is what this call takes.
  if (job.m_holdsRoom) {
    job.m_holdsRoom = false;
    --m_reserved;
  }
  auto entry = std::allocate_shared<Entry>(KeptEntries::Allocator<Entry>{});
  entry->call = std::move(call);
  if (entry->call->Advance()) {
    entry->ended = true;
    return entry;
  }
  ++m_out;
  Key(entry);
  return entry;
}

void CNamingCallLoop::Key(const std::shared_ptr<Entry>& entry) {
  entry->key = entry->call->Awaiting();
  // (A walk keys thousands of calls a second: the client's own time of sending, when it
  // has one, saves a reading of the clock each.)
  const auto since = entry->call->AwaitingSince();
  entry->sentAt = since ? *since : Clock::now();
  // (A key still held is the client's mistake; the later call wins, as before.)
  m_byKey.insert_or_assign(entry->key, entry);
}

// The call is not wanted any more: one still out is given up.
void CNamingCallLoop::Drop(const std::shared_ptr<Entry>& entry) {
  if (!entry->ended) {
    m_byKey.erase(entry->key);
    entry->ended = true;
    --m_out;
    Grant();
  }
  entry->waiter = nullptr;
  entry->call.reset();
}

void CNamingCallLoop::Park(const std::shared_ptr<Entry>& entry, Job& job) {
  entry->waiter = &job;
  job.m_parkedOn = entry;
}

// A job waits for one call at a time: the one it is parked on no longer wakes it.
void CNamingCallLoop::Unpark(Job& job) {
  if (const std::shared_ptr<Entry> entry = job.m_parkedOn.lock())
    if (entry->waiter == &job)
      entry->waiter = nullptr;
  job.m_parkedOn.reset();
}

bool CNamingCallLoop::Reserve(Job& job) {
  if (job.m_holdsRoom)
    return true;
  // Those waiting for room already come first.
  if (!m_roomQueue.empty() || !HasRoom())
    return false;
  job.m_holdsRoom = true;
  ++m_reserved;
  return true;
}

void CNamingCallLoop::Unreserve(Job& job) {
  if (!job.m_holdsRoom)
    return;
  job.m_holdsRoom = false;
  --m_reserved;
  Grant();
}

// Room that opened goes to those waiting for it, first come first served, each holding its
// room until its call takes it: a job resumed later cannot find it taken.
void CNamingCallLoop::Grant() {
  while (HasRoom() && !m_roomQueue.empty()) {
    Job* job = m_roomQueue.front();
    m_roomQueue.pop_front();
    job->m_holdsRoom = true;
    ++m_reserved;
    m_ready.push_back(job);
  }
}

void CNamingCallLoop::Cut(Job& job) {
  if (job.m_cut || job.TaskDone())
    return;
  job.m_cut = true;
  std::erase(m_roomQueue, &job);
  std::erase_if(m_later, [&job](const auto& later) { return later.first == &job; });
  Unpark(job);
  if (std::find(m_ready.begin(), m_ready.end(), &job) == m_ready.end())
    m_ready.push_back(&job);
  RunReady();
}

void CNamingCallLoop::Forget(Job& job) {
  std::erase(m_roomQueue, &job);
  std::erase_if(m_later, [&job](const auto& later) { return later.first == &job; });
  std::erase(m_ready, &job);
  Unpark(job);
  Unreserve(job);
}

// Runs a job just begun, unless a job runs now (then it runs after it).
void CNamingCallLoop::RunNow(Job& job) {
  m_ready.push_back(&job);
  RunReady();
}

void CNamingCallLoop::RunReady() {
  if (m_running)
    return;
  m_running = true;
  while (!m_ready.empty()) {
    Job* job = m_ready.front();
    m_ready.pop_front();
    job->Resume();
    if (m_decided) {
      m_decided = false;
      AskAgain();
    }
  }
  m_running = false;
}

void CNamingCallLoop::AskAgain() {
  for (const auto& [job, by] : m_later)
    m_ready.push_back(job);
  m_later.clear();
}

void CNamingCallLoop::AskAgainDue(Clock::time_point now) {
  for (auto it = m_later.begin(); it != m_later.end();) {
    if (it->second <= now) {
      m_ready.push_back(it->first);
      it = m_later.erase(it);
    } else {
      ++it;
    }
  }
}

CNamingCallLoop::Clock::time_point CNamingCallLoop::NextAskDue() const {
  auto due = Clock::time_point::max();
  for (const auto& later : m_later)
    due = std::min(due, later.second);
  return due;
}

bool CNamingCallLoop::Progress(Clock::time_point until) {
  // A job that ended since has been taken in by the walk by now, which may answer those
  // asking again.
  if (std::exchange(m_jobEnded, false))
    AskAgain();
  if (!m_ready.empty()) {
    RunReady();
    return true;
  }
  if (m_byKey.empty()) {
    if (m_later.empty())
      return false;
    // Nothing is out, so nothing else can happen first: the questions are asked again now.
    AskAgain();
    RunReady();
    return true;
  }
  m_ended.clear();
  const auto wake = std::min(until, NextAskDue());
  if (!m_client.Wait(wake, m_ended)) {
    const auto now = Clock::now();
    if (now >= until)
      return false;
    AskAgainDue(now);
    RunReady();
    return true;
  }
  Answered(m_ended);
  return true;
}

void CNamingCallLoop::Answered(const std::vector<const void*>& ended) {
  const auto answered = Clock::now();
  // What the answers let go out leaves together.
  const std::shared_ptr<void> held = m_client.HoldSends();
  // Each entry was last touched when its call went out, hundreds of calls ago: all of them
  // are fetched from memory together, not one after another as each is reached.
  for (const void* key : ended)
    if (const std::shared_ptr<Entry>* entry = m_byKey.find(key))
      __builtin_prefetch(entry->get());
  for (const void* key : ended) {
    std::shared_ptr<Entry> entry;
    if (!m_byKey.take(key, entry))
      continue;
    // (Its answer may have come well before: a steady walk gathers answers for a while
    // before it takes them, which is not the link's time.)
    const auto took = entry->call->AwaitingAnsweredAt().value_or(answered) - entry->sentAt;
    if (!entry->call->Advance()) {
      Note(took);
      Key(entry);
      continue;
    }
    entry->ended = true;
    --m_out;
    if (entry->call->Unanswered()) {
      m_window = std::max(1, m_window / 2);
    } else {
      Note(took);
      if (m_window < std::min(m_most, std::max(First(), LinkHolds())))
        ++m_window;
    }
    if (entry->waiter) {
      m_ready.push_back(entry->waiter);
      entry->waiter = nullptr;
    }
  }
  Grant();
  AskAgainDue(answered);
  RunReady();
}

CNamingCallLoop::Job::~Job() {
  m_loop.Forget(*this);
  if (m_task.handle)
    m_task.handle.destroy();
}

void CNamingCallLoop::Job::Begin(Task task) {
  m_task = task;
  m_loop.RunNow(*this);
}

void CNamingCallLoop::Job::Resume() {
  if (m_task.handle && !m_task.handle.done())
    m_task.handle.resume();
  if (TaskDone()) {
    m_loop.m_jobEnded = true;
    Ended();
  }
}
