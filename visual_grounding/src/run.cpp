/*
 * Takes one run from its arguments to a status with either JSON text or an error message.
 * runProgram parses the arguments, makes the analysis, hands it to runGrounding and encodes the
 * record that comes back. runGrounding fills a single Result in stages, and their order matters:
 * crop selection reads the rectangles, contours and lines already stored there, and the crop
 * passes then append to those same lines. The first failure ends the run, so a record is returned
 * only when every step before it succeeded.
 */
#include "run.hpp"

#include <chrono>

#include "appearance.hpp"
#include "shapes.hpp"
#include "text_passes.hpp"

namespace grounding {
namespace {

using Clock = std::chrono::steady_clock;

// The steady clock never steps back, so a duration cannot be negative; fractions are kept, so 1500
// microseconds give 1.5.
double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int exitStatus(Failure failure) {
  switch (failure) {
    case Failure::Usage: return 1;
    case Failure::Decode: return 2;
    case Failure::Extraction: return 3;
    case Failure::Encode: return 4;
  }
  // Reached only by a value outside the enumerators, which then counts as Encode. With no default
  // case, compilers can warn when a new enumerator is not handled above.
  return 4;
}

std::string_view failureMessage(Failure failure) {
  switch (failure) {
    case Failure::Usage: return "usage: brenvik-browser-visual-grounding --recognition hybrid <png>\n";
    case Failure::Decode: return "could not decode image\n";
    case Failure::Extraction: return "vision extraction failed\n";
    case Failure::Encode: return "could not encode result\n";
  }
  return "could not encode result\n";
}

std::optional<std::string> parseArguments(const std::vector<std::string>& arguments) {
  // The size test comes first and short-circuits, so the indexing stays in range.
  if (arguments.size() != 3 || arguments[0] != "--recognition" || arguments[1] != "hybrid") {
    return std::nullopt;
  }
  return arguments[2];
}

std::expected<Result, Failure> runGrounding(ImageAnalysis& analysis, const std::string& imagePath) {
  // Decoding is part of both the whole-image and the total duration.
  const Clock::time_point started = Clock::now();
  const std::unique_ptr<Image> image = analysis.decode(imagePath);
  if (!image) {
    return std::unexpected(Failure::Decode);
  }
  // The rectangles of the same call help the text: see preparedAroundRectangles.
  const TextRequest textRequest{RecognitionLevel::Fast, false, {"en-US"}, true};
  const RectangleRequest rectangleRequest;
  const ContourRequest contourRequest;
  const std::optional<WholeImageResults> analysed =
      analysis.analyse(*image, textRequest, rectangleRequest, contourRequest);
  if (!analysed) {
    return std::unexpected(Failure::Extraction);
  }

  Result result;
  result.globalDurationMs = millisecondsSince(started);
  result.imagePath = imagePath;
  result.width = image->width();
  result.height = image->height();

  result.text = wholeImageText(analysed->text, result.width, result.height);
  result.rectangles = rectangleBoxes(analysed->rectangles, result.width, result.height);
  result.appearances.reserve(result.rectangles.size());
  for (const Box& rectangle : result.rectangles) {
    result.appearances.push_back(regionAppearance(rectangle, *image));
  }
  // This points into analysed, which must stay alive and unchanged until contourCount has used the
  // pointer below.
  const ContoursObservation* contourObservation = firstContourObservation(analysed->contours);
  result.contours = contourBoxes(contourObservation, result.width, result.height);

  // Time spent on boxes and appearances falls between the two partial timers and shows up only in
  // durationMs.
  const Clock::time_point cropStarted = Clock::now();
  // Must precede the crop passes, since a rectangle that already holds a line is not selected. For
  // a 1200 × 900 image the limits are 400 × 300, so a rectangle 420 wide is passed over.
  const CropSelection selection = selectCropCandidates(
      result.rectangles, result.contours, result.text, cropLimits(result.width, result.height));
  result.cropRequestCount = runCropPasses(analysis, *image, selection.cropCandidates, result.text);
  result.cropDurationMs = millisecondsSince(cropStarted);

  result.durationMs = millisecondsSince(started);
  result.contourCount = contourCount(contourObservation);
  return result;
}

ProgramOutcome runProgram(const std::vector<std::string>& arguments,
                          const std::function<std::unique_ptr<ImageAnalysis>()>& makeAnalysis) {
  // The message is a view of a string literal, so it stays valid after the outcome is returned.
  const auto failed = [](Failure failure) { return ProgramOutcome{exitStatus(failure), {}, failureMessage(failure)}; };
  const std::optional<std::string> imagePath = parseArguments(arguments);
  if (!imagePath) {
    return failed(Failure::Usage);
  }
  const std::unique_ptr<ImageAnalysis> analysis = makeAnalysis();
  if (!analysis) {
    return failed(Failure::Decode);
  }
  const std::expected<Result, Failure> result = runGrounding(*analysis, *imagePath);
  if (!result) {
    return failed(result.error());
  }
  std::optional<std::string> json = encodeResult(*result);
  // A confidence that is not finite is copied through unchanged and ends the run here.
  if (!json) {
    return failed(Failure::Encode);
  }
  return {0, std::move(*json), {}};
}

}  // namespace grounding
