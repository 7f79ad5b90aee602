#include "BrokerNaming.h"

#include "ExceptionText.h"
#include "NamingWalk.h"

#include "CosNaming.hh"
#include "corba/reason.h"
#include "ZP_Server.hh"
#include "naming_requests.h"
#include "naming_timeout.h"

#include <cstdio>
#include <deque>
#include <optional>
#include <set>
#include <sstream>
#include <utility>

namespace {

// The minor code a destroyed broker raises BAD_INV_ORDER with.
constexpr CORBA::ULong kBrokerDestroyedMinor = 4;

QString Printed(const CORBA::Exception& e) {
  std::ostringstream text;
  text << e;
  return QString::fromStdString(text.str());
}

// Whether the exception says the peer could not be reached or did not answer: refused,
// unreachable, closed on us, silent past the time-out. A stop of the caller says nothing
// of the peer.
bool Unreachable(const CORBA::SystemException& e) {
  if (CORBA::NO_RESPONSE::_downcast(&e))
    return e.minor() != CORBA::IT_MINOR_INTERRUPTED;
  return CORBA::TRANSIENT::_downcast(&e) || CORBA::COMM_FAILURE::_downcast(&e) || CORBA::TIMEOUT::_downcast(&e);
}

// Of the failures above, one where the peer took the call and did not answer in time.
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
    throw NamingError{NamingFailure::SystemException, Printed(e), false, Unreachable(e), NoAnswer(e)};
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

void FromBindings(const CosNaming::BindingList& list, std::vector<NamingBindingInfo>& batch) {
  batch.clear();
  batch.reserve(list.length());
  for (CORBA::ULong i = 0; i < list.length(); ++i) {
    const CosNaming::Binding& binding = list[i];
    NamingBindingInfo info;
    info.isContext = binding.binding_type == CosNaming::ncontext;
    for (CORBA::ULong c = 0; c < binding.binding_name.length(); ++c)
      info.name.push_back({binding.binding_name[c].id.in(), binding.binding_name[c].kind.in()});
    batch.push_back(std::move(info));
  }
}

void FromBindings(const CosNaming::BindingList_var& list, std::vector<NamingBindingInfo>& batch) {
  batch.clear();
  if (list)
    FromBindings(*list, batch);
}

std::string Hex(const CORBA::Octet* data, std::size_t size) {
  std::string text;
  text.reserve(size * 2);
  char pair[3];
  for (std::size_t i = 0; i < size; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", data[i]);
    text += pair;
  }
  return text;
}

// What a reference's first internet profile says: where the object is and its key.
struct InternetProfile {
  std::string host;
  CORBA::UShort port = 0;
  std::vector<CORBA::Octet> key;
};

// Reads the reference as it would travel. Returns the first internet profile when there
// is one; `others` collects the profiles before it, each as its tag and bytes. Throws
// when the reference cannot be read.
std::optional<InternetProfile> ReadProfiles(CORBA::Object_ptr object, std::string& others) {
  CORBA::IT_OutStream out;
  object->_it_marshal(out);
  CORBA::IT_InStream in(out.data(), out.size(), CORBA::IT_native_little_endian);
  CORBA::String_var typeId = in.read_string();
  const CORBA::ULong profiles = in.read_ulong();
  for (CORBA::ULong p = 0; p < profiles; ++p) {
    const CORBA::ULong tag = in.read_ulong();
    const CORBA::ULong length = in.read_ulong();
    in.check_sequence_length(length, 1);
    std::vector<CORBA::Octet> body(length);
    in.read_octet_array(body.data(), length);
    if (tag == 0 && length > 0) {  // internet profile
      CORBA::IT_InStream profile(body.data(), body.size(), (body[0] & 1) != 0);
      profile.read_octet();  // byte order
      profile.read_octet();  // version
      profile.read_octet();
      InternetProfile found;
      CORBA::String_var host = profile.read_string();
      found.host = host.in();
      found.port = profile.read_ushort();
      const CORBA::ULong keyLength = profile.read_ulong();
      profile.check_sequence_length(keyLength, 1);
      found.key.resize(keyLength);
      profile.read_octet_array(found.key.data(), keyLength);
      return found;
    }
    others += std::to_string(tag) + ":" + Hex(body.data(), body.size()) + ";";
  }
  return std::nullopt;
}

// Where a reference leads: the address and object key of its internet profile, or all
// its profiles when it has none. The type id is left out: the reference the service was
// reached by (a corbaloc address) carries none, the same context handed out by the
// service does. Empty when the reference cannot be read.
std::string ObjectIdentity(CORBA::Object_ptr object) {
  try {
    std::string others;
    const std::optional<InternetProfile> profile = ReadProfiles(object, others);
    if (!profile)
      return others;
    return profile->host + ":" + std::to_string(profile->port) + "/" + Hex(profile->key.data(), profile->key.size());
  } catch (...) {
    return {};
  }
}

// host:port of the reference's first internet profile ([host]:port for an IPv6 address);
// empty when it has none or cannot be read.
QString ObjectAddress(CORBA::Object_ptr object) {
  try {
    std::string others;
    const std::optional<InternetProfile> profile = ReadProfiles(object, others);
    if (!profile || profile->host.empty())
      return {};
    const QString host = QString::fromStdString(profile->host);
    return (host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']') : host) +
           QLatin1Char(':') + QString::number(profile->port);
  } catch (...) {
    return {};
  }
}

