// The ORB: start-up, references by name and by string, policies, pumping and shutdown.
// The broker creates no thread for serving: incoming requests are served only inside
// perform_work/run on the caller's thread.
//
// One broker is driven by one thread: its calls, references, adapter and pumping all run
// on the thread that drives it, and nothing of it is locked. Brokers of different ids may
// live on different threads at the same time (ORB_init and destroy are safe to call from
// several threads for different ids). Another thread stops the remote waits of a broker's
// thread through that thread's IT_Interrupt (corba/interrupt.h).
#pragma once

#include "corba/deferred.h"
#include "corba/exception.h"
#include "corba/object.h"
#include "corba/types.h"

#include <atomic>
#include <chrono>
#include <functional>

namespace CORBA {

class ORB {
 public:
  class InvalidName : public UserException {
   public:
    const char* _name() const override { return "InvalidName"; }
    const char* _rep_id() const override { return "IDL:omg.org/CORBA/ORB/InvalidName:1.0"; }
    [[noreturn]] void _raise() const override { throw *this; }
    Exception* _clone() const override { return new InvalidName(*this); }
  };

  char* object_to_string(Object_ptr obj);
  // Takes "IOR:", "corbaloc:" and "corbaname:" strings; a malformed one is BAD_PARAM.
  Object_ptr string_to_object(const char* str);
  // "NameService", "RootPOA", and any name given with -ORBInitRef or reachable through
  // -ORBDefaultInitRef. Unknown names raise InvalidName.
  Object_ptr resolve_initial_references(const char* identifier);
  Policy_ptr create_policy(PolicyType type, const Any& value);

  Boolean work_pending();
  void perform_work();
  // Serves requests until shutdown.
  void run();
  void shutdown(Boolean wait_for_completion);
  void destroy();

  // Deferred requests on this broker's references (corba/deferred.h). The broker queues
  // those that have ended, in the order they ended, until get_next_response hands them out
  // or get_response collects them. Pumps once without waiting; true when the queue holds
  // one.
  Boolean poll_next_response();
  // The first request of that queue, taken out of it (no new reference: the request stays
  // its holder's, who then calls its get_response for the outcome). Waits, pumping, while
  // the queue is empty and a request is outstanding; each outstanding request's own time
  // bound, and the thread's interrupt, which ends them all, limit the wait. Null when
  // nothing is outstanding and the queue is empty, and, with `until`, once that has passed.
  IT_DeferredRequest* get_next_response();
  IT_DeferredRequest* get_next_response(std::chrono::steady_clock::time_point until);
  // Replies taken in bulk: once a wait of get_next_response ends with something (whether
  // its own pump or an earlier send took the reply in) while at least `outstanding`
  // deferred requests are still out, it sleeps up to `pause` (no longer than its own
  // bound or the earliest request's; the thread's interrupt ends the sleep) and takes
  // what came meanwhile, rather than waking for every reply. For a caller to whom a few
  // milliseconds more per wake matter less than the processor time of the wakes. A pause
  // of zero (the default) turns it off.
  void it_set_reply_gathering(std::chrono::milliseconds pause, std::size_t outstanding);

  // Keeps up to `most` references read lately (and as many from before them) decoded, so
  // that one read again with the same octets costs no decoding: for a caller that reads
  // the same references over and over, such as a walk of a naming service repeated. Each
  // reference read is still an object of its own. Zero (the default) keeps none.
  void it_keep_references(std::size_t most);

  // Host and port of the peer whose request is being dispatched (empty and 0 outside a
  // dispatch). A servant uses it to refuse callbacks from a peer it does not expect.
  const char* it_request_peer_host() const;
  UShort it_request_peer_port() const;
  // Host and port on which this ORB listens for requests (starting the listener if needed).
  const char* it_listen_host();
  UShort it_listen_port();
  // Limits the listener to peers whose numeric address the filter accepts; others are
  // closed at accept, before they hold a connection slot. An empty filter takes all.
  void it_set_peer_filter(std::function<bool(const char* numeric_host)> filter);
  // Bound of a two-way call without a time-out policy (default 600 s): past it the call
  // ends with NO_RESPONSE. A bound that is not positive is BAD_PARAM.
  void it_set_default_call_timeout(std::chrono::milliseconds bound);
  std::chrono::milliseconds it_default_call_timeout() const;

  void _add_ref();
  void _remove_ref();
  static ORB_ptr _duplicate(ORB_ptr orb) {
    if (orb) orb->_add_ref();
    return orb;
  }
  static ORB_ptr _nil() { return nullptr; }

  struct Impl;
  Impl& it_impl() { return *impl_; }

 private:
  friend ORB_ptr ORB_init(int& argc, char** argv, const char* orb_identifier);
  explicit ORB(Impl* impl) : impl_(impl) {}
  ~ORB();
  Impl* impl_;
  std::atomic<ULong> refs_{1};
};

using ORB_var = IT_ObjVar<ORB>;

inline void release(ORB_ptr orb) {
  if (orb) orb->_remove_ref();
}
inline Boolean is_nil(ORB_ptr orb) { return orb == nullptr; }

// Starts the ORB with the given id, or returns a new reference to the living ORB of that
// id; once destroyed, an id can be started again. Options it takes (-ORBInitRef Name=URL,
// -ORBDefaultInitRef URL, -ORBListenEndpoint host:port, -ORBid id) are moved to the end of
// argv and argc is lowered past them, so the caller's own copy of the count stays valid.
// Without -ORBListenEndpoint, ZP_ORB_LISTEN from the environment gives the endpoint;
// ZP_ORB_INITREF ("Name=URL;Name=URL") and ZP_ORB_DEFAULT_INITREF give the initial
// references.
ORB_ptr ORB_init(int& argc, char** argv, const char* orb_identifier = "");

}  // namespace CORBA
