#include "text_passes.hpp"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <unordered_map>

#include <utf8proc.h>

namespace grounding {
namespace {

// Crop limits: a third of the image, clamped between these sizes.
constexpr std::int64_t kSmallImageWidth = 660;    // below: kSmallestCropWidth
constexpr std::int64_t kLargeImageWidth = 1920;   // from here: kLargestCropWidth
constexpr std::int64_t kSmallestCropWidth = 220;
constexpr std::int64_t kLargestCropWidth = 640;
constexpr std::int64_t kSmallImageHeight = 540;
constexpr std::int64_t kLargeImageHeight = 1440;
constexpr std::int64_t kSmallestCropHeight = 180;
constexpr std::int64_t kLargestCropHeight = 480;

// A contour is text-like in a rectangle when it is at most this fraction of
// the rectangle's width and height: a glyph or a word, not the content itself.
constexpr double kTextLikeFraction = 0.6;
// Contour centres this close on both axes are taken as the same contour.
constexpr std::int64_t kClaimDistance = 8;
// Smaller rectangles hold too little text to be worth a careful pass.
constexpr std::int64_t kMinimumCandidateSide = 40;
constexpr double kMinimumAspect = 0.4;
constexpr double kMaximumAspect = 3.0;
// Margin added around a candidate when it is cut out, so that glyphs touching
// its edge stay whole.
constexpr std::int64_t kCropMargin = 6;
// Lines of the same text whose centres are this close on both axes are the
// same line found twice.
constexpr std::int64_t kDuplicateDistance = 12;

bool closeCenters(const Box& a, const Box& b, std::int64_t distance) {
  const Point pa = center(a);
  const Point pb = center(b);
  return std::abs(pa.x - pb.x) <= distance && std::abs(pa.y - pb.y) <= distance;
}

// The NFC form of text, or nothing when it is not valid UTF-8.
std::optional<std::string> composed(std::string_view text) {
  utf8proc_uint8_t* mapped = nullptr;
  const utf8proc_ssize_t length =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                   static_cast<utf8proc_ssize_t>(text.size()), &mapped,
                   static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  const std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owner(mapped, &std::free);
  if (length < 0) {
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(mapped), static_cast<std::size_t>(length));
}

bool isAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The centres of claimed contours, bucketed in square cells at least as wide
// as the claim distance, so that a lookup visits at most four cells instead of
// every claimed contour. Only distinct centres are kept: a contour claimed
// again changes nothing.
class ClaimedCentres {
 public:
  void add(const Box& contour) {
    const Point c = center(contour);
    std::vector<Point>& bucket = cells_[key(c.x >> kCellShift, c.y >> kCellShift)];
    if (std::none_of(bucket.begin(), bucket.end(), [&c](const Point& p) { return p.x == c.x && p.y == c.y; })) {
      bucket.push_back(c);
    }
  }

  // Whether some claimed centre lies within the claim distance of the contour's on both axes.
  bool claims(const Box& contour) const {
    const Point c = center(contour);
    for (std::int64_t cellX = (c.x - kClaimDistance) >> kCellShift; cellX <= (c.x + kClaimDistance) >> kCellShift;
         ++cellX) {
      for (std::int64_t cellY = (c.y - kClaimDistance) >> kCellShift;
           cellY <= (c.y + kClaimDistance) >> kCellShift; ++cellY) {
        const auto found = cells_.find(key(cellX, cellY));
        if (found == cells_.end()) {
          continue;
        }
        for (const Point& q : found->second) {
          if (std::abs(q.x - c.x) <= kClaimDistance && std::abs(q.y - c.y) <= kClaimDistance) {
            return true;
          }
        }
      }
    }
    return false;
  }

 private:
  static constexpr int kCellShift = 4;  // 16-pixel cells: a claim range of 17 pixels spans at most two
  static_assert((std::int64_t{1} << kCellShift) * 2 >= 2 * kClaimDistance + 1);

  // Distinct cells may share a key only far outside any image; the exact
  // distance test above keeps lookups right even then.
  static std::uint64_t key(std::int64_t cellX, std::int64_t cellY) {
    return (static_cast<std::uint64_t>(cellX) << 32) ^ static_cast<std::uint32_t>(cellY);
  }

