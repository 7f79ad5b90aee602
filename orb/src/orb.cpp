// The ORB: start-up options, initial references, references by string, policies, pumping
// and shutdown. Connections live in connection.cpp, serving in giop_server.cpp.
#include <algorithm>
#include "orb_impl.h"

#include "corba/any.h"
#include "corba/initial_references.h"
#include "corba/reason.h"
#include "corba/serve_wait.h"
#include "corba/string.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace CORBA {

namespace {

// The living brokers by id. Threads start and destroy brokers of their own, so the map
// is locked; the brokers themselves are not (each is driven by one thread). A broker that
// is never destroyed (the program's browsing broker) lives as long as the process: the map
// and its lock are never torn down, so the exit neither drops that broker's last reference
// while it still counts as living, nor pulls the map from under a thread that has not
// ended yet.
std::map<std::string, ORB_ptr>& orb_registry() {
  static auto* r = new std::map<std::string, ORB_ptr>;
  return *r;
}
std::mutex& orb_registry_mutex() {
  static auto* m = new std::mutex;
  return *m;
}

std::string local_host_address() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "127.0.0.1";
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* res = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &res) != 0 || !res) return "127.0.0.1";
  char buf[INET_ADDRSTRLEN] = "127.0.0.1";
  for (addrinfo* a = res; a; a = a->ai_next) {
    auto* sin = reinterpret_cast<sockaddr_in*>(a->ai_addr);
    inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf);
    if (std::strncmp(buf, "127.", 4) != 0) break;
  }
  freeaddrinfo(res);
  return buf;
}

// Minor code 0 of BAD_PARAM: an option or setting the broker cannot take; the reason
// names it and its value.
[[noreturn]] void bad_setting(std::string reason) {
  IT_raise_with_reason(BAD_PARAM(0, COMPLETED_NO), std::move(reason));
}

// Moves the options ORB_init takes to the end of argv, keeping both groups in order.
struct ScannedOptions {
  std::vector<std::pair<std::string, std::string>> initrefs;
  std::string default_initref;
  std::string listen;
  std::string orbid;
  bool have_default = false, have_listen = false, have_orbid = false;
  // argv as ORB_init leaves it: the words it does not take, then those it takes.
  std::vector<char*> reordered;
  int kept = 0;
};

// Reads argv without changing it; ORB_init reorders it once every option is known good, so
// a caller that catches sees its words as they were.
ScannedOptions scan_options(int argc, char** argv) {
  ScannedOptions o;
  if (!argv || argc <= 1) return o;
  std::vector<char*> kept, taken;
  kept.push_back(argv[0]);
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i] ? argv[i] : "";
    if (a == "-ORBInitRef" || a == "-ORBDefaultInitRef" || a == "-ORBListenEndpoint" || a == "-ORBid") {
      // The next word is the value, unless there is none or it is the next broker option.
      const bool has_value = i + 1 < argc && argv[i + 1] && *argv[i + 1] && std::strncmp(argv[i + 1], "-ORB", 4) != 0;
      if (!has_value) bad_setting(a + " needs a value");
      std::string v = argv[i + 1];
      if (a == "-ORBInitRef") {
        auto eq = v.find('=');
        if (eq == std::string::npos || eq == 0 || eq + 1 == v.size())
          bad_setting(a + " " + IT_quoted(v) + " is not of the form Name=URL");
        o.initrefs.emplace_back(v.substr(0, eq), v.substr(eq + 1));
      } else if (a == "-ORBDefaultInitRef") {
        o.default_initref = v;
        o.have_default = true;
      } else if (a == "-ORBListenEndpoint") {
        o.listen = v;
        o.have_listen = true;
      } else {
        o.orbid = v;
        o.have_orbid = true;
      }
      taken.push_back(argv[i]);
      taken.push_back(argv[i + 1]);
      ++i;
      continue;
    }
    kept.push_back(argv[i]);
  }
  o.kept = static_cast<int>(kept.size());
  o.reordered = std::move(kept);
  o.reordered.insert(o.reordered.end(), taken.begin(), taken.end());
  return o;
}

