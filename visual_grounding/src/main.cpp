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
