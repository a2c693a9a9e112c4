// brenvik-browser-visual-grounding --recognition hybrid <png>
//
// Runs one grounding pass over this platform's image analysis and writes the
// record as one JSON line to standard output, or one fixed message to
// standard error with a non-zero status.
#include <cerrno>
#include <csignal>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "analysis.hpp"
#include "run.hpp"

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

// Writes all of text to the descriptor, across partial writes and signals.
bool writeAll(int descriptor, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(descriptor, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// Exit status when the record was made but could not be written out: the run
// produced nothing the caller can use, as when the record cannot be encoded.
constexpr int kUnwrittenStatus = 4;

}  // namespace

int main(int argc, char** argv) {
  // A reader that has gone away is a failed write (EPIPE, status 4), as for
  // a full disk, not a death by SIGPIPE with nothing said.
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  const grounding::ProgramOutcome outcome = grounding::runProgram(arguments, grounding::makePlatformAnalysis);
  if (outcome.status != 0) {
    writeAll(STDERR_FILENO, outcome.message);
    return outcome.status;
  }
  // The record, then the newline as a write of its own.
  if (!writeAll(STDOUT_FILENO, outcome.record) || !writeAll(STDOUT_FILENO, "\n")) {
    writeAll(STDERR_FILENO, "could not write result\n");
    return kUnwrittenStatus;
  }
  return 0;
}
