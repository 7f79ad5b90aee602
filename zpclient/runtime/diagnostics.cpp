#include "diagnostics.h"

#include <atomic>
#include <iostream>

namespace {
// Set from whichever thread the application likes; the lines themselves are written by the
// thread that makes the runtime's calls.
std::atomic<std::ostream*> diagnosticStream{nullptr};
}  // namespace

void ZP_SetDiagnosticStream(std::ostream* stream) { diagnosticStream.store(stream); }

std::ostream& zpclient::Diagnostics() {
  std::ostream* stream = diagnosticStream.load();
  return stream ? *stream : std::cout;
}
