#include "BrokerNaming.h"

#include "ExceptionText.h"
#include "NamingWalk.h"

#include "CosNaming.hh"
#include "corba/kept_blocks.h"
#include "corba/reason.h"
#include "ZP_Server.hh"
#include "call_failure.h"
#include "naming_requests.h"
#include "naming_timeout.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <deque>
#include <new>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <tuple>
#include <utility>

namespace {

// The minor code a destroyed broker raises BAD_INV_ORDER with.
constexpr CORBA::ULong kBrokerDestroyedMinor = 4;

QString Printed(const CORBA::Exception& e) {
  std::ostringstream text;
  text << e;
  return QString::fromStdString(text.str());
}

// Of the failures zpclient::IsUnreachable counts, one where the peer took the call and did not answer in time.
bool NoAnswer(const CORBA::SystemException& e) {
  return CORBA::TIMEOUT::_downcast(&e) || CORBA::NO_RESPONSE::_downcast(&e);
}

// Runs one step of a listing, turning whatever it throws into the failure the listing
// reports.
template <typename Step>
auto Remote(Step&& step) -> decltype(step()) {
  try {
    return step();
  } catch (const NamingError&) {
    throw;
  } catch (const NamingCut&) {
    throw;
  } catch (const CosNaming::NamingContext::NotFound&) {
    throw NamingError{NamingFailure::NotFound, {}};
  } catch (const CosNaming::NamingContext::CannotProceed&) {
    throw NamingError{NamingFailure::CannotProceed, {}};
  } catch (const CosNaming::NamingContext::InvalidName&) {
    throw NamingError{NamingFailure::InvalidName, {}};
  } catch (const CosNaming::NamingContext::AlreadyBound&) {
    throw NamingError{NamingFailure::AlreadyBound, {}};
  } catch (const CORBA::SystemException& e) {
    throw NamingError{NamingFailure::SystemException, Printed(e), false, zpclient::IsUnreachable(e), NoAnswer(e)};
  } catch (const CORBA::Exception& e) {
    // Such as no initial reference "NameService": the broker's reason says how to give one.
    throw NamingError{NamingFailure::OtherException, QString::fromStdString(CORBA::IT_reason_of(e))};
  } catch (...) {
    throw NamingError{NamingFailure::OtherException, {}};
  }
}

// Every reference the browser calls is bounded by the naming time-out, the one the
// runtime's binding has: a naming service or a bound object that accepts and never
// answers then costs one TIMEOUT, not a frozen window. References handed out by a call
// (a resolved object, an iterator) carry no bound of their own, so each gets it here.
CORBA::Object_ptr Bounded(CORBA::Object_ptr object) { return zpclient::WithNamingTimeout(object); }

// A listing's bindings, read into the walk's own.
using ListInto = zpclient::DeferredListInto<std::vector<NamingBindingInfo>>;
using NextNInto = zpclient::DeferredNextNInto<std::vector<NamingBindingInfo>>;

// The name exactly as its components are, so that an id holding "/" or "." names only
// that one binding.
CosNaming::Name ToName(const std::vector<NameComponent>& components) {
  CosNaming::Name name;
  name.length(static_cast<CORBA::ULong>(components.size()));
  for (CORBA::ULong i = 0; i < name.length(); ++i) {
    name[i].id = components[i].id.c_str();
    name[i].kind = components[i].kind.c_str();
  }
  return name;
}

// Whether narrowing the reference to the type asks the object: it does unless the
// reference already names that type. (The type id is the one the reference travels with;
// a reference that cannot say asks.)
bool NarrowAsks(CORBA::Object_ptr object, const char* typeId) {
  try {
    const char* carried = object->_it_get_type_id();
    return !carried || std::strcmp(carried, typeId) != 0;
  } catch (...) {
    return true;
  }
}

const char* ContextTypeId() { return CosNaming::NamingContextExt::_it_fw_type_id; }
const char* ServerTypeId() { return ZP_Server::_it_fw_type_id; }

CosNaming::NamingContextExt_ptr AsContext(CORBA::Object_ptr object) {
  return CosNaming::_it_objref_from_object(static_cast<CosNaming::NamingContextExt*>(nullptr), object);
}

// Iterator destroys sent after a cut, whose answers nobody waits for: kept until they end,
// at most kMost of them (past that the oldest is given up).
struct Leftovers {
  static constexpr std::size_t kMost = 64;
  std::deque<std::unique_ptr<zpclient::DeferredDestroy>> calls;
  void Sweep() {
    std::erase_if(calls, [](const auto& call) { return call->request().completed(); });
    while (calls.size() > kMost)
      calls.pop_front();
  }
};

// One call of the client over deferred requests: a chain of them, each sent when the one
// before it has answered. A step reads its request's outcome and either gives the call's
// result, throws its failure (mapped as for a call made on the spot), or sends the next
// request with Then.
template <class T> class CChainCall final : public CNamingCallOf<T> {
public:
  using Result = std::optional<T>;

  // Written out so that a value-initialising make (make_unique) leaves the places' rooms
  // as they are: a defaulted one has it zero the whole call first, a kilobyte a call, and
  // that zeroing was a sixth of a steady walk's writes to memory not in the cache.
  CChainCall() {}
  // Its steps point into it.
  CChainCall(const CChainCall&) = delete;
  CChainCall& operator=(const CChainCall&) = delete;

  // A walk makes and ends these by the thousand, a window's worth at a time.
  static void* operator new(std::size_t size) { return Kept::Take(size); }
  static void operator delete(void* call, std::size_t size) noexcept { Kept::Give(call, size); }

  // The request is made of `arguments` (references to them, for the length of the call).
  // (The request and what reads it are one object of their own type, built in the call's
  // own room: a walk makes thousands of these steps.)
  template <class D, class Next, class... Arguments> void Then(std::tuple<Arguments...> arguments, Next next) {
    using S = Step<D, Next>;
    static_assert(sizeof(S) <= sizeof(Place) && alignof(S) <= alignof(Place), "a step outgrew its place");
    // The step that sends this one is still running, in the other place. (A step sends at
    // most one: a second would find both places taken.)
    const int at = m_places[0].taken ? 1 : 0;
    if (m_places[at].taken)
      throw std::logic_error("a step of a naming call sent two requests");
    S* made = new (m_places[at].room) S(std::move(arguments), std::move(next));
    m_places[at].taken = true;
    StepPtr step(made, PlaceRelease{&m_places[at]});
    made->request.send_deferred();
    m_awaiting = &made->request.request();
    m_step = std::move(step);
  }

  // The call ends with what `make` threw (its first request could not go out).
  void Fail() {
    try {
      Remote([] { throw; });
    } catch (...) {
      End(std::current_exception());
    }
  }

  bool Advance() override {
    while (!m_ended) {
      if (!m_awaiting || !m_awaiting->completed())
        return false;
      // The ended request is kept until its step has read it; the step may send the next.
      const StepPtr step = std::move(m_step);
      m_awaiting = nullptr;
      try {
        Result value = Remote([&] { return step->Run(*this); });
        if (value) {
          m_value = std::move(value);
          m_ended = true;
        }
      } catch (const NamingError& error) {
        m_unanswered = error.noAnswer;
        End(std::current_exception());
      } catch (...) {
        End(std::current_exception());
      }
    }
    return true;
  }
  const void* Awaiting() const override { return m_awaiting; }
  std::optional<std::chrono::steady_clock::time_point> AwaitingSince() const override {
    if (!m_awaiting)
      return std::nullopt;
    return m_awaiting->sent_at();
  }
  std::optional<std::chrono::steady_clock::time_point> AwaitingAnsweredAt() const override {
    if (!m_awaiting)
      return std::nullopt;
    return m_awaiting->replied_at();
  }
  bool Unanswered() const override { return m_unanswered; }
  T Take() override {
    if (m_error)
      std::rethrow_exception(m_error);
    return std::move(*m_value);
  }

private:
  struct StepBase {
    virtual ~StepBase() = default;
    virtual Result Run(CChainCall& call) = 0;
  };
  template <class D, class Next> struct Step final : StepBase {
    template <class Arguments>
    Step(Arguments&& arguments, Next n)
        : request(std::make_from_tuple<D>(std::forward<Arguments>(arguments))), next(std::move(n)) {}
    Result Run(CChainCall& call) override { return next(call, request); }
    D request;
    Next next;
  };

  void End(std::exception_ptr error) {
    m_error = std::move(error);
    m_ended = true;
    m_step.reset();
    m_awaiting = nullptr;
  }

  // Two places for steps, taken in turn: a step sends the next while it still holds the
  // answer the next is made of, and is let go before the one after.
  struct alignas(std::max_align_t) Place {
    static constexpr std::size_t kRoom = 448;
    std::byte room[kRoom];
    bool taken = false;
  };
  struct PlaceRelease {
    Place* place = nullptr;
    void operator()(StepBase* step) const {
      step->~StepBase();
      place->taken = false;
    }
  };
  using StepPtr = std::unique_ptr<StepBase, PlaceRelease>;

  // As many as a steady walk has out at once (its batches of a thousand), about a
  // megabyte.
  using Kept = CORBA::IT_KeptBlocks<CChainCall, 1024>;

  Place m_places[2];
  StepPtr m_step;  // the request awaited, and what reads it
  const CORBA::IT_DeferredRequest* m_awaiting = nullptr;
  Result m_value;
  std::exception_ptr m_error;
  bool m_ended = false;
  bool m_unanswered = false;
};

// A call whose first request `start` sends on the chain.
template <class T, class Start> NamingCallPtr<T> Chain(Start start) {
  auto call = std::make_unique<CChainCall<T>>();
  try {
    start(*call);
  } catch (...) {
    call->Fail();
  }
  return call;
}

// Reads a failure of the request as the call on the spot would throw it, marked by `mark`.
template <class D, class Mark> void Response(D& request, Mark mark) {
  try {
    Remote([&] { request.get_response(); });
  } catch (NamingError& error) {
    mark(error);
    throw;
  }
}

class CBrokerBindingIterator : public CNamingBindingIterator {
public:
  CBrokerBindingIterator(CosNaming::BindingIterator_ptr iterator, std::shared_ptr<Leftovers> left)
      : m_iterator(iterator), m_left(std::move(left)) {}

