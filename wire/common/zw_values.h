// The value scheme both halves of the wire suite share. Every value that crosses the
// wire is a pure function of a seed, and the seed of a parameter or result is a pure
// function of (interface, operation, position, direction). So the mirror server and the
// client driver, built on different brokers from the same IDL, agree on every value
// without exchanging anything but the call itself.
//
// This header is compiled against either broker's C++ mapping. What differs between the
// two (string members and elements, reference holders, Any) lives in the side's
// zw_side.h, which specialises Leaf<T>; everything else is one template per kind, driven
// by the traits that tools/idlmirror/zpwire.py generates per IDL file (Struct<T>,
// Union<T>, enum_count<T>, Iface<T_ptr>).
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace zw {

using Seed = std::uint64_t;

inline Seed mix(Seed s, std::uint64_t v) {
  Seed z = s + 0x9e3779b97f4a7c15ULL * (v + 1);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Set by the driver's self-check: every value it sends and expects is shifted, so that
// the mirror and the driver must both find a mismatch.
inline bool skew = false;

// The suite runs every operation several times; each round gives every parameter
// another value, so that one type shows several union branches, sequence lengths and
// kinds of any. Both sides set it before a round.
inline std::atomic<unsigned> round{0};

// The seed of parameter k (k == number of parameters: the result) of one operation, as
// sent (out == false) or as answered (out == true).
inline Seed seed(const char* iface, const char* op, int k, bool out) {
  Seed h = 0xcbf29ce484222325ULL;
  auto eat = [&h](const char* s) {
    for (; *s; ++s) h = (h ^ static_cast<unsigned char>(*s)) * 0x100000001b3ULL;
    h = (h ^ 0xff) * 0x100000001b3ULL;
  };
  eat(iface);
  eat(op);
  Seed v = mix(mix(mix(h, static_cast<std::uint64_t>(k)), out ? 2 : 1), round.load());
  return skew ? v ^ 0x5bd1e9955bd1e995ULL : v;
}

inline unsigned pick(Seed s, unsigned n) { return static_cast<unsigned>((s >> 21) % n); }

// Edge values, beside the operations: every enum in an any, enumerators outside their
// enum, and unions whose discriminator selects no branch, each sent to the mirror and
// answered through ZW_Control::Edge under the case's name ("<kind> <repository id>").
inline std::string edge_name(const char* kind, const char* id) { return std::string(kind) + " " + id; }
inline Seed edge_seed(const char* kind, const char* id, bool answer) { return seed(id, kind, 0, answer); }
// An enumerator past the last of an enum of n, by 1 to 100.
inline unsigned long outside_enum(unsigned long n, Seed s) { return n + 1 + pick(s, 100); }

// Sequences carry 0 to 3 elements: empty ones and several lengths across the API, and
// nested sequences stay small.
// A bounded sequence (a new one's maximum() is its bound in both mappings) takes any
// length up to its bound, the bound itself included.
template <class T> unsigned seq_length(Seed s) {
  unsigned bound = static_cast<unsigned>(T().maximum());
  return pick(mix(s, 0x5e9), bound != 0 ? bound + 1 : 4);
}

// Strings: empty now and then, otherwise printable text of varying length.
inline std::string expected_string(Seed s) {
  if (pick(s, 7) == 0) return std::string();
  static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 _-./:";
  std::string out;
  unsigned n = 1 + pick(mix(s, 1), 24);
  for (unsigned i = 0; i < n; ++i) out += alphabet[pick(mix(s, i + 2), sizeof alphabet - 1)];
  return out;
}

inline bool expected_nil(Seed s) { return pick(mix(s, 0x0b1), 4) == 0; }

// Anys: empty, or a long, a string, a double or a boolean.
enum class AnyKind { empty, long_, string, double_, boolean };
inline AnyKind expected_any_kind(Seed s) { return static_cast<AnyKind>(pick(mix(s, 0xa11), 5)); }

// Numbers use the whole range of integer types and only doubles and floats that every
// conversion keeps exact.
template <class T> T number(Seed s) {
  if constexpr (std::is_same_v<T, bool>) {
    return ((s >> 13) & 1) != 0;
  } else if constexpr (sizeof(T) == 1) {
    // One mapping's Char is char, the other's unsigned char: printable characters are
    // the same value in both.
    return static_cast<T>('!' + pick(s, 94));
  } else if constexpr (std::is_floating_point_v<T>) {
    return static_cast<T>(static_cast<long>(pick(s, 200001)) - 100000) / static_cast<T>(8);
  } else {
    return static_cast<T>(s ^ (s >> 32));
  }
}

template <class T> std::string show(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return v ? "TRUE" : "FALSE";
  } else if constexpr (std::is_floating_point_v<T>) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", static_cast<double>(v));
    return buf;
  } else if constexpr (sizeof(T) == 1) {
    return std::string("'") + static_cast<char>(v) + "'";
  } else if constexpr (std::is_enum_v<T>) {
    return std::to_string(static_cast<long long>(v));
  } else if constexpr (std::is_signed_v<T>) {
    return std::to_string(static_cast<long long>(v));
  } else {
    return std::to_string(static_cast<unsigned long long>(v));
  }
}

