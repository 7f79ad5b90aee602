// Deferred requests: sent now, their replies collected later, all moved along by the pumps
// of the one thread that drives the broker (see corba/deferred.h).
#include "orb_impl.h"

#include <algorithm>
#include <new>

namespace CORBA {

// ---- one request --------------------------------------------------------------------

IT_DeferredRequest::State::State(IT_DeferredRequest& s, Object_ptr t, const char* op, IT_InvokeBody& b)
    : self(s), target(Object::_duplicate(t)), operation(op ? op : ""), body(b) {}

void IT_RemoteObject::_it_send_deferred(IT_DeferredRequest& request) { request.it_state().start(*this); }

void IT_DeferredRequest::State::start(IT_RemoteObject& to) {
  remote = Object::_duplicate(&to);
  ORB_ptr broker = to._it_get_orb_nc();
  if (!broker) throw INV_OBJREF(0, COMPLETED_NO);
  orb = &broker->it_impl();
  orb->check_alive();
  sent = true;
  order = orb->deferred_sent++;
  slot = orb->deferred.size();
  orb->deferred.push_back(this);
  try {
    invocation.emplace(to, operation.c_str(), true, body);
    sent_at = invocation->begun();
    orb->deferred_earliest = std::min(orb->deferred_earliest, invocation->deadline());
    invocation->send();
    refile();
  } catch (...) {
    if (!invocation) sent_at = IT_Clock::now();
    end(std::current_exception());
  }
}

bool IT_DeferredRequest::State::advance() {
  if (ended) return true;
  // (A reply that only forwarded the request is not the one it ends with.)
  IT_Clock::time_point reply_read{};
  try {
    while (invocation->answered()) {
      if (invocation->finish(&reply_read)) {
        replied_at = reply_read;
        end(nullptr);
        return true;
      }
      reply_read = {};
      invocation->send();
    }
  } catch (...) {
    replied_at = reply_read;
    end(std::current_exception());
    return true;
  }
  refile();
  return false;
}

void IT_DeferredRequest::State::refile() {
  // (The entry of a call it sent before went with that call: the invocation forgets each
  // id it leaves.)
  IT_CallTable::Call* call = invocation->sent_call();
  if (!call || call->deferred == &self) return;
  call->deferred = &self;
  // (A reply that came before it was filed here is looked at all the same.)
  if (call->replied) orb->reply_stored(*call);
}

void IT_DeferredRequest::State::unfile() {
  if (invocation)
    if (IT_CallTable::Call* call = invocation->sent_call(); call && call->deferred == &self) call->deferred = nullptr;
  if (replied_listed) {
    std::erase(orb->deferred_replied, this);
    replied_listed = false;
  }
}

void IT_DeferredRequest::State::end(std::exception_ptr e) {
  error = std::move(e);
  ended = true;
  unfile();
  invocation.reset();  // forgets its id
  orb->forget_deferred(this);
  orb->deferred_ended.push_back(this);
  queued = true;
}

IT_DeferredRequest::State& IT_DeferredRequest::it_state() { return *std::launder(reinterpret_cast<State*>(state_)); }
const IT_DeferredRequest::State& IT_DeferredRequest::it_state() const {
  return *std::launder(reinterpret_cast<const State*>(state_));
}

IT_DeferredRequest::IT_DeferredRequest(Object_ptr target, const char* operation, IT_InvokeBody& body) {
  static_assert(sizeof(State) <= kStateRoom && alignof(State) <= alignof(std::max_align_t));
  new (state_) State(*this, target, operation, body);
}

IT_DeferredRequest::~IT_DeferredRequest() {
  State& s = it_state();
  if (s.orb) {
    s.unfile();
    if (s.invocation) s.invocation->cancel();
    if (s.sent && !s.ended) s.orb->forget_deferred(&s);
    if (s.queued) std::erase(s.orb->deferred_ended, &s);
  }
  s.~State();
}

void IT_DeferredRequest::send_deferred() {
  State& s = it_state();
  if (s.sent) throw BAD_INV_ORDER(IT_MINOR_DEFERRED_ORDER, COMPLETED_NO);
  if (!s.target) throw INV_OBJREF(0, COMPLETED_NO);
  s.target->_it_send_deferred(*this);
}

Boolean IT_DeferredRequest::poll_response() {
  State& s = it_state();
  if (!s.sent) throw BAD_INV_ORDER(IT_MINOR_DEFERRED_ORDER, COMPLETED_NO);
  if (!s.ended) {
    s.orb->pump(IT_Clock::now(), true);
    s.orb->advance_deferred();
  }
  return s.ended;
}

void IT_DeferredRequest::get_response() {
  State& s = it_state();
  if (!s.sent) throw BAD_INV_ORDER(IT_MINOR_DEFERRED_ORDER, COMPLETED_NO);
  if (!s.ended) s.orb->wait_deferred(&s, IT_Clock::time_point::max());
  if (s.queued) {
    std::erase(s.orb->deferred_ended, &s);
    s.queued = false;
  }
  if (s.error) std::rethrow_exception(s.error);
}

bool IT_DeferredRequest::sent() const { return it_state().sent; }
bool IT_DeferredRequest::completed() const { return it_state().ended; }
std::chrono::steady_clock::time_point IT_DeferredRequest::sent_at() const { return it_state().sent_at; }
std::optional<std::chrono::steady_clock::time_point> IT_DeferredRequest::replied_at() const {
  const State& s = it_state();
  if (!s.ended || s.replied_at == IT_Clock::time_point{}) return std::nullopt;
  return s.replied_at;
}
Object_ptr IT_DeferredRequest::target() const { return it_state().target.in(); }
const char* IT_DeferredRequest::operation() const { return it_state().operation.c_str(); }

// ---- held sends ---------------------------------------------------------------------

IT_HeldSends::IT_HeldSends(ORB_ptr orb) : orb_(ORB::_duplicate(orb)) {
  if (orb_) ++orb_->it_impl().holding_sends;
}

IT_HeldSends::~IT_HeldSends() {
  if (!orb_) return;
  ORB::Impl& impl = orb_->it_impl();
  if (--impl.holding_sends == 0) {
    try {
      if (impl.destroyed)
        impl.held_conns.clear();
      else
        impl.flush_held();
    } catch (...) {
      // (Out of memory: what was not written is written by the next pump.)
    }
  }
  release(orb_);
}

// ---- all requests of a broker -------------------------------------------------------

void ORB::Impl::reply_stored(const IT_CallTable::Call& call) {
  if (!call.deferred) return;
  IT_DeferredRequest::State& s = call.deferred->it_state();
  if (s.replied_listed) return;
  s.replied_listed = true;
  deferred_replied.push_back(&s);
}

void ORB::Impl::forget_deferred(IT_DeferredRequest::State* s) {
  // (The order they were sent in is each one's own, so the list need not keep it.)
  IT_DeferredRequest::State* last = deferred.back();
  deferred[s->slot] = last;
  last->slot = s->slot;
  deferred.pop_back();
}

void ORB::Impl::sort_by_sending(std::vector<IT_DeferredRequest::State*>& list) {
  std::sort(list.begin(), list.end(), [](auto* a, auto* b) { return a->order < b->order; });
}

IT_Clock::time_point ORB::Impl::advance_deferred() {
  const bool outer = !sweeping;  // (a request's retry may pump, and sweep again inside)
  std::vector<IT_DeferredRequest::State*> inner;
  std::vector<IT_DeferredRequest::State*>& list = outer ? sweep_list : inner;
  sweep_clock = IT_Clock::now();
  const bool all =
      deferred_stirred || sweep_clock >= deferred_earliest || IT_thread_interrupt().interrupted();
  auto next = IT_Clock::time_point::max();
  if (all) {
    // Ending a request takes it out of the list: walk a copy, in the order they were sent.
    // Nothing here destroys a request, so every one in the copy stays valid.
    deferred_stirred = false;
    for (IT_DeferredRequest::State* s : deferred_replied) s->replied_listed = false;
    deferred_replied.clear();
    deferred_earliest = IT_Clock::time_point::max();  // (what is sent meanwhile still counts)
    list.assign(deferred.begin(), deferred.end());
    sort_by_sending(list);
  } else {
    // Only those whose replies came, in the order they were sent, as a whole sweep would.
    list.clear();
    for (IT_DeferredRequest::State* s : deferred_replied) {
      s->replied_listed = false;
      list.push_back(s);
    }
    deferred_replied.clear();
    sort_by_sending(list);
    next = deferred_earliest;
  }
  sweeping = true;
  try {
    for (IT_DeferredRequest::State* s : list)
      if (!s->advance()) next = std::min(next, s->invocation->deadline());
  } catch (...) {
    sweeping = !outer;
    throw;
  }
  sweeping = !outer;
  list.clear();
  deferred_earliest = std::min(deferred_earliest, next);
  return deferred_earliest;
}

bool ORB::Impl::wait_deferred(const IT_DeferredRequest::State* request, IT_Clock::time_point until) {
  for (;;) {
    const auto next = advance_deferred();
    if (request ? request->ended : !deferred_ended.empty()) {
      // Gathered whichever pump took the reply in: this wait's, or one before it that only
      // stored it (a send's look for a close on its connection, a write that read while
      // the peer would not take more), which a loaded machine makes common.
      if (!request && gather_pause.count() > 0 && deferred.size() >= gather_outstanding) gather(next, until);
      return true;
    }
    if (!request && deferred.empty()) return false;
    const auto now = IT_Clock::now();
    if (now >= until) return false;
    // A deadline just passed is seen by the next round; the interrupt ends the pump at once.
    pump(std::min(next, until), true);
  }
}

void ORB::Impl::gather(IT_Clock::time_point next, IT_Clock::time_point until) {
  const auto end = std::min({IT_Clock::now() + gather_pause, next, until});
  const auto pause = std::chrono::duration_cast<std::chrono::milliseconds>(end - IT_Clock::now());
  if (pause.count() <= 0 || IT_thread_interrupt().sleep_for(pause)) return;
  // What came meanwhile, in one go: nothing is waited for.
  pump(IT_Clock::now(), true);
  advance_deferred();
}

void ORB::Impl::end_deferred(const SystemException& e) {
  std::vector<IT_DeferredRequest::State*> all(deferred.begin(), deferred.end());
  sort_by_sending(all);
  for (IT_DeferredRequest::State* s : all) {
    try {
      e._raise();
    } catch (...) {
      s->end(std::current_exception());
    }
  }
}

Boolean ORB::poll_next_response() {
  impl_->check_alive();
  if (impl_->deferred_ended.empty() && !impl_->deferred.empty()) {
    impl_->pump(IT_Clock::now(), true);
    impl_->advance_deferred();
  }
  return !impl_->deferred_ended.empty();
}

IT_DeferredRequest* ORB::get_next_response() { return get_next_response(IT_Clock::time_point::max()); }

void ORB::it_set_reply_gathering(std::chrono::milliseconds pause, std::size_t outstanding) {
  impl_->check_alive();
  impl_->gather_pause = std::max(pause, std::chrono::milliseconds(0));
  impl_->gather_outstanding = outstanding;
}

IT_DeferredRequest* ORB::get_next_response(std::chrono::steady_clock::time_point until) {
  impl_->check_alive();
  if (impl_->deferred_ended.empty() && !impl_->wait_deferred(nullptr, until)) return nullptr;
  IT_DeferredRequest::State* s = impl_->deferred_ended.front();
  impl_->deferred_ended.pop_front();
  s->queued = false;
  return &s->self;
}

}  // namespace CORBA
