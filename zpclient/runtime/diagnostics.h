// Where the runtime's diagnostic lines go.
#pragma once

#include <ostream>

// Declared for the application in zp_runtime.h.
void ZP_SetDiagnosticStream(std::ostream* stream);

namespace zpclient {

// The stream set last, else std::cout. Every line ends with std::endl, so a line is whole
// in the stream once written.
std::ostream& Diagnostics();

}  // namespace zpclient
