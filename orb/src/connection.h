// Connections and what one peer may make the broker hold.
//
// Who owns a connection and when it dies (connection.cpp holds all of it):
// - The ORB's table (ORB::Impl::conns) owns every connection; a call that waits on one
//   keeps a second reference until it is done, so a closed connection leaves the table only
//   when no call waits on it any more.
// - An outgoing connection is opened by a call and reused by later calls to the same
//   endpoint. It dies when the peer closes it or sends CloseConnection, on a protocol fault,
//   or with the ORB.
// - An incoming connection is accepted by the pump, unless the ORB's peer filter refuses its
//   address. It dies when the peer closes it, on a protocol fault, when it holds more
//   unfinished input than the limits allow, when a message stays unfinished too long, when
//   its replies stop draining or drain too slowly for what they hold, when the process's
//   account is full and its transfer is the one to go (see input_ledger.h), when there are
//   more connections than the cap or its peer's share and it has the least claim to a slot
//   (see pick_victim), or with the ORB.
#pragma once

#include "buffer.h"
#include "codeset.h"
#include "corba/exception.h"
#include "corba/flat_map.h"
#include "input_ledger.h"
#include "ior.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace CORBA {

enum IT_MsgType : Octet {
  IT_Request = 0, IT_Reply = 1, IT_CancelRequest = 2, IT_LocateRequest = 3, IT_LocateReply = 4,
  IT_CloseConnection = 5, IT_MessageError = 6, IT_Fragment = 7
};

// The highest GIOP minor version the broker speaks.
inline constexpr Octet IT_GIOP_MINOR_MAX = 2;

// One whole GIOP message (fragments already joined), header included.
struct IT_Message {
  Octet minor = 0;
  bool little = IT_native_little_endian;
  Octet type = 0;
  IT_Buffer bytes;
};

// What one connection, all incoming connections, and all brokers of the process together
// may hold or take. The ORB keeps one copy; tests and fuzz targets lower them to reach the
// edges quickly.
struct IT_ConnectionLimits {
  // The largest message, whole or joined from fragments.
  std::size_t max_message = 64u << 20;
  // Messages awaiting further fragments on one connection.
  std::size_t max_unfinished_messages = 4;
  // Octets of unfinished messages (not yet whole, or awaiting fragments) on every
  // connection of every broker in the process, incoming and outgoing, with the whole ones
  // not yet let go of (these are never dropped), each counted as what it holds of memory
  // (IT_Buffer::held). No read takes the process past it: each is bounded by what is left
  // below read_ceiling, the budget less the allocator's margin. Past that less
  // unfinished_headroom (at most a quarter of the budget) connections are dropped,
  // unsolicited input first and the peer holding the most first (see IT_InputShare), so
  // that the next reads find room: the headroom is about what one full receive claims
  // (IT_ReadCost).
  std::size_t max_unfinished_input = 128u << 20;
  std::size_t unfinished_headroom = 512u << 10;
  // What the C library may keep resident of the heap that a broker's thread frees, which
  // the account cannot see: the free memory at the top of a heap is given back to the
  // system only once it passes M_TRIM_THRESHOLD, 128 KiB at the library's start-up (the
  // window pins it there; our own blocks from IT_kMapFrom on are mappings, so they never
  // raise it). Each broker's thread allocates from a heap of its own, so reads stop this
  // much below the budget for every broker that holds input (at most a quarter of the
  // budget in all): the process's memory stays within the budget.
  std::size_t allocator_margin = 128u << 10;
  // Where reads stop, with `brokers` holding input in the process.
  std::size_t read_ceiling(std::size_t brokers) const {
    const std::size_t margin = allocator_margin * std::max<std::size_t>(brokers, 1);
    return max_unfinished_input - std::min(margin, max_unfinished_input / 4);
  }
  // Where the dropping begins: the headroom below where reads stop.
  std::size_t unfinished_drop_line(std::size_t brokers = 1) const {
    const std::size_t ceiling = read_ceiling(brokers);
    return ceiling - std::min(unfinished_headroom, max_unfinished_input / 4);
  }
  // Incoming connections kept, and one peer address's share of them. Newcomers are taken
  // beyond these, up to max_incoming_held, while the connections that should make room for
  // them are still fresh: accepted within fresh_grace, their first message on its way.
  // Past that they wait in the kernel's queue.
  std::size_t max_incoming_connections = 64;
  std::size_t max_connections_per_peer = 16;
  std::size_t max_incoming_held = 256;
  std::chrono::milliseconds fresh_grace{250};
  // An unfinished incoming message must see an octet at least this often, and must be
  // whole within this time plus one second for every unfinished_pace octets received.
  std::chrono::milliseconds unfinished_stall{5000};
  std::size_t unfinished_pace = 64u << 10;
  // Requests waiting for perform_work/run (octets plus bookkeeping): from one connection,
  // and from all. Past them the pump stops reading, and the peers wait.
  std::size_t max_queued_per_connection = 32u << 20;
  std::size_t max_queued_request_octets = 128u << 20;
  // Replies waiting for a peer to read them: the most octets. The peer must take some at
  // least every output_stall, and all it was given within output_stall plus one second for
  // every output_pace octets it took (the rule of unfinished input, read the other way):
  // a reader that pauses for a few seconds keeps its reply, one that takes nothing, or
  // takes far slower than any real reader, does not. The clock starts once the peer can
  // read, when the reply is in the queue.
  //
  // And whatever the pace, what a peer still holds must go within output_drain at the pace
  // it kept since the queue began (less the first output_stall): a reader that would hold
  // its replies for longer than that is treated as one that takes nothing. A 7 KB/s modem
  // keeps a reply of some 225 KB (the pace rule: it takes 33 s); a 64 KiB/s reader, which
  // the pace rule never drops, keeps 8 MiB for about 48 s, not the two minutes it needs.
  //
  // Replies waiting also count in the process's account (see IT_InputShare): past its
  // drop line they are dropped like unfinished input.
  std::size_t max_queued_output = 64u << 20;
  std::chrono::milliseconds output_stall{30000};
  std::size_t output_pace = 64u << 10;
  std::chrono::milliseconds output_drain{30000};
  // How a transfer's progress is judged when something must go (the account's drops, a
  // connection's slot): by its pace, octets moved since it began over the time since (at
  // least this long); one that has not moved for this long has none, and one younger than
  // this is not judged yet.
  std::chrono::milliseconds progress_window{1000};
};

