// Part of the Linux program: keeps the engines' runtimes from acting on
// variables of the environment.
#include <string_view>

namespace {

// The runtimes under the analysis read variables of their own, and act on
// them before main: libgomp parses OMP_*, GOMP_* and ACC_* in its
// constructor and prints "libgomp: Invalid value for environment variable
// OMP_NUM_THREADS" (or its whole settings, for OMP_DISPLAY_ENV) on standard
// error; OpenCV writes trace files into the working directory for
// OPENCV_TRACE. The tool reads no environment and runs one thread whatever
// they say, so they are removed from the environment before any library is
// initialised: a function in .preinit_array runs before the constructors of
// every shared library, and is handed the process's environment block (the
// C library's `environ` is not set yet), which it compacts in place.
void dropRuntimeVariables(int, char**, char** environment) {
  if (environment == nullptr) return;
  constexpr std::string_view kPrefixes[] = {"OMP_", "GOMP_", "ACC_", "OPENCV_"};
  char** kept = environment;
  for (char** entry = environment; *entry != nullptr; ++entry) {
    const std::string_view variable(*entry);
    bool dropped = false;
    for (std::string_view prefix : kPrefixes) dropped = dropped || variable.starts_with(prefix);
    if (!dropped) *kept++ = *entry;
  }
  *kept = nullptr;
}

[[gnu::used, gnu::section(".preinit_array")]] void (*const dropRuntimeVariablesFirst)(int, char**, char**) =
    dropRuntimeVariables;

}  // namespace
