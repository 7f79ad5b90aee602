// Code set negotiation for char data, by the rules of CORBA's code set conversion: the
// natives when they agree, else the server's native when we convert to it, else ours when
// the server converts from it, else a conversion set both have, else UTF-8.
#include "codeset.h"

#include <algorithm>

namespace CORBA {

namespace {

// What we convert strings to and from besides our native UTF-8.
constexpr ULong kOurCharConversions[] = {IT_CODESET_LATIN1};

bool converts(ULong cs) {
  return std::find(std::begin(kOurCharConversions), std::end(kOurCharConversions), cs) !=
         std::end(kOurCharConversions);
}

void read_list(IT_InStream& in, std::vector<ULong>& out) {
  ULong n = in.read_ulong();
  in.check_sequence_length(n, 4);
  out.resize(n);
  for (ULong i = 0; i < n; ++i) out[i] = in.read_ulong();
}

}  // namespace

bool IT_decode_codesets(const std::vector<Octet>& body, IT_CodeSetInfo& info) {
  return IT_decode_codesets(body.data(), body.size(), info);
}

bool IT_decode_codesets(const Octet* body, std::size_t size, IT_CodeSetInfo& info) {
  try {
    if (size == 0) return false;
    IT_InStream in(body, size, body[0] != 0);
    in.skip(1);
    info.native_char = in.read_ulong();
    read_list(in, info.conversion_char);
    info.native_wchar = in.read_ulong();
    read_list(in, info.conversion_wchar);
    return true;
  } catch (const MARSHAL&) {
    return false;
  }
}

std::vector<Octet> IT_encode_our_codesets() {
  IT_OutStream cs;
  cs.write_boolean(IT_native_little_endian);
  cs.write_ulong(IT_NATIVE_CHAR_CODESET);
  cs.write_ulong(static_cast<ULong>(std::size(kOurCharConversions)));
  for (ULong c : kOurCharConversions) cs.write_ulong(c);
  cs.write_ulong(IT_NATIVE_WCHAR_CODESET);
  cs.write_ulong(0);
  return std::vector<Octet>(cs.data(), cs.data() + cs.size());
}

ULong IT_negotiate_char_codeset(const IT_CodeSetInfo* info) {
  if (!info || info->native_char == 0) return IT_CODESET_LATIN1;
  const ULong server = info->native_char;
  if (server == IT_NATIVE_CHAR_CODESET) return server;
  if (converts(server)) return server;
  const auto& theirs = info->conversion_char;
  if (std::find(theirs.begin(), theirs.end(), IT_NATIVE_CHAR_CODESET) != theirs.end()) return IT_NATIVE_CHAR_CODESET;
  for (ULong c : theirs)
    if (converts(c)) return c;
  return IT_CODESET_UTF8;
}

void IT_write_codesets_context(IT_OutStream& out, ULong tcs_char) {
  IT_OutStream enc;
  enc.write_boolean(IT_native_little_endian);
  enc.write_ulong(tcs_char);
  enc.write_ulong(IT_NATIVE_WCHAR_CODESET);
  out.write_encapsulation(enc);
}

ULong IT_read_codesets_context(const Octet* data, std::size_t len) {
  if (len < 1) return 0;
  try {
    IT_InStream in(data, len, data[0] != 0);
    in.skip(1);
    return in.read_ulong();
  } catch (const MARSHAL&) {
    return 0;
  }
}

}  // namespace CORBA
