// badges: a count on a notification bell, a status pill.
//
// A badge is a small shape filled with one colour, with a short label in
// another. The preparation measures every mark from the page around it, so
// a badge comes out as one dark blob with its label lost inside; the
// leftover-marks pass finds the badges among the marks it reads and reads
// each label from the page's own colours instead: the label against its
// fill. What decides a badge is pure (findBadges, from the colours of a
// piece); reading its label is one call to the reader.
#include <algorithm>
#include <array>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "analysis_linux_text.hpp"

namespace grounding::linux_backend {
namespace {

// A badge is a shape of one colour (every pixel within kBadgeSpread of it
// on each channel) that stands kBadgeGround from the colour around the mark
// and is coloured (its channels kBadgeChroma apart: a grey or black shape
// with a light mark inside is far more often a letter with its counter, or
// an icon); of a label's size in working pixels and a badge's proportions;
// mostly fill around a label of strokes (a letter's counter is a solid
// blob) that stands kBadgeLabel from the fill. The label is read at about
// kBadgeLabelHeight pixels tall and kept only when the engine is sure of it.
constexpr int kBadgeGround = 60;
constexpr int kBadgeSpread = 40;
constexpr int kBadgeChroma = 50;
constexpr int kBadgeLabel = 60;
constexpr int kBadgeMinimumFill = 30;        // pixels of the piece
constexpr double kBadgeMinimumHeight = 14;   // working pixels
constexpr double kBadgeMaximumHeight = 60;
constexpr double kBadgeMinimumAspect = 0.75;
constexpr double kBadgeMaximumAspect = 4;
constexpr double kBadgeFillShare = 0.7;      // of the shape
constexpr double kBadgeSolidity = 0.9;       // of the shape's convex hull
constexpr double kBadgeStroke = 0.2;         // most half stroke width, of the label's height
constexpr double kBadgeThinnest = 1.5;       // pixels: a stroke of a small label may be 3 wide
constexpr double kBadgeLabelShare = 0.35;    // least label height, of the shape's
constexpr double kBadgeLabelDensity = 0.65;  // most label pixels, of its box
constexpr double kBadgeLabelHeight = 24;
constexpr float kBadgeConfidence = 0.8f;

int colourDistance(const cv::Vec3b& a, const cv::Vec3b& b) {
  return std::max({std::abs(a[0] - b[0]), std::abs(a[1] - b[1]), std::abs(a[2] - b[2])});
}

// The median colour, channel by channel, of a piece's outermost pixels.
cv::Vec3b edgeColour(const cv::Mat& rgb) {
  std::array<std::vector<unsigned char>, 3> channels;
  const auto take = [&](int y, int x) {
    const cv::Vec3b& p = rgb.at<cv::Vec3b>(y, x);
    for (int c = 0; c < 3; ++c) channels[static_cast<std::size_t>(c)].push_back(p[c]);
  };
  for (int x = 0; x < rgb.cols; ++x) {
    take(0, x);
    take(rgb.rows - 1, x);
  }
  for (int y = 1; y + 1 < rgb.rows; ++y) {
    take(y, 0);
    take(y, rgb.cols - 1);
  }
  cv::Vec3b median;
  for (int c = 0; c < 3; ++c) {
    auto& values = channels[static_cast<std::size_t>(c)];
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
    median[c] = values[values.size() / 2];
  }
  return median;
}

// The badge a connected area of fill colour makes, if it makes one.
std::optional<Badge> badgeOf(const cv::Mat& rgb, const cv::Mat& component, const cv::Rect& box,
                             const cv::Vec3b& fill, double workingScale) {
  const double height = box.height * workingScale;
  const double aspect = static_cast<double>(box.width) / box.height;
  if (height < kBadgeMinimumHeight || height > kBadgeMaximumHeight || aspect < kBadgeMinimumAspect ||
      aspect > kBadgeMaximumAspect) {
    return std::nullopt;
  }
  // The shape: the area's outline with everything inside it.
  std::vector<std::vector<cv::Point>> outlines;
  cv::findContours(component(box).clone(), outlines, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
  if (outlines.empty()) return std::nullopt;
  cv::Mat shape = cv::Mat::zeros(box.size(), CV_8UC1);
  cv::drawContours(shape, outlines, -1, cv::Scalar(255), cv::FILLED);
  const int shapeArea = cv::countNonZero(shape);
  if (cv::countNonZero(component(box)) < kBadgeFillShare * shapeArea) return std::nullopt;
  // A pill, a disc or a rounded box is convex; a letter's outline mostly is not.
  std::vector<cv::Point> points;
  for (const auto& outline : outlines) points.insert(points.end(), outline.begin(), outline.end());
  std::vector<cv::Point> hull;
  cv::convexHull(points, hull);
  if (shapeArea < kBadgeSolidity * cv::contourArea(hull)) return std::nullopt;
  // The label: what inside the shape's edge stands apart from the fill.
  cv::Mat inner;
  cv::erode(shape, inner, cv::getStructuringElement(cv::MORPH_RECT, {3, 3}));
  cv::Mat label = cv::Mat::zeros(box.size(), CV_8UC1);
  cv::Mat distance = cv::Mat::zeros(box.size(), CV_8UC1);
  int strongest = 0;
  for (int y = 0; y < box.height; ++y) {
    for (int x = 0; x < box.width; ++x) {
      if (inner.at<unsigned char>(y, x) == 0) continue;
      const int d = colourDistance(rgb.at<cv::Vec3b>(box.y + y, box.x + x), fill);
      distance.at<unsigned char>(y, x) = static_cast<unsigned char>(d);
      if (d >= kBadgeLabel) label.at<unsigned char>(y, x) = 255;
      strongest = std::max(strongest, d);
    }
  }
  const int labelArea = cv::countNonZero(label);
  if (labelArea == 0) return std::nullopt;
  const cv::Rect text = cv::boundingRect(label);
  if (text.height < kBadgeLabelShare * box.height || labelArea > kBadgeLabelDensity * text.area()) {
    return std::nullopt;
  }
  // A label is drawn in strokes; a letter's counter is one solid blob.
  cv::Mat depth;
  cv::distanceTransform(label, depth, cv::DIST_L2, 3);
  double deepest = 0;
  cv::minMaxLoc(depth, nullptr, &deepest);
  if (deepest > std::max(kBadgeThinnest, kBadgeStroke * text.height)) return std::nullopt;
  // Read dark on white: each pixel of the shape by its distance from the
  // fill, the rest white; enlarged to a comfortable size and padded.
  cv::Mat reading = 255 - distance * (255.0 / strongest);
  reading.setTo(cv::Scalar(255), inner == 0);
  Badge badge;
  badge.shape = box;
  badge.label = text + box.tl();
  badge.readingScale = std::max(1.0, kBadgeLabelHeight / text.height);
  cv::resize(reading, reading, {}, badge.readingScale, badge.readingScale, cv::INTER_CUBIC);
  badge.padding = kReadingPadding;
  cv::copyMakeBorder(reading, badge.reading, badge.padding, badge.padding, badge.padding, badge.padding,
                     cv::BORDER_CONSTANT, cv::Scalar(255));
  return badge;
}

}  // namespace

std::vector<Badge> findBadges(const cv::Mat& rgb, double workingScale) {
  std::vector<Badge> badges;
  if (rgb.rows < 3 || rgb.cols < 3 || rgb.type() != CV_8UC3) return badges;
  const cv::Vec3b ground = edgeColour(rgb);
  // The colours that stand apart from the ground and are coloured, binned
  // by their top three bits a channel; the most common are fills to try.
  std::array<int, 512> counts{};
  std::array<std::array<std::int64_t, 3>, 512> sums{};
  for (int y = 0; y < rgb.rows; ++y) {
    const auto* row = rgb.ptr<cv::Vec3b>(y);
    for (int x = 0; x < rgb.cols; ++x) {
      const cv::Vec3b& p = row[x];
      const int chroma = std::max({p[0], p[1], p[2]}) - std::min({p[0], p[1], p[2]});
      if (chroma < kBadgeChroma || colourDistance(p, ground) < kBadgeGround) continue;
      const std::size_t bin = static_cast<std::size_t>((p[0] >> 5) << 6 | (p[1] >> 5) << 3 | (p[2] >> 5));
      ++counts[bin];
      for (std::size_t c = 0; c < 3; ++c) sums[bin][c] += p[static_cast<int>(c)];
    }
  }
  std::array<std::size_t, 512> order{};
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::partial_sort(order.begin(), order.begin() + 2, order.end(),
                    [&](std::size_t a, std::size_t b) { return counts[a] > counts[b]; });
  for (std::size_t rank = 0; rank < 2; ++rank) {
    const std::size_t bin = order[rank];
    if (counts[bin] < kBadgeMinimumFill) break;
    cv::Vec3b fill;
    for (std::size_t c = 0; c < 3; ++c) {
      fill[static_cast<int>(c)] = static_cast<unsigned char>(sums[bin][c] / counts[bin]);
    }
    cv::Mat mask(rgb.size(), CV_8UC1);
    for (int y = 0; y < rgb.rows; ++y) {
      const auto* row = rgb.ptr<cv::Vec3b>(y);
      auto* out = mask.ptr<unsigned char>(y);
      for (int x = 0; x < rgb.cols; ++x) out[x] = colourDistance(row[x], fill) <= kBadgeSpread ? 255 : 0;
    }
    cv::Mat labels;
    cv::Mat stats;
    cv::Mat centroids;
    const int count = cv::connectedComponentsWithStats(mask, labels, stats, centroids, 8, CV_32S);
    for (int k = 1; k < count; ++k) {
      if (stats.at<int>(k, cv::CC_STAT_AREA) < kBadgeMinimumFill) continue;
      const cv::Rect box(stats.at<int>(k, cv::CC_STAT_LEFT), stats.at<int>(k, cv::CC_STAT_TOP),
                         stats.at<int>(k, cv::CC_STAT_WIDTH), stats.at<int>(k, cv::CC_STAT_HEIGHT));
      // A fill split over two bins finds its badge twice.
      const auto overlaps = [&](const Badge& found) { return (found.shape & box).area() > 0; };
      if (std::any_of(badges.begin(), badges.end(), overlaps)) continue;
      if (std::optional<Badge> badge = badgeOf(rgb, labels == k, box, fill, workingScale)) {
        badges.push_back(std::move(*badge));
      }
    }
  }
  return badges;
}

std::optional<std::vector<PixelTextLine>> readBadge(TextReader& reader, const Badge& badge, int resolution) {
  std::optional<std::vector<PixelTextLine>> read = readText(reader, badge.reading, PageMode::SingleBlock, resolution);
  if (!read) return std::nullopt;
  std::vector<PixelTextLine> kept;
  for (PixelTextLine& line : *read) {
    if (!(line.confidence >= kBadgeConfidence) || !numberOrWord(line.text)) continue;
    // Back to the pixels of the piece.
    const auto back = [&](int v, int origin) {
      return origin + static_cast<int>(std::lround((v - badge.padding) / badge.readingScale));
    };
    const int left = back(line.box.x, badge.shape.x);
    const int top = back(line.box.y, badge.shape.y);
    line.box = cv::Rect(left, top, std::max(1, back(line.box.br().x, badge.shape.x) - left),
                        std::max(1, back(line.box.br().y, badge.shape.y) - top));
    kept.push_back(std::move(line));
  }
  return kept;
}

}  // namespace grounding::linux_backend
