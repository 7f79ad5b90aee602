// Object references and the client side of GIOP: requests, replies, forwards, time-outs.
#include "codeset.h"
#include "orb_impl.h"

#include "corba/any.h"
#include "corba/first_in_place.h"
#include "corba/string.h"

#include <cstring>
#include <algorithm>
#include <functional>
#include <new>
#include <typeinfo>

#include <arpa/inet.h>
#include <netinet/in.h>

namespace CORBA {

// ---- defaults of Object (local objects) ---------------------------------------------

Boolean Object::_is_a(const char* id) {
  return id && std::strcmp(id, "IDL:omg.org/CORBA/Object:1.0") == 0;
}
Boolean Object::_non_existent() { return false; }

Boolean Object::_is_equivalent(Object_ptr other) {
  if (other == this) return true;
  if (!other) return false;
  try {
    IT_OutStream a, b;
    _it_marshal(a);
    other->_it_marshal(b);
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0;
  } catch (const SystemException&) {
    return false;
  }
}

ULong Object::_hash(ULong maximum) {
  if (maximum == 0) return 0;
  return static_cast<ULong>(std::hash<const void*>{}(this) % (ULongLong(maximum) + 1));
}

Object_ptr Object::_set_policy_overrides(const PolicyList&, SetOverrideType) {
  throw NO_IMPLEMENT(0, COMPLETED_NO);
}
ORB_ptr Object::_it_get_orb_nc() { return nullptr; }
void Object::_it_marshal(IT_OutStream&) { throw MARSHAL(4, COMPLETED_NO); }  // local objects do not travel
const char* Object::_it_get_type_id() { return ""; }
void Object::_it_invoke(const char*, bool, IT_InvokeBody&) { throw NO_IMPLEMENT(0, COMPLETED_NO); }
void Object::_it_send_deferred(IT_DeferredRequest&) { throw NO_IMPLEMENT(0, COMPLETED_NO); }

namespace {

Object_ptr read_reference(IT_InStream& in, ORB_ptr orb) {
  IT_IOR ior = IT_IOR::read(in);
  if (ior.is_nil()) return nullptr;
  return new IT_RemoteObject(orb, std::move(ior));
}

}  // namespace

Object_ptr IT_InStream::read_Object() {
  if (orb_) {
    IT_ReferenceMemo& memo = orb_->it_impl().references;
    if (memo.most() > 0) return memo.read(*this, orb_);
  }
  return read_reference(*this, orb_);
}

// ---- remote references --------------------------------------------------------------

namespace {
// A reference's bytes and its call targets, as many as its references (see IT_RemoteObject).
struct KeptIORsTag;
using KeptIORs = IT_KeptBlocks<KeptIORsTag, 1024>;
struct KeptTargetsTag;
using KeptTargets = IT_KeptBlocks<KeptTargetsTag, 1024>;
}  // namespace

IT_RemoteObject::IT_RemoteObject(ORB_ptr orb, IT_IOR ior)
    : orb_(ORB::_duplicate(orb)),
      ior_(std::allocate_shared<const IT_IOR>(KeptIORs::Allocator<IT_IOR>{}, std::move(ior))) {}

IT_RemoteObject::IT_RemoteObject(ORB_ptr orb, std::shared_ptr<const IT_IOR> ior)
    : orb_(ORB::_duplicate(orb)), ior_(std::move(ior)) {}

IT_RemoteObject::IT_RemoteObject(ORB_ptr orb, std::shared_ptr<const IT_IOR> ior,
                                 std::shared_ptr<const Targets> targets)
    : orb_(ORB::_duplicate(orb)), ior_(std::move(ior)), targets_(std::move(targets)) {}

IT_RemoteObject::IT_RemoteObject(const IT_RemoteObject& other)
    : Object(), orb_(ORB::_duplicate(other.orb_.in())), ior_(other.ior_), forward_(other.forward_),
      targets_(other.targets_), timeout_(other.timeout_) {}

namespace {

struct IsABody final : IT_InvokeBody {
  const char* id;
  Boolean result = false;
  explicit IsABody(const char* i) : id(i) {}
  void write_request(IT_OutStream& out) override { out.write_string(id); }
  void read_reply(IT_InStream& in) override { result = in.read_boolean(); }
};

struct BoolBody final : IT_InvokeBody {
  Boolean result = false;
  void write_request(IT_OutStream&) override {}
  void read_reply(IT_InStream& in) override { result = in.read_boolean(); }
};

// The places a request may go, in order: every IIOP profile's address and its
// alternate addresses.
struct Target {
  Octet minor;
  IT_Endpoint endpoint;
  // In the reference the target was read from, which outlives the target.
  std::span<const Octet> key;
  const IT_TaggedData* profile;
  ULong tcs_char;  // what strings travel in, should this target open the conversation
};

bool find_codesets(const std::vector<IT_TaggedData>& components, IT_CodeSetInfo& info) {
  for (const auto& c : components)
    if (c.tag == IT_TAG_CODE_SETS && IT_decode_codesets(c.data, info)) return true;
  return false;
}

bool shared_codesets(const IT_IOR& ior, IT_CodeSetInfo& info) {
  for (const auto& prof : ior.profiles) {
    if (prof.tag != IT_TAG_MULTIPLE_COMPONENTS) continue;
    try {
      if (find_codesets(IT_decode_multiple_components(prof.data), info)) return true;
    } catch (const MARSHAL&) {
    }
  }
  return false;
}

// Nearly every reference has one target (alternate addresses and further profiles are
// rare), and a walk reads thousands of references.
using TargetList = IT_FirstInPlace<Target>;

void targets_of(const IT_IOR& ior, TargetList& r) {
  IT_CodeSetInfo shared;
  const bool have_shared = shared_codesets(ior, shared);
  // (Every reference a call is made through is read here once: a walk reads thousands.)
  thread_local IT_IIOPCallProfile p;
  for (const auto& prof : ior.profiles) {
    if (prof.tag != IT_TAG_INTERNET_IOP) continue;
    try {
      IT_read_iiop_call_profile(prof.data, p);
    } catch (const MARSHAL&) {
      continue;
    }
    Octet minor = p.minor > IT_GIOP_MINOR_MAX ? IT_GIOP_MINOR_MAX : p.minor;
    // The code set component may sit in an IIOP profile or in a TAG_MULTIPLE_COMPONENTS
    // profile, which speaks for every profile of the reference; a profile's own comes first.
    const ULong tcs = IT_negotiate_char_codeset(p.has_codesets ? &p.codesets : have_shared ? &shared : nullptr);
    r.reserve(r.size() + 1 + p.alternates.size());
    if (p.alternates.empty()) {
      r.push_back({minor, std::move(p.address), p.object_key, &prof, tcs});
      continue;
    }
    r.push_back({minor, p.address, p.object_key, &prof, tcs});
    for (const auto& alt : p.alternates) r.push_back({minor, alt, p.object_key, &prof, tcs});
  }
}

// A reference as it lies in a message, before anything is made of it: the type id up to
// its end, and each profile's tag and octets. (A reference with more profiles than this
// holds is read the usual way.)
struct ReferenceView {
  static constexpr std::size_t kRoom = 4;
  std::string_view type_id;
  ULong count = 0;
  struct Profile {
    ULong tag;
    std::span<const Octet> data;
  };
  Profile profiles[kRoom];
};

// Mixes 8 octets at a time (a reference is a few hundred octets).
struct Mix {
  std::uint64_t h = 0x9E3779B97F4A7C15ull;
  void word(std::uint64_t w) {
    h = (h ^ w) * 0xBF58476D1CE4E5B9ull;
    h ^= h >> 31;
  }
  // Returns the octets or'ed together, eight at a time.
  std::uint64_t bytes(const void* p, std::size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    std::uint64_t any = 0;
    word(n);
    for (; n >= 8; b += 8, n -= 8) {
      std::uint64_t w;
      std::memcpy(&w, b, 8);
      any |= w;
      word(w);
    }
    if (n > 0) {
      std::uint64_t w = 0;
      std::memcpy(&w, b, n);
      any |= w;
      word(w);
    }
    return any;
  }
};

// Reads the reference's extent into view and its contents' hash; false when it is one to
// read the usual way (a type id past ASCII, which the usual read turns into UTF-8 where the
// stream carries ISO 8859-1; more profiles than the view holds). Raises what the usual read
// raises for what is cut short.
bool view_reference(IT_InStream& in, ReferenceView& view, std::uint64_t& hash) {
  Mix mix;
  const ULong n = in.read_ulong();
  if (n == 0 || n > in.remaining()) in.marshal_error();
  const Octet* p = in.read_raw(n);
  if (p[n - 1] != 0) in.marshal_error();
  const std::size_t length = std::strlen(reinterpret_cast<const char*>(p));
  if (mix.bytes(p, length) & 0x8080808080808080ull) return false;
  view.type_id = {reinterpret_cast<const char*>(p), length};
  view.count = in.read_ulong();
  in.check_sequence_length(view.count, 8);
  if (view.count > ReferenceView::kRoom) return false;
  mix.word(view.count);
  for (ULong i = 0; i < view.count; ++i) {
    auto& prof = view.profiles[i];
    prof.tag = in.read_ulong();
    const ULong size = in.read_ulong();
    prof.data = {in.read_raw(size), size};
    mix.word(prof.tag);
    mix.bytes(prof.data.data(), prof.data.size());
  }
  hash = mix.h;
  return true;
}

void write_codesets_context(IT_OutStream& out, ULong tcs_char) {
  out.write_ulong(1);  // one service context
  out.write_ulong(1);  // CodeSets
  IT_write_codesets_context(out, tcs_char);
}

}  // namespace

struct IT_CallTargets {
  std::shared_ptr<const IT_IOR> ior;  // what the targets point into
  TargetList list;
};

namespace {

std::shared_ptr<const IT_CallTargets> call_targets(std::shared_ptr<const IT_IOR> ior) {
  auto made = std::allocate_shared<IT_CallTargets>(KeptTargets::Allocator<IT_CallTargets>{});
  made->ior = std::move(ior);
  targets_of(*made->ior, made->list);
  return made;
}

}  // namespace

// The block's contents follow it: the type id, then each profile's tag, size and octets.
struct IT_ReferenceMemo::Kept {
  std::uint64_t hash = 0;
  std::shared_ptr<const IT_IOR> ior;
  std::shared_ptr<const IT_CallTargets> targets;
  ULong type_size = 0;
  ULong count = 0;

