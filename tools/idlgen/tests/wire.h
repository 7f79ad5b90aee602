// Helpers of the generated-code tests: hex octet strings, and marshalling a value through
// its generated marshalling class into octets and back.
#pragma once

#include <CORBA.h>

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

namespace zptest {

using Octets = std::vector<std::uint8_t>;

// "0300 0000 6162" -> {3, 0, 0, 0, 'a', 'b'}; spaces are for the reader.
inline Octets hex(const std::string& s) {
  Octets out;
  int hi = -1;
  for (char c : s) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

inline std::string to_hex(const Octets& o) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < o.size(); ++i) {
    if (i && i % 4 == 0) s += ' ';
    s += d[o[i] >> 4];
    s += d[o[i] & 15];
  }
  return s;
}

// The process's test ORB (object references need one).
inline CORBA::ORB_ptr orb() {
  static CORBA::ORB_ptr o = [] {
    static char name[] = "zp-generated-code-test";
    static char* argv[] = {name, nullptr};
    int argc = 1;
    return CORBA::ORB_init(argc, argv, "zp-generated-code-test");
  }();
  return o;
}

// Writes a value through marshalling class S (little-endian hosts only: the golden
// octets are little-endian).
template <class S, class T> Octets write(const T& v) {
  CORBA::IT_OutStream out(orb());
  S s(&v);
  s.write(out);
  return Octets(out.data(), out.data() + out.size());
}

// Reads octets into a fresh value through S (into a null slot, so S allocates it).
template <class S, class T> T* read_new(const Octets& o, bool little_endian = true) {
  CORBA::IT_InStream in(o.data(), o.size(), little_endian, orb());
  T* v = nullptr;
  S s(&v);
  s.read(in);
  return v;
}

}  // namespace zptest
