#pragma once

#include "NamingBrowser.h"
#include "ReportedFailures.h"

#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

// The listing of one naming context, written once over a thin client of the naming
// service. The client is the only part that touches the broker: it makes the remote calls
// and turns every exception it catches into a NamingError, so the algorithm here (batches,
// server checks, error texts, cleaning up after a failure) is the same for any broker.

// What the client throws when a remote call fails.
struct NamingError {
  NamingFailure failure = NamingFailure::OtherException;
  QString printed;  // the broker's printing of a system exception, or another's reason
  // Set by a server check when the naming service itself failed (resolving the binding),
  // not the object bound: the rest of the context cannot be listed either.
  bool ofContext = false;
  // The peer could not be reached or did not answer (refused, unreachable, a time-out).
  bool unreachable = false;
  // Of those, one that reached the peer and got no answer in time (a time-out, no response).
  bool noAnswer = false;
};

// The kind of a failure the client threw.
NamingFailureKind KindOf(const NamingError& error);

// What the client throws when the walk's bound passed while a call waited for its answer:
// the call is given up, which says nothing about the service.
struct NamingCut {};

struct NamingBindingInfo {
  std::vector<NameComponent> name;  // as bound; may be empty
  bool isContext = false;           // a naming-context binding, else an object binding
};

class CNamingBindingIterator {
public:
  virtual ~CNamingBindingIterator() = default;  // releases the reference, nothing remote
  // The next batch of at most `howMany` bindings; false (and an empty batch) at the end.
  virtual bool NextN(std::uint32_t howMany, std::vector<NamingBindingInfo>& batch) = 0;
  // Destroys the iterator in the service.
  virtual void Destroy() = 0;
  // The same for a listing cut short by the walk's bound or stop, which must not wait for
  // it: a client that can sends the destroy and leaves its answer.
  virtual void Release() { Destroy(); }
};

class CNamingContext {
public:
  virtual ~CNamingContext() = default;
  // Equal for two references to the same context (e.g. its object key and address).
  virtual std::string Identity() = 0;
  // Resolves a path of components below this context; null when the object found there
  // is not a naming context.
  virtual std::unique_ptr<CNamingContext> ResolveContext(const NamingPath& path) = 0;
  // The first batch of at most `howMany` bindings, and the iterator for the rest (null
  // when there is no rest).
  virtual void List(std::uint32_t howMany, std::vector<NamingBindingInfo>& batch,
                    std::unique_ptr<CNamingBindingIterator>& rest) = 0;
  // Resolves an object binding of this context and checks it as a server: asks it
  // whether it is a ZP_Server and, when it says so, narrows it. Throws when either call
  // fails (a stale binding), with `ofContext` set when it was the naming service that
  // failed.
  virtual void CheckServer(const std::vector<NameComponent>& name) = 0;
};

class CNamingClient {
public:
  virtual ~CNamingClient() = default;
  // Starts the broker once with the process's arguments and the broker id
  // "kor.varnex4"; reports its own failures in the error pane.
  virtual void Initialize(ArgumentVector& arguments, CMessageSink& sink) = 0;
  // The root context (the initial reference "NameService"); null when the broker is not
  // started, the reference is nil or it is not a naming context.
  virtual std::unique_ptr<CNamingContext> Root() = 0;
  // host:port the naming service reference of the last Root() leads to; empty when
  // unknown (no reference, or one without an internet address).
  virtual QString ServiceAddress() { return {}; }
  // A walk from `start` (at `startDepth`) begins: the client may send the calls the walk
  // is going to make ahead of it, at most `window` at a time, in the order the walk makes
  // them, and answer each call the walk then makes from what came back. A wait for such
  // an answer ends at `deadline` with NamingCut. Until EndWalk. By default nothing is sent
  // ahead: every call is made when it is asked for.
  virtual void BeginWalk(const NamingPath& start, int startDepth, int window,
                         std::chrono::steady_clock::time_point deadline) {
    (void)start, (void)startDepth, (void)window, (void)deadline;
  }
  virtual void EndWalk() {}
};

// The browser the program uses, over a naming client.
class CNamingServiceBrowser : public CNamingBrowser {
public:
  static constexpr std::uint32_t kBatchSize = 50;

  explicit CNamingServiceBrowser(std::unique_ptr<CNamingClient> client);
  void Initialize(ArgumentVector& arguments, CMessageSink& sink) override;
  NamingListing List(const NamingPath& path, CMessageSink& sink,
                     const std::function<void(const NamingListing& soFar)>& batch = {}) override;
  NamingListing ListWhile(const NamingPath& path, CMessageSink& sink, const std::function<bool()>& goOn,
                          const std::function<void(const NamingListing& soFar)>& batch = {}) override;
  void BeginWalk(const NamingPath& start, int startDepth, int window,
                 std::chrono::steady_clock::time_point deadline) override;
  void EndWalk() override;

private:
  using Step = CReportedFailures::Step;
  using FailurePlace = CReportedFailures::Place;
  void ReportListingFailure(const FailurePlace& place, NamingFailureKind kind, const QString& text,
                            CMessageSink& sink);
  void ReportDeadServer(const FailurePlace& place, const QString& text, CMessageSink& sink);
  // Says, once, how many dead bindings of the listing went unnamed.
  void ReportUnnamed(const NamingPath& path, const NamingListing& listing, CMessageSink& sink);

  std::unique_ptr<CNamingClient> m_client;
  bool m_initialized = false;
  CReportedFailures m_failures;
};
