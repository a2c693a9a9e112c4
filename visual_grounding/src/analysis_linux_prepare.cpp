// The image preparation that makes screen text readable for the engine.
//
// Tesseract's LSTM model reads printed pages: dark text on a light ground at
// print sizes. Screenshots differ in both ways, so every reading is prepared
// first (measured on rendered web pages, light and dark themes, 1x and 2x):
//
// - Whole image: scaled so that one CSS pixel becomes about 1.5 pixels (UI
//   fonts of 11-16 px are below the model's comfortable x-height); how many
//   pixels a CSS pixel has is judged from the height of the glyphs. Then
//   polarity-normalised: every pixel becomes its distance from the local
//   background (the larger of the grey distance and, weighted down, the
//   largest distance over the colour channels, so a colour that luminance
//   hides still counts), inverted. Large pages are read at a size capped in
//   pixels, which bounds the memory of the working image. Light text in a
//   dark bar and dark text on a light page both come out dark on white. The
//   rectangles found in the image (buttons, fields, cards) help twice:
//   inside a small one the background is its own fill, and their edges are
//   painted white, since a button's side beside its label would be read as a
//   bracket in the label's line. Boxes smaller than a button count only when
//   filled (a badge, a filled icon): a badge's label then stands out from
//   the badge, and a filled icon beside a label fades instead of being read
//   as a letter.
// - Crop: the border band (the caller's margin and a little more) is painted
//   with the median grey of the interior, so a contrasting surround (a dark
//   bar around a yellow button) does not become the "text" Tesseract
//   segments; dark crops are inverted, stretched to full contrast, scaled x2,
//   padded, and read as one block (which keeps a lone digit on a button).
#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include <opencv2/imgproc.hpp>

#include "analysis_linux_internal.hpp"
#include "analysis_linux_text.hpp"

