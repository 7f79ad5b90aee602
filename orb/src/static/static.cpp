// Out-of-line parts of the static-invocation layer.
#include "corba/static/static.h"

#include <memory>
#include <string>
#include <vector>

namespace CORBA {

void IT_Cxx_SeqSupport::Base::throw_bounds_exception(ULong, ULong) { throw BAD_PARAM(0, COMPLETED_NO); }

// Unlike the index check above, the caller supplies the completion status, which reaches the
// client in the exception.
void IT_Cxx_SeqSupport::Base::throw_bound_exceeded(ULong, ULong, CompletionStatus c) { throw BAD_PARAM(0, c); }

void IT_Cxx_union_bad_access(const char*) { throw BAD_PARAM(0, COMPLETED_NO); }

// ---- marshalling objects

IT_Cxx_StreamableBase::IT_Cxx_StreamableBase(TypeCode_ptr tc, ORB_ptr orb, bool heap, bool owned)
    : orb_(orb), tc_(heap ? TypeCode::_duplicate(tc) : tc), heap_(heap), owned_(owned) {}

IT_Cxx_StreamableBase::~IT_Cxx_StreamableBase() {
  // Balances the _duplicate made by the constructor or by set_type; without heap_ the type code is
  // borrowed and must outlive this object.
  if (heap_) release(tc_);
}

void IT_Cxx_StreamableBase::set_type(TypeCode_ptr tc) {
  if (heap_) {
    TypeCode_ptr old = tc_;
    // The new type code is duplicated before the old one is released, so passing the one already
    // held cannot drop its last count in between.
    tc_ = TypeCode::_duplicate(tc);
    release(old);
    return;
  }
  tc_ = tc;
}

// The text is copied into own_ and slot_ points at it. The other methods go through slot_, so they
// need not know where the string is stored.
IT_Cxx_StringStreamable::IT_Cxx_StringStreamable(const char* s, ORB_ptr orb, TypeCode_ptr tc)
    : IT_Cxx_StreamableBase(tc ? tc : _tc_string, orb, true, true), own_(string_dup(s)), slot_(&own_) {}

IT_Cxx_StringStreamable::~IT_Cxx_StringStreamable() {
  if (owned_) string_free(*slot_);
}

void IT_Cxx_StringStreamable::read(IT_InStream& in) {
  // The new string is read before the old one is touched; if the read throws, the slot keeps its
  // former value.
  char* s = in.read_string();
  char* old = *slot_;
  *slot_ = s;
  string_free(old);
}

void IT_Cxx_StringStreamable::write(IT_OutStream& out) const { out.write_string(*slot_); }

// The constructor duplicates the text, so the clone has its own string and the two can be
// destroyed in either order.
IT_Streamable* IT_Cxx_StringStreamable::clone(TypeCode_ptr tc) const {
  return new IT_Cxx_StringStreamable(*slot_, orb_, tc ? tc : tc_);
}

void IT_Cxx_StringStreamable::_it_discard() {
  // The slot is cleared after the free, so the destructor or a later read does not free the same
  // string twice.
  string_free(*slot_);
  *slot_ = nullptr;
}

ORB_ptr IT_Cxx_InterfaceStreamableBase::it_find_orb(ORB_ptr stream_orb) const {
  // Sources are tried in order: the ORB given at construction, the ORB of the object held, then
  // that of the stream. MARSHAL is raised when none of them has one.
  if (orb_) return orb_;
  if (Object_ptr held = _it_object()) {
    if (ORB_ptr orb = held->_it_get_orb_nc()) return orb;
  }
  if (stream_orb) return stream_orb;
  throw MARSHAL(IT_Cxx_NO_ORB_MINOR, COMPLETED_NO);
}

void IT_Cxx_InterfaceStreamableBase::it_write_ref(IT_OutStream& out, Object_ptr obj) {
  if (obj)
    obj->_it_marshal(out);
  else
    out.write_Object(nullptr);
}

// ---- proxy base

IT_Cxx_DPBase::IT_Cxx_DPBase(Object_ptr obj) : obj_(Object::_duplicate(obj)) {}

IT_Cxx_DPBase::~IT_Cxx_DPBase() { release(obj_); }

namespace {

// A proxy made over nil cannot do anything; generated code never makes one.
Object_ptr need(Object_ptr obj) {
  if (!obj) throw INV_OBJREF(0, COMPLETED_NO);
  return obj;
}

// Keeps a reference and pointers to the caller's descriptor and arguments, not copies, so it must
// not outlive the _it_invoke_helper call that creates it.
class StaticBody final : public IT_InvokeBody {
 public:
  StaticBody(const IT_Cxx_DPBase::_OpDescriptor& op, IT_Streamable* const* args, ULong n, IT_Streamable* result)
      : op_(op), args_(args), n_(n), result_(result) {}

