// Broker internals shared by the ORB, the remote references and the adapter.
#pragma once

#include "corba/flat_map.h"
#include "corba/interrupt.h"
#include "corba/kept_blocks.h"
#include "corba/orb.h"
#include "corba/poa.h"
#include "connection.h"
#include "ior.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unordered_map>
#include <utility>
#include <vector>

namespace CORBA {

struct IT_Incoming {
  std::shared_ptr<IT_Connection> conn;
  IT_Message msg;
  ULong request_id = 0;
  bool response_expected = true;
  std::string operation;
  std::vector<Octet> key;
  std::size_t args_pos = 0;  // offset of the arguments in msg.bytes
  IT_CharCoding coding = IT_CharCoding::latin1;  // of the strings in the request and its reply
};

// Requests waiting for perform_work/run, and what they cost: the octets of each plus a
// share for its bookkeeping, in all and per connection (IT_Connection::queued). What
// leaves the queue leaves through here, so the costs stay exact.
class IT_RequestQueue {
 public:
  using List = std::deque<IT_Incoming>;
  static constexpr std::size_t kEntryCost = 256;
  static std::size_t cost_of(const IT_Incoming& in) { return in.msg.bytes.held() + kEntryCost; }

  void push(IT_Incoming&& in) {
    std::size_t c = cost_of(in);
    in.conn->queued += c;
    cost_ += c;
    list_.push_back(std::move(in));
  }
  // Takes the request out of the queue.
  IT_Incoming take(List::iterator it) {
    forget(*it);
    IT_Incoming in = std::move(*it);
    list_.erase(it);
    return in;
  }
  template <class Pred> void erase_if(Pred pred) {
    std::erase_if(list_, [&](const IT_Incoming& r) {
      if (!pred(r)) return false;
      forget(r);
      return true;
    });
  }
  void clear() { erase_if([](const IT_Incoming&) { return true; }); }
  List::iterator begin() { return list_.begin(); }
  List::iterator end() { return list_.end(); }
  List::const_iterator begin() const { return list_.begin(); }
  List::const_iterator end() const { return list_.end(); }
  bool empty() const { return list_.empty(); }
  std::size_t size() const { return list_.size(); }
  std::size_t cost() const { return cost_; }

 private:
  void forget(const IT_Incoming& r) {
    std::size_t c = cost_of(r);
    r.conn->queued -= c;
    cost_ -= c;
  }
  List list_;
  std::size_t cost_ = 0;
};

// Where a reference's requests may go, decoded from it (object.cpp).
struct IT_CallTargets;

// References read lately, decoded (their bytes and call targets), found again by what
// they hold, for a caller that reads the same references over and over (a steady walk of a
// naming service reads its thousands of references again on every walk). What a reference
// decodes to depends on its contents alone, so one read again is taken from here only
// when every octet of its type id and profiles is the same as the one kept; each reference
// read is an object of its own as before (its forward, its policies). Up to `most` are
// kept from the reads since the last turn over, and as many from before it: a reference
// found in the older ones moves to the newer, so a walk of at most `most` references keeps
// them all and memory stays bounded however many pass through. Off (most 0) by default.
class IT_ReferenceMemo {
 public:
  void keep_at_most(std::size_t most);
  std::size_t most() const { return most_; }
  std::size_t size() const { return now_.size() + before_.size(); }
  // A reference read from in: the usual read, through the kept ones when on.
  Object_ptr read(IT_InStream& in, ORB_ptr orb);

