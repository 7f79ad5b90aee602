// The one mechanism behind every generated union: a discriminator and at most one active
// branch. A discriminator that selects no branch is a normal state (read from a peer, or set
// by the caller while none is selected): the union then holds no branch and writes the
// discriminator alone. A discriminator that selects a branch which holds nothing yet (a
// never-set union) writes that branch's value-initialised value, so no union can put
// malformed data on the wire.
#pragma once

#include "corba/exception.h"
#include "corba/static/marshal.h"
#include "corba/stream.h"
#include "corba/types.h"

#include <cstddef>
#include <tuple>
#include <utility>

namespace CORBA {

struct IT_Cxx_UnionTag {};

// Accessing a branch that is not the active one, or moving the discriminator to another
// branch while one is active: BAD_PARAM.
[[noreturn]] void IT_Cxx_union_bad_access(const char* what);

// Derived provides `static int _it_branch(D)` (branch index or -1) and
// `static D _it_default_disc()` (the discriminator of a never-set union).
template <class Derived, class D, class... B> class IT_Cxx_Union : public IT_Cxx_UnionTag {
 public:
  using _it_disc_type = D;

  D _d() const { return _it_d; }
  // Another label of the branch the discriminator selects now (whether or not that branch
  // was given a value yet), or any value while it selects none. A branch is chosen with
  // its setter; otherwise a never-set union could be made to write a branch nobody set.
  void _d(D v) {
    int current = Derived::_it_branch(_it_d);
    if (current >= 0 && Derived::_it_branch(v) != current)
      IT_Cxx_union_bad_access("discriminator selects another branch");
    _it_d = v;
  }
  // The active branch's index in declaration order, -1 for none.
  int _it_active() const { return _it_act; }
  // Drops the active branch and takes a discriminator that selects none (or the
  // never-set state when every value selects one).
  void _it_reset() {
    drop();
    _it_d = Derived::_it_default_disc();
  }

  void _it_read(IT_InStream& in) {
    D d{};
    IT_Cxx_Marshal<D>::read(in, d);
    int b = Derived::_it_branch(d);
    if (b < 0) {
      drop();
    } else {
      read_branch(in, b, std::index_sequence_for<B...>{});
    }
    _it_d = d;
  }
  void _it_write(IT_OutStream& out) const {
    IT_Cxx_Marshal<D>::write(out, _it_d);
    int b = Derived::_it_branch(_it_d);
    if (b >= 0) write_branch(out, b, std::index_sequence_for<B...>{});
  }

 protected:
  IT_Cxx_Union() : _it_d(Derived::_it_default_disc()) {}

  template <std::size_t I> const auto& _it_get() const {
    if (_it_act != static_cast<int>(I)) IT_Cxx_union_bad_access("branch is not active");
    return std::get<I>(_it_b);
  }
  template <std::size_t I> auto& _it_get() {
    if (_it_act != static_cast<int>(I)) IT_Cxx_union_bad_access("branch is not active");
    return std::get<I>(_it_b);
  }
  template <std::size_t I, class V> void _it_set(V&& v, D label) {
    if (_it_act != static_cast<int>(I)) drop();
    std::get<I>(_it_b) = std::forward<V>(v);
    _it_act = static_cast<int>(I);
    _it_d = label;
  }

 private:
  // Every branch has its own value-initialised storage (none allocates anything until it
  // is given a value); leaving a branch resets it, so a string or reference it held is
  // released at once.
  void drop() {
    if (_it_act >= 0) reset_branch(std::index_sequence_for<B...>{});
    _it_act = -1;
  }
  template <std::size_t... I> void reset_branch(std::index_sequence<I...>) {
    ((static_cast<int>(I) == _it_act ? void(std::get<I>(_it_b) = std::tuple_element_t<I, std::tuple<B...>>{}) : void()), ...);
  }
  template <std::size_t... I> void read_branch(IT_InStream& in, int b, std::index_sequence<I...>) {
    ((static_cast<int>(I) == b ? read_one<I>(in) : void()), ...);
  }
  template <std::size_t I> void read_one(IT_InStream& in) {
    // Read into a fresh value first so that a failed read leaves the union as it was.
    std::tuple_element_t<I, std::tuple<B...>> v{};
    IT_Cxx_Marshal<decltype(v)>::read(in, v);
    if (_it_act != static_cast<int>(I)) drop();
    std::get<I>(_it_b) = std::move(v);
    _it_act = static_cast<int>(I);
  }
  template <std::size_t... I> void write_branch(IT_OutStream& out, int b, std::index_sequence<I...>) const {
    ((static_cast<int>(I) == b ? write_one<I>(out) : void()), ...);
  }
  template <std::size_t I> void write_one(IT_OutStream& out) const {
    using T = std::tuple_element_t<I, std::tuple<B...>>;
    if (_it_act == static_cast<int>(I)) {
      IT_Cxx_Marshal<T>::write(out, std::get<I>(_it_b));
    } else {
      T v{};
      IT_Cxx_Marshal<T>::write(out, v);
    }
  }

  D _it_d;
  int _it_act = -1;
  std::tuple<B...> _it_b{};
};

template <class U>
  requires std::is_base_of_v<IT_Cxx_UnionTag, U>
struct IT_Cxx_Marshal<U> {
  static constexpr ULong min_wire = IT_Cxx_Marshal<typename U::_it_disc_type>::min_wire;
  static void read(IT_InStream& in, U& v) { v._it_read(in); }
  static void write(IT_OutStream& out, const U& v) { v._it_write(out); }
};

}  // namespace CORBA
