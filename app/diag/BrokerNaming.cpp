#include "BrokerNaming.h"

#include "ExceptionText.h"

#include "CosNaming.hh"
#include "corba/reason.h"
#include "ZP_Server.hh"
#include "naming_timeout.h"

#include <cstdio>
#include <optional>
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

void FromBindings(const CosNaming::BindingList_var& list, std::vector<NamingBindingInfo>& batch) {
  batch.clear();
  if (!list)
    return;
  batch.reserve(list->length());
  for (CORBA::ULong i = 0; i < list->length(); ++i) {
    const CosNaming::Binding& binding = (*list)[i];
    NamingBindingInfo info;
    info.isContext = binding.binding_type == CosNaming::ncontext;
    for (CORBA::ULong c = 0; c < binding.binding_name.length(); ++c)
      info.name.push_back({binding.binding_name[c].id.in(), binding.binding_name[c].kind.in()});
    batch.push_back(std::move(info));
  }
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

class CBrokerBindingIterator : public CNamingBindingIterator {
public:
  explicit CBrokerBindingIterator(CosNaming::BindingIterator_ptr iterator) : m_iterator(iterator) {}

  bool NextN(std::uint32_t howMany, std::vector<NamingBindingInfo>& batch) override {
    return Remote([&] {
      CosNaming::BindingList_var list;
      const bool more = m_iterator->next_n(howMany, list.out());
      FromBindings(list, batch);
      return more && !batch.empty();
    });
  }

  void Destroy() override {
    Remote([&] { m_iterator->destroy(); });
  }

private:
  CosNaming::BindingIterator_var m_iterator;
};

class CBrokerNamingContext : public CNamingContext {
public:
  explicit CBrokerNamingContext(CosNaming::NamingContextExt_ptr context) : m_context(context) {}

  std::string Identity() override { return ObjectIdentity(m_context.in()); }

  std::unique_ptr<CNamingContext> ResolveContext(const NamingPath& path) override {
    return Remote([&]() -> std::unique_ptr<CNamingContext> {
      CORBA::Object_var resolved = m_context->resolve(ToName(path));
      if (CORBA::is_nil(resolved))
        return nullptr;
      CORBA::Object_var object = Bounded(resolved.in());
      // Narrowing asks the object whether it is an extended naming context.
      CosNaming::NamingContextExt_var context = CosNaming::NamingContextExt::_narrow(object.in());
      if (CORBA::is_nil(context))
        return nullptr;
      return std::make_unique<CBrokerNamingContext>(context._retn());
    });
  }

  void List(std::uint32_t howMany, std::vector<NamingBindingInfo>& batch,
            std::unique_ptr<CNamingBindingIterator>& rest) override {
    Remote([&] {
      CosNaming::BindingList_var list;
      CosNaming::BindingIterator_var iterator;
      m_context->list(howMany, list.out(), iterator.out());
      FromBindings(list, batch);
      rest.reset();
      if (CORBA::is_nil(iterator))
        return;
      // The operation says what the reference is, so it is typed without asking the service.
      CORBA::Object_var bounded = Bounded(iterator.in());
      rest = std::make_unique<CBrokerBindingIterator>(
          CosNaming::_it_objref_from_object(static_cast<CosNaming::BindingIterator*>(nullptr), bounded.in()));
    });
  }

  void CheckServer(const std::vector<NameComponent>& name) override {
    CORBA::Object_var resolved;
    try {
      resolved = Remote([&] { return m_context->resolve(ToName(name)); });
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
      if (AskIsA(object.in(), ZP_Server::_it_fw_type_id)) {
        ZP_Server_var server = ZP_Server::_narrow(object.in());
      }
    });
  }

private:
  CosNaming::NamingContextExt_var m_context;
};

}  // namespace

struct CBrokerNamingClient::State {
  CORBA::ORB_var orb;
  // Where the naming service reference last led.
  QString address;
  // The command line as it was first handed over, for starting the broker again.
  std::vector<std::string> words;
  int starts = 0;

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
  return Remote([&]() -> std::unique_ptr<CNamingContext> {
    state.address.clear();
    CORBA::Object_var service = state.NameService();
    if (CORBA::is_nil(service))
      return nullptr;
    state.address = ObjectAddress(service.in());
    CORBA::Object_var object = Bounded(service.in());
    CosNaming::NamingContextExt_var root = CosNaming::NamingContextExt::_narrow(object.in());
    if (CORBA::is_nil(root))
      return nullptr;
    return std::make_unique<CBrokerNamingContext>(root._retn());
  });
}

QString CBrokerNamingClient::ServiceAddress() { return m_state->address; }

std::unique_ptr<CNamingBrowser> MakeBrokerNamingBrowser() {
  return std::make_unique<CNamingServiceBrowser>(std::make_unique<CBrokerNamingClient>());
}