  // Mode 2 is left out of the request and mode 1 out of the reply; any other mode travels both
  // ways. With modes {0, 1, 2} the request carries arguments 0 and 1, and the reply carries the
  // result, then arguments 0 and 2.
  void write_request(IT_OutStream& out) override {
    for (ULong i = 0; i < n_; ++i)
      if (op_.modes[i] != 2) args_[i]->write(out);
  }
  void read_reply(IT_InStream& in) override {
    if (result_) result_->read(in);
    for (ULong i = 0; i < n_; ++i)
      if (op_.modes[i] != 1) args_[i]->read(in);
  }

 private:
  const IT_Cxx_DPBase::_OpDescriptor& op_;
  IT_Streamable* const* args_;
  ULong n_;
  IT_Streamable* result_;
};

}  // namespace

Boolean IT_Cxx_DPBase::_is_a(const char* id) { return need(obj_)->_is_a(id); }
Boolean IT_Cxx_DPBase::_non_existent() { return need(obj_)->_non_existent(); }
Boolean IT_Cxx_DPBase::_is_equivalent(Object_ptr other) {
  return need(obj_)->_is_equivalent(IT_Cxx_unwrap(other));
}
ULong IT_Cxx_DPBase::_hash(ULong maximum) { return need(obj_)->_hash(maximum); }
Object_ptr IT_Cxx_DPBase::_set_policy_overrides(const PolicyList& policies, SetOverrideType how) {
  return need(obj_)->_set_policy_overrides(policies, how);
}
// Returns null instead of raising INV_OBJREF as its neighbours do, so a caller such as it_find_orb
// can try another source.
ORB_ptr IT_Cxx_DPBase::_it_get_orb_nc() { return obj_ ? obj_->_it_get_orb_nc() : nullptr; }
void IT_Cxx_DPBase::_it_marshal(IT_OutStream& out) { need(obj_)->_it_marshal(out); }
const char* IT_Cxx_DPBase::_it_get_type_id() { return need(obj_)->_it_get_type_id(); }
void IT_Cxx_DPBase::_it_invoke(const char* operation, bool response_expected, IT_InvokeBody& body) {
  need(obj_)->_it_invoke(operation, response_expected, body);
}

void IT_Cxx_DPBase::_it_send_deferred(IT_DeferredRequest& request) { need(obj_)->_it_send_deferred(request); }

void IT_Cxx_DPBase::_it_invoke_helper(const _OpDescriptor& op, IT_Streamable* const* args_begin,
                                      IT_Streamable* const* args_end, IT_Streamable* result, void*) {
  ULong n = static_cast<ULong>(args_end - args_begin);
  // StaticBody indexes modes by argument number, so the counts must agree before it runs; modes
  // may be null only when there are no parameters.
  if (n != op.param_count || (n != 0 && !op.modes)) throw INTERNAL(0, COMPLETED_NO);
  StaticBody body(op, args_begin, n, result);
  try {
    need(obj_)->_it_invoke(op.name, !op.oneway, body);
  } catch (...) {
    // After a failure the mode 2 arguments are discarded, so a string read before the error is
    // freed and its slot is null. Arguments of other classes are passed over, and the same
    // exception goes on to the caller.
    for (ULong i = 0; i < n; ++i) {
      if (op.modes[i] != 2) continue;
      if (auto* s = dynamic_cast<IT_Cxx_StreamableBase*>(args_begin[i])) s->_it_discard();
    }
    throw;
  }
}

}  // namespace CORBA
