// Fuzz target: type codes, anys and object references decoded from outside octets, in
// both byte orders; whatever decodes is encoded again and decoded once more.
#include "CORBA.h"
#include "ior.h"

#include <cstddef>
#include <cstdint>

using namespace CORBA;

// Takes the byte order and the kind of decoder from the first octet and gives that decoder the
// rest. An any gets a full round trip, a type code is compared and encoded, and a reference has
// its profiles taken apart and its string form parsed. System exceptions, BadKind and Bounds count
// as a proper refusal of bad input; other exceptions escape to the fuzzer.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool little = data[0] & 1;
  // A first octet of 5 gives little-endian and 2, the reference case.
  const int what = (data[0] >> 1) % 3;
  IT_InStream in(data + 1, size - 1, little, nullptr, 1);
  try {
    switch (what) {
      case 0: {
        Any a;
        in.read_any(a);
        IT_OutStream out;
        out.write_any(a);
        IT_InStream again(out.data(), out.size(), IT_native_little_endian);
        Any b;
        again.read_any(b);
        break;
      }
      case 1: {
        TypeCode_var tc = in.read_TypeCode();
        (void)tc->equal(tc);
        (void)tc->equivalent(_tc_long);
        IT_OutStream out;
        out.write_TypeCode(tc);
        break;
      }
      case 2: {
        IT_IOR ior = IT_IOR::read(in);
        IT_IIOPProfile p;
        if (ior.iiop(p)) {
          (void)p.alternate_addresses();
          (void)p.native_char_codeset();
        }
        // The inner catch lets one malformed profile pass without ending the loop for the others.
        for (const auto& prof : ior.profiles) {
          if (prof.tag != IT_TAG_MULTIPLE_COMPONENTS) continue;
          try {
            (void)IT_decode_multiple_components(prof.data);
          } catch (const MARSHAL&) {
          }
        }
        (void)IT_IOR::from_string(ior.to_string().c_str());
        break;
      }
    }
  } catch (const SystemException&) {
  } catch (const TypeCode::BadKind&) {
  } catch (const TypeCode::Bounds&) {
  }
  return 0;
}
