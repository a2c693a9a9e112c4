// The record the tool prints, and the pixel boxes every stage shares.
//
// A Box is a rectangle in image pixels with the origin at the top-left and y
// growing downwards; imageBox turns the analysis engine's normalised,
// bottom-left-origin rectangles into boxes. Result is the one record a run
// produces; encodeResult writes it as compact JSON with its members in a fixed
// order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analysis.hpp"

namespace grounding {

// Kept in namespace grounding: Leptonica declares a global `Box` of its own.
struct Box {
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;

  friend bool operator==(const Box&, const Box&) = default;
};

// Pixel coordinates are kept within ±kCoordinateLimit, far beyond any real
// image, so that sums and products of two coordinates never overflow.
inline constexpr std::int64_t kCoordinateLimit = std::int64_t{1} << 31;

// Converts a normalised rectangle of an image of imageWidth × imageHeight
// pixels into a Box. Each of x, y, width and height is rounded on its own,
// halves away from zero; x and y are at least 0, width and height at least 1.
// The right and bottom edges are not clamped to the image. A rectangle with a
// negative size is taken with its size made non-negative. A coordinate that is
// not a number counts as 0 (so it lands on the lower clamp); one beyond the
// coordinate limit is held at the limit.
Box imageBox(const NormalizedRect& rect, std::int64_t imageWidth, std::int64_t imageHeight);

// trunc(fraction × value), formed in 64-bit floating point. For fractions
// between 0 and 1 the result lies between 0 and value.
std::int64_t truncatedFraction(double fraction, std::int64_t value);

// a × b, held at the int64 limits instead of overflowing.
std::int64_t saturatingProduct(std::int64_t a, std::int64_t b);

// One recognised line of text.
struct TextObservation {
  std::string text;  // UTF-8
  Box box;           // full-image pixels
  float confidence = 0;

  friend bool operator==(const TextObservation&, const TextObservation&) = default;
};

// The flat-fill verdict for one detected rectangle.
struct RegionAppearance {
  Box box;
  bool flatFill = false;

  friend bool operator==(const RegionAppearance&, const RegionAppearance&) = default;
};

// The output record, members in the order they are written.
struct Result {
  std::string imagePath;
  std::string recognitionMode = "hybrid";
  std::int64_t width = 0;
  std::int64_t height = 0;
  double durationMs = 0;        // start to the end of the crop passes
  double globalDurationMs = 0;  // start to the end of the whole-image analysis
  double cropDurationMs = 0;    // candidate selection and crop requests
  std::int64_t cropRequestCount = 0;
  std::vector<TextObservation> text;
  std::vector<Box> rectangles;
  std::vector<RegionAppearance> appearances;  // one per rectangle, same order
  std::vector<Box> contours;
  std::int64_t contourCount = 0;
};

// The compact JSON text of the record (no white space between tokens, no
// trailing newline). Numbers read back to the same value, the confidence to
// the same 32-bit float. Strings are escaped as standard JSON; bytes that are
// not valid UTF-8 are written as U+FFFD so the output is always valid JSON.
// Nothing when a number is not finite, which JSON cannot represent.
std::optional<std::string> encodeResult(const Result& result);

// Appends text as a JSON string literal, quotes included.
void appendJsonString(std::string& out, std::string_view text);

}  // namespace grounding