  NamingCallPtr<NamingBatch> NextN(std::uint32_t howMany) override {
    using Call = CChainCall<NamingBatch>;
    return Chain<NamingBatch>([&](Call& call) {
      call.Then<NextNInto>(std::forward_as_tuple(m_iterator.in(), CORBA::ULong(howMany)),
                           [](Call&, NextNInto& next) -> Call::Result {
                             next.get_response();
                             NamingBatch batch;
                             batch.bindings = std::move(next.result<1>().list);
                             batch.more = next.result<0>();
                             return batch;
                           });
    });
  }

  NamingCallPtr<bool> Destroy() override {
    using Call = CChainCall<bool>;
    return Chain<bool>([&](Call& call) {
      call.Then<zpclient::DeferredDestroy>(std::forward_as_tuple(m_iterator.in()),
                                           [](Call&, zpclient::DeferredDestroy& destroy) -> Call::Result {
                                             destroy.get_response();
                                             return true;
                                           });
    });
  }

  void Release() override {
    // The walk was cut: its bound or its stop is not to wait for the service.
    try {
      auto destroy = std::make_unique<zpclient::DeferredDestroy>(m_iterator.in());
      destroy->send_deferred();
      m_left->calls.push_back(std::move(destroy));
      m_left->Sweep();
    } catch (...) {
    }
  }

private:
  CosNaming::BindingIterator_var m_iterator;
  std::shared_ptr<Leftovers> m_left;
};

class CBrokerNamingContext : public CNamingContext {
public:
  CBrokerNamingContext(CosNaming::NamingContextExt_ptr context, NamingPath path, std::shared_ptr<Leftovers> left)
      : m_context(context), m_path(std::move(path)), m_left(std::move(left)) {}