// `origin` names where the endpoint came from: the option or the environment variable.
void split_listen(const std::string& origin, const std::string& endpoint, std::string& host, UShort& port) {
  std::string s = endpoint;
  if (s.rfind("iiop://", 0) == 0) s = s.substr(7);
  auto colon = s.rfind(':');
  host = colon == std::string::npos ? s : s.substr(0, colon);
  port = 0;
  if (colon != std::string::npos && colon + 1 < s.size()) {
    const std::string text = s.substr(colon + 1);
    if (text.find_first_not_of("0123456789") != std::string::npos)
      bad_setting(origin + " " + IT_quoted(endpoint) + ": port " + IT_quoted(text) + " is not a number");
    const std::size_t first = std::min(text.find_first_not_of('0'), text.size());
    const long v = text.size() - first > 5 ? 65536 : std::strtol(text.c_str(), nullptr, 10);
    if (v > 65535)
      bad_setting(origin + " " + IT_quoted(endpoint) + ": port " + (text.size() > 20 ? IT_quoted(text) : text) +
                  " is out of range (0 to 65535)");
    port = static_cast<UShort>(v);
  }
}

}  // namespace

// ---- ORB::Impl ----------------------------------------------------------------------

ORB::Impl::~Impl() {
  for (auto& c : conns)
    if (c->fd >= 0) ::close(c->fd);
  if (listen_fd >= 0) ::close(listen_fd);
  IT_unclaim_input(input_claimed);
}

void ORB::Impl::check_alive() const {
  if (destroyed) throw BAD_INV_ORDER(4, COMPLETED_NO);
}

void ORB::Impl::ensure_listening() {
  if (listen_fd >= 0) return;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw INITIALIZE(0, COMPLETED_NO);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(listen_port_wanted);
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  if (!listen_bind.empty()) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* res = nullptr;
    if (getaddrinfo(listen_bind.c_str(), nullptr, &hints, &res) != 0 || !res) {
      ::close(fd);
      throw INITIALIZE(1, COMPLETED_NO);
    }
    sa.sin_addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
    freeaddrinfo(res);
  }
  // A deep backlog: a burst of connections must not make a good client's connect wait
  // for a retransmitted SYN while the pump works through them.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    ::close(fd);
    throw INITIALIZE(2, COMPLETED_NO);
  }
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  listen_port = ntohs(sa.sin_port);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
  listen_fd = fd;
  if (listen_advertise.empty()) listen_advertise = listen_bind.empty() ? local_host_address() : listen_bind;
}

// ---- ORB ----------------------------------------------------------------------------

ORB::~ORB() { delete impl_; }

void ORB::_add_ref() { ++refs_; }
void ORB::_remove_ref() {
  if (--refs_ == 0) delete this;
}

char* ORB::object_to_string(Object_ptr obj) {
  impl_->check_alive();
  IT_OutStream out(this);
  out.write_boolean(IT_native_little_endian);
  out.write_Object(obj);
  static const char digits[] = "0123456789abcdef";
  std::string s = "IOR:";
  for (std::size_t i = 0; i < out.size(); ++i) {
    s += digits[out.data()[i] >> 4];
    s += digits[out.data()[i] & 15];
  }
  return string_dup(s.c_str());
}

namespace {

// Parses a stringified name ("a.kind/b") into (id, kind) pairs.
std::vector<std::pair<std::string, std::string>> parse_name(const std::string& s) {
  std::vector<std::pair<std::string, std::string>> r;
  std::string id, kind;
  bool in_kind = false;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '/') {
      if (id.empty() && kind.empty() && !in_kind)
        IT_raise_with_reason(BAD_PARAM(10, COMPLETED_NO), "corbaname name " + IT_quoted(s) + " has an empty component");
      r.emplace_back(id, kind);
      id.clear();
      kind.clear();
      in_kind = false;
      continue;
    }
    char ch = s[i];
    if (ch == '\\') {
      if (++i == s.size())
        IT_raise_with_reason(BAD_PARAM(10, COMPLETED_NO), "corbaname name " + IT_quoted(s) + " ends in '\\'");
      ch = s[i];
    } else if (ch == '.' && !in_kind) {
      in_kind = true;
      continue;
    }
    (in_kind ? kind : id) += ch;
  }
  return r;
}

struct ResolveBody final : IT_InvokeBody {
  const std::vector<std::pair<std::string, std::string>>& name;
  Object_ptr result = nullptr;
  explicit ResolveBody(const std::vector<std::pair<std::string, std::string>>& n) : name(n) {}
  void write_request(IT_OutStream& out) override {
    out.write_ulong(static_cast<ULong>(name.size()));
    for (auto& [id, kind] : name) {
      out.write_string(id.c_str());
      out.write_string(kind.c_str());
    }
  }
  void read_reply(IT_InStream& in) override { result = in.read_Object(); }
};

}  // namespace

