// Process start-up with every type code of the generated code linked in, against the same
// empty program linked without it. The difference is the cost of our static
// initialisation (expected: only the larger image to map, since every type code and
// descriptor is constant-initialised).
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>

extern char** environ;

namespace {

void start(benchmark::State& state, const char* program) {
  for (auto _ : state) {
    pid_t pid;
    char* argv[] = {const_cast<char*>(program), nullptr};
    if (posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("cannot start the program");
      return;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("the program failed");
      return;
    }
  }
}

}  // namespace

BENCHMARK_CAPTURE(start, baseline_without_generated_code, ZP_IDL_STARTUP_BASELINE)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(start, core_type_codes, ZP_IDL_STARTUP_CORE)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(start, whole_api, ZP_IDL_STARTUP_API)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
