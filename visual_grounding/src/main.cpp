// brenvik-browser-visual-grounding --recognition hybrid <png>
//
// Checks the command line, runs one grounding pass over the platform's image
// analysis, and writes the record as one JSON line to standard output, or one
// fixed message to standard error with a non-zero status.
#include <cerrno>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "analysis.hpp"
#include "record.hpp"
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

int fail(grounding::Failure failure) {
  writeAll(STDERR_FILENO, grounding::failureMessage(failure));
  return grounding::exitStatus(failure);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  const std::optional<std::string> imagePath = grounding::parseArguments(arguments);
  if (!imagePath) {
    return fail(grounding::Failure::Usage);
  }
  const std::unique_ptr<grounding::ImageAnalysis> analysis = grounding::makePlatformAnalysis();
  if (!analysis) {
    return fail(grounding::Failure::Decode);
  }
  const std::expected<grounding::Result, grounding::Failure> result =
      grounding::runGrounding(*analysis, *imagePath);
  if (!result) {
    return fail(result.error());
  }
  const std::optional<std::string> json = grounding::encodeResult(*result);
  if (!json) {
    return fail(grounding::Failure::Encode);
  }
  // The record, then the newline as a write of its own. A record that cannot
  // be written out is not a success.
  if (!writeAll(STDOUT_FILENO, *json) || !writeAll(STDOUT_FILENO, "\n")) {
    writeAll(STDERR_FILENO, "could not write result\n");
    return grounding::exitStatus(grounding::Failure::Encode);
  }
  return 0;
}