Object_ptr ORB::string_to_object(const char* str) {
  impl_->check_alive();
  if (!str) IT_raise_with_reason(BAD_PARAM(9, COMPLETED_NO), "no reference string (a null pointer)");
  try {
    return impl_->to_object(str);
  } catch (const BAD_PARAM& e) {
    const std::string reason = IT_reason_of(e);
    if (reason.empty()) throw;
    IT_raise_with_reason(BAD_PARAM(e.minor(), e.completed()), IT_quoted(str) + ": " + reason);
  }
}

Object_ptr ORB::Impl::to_object(const std::string& s) {
  // A text read before is not read again (a walk resolves its naming service's initial
  // reference once a listing); each object is still made afresh, so that nothing one of
  // them learns, such as a forward, reaches another.
  if (auto known = read_texts.find(s); known != read_texts.end())
    return known->second->is_nil() ? nullptr : new IT_RemoteObject(self, known->second);
  const auto keep = [&](IT_IOR read) {
    auto ior = std::make_shared<const IT_IOR>(std::move(read));
    if (read_texts.size() >= kReadTexts) read_texts.clear();
    read_texts.emplace(s, ior);
    return ior;
  };
  if (s.rfind("IOR:", 0) == 0) {
    auto ior = keep(IT_IOR::from_string(s.c_str()));
    if (ior->is_nil()) return nullptr;
    return new IT_RemoteObject(self, std::move(ior));
  }
  IT_Corbaloc loc = IT_parse_corbaloc(s);
  Object_var base;
  if (loc.rir) {
    base = self->resolve_initial_references(loc.key.c_str());
  } else {
    IT_IOR ior;
    for (const auto& a : loc.addresses) {
      IT_IIOPProfile p;
      p.major = 1;
      p.minor = a.minor;
      p.address = a.endpoint;
      p.object_key.assign(loc.key.begin(), loc.key.end());
      ior.profiles.push_back({IT_TAG_INTERNET_IOP, IT_encode_iiop_profile(p)});
    }
    // (A name to resolve from it is asked of its service every time.)
    if (s.rfind("corbaname:", 0) != 0 || loc.fragment.empty())
      return new IT_RemoteObject(self, keep(std::move(ior)));
    base = new IT_RemoteObject(self, std::move(ior));
  }
  if (s.rfind("corbaname:", 0) != 0 || loc.fragment.empty()) return base._retn();
  auto name = parse_name(loc.fragment);
  ResolveBody body(name);
  base->_it_invoke("resolve", true, body);
  return body.result;
}

Object_ptr ORB::resolve_initial_references(const char* identifier) {
  impl_->check_alive();
  std::string id = identifier ? identifier : "";
  if (id == "RootPOA") {
    if (!impl_->root_poa) impl_->root_poa = PortableServer::POA::it_create_root(this);
    impl_->root_poa->_add_ref();
    return impl_->root_poa;
  }
  // A reference the broker was configured with that cannot be read is reported with the
  // setting that gave it, so that a person knows what to correct.
  // (The setting's words are made only then: a walk resolves its service once a listing.)
  auto from_setting = [&](const std::string& url, const auto& setting) -> Object_ptr {
    try {
      return impl_->to_object(url);
    } catch (const BAD_PARAM& e) {
      const std::string reason = IT_reason_of(e);
      if (reason.empty()) throw;
      IT_raise_with_reason(BAD_PARAM(e.minor(), e.completed()), setting() + ": " + reason);
    }
  };
  // A reference that leads back to itself through corbaloc:rir: (directly or through
  // others) would otherwise recurse until the stack runs out.
  thread_local std::vector<std::string> resolving;
  if (std::find(resolving.begin(), resolving.end(), id) != resolving.end())
    IT_raise_with_reason(BAD_PARAM(9, COMPLETED_NO),
                         "the initial reference " + IT_quoted(id) + " leads back to itself through corbaloc:rir:");
  resolving.push_back(id);
  struct Done {
    std::vector<std::string>& ids;
    ~Done() { ids.pop_back(); }
  } done{resolving};
  auto it = impl_->initrefs.find(id);
  if (it != impl_->initrefs.end()) {
    auto origin = impl_->initref_origins.find(id);
    return from_setting(it->second, [&] {
      const std::string option = origin != impl_->initref_origins.end() ? origin->second : "-ORBInitRef";
      return option + " " + id + "=" + IT_quoted(it->second);
    });
  }
  if (!impl_->default_initref.empty()) {
    const std::string& url = impl_->default_initref;
    // corbaloc:iiop:host:port plus "/" and the escaped-free identifier
    return from_setting(url + "/" + id, [&] { return impl_->default_initref_origin + " " + IT_quoted(url); });
  }
  IT_raise_with_reason(InvalidName(), "no initial reference " + IT_quoted(id) + " is configured (-ORBInitRef " +
                                          (id.empty() ? std::string("Name") : id) + "=URL or -ORBDefaultInitRef URL)");
}

