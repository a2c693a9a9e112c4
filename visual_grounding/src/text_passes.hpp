// The two text passes and the choice of crops between them.
//
// The whole-image pass takes the quick recogniser's lines as they come. Then
// rectangles that hold small text-like contours but no recognised line are
// chosen as crops, smallest first, each claiming its contours so that an
// enclosing rectangle around the same text is passed over. Each crop, with a
// 6-pixel margin, goes through the careful recogniser on its own; its lines
// are mapped back to image pixels and added unless they lie outside the
// rectangle or the same text is already known at the same place.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "analysis.hpp"
#include "record.hpp"

namespace grounding {

struct Point {
  std::int64_t x = 0;
  std::int64_t y = 0;
};

// (x + width / 2, y + height / 2), halves truncated toward zero.
Point center(const Box& box);

// Whether the centre of inner lies inside outer, edges included.
bool containsCenter(const Box& outer, const Box& inner);

// A line found on a crop, as a box in full-image pixels: imageBox against the
// crop's size, then moved by the crop's top-left corner.
Box mappedCropBox(const NormalizedRect& rect, std::int64_t cropX, std::int64_t cropY,
                  std::int64_t cropWidth, std::int64_t cropHeight);

// Whether two UTF-8 texts are the same up to canonical equivalence (NFC);
// case-sensitive, nothing trimmed. Texts that are not valid UTF-8 are compared
// byte for byte.
bool sameText(std::string_view a, std::string_view b);

// The lines of the whole-image pass, in delivery order; observations without
// a candidate are skipped, an absent list gives none.
std::vector<TextObservation> wholeImageText(
    const std::optional<std::vector<TextLineObservation>>& observations, std::int64_t imageWidth,
    std::int64_t imageHeight);

// The largest rectangle that may become a crop: a third of the image, between
// 220 × 180 and 640 × 480.
struct CropLimits {
  std::int64_t maximumCropWidth = 0;
  std::int64_t maximumCropHeight = 0;
};
CropLimits cropLimits(std::int64_t imageWidth, std::int64_t imageHeight);

struct CropSelection {
  std::vector<Box> cropCandidates;           // in the order chosen (by area)
  std::vector<Box> claimedTextLikeContours;  // may hold a contour more than once
};

// Chooses the crops among rectangles, visiting them by area, smallest first,
// stably. text holds the whole-image lines.
CropSelection selectCropCandidates(const std::vector<Box>& rectangles,
                                   const std::vector<Box>& contours,
                                   const std::vector<TextObservation>& text, CropLimits limits);

// The pixel rectangle cut for a candidate: 6 pixels of margin on each side,
// cut at the top and left image borders and at the right and bottom ones.
Box cropRegion(const Box& candidate, std::int64_t imageWidth, std::int64_t imageHeight);

// Runs the careful recogniser on the crop of each candidate in order and
// appends new lines to text. Returns the number of requests issued: a crop
// that cannot be cut is not counted, a request that fails is.
std::int64_t runCropPasses(ImageAnalysis& analysis, const Image& image,
                           const std::vector<Box>& cropCandidates, std::vector<TextObservation>& text);

}  // namespace grounding