 private:
  // One kept reference: its decoding and, in the same block, the contents it was decoded
  // from, which a reference read again is compared with (object.cpp).
  struct Kept;
  struct Free {
    void operator()(Kept* k) const noexcept;
  };
  using Owned = std::unique_ptr<Kept, Free>;
  // The kept references of one generation, by their contents' hash. A walk looks up
  // thousands of references kept since the walk before, none of them in the processor's
  // caches any more: each look-up reads one place of a flat table, and the kept block only
  // when the hashes agree (a table of linked nodes cost several dependent misses each).
  using Generation = IT_FlatMap<std::uint64_t, Owned>;
  // Keeps k in now_, in place of any other of its hash.
  void keep(Owned k);
  Kept* find(std::uint64_t hash);
  // The newer ones become the older when they are `most`.
  void make_room();
  std::size_t most_ = 0;
  Generation now_, before_;
};

struct ORB::Impl {
  std::string id;
  ORB* self = nullptr;
  std::map<std::string, std::string> initrefs;
  std::string default_initref;
  // Where each initial reference came from (an option or an environment variable), for
  // the reason given when it cannot be read.
  std::map<std::string, std::string> initref_origins;
  std::string default_initref_origin = "-ORBDefaultInitRef";
  // A reference from a string; a malformed one raises BAD_PARAM with a reason that does
  // not repeat the string (the caller says where it came from).
  Object_ptr to_object(const std::string& s);
  // References read from texts, by their text: a few, forgotten together when full.
  std::unordered_map<std::string, std::shared_ptr<const IT_IOR>> read_texts;
  static constexpr std::size_t kReadTexts = 16;
  std::string listen_bind;       // host to bind ("" for all interfaces)
  std::string listen_advertise;  // host put into references
  UShort listen_port_wanted = 0;
  int listen_fd = -1;
  UShort listen_port = 0;
  std::vector<std::shared_ptr<IT_Connection>> conns;
  IT_RequestQueue queue;
  bool shut_down = false;
  bool destroyed = false;
  PortableServer::POA_ptr root_poa = nullptr;
  std::map<std::string, PortableServer::POA_ptr> poas;  // by path, not owned
  std::string peer_host;
  UShort peer_port = 0;
  std::vector<struct pollfd> poll_fds;  // reused by pump
  std::vector<std::shared_ptr<IT_Connection>> poll_owners;
  std::size_t pump_turn = 0;  // where the pump's walk of the ready connections begins
  std::vector<IT_Piece> send_pieces;  // reused by send
  IT_ConnectionLimits limits;
  // This broker's part in the process's budget of unfinished input, from the first time
  // it holds any (or finds no room to read).
  std::unique_ptr<IT_InputShare> input_share;
  // Octets it claimed in the budget for what it read since it last settled, and whether
  // its last read found no room (it then reads nothing until there is some).
  std::size_t input_claimed = 0;
  bool input_starved = false;
  // Addresses the listener takes connections from (all when empty).
  std::function<bool(const char* numeric_host)> peer_filter;
  int connect_timeout_ms = 10000;
  // Bound of a two-way call without a time-out policy: nothing waits forever.
  std::chrono::milliseconds default_call_timeout{600000};

  ~Impl();
  void check_alive() const;
  void ensure_listening();