std::vector<IT_InitialReference> IT_initial_references(ORB* orb) {
  ORB::Impl& impl = orb->it_impl();
  impl.check_alive();
  std::vector<IT_InitialReference> references;
  for (const auto& [name, url] : impl.initrefs) {
    auto origin = impl.initref_origins.find(name);
    references.push_back({name, url, origin != impl.initref_origins.end() ? origin->second : "-ORBInitRef"});
  }
  return references;
}

IT_InitialReference IT_default_initial_reference(ORB* orb) {
  ORB::Impl& impl = orb->it_impl();
  impl.check_alive();
  return {{}, impl.default_initref, impl.default_initref_origin};
}

Policy_ptr ORB::create_policy(PolicyType type, const Any& value) {
  impl_->check_alive();
  if (type != RELATIVE_RT_TIMEOUT_POLICY_TYPE) throw PolicyError(UNSUPPORTED_POLICY);
  ULongLong v = 0;
  if (!(value >>= v)) throw PolicyError(BAD_POLICY_VALUE);
  return new IT_TimeoutPolicy(v);
}

Boolean ORB::work_pending() {
  impl_->check_alive();
  impl_->pump(IT_Clock::now());
  for (auto& r : impl_->queue) {
    PortableServer::POA_ptr poa = nullptr;
    impl_->find_servant(r.key, &poa);
    if (!poa || poa->the_POAManager_state() != PortableServer::POAManager::HOLDING) return true;
  }
  return false;
}

void ORB::perform_work() {
  impl_->check_alive();
  if (impl_->dispatch_one()) return;
  impl_->pump(IT_Clock::now() + std::chrono::milliseconds(10));
  impl_->dispatch_one();
}

void ORB::run() {
  impl_->check_alive();
  while (!impl_->shut_down && !impl_->destroyed) {
    if (impl_->dispatch_one()) continue;
    impl_->pump(IT_Clock::now() + std::chrono::milliseconds(100));
  }
}

void ORB::shutdown(Boolean) {
  impl_->check_alive();
  impl_->shut_down = true;
  impl_->queue.clear();
  if (impl_->listen_fd >= 0) {
    ::close(impl_->listen_fd);
    impl_->listen_fd = -1;
  }
}