// Asks the object itself whether it is of the type: the broker would otherwise answer
// from the type id in the reference, and a binding to a dead server would pass.
bool AskIsA(CORBA::Object_ptr object, const char* typeId) {
  struct IsA final : CORBA::IT_InvokeBody {
    const char* id = nullptr;
    bool result = false;
    void write_request(CORBA::IT_OutStream& out) override { out.write_string(id); }
    void read_reply(CORBA::IT_InStream& in) override { result = in.read_boolean(); }
  } body;
  body.id = typeId;
  object->_it_invoke("_is_a", true, body);
  return body.result;
}

// The type id a reference carries; empty when it cannot be read.
std::string TypeIdOf(CORBA::Object_ptr object) {
  try {
    CORBA::IT_OutStream out;
    object->_it_marshal(out);
    CORBA::IT_InStream in(out.data(), out.size(), CORBA::IT_native_little_endian);
    CORBA::String_var typeId = in.read_string();
    return typeId.in();
  } catch (...) {
    return {};
  }
}

// Whether narrowing the reference to the type asks the object: it does unless the
// reference already names that type.
bool NarrowAsks(CORBA::Object_ptr object, const char* typeId) { return TypeIdOf(object) != typeId; }

const char* ContextTypeId() { return CosNaming::NamingContextExt::_it_fw_type_id; }
const char* ServerTypeId() { return ZP_Server::_it_fw_type_id; }

CosNaming::NamingContextExt_ptr AsContext(CORBA::Object_ptr object) {
  return CosNaming::_it_objref_from_object(static_cast<CosNaming::NamingContextExt*>(nullptr), object);
}

template <class Call> bool Ended(const std::unique_ptr<Call>& call) {
  return call && call->request().completed();
}

// Whether a call that has ended succeeded; asking does not take its outcome away.
template <class Call> bool Succeeded(const std::unique_ptr<Call>& call) {
  try {
    call->get_response();
    return true;
  } catch (...) {
    return false;
  }
}

// Sends the call; it is kept only once it went out.
template <class Call, class... A> void Send(std::unique_ptr<Call>& slot, A&&... in) {
  auto call = std::make_unique<Call>(std::forward<A>(in)...);
  call->send_deferred();
  slot = std::move(call);
}

// The calls of one walk, sent ahead of it (CNamingClient::BeginWalk).
//
// It follows the walk's own order over the answers that have come: each context is reached
// (the root's narrow, the path resolved on the root, the narrow of what that gave), listed,
// each of its batches' object bindings checked (resolved on the context, asked whether it
// is a server, narrowed when its reference names another type), the next batch asked for
// and the iterator destroyed at the end; then its contexts, depth first, under WalkNaming's
// depth limit and its rule for contexts met again. A step is sent as soon as what it needs
// has come and fewer than `window` steps are out; the walk's calls then take the steps in
// that same order and read their answers with the same exception mapping as a call made on
// the spot. When the walk asks for a call that is not the next one sent (a failure made it
// skip part of a context), what was sent ahead and not taken is given up, and the rest of
// the walk makes each call when it needs it.
class CWalkAhead {
public:
  enum class Kind { Reach, List, NextN, Destroy, Check };