  CORBA::IT_ReferenceIdentity Identity() override { return CORBA::IT_reference_identity(m_context.in()); }

  NamingCallPtr<std::unique_ptr<CNamingContext>> ResolveContext(const NamingPath& path) override {
    using T = std::unique_ptr<CNamingContext>;
    using Call = CChainCall<T>;
    NamingPath full = m_path;
    full.insert(full.end(), path.begin(), path.end());
    auto left = m_left;
    return Chain<T>([&](Call& call) {
      call.Then<zpclient::DeferredResolveName>(
          std::forward_as_tuple(m_context.in(), path),
          [full, left](Call& call, zpclient::DeferredResolveName& resolve) -> Call::Result {
            resolve.get_response();
            if (CORBA::is_nil(resolve.result<0>().in()))
              return T{};
            const CORBA::Object_var object = Bounded(resolve.result<0>().in());
            const auto reached = [full, left, object]() -> T {
              return std::make_unique<CBrokerNamingContext>(AsContext(object.in()), full, left);
            };
            if (!NarrowAsks(object.in(), ContextTypeId()))
              return reached();
            // Narrowing asks the object whether it is an extended naming context: what
            // answers (or does not) is the object bound there, not the naming service.
            call.Then<zpclient::DeferredIsA>(
                std::forward_as_tuple(object.in(), ContextTypeId()),
                [reached](Call&, zpclient::DeferredIsA& isA) -> Call::Result {
                  Response(isA, [](NamingError& error) { error.ofBinding = true; });
                  if (!isA.result<0>())
                    return T{};
                  return reached();
                });
            return std::nullopt;
          });
    });
  }