class IT_HostLookup;

// One address of a host, as the lookup found it.
struct IT_Address {
  int family = 0;
  sockaddr_storage addr{};
  socklen_t len = 0;
};

// A number for each connection, never reused in the process: how brokers name one
// another's connections to the budget's ledger.
std::uint64_t IT_next_connection_serial();

// What one receive claims in the account, and keeps of its claim once it has framed what
// it brought. A receive of n octets adds to what the process holds its n octets, at most
// one part-filled page of a mapping (IT_Buffer::held) for each buffer it grows, and the
// bookkeeping share of every request it completes (IT_RequestQueue::kEntryCost). The
// buffers one receive grows are the connection's message begun, each message awaiting
// fragments (at most max_unfinished_messages) and the few messages begun in the receive
// itself that grow past the heap's sizes (more than half a receive each, so at most 2):
// `pages` of them (none when no message is large enough to be mapped). A request takes at least kSmallestRequest octets, so a receive
// completes at most one request begun earlier and one more for every kSmallestRequest
// octets it brought. So the claim covers all a receive can add before it is made, and
// the account still never passes the budget; once the receive has framed what it brought,
// all but what it could have added (a page and a share for each unit it framed) goes
// back, so the claims a round of reads holds until its settle stay close to their octets.
struct IT_ReadCost {
  // A request's fixed part, with the shortest key and operation name (GIOP 1.0 to 1.2).
  static constexpr std::size_t kSmallestRequest = 40;
  std::size_t page = 4096;
  std::size_t pages = 7;
  std::size_t per_request = 256;

