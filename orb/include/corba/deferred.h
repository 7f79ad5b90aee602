// Deferred requests: a two-way request is sent now and its reply collected later, so that
// one thread keeps many requests outstanding at once, on one connection or several.
//
// Everything happens on the thread that drives the broker, inside its calls: sending, and
// the pumping done by poll_response, get_response and the ORB's poll_next_response and
// get_next_response. No thread is created. Every pump moves every outstanding request of
// the broker along: replies are matched to their requests by request id in whatever order
// they come, forwards are followed by sending the request again, and a request whose time
// is up or whose connection failed ends then.
//
// A deferred request ends as the same synchronous call would have ended, and get_response
// raises what that call would have raised, with the same minor code and completion status:
// - its time bound is its own, counted from send_deferred: the target reference's relative
//   round-trip time-out (TIMEOUT) or else the broker's default call bound (NO_RESPONSE);
//   a request whose time is up is cancelled (CancelRequest, in GIOP 1.2 only) and its id
//   forgotten;
// - an interrupt of the thread (corba/interrupt.h) ends every outstanding request at
//   once with NO_RESPONSE(IT_MINOR_INTERRUPTED, COMPLETED_MAYBE), each cancelled;
// - a connection that fails fails the requests that were on it, and those alone;
// - system and user exceptions in the reply (a user exception needs its factory
//   registered, as for a synchronous call: see IT_Cxx_DeferredCall for typed requests).
#pragma once

#include "corba/object.h"
#include "corba/types.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

namespace CORBA {

// Minor code of the BAD_INV_ORDER raised when a deferred request is sent twice, or polled
// or waited for before it was sent.
inline constexpr ULong IT_MINOR_DEFERRED_ORDER = 0x5A500002;

class IT_DeferredRequest {
 public:
  // A request of `operation` on `target` (a reference made by a broker, or a generated
  // proxy over one), whose arguments `body` writes and whose results it reads. The body is
  // the caller's and must stay alive and unchanged until get_response has returned or the
  // request is destroyed: a forward or a closed connection sends the request again, and
  // the results are read as soon as the reply comes, during whichever pump receives it.
  IT_DeferredRequest(Object_ptr target, const char* operation, IT_InvokeBody& body);
  // A request still outstanding is cancelled (CancelRequest in GIOP 1.2; its reply dropped).
  ~IT_DeferredRequest();
  IT_DeferredRequest(const IT_DeferredRequest&) = delete;
  IT_DeferredRequest& operator=(const IT_DeferredRequest&) = delete;

  // Connects when needed and sends the request; it waits neither for the reply nor for a
  // connect that does not complete at once: that one goes on in the pumps, and the
  // request leaves when the connection is up (its own bound and the thread's interrupt
  // end the wait as they end the reply's, not completed). What
  // the request ends with, even a failure to connect or to send, is given by get_response.
  // A target that is no broker reference raises here: nil is INV_OBJREF, a local object
  // NO_IMPLEMENT; sending twice is BAD_INV_ORDER (IT_MINOR_DEFERRED_ORDER).
  void send_deferred();
  // Pumps the broker once without waiting; true when the request has ended, so that
  // get_response returns at once.
  Boolean poll_response();
  // Waits, pumping the broker, until the request has ended (its own time bound, or the
  // thread's interrupt, limits the wait); returns when the body has read the results,
  // else raises what ended the request. Asking again gives the same outcome.
  void get_response();

  // Whether send_deferred was called, and whether the request has ended.
  bool sent() const;
  bool completed() const;
  // When send_deferred was called (its time bound counts from then); once sent.
  std::chrono::steady_clock::time_point sent_at() const;
  // Once it has ended: when the reply it ended with was read off its connection, which may
  // be well before a pump handed it on; none when it ended without a reply (a failure to
  // connect or send, its time bound, a connection lost).
  std::optional<std::chrono::steady_clock::time_point> replied_at() const;
  Object_ptr target() const;  // no new reference
  const char* operation() const;

  struct State;
  State& it_state();
  const State& it_state() const;

 private:
  // The state lives in the request: a walk makes thousands of requests at a time, and a
  // state of its own took each a heap block past the sizes the heap hands back quickly.
  static constexpr std::size_t kStateRoom = 256;
  alignas(std::max_align_t) std::byte state_[kStateRoom];
};

// Deferred requests sent while a hold lives are written together when the last hold on
// their broker ends, each connection's in one write: a caller that sends a burst of them
// costs itself one system call, and its peer one wake-up, instead of one per request. They
// are written sooner when the broker waits (any pump, a synchronous call's wait among
// them), before anything else is sent on their connection, and once a connection holds
// 64 KiB. Each request ends as it would have unheld: a write that fails before a request
// began leaves it unrun, and it is sent again as after a closed connection; one cut off
// part way fails with its connection (as interrupted, when the thread's interrupt cut
// it). Made and ended on the thread that drives the broker.
class IT_HeldSends {
 public:
  explicit IT_HeldSends(ORB_ptr orb);
  ~IT_HeldSends();
  IT_HeldSends(const IT_HeldSends&) = delete;
  IT_HeldSends& operator=(const IT_HeldSends&) = delete;

 private:
  ORB_ptr orb_;
};

}  // namespace CORBA
