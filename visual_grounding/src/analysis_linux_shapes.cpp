// Rectangle and contour detection with OpenCV's imgproc.
//
// Rectangles: UI borders are faint (a light grey line on a near-white page),
// so edges come from Canny with low thresholds; every edge contour whose
// polygon approximation is a convex quadrilateral with near-square corners
// and whose outline matches that quadrilateral is a rectangle, unless its
// inside is dense with edges (a word or a glyph, not a box). An outline whose
// corners are rounded too far for that (a badge, a pill button) counts when
// it follows a rounded rectangle and encloses a fill of its own, which the
// round letters do not. Canny draws both sides of a border, so near-identical
// boxes are merged.
//
// Contours: the image is reduced to at most the requested dimension; a pixel
// is foreground when it stands out from its local background (the median of
// a window wider than a glyph) in either direction, or lies on the boundary
// of a larger shape, so light text on a dark
// button forms contours just as dark text on a light page does (with "dark is
// foreground" such text only ever appeared as holes in its button). A short
// horizontal dilation joins the glyphs of a word, so a word or a lone digit
// becomes one text-sized contour. Every contour of every nesting level is
// reported, in a reading-like pre-order.
#include <algorithm>
#include <cmath>
#include <numeric>

#include <opencv2/imgproc.hpp>

#include "analysis_linux_internal.hpp"