  // One context of the walk, as far as its answers have come.
  struct Frame {
    enum class Phase { Reach, WaitReach, WaitBatch, Bindings, Children };
    NamingPath path;
    int depth = 0;
    Phase phase = Phase::Reach;
    bool reachDone = false;
    bool reached = false;
    CORBA::Object_var context;
    std::string identity;
    bool shownEmpty = false;
    bool batchReady = false;
    bool batchOk = false;
    bool firstBatch = true;
    CORBA::Object_var iterator;
    std::vector<NamingBindingInfo> batch;
    std::size_t nextBinding = 0;
    int nextNs = 0;
    std::vector<NameComponent> children;
    std::size_t nextChild = 0;
  };

  struct Step {
    Kind kind = Kind::Reach;
    std::shared_ptr<Frame> frame;
    std::vector<NameComponent> binding;  // Check
    int batch = 0;                       // NextN: which of the context's next_n calls
    bool finished = false;
    bool resolveSeen = false;  // the resolve ended and what follows it was sent
    bool isASeen = false;      // the same for the is_a
    std::unique_ptr<zpclient::DeferredIsA> rootIsA;  // Reach: the root's narrow, when it asks
    std::unique_ptr<zpclient::DeferredResolve> resolve;  // Reach: the path on the root; Check: the binding
    CORBA::Object_var object;                     // what resolve gave, bounded
    std::unique_ptr<zpclient::DeferredIsA> isA;     // Reach: the context's narrow; Check: the server check
    std::unique_ptr<zpclient::DeferredIsA> narrow;  // Check: the server's narrow, when it asks
    std::unique_ptr<zpclient::DeferredList> list;
    std::unique_ptr<zpclient::DeferredNextN> nextN;
    std::unique_ptr<zpclient::DeferredDestroy> destroy;
  };

  CWalkAhead(CORBA::ORB_ptr orb, CORBA::Object_ptr root, const NamingPath& start, int startDepth, int window,
             std::chrono::steady_clock::time_point deadline)
      : m_orb(CORBA::ORB::_duplicate(orb)), m_root(CORBA::Object::_duplicate(root)),
        m_rootAsks(NarrowAsks(root, ContextTypeId())), m_window(static_cast<std::size_t>(window)),
        m_deadline(deadline) {
    auto frame = std::make_shared<Frame>();
    frame->path = start;
    frame->depth = startDepth;
    m_stack.push_back(std::move(frame));
  }

  bool Active() const { return m_active; }
  int Taken() const { return m_takenCount; }

  // The step the walk's next call is, taken out of those sent; null when it was not sent
  // ahead (from then on nothing more is).
  std::shared_ptr<Step> Take(Kind kind, const NamingPath& path, const std::vector<NameComponent>* binding = nullptr,
                             int batch = 0) {
    if (!m_active)
      return nullptr;
    Advance();
    for (auto it = m_steps.begin(); m_active && it != m_steps.end(); ++it) {
      Step& step = **it;
      if (step.kind != kind)
        continue;
      if (kind != Kind::Reach && step.frame->path != path)
        continue;
      if (kind == Kind::Check && (!binding || step.binding != *binding))
        continue;
      if (kind == Kind::NextN && step.batch != batch)
        continue;
      std::shared_ptr<Step> taken = std::move(*it);
      m_steps.erase(m_steps.begin(), it + 1);  // those before it were skipped by the walk
      m_taken.push_back(taken);
      ++m_takenCount;
      Advance();
      return taken;
    }
    Abandon();
    return nullptr;
  }

  // Pumps the broker until `ready` says so, moving every step along; a wait past the
  // walk's bound ends with NamingCut. Returns early only when nothing is outstanding.
  template <class Ready> void Await(Ready ready) {
    for (;;) {
      Advance();
      if (ready())
        return;
      if (std::chrono::steady_clock::now() >= m_deadline)
        throw NamingCut{};
      if (!m_orb->get_next_response(m_deadline)) {
        if (std::chrono::steady_clock::now() >= m_deadline)
          throw NamingCut{};
        Advance();
        return;
      }
    }
  }

