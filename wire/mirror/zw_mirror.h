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

}  // namespace zw