  static Owned make(const ReferenceView& view, std::uint64_t hash) {
    std::size_t size = view.type_id.size();
    for (ULong i = 0; i < view.count; ++i) size += 8 + view.profiles[i].data.size();
    Owned k(new (::operator new(sizeof(Kept) + size)) Kept);
    k->hash = hash;
    k->type_size = static_cast<ULong>(view.type_id.size());
    k->count = view.count;
    Octet* p = k->contents();
    if (k->type_size) std::memcpy(p, view.type_id.data(), k->type_size);
    p += k->type_size;
    for (ULong i = 0; i < view.count; ++i) {
      const auto& prof = view.profiles[i];
      const ULong n = static_cast<ULong>(prof.data.size());
      std::memcpy(p, &prof.tag, 4);
      std::memcpy(p + 4, &n, 4);
      if (n) std::memcpy(p + 8, prof.data.data(), n);
      p += 8 + n;
    }
    return k;
  }
  bool holds(const ReferenceView& view) const {
    if (type_size != view.type_id.size() || count != view.count) return false;
    const Octet* p = contents();
    if (type_size && std::memcmp(p, view.type_id.data(), type_size) != 0) return false;
    p += type_size;
    for (ULong i = 0; i < count; ++i) {
      const auto& prof = view.profiles[i];
      ULong tag, n;
      std::memcpy(&tag, p, 4);
      std::memcpy(&n, p + 4, 4);
      if (tag != prof.tag || n != prof.data.size()) return false;
      if (n && std::memcmp(p + 8, prof.data.data(), n) != 0) return false;
      p += 8 + n;
    }
    return true;
  }