namespace grounding::linux_backend {
namespace {

constexpr double kWholeImageScale = 1.5;     // working pixels per CSS pixel
// The pixel density of a screenshot (1x, 2x, 3x) is judged from the height
// of its glyphs: UI text at 1x measured 9-13 px on rendered pages, at 2x
// 19-27 px.
constexpr int kDensityProbeSide = 1600;      // glyphs are measured on a copy at most this long
constexpr int kDensityProbeWindow = 11;      // background median at 1/3 of the probe: about 33 px
constexpr double kDensityInk = 40;           // grey levels from the background
constexpr double kGlyphHeightPerDensity = 11;
constexpr int kMaximumDensity = 3;
constexpr int kMaximumWorkingSide = 30000;   // Tesseract's coordinates are 16-bit
constexpr double kMaximumWorkingPixels = 12e6;
constexpr int kBackgroundReduction = 3;      // the background is estimated at 1/3 scale
constexpr double kBackgroundSpan = 45;       // median window, in working pixels
// UI boxes (buttons, fields, cards) handed to the whole-image preparation:
// smaller ones may be a glyph the rectangle detector took for a box, and are
// left alone; a box whose shorter side is below twice the median window gets
// its own fill as background; the band painted over every box edge covers a
// border line and the halo the median leaves along a filled box's edge.
constexpr int kMinimumBoxSide = 36;          // working pixels: about 24 CSS pixels
constexpr int kBoxEdgeBand = 5;              // working pixels each side of the edge
// A box smaller than that is a filled one (a badge, a filled icon) when the
// median grey of its interior stands kFilledContrast levels from that of a
// ring just outside it. Glyphs taken for boxes are kept out: a wide box
// holds a label, but a squarish one counts only when its interior is nearly
// all fill, since the dark interior of a bold "o" also stands apart.
constexpr int kMinimumFilledSide = 24;       // working pixels: about 16 CSS pixels
constexpr int kFilledRing = 2;               // pixels
constexpr int kFilledContrast = 40;          // grey levels
constexpr double kFilledAspect = 1.4;        // width / height of a wide box
constexpr int kFilledSpread = 24;            // grey levels from the fill that count as fill
constexpr double kFilledShare = 0.8;         // of a squarish box's interior
// A colour difference counts at this share against a grey one: chart
// colours and icons differ in colour too, and text is mostly set apart by
// its luminance (at full weight both development sets lost a little).
constexpr double kColourWeight = 0.75;
// Inside a UI box (a field, a card, a button) whose marks all stand less
// than kFaintBox grey levels from its background, the marks are stretched
// so the strongest of them counts as strong as anything on the page: a
// placeholder in a field, grey text on a dark card. The measure leaves out
// a band inside the box's edge (its border, and the halo the median
// background leaves along a large box's edge); a box with nothing above
// kFaintFloor holds no marks, only noise, and is left alone.
constexpr double kFaintBoxInset = 12;        // working pixels
constexpr double kFaintBox = 60;
constexpr double kFaintFloor = 12;
constexpr int kCropBorderBand = 9;           // the caller's 6-pixel margin and 3 more
constexpr double kCropInset = 0.2;           // interior used for the median grey
constexpr double kCropScale = 2.0;

int medianOf(const cv::Mat& grey) {
  const int level = medianLevel(grey, cv::Rect(0, 0, grey.cols, grey.rows));
  return level < 0 ? 0 : level;
}

// Dark text on white from the distance to the background, stretched over
// the full range. Done in the plane's own buffer: on a large page each
// working-size copy is megabytes of peak memory.
void turnDarkOnWhite(cv::Mat& distance) {
  cv::normalize(distance, distance, 0, 255, cv::NORM_MINMAX);
  cv::bitwise_not(distance, distance);  // 255 - level
}

}  // namespace

int darkestIn(const cv::Mat& grey, const cv::Rect& region) {
  if (region.empty()) return 255;
  double darkest = 0;
  cv::minMaxLoc(grey(region), &darkest);
  return static_cast<int>(darkest);
}

cv::Mat greyOf(const cv::Mat& rgb) {
  cv::Mat grey;
  cv::cvtColor(rgb, grey, cv::COLOR_RGB2GRAY);
  return grey;
}

cv::Mat localBackground(const cv::Mat& grey, int window, cv::Size size) {
  cv::Mat reduced;
  cv::Mat background;
  cv::resize(grey, reduced,
             {std::max(1, grey.cols / kBackgroundReduction), std::max(1, grey.rows / kBackgroundReduction)}, 0, 0,
             cv::INTER_AREA);
  cv::medianBlur(reduced, background, window);
  cv::resize(background, background, size, 0, 0, cv::INTER_LINEAR);
  return background;
}

int medianLevel(const cv::Mat& grey, const cv::Rect& region, const std::vector<cv::Rect>& holes) {
  std::array<std::int64_t, 256> histogram{};
  std::int64_t count = 0;
  for (int y = region.y; y < region.br().y; ++y) {
    const auto* row = grey.ptr<unsigned char>(y);
    for (int x = region.x; x < region.br().x; ++x) {
      if (std::any_of(holes.begin(), holes.end(), [&](const cv::Rect& hole) { return hole.contains({x, y}); })) {
        continue;
      }
      ++histogram[row[x]];
      ++count;
    }
  }
  std::int64_t seen = 0;
  for (int level = 0; level < 256; ++level) {
    seen += histogram[static_cast<std::size_t>(level)];
    if (count > 0 && 2 * seen >= count) return level;
  }
  return -1;
}

int ringLevel(const cv::Mat& grey, const cv::Rect& box, int from, int to) {
  const cv::Rect near(box.x - from, box.y - from, box.width + 2 * from, box.height + 2 * from);
  const cv::Rect far = cv::Rect(box.x - to, box.y - to, box.width + 2 * to, box.height + 2 * to) &
                       cv::Rect(0, 0, grey.cols, grey.rows);
  return medianLevel(grey, far, {near});
}

int pixelDensity(const cv::Mat& grey) {
  const int longer = std::max(grey.cols, grey.rows);
  const double reduction = longer > kDensityProbeSide ? static_cast<double>(kDensityProbeSide) / longer : 1.0;
  cv::Mat probe = grey;
  if (reduction < 1.0) {
    // At least one pixel each way: a 10000 x 2 strip would round to no rows.
    cv::resize(grey, probe,
               {std::max(1, static_cast<int>(std::lround(grey.cols * reduction))),
                std::max(1, static_cast<int>(std::lround(grey.rows * reduction)))},
               0, 0, cv::INTER_AREA);
  }
  cv::Mat ink;
  cv::absdiff(probe, localBackground(probe, kDensityProbeWindow, probe.size()), ink);
  ink = ink > kDensityInk;
  cv::Mat labels;
  cv::Mat stats;
  cv::Mat centroids;
  const int count = cv::connectedComponentsWithStats(ink, labels, stats, centroids, 8, CV_32S);
  // Glyph-like components: not specks, not rules or boxes.
  std::vector<int> heights;
  for (int k = 1; k < count; ++k) {
    const int width = stats.at<int>(k, cv::CC_STAT_WIDTH);
    const int height = stats.at<int>(k, cv::CC_STAT_HEIGHT);
    if (height >= 3 && height <= 100 && width <= 3 * height && stats.at<int>(k, cv::CC_STAT_AREA) >= 4) {
      heights.push_back(height);
    }
  }
  if (heights.empty()) return 1;
  std::nth_element(heights.begin(), heights.begin() + heights.size() / 2, heights.end());
  const double median = heights[heights.size() / 2] / reduction;
  return std::clamp(static_cast<int>(std::lround(median / kGlyphHeightPerDensity)), 1, kMaximumDensity);
}

double wholeImageScale(const cv::Mat& grey) {
  double scale = kWholeImageScale / pixelDensity(grey);
  const int longer = std::max(grey.cols, grey.rows);
  if (longer * scale > kMaximumWorkingSide) scale = static_cast<double>(kMaximumWorkingSide) / longer;
  // The working image and the engine's copies of it grow with the square of
  // the scale: a large page is read at a size that keeps memory in bounds.
  const double pixels = static_cast<double>(grey.cols) * grey.rows;
  if (pixels * scale * scale > kMaximumWorkingPixels) scale = std::sqrt(kMaximumWorkingPixels / pixels);
  return scale;
}

namespace {

cv::Size workingSize(const cv::Mat& image, double scale) {
  // At least one pixel each way: a one-pixel-wide strip reduced by half is still one pixel.
  return {std::max(1, static_cast<int>(std::lround(image.cols * scale))),
          std::max(1, static_cast<int>(std::lround(image.rows * scale)))};
}

// Whether a small box is filled (see kMinimumFilledSide); box lies within grey.
bool filledBox(const cv::Mat& grey, const cv::Rect& box) {
  const int insetX = static_cast<int>(box.width * kCropInset);
  const int insetY = static_cast<int>(box.height * kCropInset);
  const cv::Rect interior(box.x + insetX, box.y + insetY, box.width - 2 * insetX, box.height - 2 * insetY);
  if (interior.width <= 0 || interior.height <= 0 || box.area() == grey.rows * grey.cols) return false;
  const int fill = medianOf(grey(interior));
  const int ground = ringLevel(grey, box, 0, kFilledRing);
  if (ground < 0 || std::abs(fill - ground) < kFilledContrast) return false;
  if (box.width >= kFilledAspect * box.height) return true;
  cv::Mat near;
  cv::inRange(grey(interior), cv::Scalar(fill - kFilledSpread), cv::Scalar(fill + kFilledSpread), near);
  return cv::countNonZero(near) >= kFilledShare * interior.area();
}

// The UI boxes in working pixels, clipped to the image, with their boxes in
// the original; larger first, so a box nested in another overrides it. A
// box below the minimum side counts only when it is filled: a badge or a
// small button, whose label stands out from its own fill, not from the page.
std::vector<std::pair<cv::Rect, cv::Rect>> workingBoxes(const cv::Mat& grey, const std::vector<cv::Rect>& boxes,
                                                        double scale, cv::Size working) {
  const cv::Rect whole(0, 0, working.width, working.height);
  const cv::Rect original(0, 0, grey.cols, grey.rows);
  std::vector<std::pair<cv::Rect, cv::Rect>> uiBoxes;
  for (const cv::Rect& box : boxes) {
    const cv::Rect scaled(static_cast<int>(std::lround(box.x * scale)), static_cast<int>(std::lround(box.y * scale)),
                          static_cast<int>(std::lround(box.width * scale)),
                          static_cast<int>(std::lround(box.height * scale)));
    const bool small = scaled.width < kMinimumBoxSide || scaled.height < kMinimumBoxSide;
    const bool tiny = scaled.width < kMinimumFilledSide || scaled.height < kMinimumFilledSide;
    if (small && (tiny || !filledBox(grey, box & original))) continue;
    uiBoxes.emplace_back(scaled & whole, box & original);
  }
  std::stable_sort(uiBoxes.begin(), uiBoxes.end(),
                   [](const auto& a, const auto& b) { return a.first.area() > b.first.area(); });
  return uiBoxes;
}

// One plane (grey or a colour channel) and its distance from its local
// background. A plane is measured at the smaller of its own size and the
// working size: the planes are combined first and scaled up once, so
// enlarging costs the scaling of one image instead of four, and a plane
// larger than the working image is reduced before it is measured, so the
// four copies of a 40-megapixel image never exist at full size.
bool measuredReduced(double scale) { return scale < 1.0; }

// Working pixels per pixel of a measured plane.
double planeScale(double scale) { return measuredReduced(scale) ? 1.0 : scale; }

// A UI box in the pixels of a measured plane.
cv::Rect planeBox(const std::pair<cv::Rect, cv::Rect>& uiBox, double scale) {
  return measuredReduced(scale) ? uiBox.first : uiBox.second;
}

cv::Mat distanceFromBackground(const cv::Mat& original, double scale,
                               const std::vector<std::pair<cv::Rect, cv::Rect>>& uiBoxes) {
  cv::Mat plane = original;
  if (measuredReduced(scale)) cv::resize(original, plane, workingSize(original, scale), 0, 0, cv::INTER_AREA);
  // The background is the median of a window wider than a glyph's strokes
  // (kBackgroundSpan working pixels), taken on a third-size copy for speed,
  // then stretched over the plane.
  const int window =
      std::max(3, static_cast<int>(std::lround(kBackgroundSpan / planeScale(scale) / kBackgroundReduction)) | 1);
  // Within about half a window of a box not much taller than the window, the
  // median mixes the box's fill with what surrounds it. Inside, a label on a
  // filled button would stand out from neither, and the button's edge would
  // turn into a dark frame: the fill, the median of the box's interior, is
  // the background there. Outside, the page beside a badge would stand out
  // from its own ground as a dark halo: the median is taken with each such
  // box painted in what surrounds it.
  cv::Mat surroundings = plane;
  for (const auto& uiBox : uiBoxes) {
    const cv::Rect area = planeBox(uiBox, scale);
    if (std::min(uiBox.first.width, uiBox.first.height) >= 2 * kBackgroundSpan || area.empty()) continue;
    const int ground = ringLevel(plane, area, 0, kFilledRing);
    if (ground < 0) continue;  // the box is the whole plane: nothing around it
    if (surroundings.data == plane.data) surroundings = plane.clone();
    surroundings(area).setTo(cv::Scalar(ground));
  }
  cv::Mat background = localBackground(surroundings, window, plane.size());
  surroundings.release();
  // A box nested in another (a badge in a table cell) is no part of the
  // outer one's fill.
  for (std::size_t k = 0; k < uiBoxes.size(); ++k) {
    const cv::Rect& box = uiBoxes[k].first;
    const cv::Rect area = planeBox(uiBoxes[k], scale);
    if (std::min(box.width, box.height) >= 2 * kBackgroundSpan || area.empty()) continue;
    const int insetX = static_cast<int>(area.width * kCropInset);
    const int insetY = static_cast<int>(area.height * kCropInset);
    const cv::Rect interior(area.x + insetX, area.y + insetY, area.width - 2 * insetX, area.height - 2 * insetY);
    if (interior.area() <= 0) continue;
    std::vector<cv::Rect> nested;
    for (std::size_t j = k + 1; j < uiBoxes.size(); ++j) {
      const cv::Rect inner = planeBox(uiBoxes[j], scale);
      if ((inner & area) == inner && inner != area) nested.push_back(inner);
    }
    const int fill = medianLevel(plane, interior, nested);
    background(area).setTo(cv::Scalar(fill < 0 ? medianOf(plane(interior)) : fill));
  }
  cv::Mat distance;
  cv::absdiff(plane, background, distance);
  return distance;
}

// Stretches the distances (a measured plane's, see distanceFromBackground)
// inside the UI boxes whose marks are all faint (see kFaintBox).
void stretchFaintBoxes(cv::Mat& distance, double scale, const std::vector<std::pair<cv::Rect, cv::Rect>>& uiBoxes) {
  const cv::Rect whole(0, 0, distance.cols, distance.rows);
  const int inset = static_cast<int>(std::lround(kFaintBoxInset / planeScale(scale)));
  for (const auto& uiBox : uiBoxes) {
    const cv::Rect area = planeBox(uiBox, scale) & whole;
    const cv::Rect interior(area.x + inset, area.y + inset, area.width - 2 * inset, area.height - 2 * inset);
    if (interior.width <= 0 || interior.height <= 0) continue;
    double strongest = 0;
    cv::minMaxLoc(distance(interior), nullptr, &strongest);
    if (strongest >= kFaintBox || strongest < kFaintFloor) continue;
    cv::Mat region = distance(interior);
    region.convertTo(region, CV_8U, 255.0 / strongest);  // in place: same size and type
  }
}

// The combined distance brought to the working size, dark text on white.
// The distance is taken over: it is released once resized.
cv::Mat darkOnWhiteAt(cv::Mat distance, cv::Size working) {
  if (distance.size() != working) {
    cv::Mat work;
    cv::resize(distance, work, working, 0, 0, cv::INTER_CUBIC);
    distance = work;
  }
  turnDarkOnWhite(distance);
  return distance;
}

// Paints the edges of the UI boxes white and returns the image.
cv::Mat withoutBoxEdges(cv::Mat prepared, const std::vector<std::pair<cv::Rect, cv::Rect>>& uiBoxes);

}  // namespace

cv::Mat prepareWholeImage(const cv::Mat& grey, double scale, const std::vector<cv::Rect>& boxes) {
  const auto uiBoxes = workingBoxes(grey, boxes, scale, workingSize(grey, scale));
  cv::Mat distance = distanceFromBackground(grey, scale, uiBoxes);
  stretchFaintBoxes(distance, scale, uiBoxes);
  return withoutBoxEdges(darkOnWhiteAt(std::move(distance), workingSize(grey, scale)), uiBoxes);
}

cv::Mat prepareWholeImage(const cv::Mat& rgb, const cv::Mat& grey, double scale, const std::vector<cv::Rect>& boxes) {
  const auto uiBoxes = workingBoxes(grey, boxes, scale, workingSize(grey, scale));
  // The largest distance over the colour channels: blue text on a dark red
  // ground of the same luminance differs in every channel but not in grey.
  cv::Mat colour;
  for (int channel = 0; channel < 3; ++channel) {
    cv::Mat plane;
    cv::extractChannel(rgb, plane, channel);  // one channel at a time: a large image holds one copy
    cv::Mat d = distanceFromBackground(plane, scale, uiBoxes);
    plane.release();
    if (colour.empty()) {
      colour = d;
    } else {
      cv::max(colour, d, colour);
    }
  }
  cv::Mat distance = distanceFromBackground(grey, scale, uiBoxes);
  colour.convertTo(colour, CV_8U, kColourWeight);  // in place, as the weighted copy would be another plane
  cv::max(distance, colour, distance);
  colour.release();
  stretchFaintBoxes(distance, scale, uiBoxes);
  return withoutBoxEdges(darkOnWhiteAt(std::move(distance), workingSize(grey, scale)), uiBoxes);
}

namespace {

cv::Mat withoutBoxEdges(cv::Mat prepared, const std::vector<std::pair<cv::Rect, cv::Rect>>& uiBoxes) {
  const cv::Rect whole(0, 0, prepared.cols, prepared.rows);
  // A box's edge is no text, but its vertical sides are as tall as a line
  // of text and sit beside the label: the engine reads them as brackets or
  // bars in the label's line, and the doubtful line is then dropped whole.
  for (const auto& entry : uiBoxes) {
    const cv::Rect& box = entry.first;
    const cv::Rect outer(box.x - kBoxEdgeBand, box.y - kBoxEdgeBand, box.width + 2 * kBoxEdgeBand,
                         box.height + 2 * kBoxEdgeBand);
    const cv::Rect inner(box.x + kBoxEdgeBand, box.y + kBoxEdgeBand, box.width - 2 * kBoxEdgeBand,
                         box.height - 2 * kBoxEdgeBand);
    const cv::Rect bands[] = {
        {outer.x, outer.y, outer.width, inner.y - outer.y},                              // top
        {outer.x, inner.y + inner.height, outer.width, outer.y + outer.height - inner.y - inner.height},  // bottom
        {outer.x, outer.y, inner.x - outer.x, outer.height},                             // left
        {inner.x + inner.width, outer.y, outer.x + outer.width - inner.x - inner.width, outer.height},  // right
    };
    for (const cv::Rect& band : bands) {
      const cv::Rect clipped = band & whole;
      if (!clipped.empty()) prepared(clipped).setTo(cv::Scalar(255));
    }
  }
  return prepared;
}

}  // namespace

PreparedCrop prepareCrop(const cv::Mat& grey) {
  cv::Mat painted = grey.clone();
  const int insetX = static_cast<int>(grey.cols * kCropInset);
  const int insetY = static_cast<int>(grey.rows * kCropInset);
  const cv::Rect interior(insetX, insetY, grey.cols - 2 * insetX, grey.rows - 2 * insetY);
  const int median = interior.area() > 0 ? medianOf(grey(interior)) : medianOf(grey);
  const int bandX = std::min(kCropBorderBand, grey.cols / 4);
  const int bandY = std::min(kCropBorderBand, grey.rows / 4);
  const cv::Scalar fill(median);
  painted.rowRange(0, bandY).setTo(fill);
  painted.rowRange(grey.rows - bandY, grey.rows).setTo(fill);
  painted.colRange(0, bandX).setTo(fill);
  painted.colRange(grey.cols - bandX, grey.cols).setTo(fill);
  if (median < 128) painted = 255 - painted;
  // Full contrast: a pale label on a mid-grey button stays pale otherwise.
  cv::normalize(painted, painted, 0, 255, cv::NORM_MINMAX);

  PreparedCrop prepared;
  prepared.scale = kCropScale;
  prepared.padding = kReadingPadding;
  cv::Mat scaled;
  cv::resize(painted, scaled, {}, kCropScale, kCropScale, cv::INTER_CUBIC);
  cv::copyMakeBorder(scaled, prepared.image, kReadingPadding, kReadingPadding, kReadingPadding, kReadingPadding,
                     cv::BORDER_REPLICATE);
  return prepared;
}

}  // namespace grounding::linux_backend
