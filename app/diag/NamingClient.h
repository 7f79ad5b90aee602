#pragma once

#include "NamingBrowser.h"
#include "corba/first_in_place.h"

#include <QString>

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

// The thin client of the naming service that the listings are written over. The client is
// the only part that touches the broker: it makes the remote calls and turns every
// exception it catches into a NamingError, so the listing (NamingServiceBrowser.h) and the
// loop its calls go out in (NamingCallLoop.h) are the same for any broker.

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
  // Reaching a context: the object bound there failed (its narrow), not the naming service.
  bool ofBinding = false;
};

// The kind of a failure the client threw.
NamingFailureKind KindOf(const NamingError& error);

// What the client throws when the walk's bound passed while a call waited for its answer:
// the call is given up, which says nothing about the service.
struct NamingCut {};

// A binding's name as listed: nearly always one component, which then takes no block of
// its own (a walk lists thousands).
using BindingName = CORBA::IT_FirstInPlace<NameComponent>;

struct NamingBindingInfo {
  BindingName name;      // as bound; may be empty
  bool isContext = false;  // a naming-context binding, else an object binding
};

// One remote call of the client (it may take several requests, one after the other). The
// browser keeps many out at once and takes each one's outcome when it has ended. Dropping
// a call that has not ended gives it up (see CNamingServiceBrowser on cancelling).
class CNamingCall {
public:
  virtual ~CNamingCall() = default;
  // Moves the call along (its next request goes out once the one before has answered);
  // true once it has ended, so that its outcome can be taken.
  virtual bool Advance() = 0;
  // The request it waits on now, as CNamingClient::Wait hands ended ones back.
  virtual const void* Awaiting() const { return nullptr; }
  // When that request went out, when the client knows (nothing: the caller reads its own
  // clock).
  virtual std::optional<std::chrono::steady_clock::time_point> AwaitingSince() const { return std::nullopt; }
  // Once that request has ended with an answer: when the answer came off the link, when
  // the client knows (nothing: the caller takes the time it was handed the answer). A
  // client that gathers answers before handing them on hands some over later than they
  // came.
  virtual std::optional<std::chrono::steady_clock::time_point> AwaitingAnsweredAt() const { return std::nullopt; }
  // Whether it ended for want of an answer in time (the link is slower than the calls out).
  virtual bool Unanswered() const { return false; }
};

template <class T> class CNamingCallOf : public CNamingCall {
public:
  // The outcome, once Advance said it ended: the result, or the NamingError the call threw.
  virtual T Take() = 0;
};

template <class T> using NamingCallPtr = std::unique_ptr<CNamingCallOf<T>>;

// A call whose outcome is known at once: `make` runs now, and what it returns or throws is
// the outcome. For clients that answer without waiting (a test's fake, a local failure).
template <class T, class Make> NamingCallPtr<T> NamingCallNow(Make&& make) {
  class Now final : public CNamingCallOf<T> {
  public:
    explicit Now(Make& make) {
      try {
        m_value.emplace(make());
      } catch (...) {
        m_error = std::current_exception();
      }
    }
    bool Advance() override { return true; }
    T Take() override {
      if (m_error)
        std::rethrow_exception(m_error);
      return std::move(*m_value);
    }

  private:
    std::optional<T> m_value;
    std::exception_ptr m_error;
  };
  return std::make_unique<Now>(make);
}

struct NamingBatch {
  std::vector<NamingBindingInfo> bindings;
  bool more = false;  // next_n: the service says there may be more
};

class CNamingBindingIterator {
public:
  virtual ~CNamingBindingIterator() = default;  // releases the reference, nothing remote
  // The next batch of at most `howMany` bindings; an empty batch at the end.
  virtual NamingCallPtr<NamingBatch> NextN(std::uint32_t howMany) = 0;
  // Destroys the iterator in the service.
  virtual NamingCallPtr<bool> Destroy() = 0;
  // The same for a listing cut short by the walk's bound or stop, which must not wait for
  // it: a client that can sends the destroy and leaves its answer.
  virtual void Release() {}
};

class CNamingContext;

// What list gives: the first batch, and the iterator for the rest (null when none).
struct NamingFirstBatch {
  std::vector<NamingBindingInfo> bindings;
  std::unique_ptr<CNamingBindingIterator> rest;
};

class CNamingContext {
public:
  virtual ~CNamingContext() = default;
  // Equal for two references to the same context; empty when it cannot be told.
  virtual CORBA::IT_ReferenceIdentity Identity() = 0;
  // Resolves a path of components below this context; null when the object found there
  // is not a naming context. A failure of the object found (its narrow's `_is_a`) is
  // thrown with `ofBinding` set.
  virtual NamingCallPtr<std::unique_ptr<CNamingContext>> ResolveContext(const NamingPath& path) = 0;
  // The first batch of at most `howMany` bindings, and the iterator for the rest.
  virtual NamingCallPtr<NamingFirstBatch> List(std::uint32_t howMany) = 0;
  // Resolves an object binding of this context and checks it as a server: asks it
  // whether it is a ZP_Server and, when it says so, narrows it. Throws when either call
  // fails (a stale binding), with `ofContext` set when it was the naming service that
  // failed.
  virtual NamingCallPtr<bool> CheckServer(std::span<const NameComponent> name) = 0;
};

class CNamingClient {
public:
  virtual ~CNamingClient() = default;
  // Starts the broker once with the process's arguments and the broker id
  // "kor.varnex4"; reports its own failures in the error pane.
  virtual void Initialize(ArgumentVector& arguments, CMessageSink& sink) = 0;
  // The root context (the initial reference "NameService"); null when the broker is not
  // started, the reference is nil or it is not a naming context.
  virtual NamingCallPtr<std::unique_ptr<CNamingContext>> Root() = 0;
  // The root context as its reference stands, without asking the service whether it is one
  // (as Root() does): a listing below the root resolves its path on it while Root()'s
  // question is out, one round trip sooner. Null when the client has none to give at once.
  virtual std::unique_ptr<CNamingContext> RootAsItStands() { return nullptr; }
  // Whether the broker started (Initialize reported it if not): without it, Root() is null
  // and nothing more is to be said.
  virtual bool Started() const { return true; }
  // Where the naming service reference of the last Root() leads; none when unknown (no
  // reference, or one without an internet address).
  virtual std::optional<CORBA::IT_ReferenceAddress> ServiceAddress() { return std::nullopt; }
  // Waits at most until `until` for requests of calls out to end, and adds those that did
  // to `ended` (as their Awaiting() named them). False when nothing ended: nothing was out,
  // or `until` passed. A client whose calls end at once never waits.
  virtual bool Wait(std::chrono::steady_clock::time_point until, std::vector<const void*>& ended) {
    (void)until, (void)ended;
    return false;
  }
  // While what it returns lives, the requests sent are held and leave together (one write
  // per connection); null when the client has no such thing.
  virtual std::shared_ptr<void> HoldSends() { return nullptr; }
  // CNamingBrowser::SetSteady: whether Wait may gather answers for a while once one came.
  virtual void SetSteady(bool steady) { (void)steady; }
  // CNamingBrowser::ProbeBinding, made with this client's calls, one after the other.
  virtual BindingProbe ProbeBinding(const NamingPath& path) {
    (void)path;
    return UnavailableBindingProbe();
  }
};