  // Sends nothing more ahead; what was sent and not taken is left to end on its own (see
  // Outstanding), and its answers are not used.
  void Abandon() {
    m_active = false;
    for (auto& step : m_steps)
      m_left.push_back(std::move(step));
    m_steps.clear();
    m_stack.clear();
    std::erase_if(m_left, [](const std::shared_ptr<Step>& step) { return step->finished || Done(*step); });
  }

  // Sends a destroy of the iterator whose answer nobody waits for; it is kept with the
  // calls left (below) until it ends.
  void SendAndLeave(CORBA::Object_ptr iterator) {
    auto step = std::make_shared<Step>();
    step->kind = Kind::Destroy;
    Send(step->destroy, iterator);
    m_left.push_back(std::move(step));
  }

  // Calls of an abandoned walk still waiting for their answers. They are not cancelled:
  // a cancel that crosses its answer on the way unsettles some services' connections.
  // Each ends by its own time-out at the latest; the broker's pumps move them along.
  std::size_t Outstanding() {
    std::erase_if(m_left, [](const std::shared_ptr<Step>& step) { return Done(*step); });
    return m_left.size();
  }

private:
  static bool Done(const Step& step) {
    const auto out = [](const auto& call) { return call && !Ended(call); };
    return !(out(step.rootIsA) || out(step.resolve) || out(step.isA) || out(step.narrow) || out(step.list) ||
             out(step.nextN) || out(step.destroy));
  }

  std::size_t Out() {
    std::erase_if(m_taken, [](const std::weak_ptr<Step>& step) { return step.expired(); });
    return m_steps.size() + m_taken.size();
  }

  void Advance() {
    // The steps sent below leave together, one write per connection: a burst of answers
    // is followed by one burst of requests, not by a write and a wake-up of the peer each.
    CORBA::IT_HeldSends held(m_orb.in());
    bool failed = false;
    const auto move = [&](Step& step) {
      try {
        AdvanceStep(step);
      } catch (...) {
        failed = true;
      }
    };
    for (const auto& step : m_steps)
      move(*step);
    for (const auto& weak : m_taken)
      if (auto step = weak.lock())
        move(*step);
    if (failed) {
      Abandon();
      return;
    }
    try {
      Generate();
    } catch (...) {
      Abandon();
    }
  }

  void AdvanceStep(Step& step) {
    if (step.finished)
      return;
    if (step.resolve && !step.resolveSeen && Ended(step.resolve)) {
      step.resolveSeen = true;
      if (Succeeded(step.resolve) && !CORBA::is_nil(step.resolve->result<0>().in())) {
        step.object = Bounded(step.resolve->result<0>().in());
        if (step.kind == Kind::Check)
          Send(step.isA, step.object.in(), ServerTypeId());
        else if (NarrowAsks(step.object.in(), ContextTypeId()))
          Send(step.isA, step.object.in(), ContextTypeId());
      }
    }
    if (step.isA && !step.isASeen && Ended(step.isA)) {
      step.isASeen = true;
      if (step.kind == Kind::Check && Succeeded(step.isA) && step.isA->result<0>() &&
          NarrowAsks(step.object.in(), ServerTypeId()))
        Send(step.narrow, step.object.in(), ServerTypeId());
    }
    const auto out = [](const auto& call) { return call && !Ended(call); };
    if (out(step.rootIsA) || out(step.resolve) || out(step.isA) || out(step.narrow) || out(step.list) ||
        out(step.nextN) || out(step.destroy))
      return;
    step.finished = true;
    Frame& frame = *step.frame;
    switch (step.kind) {
    case Kind::Reach: {
      bool reached = !step.rootIsA || (Succeeded(step.rootIsA) && step.rootIsA->result<0>());
      CORBA::Object_var context;
      if (frame.path.empty()) {
        context = CORBA::Object::_duplicate(m_root.in());
      } else {
        reached = reached && Succeeded(step.resolve) && !CORBA::is_nil(step.object.in()) &&
                  (!step.isA || (Succeeded(step.isA) && step.isA->result<0>()));
        context = CORBA::Object::_duplicate(step.object.in());
      }
      frame.reached = reached;
      if (reached) {
        CosNaming::NamingContextExt_var typed = AsContext(context.in());
        frame.identity = ObjectIdentity(typed.in());
        frame.context = context._retn();
      }
      frame.reachDone = true;
      break;
    }
    case Kind::List:
      frame.batchOk = Succeeded(step.list);
      if (frame.batchOk) {
        FromBindings(step.list->result<0>(), frame.batch);
        if (!CORBA::is_nil(step.list->result<1>().in()))
          frame.iterator = Bounded(step.list->result<1>().in());
      }
      frame.batchReady = true;
      break;
    case Kind::NextN:
      frame.batchOk = Succeeded(step.nextN);
      if (frame.batchOk)
        FromBindings(step.nextN->result<1>(), frame.batch);
      frame.batchReady = true;
      break;
    case Kind::Destroy:
    case Kind::Check:
      break;
    }
  }