// What one side found wrong in the values it received, each with the path of the value
// ("points[2].x: got 1, expected 2").
class Checker {
 public:
  void fail(const std::string& what) {
    if (failures.size() < kMaxFailures) failures.push_back(path_ + ": " + what);
  }

  template <class T> void member(const char* name, const T& v, Seed s);
  template <class T> void element(unsigned i, const T& v, Seed s);

  bool discriminator(bool ok, const char* branch, long long got) {
    if (!ok) fail("discriminator " + std::to_string(got) + ", expected the one of branch " + branch);
    return ok;
  }

  std::string joined() const {
    std::string out;
    for (const auto& f : failures) out += (out.empty() ? "" : "; ") + f;
    return out;
  }

  std::vector<std::string> failures;

 private:
  static constexpr std::size_t kMaxFailures = 8;
  std::string path_;
  friend class PathScope;
};

class PathScope {
 public:
  PathScope(Checker& c, const std::string& piece) : c_(c), old_(c.path_.size()) { c.path_ += piece; }
  ~PathScope() { c_.path_.resize(old_); }
  PathScope(const PathScope&) = delete;
  PathScope& operator=(const PathScope&) = delete;

 private:
  Checker& c_;
  std::size_t old_;
};

// Traits generated per IDL file.
template <class T> struct Struct : std::false_type {};
template <class T> struct Union : std::false_type {};
template <class T> inline constexpr unsigned enum_count = 0;
template <class P> struct Iface;  // per interface: id, Var

template <class P, class = void> struct IsIface : std::false_type {};
template <class P> struct IsIface<P, std::void_t<decltype(Iface<P>::id)>> : std::true_type {};

// Per-side leaf types (string holders, reference holders, Any).
template <class T, class = void> struct Leaf : std::false_type {};

template <class T>
concept Sequence = requires(T& x, const T& cx) {
  { cx.length() } -> std::convertible_to<unsigned long>;
  x.length(0u);
  x[0u];
};

template <class T> inline constexpr bool always_false = false;

template <class T> void fill(T& x, Seed s);
template <class T> void check(Checker& c, const T& x, Seed s);

// Strings as plain pointers: inout parameters (char*&) and union branches (const char*).
inline void check_string(Checker& c, const char* got, Seed s) {
  std::string want = expected_string(s);
  if (got == nullptr) {
    c.fail("got a null string, expected \"" + want + "\"");
  } else if (want != got) {
    c.fail("got \"" + std::string(got) + "\", expected \"" + want + "\"");
  }
}

}  // namespace zw

// The side's broker: CORBA, String_var, references, Any; and its Leaf specialisations,
// built on the helpers above.
#include "zw_side.h"

