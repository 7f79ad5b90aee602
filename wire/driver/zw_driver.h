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

}  // namespace zw