  std::shared_ptr<Step> NewStep(Kind kind, const std::shared_ptr<Frame>& frame) {
    auto step = std::make_shared<Step>();
    step->kind = kind;
    step->frame = frame;
    return step;
  }

  // Sends the walk's next steps while there is room and what they need has come.
  void Generate() {
    const std::uint32_t batchSize = CNamingServiceBrowser::kBatchSize;
    while (m_active && !m_stack.empty()) {
      const std::shared_ptr<Frame> top = m_stack.back();
      Frame& frame = *top;
      switch (frame.phase) {
      case Frame::Phase::Reach: {
        if (Out() >= m_window)
          return;
        auto step = NewStep(Kind::Reach, top);
        if (m_rootAsks)
          Send(step->rootIsA, m_root.in(), ContextTypeId());
        if (!frame.path.empty())
          Send(step->resolve, m_root.in(), ToName(frame.path));
        m_steps.push_back(std::move(step));
        frame.phase = Frame::Phase::WaitReach;
        break;
      }
      case Frame::Phase::WaitReach: {
        if (!frame.reachDone)
          return;
        if (!frame.reached) {
          m_stack.pop_back();
          break;
        }
        if (Out() >= m_window)
          return;
        frame.shownEmpty =
            frame.depth >= kMaxNamingDepth || (!frame.identity.empty() && m_walked.count(frame.identity) != 0);
        if (!frame.shownEmpty && !frame.identity.empty())
          m_walked.insert(frame.identity);
        auto step = NewStep(Kind::List, top);
        Send(step->list, frame.context.in(), CORBA::ULong(batchSize));
        m_steps.push_back(std::move(step));
        frame.phase = Frame::Phase::WaitBatch;
        break;
      }
      case Frame::Phase::WaitBatch: {
        if (!frame.batchReady)
          return;
        if (!frame.batchOk) {
          frame.phase = Frame::Phase::Children;
          break;
        }
        if (!frame.firstBatch && frame.batch.empty()) {
          if (Out() >= m_window)
            return;
          auto step = NewStep(Kind::Destroy, top);
          Send(step->destroy, frame.iterator.in());
          m_steps.push_back(std::move(step));
          frame.phase = Frame::Phase::Children;
          break;
        }
        frame.batchReady = false;
        frame.firstBatch = false;
        frame.nextBinding = 0;
        frame.phase = Frame::Phase::Bindings;
        break;
      }
      case Frame::Phase::Bindings: {
        if (frame.nextBinding < frame.batch.size()) {
          const NamingBindingInfo& binding = frame.batch[frame.nextBinding];
          if (binding.name.empty()) {
            ++frame.nextBinding;
          } else if (binding.isContext) {
            frame.children.push_back(binding.name.front());
            ++frame.nextBinding;
          } else {
            if (Out() >= m_window)
              return;
            auto step = NewStep(Kind::Check, top);
            step->binding = binding.name;
            Send(step->resolve, frame.context.in(), ToName(binding.name));
            m_steps.push_back(std::move(step));
            ++frame.nextBinding;
          }
          break;
        }
        if (CORBA::is_nil(frame.iterator.in())) {
          frame.phase = Frame::Phase::Children;
          break;
        }
        if (Out() >= m_window)
          return;
        auto step = NewStep(Kind::NextN, top);
        step->batch = frame.nextNs++;
        Send(step->nextN, frame.iterator.in(), CORBA::ULong(batchSize));
        m_steps.push_back(std::move(step));
        frame.phase = Frame::Phase::WaitBatch;
        break;
      }
      case Frame::Phase::Children: {
        if (frame.shownEmpty || frame.nextChild >= frame.children.size()) {
          m_stack.pop_back();
          break;
        }
        auto child = std::make_shared<Frame>();
        child->path = frame.path;
        child->path.push_back(frame.children[frame.nextChild++]);
        child->depth = frame.depth + 1;
        m_stack.push_back(std::move(child));
        break;
      }
      }
    }
  }

