// Connections: opening and accepting them, reading and framing GIOP messages, the limits
// on what a peer may make us hold, writing, and closing. See connection.h for who owns a
// connection and when it dies.
#include "orb_impl.h"
#include "input_ledger.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <map>
#include <utility>

namespace CORBA {

namespace {

int ms_until(IT_Clock::time_point deadline) {
  auto now = IT_Clock::now();
  if (deadline <= now) return 0;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
  return ms > 1000000 ? 1000000 : static_cast<int>(ms);
}

// How long after its last input a connection is reused without first looking for word
// that its peer closed it.
constexpr auto kFreshConnection = std::chrono::milliseconds(5);

// The longest a blocking receive on an outgoing connection waits before its caller looks
// at the clock again.
constexpr int kBlockingReceiveMs = 1000;

// Connections taken from the listener in one go: enough to drain a burst quickly, few
// enough that reading is not starved.
constexpr int kAcceptsPerPump = 64;
// Receives into messages already begun, per pump. A pump serves nothing until it returns,
// and a hoard of connections that each trickle a large message all come ready together:
// read in one go they held a small request behind them for tens of milliseconds on a busy
// machine. A connection left out is still ready and is read by the next pump, which starts
// where this one stopped.
constexpr int kUnfinishedReadsPerPump = 4;
// The most one receive takes.
constexpr std::size_t kReceiveMost = 65536;
// How often a broker with no room in the budget to read looks again when nothing woke it
// (a claim given back does not wake; a settle that makes room does).
constexpr int kRoomRecheckMs = 20;

// How often a name waiting for the process's lookups to make room tries again (a lookup's
// end wakes only the broker that started it).
constexpr auto kLookupRecheck = std::chrono::milliseconds(20);

// When a transfer that the peer drives has stalled: it began at `since`, last moved at
// `last` and has moved `moved` octets since it began. It must move at least every `stall`,
// and be done within `stall` plus one second for every `pace` octets moved: a pause costs
// nothing, but a trickle, however steady, runs out of time. The same rule holds for the
// peer's unfinished input and for the replies it reads.
IT_Clock::time_point stall_due(IT_Clock::time_point since, IT_Clock::time_point last, std::size_t moved,
                               std::chrono::milliseconds stall, std::size_t pace) {
  const auto allowed = stall + std::chrono::seconds(moved / std::max<std::size_t>(pace, 1));
  return std::min(last + stall, since + std::chrono::duration_cast<IT_Clock::duration>(allowed));
}

// When a peer that was given replies holds them too long for its pace: the queue began at
// `since`, the peer took `taken` octets since and `left` are still to go. At the pace it
// kept after the first `stall` (which is free), what is left must go within `drain`.
IT_Clock::time_point drain_due(IT_Clock::time_point since, std::size_t taken, std::size_t left,
                               std::chrono::milliseconds stall, std::chrono::milliseconds drain) {
  if (!left) return IT_Clock::time_point::max();
  const double allowed = std::chrono::duration<double>(stall).count() +
                         std::chrono::duration<double>(drain).count() * double(taken) / double(left);
  return since + std::chrono::duration_cast<IT_Clock::duration>(std::chrono::duration<double>(std::min(allowed, 1e6)));
}

void set_nonblocking(int fd) {
  int fl = fcntl(fd, F_GETFL, 0);
  fcntl(fd, F_SETFL, fl | O_NONBLOCK);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// An outgoing connection, once connected, is a blocking socket with a receive time-out:
// a call that waits on it alone can then sleep in the receive itself, one system call
// instead of poll and receive. Every other send and receive on it says MSG_DONTWAIT.
void make_waitable(int fd) {
  int fl = fcntl(fd, F_GETFL, 0);
  if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) return;
  timeval tv{kBlockingReceiveMs / 1000, (kBlockingReceiveMs % 1000) * 1000};
  if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

// Whether the socket whose connect was under way is connected (else it failed, or is
// still on its way).
bool connected_now(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

// The whole size (header included) of the message begun in the connection's buffer, when
// its header is in and it is large enough for a mapping of its own; else 0.
std::size_t begun_mapped_size(const IT_Connection& c) {
  if (c.inbuf.size() < 12 || !c.inbuf.mapped()) return 0;
  const Octet* head = c.inbuf.data();
  ULong size;
  std::memcpy(&size, head + 8, 4);
  if (((head[6] & 1) != 0) != IT_native_little_endian) size = IT_bswap(size);
  const std::size_t whole = 12 + std::size_t(size);
  return whole > c.inbuf.size() && whole >= IT_kMapFrom ? whole : 0;
}

ULong read_ulong_at(const IT_Buffer& b, std::size_t pos, bool little) {
  ULong v;
  std::memcpy(&v, b.data() + pos, 4);
  return little == IT_native_little_endian ? v : IT_bswap(v);
}

// The request id of a GIOP 1.0/1.1 reply (or request: its id sits at the same place) whose
// first octets are in m, or false when they do not reach it.
bool reply11_id(const IT_Message& m, ULong& id) {
  try {
    IT_InStream in(m.bytes.data(), m.bytes.size(), m.little, nullptr, 0);
    in.skip(12);
    ULong n = in.read_ulong();
    in.check_sequence_length(n, 8);
    for (ULong i = 0; i < n; ++i) {
      in.read_ulong();
      in.skip(in.read_ulong());
    }
    id = in.read_ulong();
    return true;
  } catch (const MARSHAL&) {
    return false;
  }
}

// Whether a fragment that continues no message of its own version claims to continue one
// of another version. A fragment without a request id (GIOP 1.1; GIOP 1.0 has no fragments
// at all) can only continue a message awaiting fragments, whichever there is. A GIOP 1.2
// fragment names its message by id (`id`, when it is long enough to hold one): naming the
// GIOP 1.1 message is such a claim; naming none is not, since it may be the rest of a reply
// to a call that is over.
bool continues_other_version(const IT_Connection& c, const IT_Message& frag, const ULong* id) {
  if (frag.minor < 2) return c.frag11 || c.frag11_dropped || !c.frag12.empty();
  ULong id11 = 0;
  return id && c.frag11 && (c.frag11->type == IT_Request || c.frag11->type == IT_Reply) &&
         reply11_id(*c.frag11, id11) && id11 == *id;
}

std::string numeric_host(const sockaddr_storage& ss, UShort& port) {
  char host[INET6_ADDRSTRLEN] = "";
  port = 0;
  if (ss.ss_family == AF_INET) {
    auto* sin = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &sin->sin_addr, host, sizeof host);
    port = ntohs(sin->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &sin6->sin6_addr, host, sizeof host);
    port = ntohs(sin6->sin6_port);
  }
  return host;
}

// A head that goes ahead of a large run, and what makes a run large (see write_some).
constexpr std::size_t kHeadMost = 4096;
constexpr std::size_t kRunFrom = 65536;

// Writes what the socket takes now of the pieces from offset `done` on; returns the octets
// written, or -1 with errno set when the socket failed.
ssize_t write_some(int fd, std::span<const IT_Piece> pieces, std::size_t done) {
  iovec iov[16];
  std::size_t n = 0, skip = done;
  for (const IT_Piece& p : pieces) {
    if (skip >= p.size) {
      skip -= p.size;
      continue;
    }
    if (n == std::size(iov)) break;
    iov[n].iov_base = const_cast<Octet*>(static_cast<const Octet*>(p.data) + skip);
    iov[n].iov_len = p.size - skip;
    skip = 0;
    ++n;
  }
  // A short head before a large run (a request's header before a caller's sequence it
  // lends) is held back (MSG_MORE) and leaves with the run's first segment, in a write of
  // its own. Measured on loopback against omniORB's peer: the head and the run in one
  // sendmsg, or the head pushed out alone, cost the sender and its peer some 1.5 times the
  // CPU of these two writes, for the same octets.
  int flags = MSG_NOSIGNAL | MSG_DONTWAIT;
  if (n > 1 && iov[0].iov_len < kHeadMost && iov[1].iov_len >= kRunFrom) {
    n = 1;
    flags |= MSG_MORE;
  }
  msghdr mh{};
  mh.msg_iov = iov;
  mh.msg_iovlen = n;
  ssize_t w;
  do w = ::sendmsg(fd, &mh, flags);
  while (w < 0 && errno == EINTR);
  return w;
}

}  // namespace

// ---- opening ------------------------------------------------------------------------

std::shared_ptr<IT_Connection> ORB::Impl::connect(const IT_Endpoint& ep, IT_Clock::time_point now) {
  for (auto it = conns.begin(); it != conns.end(); ++it) {
    // (Passed over without a count of its own: every request looks through them all.)
    if (const IT_Connection& seen = **it; !seen.outgoing || seen.closed || seen.close_received || seen.error ||
                                          !(seen.endpoint == ep))
      continue;
    std::shared_ptr<IT_Connection> c = *it;
    if (c->connecting) return c;
    // A peer that closed an idle connection has left word (CloseConnection or the end of
    // the stream) in the socket: read it before trusting the connection with a request.
    // Peers close connections that have been idle for a while, so a connection that
    // answered moments ago is trusted without the extra system call; should its peer
    // have closed it since, the CloseConnection still arrives and the call is retried.
    // A look that found nothing counts as input for this: the many requests one turn puts
    // on a connection look once between them, not once each.
    if (now - std::max(c->last_input, c->looked_open) >= kFreshConnection) {
      pollfd p{c->fd, POLLIN, 0};
      if (::poll(&p, 1, 0) > 0)
        read_from(c);
      else
        c->looked_open = now;
    }
    if (!c->closed && !c->close_received && !c->error) return c;
  }

  // The lookup takes from the connect's time: the broker's connect bound covers both, and
  // the call's own bound ends its wait for either (IT_Invocation::answered).
  IT_thread_interrupt().check();
  auto c = std::make_shared<IT_Connection>();
  c->outgoing = true;
  c->endpoint = ep;
  c->connecting = true;
  c->connect_deadline = IT_Clock::now() + std::chrono::milliseconds(connect_timeout_ms);
  const std::string service = std::to_string(ep.port);
  if (IT_numeric_host(ep.host, service, c->dial_rest)) {
    if (c->dial_rest.empty()) throw TRANSIENT(1, COMPLETED_NO);
    dial_next(*c);
    if (c->error) c->error->_raise();
  } else {
    // A name: the resolver may take as long as it likes, so the lookup runs apart and the
    // pump goes on once it ends, while the broker's other work carries on.
    c->resolving = true;
    start_lookup(*c);
  }
  conns.push_back(c);
  return c;
}

void ORB::Impl::start_lookup(IT_Connection& c) {
  c.lookup = IT_HostLookup::start(c.endpoint.host, std::to_string(c.endpoint.port));
}

void ORB::Impl::finish_lookup(IT_Connection& c) {
  if (!c.lookup->ended()) return;
  const bool found = c.lookup->take(c.dial_rest);
  c.lookup.reset();
  c.resolving = false;
  if (!found) {
    TRANSIENT e(1, COMPLETED_NO);
    close(c, &e);
    return;
  }
  dial_next(c);
  if (!c.connecting && !c.closed) connected(c);
}

void ORB::Impl::dial_next(IT_Connection& c) {
  while (!c.dial_rest.empty()) {
    const IT_Address a = c.dial_rest.front();
    c.dial_rest.erase(c.dial_rest.begin());
    int s = ::socket(a.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) continue;
    set_nonblocking(s);
    bool up = ::connect(s, reinterpret_cast<const sockaddr*>(&a.addr), a.len) == 0;
    bool failed = !up && errno != EINPROGRESS;
    if (!up && !failed) {
      // A near peer (loopback, the local network) has often answered by now: the
      // request then leaves with the call that made the connection, as it always did.
      // A refusal, too, is known at once.
      pollfd p{s, POLLOUT, 0};
      if (::poll(&p, 1, 0) > 0) {
        up = connected_now(s);
        failed = !up;
      }
    }
    if (failed) {
      ::close(s);
      continue;
    }
    c.fd = s;
    if (up) {
      stir_deferred();
      c.connecting = false;
      c.dial_rest.clear();
      make_waitable(s);
    }
    return;
  }
  TRANSIENT e(2, COMPLETED_NO);
  close(c, &e);
}

void ORB::Impl::finish_connect(IT_Connection& c) {
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err == 0) {
    c.connecting = false;
    c.dial_rest.clear();
    make_waitable(c.fd);
    connected(c);
    return;
  }
  ::close(c.fd);
  c.fd = -1;
  dial_next(c);
  if (!c.connecting && !c.closed) connected(c);
}

void ORB::Impl::connected(IT_Connection& c) {
  stir_deferred();
  c.last_input = IT_Clock::now();
  // The deferred requests that waited for it go now, in the order they were sent: a call
  // that waited too goes once its own wait ends, behind them, as it would have had the
  // connect been at once.
  std::vector<IT_DeferredRequest::State*> waiting;
  for (IT_DeferredRequest::State* s : deferred)
    if (s->invocation && s->invocation->waits_for_connect(c)) waiting.push_back(s);
  sort_by_sending(waiting);
  for (IT_DeferredRequest::State* s : waiting) s->advance();
}

namespace {

// How a connection's transfer moves (IT_transfer_pace): its unfinished input, or the
// replies it is taking, whichever moves faster.
double pace_of(const IT_Connection& c, IT_Clock::time_point now, std::chrono::milliseconds window) {
  double pace = 0;
  if (c.has_unfinished_input())
    pace = IT_transfer_pace(c.unfinished_since, c.last_input, c.unfinished_received, now, window);
  if (!c.outq.empty())
    pace = std::max(pace, IT_transfer_pace(c.output_since, c.output_progress, c.output_taken, now, window));
  return pace;
}

// Which incoming connection gives up its slot when there are too many: never one with
// requests in hand, nor one whose peer is taking its replies. First those that never sent
// a whole message, the oldest first; then those in the middle of a message or whose
// replies have not moved for the progress window, the slowest first (by pace, not by when
// they began: a long transfer that keeps moving outlasts a crowd of fresh ones that do
// not); last those that have spoken before and sit idle, the longest idle first. A
// connection accepted moments ago keeps its place in that order but is not dropped before
// its first message has had time to come: until then nobody is (*wait says until when).
// `group` limits the choice to one peer (IT_peer_group).
std::shared_ptr<IT_Connection> pick_victim(const std::vector<std::shared_ptr<IT_Connection>>& conns,
                                           const std::string* group, IT_Clock::time_point now,
                                           const IT_ConnectionLimits& limits, IT_Clock::time_point* wait = nullptr) {
  std::shared_ptr<IT_Connection> best;
  int best_rank = 3;
  double best_pace = 0;
  IT_Clock::time_point best_time{};
  for (const auto& c : conns) {
    if (c->outgoing || c->closed || c->queued) continue;
    const bool reading = !c->outq.empty() && now - c->output_progress < limits.progress_window;
    if (reading) continue;
    if (group && c->peer_group != *group) continue;
    int rank;
    double pace = 0;
    IT_Clock::time_point since;
    if (c->has_unfinished_input() || !c->outq.empty()) {
      rank = 1;
      pace = pace_of(*c, now, limits.progress_window);
      since = c->has_unfinished_input() ? c->unfinished_since : c->output_since;
    } else if (!c->proven) {
      rank = 0;
      since = c->accepted_at;
    } else {
      rank = 2;
      since = c->last_message;
    }
    if (rank < best_rank ||
        (rank == best_rank && (pace < best_pace || (pace == best_pace && since < best_time)))) {
      best = c;
      best_rank = rank;
      best_pace = pace;
      best_time = since;
    }
  }
  if (best && best->accepted_at + limits.fresh_grace > now) {
    if (wait) *wait = best->accepted_at + limits.fresh_grace;
    return nullptr;
  }
  return best;
}

}  // namespace

void ORB::Impl::evict(IT_Connection& c) {
  if (!c.outq.empty()) {
    // A reply cut short: nothing can follow it in order.
    abandon(c, NO_RESOURCES(1, COMPLETED_MAYBE));
    return;
  }
  if (!c.has_unfinished_input()) {
    // In order, so that a good client whose idle connection this was opens a new one for
    // its next call instead of failing it.
    IT_OutStream out;
    IT_begin_message(out, c.peer_minor, IT_CloseConnection);
    IT_finish_message(out);
    (void)::send(c.fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  close(c, nullptr);
}

bool ORB::Impl::accept_one() {
  const auto now = IT_Clock::now();
  std::size_t incoming = 0;
  for (auto& k : conns) incoming += !k->outgoing && !k->closed;
  if (incoming >= limits.max_incoming_held) {
    // Newcomers beyond what the table may hold for a moment wait in the kernel's queue
    // until someone gives up a slot.
    auto victim = pick_victim(conns, nullptr, now, limits);
    if (!victim) return false;
    evict(*victim);
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
  if (fd < 0) return false;
  UShort port = 0;
  std::string host = numeric_host(ss, port);
  if (peer_filter && !peer_filter(host.c_str())) {
    ::close(fd);
    return true;
  }
  set_nonblocking(fd);
  auto c = std::make_shared<IT_Connection>();
  c->fd = fd;
  c->endpoint = {host, port};
  c->peer_group = IT_peer_group(host);
  c->accepted_at = c->last_message = now;
  conns.push_back(c);
  // A client sends its request right behind the connect, so after a wait in the kernel's
  // queue it is there already: take it now.
  if (may_read(*c)) read_from(c);
  return true;
}

IT_Clock::time_point ORB::Impl::enforce_connection_limits(IT_Clock::time_point now) {
  std::map<std::string, std::size_t> by_peer;
  std::size_t incoming = 0;
  for (auto& c : conns) {
    if (c->outgoing || c->closed) continue;
    ++incoming;
    ++by_peer[c->peer_group];
  }
  // Over the limits only because the next to go is still fresh: look again when it is not.
  auto next = IT_Clock::time_point::max();
  for (auto& [group, n] : by_peer) {
    while (n > limits.max_connections_per_peer) {
      auto victim = pick_victim(conns, &group, now, limits, &next);
      if (!victim) break;
      evict(*victim);
      --n;
      --incoming;
    }
  }
  while (incoming > limits.max_incoming_connections) {
    auto victim = pick_victim(conns, nullptr, now, limits, &next);
    if (!victim) break;
    evict(*victim);
    --incoming;
  }
  return next;
}

// ---- closing ------------------------------------------------------------------------

void ORB::Impl::close(IT_Connection& c, const SystemException* error) {
  // Every request on it learns its end at the next sweep.
  stir_deferred();
  if (error && !c.error) c.error.reset(static_cast<SystemException*>(error->_clone()));
  if (c.fd >= 0) {
    ::close(c.fd);
    c.fd = -1;
  }
  c.closed = true;
  c.connecting = false;
  c.dial_rest.clear();
  // A lookup under way is abandoned: it ends on its own and frees what it holds.
  c.resolving = false;
  c.lookup.reset();
  // Nothing unfinished can finish now, and nobody is left to read our replies. Replies
  // already whole stay for the calls that wait for them.
  c.inbuf.clear();
  c.frag11.reset();
  c.frag11_dropped = false;
  c.frag12.clear();
  c.outq.clear();
  c.outq_octets = 0;
  c.outq_front_sent = 0;
  c.drop_held();
  if (!c.outgoing) {
    // Two-way requests of a closed connection cannot be answered; a oneway still runs (a
    // peer that announces its exit and goes must not lose the announcement).
    queue.erase_if([&](const IT_Incoming& r) { return r.conn.get() == &c && r.response_expected; });
  }
}

void ORB::Impl::abandon(IT_Connection& c, const SystemException& why) {
  if (c.fd >= 0) {
    // A reset rather than an orderly close: the octets that peer left unread would
    // otherwise stay queued in the kernel for as long as it keeps its window shut.
    linger l{1, 0};
    setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  close(c, &why);
}

void ORB::Impl::refuse(IT_Connection& c, Octet minor, const SystemException& why) {
  if (c.fd >= 0) {
    IT_OutStream out;
    IT_begin_message(out, minor > IT_GIOP_MINOR_MAX ? IT_GIOP_MINOR_MAX : minor, IT_MessageError);
    IT_finish_message(out);
    (void)::send(c.fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  close(c, &why);
}

// ---- reading ------------------------------------------------------------------------

namespace {

// A burst of replies finds each one's request as it was left when it went out, hundreds of
// requests earlier, long out of the processor's caches: while one reply is handed on, the
// request the next one answers is fetched. (GIOP 1.2 replies, whose id comes first.)
void fetch_next_replied(const IT_Connection& c, const Octet* next, std::size_t available) {
  if (available < 16 || next[5] != 2 || (next[7] != IT_Reply && next[7] != IT_LocateReply)) return;
  ULong id;
  std::memcpy(&id, next + 12, 4);
  if (((next[6] & 1) != 0) != IT_native_little_endian) id = IT_bswap(id);
  const IT_CallTable::Call* call = c.calls.find(id);
  if (!call || !call->deferred) return;
  const char* state = reinterpret_cast<const char*>(&call->deferred->it_state());
  for (std::size_t at = 0; at < sizeof(IT_DeferredRequest::State); at += 64) __builtin_prefetch(state + at, 1);
}

}  // namespace

void ORB::Impl::read_from(const std::shared_ptr<IT_Connection>& c, bool wait) {
  Octet buf[kReceiveMost];
  // The rest of a large message begun earlier goes straight into its buffer, whose room
  // the message's header reserved (below): no copy on the way, and nothing past the
  // message, which the next receive takes.
  const std::size_t begun = begun_mapped_size(*c);
  const bool in_place = begun && c->inbuf.room_size() >= begun - c->inbuf.size();
  // No more than the process's budget has room for, with all the receive can add besides
  // its octets (IT_ReadCost; it stays in the account until the broker settles); too little
  // left, nothing is read. A receive into a begun message claims no more than any receive,
  // all of it for that message's octets: a megabyte comes in a few receives, not sixteen.
  const IT_ReadCost cost = read_cost();
  const std::size_t most =
      in_place ? std::min(begun - c->inbuf.size(), cost.claim_for(sizeof buf) - cost.claim_into_begun(0))
               : sizeof buf;
  const std::size_t claimed = claim_input(in_place ? cost.claim_into_begun(most) : cost.claim_for(most));
  const std::size_t room =
      in_place ? cost.octets_into_begun_within(claimed, most) : cost.octets_within(claimed, most);
  if (!room) {
    unclaim_input(claimed);
    input_starved = true;
    return;
  }
  ssize_t n;
  do n = ::recv(c->fd, in_place ? c->inbuf.room() : buf, room, wait ? 0 : MSG_DONTWAIT);
  while (n < 0 && errno == EINTR && !wait);
  const std::size_t got = n > 0 ? static_cast<std::size_t>(n) : 0;
  // Until what was received is framed, the claim covers all it could add.
  std::size_t framed = 0;
  struct GiveBack {
    ORB::Impl& impl;
    const IT_ReadCost& cost;
    std::size_t claimed;
    const std::size_t& got;
    const std::size_t& framed;
    ~GiveBack() { impl.unclaim_input(claimed - std::min(claimed, cost.kept(got, framed))); }
  } give_back{*this, cost, claimed, got, framed};
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (n <= 0) {
    COMM_FAILURE e(4, COMPLETED_MAYBE);
    close(*c, &e);
    return;
  }
  const auto now = IT_Clock::now();
  c->last_input = now;
  const bool was_unfinished = c->has_unfinished_input();
  bool handled = false;   // a whole message went on
  bool cleared = false;   // ... after which nothing of an earlier message was left waiting
  const std::size_t max_message = limits.max_message;
  // Frame whole messages straight from what was received; only a partial message left at
  // the end waits in the connection's buffer for the rest.
  const Octet* data = buf;
  std::size_t len = static_cast<std::size_t>(n);
  // A message begun earlier takes from what was received only what it lacks: its buffer
  // then holds just that message and becomes the message's own when it is whole, never
  // copied. What was received after it is framed next, from buf.
  const Octet* rest = buf;
  std::size_t rest_len = 0;
  if (in_place) {
    c->inbuf.filled(len);
    data = c->inbuf.data();
    len = c->inbuf.size();
  } else if (!c->inbuf.empty()) {
    rest_len = len;
    auto take_up_to = [&](std::size_t want) {
      std::size_t k = want > c->inbuf.size() ? std::min(want - c->inbuf.size(), rest_len) : 0;
      c->inbuf.append(rest, k);
      rest += k;
      rest_len -= k;
    };
    take_up_to(12);
    if (c->inbuf.size() >= 12) {
      const Octet* head = c->inbuf.data();
      ULong size;
      std::memcpy(&size, head + 8, 4);
      if (((head[6] & 1) != 0) != IT_native_little_endian) size = IT_bswap(size);
      // (An oversized message is refused below, from its header.) The message gets its
      // whole room at once, so that it grows without moving; a mapping's room holds no
      // memory until it is written to, so a peer that announces more than it sends makes us
      // hold no more than it sent.
      if (size <= max_message) {
        c->inbuf.reserve(12 + std::size_t(size));
        take_up_to(12 + std::size_t(size));
      }
    }
    data = c->inbuf.data();
    len = c->inbuf.size();
  }
  std::size_t off = 0;
  auto framed_begun = [&] {
    // The message begun earlier went on: on to what came after it.
    if (off < len || rest_len == 0) return false;
    data = rest;
    len = rest_len;
    rest_len = 0;
    off = 0;
    return true;
  };
  auto over_limits = [&] {
    return c->unfinished_messages() > limits.max_unfinished_messages || c->fragment_octets() > max_message + 12;
  };
  auto hand_on = [&](IT_Message&& whole) {
    handled = true;
    c->proven = true;
    cleared |= !c->frag11 && c->frag12.empty();
    handle_message(c, std::move(whole));
  };
  while (!c->closed && (len - off >= 12 || (framed_begun() && len >= 12))) {
    const Octet* h = data + off;
    const Octet minor = h[5];
    // (h is reset below once the message owns its octets.)
    if (std::memcmp(h, "GIOP", 4) != 0) {
      refuse(*c, c->peer_minor, COMM_FAILURE(5, COMPLETED_MAYBE));
      return;
    }
    if (h[4] != 1 || h[5] > IT_GIOP_MINOR_MAX) {
      refuse(*c, IT_GIOP_MINOR_MAX, COMM_FAILURE(5, COMPLETED_MAYBE));
      return;
    }
    if (!c->outgoing) c->peer_minor = minor;
    bool little = (h[6] & 1) != 0;
    ULong size;
    std::memcpy(&size, h + 8, 4);
    if (little != IT_native_little_endian) size = IT_bswap(size);
    if (size > max_message) {
      refuse(*c, minor, MARSHAL(6, COMPLETED_MAYBE));
      return;
    }
    if (len - off < 12 + std::size_t(size)) break;
    ++framed;
    const bool more = minor >= 1 && (h[6] & 2) != 0;
    IT_Message m;
    m.minor = minor;
    m.little = little;
    m.type = h[7];
    if (off == 0 && len == 12 + std::size_t(size) && data == c->inbuf.data())
      m.bytes = std::move(c->inbuf);  // the buffer holds exactly this message
    else
      m.bytes.assign(h, h + 12 + size);
    h = nullptr;  // may have moved with the buffer
    off += 12 + size;
    if (m.type == IT_Fragment) {
      IT_Message* whole = nullptr;
      std::size_t skip = 12;
      ULong id = 0;
      if (m.minor == 1) {
        whole = c->frag11.get();
      } else if (m.minor == 2 && size >= 4) {
        id = read_ulong_at(m.bytes, 12, little);
        auto it = c->frag12.find(id);
        if (it != c->frag12.end()) whole = &it->second;
        skip = 16;
      }
      if (!whole) {
        if (m.minor == 1 && c->frag11_dropped) {
          c->frag11_dropped = more;
          continue;  // the rest of a reply nobody waits for
        }
        if (continues_other_version(*c, m, m.minor == 2 && size >= 4 ? &id : nullptr)) {
          // Dropping it would leave that message waiting for a fragment that never comes,
          // and its call, or the peer's, waiting out its whole time.
          refuse(*c, m.minor, COMM_FAILURE(14, COMPLETED_MAYBE));
          return;
        }
        continue;  // a stray fragment is dropped
      }
      if (whole->bytes.size() + size > max_message + 12) {
        refuse(*c, m.minor, MARSHAL(6, COMPLETED_MAYBE));
        return;
      }
      whole->bytes.append_drained(std::move(m.bytes), skip);
      if (over_limits()) {
        refuse(*c, m.minor, MARSHAL(6, COMPLETED_MAYBE));
        return;
      }
      if (more) continue;
      IT_Message done = std::move(*whole);
      if (m.minor == 1)
        c->frag11.reset();
      else
        c->frag12.erase(id);
      hand_on(std::move(done));
      continue;
    }
    if (more) {
      // A reply is worth keeping only for a call of ours that waits for it.
      if (m.minor == 1) {
        ULong rid = 0;
        // Fragments without an id belong to the latest message of their version.
        c->frag11.reset();
        c->frag11_dropped = m.type == IT_Reply && reply11_id(m, rid) && !c->awaits(rid);
        if (c->frag11_dropped) continue;
        c->frag11 = std::make_unique<IT_Message>(std::move(m));
      } else if (size >= 4 && (m.type == IT_Request || m.type == IT_Reply || m.type == IT_LocateRequest ||
                               m.type == IT_LocateReply)) {
        ULong rid = read_ulong_at(m.bytes, 12, little);
        if ((m.type == IT_Reply || m.type == IT_LocateReply) && !c->awaits(rid)) continue;
        c->frag12.insert_or_assign(rid, std::move(m));
      } else {
        continue;
      }
      if (over_limits()) {
        refuse(*c, minor, MARSHAL(6, COMPLETED_MAYBE));
        return;
      }
      continue;
    }
    fetch_next_replied(*c, data + off, len - off);
    hand_on(std::move(m));
  }
  if (c->closed) return;
  // A message begun in what was received waits in the connection's buffer for the rest.
  if (off < len && data != c->inbuf.data()) c->inbuf.assign(data + off, data + len);
  if (c->unfinished_octets() > max_message + 12) {
    refuse(*c, c->peer_minor, MARSHAL(6, COMPLETED_MAYBE));
    return;
  }
  if (handled) c->last_message = now;
  if (!c->has_unfinished_input()) {
    c->unfinished_received = 0;
  } else {
    if (!was_unfinished || cleared) {
      c->unfinished_since = now;
      c->unfinished_received = 0;
    }
    c->unfinished_received += static_cast<std::size_t>(n);
  }
}

// ---- this broker's side of the process's budget (the ledger: input_ledger.h) --------

std::uint64_t IT_next_connection_serial() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

void ORB::Impl::drop_for_budget(const std::vector<std::uint64_t>& serials) {
  for (std::uint64_t serial : serials)
    for (auto& c : conns) {
      if (c->serial != serial || c->closed) continue;
      if (c->outgoing) {
        // The reply of a call of ours: the call ends with NO_RESOURCES.
        NO_RESOURCES e(0, COMPLETED_MAYBE);
        close(*c, &e);
      } else if (!c->outq.empty()) {
        // A reply cut short: no MessageError can follow it in order.
        abandon(*c, NO_RESOURCES(1, COMPLETED_MAYBE));
      } else {
        refuse(*c, c->peer_minor, NO_RESOURCES(0, COMPLETED_NO));
      }
      break;
    }
}

IT_ReadCost IT_read_cost(const IT_ConnectionLimits& limits, std::size_t entry_cost) {
  IT_ReadCost cost;
  cost.page = IT_page_size();
  // A block grows to at most twice what it was asked for, so none becomes a mapping
  // while the largest message (with its header) stays under half the mapping size.
  cost.pages = 2 * (limits.max_message + 12) >= IT_kMapFrom ? 1 + limits.max_unfinished_messages + 2 : 0;
  cost.per_request = entry_cost;
  return cost;
}

IT_ReadCost ORB::Impl::read_cost() const { return IT_read_cost(limits, IT_RequestQueue::kEntryCost); }

std::size_t ORB::Impl::read_room_line() const {
  // Room means enough for a receive of the smallest request; with less, a read takes
  // nothing, and one made anyway would find the same again at once.
  const std::size_t ceiling = limits.read_ceiling(IT_brokers_holding_input());
  return ceiling - std::min(ceiling, read_cost().claim_for(IT_ReadCost::kSmallestRequest));
}

bool ORB::Impl::has_read_room() const { return IT_input_committed() < read_room_line(); }

std::size_t ORB::Impl::claim_input(std::size_t want) {
  const std::size_t granted = IT_claim_input(want, limits.read_ceiling(IT_brokers_holding_input()));
  input_claimed += granted;
  input_starved = granted == 0;
  return granted;
}

void ORB::Impl::unclaim_input(std::size_t octets) {
  input_claimed -= octets;
  IT_unclaim_input(octets);
}

void ORB::Impl::enforce_input_budget() {
  // What the other brokers left for this one to drop goes first.
  if (input_share && input_share->told.load(std::memory_order_relaxed)) drop_for_budget(input_share->take_orders());
  for (;;) {
    std::vector<IT_InputHolding>& now = budget_holdings;
    now.clear();
    std::size_t whole = queue.cost();
    for (auto& c : conns) {
      for (const IT_CallTable::Call& call : c->calls) whole += call.reply.bytes.held();
      if (c->closed) continue;
      if (const std::size_t h = c->unfinished_held()) {
        IT_InputHolding& in = now.emplace_back();
        in.serial = c->serial;
        in.octets = h;
        in.solicited = c->outgoing;
        if (!c->outgoing) in.peer = c->peer_group;
        in.began = c->unfinished_since;
        in.last_moved = c->last_input;
        in.moved = c->unfinished_received;
      }
      if (!c->outq.empty()) {
        IT_InputHolding& out = now.emplace_back();
        out.serial = c->serial;
        out.octets = c->output_held();
        // On a connection of ours it is the rest of a request of ours that its bound cut:
        // weighed with our own, not as a peer's.
        out.solicited = c->outgoing;
        if (!c->outgoing) out.peer = c->peer_group;
        out.output = true;
        out.began = c->output_since;
        out.last_moved = c->output_progress;
        out.moved = c->output_taken;
      }
    }
    if (whole) now.push_back({0, whole, true, std::string(), true});
    if (!input_share) {
      if (now.empty()) {
        // What was read is gone already (served, or answered at once).
        unclaim_input(input_claimed);
        return;
      }
      input_share = std::make_unique<IT_InputShare>();
    } else if (input_share->unchanged(now)) {
      unclaim_input(input_claimed);  // nothing new to settle
      return;
    }
    budget_drop.clear();
    input_share->settle(now, limits.unfinished_drop_line(IT_brokers_holding_input()), std::exchange(input_claimed, 0),
                        budget_drop, limits.progress_window);
    if (budget_drop.empty()) return;
    drop_for_budget(budget_drop);
  }
}

// ---- writing ------------------------------------------------------------------------

void ORB::Impl::send(IT_Connection& c, const IT_OutStream& out, IT_Clock::time_point deadline, bool interruptible) {
  // What was held for this connection goes first, in its order.
  if (!c.held.empty()) flush_held(c);
  out.pieces(send_pieces);
  std::size_t done = 0;
  write_all(c, send_pieces, out.size(), done, deadline, interruptible);
}

void ORB::Impl::hold(const std::shared_ptr<IT_Connection>& c, const IT_OutStream& out, ULong id,
                     IT_Clock::time_point deadline) {
  if (c->held.empty()) {
    held_conns.push_back(c);
    if (c->held.capacity() == 0 && !held_spares.empty()) {
      c->held = std::move(held_spares.back());
      held_spares.pop_back();
    }
  }
  c->held_ids.emplace_back(id, c->held.size());
  out.pieces(send_pieces);
  for (const IT_Piece& p : send_pieces) {
    const Octet* data = static_cast<const Octet*>(p.data);
    c->held.append(data, p.size);
  }
  c->held_deadline = std::min(c->held_deadline, deadline);
  if (c->held.size() >= kHeldOctets) flush_held(*c);
}

void ORB::Impl::flush_held() {
  // A failed write closes only its own connection; the others still go.
  for (std::size_t i = 0; i < held_conns.size(); ++i) flush_held(*held_conns[i]);
  held_conns.clear();
}

void ORB::Impl::flush_held(IT_Connection& c) {
  if (c.held.empty()) return;
  // Taken out first: a failed write closes the connection, which must not take these for
  // octets that never left.
  IT_Buffer bytes = std::move(c.held);
  std::vector<std::pair<ULong, std::size_t>> ids = std::move(c.held_ids);
  const IT_Clock::time_point deadline = c.held_deadline;
  c.held.clear();
  c.held_ids.clear();
  c.held_deadline = IT_Clock::time_point::max();
  const IT_Piece piece{bytes.data(), bytes.size()};
  std::size_t done = 0;
  try {
    write_all(c, std::span<const IT_Piece>(&piece, 1), bytes.size(), done, deadline, true);
    if (!bytes.mapped() && held_spares.size() < kHeldSpares) {
      bytes.rewind();
      held_spares.push_back(std::move(bytes));
    }
    // The list's room serves the next hold, unless one began meanwhile.
    if (c.held_ids.empty()) {
      ids.clear();
      c.held_ids.swap(ids);
    }
  } catch (const SystemException&) {
    // Each request learns its own end when it next looks: one begun and cut off fails with
    // the connection, or leaves from the pump with all behind it when the earliest bound
    // cut it (as each of them then does); those not begun did not run (and are sent again,
    // or end as the thread's interrupt says).
    if (done && !c.closed) return;
    for (const auto& [id, begins] : ids)
      if (begins >= done) c.mark_unsent(id);
    stir_deferred();
  }
}

void ORB::Impl::send_if_room(const std::shared_ptr<IT_Connection>& c, const IT_OutStream& out,
                              std::chrono::milliseconds finish_within) {
  if (c->fd < 0) return;
  if (!c->held.empty()) {
    // Behind what is held, in order; it leaves with it.
    out.pieces(send_pieces);
    for (const IT_Piece& p : send_pieces) {
      const Octet* data = static_cast<const Octet*>(p.data);
      c->held.append(data, p.size);
    }
    return;
  }
  out.pieces(send_pieces);
  if (!c->outq.empty()) {
    // Behind the rest of a cut message, which leaves from the pump: it goes with it.
    queue_rest(*c, send_pieces, out.size(), 0);
    return;
  }
  ssize_t w = write_some(c->fd, send_pieces, 0);
  // No room, or a failure that the next read of the connection finds: nothing left.
  if (w <= 0) return;
  std::size_t done = static_cast<std::size_t>(w);
  if (done < out.size()) write_all(*c, send_pieces, out.size(), done, IT_Clock::now() + finish_within, true);
}

void ORB::Impl::write_all(IT_Connection& c, std::span<const IT_Piece> pieces, std::size_t n, std::size_t& done,
                          IT_Clock::time_point deadline, bool interruptible) {
  IT_Interrupt* intr = interruptible ? &IT_thread_interrupt() : nullptr;
  while (done < n) {
    if (c.fd < 0) throw COMM_FAILURE(1, done ? COMPLETED_MAYBE : COMPLETED_NO);
    // The rest of a message whose own write was cut goes before anything else (flush_output
    // closes the connection should the socket fail; the loop's top sees it).
    if (!c.outq.empty()) flush_output(c);
    if (c.fd < 0) continue;
    if (c.outq.empty()) {
      ssize_t w = write_some(c.fd, pieces, done);
      if (w > 0) {
        done += static_cast<std::size_t>(w);
        continue;
      }
      if (!(w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) {
        COMM_FAILURE e(3, done ? COMPLETED_MAYBE : COMPLETED_NO);
        close(c, &e);
        throw e;
      }
    }
    // No room. With requests outstanding on an outgoing connection (deferred ones), its
    // peer may wait for us to take their replies before it reads on: take them meanwhile.
    // (Not while the process's budget has no room for them: the write then looks again
    // now and then, as it cannot be woken.)
    const bool want_replies = c.outgoing && !c.calls.empty();
    const bool take_replies = want_replies && has_read_room();
    pollfd p[2] = {{c.fd, static_cast<short>(POLLOUT | (take_replies ? POLLIN : 0)), 0},
                   {intr ? intr->wake_fd() : -1, POLLIN, 0}};
    const int wait_ms = ms_until(deadline);
    int pr = ::poll(p, intr ? 2 : 1, want_replies && !take_replies ? std::min(wait_ms, kRoomRecheckMs) : wait_ms);
    if (pr > 0 && take_replies && (p[0].revents & POLLIN) && !(p[0].revents & POLLOUT)) {
      for (auto& held : conns)
        if (held.get() == &c) {
          std::shared_ptr<IT_Connection> keep = held;
          read_from(keep);
          break;
        }
    }
    if (intr && intr->interrupted()) {
      if (done == 0) throw NO_RESPONSE(IT_MINOR_INTERRUPTED, COMPLETED_NO);
      // The interrupt cut the stream: what was sent on it ends as interrupted, which it
      // is, not as a failure of the peer or the network (the connection's error is what
      // every request still on it raises; they are all this thread's, and all end).
      NO_RESPONSE e(IT_MINOR_INTERRUPTED, COMPLETED_MAYBE);
      close(c, &e);
      throw e;
    }
    if (IT_Clock::now() >= deadline) {
      // The bound is this message's alone: the connection's other requests have their own.
      // Begun, its rest leaves from the pump (the connection's output queue, which the
      // peer's stall bounds), so that the peer never sees a torn message and the requests
      // already on the connection keep it. Not begun, it leaves the stream as it was.
      if (done) queue_rest(c, pieces, n, done);
      throw TIMEOUT(1, done ? COMPLETED_MAYBE : COMPLETED_NO);
    }
  }
}

void ORB::Impl::queue_rest(IT_Connection& c, std::span<const IT_Piece> pieces, std::size_t n, std::size_t done) {
  if (c.outq.empty()) {
    c.output_since = c.output_progress = IT_Clock::now();
    c.output_taken = 0;
  }
  IT_Buffer& rest = c.outq.emplace_back();
  std::size_t skip = done;
  for (const IT_Piece& piece : pieces) {
    if (skip >= piece.size) {
      skip -= piece.size;
      continue;
    }
    rest.append(static_cast<const Octet*>(piece.data) + skip, piece.size - skip);
    skip = 0;
  }
  c.outq_octets += n - done;
}

void ORB::Impl::send_to_peer(IT_Connection& c, const IT_OutStream& out) {
  if (c.fd < 0) return;
  std::size_t done = 0;
  if (c.outq.empty()) {
    // The usual case: the peer reads, and the reply leaves at once.
    out.pieces(send_pieces);
    while (done < out.size()) {
      ssize_t w = write_some(c.fd, send_pieces, done);
      if (w > 0) {
        done += static_cast<std::size_t>(w);
        continue;
      }
      if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      COMM_FAILURE e(3, COMPLETED_MAYBE);
      close(c, &e);
      return;
    }
    if (done == out.size()) return;
  }
  const bool began = c.outq.empty();
  const Octet* p = out.data();
  c.outq.emplace_back().assign(p + done, p + out.size());
  c.outq_octets += out.size() - done;
  if (c.outq_octets > limits.max_queued_output) {
    abandon(c, NO_RESOURCES(1, COMPLETED_MAYBE));
    return;
  }
  if (began) {
    // The peer's clock starts now, once the reply is in the queue: copying a large one
    // takes a while, and that time is ours, not the peer's.
    c.output_since = c.output_progress = IT_Clock::now();
    c.output_taken = 0;
  }
}

void ORB::Impl::flush_output(IT_Connection& c) {
  while (!c.outq.empty() && c.fd >= 0) {
    IT_Buffer& front = c.outq.front();
    ssize_t w;
    do w = ::send(c.fd, front.data() + c.outq_front_sent, front.size() - c.outq_front_sent,
                  MSG_NOSIGNAL | MSG_DONTWAIT);
    while (w < 0 && errno == EINTR);
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (w <= 0) {
      COMM_FAILURE e(3, COMPLETED_MAYBE);
      close(c, &e);
      return;
    }
    c.output_progress = IT_Clock::now();
    c.output_taken += static_cast<std::size_t>(w);
    c.outq_front_sent += static_cast<std::size_t>(w);
    c.outq_octets -= static_cast<std::size_t>(w);
    if (c.outq_front_sent == front.size()) {
      c.outq.pop_front();
      c.outq_front_sent = 0;
    }
  }
}

// ---- time limits --------------------------------------------------------------------

IT_Clock::time_point ORB::Impl::sweep(IT_Clock::time_point now) {
  auto next = IT_Clock::time_point::max();
  for (auto& c : conns) {
    if (c->connecting) {
      // A connect nobody waits for any more is given up, its lookup too; so is one past the
      // broker's bound (a host that drops what we send it, with every address it had left,
      // or a resolver that has not answered: the name counts as not found). Its caller
      // learns of the end once this pump returns, without waiting in it.
      if (c.use_count() == 1) {
        close(*c, nullptr);
      } else if (now >= c->connect_deadline) {
        TRANSIENT e(c->resolving ? 1 : 2, COMPLETED_NO);
        close(*c, &e);
        next = now;
      } else {
        next = std::min(next, c->connect_deadline);
        if (c->resolving && !c->lookup) {
          start_lookup(*c);
          if (!c->lookup) next = std::min(next, now + kLookupRecheck);
        }
      }
      continue;
    }
    // An outgoing connection's input is bounded by its calls; what is left of a cut request
    // in its output queue, as the replies of an incoming one are.
    if (c->closed || (c->outgoing && c->outq.empty())) continue;
    if (!c->outgoing && c->has_unfinished_input() && !c->throttled) {
      // An unfinished message keeps coming, and at a pace that a real sender keeps: one
      // octet now and then cannot hold a connection (and its memory) for long.
      auto due = stall_due(c->unfinished_since, c->last_input, c->unfinished_received, limits.unfinished_stall,
                           limits.unfinished_pace);
      if (now >= due) {
        COMM_FAILURE e(12, COMPLETED_MAYBE);
        close(*c, &e);
        continue;
      }
      next = std::min(next, due);
    }
    if (!c->outq.empty()) {
      auto due = [&] {
        return std::min(
            stall_due(c->output_since, c->output_progress, c->output_taken, limits.output_stall, limits.output_pace),
            drain_due(c->output_since, c->output_taken, c->outq_octets, limits.output_stall, limits.output_drain));
      };
      // The peer is judged by what it could take. While this thread was away (serving,
      // or in a call of its own) nobody refilled the socket: when the peer's side has
      // taken all of it, the peer waits for us, and its clock starts again now (a peer
      // that stopped leaves octets here once its own buffer is full, so this happens to
      // it at most a few times); what a slower one took meanwhile shows as it is written
      // now.
      if (now >= due()) {
        int unsent = -1;
        if (::ioctl(c->fd, SIOCOUTQ, &unsent) == 0 && unsent == 0) {
          c->output_since = c->output_progress = now;
          c->output_taken = 0;
        }
        flush_output(*c);
      }
      if (c->closed || c->outq.empty()) continue;
      if (now >= due()) {
        abandon(*c, COMM_FAILURE(13, COMPLETED_MAYBE));
        continue;
      }
      next = std::min(next, due());
    }
  }
  return next;
}

// ---- the loop -----------------------------------------------------------------------

void ORB::Impl::pump(IT_Clock::time_point deadline, bool interruptible) {
  // Nothing held may wait for a reply it would itself bring.
  if (!held_conns.empty()) flush_held();
  if (input_share && input_share->told.load(std::memory_order_relaxed)) enforce_input_budget();
  poll_and_read(deadline, interruptible);
  // What arrived, what went with a closed connection, and what another broker told us.
  enforce_input_budget();
}

void ORB::Impl::poll_and_read(IT_Clock::time_point deadline, bool interruptible) {
  IT_Interrupt* intr = interruptible ? &IT_thread_interrupt() : nullptr;
  if (intr && intr->interrupted()) return;
  poll_owners.clear();
  // Forget connections that are closed and awaited by no call.
  std::erase_if(conns, [](const std::shared_ptr<IT_Connection>& c) {
    return c->closed && c->calls.empty() && c.use_count() == 1;
  });
  const auto now = IT_Clock::now();
  const auto due = std::min(sweep(now), enforce_connection_limits(now));
  int timeout = ms_until(std::min(deadline, due));
  // The last read found no room in the process's budget: until a settle makes some (and
  // wakes this broker), nothing is read, and the peers wait as for a full request queue.
  bool starved = false;
  if (input_starved) {
    if (!input_share) input_share = std::make_unique<IT_InputShare>();
    starved = input_share->wait_for_room(read_room_line());
    input_starved = starved;
    if (starved) timeout = std::min(timeout, kRoomRecheckMs);
  }
  // A receive cannot watch the interrupt's fd, so it is used only while nobody else holds
  // the thread's interrupt; it looks at the flag once per receive wait. Its claim in the
  // budget is held while it sleeps, so it is used only while the process is well below the
  // budget's drop line: near it, that claim would keep the other brokers from reading.
  const bool roomy = IT_input_committed() + read_cost().claim_for(kReceiveMost) <=
                     limits.unfinished_drop_line(IT_brokers_holding_input());
  if (!starved && roomy && (listen_fd < 0 || shut_down) && timeout > 2 * kBlockingReceiveMs &&
      !(intr && IT_thread_interrupt_handed_out())) {
    // Waiting on one outgoing connection alone: sleep in the receive (see make_waitable).
    const std::shared_ptr<IT_Connection>* only = nullptr;
    int open = 0;
    for (auto& c : conns)
      if ((c->fd >= 0 || c->resolving) && ++open == 1) only = &c;
    if (open == 1 && (*only)->outgoing && !(*only)->connecting && (*only)->outq.empty()) {
      std::shared_ptr<IT_Connection> c = *only;
      read_from(c, true);
      return;
    }
  }
  std::vector<pollfd>& fds = poll_fds;
  std::vector<std::shared_ptr<IT_Connection>>& owners = poll_owners;
  fds.clear();
  owners.clear();
  if (listen_fd >= 0 && !shut_down) {
    fds.push_back({listen_fd, POLLIN, 0});
    owners.push_back(nullptr);
  }
  for (auto& c : conns) {
    if (c->lookup) {
      fds.push_back({c->lookup->ready_fd(), POLLIN, 0});
      owners.push_back(c);
      continue;
    }
    if (c->fd < 0) continue;
    if (c->connecting) {
      fds.push_back({c->fd, POLLOUT, 0});
      owners.push_back(c);
      continue;
    }
    const bool reading = may_read(*c) && !starved;
    if (reading && c->throttled) {
      // Reading again: the time spent waiting for us is not the peer's delay.
      const auto waited = IT_Clock::now() - c->throttled_at;
      c->unfinished_since += waited;
      c->last_input += waited;
    } else if (!reading && !c->throttled) {
      c->throttled_at = IT_Clock::now();
    }
    c->throttled = !reading;
    short events = (reading ? POLLIN : 0) | (c->outq.empty() ? 0 : POLLOUT);
    if (!events) continue;
    fds.push_back({c->fd, events, 0});
    owners.push_back(c);
  }
  // Another broker's word about the budget, and the interrupt's fd, go last, where the
  // loop below does not look.
  std::size_t watched = fds.size();
  std::size_t told_at = SIZE_MAX;
  if (input_share && input_share->wake_fd >= 0) {
    told_at = fds.size();
    fds.push_back({input_share->wake_fd, POLLIN, 0});
  }
  if (intr) fds.push_back({intr->wake_fd(), POLLIN, 0});
  if (fds.empty()) {
    if (timeout > 0) ::poll(nullptr, 0, timeout);
    return;
  }
  int r = ::poll(fds.data(), fds.size(), timeout);
  if (r > 0) {
    bool read_incoming = false;
    int unfinished_reads = 0;
    const std::size_t first = watched ? pump_turn++ % watched : 0;
    for (std::size_t step = 0; step < watched; ++step) {
      const std::size_t i = (first + step) % watched;
      if (!fds[i].revents) continue;
      if (!owners[i]) {
        for (int k = 0; k < kAcceptsPerPump && listen_fd >= 0 && accept_one(); ++k) {
        }
        read_incoming = true;
        continue;
      }
      IT_Connection& c = *owners[i];
      if (c.connecting) {
        if (c.lookup)
          finish_lookup(c);
        else if (c.fd >= 0)
          finish_connect(c);
        continue;
      }
      if ((fds[i].revents & (POLLOUT | POLLERR | POLLHUP)) && !c.outq.empty()) flush_output(c);
      if (c.fd >= 0 && !c.throttled && (fds[i].revents & (POLLIN | POLLERR | POLLHUP))) {
        if (!c.outgoing && c.has_unfinished_input() && ++unfinished_reads > kUnfinishedReadsPerPump) continue;
        read_from(owners[i]);
        read_incoming |= !c.outgoing;
      }
    }
    if (told_at < fds.size() && fds[told_at].revents) {
      std::uint64_t count;  // (the flag says what; pump settles it)
      (void)!::read(fds[told_at].fd, &count, sizeof count);
    }
    if (read_incoming) {
      enforce_input_budget();
      enforce_connection_limits(IT_Clock::now());
    }
  }
  owners.clear();
}

}  // namespace CORBA
