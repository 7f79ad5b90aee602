// Broker-internal helpers around type codes: the wire codec and the generic value walker.
#pragma once

#include "corba/stream.h"
#include "corba/typecode.h"

namespace CORBA {

// Deepest nesting of type codes (and of anys inside anys) the decoders accept.
inline constexpr ULong IT_max_type_depth = 64;

class IT_TypeCodeCodec {
 public:
  static void encode(TypeCode_ptr tc, IT_OutStream& out);
  // A new reference; MARSHAL on malformed input, too deep nesting or a bad indirection.
  static TypeCode_ptr decode(IT_InStream& in);
};

// Reads one value of type tc from in and writes it to out (re-encoding in out's byte order).
void IT_copy_value(TypeCode_ptr tc, IT_InStream& in, IT_OutStream& out);

}  // namespace CORBA