  NamingCallPtr<NamingFirstBatch> List(std::uint32_t howMany) override {
    using Call = CChainCall<NamingFirstBatch>;
    auto left = m_left;
    return Chain<NamingFirstBatch>([&](Call& call) {
      call.Then<ListInto>(
          std::forward_as_tuple(m_context.in(), CORBA::ULong(howMany)),
          [left](Call&, ListInto& list) -> Call::Result {
            list.get_response();
            NamingFirstBatch first;
            first.bindings = std::move(list.result<0>().list);
            if (!CORBA::is_nil(list.result<1>().in())) {
              // The operation says what the reference is, so it is typed without asking the
              // service.
              CORBA::Object_var bounded = Bounded(list.result<1>().in());
              first.rest = std::make_unique<CBrokerBindingIterator>(
                  CosNaming::_it_objref_from_object(static_cast<CosNaming::BindingIterator*>(nullptr), bounded.in()),
                  left);
            }
            return first;
          });
    });
  }

  NamingCallPtr<bool> CheckServer(std::span<const NameComponent> name) override {
    using Call = CChainCall<bool>;
    return Chain<bool>([&](Call& call) {
      call.Then<zpclient::DeferredResolveName>(
          std::forward_as_tuple(m_context.in(), name),
          [](Call& call, zpclient::DeferredResolveName& resolve) -> Call::Result {
            // The naming service failing here fails the rest of the context too; its answer
            // that the binding is gone is about this binding alone.
            Response(resolve,
                     [](NamingError& error) { error.ofContext = error.failure == NamingFailure::SystemException; });
            if (CORBA::is_nil(resolve.result<0>().in()))
              return true;
            const CORBA::Object_var object = Bounded(resolve.result<0>().in());
            // Asks the object itself whether it is a server: the broker would otherwise
            // answer from the type id in the reference, and a binding to a dead server
            // would pass.
            call.Then<zpclient::DeferredIsA>(
                std::forward_as_tuple(object.in(), ServerTypeId()),
                [object](Call& call, zpclient::DeferredIsA& isA) -> Call::Result {
                  isA.get_response();
                  if (!isA.result<0>() || !NarrowAsks(object.in(), ServerTypeId()))
                    return true;
                  // The narrow asks again when the reference names another type.
                  call.Then<zpclient::DeferredIsA>(
                      std::forward_as_tuple(object.in(), ServerTypeId()),
                      [object](Call&, zpclient::DeferredIsA& narrow) -> Call::Result {
                        narrow.get_response();
                        return true;
                      });
                  return std::nullopt;
                });
            return std::nullopt;
          });
    });
  }

private:
  CosNaming::NamingContextExt_var m_context;
  NamingPath m_path;  // from the root
  std::shared_ptr<Leftovers> m_left;
};

}  // namespace

struct CBrokerNamingClient::State {
  CORBA::ORB_var orb;
  // Where the naming service reference last led.
  std::optional<CORBA::IT_ReferenceAddress> address;
  // The same, read from the reference whose octets `addressOf` holds: a walk asks for the
  // reference with every listing, and it changes only when the text that names it leads
  // elsewhere.
  std::optional<CORBA::IT_ReferenceAddress> referenceAddress;
  std::vector<CORBA::Octet> addressOf;
  // The command line as it was first handed over, for starting the broker again.
  std::vector<std::string> words;
  int starts = 0;
  std::shared_ptr<Leftovers> left = std::make_shared<Leftovers>();