 private:
  Octet* contents() { return reinterpret_cast<Octet*>(this + 1); }
  const Octet* contents() const { return reinterpret_cast<const Octet*>(this + 1); }
};

void IT_ReferenceMemo::Free::operator()(Kept* k) const noexcept {
  k->~Kept();
  ::operator delete(static_cast<void*>(k));
}

void IT_ReferenceMemo::keep_at_most(std::size_t most) {
  most_ = most;
  // (Fewer than were kept, or none: what was kept goes, its room with it.)
  if (now_.size() > most_ || most_ == 0) {
    now_.release();
    before_.release();
  }
}

void IT_ReferenceMemo::make_room() {
  if (now_.size() < most_) return;
  before_.clear();
  before_.swap(now_);
}

void IT_ReferenceMemo::keep(Owned k) {
  const std::uint64_t hash = k->hash;
  if (!now_.find(hash)) {
    make_room();
    now_.reserve(most_);
  }
  // (Another reference of the same hash gives way to this one.)
  now_.insert_or_assign(hash, std::move(k));
}

IT_ReferenceMemo::Kept* IT_ReferenceMemo::find(std::uint64_t hash) {
  if (Owned* k = now_.find(hash)) return k->get();
  Owned k;
  if (!before_.take(hash, k)) return nullptr;
  Kept* found = k.get();
  keep(std::move(k));
  return found;
}

void ORB::it_keep_references(std::size_t most) {
  impl_->check_alive();
  impl_->references.keep_at_most(most);
}

Object_ptr IT_ReferenceMemo::read(IT_InStream& in, ORB_ptr orb) {
  const IT_InStream from = in;
  ReferenceView view;
  std::uint64_t hash = 0;
  if (!view_reference(in, view, hash)) {
    in = from;
    return read_reference(in, orb);
  }
  if (view.type_id.empty() && view.count == 0) return nullptr;
  if (const Kept* kept = find(hash); kept && kept->holds(view))
    return new IT_RemoteObject(orb, kept->ior, kept->targets);
  IT_IOR ior;
  ior.type_id.assign(view.type_id);
  ior.profiles.resize(view.count);
  for (ULong i = 0; i < view.count; ++i) {
    ior.profiles[i].tag = view.profiles[i].tag;
    ior.profiles[i].data.assign(view.profiles[i].data.begin(), view.profiles[i].data.end());
  }
  Owned made = Kept::make(view, hash);
  made->ior = std::allocate_shared<const IT_IOR>(KeptIORs::Allocator<IT_IOR>{}, std::move(ior));
  made->targets = call_targets(made->ior);
  const Kept& kept = *made;
  keep(std::move(made));
  return new IT_RemoteObject(orb, kept.ior, kept.targets);
}

Boolean IT_RemoteObject::_is_a(const char* id) {
  if (id && (ior_->type_id == id || std::strcmp(id, "IDL:omg.org/CORBA/Object:1.0") == 0)) return true;
  IsABody body(id ? id : "");
  _it_invoke("_is_a", true, body);
  return body.result;
}

Boolean IT_RemoteObject::_non_existent() {
  BoolBody body;
  try {
    _it_invoke("_non_existent", true, body);
  } catch (const OBJECT_NOT_EXIST&) {
    return true;
  }
  return body.result;
}

ULong IT_RemoteObject::_hash(ULong maximum) {
  if (maximum == 0) return 0;
  IT_IIOPProfile p;
  std::string k;
  if (ior_->iiop(p)) {
    k.assign(p.object_key.begin(), p.object_key.end());
    k += '\0' + p.address.host + ':' + std::to_string(p.address.port);
  } else {
    k = ior_->type_id;
  }
  return static_cast<ULong>(std::hash<std::string>{}(k) % (ULongLong(maximum) + 1));
}

Object_ptr IT_RemoteObject::_set_policy_overrides(const PolicyList& policies, SetOverrideType how) {
  auto* copy = new IT_RemoteObject(*this);
  copy->timeout_ = how == ADD_OVERRIDE ? timeout_ : 0;
  for (ULong i = 0; i < policies.length(); ++i) {
    Policy_ptr p = policies[i];
    // (The class is final: its type's identity says at once what a search of the hierarchy
    // would, and a walk bounds thousands of references.)
    if (p && typeid(*p) == typeid(IT_TimeoutPolicy)) copy->timeout_ = static_cast<IT_TimeoutPolicy*>(p)->value;
  }
  return copy;
}

void IT_RemoteObject::_it_invoke(const char* operation, bool response_expected, IT_InvokeBody& body) {
  IT_Invocation call(*this, operation, response_expected, body);
  for (;;) {
    call.send();
    // (A oneway waits only for its connection.)
    if (!response_expected && call.sent()) return;
    // Wait for the reply, serving what arrives meanwhile.
    while (!call.answered()) call.orb().pump(call.deadline(), true);
    if (call.finish()) return;
  }
}

namespace {

ORB::Impl& live_orb_of(ORB_ptr orb) {
  if (!orb) throw INV_OBJREF(0, COMPLETED_NO);
  ORB::Impl& impl = orb->it_impl();
  impl.check_alive();
  return impl;
}

}  // namespace

IT_Invocation::IT_Invocation(IT_RemoteObject& target, const char* operation, bool response_expected,
                             IT_InvokeBody& body)
    : target_(target),
      orb_(live_orb_of(target.orb_.in())),
      operation_(operation),
      response_expected_(response_expected),
      body_(body),
      timed_(target.timeout_ != 0) {
  begun_ = IT_Clock::now();
  deadline_ = timed_ ? begun_ + std::chrono::microseconds(target.timeout_ / 10) : begun_ + orb_.default_call_timeout;
}

void IT_Invocation::end_attempt() {
  if (conn_) {
    conn_->forget(id_);
    // A connect that only this call waited for ends with it, rather than at the pump's
    // next look.
    if (connecting_ && conn_->connecting && conn_.use_count() == 2) orb_.close(*conn_, nullptr);
  }
  conn_.reset();
  connecting_ = false;
  id_ = 0;
}

void IT_Invocation::send() {
  // Another thread may end this call's waits (see corba/interrupt.h); a call begun, or
  // forwarded or retried, on an interrupted thread sends nothing.
  IT_Interrupt& intr = IT_thread_interrupt();
  for (;;) {
    end_attempt();
    intr.check();
    if (!target_.targets_) target_.targets_ = call_targets(target_.forward_ ? target_.forward_ : target_.ior_);
    std::shared_ptr<const IT_RemoteObject::Targets> keep = target_.targets_;
    const TargetList& targets = keep->list;
    if (targets.empty()) throw INV_OBJREF(1, COMPLETED_NO);

    // Connect to the first target that answers, from where the last connect that failed
    // under way left off.
    std::shared_ptr<IT_Connection> conn;
    const Target* tgt = nullptr;
    std::unique_ptr<SystemException> last;
    if (next_target_ >= targets.size()) next_target_ = 0;
    // (The first look goes by the time the call began, moments ago; a send again, after a
    // connect or a forward, reads the clock.)
    const IT_Clock::time_point now = std::exchange(first_send_, false) ? begun_ : IT_Clock::now();
    for (std::size_t i = next_target_; i < targets.size(); ++i) {
      const Target& t = targets[i];
      try {
        conn = orb_.connect(t.endpoint, now);
        tgt = &t;
        next_target_ = i;
        break;
      } catch (const NO_RESPONSE& e) {
        if (e.minor() == IT_MINOR_INTERRUPTED) throw;
        last.reset(static_cast<SystemException*>(e._clone()));
      } catch (const SystemException& e) {
        last.reset(static_cast<SystemException*>(e._clone()));
      }
    }
    if (!conn) {
      next_target_ = 0;
      last->_raise();
    }
    if (conn->connecting) {
      // The request is built once the connection is up: answered() says when.
      conn_ = std::move(conn);
      connecting_ = true;
      return;
    }
    next_target_ = 0;

    // Build the request.
    const Octet minor = tgt->minor;
    const ULong id = conn->next_request_id++;
    IT_OutStream out(target_.orb_.in());
    IT_begin_message(out, minor, IT_Request);
    // The first GIOP 1.1+ request on a connection fixes its code set and says which; GIOP
    // 1.0 knows no negotiation and carries ISO 8859-1.
    bool send_codesets = minor >= 1 && !conn->codesets_sent;
    const ULong tcs = minor == 0 ? IT_CODESET_LATIN1 : conn->codesets_sent ? conn->tcs_char : tgt->tcs_char;
    const IT_CharCoding coding = IT_coding_for(tcs);
    if (minor < 2) {
      if (send_codesets) write_codesets_context(out, tcs);
      else out.write_ulong(0);
      out.write_ulong(id);
      out.write_boolean(response_expected_);
      if (minor == 1) out.write_raw("\0\0\0", 3);
      out.write_ulong(static_cast<ULong>(tgt->key.size()));
      out.write_raw(tgt->key.data(), tgt->key.size());
      out.write_string(operation_);
      out.write_ulong(0);  // requesting principal
    } else {
      out.write_ulong(id);
      out.write_octet(response_expected_ ? 3 : 0);
      out.write_raw("\0\0\0", 3);
      out.write_short(addressing_);
      if (addressing_ == 0) {
        out.write_ulong(static_cast<ULong>(tgt->key.size()));
        out.write_raw(tgt->key.data(), tgt->key.size());
      } else if (addressing_ == 1) {
        out.write_ulong(tgt->profile->tag);
        out.write_ulong(static_cast<ULong>(tgt->profile->data.size()));
        out.write_raw(tgt->profile->data.data(), tgt->profile->data.size());
      } else {
        out.write_ulong(0);
        IT_IOR single;
        single.type_id = target_.target().type_id;
        single.profiles.push_back(*tgt->profile);
        single.write(out);
      }
      out.write_string(operation_);
      if (send_codesets) write_codesets_context(out, tcs);
      else out.write_ulong(0);
    }
    std::size_t before_pad = out.size();
    if (minor >= 2) out.align(8);
    std::size_t body_start = out.size();
    out.char_coding(coding);
    // The arguments outlive the sending, so large runs of them go from where they lie.
    out.lend_runs();
    body_.write_request(out);
    if (minor >= 2 && out.size() == body_start) out.rewind_to(before_pad);
    if (out.size() - 12 > orb_.limits.max_message) throw MARSHAL(8, COMPLETED_NO);
    IT_finish_message(out);

    if (response_expected_) conn->calls.add(id);
    conn_ = conn;
    id_ = id;
    minor_ = minor;
    coding_ = coding;
    if (orb_.holding_sends > 0 && response_expected_ && out.size() < ORB::Impl::kHeldOctets) {
      // Goes out with the others held; a failed write says so through answered().
      orb_.hold(conn, out, id, deadline_);
      if (send_codesets) {
        conn->codesets_sent = true;
        conn->tcs_char = tcs;
      }
      return;
    }
    try {
      orb_.send(*conn, out, deadline_, true);
    } catch (const COMM_FAILURE& e) {
      // A connection that broke before any of the request went out: try once more anew.
      if (e.completed() == COMPLETED_NO && retries_++ < 2) continue;
      throw;
    } catch (const TIMEOUT& e) {
      if (e.completed() == COMPLETED_MAYBE) {
        // Its bound cut the write: the rest still goes (the stream stays whole), code sets
        // and all, and the peer is told that nobody waits for the reply.
        if (send_codesets) {
          conn->codesets_sent = true;
          conn->tcs_char = tcs;
        }
        if (response_expected_) send_cancel();
      } else if (conn->outq.empty() &&
                 (conn->calls.empty() || (conn->calls.size() == 1 && conn->awaits(id)))) {
        // None of it left, and nothing else waits on the connection: its peer took too
        // little for the whole bound, and is given up, so that the next call opens a fresh
        // connection. (Requests waiting on it keep it, and their own bounds.)
        COMM_FAILURE why(2, COMPLETED_NO);
        orb_.close(*conn, &why);
      }
      throw;
    }
    if (send_codesets) {
      conn->codesets_sent = true;
      conn->tcs_char = tcs;
    }
    return;
  }
}

void IT_Invocation::send_cancel() {
  // The cancel goes in GIOP 1.2 only. omniORB's servers (the naming service among them)
  // take a CancelRequest of 1.0 or 1.1 for a protocol error and drop the connection, and
  // with it every request still on it and the next one put on it before the drop is seen,
  // which then fails with COMM_FAILURE although its peer is well. A cancel only spares the
  // peer a reply nobody reads (a late one is dropped), so in 1.0 and 1.1 the request is
  // just forgotten.
  if (!conn_ || connecting_ || conn_->fd < 0 || minor_ < 2) return;
  IT_OutStream cancel;
  IT_begin_message(cancel, minor_, IT_CancelRequest);
  cancel.write_ulong(id_);
  IT_finish_message(cancel);
  // It never waits for room: a peer that reads nothing now would hold the caller (and an
  // interrupted thread) for nothing, and a late reply is dropped anyway.
  try {
    orb_.send_if_room(conn_, cancel, std::chrono::milliseconds(100));
  } catch (const SystemException&) {
  }
}

void IT_Invocation::cancel() {
  if (conn_ && !connecting_ && conn_->awaits(id_) && !conn_->reply_for(id_)) send_cancel();
  end_attempt();
}

bool IT_Invocation::answered() {
  IT_Connection& conn = *conn_;
  if (connecting_) {
    // Connected, or its connect failed: finish says which.
    if (!conn.connecting) return true;
    if (IT_thread_interrupt().interrupted()) throw NO_RESPONSE(IT_MINOR_INTERRUPTED, COMPLETED_NO);
    if (orb_.deadline_clock() >= deadline_) {
      if (timed_) throw TIMEOUT(0, COMPLETED_NO);
      // (A name that was never found is the lookup's failure, as at the connect bound.)
      throw TRANSIENT(conn.resolving ? 1 : 2, COMPLETED_NO);
    }
    return false;
  }
  // (Never sent: it did not run, and finish sends it again.)
  if (conn.reply_for(id_) || conn.close_received || conn.never_sent(id_)) return true;
  if (conn.error) conn.error->_raise();
  const bool interrupted = IT_thread_interrupt().interrupted();
  if (interrupted || orb_.deadline_clock() >= deadline_) {
    send_cancel();
    if (interrupted) throw NO_RESPONSE(IT_MINOR_INTERRUPTED, COMPLETED_MAYBE);
    if (timed_) throw TIMEOUT(2, COMPLETED_MAYBE);
    throw NO_RESPONSE(0, COMPLETED_MAYBE);
  }
  // Closed without a failure or the peer's word: the broker itself let it go (destroy).
  // Nothing more can come on it.
  if (conn.closed) throw COMM_FAILURE(4, COMPLETED_MAYBE);
  return false;
}

bool IT_Invocation::finish(IT_Clock::time_point* replied_at) {
  if (connecting_) {
    const bool up = !conn_->closed && !conn_->error;
    std::unique_ptr<SystemException> why(up ? nullptr
                                            : conn_->error ? static_cast<SystemException*>(conn_->error->_clone())
                                                           : new TRANSIENT(2, COMPLETED_NO));
    end_attempt();
    if (up) return false;  // send() now puts the request on it
    // On to the next target, as a connect that failed at once would have gone.
    if (target_.targets_ && ++next_target_ < target_.targets_->list.size()) return false;
    next_target_ = 0;
    why->_raise();
  }
  IT_CallTable::Call* answer = conn_->calls.find(id_);
  IT_Message* got = answer && answer->replied ? &answer->reply : nullptr;
  if (!got) {
    // CloseConnection before our reply, or the request never left: the peer did not run
    // it.
    if (retries_++ < 3) return false;
    throw TRANSIENT(3, COMPLETED_NO);
  }
  IT_Message reply = std::move(*got);
  if (replied_at) *replied_at = answer->replied_at;
  end_attempt();
  ORB_ptr orb = target_.orb_.in();

  IT_InStream in(reply.bytes.data(), reply.bytes.size(), reply.little, orb, 0);
  // The reply is read once: a large run's pages go as soon as it is copied out, so that a
  // large result is never in memory twice.
  if (reply.bytes.mapped()) in.give_back_runs();
  in.completion(COMPLETED_MAYBE);
  in.char_coding(coding_);
  in.skip(12);
  ULong status;
  if (reply.type == IT_LocateReply) throw MARSHAL(9, COMPLETED_MAYBE);
  if (reply.minor < 2) {
    ULong n = in.read_ulong();
    in.check_sequence_length(n, 8);
    for (ULong i = 0; i < n; ++i) {
      in.read_ulong();
      in.skip(in.read_ulong());
    }
    in.read_ulong();  // request id
    status = in.read_ulong();
  } else {
    in.read_ulong();
    status = in.read_ulong();
    ULong n = in.read_ulong();
    in.check_sequence_length(n, 8);
    for (ULong i = 0; i < n; ++i) {
      in.read_ulong();
      in.skip(in.read_ulong());
    }
    if (in.remaining()) in.align(8);
  }
  switch (status) {
    case 0:  // NO_EXCEPTION
      body_.read_reply(in);
      return true;
    case 1: {  // USER_EXCEPTION
      std::size_t at = in.position();
      char* rid = in.read_string();
      String_var holder(rid);
      IT_UserExceptionFactory f = IT_find_user_exception(rid);
      if (!f) throw UNKNOWN(1, COMPLETED_YES);
      std::unique_ptr<UserException> ex(f());
      if (!ex) throw UNKNOWN(1, COMPLETED_YES);
      IT_InStream members(reply.bytes.data(), reply.bytes.size(), reply.little, orb, 0);
      if (reply.bytes.mapped()) members.give_back_runs();
      members.completion(COMPLETED_YES);
      members.char_coding(coding_);
      members.skip(at);
      char* again = members.read_string();
      string_free(again);
      ex->_it_read(members);
      ex->_raise();
      throw UNKNOWN(1, COMPLETED_YES);  // not reached: _raise throws
    }
    case 2: {  // SYSTEM_EXCEPTION
      char* rid = in.read_string();
      String_var holder(rid);
      ULong minor_code = in.read_ulong();
      ULong completed = in.read_ulong();
      if (completed > COMPLETED_MAYBE) completed = COMPLETED_MAYBE;
      IT_raise_system_exception(rid, minor_code, static_cast<CompletionStatus>(completed));
    }
    case 3:    // LOCATION_FORWARD
    case 4: {  // LOCATION_FORWARD_PERM
      IT_IOR fwd = IT_IOR::read(in);
      if (++forwards_ > 8) throw TRANSIENT(4, COMPLETED_NO);
      if (fwd.is_nil()) throw INV_OBJREF(2, COMPLETED_NO);
      target_.forward_ = std::make_shared<const IT_IOR>(std::move(fwd));
      target_.targets_.reset();
      next_target_ = 0;
      addressing_ = 0;
      return false;
    }
    case 5: {  // NEEDS_ADDRESSING_MODE
      Short mode = in.read_short();
      if (mode < 0 || mode > 2 || mode == addressing_ || ++forwards_ > 8) throw MARSHAL(10, COMPLETED_NO);
      addressing_ = mode;
      return false;
    }
    default:
      throw MARSHAL(11, COMPLETED_MAYBE);
  }
}

}  // namespace CORBA