  CORBA::ORB_var m_orb;
  CORBA::Object_var m_root;  // the service's reference, bounded
  bool m_rootAsks = false;
  std::size_t m_window = 1;
  std::chrono::steady_clock::time_point m_deadline;
  bool m_active = true;
  int m_takenCount = 0;
  std::deque<std::shared_ptr<Step>> m_steps;     // sent and not yet taken, in the walk's order
  std::vector<std::weak_ptr<Step>> m_taken;      // taken, and still in the walk's hands
  std::vector<std::shared_ptr<Frame>> m_stack;   // the contexts being walked, the deepest last
  std::set<std::string> m_walked;                // identities of the contexts whose children are walked
  std::vector<std::shared_ptr<Step>> m_left;     // sent, not taken, given up
};

using Ahead = std::shared_ptr<CWalkAhead>;

class CBrokerBindingIterator : public CNamingBindingIterator {
public:
  CBrokerBindingIterator(CosNaming::BindingIterator_ptr iterator, NamingPath path, Ahead ahead)
      : m_iterator(iterator), m_path(std::move(path)), m_ahead(std::move(ahead)) {}

  bool NextN(std::uint32_t howMany, std::vector<NamingBindingInfo>& batch) override {
    const int which = m_nextNs++;
    if (auto step = Sent(CWalkAhead::Kind::NextN, howMany, which)) {
      return Remote([&] {
        m_ahead->Await([&] { return Ended(step->nextN); });
        step->nextN->get_response();
        FromBindings(step->nextN->result<1>(), batch);
        return step->nextN->result<0>() && !batch.empty();
      });
    }
    return Remote([&] {
      CosNaming::BindingList_var list;
      const bool more = m_iterator->next_n(howMany, list.out());
      FromBindings(list, batch);
      return more && !batch.empty();
    });
  }

  void Release() override {
    if (!m_ahead) {
      Destroy();
      return;
    }
    // The walk was cut: its bound or its stop is not to wait for the service.
    m_ahead->Abandon();
    Remote([&] { m_ahead->SendAndLeave(m_iterator.in()); });
  }

  void Destroy() override {
    if (auto step = Sent(CWalkAhead::Kind::Destroy, CNamingServiceBrowser::kBatchSize, 0)) {
      Remote([&] {
        m_ahead->Await([&] { return Ended(step->destroy); });
        step->destroy->get_response();
      });
      return;
    }
    Remote([&] { m_iterator->destroy(); });
  }

private:
  std::shared_ptr<CWalkAhead::Step> Sent(CWalkAhead::Kind kind, std::uint32_t howMany, int which) {
    if (!m_ahead)
      return nullptr;
    if (howMany != CNamingServiceBrowser::kBatchSize) {
      m_ahead->Abandon();
      return nullptr;
    }
    return m_ahead->Take(kind, m_path, nullptr, which);
  }

  CosNaming::BindingIterator_var m_iterator;
  NamingPath m_path;
  Ahead m_ahead;
  int m_nextNs = 0;
};

class CBrokerNamingContext : public CNamingContext {
public:
  CBrokerNamingContext(CosNaming::NamingContextExt_ptr context, NamingPath path, Ahead ahead,
                       std::shared_ptr<CWalkAhead::Step> reach = nullptr)
      : m_context(context), m_path(std::move(path)), m_ahead(std::move(ahead)), m_reach(std::move(reach)) {}

  std::string Identity() override { return ObjectIdentity(m_context.in()); }