  std::unordered_map<std::uint64_t, std::vector<Point>> cells_;
};

std::int64_t limitFor(std::int64_t side, std::int64_t small, std::int64_t large, std::int64_t smallest,
                      std::int64_t largest) {
  if (side < small) {
    return smallest;
  }
  if (side >= large) {
    return largest;
  }
  return side / 3;
}

}  // namespace

Point center(const Box& box) { return {box.x + box.width / 2, box.y + box.height / 2}; }

bool containsCenter(const Box& outer, const Box& inner) {
  const Point c = center(inner);
  return outer.x <= c.x && c.x <= outer.x + outer.width && outer.y <= c.y && c.y <= outer.y + outer.height;
}

Box mappedCropBox(const NormalizedRect& rect, std::int64_t cropX, std::int64_t cropY,
                  std::int64_t cropWidth, std::int64_t cropHeight) {
  Box box = imageBox(rect, cropWidth, cropHeight);
  box.x += cropX;
  box.y += cropY;
  return box;
}

bool sameText(std::string_view a, std::string_view b) {
  if (a == b) {
    return true;
  }
  if (isAscii(a) && isAscii(b)) {
    return false;  // ASCII is its own normal form
  }
  const std::optional<std::string> na = composed(a);
  const std::optional<std::string> nb = composed(b);
  if (!na || !nb) {
    return false;  // the byte comparison above already said no
  }
  return *na == *nb;
}

std::vector<TextObservation> wholeImageText(
    const std::optional<std::vector<TextLineObservation>>& observations, std::int64_t imageWidth,
    std::int64_t imageHeight) {
  std::vector<TextObservation> text;
  if (!observations) {
    return text;
  }
  for (const TextLineObservation& observation : *observations) {
    if (!observation.topCandidate) {
      continue;
    }
    text.push_back({observation.topCandidate->string,
                    imageBox(observation.boundingBox, imageWidth, imageHeight),
                    observation.topCandidate->confidence});
  }
  return text;
}

CropLimits cropLimits(std::int64_t imageWidth, std::int64_t imageHeight) {
  return {limitFor(imageWidth, kSmallImageWidth, kLargeImageWidth, kSmallestCropWidth, kLargestCropWidth),
          limitFor(imageHeight, kSmallImageHeight, kLargeImageHeight, kSmallestCropHeight,
                   kLargestCropHeight)};
}

CropSelection selectCropCandidates(const std::vector<Box>& rectangles,
                                   const std::vector<Box>& contours,
                                   const std::vector<TextObservation>& text, CropLimits limits) {
  CropSelection selection;
  std::vector<Box> byArea = rectangles;
  std::stable_sort(byArea.begin(), byArea.end(), [](const Box& a, const Box& b) {
    return saturatingProduct(a.width, a.height) < saturatingProduct(b.width, b.height);
  });

  ClaimedCentres claimedCentres;
  const auto claimed = [&claimedCentres](const Box& contour) { return claimedCentres.claims(contour); };

  for (const Box& r : byArea) {
    if (r.width < kMinimumCandidateSide || r.height < kMinimumCandidateSide ||
        r.width > limits.maximumCropWidth || r.height > limits.maximumCropHeight) {
      continue;
    }
    const double aspect = static_cast<double>(r.width) / static_cast<double>(r.height);
    if (!(kMinimumAspect <= aspect && aspect <= kMaximumAspect)) {
      continue;
    }
    const std::int64_t textLikeWidth = truncatedFraction(kTextLikeFraction, r.width);
    const std::int64_t textLikeHeight = truncatedFraction(kTextLikeFraction, r.height);
    std::vector<Box> textLike;
    for (const Box& c : contours) {
      if (c.width <= textLikeWidth && c.height <= textLikeHeight && containsCenter(r, c)) {
        textLike.push_back(c);
      }
    }
    if (textLike.empty() || std::all_of(textLike.begin(), textLike.end(), claimed)) {
      continue;
    }
    const bool holdsLine = std::any_of(text.begin(), text.end(),
                                       [&r](const TextObservation& t) { return containsCenter(r, t.box); });
    if (holdsLine) {
      continue;
    }
    selection.cropCandidates.push_back(r);
    selection.claimedTextLikeContours.insert(selection.claimedTextLikeContours.end(), textLike.begin(),
                                             textLike.end());
    for (const Box& contour : textLike) {
      claimedCentres.add(contour);
    }
  }
  return selection;
}

Box cropRegion(const Box& candidate, std::int64_t imageWidth, std::int64_t imageHeight) {
  const std::int64_t x0 = std::max<std::int64_t>(0, candidate.x - kCropMargin);
  const std::int64_t y0 = std::max<std::int64_t>(0, candidate.y - kCropMargin);
  return {x0, y0, std::min(candidate.width + 2 * kCropMargin, imageWidth - x0),
          std::min(candidate.height + 2 * kCropMargin, imageHeight - y0)};
}

std::int64_t runCropPasses(ImageAnalysis& analysis, const Image& image,
                           const std::vector<Box>& cropCandidates, std::vector<TextObservation>& text) {
  const TextRequest careful{RecognitionLevel::Accurate, true, {"en-US"}};
  std::int64_t requestCount = 0;
  for (const Box& candidate : cropCandidates) {
    const Box region = cropRegion(candidate, image.width(), image.height());
    if (region.width <= 0 || region.height <= 0) {
      continue;  // nothing left to cut inside the image
    }
    const std::unique_ptr<Image> crop = analysis.crop(image, region.x, region.y, region.width, region.height);
    if (!crop) {
      continue;
    }
    ++requestCount;
    const std::optional<std::vector<TextLineObservation>> lines = analysis.recognizeText(*crop, careful);
    if (!lines) {
      continue;
    }
    for (const TextLineObservation& line : *lines) {
      if (!line.topCandidate) {
        continue;
      }
      const Box mapped = mappedCropBox(line.boundingBox, region.x, region.y, region.width, region.height);
      // Lines centred in the margin belong to a neighbour, not to this rectangle.
      if (!containsCenter(candidate, mapped)) {
        continue;
      }
      const std::string& string = line.topCandidate->string;
      const bool known = std::any_of(text.begin(), text.end(), [&](const TextObservation& t) {
        return closeCenters(t.box, mapped, kDuplicateDistance) && sameText(t.text, string);
      });
      if (known) {
        continue;
      }
      text.push_back({string, mapped, line.topCandidate->confidence});
    }
  }
  return requestCount;
}

}  // namespace grounding
