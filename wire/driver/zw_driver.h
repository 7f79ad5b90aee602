// The driver's side of a generated operation: fills what it sends from the value scheme,
// checks what comes back against it, and asks the mirror server how it judged what it
// received.
#pragma once

#include "zw_values.h"

#include <string>

namespace zw {

// One operation call being made.
class Call {
 public:
  Call(const char* iface, const char* op) : iface_(iface), op_(op) {}

  template <class T> void fill(T& x, int k) { zw::fill(x, seed(iface_, op_, k, false)); }
  template <class T> void check(const char* name, const T& x, int k) { checker.member(name, x, seed(iface_, op_, k, true)); }
  template <class T> void check_ptr(const char* name, const T* p, int k) {
    if (p == nullptr) {
      checker.fail(std::string(name) + ": no value");
      return;
    }
    check(name, *p, k);
  }

  Checker checker;

 private:
  const char* iface_;
  const char* op_;
};

class Driver {
 public:
  virtual ~Driver() = default;

  // The mirror object of interface X, typed as our proxies type references they receive.
  template <class X> CORBA::IT_Cxx_ObjRef_var<X> target() {
    return CORBA::IT_Cxx_ObjRef_var<X>(narrow<X*>(expected_object(X::_it_fw_type_id.c_str())));
  }

  template <class F> void call(const char* op, F&& body, bool oneway) {
    using B = std::remove_reference_t<F>;
    run(op, [](void* f, Call& c) { (*static_cast<B*>(f))(c); }, &body, oneway);
  }

  virtual void run(const char* op, void (*thunk)(void*, Call&), void* body, bool oneway) = 0;
};

// Every generated interface driver registers itself.
class DriverRegistration {
 public:
  using Function = void (*)(Driver&);
  DriverRegistration(const char* iface, unsigned operations, Function drive);
};

// ---- edge values ----

// What the edge cases need of an enum or a union, as plain functions: each type adds only
// these few lines to a unit; the cases themselves are in main.cpp.
struct EnumEdgeOps {
  void (*insert)(CORBA::Any& a, unsigned long value);
  bool (*extract)(const CORBA::Any& a, unsigned long& value);
};
void register_enum_edges(const char* id, unsigned long enumerators, EnumEdgeOps ops);

template <class E> void insert_enum(CORBA::Any& a, unsigned long value) { a <<= static_cast<E>(value); }
template <class E> bool extract_enum(const CORBA::Any& a, unsigned long& value) {
  E e{};
  if (!(a >>= e)) return false;
  value = static_cast<unsigned long>(e);
  return true;
}

template <class E> struct EnumEdges {
  explicit EnumEdges(const char* id) { register_enum_edges(id, enum_count<E>, {&insert_enum<E>, &extract_enum<E>}); }
};

// How a union to send is made: never set, given a discriminator through _d, or read from
// octets (the only way our unions take a discriminator outside their enum).
enum class UnionMade { fresh, by_d, from_octets };
struct UnionEdgeOps {
  void (*insert)(CORBA::Any& a, UnionMade how, unsigned long discriminator);
  // The discriminator and the active branch (-1 for none) of a union in an any.
  bool (*decode)(const CORBA::Any& a, unsigned long& discriminator, int& active);
};
// `none`: a discriminator of no branch within the discriminator's type, when has_none;
// `enumerators`: the count of an enum discriminator, 0 for other discriminators.
void register_union_edges(const char* id, bool has_none, unsigned long none, unsigned long enumerators,
                          UnionEdgeOps ops);

template <class U, class S> void insert_union(CORBA::Any& a, UnionMade how, unsigned long discriminator) {
  U u;
  if (how == UnionMade::by_d) u._d(static_cast<typename U::_it_disc_type>(discriminator));
  if (how == UnionMade::from_octets) {
    CORBA::ULong d = static_cast<CORBA::ULong>(discriminator);
    CORBA::IT_InStream in(reinterpret_cast<const CORBA::Octet*>(&d), sizeof d, CORBA::IT_native_little_endian);
    CORBA::IT_Cxx_Marshal<U>::read(in, u);
  }
  CORBA::IT_Cxx_insert<S>(a, u);
}
template <class U, class S> bool decode_union(const CORBA::Any& a, unsigned long& discriminator, int& active) {
  U u;
  S into(&u);
  if (!a.it_decode_generic(into.get_type_nc(), into)) return false;
  discriminator = static_cast<unsigned long>(u._d());
  active = u._it_active();
  return true;
}

template <class U, class S> struct UnionEdges {
  UnionEdges(const char* id, bool has_none, unsigned long none, unsigned long enumerators) {
    register_union_edges(id, has_none, none, enumerators, {&insert_union<U, S>, &decode_union<U, S>});
  }
};

}  // namespace zw