  std::unique_ptr<CNamingContext> ResolveContext(const NamingPath& path) override {
    std::shared_ptr<CWalkAhead::Step> step = std::move(m_reach);
    if (m_ahead && (!step || !step->resolve || m_path.size() != 0 || step->frame->path != path)) {
      m_ahead->Abandon();
      step.reset();
    }
    NamingPath full = m_path;
    full.insert(full.end(), path.begin(), path.end());
    return Remote([&]() -> std::unique_ptr<CNamingContext> {
      CORBA::Object_var resolved;
      if (step) {
        m_ahead->Await([&] { return step->resolveSeen; });
        step->resolve->get_response();
        resolved = CORBA::Object::_duplicate(step->resolve->result<0>().in());
      } else {
        resolved = m_context->resolve(ToName(path));
      }
      if (CORBA::is_nil(resolved))
        return nullptr;
      CORBA::Object_var object = Bounded(resolved.in());
      // Narrowing asks the object whether it is an extended naming context.
      CosNaming::NamingContextExt_var context;
      if (step && step->isA) {
        m_ahead->Await([&] { return step->isASeen; });
        step->isA->get_response();
        if (step->isA->result<0>())
          context = AsContext(object.in());
      } else {
        context = CosNaming::NamingContextExt::_narrow(object.in());
      }
      if (CORBA::is_nil(context))
        return nullptr;
      return std::make_unique<CBrokerNamingContext>(context._retn(), full, m_ahead);
    });
  }

  void List(std::uint32_t howMany, std::vector<NamingBindingInfo>& batch,
            std::unique_ptr<CNamingBindingIterator>& rest) override {
    std::shared_ptr<CWalkAhead::Step> step;
    if (m_ahead) {
      if (howMany == CNamingServiceBrowser::kBatchSize)
        step = m_ahead->Take(CWalkAhead::Kind::List, m_path);
      else
        m_ahead->Abandon();
    }
    Remote([&] {
      CosNaming::BindingList_var list;
      CosNaming::BindingIterator_var iterator;
      if (step) {
        m_ahead->Await([&] { return Ended(step->list); });
        step->list->get_response();
        FromBindings(step->list->result<0>(), batch);
        iterator = CosNaming::BindingIterator::_duplicate(step->list->result<1>().in());
      } else {
        m_context->list(howMany, list.out(), iterator.out());
        FromBindings(list, batch);
      }
      rest.reset();
      if (CORBA::is_nil(iterator))
        return;
      // The operation says what the reference is, so it is typed without asking the service.
      CORBA::Object_var bounded = Bounded(iterator.in());
      rest = std::make_unique<CBrokerBindingIterator>(
          CosNaming::_it_objref_from_object(static_cast<CosNaming::BindingIterator*>(nullptr), bounded.in()),
          m_path, m_ahead);
    });
  }

  void CheckServer(const std::vector<NameComponent>& name) override {
    const std::shared_ptr<CWalkAhead::Step> step =
        m_ahead ? m_ahead->Take(CWalkAhead::Kind::Check, m_path, &name) : nullptr;
    CORBA::Object_var resolved;
    try {
      resolved = Remote([&]() -> CORBA::Object_ptr {
        if (!step)
          return m_context->resolve(ToName(name));
        m_ahead->Await([&] { return step->resolveSeen; });
        step->resolve->get_response();
        return CORBA::Object::_duplicate(step->resolve->result<0>().in());
      });
    } catch (NamingError& error) {
      // The naming service failing here fails the rest of the context too; its answer
      // that the binding is gone is about this binding alone.
      error.ofContext = error.failure == NamingFailure::SystemException;
      throw;
    }
    if (CORBA::is_nil(resolved))
      return;
    Remote([&] {
      CORBA::Object_var object = Bounded(resolved.in());
      if (!step || !step->isA) {
        if (AskIsA(object.in(), ZP_Server::_it_fw_type_id)) {
          ZP_Server_var server = ZP_Server::_narrow(object.in());
        }
        return;
      }
      m_ahead->Await([&] { return step->isASeen; });
      step->isA->get_response();
      if (!step->isA->result<0>())
        return;
      if (step->narrow) {
        m_ahead->Await([&] { return Ended(step->narrow); });
        step->narrow->get_response();
      } else {
        ZP_Server_var server = ZP_Server::_narrow(object.in());
      }
    });
  }

private:
  CosNaming::NamingContextExt_var m_context;
  NamingPath m_path;  // from the root
  Ahead m_ahead;
  std::shared_ptr<CWalkAhead::Step> m_reach;  // the root's, for the context resolved next
};

}  // namespace