  // ---- connections (connection.cpp) ----
  // Every wait of these for a call also ends when the calling thread is interrupted
  // (NO_RESPONSE, IT_MINOR_INTERRUPTED): the name lookup, the connect, the room to send,
  // the reply (pump with interruptible).
  //
  // connect starts connecting: it returns a connection that may still be connecting
  // (IT_Connection::connecting), its host's name still being looked up apart
  // (IT_Connection::resolving) or its socket's connect under way, which the pump carries on
  // with the broker's other work and gives up at connect_timeout_ms; a call waits for it as
  // for its reply (IT_Invocation::answered), so a host, or a resolver, that does not answer
  // holds only the calls to it. Calls to an endpoint whose connect is under way share it.
  // A numeric address is dialled at once. now: the caller's reading of the clock, taken
  // moments before (a walk's calls each read it once, not once a step).
  std::shared_ptr<IT_Connection> connect(const IT_Endpoint& ep, IT_Clock::time_point now);
  // The connecting connection's next address, or its failure when none is left.
  void dial_next(IT_Connection& c);
  // The pump saw the connecting socket ready: connected, or on to the next address.
  void finish_connect(IT_Connection& c);
  // The pump saw the resolving connection's lookup end: on to its addresses, or its
  // failure (TRANSIENT 1) when it found none.
  void finish_lookup(IT_Connection& c);
  // Starts the resolving connection's lookup, unless the process has too many unfinished.
  void start_lookup(IT_Connection& c);
  // The connect is over and the connection up: the deferred requests waiting go now.
  void connected(IT_Connection& c);
  // Sends a whole message on an outgoing connection, waiting for room up to the deadline
  // (and, when interruptible, until the thread is interrupted), behind what is left of a
  // message cut before it. Past the deadline (TIMEOUT 1), what is left of a half-sent one
  // leaves from the pump (queue_rest), so that the connection and its other requests,
  // whose bounds are their own, stay; a message not begun leaves the connection as it was
  // (a call that nothing else waits beside then gives it up: IT_Invocation::send).
  // Interrupted, a message not begun leaves the connection as it was; a half-sent one
  // closes the connection with NO_RESPONSE
  // (IT_MINOR_INTERRUPTED), so that every request on it (all the thread's) ends as
  // interrupted.
  void send(IT_Connection& c, const IT_OutStream& out, IT_Clock::time_point deadline, bool interruptible = false);
  // While sends are held (IT_HeldSends), a request goes into its connection's held octets
  // instead, and they go out together: when the last hold ends, before the broker waits
  // (pump), before anything else is sent on that connection, and once they pass
  // kHeldOctets. A write that fails marks the requests it did not begin unsent (see
  // IT_Connection::unsent); one it cut in half closes the connection, as send does.
  static constexpr std::size_t kHeldOctets = 64 * 1024;
  int holding_sends = 0;
  std::vector<std::shared_ptr<IT_Connection>> held_conns;
  // Blocks held octets were written from, emptied and kept for the next holds: a walk
  // holds and writes on a few connections many times a second, and each block regrown
  // from nothing cost a chain of reallocations. Heap blocks only (under IT_kMapFrom), at
  // most kHeldSpares of them, so a broker keeps well under a megabyte this way.
  static constexpr std::size_t kHeldSpares = 8;
  std::vector<IT_Buffer> held_spares;
  void hold(const std::shared_ptr<IT_Connection>& c, const IT_OutStream& out, ULong id, IT_Clock::time_point deadline);
  void flush_held();
  void flush_held(IT_Connection& c);
  // Sends a message that is worth sending only if it need not wait (a CancelRequest): what
  // the socket takes now. A message the socket took in part is finished, waiting for room
  // up to finish_within or the thread's interrupt (as send, a cut one closes the
  // connection); one it took nothing of is not sent. Behind held octets it is held too.
  void send_if_room(const std::shared_ptr<IT_Connection>& c, const IT_OutStream& out,
                    std::chrono::milliseconds finish_within);
  // send's loop: writes pieces (n octets) from `done` on, which it keeps up to date.
  void write_all(IT_Connection& c, std::span<const IT_Piece> pieces, std::size_t n, std::size_t& done,
                 IT_Clock::time_point deadline, bool interruptible);
  // Puts what is left of pieces (n octets, `done` of them written) in the connection's
  // output queue, which the pump writes as the peer reads (flush_output) and every later
  // write on it finishes first; a peer that stops taking it is dropped as one that stops
  // reading its replies (sweep).
  void queue_rest(IT_Connection& c, std::span<const IT_Piece> pieces, std::size_t n, std::size_t done);
  // Waits for input up to the deadline (none: returns at once) and handles what came;
  // when interruptible, returns as soon as the thread is interrupted.
  void pump(IT_Clock::time_point deadline, bool interruptible = false);
  void close(IT_Connection& c, const SystemException* error);
  // Drops the connection of a peer that stopped reading our replies.
  void abandon(IT_Connection& c, const SystemException& why);
  // Sends MessageError (best effort, in the peer's version) and closes.
  void refuse(IT_Connection& c, Octet minor, const SystemException& why);
  // Reads what has arrived; with wait, an outgoing connection's receive may block for a
  // while (returning with nothing when it times out or a signal comes).
  void read_from(const std::shared_ptr<IT_Connection>& c, bool wait = false);
  // Hands a message to the peer of an incoming connection: what the peer does not take at
  // once waits in the connection's queue and leaves from the pump as the peer reads.
  void send_to_peer(IT_Connection& c, const IT_OutStream& out);
  // Takes one connection from the listener; false when none was waiting or the table is
  // too full to take one now.
  bool accept_one();
  // Closes a connection to make room (in order, where nothing of it is unfinished).
  void evict(IT_Connection& c);
  // Brings the incoming connections within the cap and each peer's share, where some can
  // give up their slots; returns when to look again.
  IT_Clock::time_point enforce_connection_limits(IT_Clock::time_point now);
  void flush_output(IT_Connection& c);
  // Closes incoming connections whose input or output has stalled; returns when the next
  // such check is due.
  IT_Clock::time_point sweep(IT_Clock::time_point now);
  // Settles this broker's part in the process's budget of unfinished input, dropping the
  // connections the budget gives up (see IT_InputShare), those other brokers named first.
  void enforce_input_budget();
  // Drops the connections with these serials, as the budget says.
  void drop_for_budget(const std::vector<std::uint64_t>& serials);
  // Room in the budget for a read of up to `want` octets (IT_claim_input), kept in
  // input_claimed until the next settle; and what a read did not use, given back.
  std::size_t claim_input(std::size_t want);
  IT_ReadCost read_cost() const;
  // Below which the account leaves a read room to take something (wait_for_room's line),
  // and whether it is below it now.
  std::size_t read_room_line() const;
  bool has_read_room() const;
  void unclaim_input(std::size_t octets);
  std::vector<IT_InputHolding> budget_holdings;  // reused by enforce_input_budget
  std::vector<std::uint64_t> budget_drop;
  // One round of pump.
  void poll_and_read(IT_Clock::time_point deadline, bool interruptible);
  // Whether the pump reads what this incoming connection sends: not while the requests
  // waiting to be served (its own, or all) are at their bound. The peer then waits for us
  // instead of losing what it sends.
  bool may_read(const IT_Connection& c) const {
    return c.outgoing || (c.queued < limits.max_queued_per_connection && queue.cost() < limits.max_queued_request_octets);
  }

