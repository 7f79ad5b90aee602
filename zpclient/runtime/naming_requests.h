// Deferred naming requests: the CosNaming operations a walk of a naming service makes, as
// typed deferred requests (corba/static/deferred.h), so that one thread keeps many of them
// outstanding and collects each reply when it needs it.
//
//   zpclient::DeferredResolve resolve(context, name);   // context: a bounded reference
//   resolve.send_deferred();
//   ...
//   resolve.get_response();    // raises as context->resolve(name) would
//   CORBA::Object_var object = resolve.result<0>()._retn();
//
// Each request keeps its target's time-out: send them on references bounded with
// WithNamingTimeout, as the synchronous calls are.
#pragma once

#include "CORBA.h"
#include "CosNaming.hh"
#include "corba/first_in_place.h"

#include <string>

namespace zpclient {

// A name as resolve writes it (a CosNaming::Name on the wire), its components held as
// standard strings: a walk resolves thousands of names of one short component, which then
// take no block of their own (no sequence, no CORBA strings) for each request.
class NameToResolve {
 public:
  struct Component {
    std::string id;
    std::string kind;
  };
  // From any list of components with `id` and `kind` strings.
  template <class Components>
  explicit NameToResolve(const Components& components) {
    for (const auto& c : components)
      components_.push_back({c.id, c.kind});
  }
  CORBA::ULong size() const { return static_cast<CORBA::ULong>(components_.size()); }
  const Component& operator[](CORBA::ULong i) const { return components_[i]; }

 private:
  CORBA::IT_FirstInPlace<Component> components_;
};

// A binding list read straight into the caller's own bindings, without a CosNaming
// sequence, name and two CORBA strings of each binding on the way (a walk reads thousands):
// `Bindings` is a vector of a type with `name`, a list that can be resized and walked of a
// type with `id` and `kind` strings, and `isContext`.
template <class Bindings> struct BindingsInto {
  Bindings list;
};

namespace naming_ops {

using NamingExceptions =
    CORBA::IT_Cxx_Raises<CosNaming::NamingContext::NotFound, CosNaming::NamingContext::CannotProceed,
                         CosNaming::NamingContext::InvalidName>;

// Object resolve(in Name n) raises (NotFound, CannotProceed, InvalidName)
struct Resolve {
  static constexpr const char* name = "resolve";
  using In = CORBA::IT_Cxx_In<CosNaming::Name>;
  using Results = CORBA::IT_Cxx_Results<CORBA::IT_Cxx_ObjRef_var<CORBA::Object>>;
  using Raises = NamingExceptions;
};

// The same, the name given as NameToResolve.
struct ResolveName {
  static constexpr const char* name = "resolve";
  using In = CORBA::IT_Cxx_In<NameToResolve>;
  using Results = Resolve::Results;
  using Raises = NamingExceptions;
};

// void list(in unsigned long how_many, out BindingList bl, out BindingIterator bi)
struct List {
  static constexpr const char* name = "list";
  using In = CORBA::IT_Cxx_In<CORBA::ULong>;
  using Results = CORBA::IT_Cxx_Results<CosNaming::BindingList, CosNaming::BindingIterator_var>;
  using Raises = CORBA::IT_Cxx_Raises<>;
};

// boolean BindingIterator::next_n(in unsigned long how_many, out BindingList bl)
struct NextN {
  static constexpr const char* name = "next_n";
  using In = CORBA::IT_Cxx_In<CORBA::ULong>;
  using Results = CORBA::IT_Cxx_Results<CORBA::Boolean, CosNaming::BindingList>;
  using Raises = CORBA::IT_Cxx_Raises<>;
};

// The same two, the bindings read into `Bindings` (see BindingsInto).
template <class Bindings> struct ListInto {
  static constexpr const char* name = "list";
  using In = CORBA::IT_Cxx_In<CORBA::ULong>;
  using Results = CORBA::IT_Cxx_Results<BindingsInto<Bindings>, CosNaming::BindingIterator_var>;
  using Raises = CORBA::IT_Cxx_Raises<>;
};
template <class Bindings> struct NextNInto {
  static constexpr const char* name = "next_n";
  using In = CORBA::IT_Cxx_In<CORBA::ULong>;
  using Results = CORBA::IT_Cxx_Results<CORBA::Boolean, BindingsInto<Bindings>>;
  using Raises = CORBA::IT_Cxx_Raises<>;
};

// void BindingIterator::destroy()
struct Destroy {
  static constexpr const char* name = "destroy";
  using In = CORBA::IT_Cxx_In<>;
  using Results = CORBA::IT_Cxx_Results<>;
  using Raises = CORBA::IT_Cxx_Raises<>;
};

}  // namespace naming_ops

// result<0>(): the object bound (an IT_Cxx_ObjRef_var<CORBA::Object>).
using DeferredResolve = CORBA::IT_Cxx_DeferredCall<naming_ops::Resolve>;
// The same, of a NameToResolve.
using DeferredResolveName = CORBA::IT_Cxx_DeferredCall<naming_ops::ResolveName>;
// result<0>(): the first bindings; result<1>(): the iterator over the rest (nil when none).
using DeferredList = CORBA::IT_Cxx_DeferredCall<naming_ops::List>;
// result<0>(): whether bindings came; result<1>(): the bindings.
using DeferredNextN = CORBA::IT_Cxx_DeferredCall<naming_ops::NextN>;
// The same two, result<0>().list / result<1>().list the bindings as `Bindings`.
template <class Bindings> using DeferredListInto = CORBA::IT_Cxx_DeferredCall<naming_ops::ListInto<Bindings>>;
template <class Bindings> using DeferredNextNInto = CORBA::IT_Cxx_DeferredCall<naming_ops::NextNInto<Bindings>>;
using DeferredDestroy = CORBA::IT_Cxx_DeferredCall<naming_ops::Destroy>;
// result<0>(): whether the object says it is of the type (always asked of the object).
// The type id is one of static storage (a generated interface's own).
using DeferredIsA = CORBA::IT_Cxx_DeferredCall<CORBA::IT_Cxx_IsAStatic>;

}  // namespace zpclient

namespace CORBA {

template <> struct IT_Cxx_Marshal<zpclient::NameToResolve> {
  static constexpr ULong min_wire = 4;
  static void write(IT_OutStream& out, const zpclient::NameToResolve& name) {
    out.write_ulong(name.size());
    for (ULong i = 0; i < name.size(); ++i) {
      out.write_string(name[i].id.c_str());
      out.write_string(name[i].kind.c_str());
    }
  }
};

// A binding on the wire: its name (a sequence of id and kind strings), then its type.
template <class Bindings> struct IT_Cxx_Marshal<zpclient::BindingsInto<Bindings>> {
  static constexpr ULong min_wire = 4;
  static void read(IT_InStream& in, zpclient::BindingsInto<Bindings>& v) {
    const ULong n = in.read_ulong();
    // Each binding takes at least its name's count and its type; each component two
    // strings of a length and a NUL.
    in.check_sequence_length(n, 8);
    v.list.clear();
    v.list.resize(n);
    for (auto& binding : v.list) {
      const ULong parts = in.read_ulong();
      in.check_sequence_length(parts, 10);
      binding.name.resize(parts);
      for (auto& part : binding.name) {
        in.read_string(part.id);
        in.read_string(part.kind);
      }
      binding.isContext = static_cast<CosNaming::BindingType>(in.read_ulong()) == CosNaming::ncontext;
    }
  }
};

}  // namespace CORBA
