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

// The address and object key of the reference's first internet profile, under `typeId`,
// made as IorAt makes a reference (GIOP 1.2, no components). Empty when it has none.
inline std::string RetypedIor(const std::string& ior, const char* typeId) {
  if (ior.rfind("IOR:", 0) != 0 || ior.size() % 2) return {};
  std::string octets;
  for (std::size_t i = 4; i + 1 < ior.size(); i += 2) octets += static_cast<char>(std::stoi(ior.substr(i, 2), nullptr, 16));
  if (octets.empty()) return {};
  const auto* data = reinterpret_cast<const CORBA::Octet*>(octets.data());
  CORBA::IT_InStream in(data + 1, octets.size() - 1, data[0] != 0, nullptr, 1);
  CORBA::String_var oldType = in.read_string();
  const CORBA::ULong profiles = in.read_ulong();
  for (CORBA::ULong p = 0; p < profiles; ++p) {
    const CORBA::ULong tag = in.read_ulong();
    const CORBA::ULong length = in.read_ulong();
    const CORBA::Octet* body = in.read_raw(length);
    if (tag != 0 || length == 0) continue;
    CORBA::IT_InStream profile(body + 1, length - 1, body[0] != 0, nullptr, 1);
    profile.read_octet();  // major
    profile.read_octet();  // minor
    CORBA::String_var host = profile.read_string();
    const CORBA::UShort port = profile.read_ushort();
    const CORBA::ULong keyLength = profile.read_ulong();
    const CORBA::Octet* key = profile.read_raw(keyLength);
    return IorAt(typeId, host.in(), port, std::string(reinterpret_cast<const char*>(key), keyLength));
  }
  return {};
}

}  // namespace zptest