  // ---- messages and serving (giop_server.cpp) ----
  void handle_message(const std::shared_ptr<IT_Connection>& c, IT_Message&& m);
  void handle_request(const std::shared_ptr<IT_Connection>& c, IT_Message&& m);
  void handle_locate(const std::shared_ptr<IT_Connection>& c, const IT_Message& m);
  void answer_builtin(IT_Incoming& in);
  bool dispatch_one();
  void send_system_exception(IT_Incoming& in, const SystemException& e);

  PortableServer::Servant find_servant(const std::vector<Octet>& key, PortableServer::POA_ptr* poa_out);

  // ---- deferred requests (deferred.cpp) ----
  // The outstanding ones (in no order: each knows when it was sent, State::order), and
  // those that ended and are not yet handed out by get_next_response or collected by
  // get_response, in the order they ended.
  std::vector<IT_DeferredRequest::State*> deferred;
  std::deque<IT_DeferredRequest::State*> deferred_ended;
  void forget_deferred(IT_DeferredRequest::State* s);  // takes an outstanding one out of `deferred`
  static void sort_by_sending(std::vector<IT_DeferredRequest::State*>& list);
  std::vector<IT_DeferredRequest::State*> sweep_list;  // reused by advance_deferred
  std::uint64_t deferred_sent = 0;  // numbers the requests in the order they were sent
  // A sweep looks at every outstanding request only when something other than a reply may
  // have moved one: a connection connected or closed, a held write failed, the thread was
  // interrupted, or the earliest deadline came. Otherwise it moves just the requests whose
  // replies came, so a caller with hundreds of requests out pays for each reply once rather
  // than for every request on every pump. Each request waiting on a call is filed in the
  // call's entry (IT_CallTable::Call::deferred), where its reply finds it.
  std::vector<IT_DeferredRequest::State*> deferred_replied;  // replies stored since the last sweep, each once
  // ORB::it_set_reply_gathering
  std::chrono::milliseconds gather_pause{0};
  std::size_t gather_outstanding = 0;
  bool deferred_stirred = false;
  IT_Clock::time_point deferred_earliest = IT_Clock::time_point::max();  // never later than the earliest deadline
  void stir_deferred() { deferred_stirred = true; }
  // A reply was stored for the call: the deferred request waiting on it is looked at next
  // sweep.
  void reply_stored(const IT_CallTable::Call& call);
  // The clock as a sweep of the deferred requests read it once for all of them: a wait
  // that ends a little late is seen by the next sweep, which comes at once.
  IT_Clock::time_point sweep_clock{};
  bool sweeping = false;
  IT_Clock::time_point deadline_clock() const { return sweeping ? sweep_clock : IT_Clock::now(); }
  // Moves every outstanding request along with what the pumps brought (ending those whose
  // reply came, whose time is up, whose connection failed, or all when the thread is
  // interrupted); returns the earliest deadline of those still outstanding.
  IT_Clock::time_point advance_deferred();
  // Pumps until the request has ended, or while nothing has ended that get_next_response
  // may hand out (request null), each time up to the earliest deadline and no later than
  // `until`. Returns whether the wait was met.
  bool wait_deferred(const IT_DeferredRequest::State* request, IT_Clock::time_point until);
  // A wait ended with something: sleeps for the gathering pause (no later than `next`,
  // the earliest deadline, or `until`) and takes what came meanwhile.
  void gather(IT_Clock::time_point next, IT_Clock::time_point until);
  // Ends every outstanding request with e (the broker is being destroyed).
  void end_deferred(const SystemException& e);

