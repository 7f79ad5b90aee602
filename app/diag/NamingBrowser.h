#pragma once

#include "ArgumentVector.h"
#include "MessageSink.h"
#include "corba/reference_facts.h"

#include <QString>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// One component of a naming path, exactly as the naming service holds it. Paths travel as
// components, never as joined text, so an id containing "/" or "." names only itself.
struct NameComponent {
  std::string id;
  std::string kind;
  auto operator<=>(const NameComponent&) const = default;
};
using NamingPath = std::vector<NameComponent>;

// What failed, as a caller tells one failure from another. A failure's text may change from
// one try to the next while the failure stays the same (a time-out met in the connect on
// one try and in the call on the next, another minor code), so a failure that lasts is
// known by its kind, never by its text.
enum class NamingFailureKind {
  CannotConnect,     // refused, unreachable, the connection lost
  NoAnswer,          // reached, but silent past the time-out
  NotNamingContext,  // no reference to the naming service, or what it names is not a context
  NotFound,          // the naming service's own answers ...
  CannotProceed,
  InvalidName,
  AlreadyBound,
  SystemException,   // any other system exception
  OtherException,
};

// What listing one naming context gave.
struct NamingListing {
  enum class Outcome {
    NotListed,    // the context could not be reached; nothing is known about it
    Complete,     // every binding was listed
    Interrupted,  // a failure ended the listing part way; bindings not reached are unknown
    Cut,          // the caller ended the listing part way (a bound, a stop); the same
  };
  Outcome outcome = Outcome::NotListed;
  // First components of the context bindings and of the object bindings, in the order the
  // service gave them. Bindings whose name has no component are left out.
  std::vector<NameComponent> contexts;
  std::vector<NameComponent> servers;
  // Object bindings whose server check failed, each with the failure's text (as the error
  // pane showed it). Every one of them is also in `servers`.
  std::map<NameComponent, QString> deadServers;
  // Equal for two listings of the same context, so that a cyclic naming graph is walked
  // once; empty when the browser cannot tell.
  CORBA::IT_ReferenceIdentity identity;
  // A context met again in one walk (bound in two places, or reached through a cycle) is
  // not listed again: it is passed on Complete and empty, with where it was listed.
  bool metAgain = false;
  NamingPath listedAt;
  // The object bound as this context failed: it does not answer, or it is not a naming
  // context (the failure's text, as the error pane showed it). That is the binding's
  // failure, not the service's: the listing is NotListed and passed on all the same, so
  // that the binding shows as dead where it is bound.
  QString deadContext;
  // The kind of the failure, the service's or the path's, that ended the listing (NotListed
  // or Interrupted), when one did; a dead context's is its binding's, in deadContext.
  std::optional<NamingFailureKind> failure;
};

// Where a caller takes the naming service's own failures as facts: a poller that lists
// every second writes one line when the service stops answering and one when it answers
// again, whatever each try's failure text says. A browser hands it every failure of a call
// on the service itself (the root, resolving a context, or any peer that cannot be reached
// or does not answer) instead of writing it, and again on every try.
class CNamingOutages {
public:
  virtual ~CNamingOutages() = default;
  // `text` is the failure as the error pane would have shown it (empty when there is none),
  // `address` where the service's reference leads (none when unknown).
  virtual void ServiceFailed(NamingFailureKind kind, const QString& text,
                             const std::optional<CORBA::IT_ReferenceAddress>& address) = 0;
};

// Where a listing's or a walk's words and facts go: its lines to `lines`; the service's own
// failures to `outages` when the caller takes them as facts (else they are lines too); and
// dead bindings (each named, or counted past the named ones) as lines only when the caller
// does not report each from the listings itself.
struct NamingSink {
  NamingSink(CMessageSink& lines) : lines(&lines) {}  // NOLINT: a plain sink is the common case
  NamingSink(CMessageSink& lines, CNamingOutages* outages, bool deadBindingLines = true)
      : lines(&lines), outages(outages), deadBindingLines(deadBindingLines) {}
  CMessageSink* lines;
  CNamingOutages* outages = nullptr;
  bool deadBindingLines = true;
};

