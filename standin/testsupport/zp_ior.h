// Stringified references that tests make up: an object of a given type at a given
// address, whether or not anything answers there (a binding left by a server that has
// gone, a server that accepts and never answers).
#pragma once

#include <CORBA.h>

#include <cstdio>
#include <string>

namespace zptest {

inline std::string IorAt(const char* typeId, const char* host, unsigned short port,
                         const std::string& key = "test") {
  CORBA::IT_OutStream profile;
  profile.write_octet(CORBA::IT_native_little_endian);
  profile.write_octet(1);
  profile.write_octet(2);
  profile.write_string(host);
  profile.write_ushort(port);
  profile.write_ulong(static_cast<CORBA::ULong>(key.size()));
  profile.write_octet_array(reinterpret_cast<const CORBA::Octet*>(key.data()),
                            static_cast<CORBA::ULong>(key.size()));
  profile.write_ulong(0);  // no tagged components

  CORBA::IT_OutStream ior;
  ior.write_octet(CORBA::IT_native_little_endian);
  ior.write_string(typeId);
  ior.write_ulong(1);
  ior.write_ulong(0);  // internet profile
  ior.write_ulong(static_cast<CORBA::ULong>(profile.size()));
  ior.write_octet_array(profile.data(), static_cast<CORBA::ULong>(profile.size()));

  std::string text = "IOR:";
  char pair[3];
  for (std::size_t i = 0; i < ior.size(); ++i) {
    std::snprintf(pair, sizeof pair, "%02x", ior.data()[i]);
    text += pair;
  }
  return text;
}

}  // namespace zptest
