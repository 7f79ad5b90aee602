// Which code set char data travels in. Strings in this process are UTF-8; on the wire they
// are UTF-8 or ISO 8859-1, chosen per connection: the client side from the code sets the
// target's reference publishes, the serving side from the CodeSets context the caller sends.
#pragma once

#include "corba/stream.h"

#include <vector>

namespace CORBA {

inline constexpr ULong IT_CODESET_LATIN1 = 0x00010001;
inline constexpr ULong IT_CODESET_UTF16 = 0x00010109;
inline constexpr ULong IT_CODESET_UTF8 = 0x05010001;

inline constexpr ULong IT_NATIVE_CHAR_CODESET = IT_CODESET_UTF8;
inline constexpr ULong IT_NATIVE_WCHAR_CODESET = IT_CODESET_UTF16;

// The code set component of a reference, as published by its server.
struct IT_CodeSetInfo {
  ULong native_char = 0;
  std::vector<ULong> conversion_char;
  ULong native_wchar = 0;
  std::vector<ULong> conversion_wchar;
};

// Decodes a TAG_CODE_SETS component body; false when it is malformed.
bool IT_decode_codesets(const std::vector<Octet>& body, IT_CodeSetInfo& info);
bool IT_decode_codesets(const Octet* body, std::size_t size, IT_CodeSetInfo& info);
// The component our own references publish.
std::vector<Octet> IT_encode_our_codesets();

// The char transmission code set for a server publishing `info` (nullptr: none published,
// which means ISO 8859-1).
ULong IT_negotiate_char_codeset(const IT_CodeSetInfo* info);

// Writes the CodeSets service context body (an encapsulation) for the given choice.
void IT_write_codesets_context(IT_OutStream& out, ULong tcs_char);
// Reads the char transmission code set from a CodeSets context body; 0 when malformed.
ULong IT_read_codesets_context(const Octet* data, std::size_t len);

// The stream setting that goes with a transmission code set.
inline IT_CharCoding IT_coding_for(ULong tcs_char) {
  return tcs_char == IT_CODESET_LATIN1 ? IT_CharCoding::latin1 : IT_CharCoding::native;
}

}  // namespace CORBA