// What a walk answers a listing that reached its context (NamingListingRequest::reached).
struct NamingReached {
  std::optional<bool> list;  // whether to list it; none: not known yet
  std::chrono::steady_clock::time_point askAgainBy = std::chrono::steady_clock::time_point::max();
};

// What a caller asks of one context's listing when it drives it as a job.
struct NamingListingRequest {
  NamingPath path;
  std::optional<NamingSink> sink;
  std::function<bool()> goOn;                              // as ListWhile's
  std::function<void(const NamingListing& soFar)> batch;   // as ListWhile's
  // Asked once the context is reached, with its identity, before anything of it is listed:
  // false ends the listing there, Complete and empty (a context met again, or too deep), and
  // no call is made for it. No answer yet asks again once another listing has been answered
  // so or has ended, or at `askAgainBy` at the latest. A browser that cannot ask it before
  // listing leaves it unasked.
  std::function<NamingReached(const CORBA::IT_ReferenceIdentity& identity)> reached;
};

// One context's listing under way. Dropping it gives up whatever of it is still out.
class CNamingListingJob {
public:
  virtual ~CNamingListingJob() = default;
  virtual bool Done() const = 0;
  // Ends the listing where it stands, as a cut of the walk would: waits still out end with
  // the listing Cut (or NotListed, when the context was not reached yet).
  virtual void Cut() = 0;
  // Whether `reached` was asked (the context was reached before it was listed).
  virtual bool AskedReached() const = 0;
  // The listing, once Done.
  virtual NamingListing& Listing() = 0;
};

// What asking for one object binding told: the reference the naming service holds for it,
// and whether the object behind it answered a `_non_existent` call, and how fast. A plain
// value, made on the naming thread and read on the GUI thread.
struct BindingProbe {
  bool resolved = false;   // the naming service gave a reference for the binding
  QString resolveFailure;  // ... or why it did not
  CORBA::IT_ReferenceFacts reference;
  bool answered = false;   // the object answered
  bool exists = true;      // its answer: false when its server says it no longer exists
  std::chrono::microseconds roundTrip{0};  // of that call, from its start to its answer
  QString failure;         // why it did not answer
};
// What a naming client that cannot look a binding up answers.
BindingProbe UnavailableBindingProbe();