  // Starts the broker over these arguments (it takes its own options out of them).
  void Start(int& count, char** items) {
    orb = CORBA::ORB_init(count, items, kOrbId);
    orb->it_keep_references(CBrokerNamingClient::kKeptReferences);
    ++starts;
  }

  void StartAgain() {
    ArgumentVector arguments;
    for (const std::string& word : words)
      arguments.Add(word.c_str());
    int count = arguments.GetCount();
    Start(count, arguments.GetItems());
  }

  std::optional<CORBA::IT_ReferenceAddress> AddressOf(CORBA::Object_ptr service) {
    try {
      CORBA::IT_OutStream octets;
      service->_it_marshal(octets);
      if (!std::equal(octets.data(), octets.data() + octets.size(), addressOf.begin(), addressOf.end())) {
        referenceAddress = ReadAddress(service);
        addressOf.assign(octets.data(), octets.data() + octets.size());
      }
      return referenceAddress;
    } catch (...) {
      return ReadAddress(service);
    }
  }

  // (A profile without a host names no place to look.)
  static std::optional<CORBA::IT_ReferenceAddress> ReadAddress(CORBA::Object_ptr service) {
    std::optional<CORBA::IT_ReferenceAddress> address = CORBA::IT_reference_identity(service).address;
    if (address && address->host.empty())
      address.reset();
    return address;
  }

  CORBA::Object_ptr NameService() {
    try {
      return orb->resolve_initial_references("NameService");
    } catch (const CORBA::BAD_INV_ORDER& e) {
      if (e.minor() != kBrokerDestroyedMinor)
        throw;
    }
    StartAgain();
    return orb->resolve_initial_references("NameService");
  }
};

CBrokerNamingClient::CBrokerNamingClient() : m_state(std::make_unique<State>()) {}
CBrokerNamingClient::~CBrokerNamingClient() = default;

int CBrokerNamingClient::BrokerStarts() const { return m_state->starts; }

void CBrokerNamingClient::Initialize(ArgumentVector& arguments, CMessageSink& sink) {
  State& state = *m_state;
  if (!CORBA::is_nil(state.orb))
    return;
  const QString where = QStringLiteral("InitializeOrbix()");
  try {
    state.words.clear();
    char** items = arguments.GetItems();
    for (int i = 0; items && i < arguments.GetCount(); ++i)
      state.words.emplace_back(items[i] ? items[i] : "");
    int count = arguments.GetCount();
    state.Start(count, items);
  } catch (const CORBA::SystemException& e) {
    sink.AppendError(FormatSystemExceptionText(where, Printed(e)));
  } catch (...) {
    sink.AppendError(FormatExceptionText(where));
  }
  // The naming time-out bounds every listing from the first; a setting it cannot use is
  // said here, at the start, rather than on the runtime's stream, which belongs to the
  // server thread.
  const std::string note = zpclient::TakeNamingTimeoutNote();
  if (!note.empty())
    sink.AppendError(QString::fromStdString(note));
}

NamingCallPtr<std::unique_ptr<CNamingContext>> CBrokerNamingClient::Root() {
  using T = std::unique_ptr<CNamingContext>;
  using Call = CChainCall<T>;
  State& state = *m_state;
  if (CORBA::is_nil(state.orb))
    return NamingCallNow<T>([] { return T{}; });
  CORBA::Object_var object;
  try {
    Remote([&] {
      state.address.reset();
      CORBA::Object_var service = state.NameService();
      if (CORBA::is_nil(service))
        return;
      state.address = state.AddressOf(service.in());
      object = Bounded(service.in());
    });
  } catch (const NamingError& error) {
    return NamingCallNow<T>([error]() -> T { throw error; });
  }
  if (CORBA::is_nil(object.in()))
    return NamingCallNow<T>([] { return T{}; });
  auto left = state.left;
  const auto reached = [object, left]() -> T {
    return std::make_unique<CBrokerNamingContext>(AsContext(object.in()), NamingPath{}, left);
  };
  // Narrowing asks the service whether it is an extended naming context, unless its
  // reference says so.
  if (!NarrowAsks(object.in(), ContextTypeId()))
    return NamingCallNow<T>(reached);
  return Chain<T>([&](Call& call) {
    call.Then<zpclient::DeferredIsA>(std::forward_as_tuple(object.in(), ContextTypeId()),
                                     [reached](Call&, zpclient::DeferredIsA& isA) -> Call::Result {
                                       isA.get_response();
                                       if (!isA.result<0>())
                                         return T{};
                                       return reached();
                                     });
  });
}