namespace zw {

template <> struct Leaf<char*> : std::true_type {
  static void fill(char*& x, Seed s) {
    CORBA::string_free(x);
    x = CORBA::string_dup(expected_string(s).c_str());
  }
  static void check(Checker& c, char* const& x, Seed s) { check_string(c, x, s); }
};
template <> struct Leaf<const char*> : std::true_type {
  static void check(Checker& c, const char* const& x, Seed s) { check_string(c, x, s); }
};
template <> struct Leaf<CORBA::String_var> : std::true_type {
  static void fill(CORBA::String_var& x, Seed s) { x = CORBA::string_dup(expected_string(s).c_str()); }
  static void check(Checker& c, const CORBA::String_var& x, Seed s) { check_string(c, x.in(), s); }
};

// A reference of interface P: nil, or the mirror object of that interface.
inline void check_object(Checker& c, CORBA::Object_ptr got, const char* id, Seed s) {
  bool want_nil = expected_nil(s);
  if (CORBA::is_nil(got)) {
    if (!want_nil) c.fail(std::string("got a nil reference, expected the mirror of ") + id);
    return;
  }
  if (want_nil) {
    c.fail("got a reference, expected nil");
    return;
  }
  CORBA::Object_ptr want = expected_object(id);
  if (CORBA::is_nil(want) || !got->_is_equivalent(want))
    c.fail(std::string("got a reference that is not the mirror of ") + id);
}

template <class P> P make_ref(Seed s) {
  if (expected_nil(s)) return Iface<P>::Class::_nil();
  return narrow<P>(expected_object(Iface<P>::id));
}

template <class P> struct Leaf<P, std::enable_if_t<IsIface<P>::value>> : std::true_type {
  static void fill(P& x, Seed s) {
    CORBA::release(x);
    x = make_ref<P>(s);
  }
  static void check(Checker& c, const P& x, Seed s) { check_object(c, x, Iface<P>::id, s); }
};

template <class A> void fill_any(A& x, Seed s) {
  switch (expected_any_kind(s)) {
    case AnyKind::empty: x = A(); break;
    case AnyKind::long_: x <<= number<CORBA::Long>(mix(s, 1)); break;
    case AnyKind::string: x <<= expected_string(mix(s, 1)).c_str(); break;
    case AnyKind::double_: x <<= number<CORBA::Double>(mix(s, 1)); break;
    case AnyKind::boolean: x <<= typename A::from_boolean(number<CORBA::Boolean>(mix(s, 1))); break;
  }
}

template <class A> void check_any(Checker& c, const A& x, Seed s) {
  Seed v = mix(s, 1);
  switch (expected_any_kind(s)) {
    case AnyKind::empty:
      if (!any_is_empty(x)) c.fail("got a value, expected an empty any");
      return;
    case AnyKind::long_: {
      CORBA::Long got = 0;
      if (!(x >>= got)) return c.fail("expected a long in the any");
      if (got != number<CORBA::Long>(v)) c.fail("any: got " + show(got) + ", expected " + show(number<CORBA::Long>(v)));
      return;
    }
    case AnyKind::string: {
      const char* got = nullptr;
      if (!(x >>= got)) return c.fail("expected a string in the any");
      check_string(c, got, v);
      return;
    }
    case AnyKind::double_: {
      CORBA::Double got = 0;
      if (!(x >>= got)) return c.fail("expected a double in the any");
      if (got != number<CORBA::Double>(v)) c.fail("any: got " + show(got) + ", expected " + show(number<CORBA::Double>(v)));
      return;
    }
    case AnyKind::boolean: {
      CORBA::Boolean got = false;
      if (!(x >>= typename A::to_boolean(got))) return c.fail("expected a boolean in the any");
      if (got != number<CORBA::Boolean>(v)) c.fail("any: got " + show(got) + ", expected " + show(number<CORBA::Boolean>(v)));
      return;
    }
  }
}

template <> struct Leaf<CORBA::Any> : std::true_type {
  static void fill(CORBA::Any& x, Seed s) { fill_any(x, s); }
  static void check(Checker& c, const CORBA::Any& x, Seed s) { check_any(c, x, s); }
};

// A value for a union branch modifier: strings and references go through a holder that
// owns them, every other branch type is itself.
template <class G, class = void> struct Temp {
  std::remove_cvref_t<G> v{};
  const std::remove_cvref_t<G>& get() const { return v; }
};
template <class G> struct Temp<G, std::enable_if_t<std::is_same_v<std::remove_cvref_t<G>, const char*>>> {
  CORBA::String_var v;
  const char* get() const { return v.in(); }
};
template <class G> struct Temp<G, std::enable_if_t<IsIface<std::remove_cvref_t<G>>::value>> {
  typename Iface<std::remove_cvref_t<G>>::Var v;
  std::remove_cvref_t<G> get() const { return v.in(); }
};

template <class T> void fill(T& x, Seed s) {
  if constexpr (Leaf<T>::value) {
    Leaf<T>::fill(x, s);
  } else if constexpr (std::is_enum_v<T>) {
    static_assert(enum_count<T> > 0, "enum without generated traits");
    x = static_cast<T>(pick(s, enum_count<T>));
  } else if constexpr (std::is_arithmetic_v<T>) {
    x = number<T>(s);
  } else if constexpr (std::is_array_v<T>) {
    for (std::size_t i = 0; i < std::extent_v<T>; ++i) fill(x[i], mix(s, i));
  } else if constexpr (Struct<T>::value) {
    std::uint64_t i = 0;
    Struct<T>::each(x, [&](const char*, auto& m) { fill(m, mix(s, i++)); });
  } else if constexpr (Union<T>::value) {
    Union<T>::fill(x, s);
  } else if constexpr (Sequence<T>) {
    unsigned n = seq_length<T>(s);
    x.length(n);
    for (unsigned i = 0; i < n; ++i) {
      auto&& e = x[i];
      fill(e, mix(s, i));
    }
  } else {
    static_assert(always_false<T>, "no value scheme for this type");
  }
}

template <class T> void check(Checker& c, const T& x, Seed s) {
  if constexpr (Leaf<T>::value) {
    Leaf<T>::check(c, x, s);
  } else if constexpr (std::is_enum_v<T>) {
    auto want = static_cast<T>(pick(s, enum_count<T>));
    if (x != want) c.fail("got enumerator " + show(x) + ", expected " + show(want));
  } else if constexpr (std::is_arithmetic_v<T>) {
    T want = number<T>(s);
    if (x != want) c.fail("got " + show(x) + ", expected " + show(want));
  } else if constexpr (std::is_array_v<T>) {
    for (std::size_t i = 0; i < std::extent_v<T>; ++i) c.element(static_cast<unsigned>(i), x[i], mix(s, i));
  } else if constexpr (Struct<T>::value) {
    std::uint64_t i = 0;
    Struct<T>::each(x, [&](const char* name, const auto& m) { c.member(name, m, mix(s, i++)); });
  } else if constexpr (Union<T>::value) {
    Union<T>::check(c, x, s);
  } else if constexpr (Sequence<T>) {
    unsigned n = seq_length<T>(s);
    if (x.length() != n) {
      c.fail("got " + std::to_string(x.length()) + " elements, expected " + std::to_string(n));
      return;
    }
    for (unsigned i = 0; i < n; ++i) c.element(i, x[i], mix(s, i));
  } else {
    static_assert(always_false<T>, "no value scheme for this type");
  }
}

template <class T> void Checker::member(const char* name, const T& v, Seed s) {
  PathScope p(*this, std::string(path_.empty() ? "" : ".") + name);
  check(*this, v, s);
}

template <class T> void Checker::element(unsigned i, const T& v, Seed s) {
  PathScope p(*this, "[" + std::to_string(i) + "]");
  check(*this, v, s);
}

}  // namespace zw