// The program's window on the naming service of the broker's own configuration (its
// initial reference "NameService"). Calls block until they return; a listing may run on
// a thread other than the GUI's, one listing at a time. CNamingServiceBrowser implements
// it over a thin naming client (NamingServiceBrowser.h); the walk that calls it is
// WalkNaming (NamingWalk.h).
class CNamingBrowser {
public:
  virtual ~CNamingBrowser() = default;
  // Starts the browsing broker once, from the process's arguments (the broker may take
  // its own options out of the array). Failures are reported in the error pane; later
  // listings then return NotListed.
  virtual void Initialize(ArgumentVector& arguments, CMessageSink& sink) = 0;
  // Lists the context reached from the root by `path` (empty: the root itself), in
  // batches, checking each object binding as a server would be checked. A binding whose
  // check fails is listed all the same and named in `deadServers`. A failure is reported
  // in the error pane before the listing returns, once while it lasts: the poller lists
  // every second, and retries a root it could not list.
  // `batch` (when set) is called after each batch of bindings with the listing so far, so a
  // large context shows its bindings as they arrive.
  virtual NamingListing List(const NamingPath& path, const NamingSink& sink,
                             const std::function<void(const NamingListing& soFar)>& batch = {}) = 0;
  // The same listing, which ends part way (outcome Cut) once `goOn` says no: it is asked
  // before each further remote call (the next batch, the check of a server binding), so a
  // large or slow context cannot hold the caller past its bound. A browser that cannot
  // cut a listing lists it whole.
  virtual NamingListing ListWhile(const NamingPath& path, const NamingSink& sink, const std::function<bool()>& goOn,
                                  const std::function<void(const NamingListing& soFar)>& batch = {}) {
    (void)goOn;
    return List(path, sink, batch);
  }
  // The listing of one context as a job the caller drives (WalkNaming lists many at once
  // this way). The default lists it now, through ListWhile, and hands back a job already
  // done; a browser that ListsSideBySide() starts its calls and moves them along in Progress.
  virtual std::unique_ptr<CNamingListingJob> Start(const NamingListingRequest& request);
  virtual bool ListsSideBySide() const { return false; }
  // How many listings a walk keeps under way side by side now, with a browser that
  // ListsSideBySide(): each holds its frame and its calls' requests here, so the walk starts
  // no more than this. A browser that knows its link lets it follow the link.
  static constexpr int kLeastListingsAtOnce = 64;
  virtual int ListingsAtOnce() const { return kLeastListingsAtOnce; }
  // Waits at most until `until` for answers to the calls of the jobs under way and moves
  // them along. False when there was nothing to wait for, or `until` passed first.
  virtual bool Progress(std::chrono::steady_clock::time_point until) {
    (void)until;
    return false;
  }
  // The most remote calls the jobs keep in flight together (1: one call at a time).
  virtual void SetCallWindow(int most) { (void)most; }
  // Whether the walks that follow repeat one whose tree is shown already (the steady poll):
  // nobody waits for such a walk, so it may take its answers in bulk, a few milliseconds
  // later each, for a fraction of the processor time of waking for every one. A first
  // walk, which someone waits for, takes each answer as it comes.
  virtual void SetSteady(bool steady) { (void)steady; }
  // While what it returns lives, the calls the jobs send are held and leave together (one
  // write per connection): listings started in one go cost their peers one wake-up, not
  // one each. Null when the browser has no such thing.
  virtual std::shared_ptr<void> HoldSends() { return nullptr; }
  // Resolves the object binding at `path` and asks the object whether it exists, each
  // call bounded by the naming time-out and ended by the calling thread's stop. Says
  // nothing in the panes: the caller shows what it found. A browser that cannot ask says
  // so in resolveFailure.
  virtual BindingProbe ProbeBinding(const NamingPath& path) {
    (void)path;
    return UnavailableBindingProbe();
  }
  // Where the naming service the last listing of the root reached is (the broker's
  // NameService, whatever host the window's field names); none when unknown. Asked on the
  // thread that lists.
  virtual std::optional<CORBA::IT_ReferenceAddress> ServiceAddress() { return std::nullopt; }
};

// How a listing failure reads in the error pane.
enum class NamingFailure { NotFound, CannotProceed, InvalidName, AlreadyBound, SystemException, OtherException };
// How a line names the kind: "cannot connect", "no answer in time", ...
QString NamingFailureKindText(NamingFailureKind kind);

// `printedSystemException` is the broker's printing of a system exception; for another
// exception, the reason it carries (empty when none).
QString NamingFailureText(NamingFailure failure, const QString& printedSystemException = QString());
// host:port as a person reads it ([host]:port for an IPv6 address).
QString ReferenceAddressText(const CORBA::IT_ReferenceAddress& address);
// The same, empty for none.
QString ReferenceAddressText(const std::optional<CORBA::IT_ReferenceAddress>& address);

// The line that follows the failure text when the naming service could not be reached:
// what to look at first. `address` is where the service's reference leads, none when
// unknown. A service that took a connection but did not answer in time
// (`noAnswer`) is told the bound it passed and the setting that sets it.
QString NamingUnreachableHint(const std::optional<CORBA::IT_ReferenceAddress>& address, bool noAnswer = false);

// What the program browses with while no naming client exists: nothing is ever listed,
// so the tree stays empty.
class CUnavailableNamingBrowser : public CNamingBrowser {
public:
  void Initialize(ArgumentVector&, CMessageSink&) override {}
  NamingListing List(const NamingPath&, const NamingSink&,
                     const std::function<void(const NamingListing&)>& = {}) override {
    return {};
  }
};
