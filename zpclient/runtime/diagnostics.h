// Where the runtime's diagnostic lines go (ZP_SetDiagnosticStream, zp_runtime.h).
#pragma once

#include <ostream>

namespace zpclient {

// The stream set last, else std::cout. Every line ends with std::endl, so a line is whole
// in the stream once written.
std::ostream& Diagnostics();

}  // namespace zpclient
