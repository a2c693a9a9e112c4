// One grounding run: from the command line to the record.
//
// parseArguments checks the fixed command line; runGrounding decodes the
// image, runs the whole-image analysis, builds text, rectangles, appearances
// and contours, runs the crop passes and returns the record with its timings.
// The caller serialises the record and maps failures to messages and exit
// statuses; nothing here writes anywhere.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analysis.hpp"
#include "record.hpp"

namespace grounding {

// The four ways a run ends early.
enum class Failure {
  Usage,       // wrong command line
  Decode,      // the image could not be decoded
  Extraction,  // the whole-image analysis failed
  Encode,      // the record could not be serialised
};

// The exit status for a failure (1 to 4).
int exitStatus(Failure failure);

// The exact line written to standard error for a failure, newline included.
std::string_view failureMessage(Failure failure);

// The image path when the words after the program name are exactly
// "--recognition" "hybrid" PATH; nothing otherwise.
std::optional<std::string> parseArguments(const std::vector<std::string>& arguments);

// Runs the analysis of the image at imagePath. Fails with Decode or
// Extraction; every later problem (a crop, a contour, a pixel) is skipped.
std::expected<Result, Failure> runGrounding(ImageAnalysis& analysis, const std::string& imagePath);

// What the program writes and how it exits.
struct ProgramOutcome {
  int status = 0;
  std::string record;        // the JSON text without its newline; empty unless status is 0
  std::string_view message;  // the standard error line; empty when status is 0
};

// The whole program short of writing: checks the arguments (the words after
// the program name) before anything else, makes the analysis (nothing counts
// as an image that cannot be decoded), runs it and encodes the record.
ProgramOutcome runProgram(const std::vector<std::string>& arguments,
                          const std::function<std::unique_ptr<ImageAnalysis>()>& makeAnalysis);

}  // namespace grounding
