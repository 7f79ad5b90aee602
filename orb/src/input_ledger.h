// The process's input ledger: the memory that peers make the brokers of this process hold
// (input not yet whole or awaiting fragments, output waiting for a peer to read it, whole
// messages not yet let go of), counted to the page, with the room each read claims before
// it receives, against one budget for all brokers (IT_ConnectionLimits::
// max_unfinished_input): a process with many brokers must not hold more than the budget,
// however the peers spread over them.
//
// Who touches it: the thread of each broker, through the broker's IT_InputShare; no
// broker's thread reaches into another's connections. The shares and what each published,
// the orders and the brokers waiting for room are under the ledger's mutex; the account
// itself is one atomic number that reads claim from and give back to without the lock, a
// claim in one compare-and-swap so that two reads never get the same room. What crosses
// between brokers' threads is figures, peer names, connection serials and a flag, with an
// eventfd write to wake the broker concerned. The ledger lives as long as the process.
//
// How eviction chooses (IT_InputShare::settle, once what the brokers published passes
// the drop line, among the connections of every broker): whole messages never go; a
// peer's unsolicited input and the output waiting for it go before the replies to our own
// calls, which the process asked for; of either, the transfers that lag go before those
// that keep moving, so that neither age nor size alone puts one at risk; among peers
// (IT_peer_group) the one holding the most in the process gives up its largest
// connection, so that many connections win a peer no more than its share; of our calls'
// replies, the largest goes. A connection of another broker is named in that broker's
// orders, and it drops it on its next pump.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace CORBA {

// The broker's clock: deadlines, and how transfers move.
using IT_Clock = std::chrono::steady_clock;

// Who a peer is, for what one peer may hold or take: its address, an IPv6 one by its /64
// (one host picks any address in its network's /64 for each connection if it likes), an
// IPv4 one mapped into IPv6 as the IPv4 address.
std::string IT_peer_group(const std::string& address);

// How fast a transfer moves, in octets a second: `moved` octets since it `began` over the
// time since (at least `window`); none once it has not moved (`last`) for a window.
double IT_transfer_pace(IT_Clock::time_point began, IT_Clock::time_point last, std::size_t moved,
                        IT_Clock::time_point now, std::chrono::milliseconds window);

// What one connection holds of unfinished input, or of replies waiting to leave, as the
// budget weighs it.
struct IT_InputHolding {
  std::uint64_t serial = 0;  // the connection's
  std::size_t octets = 0;
  bool solicited = false;    // the reply to a call of ours
  std::string peer;          // the peer's group (IT_peer_group), for unsolicited input
  // Whole messages the broker has taken in and not let go of yet (replies waiting for
  // their calls, requests waiting to be served): they count, but are never dropped.
  bool whole = false;
  // Replies of ours waiting for the peer to read them.
  bool output = false;
  // The transfer's progress: when it began, when it last moved and how much since it
  // began (see IT_transfer_pace).
  IT_Clock::time_point began{}, last_moved{};
  std::size_t moved = 0;
  bool operator==(const IT_InputHolding&) const = default;
};

// One broker's part in the process's budget of unfinished input (max_unfinished_input),
// which a ledger shared by every broker of the process keeps under its lock. Each broker
// settles its part after it has read or queued a reply: it publishes what each of its
// connections holds of unfinished input and of replies waiting to leave, and what it holds
// of whole messages not yet let go of (replies waiting for their calls, requests waiting
// to be served: these count, and are never dropped).
//
// What the process holds is counted to the page: the account (IT_input_committed) is
// what every broker last published plus what each has read since (its claims). A read
// first claims room for all it may add (IT_ReadCost, IT_claim_input) and receives no more
// than that covers, so the account never passes where reads stop; a broker that finds no
// room reads nothing until a settle makes some (wait_for_room; the settle wakes it).
//
// Past where reads stop less the headroom, connections are dropped, chosen among those of
// every broker:
// - what the process asked for goes last: the replies to its own calls are dropped only
//   when nothing unsolicited (input, or replies of ours waiting) is left to drop;
// - of those, a transfer that lags goes before one that keeps moving: it lags when it has
//   not moved for the progress window, or moves at less than an eighth of the pace of the
//   fastest one weighed with it (IT_transfer_pace); one younger than the window is not
//   judged yet. So neither its age nor its size alone puts a transfer at risk;
// - between the peers (IT_peer_group) of the unsolicited ones, the one holding the most
//   in the whole process (over all its connections, to every broker; of the lagging ones
//   while some lag) gives up its largest connection first: each peer's share is fair, and
//   one with many connections cannot push out another;
// - among the replies to our calls, the largest goes first.
// A connection of another broker is named in that broker's orders (told, and its wake_fd,
// an eventfd in its poll, wakes it); it drops it on its next pump. Until then it is no
// longer chosen, nor weighed when choosing (that would drop more than needed), but its
// octets stay in the account, which only its owner's next settle takes them out of: the
// memory is there until then. What crosses threads here are those numbers, names and
// flags.
struct IT_InputShare {
  IT_InputShare();
  ~IT_InputShare();
  IT_InputShare(const IT_InputShare&) = delete;
  IT_InputShare& operator=(const IT_InputShare&) = delete;

  // Publishes what the broker's connections now hold in place of what it published last,
  // settling the `claimed` octets it read since (now in what it holds, or gone), and drops
  // what passes the drop line (IT_ConnectionLimits::unfinished_drop_line): drop gets the
  // serials of this broker's connections to drop now.
  // `window` is the progress window (IT_ConnectionLimits::progress_window).
  void settle(std::vector<IT_InputHolding>& now, std::size_t drop_line, std::size_t claimed,
              std::vector<std::uint64_t>& drop, std::chrono::milliseconds window = std::chrono::milliseconds(1000));
  // Whether what the broker holds is what it last published (the owner's own view).
  bool unchanged(const std::vector<IT_InputHolding>& now) const { return now == holdings; }
  // Takes the orders other brokers left: serials of this broker's connections to drop.
  std::vector<std::uint64_t> take_orders();
  // False when the account is below `line` (room for a read); else true, and the next
  // settle that makes room (or a broker leaving) writes wake_fd.
  bool wait_for_room(std::size_t line);
  // Takes the broker out of the ledger (it holds nothing any more).
  void leave();

  const int wake_fd;
  // Written by the owner under the ledger's lock, read by the others under it.
  std::vector<IT_InputHolding> holdings;
  std::size_t held = 0;       // of unfinished input
  std::size_t output = 0;     // of replies waiting to leave
  std::size_t published = 0;  // all of it, whole messages included: its part of the account
  // Written by the others under the lock; told says there are orders.
  std::vector<std::uint64_t> orders;
  std::atomic<bool> told{false};
};

// Claims room in the process's budget for a read of up to `want` octets: what is granted
// (none when nothing is left) is in the account until the reader settles it. What the
// read did not bring is given back at once.
std::size_t IT_claim_input(std::size_t want, std::size_t budget);
void IT_unclaim_input(std::size_t octets);

// How many brokers of the process hold unfinished input (at least 1): what the allocator's
// margin is counted for (IT_ConnectionLimits::read_ceiling).
std::size_t IT_brokers_holding_input();

// The unfinished input that the brokers of the process hold together, as they last
// settled it.
std::size_t IT_unfinished_input_in_process();
// The replies waiting to leave that the brokers of the process hold together, as they
// last settled them.
std::size_t IT_output_in_process();
// The account: what the brokers of the process last published (whole messages and
// connections told to drop included) and what they claimed since.
std::size_t IT_input_committed();

}  // namespace CORBA