struct CBrokerNamingClient::State {
  CORBA::ORB_var orb;
  // Where the naming service reference last led.
  QString address;
  // The command line as it was first handed over, for starting the broker again.
  std::vector<std::string> words;
  int starts = 0;
  // The calls of the walk under way sent ahead of it; null outside a walk, or when the
  // walk makes one call at a time.
  Ahead ahead;
  int takenAhead = 0;  // calls of past walks answered from ahead
  // Walks that ended with calls still out, kept until those end (at most kMaxLeft; past
  // that the oldest are cancelled).
  std::deque<Ahead> left;
  static constexpr std::size_t kMaxLeft = 8;

  void StartAgain() {
    ArgumentVector arguments;
    for (const std::string& word : words)
      arguments.Add(word.c_str());
    int count = arguments.GetCount();
    orb = CORBA::ORB_init(count, arguments.GetItems(), kOrbId);
    ++starts;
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
    state.orb = CORBA::ORB_init(count, items, kOrbId);
    ++state.starts;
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

std::unique_ptr<CNamingContext> CBrokerNamingClient::Root() {
  State& state = *m_state;
  if (CORBA::is_nil(state.orb))
    return nullptr;
  const Ahead ahead = state.ahead && state.ahead->Active() ? state.ahead : nullptr;
  return Remote([&]() -> std::unique_ptr<CNamingContext> {
    state.address.clear();
    CORBA::Object_var service = state.NameService();
    if (CORBA::is_nil(service))
      return nullptr;
    state.address = ObjectAddress(service.in());
    CORBA::Object_var object = Bounded(service.in());
    const std::shared_ptr<CWalkAhead::Step> reach = ahead ? ahead->Take(CWalkAhead::Kind::Reach, {}) : nullptr;
    CosNaming::NamingContextExt_var root;
    if (reach && reach->rootIsA) {
      ahead->Await([&] { return Ended(reach->rootIsA); });
      reach->rootIsA->get_response();
      if (reach->rootIsA->result<0>())
        root = AsContext(object.in());
    } else {
      root = CosNaming::NamingContextExt::_narrow(object.in());
    }
    if (CORBA::is_nil(root))
      return nullptr;
    return std::make_unique<CBrokerNamingContext>(root._retn(), NamingPath{}, ahead,
                                                  reach && reach->resolve ? reach : nullptr);
  });
}

void CBrokerNamingClient::BeginWalk(const NamingPath& start, int startDepth, int window,
                                    std::chrono::steady_clock::time_point deadline) {
  State& state = *m_state;
  EndWalk();
  if (window <= 1 || CORBA::is_nil(state.orb))
    return;
  try {
    CORBA::Object_var service = state.NameService();
    if (CORBA::is_nil(service))
      return;
    CORBA::Object_var root = Bounded(service.in());
    state.ahead = std::make_shared<CWalkAhead>(state.orb.in(), root.in(), start, startDepth, window, deadline);
  } catch (...) {
    // The walk's own calls say what is wrong; they are made one at a time.
    state.ahead.reset();
  }
}

void CBrokerNamingClient::EndWalk() {
  State& state = *m_state;
  if (!state.ahead)
    return;
  state.takenAhead += state.ahead->Taken();
  state.ahead->Abandon();
  std::erase_if(state.left, [](const Ahead& walk) { return walk->Outstanding() == 0; });
  if (state.ahead->Outstanding() > 0)
    state.left.push_back(std::move(state.ahead));
  while (state.left.size() > State::kMaxLeft)
    state.left.pop_front();
  state.ahead.reset();
}

int CBrokerNamingClient::CallsTakenAhead() const {
  return m_state->takenAhead + (m_state->ahead ? m_state->ahead->Taken() : 0);
}

QString CBrokerNamingClient::ServiceAddress() { return m_state->address; }

std::unique_ptr<CNamingBrowser> MakeBrokerNamingBrowser() {
  return std::make_unique<CNamingServiceBrowser>(std::make_unique<CBrokerNamingClient>());
}