void ORB::destroy() {
  impl_->check_alive();
  if (!impl_->shut_down) shutdown(true);
  // Deferred requests still outstanding can no longer be answered.
  impl_->end_deferred(BAD_INV_ORDER(4, COMPLETED_MAYBE));
  for (auto& c : impl_->conns) {
    if (c->fd >= 0 && !c->outgoing) {
      IT_OutStream out;
      IT_begin_message(out, c->peer_minor, IT_CloseConnection);
      IT_finish_message(out);
      (void)::send(c->fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    impl_->close(*c, nullptr);
  }
  impl_->conns.clear();
  if (impl_->input_share) impl_->input_share->leave();
  impl_->unclaim_input(impl_->input_claimed);
  impl_->destroyed = true;
  if (impl_->root_poa) {
    impl_->root_poa->it_detach();
    impl_->root_poa->_remove_ref();
    impl_->root_poa = nullptr;
  }
  bool registered = false;
  {
    std::lock_guard lock(orb_registry_mutex());
    auto& reg = orb_registry();
    auto it = reg.find(impl_->id);
    if (it != reg.end() && it->second == this) {
      reg.erase(it);
      registered = true;
    }
  }
  if (registered) _remove_ref();  // the registry's reference
}

const char* ORB::it_request_peer_host() const { return impl_->peer_host.c_str(); }
UShort ORB::it_request_peer_port() const { return impl_->peer_port; }

const char* ORB::it_listen_host() {
  impl_->check_alive();
  impl_->ensure_listening();
  return impl_->listen_advertise.c_str();
}

UShort ORB::it_listen_port() {
  impl_->check_alive();
  impl_->ensure_listening();
  return impl_->listen_port;
}

void ORB::it_set_peer_filter(std::function<bool(const char* numeric_host)> filter) {
  impl_->check_alive();
  impl_->peer_filter = std::move(filter);
}

void ORB::it_set_default_call_timeout(std::chrono::milliseconds bound) {
  impl_->check_alive();
  if (bound.count() <= 0) throw BAD_PARAM(0, COMPLETED_NO);
  impl_->default_call_timeout = bound;
}

std::chrono::milliseconds ORB::it_default_call_timeout() const { return impl_->default_call_timeout; }

ORB_ptr ORB_init(int& argc, char** argv, const char* orb_identifier) {
  ScannedOptions opts = scan_options(argc, argv);
  if (opts.have_listen) {
    std::string host;
    UShort port = 0;
    split_listen("-ORBListenEndpoint", opts.listen, host, port);
  }
  if (!opts.reordered.empty()) {
    for (std::size_t i = 0; i < opts.reordered.size(); ++i) argv[i] = opts.reordered[i];
    argc = opts.kept;
  }
  std::string id = orb_identifier ? orb_identifier : "";
  if (id.empty() && opts.have_orbid) id = opts.orbid;
  // Held to the end: two threads starting the same id get the same broker.
  std::lock_guard lock(orb_registry_mutex());
  auto& reg = orb_registry();
  auto it = reg.find(id);
  if (it != reg.end()) return ORB::_duplicate(it->second);

  auto* impl = new ORB::Impl;
  impl->id = id;
  if (const char* env = std::getenv("ZP_ORB_INITREF")) {
    std::string all = env;
    std::size_t start = 0;
    while (start < all.size()) {
      std::size_t semi = all.find(';', start);
      std::string item = all.substr(start, semi == std::string::npos ? std::string::npos : semi - start);
      auto eq = item.find('=');
      if (eq != std::string::npos && eq > 0) {
        impl->initrefs[item.substr(0, eq)] = item.substr(eq + 1);
        impl->initref_origins[item.substr(0, eq)] = "ZP_ORB_INITREF";
      }
      if (semi == std::string::npos) break;
      start = semi + 1;
    }
  }
  if (const char* env = std::getenv("ZP_ORB_DEFAULT_INITREF")) {
    impl->default_initref = env;
    impl->default_initref_origin = "ZP_ORB_DEFAULT_INITREF";
  }
  std::string listen, listen_origin;
  if (const char* env = std::getenv("ZP_ORB_LISTEN")) {
    listen = env;
    listen_origin = "ZP_ORB_LISTEN";
  }
  // Command-line options win over the environment.
  for (auto& [name, url] : opts.initrefs) {
    impl->initrefs[name] = url;
    impl->initref_origins[name] = "-ORBInitRef";
  }
  if (opts.have_default) {
    impl->default_initref = opts.default_initref;
    impl->default_initref_origin = "-ORBDefaultInitRef";
  }
  if (opts.have_listen) {
    listen = opts.listen;
    listen_origin = "-ORBListenEndpoint";
  }
  if (!listen.empty()) {
    try {
      split_listen(listen_origin, listen, impl->listen_bind, impl->listen_port_wanted);
    } catch (...) {
      delete impl;
      throw;
    }
  }
  ORB_ptr orb = new ORB(impl);
  impl->self = orb;
  reg[id] = orb;  // the registry keeps the first reference until destroy
  return ORB::_duplicate(orb);
}

Boolean IT_wait_for_work(ORB* orb, std::chrono::milliseconds bound) {
  const IT_Clock::time_point until = IT_Clock::now() + bound;
  for (;;) {
    if (orb->work_pending()) return true;
    if (IT_Clock::now() >= until || IT_thread_interrupt().interrupted()) return false;
    // One wait for input, ended early by any of the broker's connections or the interrupt.
    orb->it_impl().pump(until, true);
  }
}

}  // namespace CORBA