  // ORB::it_keep_references: the references read lately, decoded, by their contents.
  IT_ReferenceMemo references;
};

// A reference to an object reached over IIOP (possibly one of our own servants).
class IT_RemoteObject : public Object {
  friend class IT_Invocation;
 public:
  IT_RemoteObject(ORB_ptr orb, IT_IOR ior);
  IT_RemoteObject(ORB_ptr orb, std::shared_ptr<const IT_IOR> ior);
  using Targets = IT_CallTargets;
  // A reference whose call targets were decoded before (IT_ReferenceMemo).
  IT_RemoteObject(ORB_ptr orb, std::shared_ptr<const IT_IOR> ior, std::shared_ptr<const Targets> targets);
  // Another reference to the same object (its policies apart), sharing its bytes.
  IT_RemoteObject(const IT_RemoteObject& other);
  // A walk reads and lets go of thousands of references, a batch of answers at a time.
  static void* operator new(std::size_t size) { return Kept::Take(size); }
  static void operator delete(void* object, std::size_t size) noexcept { Kept::Give(object, size); }
  Boolean _is_a(const char* id) override;
  Boolean _non_existent() override;
  ULong _hash(ULong maximum) override;
  Object_ptr _set_policy_overrides(const PolicyList& policies, SetOverrideType how) override;
  ORB_ptr _it_get_orb_nc() override { return orb_.in(); }
  void _it_marshal(IT_OutStream& out) override { ior_->write(out); }
  const char* _it_get_type_id() override { return ior_->type_id.c_str(); }
  void _it_invoke(const char* operation, bool response_expected, IT_InvokeBody& body) override;
  void _it_send_deferred(IT_DeferredRequest& request) override;
  const IT_IOR* _it_remote_reference() override { return ior_.get(); }

  const IT_IOR& ior() const { return *ior_; }
  ULongLong timeout() const { return timeout_; }

 private:
  ORB_var orb_;
  // Shared with the references made from this one by policy overrides: a walk holds one
  // of those for every call it has out, and the reference's bytes never change.
  std::shared_ptr<const IT_IOR> ior_;
  std::shared_ptr<const IT_IOR> forward_;  // where requests go instead, once forwarded
  const IT_IOR& target() const { return forward_ ? *forward_ : *ior_; }
  std::shared_ptr<const Targets> targets_;  // target() decoded once
  ULongLong timeout_ = 0;  // 100 ns units, 0 for none
  using Kept = IT_KeptBlocks<IT_RemoteObject, 1024>;
};

// One request from its first sending to its end, through forwards, changes of addressing,
// and sending it again where a connection broke before the request went out or was closed
// before it ran. A synchronous call drives it to the end at once; a deferred request is
// moved along by the pumps of the thread that drives the broker. The reference, the
// operation name and the body must outlive it.
class IT_Invocation {
 public:
  // The deadline counts from here: the reference's relative round-trip time-out, else the
  // broker's default call bound.
  IT_Invocation(IT_RemoteObject& target, const char* operation, bool response_expected, IT_InvokeBody& body);
  ~IT_Invocation() { end_attempt(); }
  IT_Invocation(const IT_Invocation&) = delete;
  IT_Invocation& operator=(const IT_Invocation&) = delete;

