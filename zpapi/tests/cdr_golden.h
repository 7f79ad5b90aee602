// Shared helpers of the per-area golden CDR tests. Expected octets are spelled out by hand
// in each test; the helpers here only turn single numbers into their little-endian octets
// (IEEE doubles and floats are easy to get wrong by hand) and run the three checks every
// golden value gets: written exactly, read back right, and written again unchanged.
#pragma once

#include "wire.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace zpgolden {

static_assert(std::endian::native == std::endian::little, "golden octets are little-endian");

using zptest::hex;
using zptest::Octets;
using zptest::to_hex;

template <class T> std::string le(T v) {
  std::uint8_t b[sizeof(T)];
  std::memcpy(b, &v, sizeof(T));
  return to_hex(Octets(b, b + sizeof(T)));
}
inline std::string d(double v) { return le(v) + " "; }
inline std::string f(float v) { return le(v) + " "; }

// n zero octets.
inline std::string zeros(std::size_t n) { return std::string(2 * n, '0') + " "; }

// A nil reference: type id "" (length 1, one NUL, three octets of padding) and no profiles.
inline const std::string kNil = "01000000 00000000 00000000 ";

// A reference with one IIOP 1.0 profile for 127.0.0.1:2809 and a four-octet object key;
// 60 octets, so a reference that starts on a multiple of 4 ends on one. The key tells the
// references of one test apart.
inline std::string ior(const char key[5]) {
  std::string k = to_hex(Octets(key, key + 4));
  return "10000000 49444c3a 5a505f52 6f6f743a 312e3000 "  // "IDL:ZP_Root:1.0"
         "01000000 00000000 1c000000 "                     // one profile, TAG_INTERNET_IOP, 28 octets
         "01010000 "                                       // little-endian, IIOP 1.0, padding
         "0a000000 3132372e 302e302e 3100 f90a "           // "127.0.0.1", port 2809
         "04000000 " + k + " ";
}

// A typed reference read from ior(key) through the marshalling class S of its interface.
template <class S, class T> T* ref(const char key[5]) {
  Octets o = hex(ior(key));
  CORBA::IT_InStream in(o.data(), o.size(), true, zptest::orb());
  T* p = nullptr;
  S(&p).read(in);
  return p;
}

// The object key of a reference read by these tests, or "" for nil: the reference written
// alone must be ior(key).
template <class S, class T> std::string key_of(T* p) {
  if (!p) return "";
  CORBA::IT_OutStream out(zptest::orb());
  S s(&p);
  s.write(out);
  if (out.size() != 60) return "?";
  return std::string(reinterpret_cast<const char*>(out.data()) + 56, 4);
}

// value written through S is `expected`; `expected` read through S passes `check`; the
// value read is written again as `expected`.
template <class S, class T>
void golden(const T& value, const std::string& expected,
            const std::type_identity_t<std::function<void(const T&)>>& check) {
  Octets want = hex(expected);
  EXPECT_EQ(to_hex(zptest::write<S>(value)), to_hex(want)) << "written";
  std::unique_ptr<T> back(zptest::read_new<S, T>(want));
  ASSERT_NE(back, nullptr);
  if (check) check(*back);
  EXPECT_EQ(to_hex(zptest::write<S>(*back)), to_hex(want)) << "written again after reading";
}

// target as `octets` read through S say. A union whose never-set discriminator is a label
// refuses a discriminator of no branch from its caller, so such values come from the wire.
template <class S, class T> void read_into(T& target, const std::string& octets) {
  Octets o = hex(octets);
  CORBA::IT_InStream in(o.data(), o.size(), true, zptest::orb());
  T* slot = &target;
  S(&slot).read(in);
}

// Reading `octets` through S into the existing `target` must fail with E.
template <class S, class E, class T> void read_fails(const std::string& octets, T& target) {
  Octets o = hex(octets);
  CORBA::IT_InStream in(o.data(), o.size(), true, zptest::orb());
  T* slot = &target;
  EXPECT_THROW(S(&slot).read(in), E);
}

// n doubles numbered from first, as expected octets.
inline std::string ds(double first, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += d(first + i);
  return s;
}

// One union value: how to set it, its octets, and what a read of them must give.
template <class U> struct UnionCase {
  const char* name;
  std::function<void(U&)> set;
  std::string expected;
  std::function<void(const U&)> check;
};

// Each case through golden(), then through a copy and an assignment, which must keep the
// discriminator and the branch.
template <class S, class U> void run_cases(const std::vector<UnionCase<U>>& cases) {
  for (const UnionCase<U>& c : cases) {
    SCOPED_TRACE(c.name);
    U u;
    c.set(u);
    golden<S>(u, c.expected, c.check);
    U copy(u);
    U assigned;
    assigned = u;
    EXPECT_EQ(to_hex(zptest::write<S>(copy)), to_hex(hex(c.expected)));
    EXPECT_EQ(to_hex(zptest::write<S>(assigned)), to_hex(hex(c.expected)));
  }
}

}  // namespace zpgolden