std::unique_ptr<CNamingContext> CBrokerNamingClient::RootAsItStands() {
  State& state = *m_state;
  if (CORBA::is_nil(state.orb))
    return nullptr;
  try {
    CORBA::Object_var service = state.NameService();
    if (CORBA::is_nil(service))
      return nullptr;
    CORBA::Object_var object = Bounded(service.in());
    return std::make_unique<CBrokerNamingContext>(AsContext(object.in()), NamingPath{}, state.left);
  } catch (...) {
    // Root() says what is wrong.
    return nullptr;
  }
}

bool CBrokerNamingClient::Wait(std::chrono::steady_clock::time_point until, std::vector<const void*>& ended) {
  State& state = *m_state;
  if (CORBA::is_nil(state.orb))
    return false;
  state.orb->it_set_reply_gathering(m_steady ? kGatherPause : std::chrono::milliseconds(0), kGatherWhenOut);
  CORBA::IT_DeferredRequest* first = state.orb->get_next_response(until);
  if (!first)
    return false;
  ended.push_back(first);
  // The others that have ended by now: a bound already past takes those queued without a
  // wait, and pumps once when none are left.
  const auto now = std::chrono::steady_clock::now();
  while (CORBA::IT_DeferredRequest* next = state.orb->get_next_response(now))
    ended.push_back(next);
  state.left->Sweep();
  return true;
}

std::shared_ptr<void> CBrokerNamingClient::HoldSends() {
  State& state = *m_state;
  if (CORBA::is_nil(state.orb))
    return nullptr;
  return std::make_shared<CORBA::IT_HeldSends>(state.orb.in());
}

BindingProbe CBrokerNamingClient::ProbeBinding(const NamingPath& path) {
  BindingProbe probe;
  State& state = *m_state;
  if (CORBA::is_nil(state.orb) || path.empty()) {
    probe.resolveFailure = UnavailableBindingProbe().resolveFailure;
    return probe;
  }
  CORBA::Object_var object;
  try {
    Remote([&] {
      CORBA::Object_var service = state.NameService();
      if (CORBA::is_nil(service))
        throw NamingError{NamingFailure::OtherException, QStringLiteral("The broker has no naming service reference.")};
      CORBA::Object_var bounded = Bounded(service.in());
      CosNaming::NamingContextExt_var root = AsContext(bounded.in());
      object = root->resolve(ToName(path));
    });
  } catch (const NamingError& error) {
    // The listing's wording of an exception names the listing; here it is the look-up's.
    const bool exception =
        error.failure == NamingFailure::SystemException || error.failure == NamingFailure::OtherException;
    probe.resolveFailure = !exception ? NamingFailureText(error.failure)
                           : error.printed.isEmpty() ? QStringLiteral("An exception without a reason.")
                                                     : error.printed;
    return probe;
  }
  if (CORBA::is_nil(object)) {
    probe.resolveFailure = QStringLiteral("The naming service holds a nil reference for it.");
    return probe;
  }
  probe.resolved = true;
  probe.reference = CORBA::IT_reference_facts(object.in());
  // Asked of the object itself, under the same bound as every naming call, so that a
  // server that accepts and never answers costs one time-out.
  const auto start = std::chrono::steady_clock::now();
  try {
    CORBA::Object_var bounded = Bounded(object.in());
    probe.exists = !bounded->_non_existent();
    probe.roundTrip = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    probe.answered = true;
  } catch (const CORBA::SystemException& e) {
    probe.failure = Printed(e);
  } catch (const CORBA::Exception& e) {
    probe.failure = QString::fromStdString(CORBA::IT_reason_of(e));
  }
  return probe;
}

std::optional<CORBA::IT_ReferenceAddress> CBrokerNamingClient::ServiceAddress() { return m_state->address; }

bool CBrokerNamingClient::Started() const { return !CORBA::is_nil(m_state->orb); }

std::unique_ptr<CNamingBrowser> MakeBrokerNamingBrowser() {
  return std::make_unique<CNamingServiceBrowser>(std::make_unique<CBrokerNamingClient>());
}