  // Connects (or reuses a connection) and sends the request. Raises what ends a call before
  // it waits for its reply: no usable target, a failed send, its time up (a connection
  // that took none of the request within its bound, with no other request waiting on it,
  // is given up), the thread interrupted. A connection still connecting is waited for like a reply: the request is
  // not sent yet (sent() is false), answered() is true once the connect is over, and
  // finish() then asks for the request to be sent again, or raises the connect's failure
  // when no target is left.
  void send();
  bool sent() const { return conn_ && !connecting_; }
  bool waits_for_connect(const IT_Connection& c) const { return connecting_ && conn_.get() == &c; }
  // Where the request last sent went, and under which id (null while connecting).
  // The entry of the request last sent on its connection, while its reply is awaited
  // (none while connecting).
  IT_CallTable::Call* sent_call() const { return connecting_ || !conn_ ? nullptr : conn_->calls.find(id_); }
  // Whether the reply to the request last sent has come, or the peer closed the connection
  // in order before answering. Raises what ends the wait: the connection's failure, the
  // thread's interrupt or the deadline (having cancelled the request with the peer; during
  // a connect, NO_RESPONSE(IT_MINOR_INTERRUPTED) or TIMEOUT(0), not completed).
  bool answered();
  // Takes what answered: true when the call is over (the body has read the results);
  // false when the request must be sent again (a forward, another addressing mode, a
  // connection closed before the request ran). Raises the exception the reply carries.
  // A reply taken sets *replied_at, when given, to when it was read off its connection.
  bool finish(IT_Clock::time_point* replied_at = nullptr);
  // Cancels the request last sent, should it still await its reply (CancelRequest, its id
  // forgotten).
  void cancel();

  IT_Clock::time_point deadline() const { return deadline_; }
  IT_Clock::time_point begun() const { return begun_; }
  ORB::Impl& orb() const { return orb_; }

 private:
  void end_attempt();
  void send_cancel();

  IT_RemoteObject& target_;
  ORB::Impl& orb_;
  const char* operation_;
  bool response_expected_;
  IT_InvokeBody& body_;
  bool timed_;
  IT_Clock::time_point begun_;
  IT_Clock::time_point deadline_;
  bool first_send_ = true;  // begun_ still tells the time
  int forwards_ = 0;
  int retries_ = 0;
  Short addressing_ = 0;  // 0 key, 1 profile, 2 reference
  // The connection conn_ is still connecting, and the target it is for (the next to try
  // should it fail).
  bool connecting_ = false;
  std::size_t next_target_ = 0;
  // The request last sent: where, under which id, and how its reply reads.
  std::shared_ptr<IT_Connection> conn_;
  ULong id_ = 0;
  Octet minor_ = 0;
  IT_CharCoding coding_ = IT_CharCoding::latin1;
};

// What a deferred request holds (corba/deferred.h).
struct IT_DeferredRequest::State {
  State(IT_DeferredRequest& self, Object_ptr target, const char* operation, IT_InvokeBody& body);
  IT_DeferredRequest& self;
  Object_var target;
  std::string operation;
  IT_InvokeBody& body;
  // Once sent: the broker reference the request goes to, its broker (kept alive by that
  // reference), and the invocation while the request is outstanding.
  Object_var remote;
  ORB::Impl* orb = nullptr;
  std::optional<IT_Invocation> invocation;
  bool sent = false;
  bool ended = false;
  bool queued = false;  // in the broker's deferred_ended
  std::exception_ptr error;
  std::uint64_t order = 0;  // when it was sent, among the broker's deferred requests
  IT_Clock::time_point sent_at{};  // ... and by the clock
  // When the reply it ended with was read off its connection; the clock's zero when it
  // ended without one.
  IT_Clock::time_point replied_at{};
  std::size_t slot = 0;     // where it is in the broker's `deferred` while outstanding
  // In the broker's deferred_replied.
  bool replied_listed = false;

  // Sends it through the reference and registers it with the broker.
  void start(IT_RemoteObject& to);
  // Moves it along with what has arrived; true when it has ended.
  bool advance();
  void end(std::exception_ptr e);
  // Files it in the entry of the call it awaits now (none while connecting), for its reply
  // to find; unfile takes it out of there and out of the replies the next sweep looks at.
  void refile();
  void unfile();
};

class IT_TimeoutPolicy final : public Policy {
 public:
  explicit IT_TimeoutPolicy(ULongLong v) : value(v) {}
  PolicyType policy_type() const override { return RELATIVE_RT_TIMEOUT_POLICY_TYPE; }
  Policy_ptr copy() const override { return new IT_TimeoutPolicy(value); }
  ULongLong value;
};

// ---- interrupts and name lookups (interrupt.cpp) ----

// The calling thread's interrupt, without taking a reference to it.
IT_Interrupt& IT_thread_interrupt();
// Whether someone besides the calling thread holds its interrupt, and so may fire it.
bool IT_thread_interrupt_handed_out();
// Blocking work (a name lookup) on a thread of its own, which whoever started it may wait
// for, watch through ready_fd, or abandon: the thread and the starters each hold it, and
// the work owns everything it touches, so an abandoned one ends on its own and frees what
// it held. IT_wait_detached waits for one; a broker's pump watches its lookups' ones.
class IT_DetachedWork {
  struct Token {
    explicit Token() = default;
  };

