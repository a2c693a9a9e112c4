/*
 * Turns detected rectangles and contours into pixel boxes through imageBox, keeping every
 * rectangle but only contours of a plausible size. The caller picks one observation with
 * firstContourObservation and passes that pointer to both contourBoxes and contourCount. Both
 * accept null, so a missing observation gives no boxes and a count of 0.
 */
#include "shapes.hpp"

namespace grounding {
namespace {

// Below these a contour is a speck of noise, not a glyph or a control.
constexpr std::int64_t kMinimumContourWidth = 18;
constexpr std::int64_t kMinimumContourHeight = 12;
// Stricter than the two side minimums together, as 18 × 12 is only 216: a contour 18 wide must be
// at least 20 high.
constexpr std::int64_t kMinimumContourArea = 360;
// At or above these fractions of the image a contour is a page or window
// outline rather than something on it.
constexpr double kMaximumContourSide = 0.94;
constexpr double kMaximumContourArea = 0.55;

}  // namespace

std::vector<Box> rectangleBoxes(const std::optional<std::vector<RectangleObservation>>& observations,
                                std::int64_t imageWidth, std::int64_t imageHeight) {
  std::vector<Box> boxes;
  if (!observations) {
    return boxes;
  }
  boxes.reserve(observations->size());
  for (const RectangleObservation& observation : *observations) {
    // No observation is skipped, so box i always belongs to observation i.
    boxes.push_back(imageBox(observation.boundingBox, imageWidth, imageHeight));
  }
  return boxes;
}

const ContoursObservation* firstContourObservation(
    const std::optional<std::vector<ContoursObservation>>& observations) {
  if (!observations || observations->empty()) {
    return nullptr;
  }
  return &observations->front();
}

bool keepsContour(const Box& box, std::int64_t imageWidth, std::int64_t imageHeight) {
  const std::int64_t area = saturatingProduct(box.width, box.height);
  if (box.width < kMinimumContourWidth || box.height < kMinimumContourHeight ||
      area < kMinimumContourArea) {
    return false;
  }
  const std::int64_t imageArea = saturatingProduct(imageWidth, imageHeight);
  // Limits are truncated before the strict comparison. For 1024 × 768 they are 962, 721 and
  // 432537: 800 × 500 is kept, while 800 × 600 passes both sides but fails on its area of 480000.
  return box.width < truncatedFraction(kMaximumContourSide, imageWidth) &&
         box.height < truncatedFraction(kMaximumContourSide, imageHeight) &&
         area < truncatedFraction(kMaximumContourArea, imageArea);
}

std::vector<Box> contourBoxes(const ContoursObservation* observation, std::int64_t imageWidth,
                              std::int64_t imageHeight) {
  std::vector<Box> boxes;
  if (observation == nullptr) {
    return boxes;
  }
  for (const std::optional<NormalizedRect>& contour : observation->contours) {
    if (!contour) {
      continue;
    }
    const Box box = imageBox(*contour, imageWidth, imageHeight);
    if (keepsContour(box, imageWidth, imageHeight)) {
      boxes.push_back(box);
    }
  }
  return boxes;
}

std::int64_t contourCount(const ContoursObservation* observation) {
  // Asks the observation itself, so contours dropped by keepsContour still count.
  return observation == nullptr ? 0 : observation->contourCount();
}

}  // namespace grounding
