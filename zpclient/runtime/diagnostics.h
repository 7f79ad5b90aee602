// Where the runtime's diagnostic lines go.
#pragma once

#include <ostream>
#include <string>

// Declared for the application in zp_runtime.h.
void ZP_SetDiagnosticStream(std::ostream* stream);

namespace zpclient {

// The stream set last, else std::cout. Every line ends with std::endl, so a line is whole
// in the stream once written.
std::ostream& Diagnostics();

// True the first time it is asked about `key` in the process, false after: a note on a
// setting (the key holds its name and value) is given once per process for each distinct
// value, whichever thread asks. Safe from any thread.
bool FirstNote(const std::string& key);

}  // namespace zpclient