  // The claim for a receive of up to `most` octets.
  std::size_t claim_for(std::size_t most) const {
    return most + pages * page + per_request * (1 + most / kSmallestRequest);
  }
  // The most octets, up to `most`, that a receive may take within `grant` (0: too little
  // to read at all).
  std::size_t octets_within(std::size_t grant, std::size_t most) const {
    if (grant >= claim_for(most)) return most;
    const std::size_t fixed = pages * page + per_request;
    if (grant <= fixed) return 0;
    return std::min(most, (grant - fixed) * kSmallestRequest / (kSmallestRequest + per_request));
  }
  // A receive into a message begun earlier takes only what that message lacks, so it frames
  // that one message at most: its claim is its octets and what one message keeps besides.
  std::size_t claim_into_begun(std::size_t most) const {
    return most + page * std::min<std::size_t>(2, pages) + per_request;
  }
  // The most octets, up to `most`, such a receive may take within `grant`.
  std::size_t octets_into_begun_within(std::size_t grant, std::size_t most) const {
    const std::size_t fixed = claim_into_begun(0);
    return grant <= fixed ? 0 : std::min(most, grant - fixed);
  }
  // What a receive that brought `octets` and framed `framed` messages and fragments keeps
  // of its claim (never more than it claimed for them).
  std::size_t kept(std::size_t octets, std::size_t framed) const {
    if (!octets) return 0;
    return octets + page * std::min(1 + framed, pages) +
           per_request * std::min(framed, 1 + octets / kSmallestRequest);
  }
};
IT_ReadCost IT_read_cost(const IT_ConnectionLimits& limits, std::size_t entry_cost);

class IT_DeferredRequest;

// The calls of a client connection that await replies, by request id. A caller may keep
// hundreds of deferred requests out on one connection, and every reply finds its call,
// fills it and ends it: the calls lie in one array, each moved into the hole an ended one
// leaves, and an open-addressed index of ids says where each lies, so that a reply costs
// the same however many are out, and a steady caller allocates nothing per call.
class IT_CallTable {
 public:
  struct Call {
    ULong id = 0;
    bool replied = false;
    bool unsent = false;  // none of its octets left: it did not run, and may be sent again
    IT_DeferredRequest* deferred = nullptr;  // the deferred request waiting on it, if one is
    IT_Message reply;
    IT_Clock::time_point replied_at{};  // when the reply was read off the connection
  };

  bool empty() const { return calls_.empty(); }
  std::size_t size() const { return calls_.size(); }
  std::vector<Call>::const_iterator begin() const { return calls_.begin(); }
  std::vector<Call>::const_iterator end() const { return calls_.end(); }

  Call* find(ULong id) {
    const std::uint32_t* at = index_.find(id);
    return at ? &calls_[*at] : nullptr;
  }
  const Call* find(ULong id) const { return const_cast<IT_CallTable*>(this)->find(id); }
  // A call with this id, which is not in the table. (Pointers to calls stay valid only
  // until the next add or erase.)
  Call& add(ULong id);
  // Ends the call with this id, if it is in the table.
  void erase(ULong id);

 private:
  std::vector<Call> calls_;
  // Where each call lies in calls_, by id.
  IT_FlatMap<ULong, std::uint32_t> index_;
};

struct IT_Connection {
  const std::uint64_t serial = IT_next_connection_serial();
  int fd = -1;
  bool outgoing = false;
  IT_Endpoint endpoint;  // target of an outgoing connection, peer of an incoming one
  std::string peer_group;  // incoming: IT_peer_group of the peer's address
  bool closed = false;
  // Outgoing, while its connect is under way: nothing is sent on it yet. The addresses of
  // the host still to try after this one, and when the broker gives the connect up.
  bool connecting = false;
  std::vector<IT_Address> dial_rest;
  IT_Clock::time_point connect_deadline{};
  // Connecting, and its host's name is still being looked up: it has no socket yet (fd
  // -1). The lookup runs apart and the pump watches its ready_fd; none while the process
  // has as many unfinished lookups as it allows, until one ends (the sweep tries again).
  bool resolving = false;
  std::shared_ptr<IT_HostLookup> lookup;
  bool close_received = false;  // the peer closed it in order: unanswered requests did not run
  std::unique_ptr<SystemException> error;

  // GIOP minor version last spoken by the peer of an incoming connection (for our
  // CloseConnection and MessageError).
  Octet peer_minor = 0;
  // Char code set of the strings on this connection (see codeset.h). On an outgoing
  // connection it is chosen with its first GIOP 1.1+ request and announced then; on an
  // incoming one the caller announces it, and until then it is ISO 8859-1.
  ULong tcs_char = IT_CODESET_LATIN1;
  bool codesets_sent = false;