namespace CORBA {

IT_IOR IT_reference_of(Object* obj) {
  if (!obj) return {};
  if (const IT_IOR* ior = obj->_it_remote_reference()) return *ior;
  try {
    IT_OutStream out;
    obj->_it_marshal(out);
    IT_InStream in(out.data(), out.size(), IT_native_little_endian);
    return IT_IOR::read(in);
  } catch (const SystemException&) {
    return {};
  }
}

std::vector<std::string> IT_object_hosts(Object_ptr obj) {
  std::vector<std::string> hosts;
  const IT_IOR ior = IT_reference_of(obj);
  if (ior.is_nil()) return hosts;
  auto add = [&](const std::string& h) {
    if (std::find(hosts.begin(), hosts.end(), h) == hosts.end()) hosts.push_back(h);
  };
  // Each name's lookup is bounded like a connect's; one that does not answer in time
  // adds nothing, as one that fails.
  std::chrono::milliseconds bound{10000};
  if (ORB_ptr orb = obj->_it_get_orb_nc()) bound = std::chrono::milliseconds(orb->it_impl().connect_timeout_ms);
  std::vector<IT_Address> addrs;
  TargetList targets;
  targets_of(ior, targets);
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const Target& t = targets[i];
    add(t.endpoint.host);
    switch (IT_lookup_host(t.endpoint.host, "", IT_Clock::now() + bound, addrs)) {
      case IT_LookupStatus::found:
        break;
      case IT_LookupStatus::interrupted:
        throw NO_RESPONSE(IT_MINOR_INTERRUPTED, COMPLETED_NO);
      default:
        continue;
    }
    for (const IT_Address& a : addrs) {
      char buf[INET6_ADDRSTRLEN] = "";
      if (a.family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&a.addr)->sin_addr, buf, sizeof buf);
      else if (a.family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&a.addr)->sin6_addr, buf, sizeof buf);
      if (buf[0]) add(buf);
    }
  }
  return hosts;
}

}  // namespace CORBA
