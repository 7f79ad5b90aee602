#include "diagnostics.h"

#include <atomic>
#include <iostream>
#include <mutex>
#include <set>

namespace {
// Set from whichever thread the application likes; the lines themselves are written by the
// thread that makes the runtime's calls.
std::atomic<std::ostream*> diagnosticStream{nullptr};
}  // namespace

void ZP_SetDiagnosticStream(std::ostream* stream) { diagnosticStream.store(stream); }

void ZP_ReleaseDiagnosticStream(std::ostream* stream) {
  diagnosticStream.compare_exchange_strong(stream, nullptr);
}

std::ostream& zpclient::Diagnostics() {
  std::ostream* stream = diagnosticStream.load();
  return stream ? *stream : std::cout;
}

bool zpclient::FirstNote(const std::string& key) {
  // The application's naming thread and the thread that drives the runtime both read the
  // settings; a note is given by whichever asks first.
  static std::mutex mutex;
  static std::set<std::string> given;
  std::lock_guard lock(mutex);
  return given.insert(key).second;
}