  // Input: octets of a message not yet whole (never more than the one message), and
  // messages awaiting fragments.
  IT_Buffer inbuf;
  std::unique_ptr<IT_Message> frag11;     // GIOP 1.1 message awaiting its fragments
  bool frag11_dropped = false;            // ... or one nobody waits for, its fragments dropped
  std::map<ULong, IT_Message> frag12;     // GIOP 1.2 messages awaiting fragments, by request id
  IT_Clock::time_point accepted_at{};      // incoming: when it was accepted
  bool proven = false;                     // a whole message has come on it
  IT_Clock::time_point last_input{};       // when octets last arrived
  IT_Clock::time_point looked_open{};      // outgoing: when a look for word of a close last found none
  IT_Clock::time_point last_message{};     // when a whole message last arrived (or the accept)
  IT_Clock::time_point unfinished_since{};  // when the unfinished input began
  std::size_t unfinished_received = 0;     // octets received since then

  // Requests of an incoming connection waiting to be served (their cost, see
  // IT_RequestQueue), and whether the pump stopped reading it for them (since when).
  std::size_t queued = 0;
  bool throttled = false;
  IT_Clock::time_point throttled_at{};

  // Output the peer has not read yet, in order: replies of an incoming connection, and on
  // an outgoing one what is left of a request whose write its bound cut (ORB::Impl::
  // queue_rest). (In IT_Buffers, so that a large one's memory goes back to the system once
  // it is sent.)
  std::deque<IT_Buffer> outq;
  std::size_t outq_front_sent = 0;  // octets of outq.front() already written
  std::size_t outq_octets = 0;
  IT_Clock::time_point output_since{};     // when the queue last began
  IT_Clock::time_point output_progress{};  // when the peer last took octets (or the queue began)
  std::size_t output_taken = 0;            // octets the peer took since the queue began

  // Client side: the requests awaiting a reply, and the replies received for them.
  ULong next_request_id = 1;
  IT_CallTable calls;
  // Requests put here while the broker holds its sends (IT_HeldSends), in order, to leave
  // in one write: their octets, each one's id and where it begins, and the earliest bound
  // among them.
  IT_Buffer held;
  std::vector<std::pair<ULong, std::size_t>> held_ids;
  IT_Clock::time_point held_deadline = IT_Clock::time_point::max();

  // Octets held in messages awaiting fragments (there are only a few).
  std::size_t fragment_octets() const {
    std::size_t n = frag11 ? frag11->bytes.size() : 0;
    for (const auto& [id, m] : frag12) n += m.bytes.size();
    return n;
  }
  std::size_t unfinished_octets() const { return inbuf.size() + fragment_octets(); }
  // What the unfinished input holds of the process's memory (IT_Buffer::held), as the
  // budget counts it.
  std::size_t unfinished_held() const {
    std::size_t n = inbuf.held() + (frag11 ? frag11->bytes.held() : 0);
    for (const auto& [id, m] : frag12) n += m.bytes.held();
    return n;
  }
  // What the replies waiting to leave hold of the process's memory.
  std::size_t output_held() const {
    std::size_t n = 0;
    for (const IT_Buffer& b : outq) n += b.held();
    return n;
  }
  std::size_t unfinished_messages() const { return frag12.size() + (frag11 ? 1 : 0); }
  bool has_unfinished_input() const { return !inbuf.empty() || frag11 || !frag12.empty(); }

  bool awaits(ULong id) const { return calls.find(id) != nullptr; }
  bool never_sent(ULong id) const {
    const IT_CallTable::Call* call = calls.find(id);
    return call && call->unsent;
  }
  // None of the request's octets left (the write failed first, or the connection closed):
  // it did not run, so it may be sent again.
  void mark_unsent(ULong id) {
    if (IT_CallTable::Call* call = calls.find(id)) call->unsent = true;
  }
  // What was held is dropped, unwritten: its requests are unsent.
  void drop_held() {
    for (const auto& [id, begins] : held_ids) mark_unsent(id);
    held.clear();
    held_ids.clear();
    held_deadline = IT_Clock::time_point::max();
  }
  bool has_reply(ULong id) const {
    const IT_CallTable::Call* call = calls.find(id);
    return call && call->replied;
  }
  IT_Message* reply_for(ULong id) {
    IT_CallTable::Call* call = calls.find(id);
    return call && call->replied ? &call->reply : nullptr;
  }
  // The call with this id is over: no longer awaited, its reply (if any) dropped, and so
  // are the fragments of a reply still on its way.
  void forget(ULong id) {
    calls.erase(id);
    if (!frag12.empty()) frag12.erase(id);
  }
};

}  // namespace CORBA