namespace grounding::linux_backend {
namespace {

constexpr double kCannyLow = 10;
constexpr double kCannyHigh = 30;
constexpr double kApproximationFraction = 0.03;  // of the perimeter; absorbs rounded corners
// ...but at most this share of the shorter side, or a long thin field (a
// 1200 x 62 input) would collapse into a line.
constexpr double kApproximationShortSide = 0.1;
constexpr double kMinimumApproximation = 2;
constexpr double kOutlineTolerance = 0.15;       // contour perimeter vs. fitted rectangle perimeter
constexpr double kMinimumFill = 0.85;            // contour area / fitted rectangle area
constexpr double kSquareFill = 0.95;             // the same, when it must vouch for the corners
// A rounded outline: its points may stray this far from the rounded
// rectangle, and its longer side must stay straight for this share of its
// length.
constexpr double kRoundedTolerancePixels = 1.5;
constexpr double kRoundedToleranceShare = 0.05;
constexpr double kRoundedStraightShare = 0.25;
constexpr int kDensityInset = 3;
// ...and it must be filled apart from its surroundings: the inside's usual
// grey level at least this far from that of rings (2 pixels wide) outside it.
constexpr int kRingNear = 2;
constexpr int kRingWidth = 2;
constexpr int kFillContrast = 15;
// A closed outline whose inside is more than this share edges is a glyph or
// a picture, not a box. A badge (a 45 x 20 pill around "55%") has about a
// third of its inside in edges; at a quarter, badges were lost (rectangle
// recall 0.78 on the admin pages against 0.87 now).
constexpr double kMaximumEdgeDensity = 0.5;
constexpr double kDuplicateOverlap = 0.8;
// Below this the closed edges of text (the counter of an "e", a dot) make
// boxes by the hundred; the smallest UI boxes, checkboxes, are 13 px and more.
constexpr double kMinimumSidePixels = 10;
// The rectangle search's largest image: a side of 3000 pixels and 6 million
// pixels (a 2880x1800 screenshot is searched whole). Its edge maps take
// about 7 bytes a pixel, and more on a photo or noise.
constexpr int kRectangleMaximumSide = 3000;
constexpr double kRectangleMaximumPixels = 6e6;
constexpr int kBackgroundWindow = 5;   // pixels of the third-size copy
constexpr double kInkContrast = 40;     // grey levels from the background
const cv::Size kWordJoin{11, 3};        // dilation joining glyphs into words

double cornerAngleDegrees(cv::Point a, cv::Point corner, cv::Point b) {
  const cv::Point2d u = cv::Point2d(a - corner);
  const cv::Point2d v = cv::Point2d(b - corner);
  const double denominator = std::hypot(u.x, u.y) * std::hypot(v.x, v.y);
  if (denominator == 0) return 0;
  const double cosine = std::clamp((u.x * v.x + u.y * v.y) / denominator, -1.0, 1.0);
  return std::acos(cosine) * 180.0 / CV_PI;
}

double overlap(const cv::Rect& a, const cv::Rect& b) {
  const double intersection = (a & b).area();
  const double united = static_cast<double>(a.area()) + b.area() - intersection;
  return united > 0 ? intersection / united : 0;
}

// Whether the outline is the fitted rectangle with its four corners rounded
// alike, as a badge or a pill button is drawn. The corner radius follows from
// the area the corners lack; every outline point must then lie on that
// rounded rectangle. A glyph or an ellipse matches no such shape, and a circle
// (all corner, no straight side) is not taken for a box.
bool roundedRectangle(const std::vector<cv::Point>& contour, const cv::RotatedRect& fitted, double area) {
  const double halfWidth = fitted.size.width / 2;
  const double halfHeight = fitted.size.height / 2;
  const double shorter = 2 * std::min(halfWidth, halfHeight);
  const double longer = 2 * std::max(halfWidth, halfHeight);
  const double missing = std::max(0.0, 4 * halfWidth * halfHeight - area);
  const double radius = std::sqrt(missing / (4 - CV_PI));
  if (radius > shorter / 2 || longer - 2 * radius < kRoundedStraightShare * longer) return false;
  const double tolerance = std::max(kRoundedTolerancePixels, kRoundedToleranceShare * shorter);
  const double angle = fitted.angle * CV_PI / 180;
  const double cosine = std::cos(angle);
  const double sine = std::sin(angle);
  return std::all_of(contour.begin(), contour.end(), [&](cv::Point point) {
    const double dx = point.x - fitted.center.x;
    const double dy = point.y - fitted.center.y;
    // Distance from the rounded rectangle's outline, in the rectangle's own axes.
    const double u = std::abs(dx * cosine + dy * sine) - (halfWidth - radius);
    const double v = std::abs(-dx * sine + dy * cosine) - (halfHeight - radius);
    const double outside = std::hypot(std::max(u, 0.0), std::max(v, 0.0)) + std::min(std::max(u, v), 0.0);
    return std::abs(outside - radius) <= tolerance;
  });
}

// Whether the box is filled with a shade of its own: the inside, away from
// the outline, differs both from a ring just outside it and from a ring as
// far out as the box's shorter side. Around a letter's counter (the hole of
// an "o" or a "P") the near ring is the stroke, which is narrower than the
// counter, so the far ring is back on the page the counter shows.
bool filledApart(const cv::Mat& grey, const cv::Rect& box) {
  const cv::Rect inside = cv::Rect(box.x + kDensityInset, box.y + kDensityInset, box.width - 2 * kDensityInset,
                                   box.height - 2 * kDensityInset) &
                          cv::Rect(0, 0, grey.cols, grey.rows);
  if (inside.empty()) return false;
  const int within = medianLevel(grey, inside);
  const int distance = std::min(box.width, box.height);
  for (const int around : {ringLevel(grey, box, kRingNear, kRingNear + kRingWidth),
                           ringLevel(grey, box, distance, distance + kRingWidth)}) {
    if (around >= 0 && std::abs(within - around) < kFillContrast) return false;
  }
  return true;
}

bool placedBefore(const cv::Rect& a, const cv::Rect& b) {
  if (a.y != b.y) return a.y < b.y;
  return a.x < b.x;
}

}  // namespace

std::vector<cv::Rect> detectRectangles(const cv::Mat& image, const RectangleRequest& request) {
  std::vector<cv::Rect> found;
  if (image.empty() || request.maximumObservations <= 0) return found;
  // Very large images are searched at a reduced size: the boxes of a UI do
  // not need more, and the edge maps would cost hundreds of megabytes.
  // A side is never reduced below one pixel: a strip two pixels high and
  // 10000 long is searched as 3000 x 1, not as an empty image.
  const int longest = std::max(image.cols, image.rows);
  const double pixels = static_cast<double>(image.cols) * image.rows;
  const double scale = std::min({1.0, static_cast<double>(kRectangleMaximumSide) / longest,
                                 std::sqrt(kRectangleMaximumPixels / pixels)});
  cv::Mat grey = image;
  if (scale < 1.0) {
    cv::resize(image, grey,
               {std::max(1, static_cast<int>(std::lround(image.cols * scale))),
                std::max(1, static_cast<int>(std::lround(image.rows * scale)))},
               0, 0, cv::INTER_AREA);
  }
  const double scaleX = static_cast<double>(grey.cols) / image.cols;
  const double scaleY = static_cast<double>(grey.rows) / image.rows;
  const double minimumSide = std::max(kMinimumSidePixels, request.minimumSize * std::min(grey.cols, grey.rows));

  cv::Mat edges;
  cv::Canny(grey, edges, kCannyLow, kCannyHigh, 3, true);
  // Close one-pixel gaps (a faint stretch of a rounded corner) so that the
  // outline of a box is one closed loop.
  cv::morphologyEx(edges, edges, cv::MORPH_CLOSE, cv::getStructuringElement(cv::MORPH_RECT, {3, 3}));
  std::vector<std::vector<cv::Point>> contours;
  cv::findContours(edges, contours, cv::RETR_LIST, cv::CHAIN_APPROX_SIMPLE);

  for (const auto& contour : contours) {
    const double perimeter = cv::arcLength(contour, true);
    if (perimeter < 4 * minimumSide) continue;
    // The outline must fill its minimum-area rectangle: an open edge or a
    // blob with an irregular edge does not.
    const cv::RotatedRect fitted = cv::minAreaRect(contour);
    const double fittedWidth = fitted.size.width;
    const double fittedHeight = fitted.size.height;
    const double fittedArea = fittedWidth * fittedHeight;
    if (fittedArea <= 0 || cv::contourArea(contour) < kMinimumFill * fittedArea) continue;
    if (std::abs(perimeter / (2 * (fittedWidth + fittedHeight)) - 1.0) > kOutlineTolerance) continue;
    // Corners: measured on the quadrilateral approximation where there is
    // one; a rounded or chamfered corner adds vertices, and then the fill of
    // the fitted rectangle vouches for square corners.
    std::vector<cv::Point> quad;
    const double tolerance = std::max(
        kMinimumApproximation,
        std::min(kApproximationFraction * perimeter, kApproximationShortSide * std::min(fittedWidth, fittedHeight)));
    cv::approxPolyDP(contour, quad, tolerance, true);
    if (quad.size() == 4) {
      if (!cv::isContourConvex(quad)) continue;
      bool square = true;
      for (std::size_t i = 0; i < 4 && square; ++i) {
        const double angle = cornerAngleDegrees(quad[(i + 3) % 4], quad[i], quad[(i + 1) % 4]);
        square = std::abs(angle - 90.0) <= request.quadratureTolerance;
      }
      if (!square) continue;
    } else if (const double area = cv::contourArea(contour);
               area < kSquareFill * fittedArea &&
               !(roundedRectangle(contour, fitted, area) && filledApart(grey, cv::boundingRect(contour)))) {
      continue;
    }
    const double shorter = std::min(fittedWidth, fittedHeight);
    const double longer = std::max(fittedWidth, fittedHeight);
    if (shorter < minimumSide || longer <= 0) continue;
    const double aspect = shorter / longer;
    if (aspect < request.minimumAspectRatio || aspect > request.maximumAspectRatio) continue;

    const cv::Rect box = cv::boundingRect(contour);
    const cv::Rect inside(box.x + kDensityInset, box.y + kDensityInset, box.width - 2 * kDensityInset,
                          box.height - 2 * kDensityInset);
    if (inside.width > 0 && inside.height > 0) {
      const cv::Rect clipped = inside & cv::Rect(0, 0, edges.cols, edges.rows);
      if (cv::countNonZero(edges(clipped)) > kMaximumEdgeDensity * inside.area()) continue;
    }
    found.push_back(box);
  }

  std::stable_sort(found.begin(), found.end(), [](const cv::Rect& a, const cv::Rect& b) {
    if (a.area() != b.area()) return a.area() > b.area();
    return placedBefore(a, b);
  });
  std::vector<cv::Rect> kept;
  for (const cv::Rect& box : found) {
    const bool duplicate = std::any_of(kept.begin(), kept.end(),
                                       [&](const cv::Rect& k) { return overlap(k, box) >= kDuplicateOverlap; });
    if (duplicate) continue;
    kept.push_back(box);
    if (static_cast<int>(kept.size()) == request.maximumObservations) break;
  }
  if (scale < 1.0) {
    for (cv::Rect& box : kept) {
      const int left = static_cast<int>(std::lround(box.x / scaleX));
      const int top = static_cast<int>(std::lround(box.y / scaleY));
      box = cv::Rect(left, top, static_cast<int>(std::lround(box.br().x / scaleX)) - left,
                     static_cast<int>(std::lround(box.br().y / scaleY)) - top);
    }
  }
  return kept;
}

std::vector<NormalizedRect> detectContours(const cv::Mat& grey, const ContourRequest& request) {
  std::vector<NormalizedRect> boxes;
  if (grey.empty()) return boxes;
  const int longer = std::max(grey.cols, grey.rows);
  const double scale = request.maximumImageDimension > 0 && longer > request.maximumImageDimension
                           ? static_cast<double>(request.maximumImageDimension) / longer
                           : 1.0;
  cv::Mat small;
  if (scale < 1.0) {
    cv::resize(grey, small, {std::max(1, static_cast<int>(std::lround(grey.cols * scale))),
                             std::max(1, static_cast<int>(std::lround(grey.rows * scale)))},
               0, 0, cv::INTER_AREA);
  } else {
    small = grey.clone();
  }
  // Contrast about the mid-grey pivot; 1.0 leaves every level as it is.
  if (request.contrastAdjustment != 1.0) {
    small.convertTo(small, CV_8U, request.contrastAdjustment, 127.5 * (1.0 - request.contrastAdjustment));
  }
  // The background: a median over about 15 pixels.
  cv::Mat binary;
  cv::absdiff(small, localBackground(small, kBackgroundWindow, small.size()), binary);
  // Inside a dark area wider than the window the median is the area itself,
  // so large shapes would vanish; their boundaries come from the local
  // contrast (morphological gradient) instead.
  cv::Mat boundary;
  cv::morphologyEx(small, boundary, cv::MORPH_GRADIENT, cv::getStructuringElement(cv::MORPH_RECT, {3, 3}));
  binary = cv::max(binary, boundary);
  cv::threshold(binary, binary, kInkContrast, 255, cv::THRESH_BINARY);
  cv::dilate(binary, binary, cv::getStructuringElement(cv::MORPH_RECT, kWordJoin));
  std::vector<std::vector<cv::Point>> contours;
  std::vector<cv::Vec4i> hierarchy;  // next, previous, first child, parent
  cv::findContours(binary, contours, hierarchy, cv::RETR_TREE, cv::CHAIN_APPROX_SIMPLE);
  contours.shrink_to_fit();

  std::vector<cv::Rect> smallBoxes(contours.size());
  for (std::size_t i = 0; i < contours.size(); ++i) smallBoxes[i] = cv::boundingRect(contours[i]);
  contours.clear();

  // Children of each contour (and the top level), in reading order.
  std::vector<std::vector<int>> children(smallBoxes.size() + 1);
  const std::size_t top = smallBoxes.size();
  for (std::size_t i = 0; i < smallBoxes.size(); ++i) {
    const int parent = hierarchy[i][3];
    children[parent < 0 ? top : static_cast<std::size_t>(parent)].push_back(static_cast<int>(i));
  }
  for (auto& list : children) {
    std::stable_sort(list.begin(), list.end(),
                     [&](int a, int b) { return placedBefore(smallBoxes[a], smallBoxes[b]); });
  }
  // Pre-order walk with an explicit stack: nesting can be deep.
  std::vector<int> order;
  order.reserve(smallBoxes.size());
  std::vector<int> stack(children[top].rbegin(), children[top].rend());
  while (!stack.empty()) {
    const int index = stack.back();
    stack.pop_back();
    order.push_back(index);
    const auto& kids = children[static_cast<std::size_t>(index)];
    stack.insert(stack.end(), kids.rbegin(), kids.rend());
  }
  boxes.reserve(order.size());
  for (int index : order) {
    const cv::Rect& box = smallBoxes[static_cast<std::size_t>(index)];
    boxes.push_back(normalizedFromPixels(box.x, box.y, box.x + box.width, box.y + box.height, small.cols, small.rows));
  }
  return boxes;
}

}  // namespace grounding::linux_backend
