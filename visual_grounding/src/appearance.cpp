#include "appearance.hpp"

#include <algorithm>
#include <cmath>

namespace grounding {
namespace {

// A fifth of each side is skipped on both sides, and never fewer than three
// pixels, to stay clear of borders, shadows and rounded corners.
constexpr double kInsetFraction = 0.2;
constexpr std::int64_t kMinimumInset = 3;
// An interior smaller than this is too small to judge.
constexpr std::int64_t kMinimumInner = 12;
// 17 points per row and column: 16 equal steps of 1/16 from the first inner
// pixel to the last.
constexpr int kGridPoints = 17;
constexpr double kGridStep = 0.0625;
// Nearly all points must be readable for a verdict of flat.
constexpr std::int64_t kMinimumSamples = 256;
// Largest spread per channel still taken as one colour: 17 levels of 255.
constexpr double kTolerance = 0.07;

struct ChannelRange {
  double minimum = 1;
  double maximum = 0;
  void add(double value) {
    minimum = std::min(minimum, value);
    maximum = std::max(maximum, value);
  }
  bool flat() const { return maximum - minimum <= kTolerance; }
};

// The pixel coordinate origin + inset + trunc(index × (inner − 1) × 1/16);
// nothing when it does not fit in 64 bits (it then lies outside any bitmap).
std::optional<std::int64_t> gridCoordinate(std::int64_t origin, std::int64_t inset, int index,
                                           std::int64_t inner) {
  const double step = std::trunc(static_cast<double>(index) * static_cast<double>(inner - 1) * kGridStep);
  const std::int64_t offset = static_cast<std::int64_t>(step);
  std::int64_t coordinate = 0;
  if (__builtin_add_overflow(origin, inset, &coordinate) ||
      __builtin_add_overflow(coordinate, offset, &coordinate)) {
    return std::nullopt;
  }
  return coordinate;
}

}  // namespace

RegionAppearance regionAppearance(const Box& box, const Image& bitmap) {
  RegionAppearance appearance{box, false};
  // Box sizes come from imageBox and stay within the coordinate limit, so
  // these differences cannot overflow.
  const std::int64_t width = std::clamp(box.width, -kCoordinateLimit, kCoordinateLimit);
  const std::int64_t height = std::clamp(box.height, -kCoordinateLimit, kCoordinateLimit);
  const std::int64_t insetX = std::max(kMinimumInset, truncatedFraction(kInsetFraction, width));
  const std::int64_t insetY = std::max(kMinimumInset, truncatedFraction(kInsetFraction, height));
  const std::int64_t innerWidth = width - 2 * insetX;
  const std::int64_t innerHeight = height - 2 * insetY;
  if (innerWidth < kMinimumInner || innerHeight < kMinimumInner) {
    return appearance;
  }

  const std::int64_t bitmapWidth = bitmap.width();
  const std::int64_t bitmapHeight = bitmap.height();
  ChannelRange red;
  ChannelRange green;
  ChannelRange blue;
  std::int64_t samples = 0;
  for (int i = 0; i < kGridPoints; ++i) {
    const auto py = gridCoordinate(box.y, insetY, i, innerHeight);
    if (!py || *py < 0 || *py >= bitmapHeight) {
      continue;
    }
    for (int j = 0; j < kGridPoints; ++j) {
      const auto px = gridCoordinate(box.x, insetX, j, innerWidth);
      if (!px || *px < 0 || *px >= bitmapWidth) {
        continue;
      }
      const std::optional<Rgb> colour = bitmap.colorAt(*px, *py);
      if (!colour) {
        continue;
      }
      red.add(colour->red);
      green.add(colour->green);
      blue.add(colour->blue);
      ++samples;
    }
  }
  appearance.flatFill = samples >= kMinimumSamples && red.flat() && green.flat() && blue.flat();
  return appearance;
}

}  // namespace grounding