 public:
  using Work = std::function<std::shared_ptr<const void>()>;

  explicit IT_DetachedWork(Token) {}
  ~IT_DetachedWork();
  IT_DetachedWork(const IT_DetachedWork&) = delete;
  IT_DetachedWork& operator=(const IT_DetachedWork&) = delete;

  // Null when it cannot start: IT_MAX_DETACHED_WORKS works are unfinished, or no thread or
  // eventfd could be had.
  static std::shared_ptr<IT_DetachedWork> start(std::function<void()> work);
  // The unfinished work of key when there is one (work is then dropped), else work started
  // as that key's; null as start.
  static std::shared_ptr<IT_DetachedWork> share(const std::string& key, Work work);
  // Readable once the work has ended (an eventfd, for poll; never read it).
  int ready_fd() const { return fd_; }
  bool ended() const;
  // Waits until it has ended (true), the end passes or the calling thread is interrupted.
  bool wait(IT_Clock::time_point end) const;
  // What the work gave, once it has ended (null before, or when it threw).
  std::shared_ptr<const void> result() const;

 private:
  static std::shared_ptr<IT_DetachedWork> launch(const std::string* key, Work work);

  Work work_;
  std::string key_;  // empty: shared with nobody
  int fd_ = -1;
  bool done_ = false;                    // under the works' lock
  std::shared_ptr<const void> result_;  // under the works' lock
};

// Works of IT_DetachedWork that have not ended yet, waited for or abandoned.
int IT_detached_unfinished();

enum class IT_LookupStatus { found, failed, timed_out, interrupted };

// Looks a host name up: true with the addresses found (possibly none), false when none
// could be. Called on a lookup's own thread, with an empty service: the port is put into
// the addresses afterwards, so that every port of a name shares one lookup.
using IT_NameResolver = std::function<bool(const std::string& host, const std::string& service,
                                           std::vector<IT_Address>& out)>;
// Puts a resolver in place of the system's for the lookups that start from now on (none:
// the system's again). Tests use it to stand in for a resolver that is slow or dead.
void IT_set_name_resolver(IT_NameResolver resolver);

// Whether host is a numeric address, which needs no resolver: then out holds what it
// names with service (unless empty).
bool IT_numeric_host(const std::string& host, const std::string& service, std::vector<IT_Address>& out);

// A host name's lookup under way apart from the thread that asked for it (an
// IT_DetachedWork shared by everyone asking for the name meanwhile): a broker's connection
// holds one while it resolves, and its pump goes on once ready_fd is readable. Letting go
// of it abandons the lookup (for this asker).
class IT_HostLookup {
  struct Token {
    explicit Token() = default;
  };

 public:
  explicit IT_HostLookup(Token) {}
  // Null when it cannot start (see IT_DetachedWork::start). service is a port number, or
  // empty for none.
  static std::shared_ptr<IT_HostLookup> start(const std::string& host, const std::string& service);
  int ready_fd() const { return work_->ready_fd(); }
  bool ended() const { return work_->ended(); }
  // Waits for its end, as IT_DetachedWork::wait does.
  bool wait(IT_Clock::time_point end) const { return work_->wait(end); }
  // Once it has ended: the addresses found; false when it found none (or has not ended).
  bool take(std::vector<IT_Address>& out) const;

 private:
  std::uint16_t port_ = 0;
  std::shared_ptr<IT_DetachedWork> work_;
};

// The stream addresses of host (and service, unless empty). A numeric address is taken at
// once; a name is looked up apart (IT_HostLookup) and waited for until the deadline or
// until the thread is interrupted.
IT_LookupStatus IT_lookup_host(const std::string& host, const std::string& service, IT_Clock::time_point deadline,
                               std::vector<IT_Address>& out);

// Writes the 12-octet GIOP header (size patched by IT_finish_message).
void IT_begin_message(IT_OutStream& out, Octet minor, Octet type, bool more_fragments = false);
void IT_finish_message(IT_OutStream& out);

}  // namespace CORBA
