// The mirror server's side of a generated operation: checks what arrived against the
// value scheme, answers from it, and records a verdict per operation for the driver to
// fetch through ZW_Control.
#pragma once

#include "zw_values.h"

#include <functional>
#include <string>

namespace zw {

// Records "" (passed) or the failures of one call of interface::op.
void record_verdict(const std::string& iface, const std::string& op, const std::string& verdict);

// One operation call being served.
class Served {
 public:
  Served(const char* iface, const char* op) : iface_(iface), op_(op) {}
  ~Served() { record_verdict(iface_, op_, checker_.joined()); }
  Served(const Served&) = delete;
  Served& operator=(const Served&) = delete;

  template <class T> void in(const char* name, int k, const T& x) { checker_.member(name, x, sent(k)); }
  template <class T> void inout(const char* name, int k, T& x) {
    in(name, k, x);
    fill(x, answered(k));
  }
  template <class T> void out(int k, T& x) { fill(x, answered(k)); }

  char* make_string(int k) { return CORBA::string_dup(expected_string(answered(k)).c_str()); }
  template <class P> P make_ref(int k) { return zw::make_ref<P>(answered(k)); }
  template <class T> T* make(int k) {
    T* p = new T;
    fill(*p, answered(k));
    return p;
  }
  template <class T> T value(int k) {
    T v{};
    fill(v, answered(k));
    return v;
  }

 private:
  Seed sent(int k) const { return seed(iface_, op_, k, false); }
  Seed answered(int k) const { return seed(iface_, op_, k, true); }

  const char* iface_;
  const char* op_;
  Checker checker_;
};

// Every generated mirror class registers a factory under its repository id.
class MirrorRegistration {
 public:
  using Factory = PortableServer::ServantBase* (*)();
  MirrorRegistration(const char* id, Factory make);
};

// ---- edge values ----

// What the edge cases need of an enum or a union, as plain functions: each type adds only
// these few lines to a unit; the cases themselves are in main.cpp.
struct EnumEdgeOps {
  // False (or MARSHAL) when the any holds no value of the enum, as omniORB judges it.
  bool (*extract)(const CORBA::Any& a, unsigned long& value);
  void (*insert)(CORBA::Any& a, unsigned long value);
};
void register_enum_edges(const char* id, unsigned long enumerators, EnumEdgeOps ops);

template <class E> bool extract_enum(const CORBA::Any& a, unsigned long& value) {
  E e{};
  if (!(a >>= e)) return false;
  value = static_cast<unsigned long>(e);
  return true;
}
template <class E> void insert_enum(CORBA::Any& a, unsigned long value) { a <<= static_cast<E>(value); }

template <class E> struct EnumEdges {
  explicit EnumEdges(const char* id) { register_enum_edges(id, enum_count<E>, {&extract_enum<E>, &insert_enum<E>}); }
};

struct UnionEdgeOps {
  bool (*extract)(const CORBA::Any& a, unsigned long& discriminator);
  // A union of no branch with this discriminator; null when omniORB's class cannot hold
  // one (it has _default() exactly when some discriminator selects no branch).
  void (*insert_none)(CORBA::Any& a, unsigned long discriminator);
};
void register_union_edges(const char* id, bool has_none, unsigned long none, unsigned long enumerators,
                          UnionEdgeOps ops);

template <class U> bool extract_union(const CORBA::Any& a, unsigned long& discriminator) {
  const U* u = nullptr;
  if (!(a >>= u)) return false;
  discriminator = static_cast<unsigned long>(u->_d());
  return true;
}
template <class U> void insert_union_none(CORBA::Any& a, unsigned long discriminator) {
  U u;
  u._default();
  u._d(static_cast<decltype(u._d())>(discriminator));
  a <<= u;
}

template <class U> struct UnionEdges {
  UnionEdges(const char* id, bool has_none, unsigned long none, unsigned long enumerators) {
    void (*insert_none)(CORBA::Any&, unsigned long) = nullptr;
    if constexpr (requires(U& x) { x._default(); }) insert_none = &insert_union_none<U>;
    register_union_edges(id, has_none, none, enumerators, {&extract_union<U>, insert_none});
  }
};

}  // namespace zw
