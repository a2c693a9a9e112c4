// Text recognition with Tesseract, and the image preparation that makes
// screen text readable for it.
//
// Tesseract's LSTM model reads printed pages: dark text on a light ground at
// print sizes. Screenshots differ in both ways, so each pass prepares its
// input first (measured on rendered web pages, light and dark themes, 1x and
// 2x):
//
// - Whole image: scaled so that one CSS pixel becomes about 1.5 pixels (UI
//   fonts of 11-16 px are below the model's comfortable x-height); how many
//   pixels a CSS pixel has is judged from the height of the glyphs. Then
//   polarity-normalised: every pixel becomes its distance from the local
//   background (the larger of the grey distance and, weighted down, the
//   largest distance over the colour channels, so a colour that luminance
//   hides still counts), inverted. Large pages are read at a size capped
//   in pixels, which bounds the memory of the working image. Light text in a dark bar and dark text on a light
//   page both come out dark on white. The rectangles found in the image
//   (buttons, fields, cards) help twice: inside a small one the background is
//   its own fill, and their edges are painted white, since a button's side
//   beside its label would be read as a bracket in the label's line. Boxes
//   smaller than a button count only when filled (a badge, a filled icon):
//   a badge's label then stands out from the badge, and a filled icon
//   beside a label fades instead of being read as a letter.
//   Sparse-text segmentation then returns one line per contiguous run of
//   text, the way a UI is laid out. Muted text beside bright text stays
//   pale and comes back in fragments of words; a row of pale lines is read
//   again at full contrast, and the new reading kept when it is better. A page with many lines is read in
//   horizontal bands cut at blank rows between lines, which keeps the cost
//   of a screen full of text in proportion to its text. Sparse segmentation
//   passes over a mark that stands alone (a table row's number, a count):
//   the marks of a line's height that no line read covers are then read one
//   by one, each as a block, unless a page holds so many of them that it is
//   a picture or a chart. Then the pale marks no line covers are read the
//   same way (a pale heading among bright entries of a sidebar stays pale
//   after the preparation), kept only when the engine is sure of a text of
//   a few characters. A badge among the dark ones (a count on a bell icon) is
//   read from the page's own colours: its label against its fill, which the
//   preparation, measuring from the page around it, cannot set apart.
// - Crop: the border band (the caller's margin and a little more) is painted
//   with the median grey of the interior, so a contrasting surround (a dark
//   bar around a yellow button) does not become the "text" Tesseract
//   segments; dark crops are inverted, stretched to full contrast, scaled x2,
//   padded, and read as one block (which keeps a lone digit on a button).
// - Lines the engine itself doubts are dropped, and so are the doubted words
//   of a line it otherwise trusts (see the thresholds below).
#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>
#include <utility>

#include <opencv2/imgproc.hpp>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include "analysis_linux_internal.hpp"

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
// A page with more than kWholePageLines runs of rows between blank gaps is
// read in bands of at most kBandLines runs: the engine's layout analysis of
// a block, and its walk over the words of a block after each line is read,
// grow faster than the block's number of lines (a 4K screen of text read at
// once cost 20 times a 1080p one; bands of 40 runs still spent a sixth of a
// 1080p page's time walking words, bands of 10 a twentieth). Pages with
// fewer lines are read whole, since the layout analysis of a band can differ
// from that of the page (an icon beside a label joins the label's line). A
// cut needs a few blank rows (no pixel below the blank level, well clear of
// the engine's own threshold) so the lines either side keep a margin.
constexpr int kWholePageLines = 40;
constexpr int kBandLines = 10;
constexpr int kMinimumBandGap = 3;
constexpr int kBlankLevel = 192;
// Marks left over by the sparse reading: ink (below kLeftoverInk) outside
// every line read, grown by kLeftoverJoin so a word's glyphs join, of a
// line's height; each is read on its own as one block, stretched to full
// contrast. A page with more of them than kMaximumLeftovers is a picture or
// noise and gets no such pass.
constexpr int kLeftoverInk = 128;
constexpr int kLeftoverMargin = 4;            // working pixels
const cv::Size kLeftoverJoin{9, 1};
constexpr int kLeftoverMinimumHeight = 10;    // working pixels
constexpr int kLeftoverMaximumHeight = 60;
constexpr double kLeftoverMaximumAspect = 20;
constexpr std::size_t kMaximumLeftovers = 100;
constexpr double kLeftoverWordGap = 0.8;      // times the taller piece's height
// The leftover marks are outlined in bands of at least this many rows (see
// outlineBoxes): a few on a screenshot, a small copy each on a large page.
constexpr int kOutlineBandRows = 512;
// Before those, a run of pale lines on one row (muted text, which the
// page's strongest marks left pale: the engine reads it in fragments, "For",
// "nd", "duals getting", "ed" for "For individuals getting started.") is
// read again at full contrast: lines whose darkest pixel is lighter than
// kLeftoverInk, with kPaleRunReach times their height of room either side
// for the rest of a word they cut short; lines on one row whose room
// overlaps are read together. The new reading replaces them when the
// engine is sure of it and it adds letters to them while keeping at least
// kRereadKept of theirs, in order (a reading that drops a word read before
// is no better).
constexpr double kPaleRunReach = 3;
constexpr double kRereadKept = 0.95;
// Then the faint marks: pale text the page's strongest marks left too pale
// for the engine (small-caps headings in a sidebar, muted text on a dark
// card). Marks darker than kFaintLeftoverInk that no line covers, whose
// darkest pixel is still lighter than kLeftoverInk, are read the same way;
// such a reading is kept only when it is a text of at least
// kFaintLeftoverLength characters that the engine is sure of (a button's
// rounded corner or a halo reads as a "4" or "2%").
constexpr int kFaintLeftoverInk = 215;
constexpr float kFaintLeftoverConfidence = 0.8f;
constexpr std::size_t kFaintLeftoverLength = 3;
// Three characters stand at least this many heights wide ("sit", "100"):
// a narrower pale mark is not read at all (most pale marks are the texture
// of a picture, or the halo of a box).
constexpr double kFaintLeftoverWidth = 1.2;
// Badges among the leftover marks (see findBadges): a shape of one colour
// (every pixel within kBadgeSpread of it on each channel) that stands
// kBadgeGround from the colour around the mark and is coloured (its
// channels kBadgeChroma apart: a grey or black shape with a light mark
// inside is far more often a letter with its counter, or an icon); of a
// label's size in working pixels and a badge's proportions; mostly fill
// around a label of strokes (a letter's counter is a solid blob) that
// stands kBadgeLabel from the fill. The label is read at about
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
constexpr int kCropBorderBand = 9;           // the caller's 6-pixel margin and 3 more
constexpr double kCropInset = 0.2;           // interior used for the median grey
constexpr double kCropScale = 2.0;
constexpr int kCropPadding = 10;
// Lines the recogniser itself doubts this much are marks it tried to read as
// text: icons, photo texture, the corners of boxes. Real text on the test
// pages scored 0.8 and more.
constexpr float kMinimumLineConfidence = 0.4f;
// Within a line, a word the engine doubts this much beside words it trusts
// is an icon next to a label read as letters ("08 Live preview" for a
// layout icon, "@ Widgets" for a cube), or a mark it could not make out;
// real words scored 0.8 and more. (Dropping them raised word precision on
// both families of test pages, and the share of lines read exactly.)
constexpr float kMinimumWordConfidence = 0.5f;
// An icon before a label (a sidebar's entries, a menu's, a checkbox's) is
// read as a short word: a letter or two, or signs ("@ Dashboard", "f@
// Layout", "& Mailbox"). It is set apart by more than a word space, and a
// letter read from an icon is drawn taller than the label's letters. Such a
// first word of at most two characters is dropped when it is made of signs
// only, or is that tall, unless it is a capitalised word ("Up to"). One
// that holds a digit is dropped only when that tall: a row's number or a
// count stands no taller than its line (0.75-1.0 of it on the test pages),
// while a layout icon read as "08" stands taller.
constexpr double kIconHeight = 1.04;  // times the tallest of the line's other words
constexpr double kIconGap = 0.2;      // times the icon's height
// Words of one line far apart are separate texts: a table's cells, a
// label and its count, the entries of a menu bar. The engine joins them
// when they share a baseline. Within one text, words are a space apart:
// about a third of their height in a proportional font, but in a monospaced
// one (a terminal, code) a whole character cell, about as wide as the words
// are tall. So a gap cuts the line when it is wider than kSeparateHeight
// times the taller neighbour and stands out from the line's own spaces:
// wider than kSeparateSpace times the line's narrowest gap, or, on a line of
// two words, than kSeparateAdvance times their mean character advance (a
// monospaced space is 1.2-1.4 advances from glyph to glyph). (On both
// families of test pages these raised the share of lines read exactly by
// 0.02-0.03; a cut at 0.8 heights alone gained more, but cut lines of
// monospaced text word by word.)
constexpr double kSeparateHeight = 0.8;
constexpr double kSeparateSpace = 1.5;
constexpr double kSeparateAdvance = 1.45;
// A line of one or two characters has few neighbours to support its
// reading: an icon (a magnifier, a chevron, a speech bubble with its badge)
// comes out as a letter or two with middling confidence ("Ra" 0.54-0.71),
// while lone numbers and short words of real text scored 0.8 and more.
constexpr float kMinimumShortLineConfidence = 0.8f;
// A line of at most this many characters that holds neither a digit nor two
// letters is an icon read as a letter or a sign (a magnifier as "Q", a
// chevron as ">", a speech bubble as "“y"), however sure the engine is; a
// lone word of text on a screen is a number or longer. (Both families of
// test pages gained precision and lost no word they had read.)
constexpr std::size_t kShortLine = 2;

bool asciiDigit(char c) { return c >= '0' && c <= '9'; }
bool asciiLower(char c) { return c >= 'a' && c <= 'z'; }
bool asciiUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool asciiLetter(char c) { return asciiLower(c) || asciiUpper(c); }

// The darkest level of a region of a grey image (255 for an empty one).
int darkestIn(const cv::Mat& grey, const cv::Rect& region) {
  if (region.empty()) return 255;
  double darkest = 0;
  cv::minMaxLoc(grey(region), &darkest);
  return static_cast<int>(darkest);
}

// Whether a text holds a digit or at least two letters (ASCII): a stray
// mark read on its own as a single letter or a sign is mostly an icon (a
// magnifier read as "Q", a chevron as ">"), while lone numbers (a row's
// number, a count) are common.
bool numberOrWord(const std::string& text) {
  int letters = 0;
  for (const char c : text) {
    if (asciiDigit(c)) return true;
    if (asciiLetter(c)) ++letters;
  }
  return letters >= 2;
}

// Code points of a UTF-8 text: every byte that does not continue a sequence.
std::size_t codePoints(const std::string& text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xc0) != 0x80; }));
}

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

namespace {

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
  badge.padding = kCropPadding;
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
  prepared.padding = kCropPadding;
  cv::Mat scaled;
  cv::resize(painted, scaled, {}, kCropScale, kCropScale, cv::INTER_CUBIC);
  cv::copyMakeBorder(scaled, prepared.image, kCropPadding, kCropPadding, kCropPadding, kCropPadding,
                     cv::BORDER_REPLICATE);
  return prepared;
}

NormalizedRect normalizedFromPixels(double left, double top, double right, double bottom, double imageWidth,
                                    double imageHeight) {
  NormalizedRect rect;
  rect.x = left / imageWidth;
  rect.y = 1.0 - bottom / imageHeight;
  rect.width = std::max(0.0, right - left) / imageWidth;
  rect.height = std::max(0.0, bottom - top) / imageHeight;
  return rect;
}

std::vector<cv::Range> textBands(const cv::Mat& grey, int wholeLines, int lines, int minimumGap, int blankLevel) {
  std::vector<cv::Range> bands;
  if (grey.rows == 0) return bands;
  // The middle and length of every run of blank rows long enough to cut in.
  std::vector<std::pair<int, int>> gaps;
  int runStart = -1;
  for (int y = 0; y <= grey.rows; ++y) {
    bool blank = false;
    if (y < grey.rows) blank = darkestIn(grey, cv::Rect(0, y, grey.cols, 1)) >= blankLevel;
    if (blank && runStart < 0) runStart = y;
    if (!blank && runStart >= 0) {
      if (y - runStart >= minimumGap) gaps.emplace_back(runStart + (y - runStart) / 2, y - runStart);
      runStart = -1;
    }
  }
  // A page of few runs is read whole. Otherwise each band ends at the
  // widest of the gaps that close its (lines / 2)th to its lines-th run of
  // rows (the lowest of equals).
  const std::size_t most = static_cast<std::size_t>(std::max(1, lines));
  const std::size_t least = std::max<std::size_t>(1, most / 2);
  int top = 0;
  std::size_t next = 0;
  while (gaps.size() > static_cast<std::size_t>(std::max(0, wholeLines)) && gaps.size() - next > most) {
    std::size_t cut = next + least - 1;
    for (std::size_t k = cut; k < next + most; ++k) {
      if (gaps[k].second >= gaps[cut].second) cut = k;
    }
    bands.emplace_back(top, gaps[cut].first);
    top = gaps[cut].first;
    next = cut + 1;
  }
  bands.emplace_back(top, grey.rows);
  return bands;
}

const char* modelFolder() { return GROUNDING_TESSDATA_DIR; }

TextEngine::TextEngine(bool withDictionaries, Layout layout)
    : withDictionaries_(withDictionaries), layout_(layout) {}
TextEngine::~TextEngine() {
  if (api_) api_->End();
}

bool TextEngine::ensureReady() {
  if (api_) return true;
  if (initFailed_) return false;
  auto api = std::make_unique<tesseract::TessBaseAPI>();
  // Init-only settings. debug_file sends the engine's chatter (resolution
  // estimates, warnings) away from standard error from the start. Without
  // dictionaries the beam search reads the network's output as it is.
  std::vector<std::string> names{"debug_file"};
  std::vector<std::string> values{"/dev/null"};
  if (!withDictionaries_) {
    for (const char* name : {"load_system_dawg", "load_freq_dawg", "load_punc_dawg", "load_number_dawg",
                             "lstm_use_matrix"}) {
      names.emplace_back(name);
      values.emplace_back("0");
    }
  }
  int status = 0;
  {
    const QuietStandardError quiet;  // a missing model is reported on standard error
    status = api->Init(modelFolder(), "eng", tesseract::OEM_LSTM_ONLY, nullptr, 0, &names, &values, false);
  }
  if (status != 0) {
    initFailed_ = true;
    return false;
  }
  api->SetPageSegMode(layout_ == Layout::SparseText ? tesseract::PSM_SPARSE_TEXT : tesseract::PSM_SINGLE_BLOCK);
  // The input is already dark on light; the per-line inversion retry only costs time.
  api->SetVariable("invert_threshold", "0");
  api_ = std::move(api);
  return true;
}

std::optional<std::vector<PixelTextLine>> TextEngine::recognize(const cv::Mat& grey, int sourceResolution,
                                                                 const cv::Mat& colours) {
  if (!ensureReady()) return std::nullopt;
  if (grey.empty()) return std::vector<PixelTextLine>{};
  std::vector<PixelTextLine> lines;
  const std::vector<cv::Range> bands = layout_ == Layout::SparseText
                                           ? textBands(grey, kWholePageLines, kBandLines, kMinimumBandGap, kBlankLevel)
                                           : std::vector<cv::Range>{cv::Range(0, grey.rows)};
  for (const cv::Range& band : bands) {
    // Each band is handed over as an image of its own (the engine copies
    // it), and its lines are moved down to their rows in the whole image.
    // (A rectangle set on the whole image was read from the wrong rows.)
    const cv::Mat rows = grey.rowRange(band);
    const cv::Mat input = rows.isContinuous() ? rows : rows.clone();
    api_->SetImage(input.data, input.cols, input.rows, 1, static_cast<int>(input.step));
    api_->SetSourceResolution(sourceResolution);
    if (api_->Recognize(nullptr) != 0) {
      api_->Clear();
      return std::nullopt;
    }
    const std::size_t first = lines.size();
    readLines(lines);
    for (std::size_t k = first; k < lines.size(); ++k) lines[k].box.y += band.start;
  }
  api_->Clear();
  const bool read = layout_ != Layout::SparseText || (rereadPaleRuns(grey, sourceResolution, lines) &&
                                                      readLeftovers(grey, sourceResolution, colours, lines, false) &&
                                                      readLeftovers(grey, sourceResolution, {}, lines, true));
  api_->Clear();
  if (!read) return std::nullopt;
  return lines;
}

std::vector<cv::Rect> outlineBoxes(const cv::Mat& mask, int bandRows) {
  // The outline search works on a copy of its image. Searched one band of
  // rows at a time, cut at rows with no mark, that copy is a band's size
  // where it would be another plane of the page's. No outline crosses an
  // empty row, and the search lists a band's outlines last found first, so
  // taking the bands from the bottom up gives the whole image's order.
  cv::Mat marked;
  cv::reduce(mask, marked, 1, cv::REDUCE_MAX);
  const auto empty = [&](int row) { return marked.at<std::uint8_t>(row) == 0; };
  std::vector<cv::Rect> boxes;
  for (int end = mask.rows; end > 0;) {
    while (end > 0 && empty(end - 1)) --end;
    if (end == 0) break;
    // Up at least bandRows, then on to the next empty row above.
    int start = std::max(0, end - std::max(1, bandRows));
    while (start > 0 && !empty(start - 1)) --start;
    std::vector<std::vector<cv::Point>> outlines;
    cv::findContours(mask.rowRange(start, end), outlines, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE,
                     cv::Point(0, start));
    for (const auto& outline : outlines) boxes.push_back(cv::boundingRect(outline));
    end = start;
  }
  return boxes;
}

bool rereadKeeps(const std::string& before, const std::string& after) {
  std::string was;
  std::string is;
  const auto alphanumeric = [](char c) { return asciiDigit(c) || asciiLetter(c); };
  std::copy_if(before.begin(), before.end(), std::back_inserter(was), alphanumeric);
  std::copy_if(after.begin(), after.end(), std::back_inserter(is), alphanumeric);
  if (is.size() <= was.size()) return false;
  // The longest common subsequence, one row at a time.
  std::vector<std::size_t> row(is.size() + 1);
  for (const char c : was) {
    std::size_t diagonal = 0;
    for (std::size_t j = 1; j <= is.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = c == is[j - 1] ? diagonal + 1 : std::max(row[j], row[j - 1]);
      diagonal = above;
    }
  }
  return static_cast<double>(row[is.size()]) >= kRereadKept * static_cast<double>(was.size());
}

std::size_t neighbourOf(const std::vector<PixelTextLine>& lines, std::size_t count, const PixelTextLine& line) {
  for (std::size_t k = 0; k < count; ++k) {
    const PixelTextLine& other = lines[k];
    const int overlap = std::min(other.box.br().y, line.box.br().y) - std::max(other.box.y, line.box.y);
    if (2 * overlap < std::min(other.box.height, line.box.height)) continue;
    const int gap = line.box.x < other.box.x ? other.box.x - line.box.br().x : line.box.x - other.box.br().x;
    const int height = std::max(other.box.height, line.box.height);
    if (gap >= 0 && gap <= kLeftoverWordGap * height) return k;
  }
  return count;
}

bool joinNeighbour(std::vector<PixelTextLine>& lines, std::size_t count, const PixelTextLine& line) {
  const std::size_t k = neighbourOf(lines, count, line);
  if (k == count) return false;
  PixelTextLine& other = lines[k];
  other.text = line.box.x < other.box.x ? line.text + ' ' + other.text : other.text + ' ' + line.text;
  other.box |= line.box;
  other.confidence = std::min(other.confidence, line.confidence);
  return true;
}

bool TextEngine::readStretched(const cv::Mat& piece, int sourceResolution, std::vector<PixelTextLine>& lines) {
  cv::Mat stretched;
  cv::normalize(piece, stretched, 0, 255, cv::NORM_MINMAX);
  cv::Mat input;
  cv::copyMakeBorder(stretched, input, kCropPadding, kCropPadding, kCropPadding, kCropPadding, cv::BORDER_CONSTANT,
                     cv::Scalar(255));
  api_->SetImage(input.data, input.cols, input.rows, 1, static_cast<int>(input.step));
  api_->SetSourceResolution(sourceResolution);
  if (api_->Recognize(nullptr) != 0) return false;
  readLines(lines);
  return true;
}

std::vector<std::vector<std::size_t>> paleRuns(const cv::Mat& grey, const std::vector<PixelTextLine>& lines) {
  const cv::Rect whole(0, 0, grey.cols, grey.rows);
  std::vector<bool> pale(lines.size());
  for (std::size_t k = 0; k < lines.size(); ++k) {
    const cv::Rect box = lines[k].box & whole;
    pale[k] = !box.empty() && darkestIn(grey, box) >= kLeftoverInk;
  }
  std::vector<std::vector<std::size_t>> runs;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    if (!pale[k]) continue;
    // Gathered while a pale line on the run's row is close enough that
    // their readings' room overlaps.
    std::vector<std::size_t> run{k};
    pale[k] = false;
    cv::Rect box = lines[k].box;
    for (bool grew = true; grew;) {
      grew = false;
      for (std::size_t j = 0; j < lines.size(); ++j) {
        const cv::Rect& other = lines[j].box;
        const int overlap = std::min(other.br().y, box.br().y) - std::max(other.y, box.y);
        const int gap = std::max(other.x - box.br().x, box.x - other.br().x);
        if (!pale[j] || 2 * overlap < std::min(other.height, box.height) ||
            gap > 2 * kPaleRunReach * std::max(other.height, box.height)) {
          continue;
        }
        run.push_back(j);
        pale[j] = false;
        box |= other;
        grew = true;
      }
    }
    std::sort(run.begin(), run.end(), [&](std::size_t a, std::size_t b) { return lines[a].box.x < lines[b].box.x; });
    // A lone line is read again only when marks it left out lie just past
    // one of its ends: most pale lines (a placeholder, a caption) were read
    // whole.
    if (run.size() == 1) {
      const int span = std::max(1, static_cast<int>(kLeftoverWordGap * box.height));
      const cv::Rect after = cv::Rect(box.br().x + kLeftoverMargin, box.y, span, box.height) & whole;
      const cv::Rect before = cv::Rect(box.x - kLeftoverMargin - span, box.y, span, box.height) & whole;
      const auto marked = [&](const cv::Rect& strip) { return darkestIn(grey, strip) < kFaintLeftoverInk; };
      if (!marked(after) && !marked(before)) continue;
    }
    runs.push_back(std::move(run));
  }
  return runs;
}

bool TextEngine::rereadPaleRuns(const cv::Mat& grey, int sourceResolution, std::vector<PixelTextLine>& lines) {
  const cv::Rect whole(0, 0, grey.cols, grey.rows);
  std::vector<bool> replaced(lines.size());
  std::vector<PixelTextLine> added;
  api_->SetPageSegMode(tesseract::PSM_SINGLE_BLOCK);
  bool ok = true;
  for (const std::vector<std::size_t>& run : paleRuns(grey, lines)) {
    cv::Rect box = lines[run.front()].box;
    for (const std::size_t j : run) box |= lines[j].box;
    // Read again at full contrast, with room either side for the rest of a
    // word the lines cut short.
    const int reach = static_cast<int>(kPaleRunReach * box.height);
    const cv::Rect cut = cv::Rect(box.x - reach, box.y - kLeftoverMargin, box.width + 2 * reach,
                                  box.height + 2 * kLeftoverMargin) &
                         whole;
    // Only the run's own marks: the other lines that reach into its room
    // are read already.
    cv::Mat own = grey(cut).clone();
    for (std::size_t j = 0; j < lines.size(); ++j) {
      if (std::find(run.begin(), run.end(), j) != run.end()) continue;
      const cv::Rect other = (lines[j].box & cut) - cut.tl();
      if (!other.empty()) own(other).setTo(cv::Scalar(255));
    }
    std::vector<PixelTextLine> read;
    if (!readStretched(own, sourceResolution, read)) {
      ok = false;
      break;
    }
    std::string before;
    for (const std::size_t j : run) before += lines[j].text;
    std::string after;
    for (const PixelTextLine& line : read) after += line.text;
    const bool sure = std::all_of(read.begin(), read.end(), [](const PixelTextLine& line) {
      return line.confidence >= kFaintLeftoverConfidence;
    });
    if (!sure || !rereadKeeps(before, after)) continue;
    for (const std::size_t j : run) replaced[j] = true;
    for (PixelTextLine& line : read) {
      line.box.x += cut.x - kCropPadding;
      line.box.y += cut.y - kCropPadding;
      added.push_back(std::move(line));
    }
  }
  api_->SetPageSegMode(tesseract::PSM_SPARSE_TEXT);
  std::vector<PixelTextLine> kept;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    if (!replaced[k]) kept.push_back(std::move(lines[k]));
  }
  for (PixelTextLine& line : added) kept.push_back(std::move(line));
  lines = std::move(kept);
  return ok;
}

bool TextEngine::readBadge(const Badge& badge, int sourceResolution, std::vector<PixelTextLine>& lines) {
  api_->SetImage(badge.reading.data, badge.reading.cols, badge.reading.rows, 1, static_cast<int>(badge.reading.step));
  api_->SetSourceResolution(sourceResolution);
  if (api_->Recognize(nullptr) != 0) return false;
  std::vector<PixelTextLine> read;
  readLines(read);
  for (PixelTextLine& line : read) {
    if (!(line.confidence >= kBadgeConfidence) || !numberOrWord(line.text)) continue;
    // Back to the pixels of the piece.
    const auto back = [&](int v, int origin) {
      return origin + static_cast<int>(std::lround((v - badge.padding) / badge.readingScale));
    };
    const int left = back(line.box.x, badge.shape.x);
    const int top = back(line.box.y, badge.shape.y);
    line.box = cv::Rect(left, top, std::max(1, back(line.box.br().x, badge.shape.x) - left),
                        std::max(1, back(line.box.br().y, badge.shape.y) - top));
    lines.push_back(std::move(line));
  }
  return true;
}

bool TextEngine::readLeftovers(const cv::Mat& grey, int sourceResolution, const cv::Mat& colours,
                               std::vector<PixelTextLine>& lines, bool faint) {
  const std::size_t sparse = lines.size();
  cv::Mat ink = grey < (faint ? kFaintLeftoverInk : kLeftoverInk);
  const cv::Rect whole(0, 0, grey.cols, grey.rows);
  for (const PixelTextLine& line : lines) {
    const cv::Rect covered = cv::Rect(line.box.x - kLeftoverMargin, line.box.y - kLeftoverMargin,
                                      line.box.width + 2 * kLeftoverMargin, line.box.height + 2 * kLeftoverMargin) &
                             whole;
    if (!covered.empty()) ink(covered).setTo(cv::Scalar(0));
  }
  cv::dilate(ink, ink, cv::getStructuringElement(cv::MORPH_RECT, kLeftoverJoin));
  std::vector<cv::Rect> regions;
  for (const cv::Rect& box : outlineBoxes(ink, kOutlineBandRows)) {
    if (box.height < kLeftoverMinimumHeight || box.height > kLeftoverMaximumHeight) continue;
    if (box.width > kLeftoverMaximumAspect * box.height) continue;
    if (faint) {
      // Too narrow for the text it would have to hold (the grown ink is
      // kLeftoverJoin wider than the marks).
      if (box.width - (kLeftoverJoin.width - 1) < kFaintLeftoverWidth * box.height) continue;
      if (darkestIn(grey, box) < kLeftoverInk) continue;  // read by the first pass, or deliberately left
    }
    regions.push_back(box);
  }
  ink.release();
  if (regions.size() > kMaximumLeftovers) return true;  // a picture or noise, not a few stray labels
  if (regions.empty()) return true;
  // Pieces of one word or label (faint glyphs break up) are read together.
  for (bool merged = true; merged;) {
    merged = false;
    for (std::size_t a = 0; a < regions.size() && !merged; ++a) {
      for (std::size_t b = a + 1; b < regions.size() && !merged; ++b) {
        const cv::Rect& left = regions[a].x <= regions[b].x ? regions[a] : regions[b];
        const cv::Rect& right = regions[a].x <= regions[b].x ? regions[b] : regions[a];
        const int overlap = std::min(left.br().y, right.br().y) - std::max(left.y, right.y);
        const int height = std::max(left.height, right.height);
        if (overlap < std::min(left.height, right.height) / 2 || right.x - left.br().x > kLeftoverWordGap * height) {
          continue;
        }
        regions[a] = left | right;
        regions.erase(regions.begin() + static_cast<std::ptrdiff_t>(b));
        merged = true;
      }
    }
  }
  api_->SetPageSegMode(tesseract::PSM_SINGLE_BLOCK);
  bool ok = true;
  for (const cv::Rect& region : regions) {
    const cv::Rect cut = cv::Rect(region.x - kLeftoverMargin, region.y - kLeftoverMargin,
                                  region.width + 2 * kLeftoverMargin, region.height + 2 * kLeftoverMargin) &
                         whole;
    cv::Mat piece = grey(cut);
    if (!colours.empty()) {
      // Badges in the mark are read in their own colours; the rest of it
      // is read without them.
      const double scaleX = static_cast<double>(grey.cols) / colours.cols;
      const double scaleY = static_cast<double>(grey.rows) / colours.rows;
      const cv::Rect area = cv::Rect(static_cast<int>(cut.x / scaleX), static_cast<int>(cut.y / scaleY),
                                     static_cast<int>(std::ceil(cut.width / scaleX)) + 1,
                                     static_cast<int>(std::ceil(cut.height / scaleY)) + 1) &
                            cv::Rect(0, 0, colours.cols, colours.rows);
      for (const Badge& badge : findBadges(colours(area), scaleX)) {
        std::vector<PixelTextLine> read;
        if (!readBadge(badge, sourceResolution, read)) {
          ok = false;
          break;
        }
        if (read.empty()) continue;
        const auto toWorking = [&](const cv::Rect& box) {
          const int left = static_cast<int>(std::lround((area.x + box.x) * scaleX));
          const int top = static_cast<int>(std::lround((area.y + box.y) * scaleY));
          return cv::Rect(left, top, static_cast<int>(std::lround((area.x + box.br().x) * scaleX)) - left,
                          static_cast<int>(std::lround((area.y + box.br().y) * scaleY)) - top);
        };
        if (piece.data == grey(cut).data) piece = piece.clone();
        piece((toWorking(badge.shape) - cut.tl()) & cv::Rect(0, 0, cut.width, cut.height)).setTo(cv::Scalar(255));
        for (PixelTextLine& line : read) {
          line.box = toWorking(line.box);
          lines.push_back(std::move(line));
        }
      }
      if (!ok) break;
    }
    // At full contrast: the page's strongest marks may have left it pale.
    std::vector<PixelTextLine> read;
    if (!readStretched(piece, sourceResolution, read)) {
      ok = false;
      break;
    }
    for (PixelTextLine& line : read) {
      if (!numberOrWord(line.text)) continue;
      if (faint && (!(line.confidence >= kFaintLeftoverConfidence) || codePoints(line.text) < kFaintLeftoverLength)) {
        continue;
      }
      line.box.x += cut.x - kCropPadding;
      line.box.y += cut.y - kCropPadding;
      // A word the sparse reading left beside a line it read is part of it.
      // A pale one there is mostly the rest of a word the line cut short
      // ("pa" read, "cked" left): a part read as a word of its own would
      // be a wrong word either way, so it is left out.
      if (faint && neighbourOf(lines, sparse, line) < sparse) continue;
      if (!joinNeighbour(lines, sparse, line)) lines.push_back(std::move(line));
    }
  }
  api_->SetPageSegMode(tesseract::PSM_SPARSE_TEXT);
  return ok;
}

namespace {

// The words of the line an iterator is at; none if one has no text or box.
std::vector<RecognizedWord> wordsOfLine(const tesseract::ResultIterator& line) {
  std::vector<RecognizedWord> words;
  tesseract::ResultIterator word(line);
  do {
    std::unique_ptr<char[]> text(word.GetUTF8Text(tesseract::RIL_WORD));
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
    if (!text || !word.BoundingBox(tesseract::RIL_WORD, &left, &top, &right, &bottom)) return {};
    words.push_back({text.get(), word.Confidence(tesseract::RIL_WORD) / 100.0f,
                     cv::Rect(left, top, right - left, bottom - top)});
  } while (word.Next(tesseract::RIL_WORD) && !word.IsAtBeginningOf(tesseract::RIL_TEXTLINE));
  return words;
}

}  // namespace

namespace {

// Whether a line's first word is an icon before its label (see kIconHeight).
bool leadingIcon(const std::vector<RecognizedWord>& words) {
  if (words.size() < 2 || codePoints(words[0].text) > 2) return false;
  const std::string& text = words[0].text;
  const bool digits = std::any_of(text.begin(), text.end(), asciiDigit);
  if (text.size() == 2 && asciiUpper(text[0]) && asciiLower(text[1])) return false;
  int tallest = 0;
  for (std::size_t k = 1; k < words.size(); ++k) tallest = std::max(tallest, words[k].box.height);
  const cv::Rect& icon = words[0].box;
  const bool signs = !digits && std::none_of(text.begin(), text.end(), asciiLetter);
  return (signs || icon.height >= kIconHeight * tallest) && words[1].box.x - icon.br().x >= kIconGap * icon.height;
}

}  // namespace

bool textLine(const PixelTextLine& line) {
  if (!(line.confidence >= kMinimumLineConfidence)) return false;
  if (codePoints(line.text) <= kShortLine && !(line.confidence >= kMinimumShortLineConfidence)) return false;
  return codePoints(line.text) > kShortLine || numberOrWord(line.text);
}

std::optional<std::vector<PixelTextLine>> linesOfTextWords(std::vector<RecognizedWord> words) {
  const std::size_t read = words.size();
  const auto doubted = [](const RecognizedWord& word) { return !(word.confidence >= kMinimumWordConfidence); };
  if (!std::all_of(words.begin(), words.end(), doubted)) std::erase_if(words, doubted);
  if (leadingIcon(words)) words.erase(words.begin());
  // Where the line comes apart (see kSeparateHeight).
  std::vector<int> gaps;
  for (std::size_t k = 1; k < words.size(); ++k) gaps.push_back(words[k].box.x - words[k - 1].box.br().x);
  const int space = gaps.size() >= 2 ? *std::min_element(gaps.begin(), gaps.end()) : 0;
  std::vector<std::size_t> starts{0};
  for (std::size_t k = 1; k < words.size(); ++k) {
    const double gap = gaps[k - 1];
    const int height = std::max(words[k - 1].box.height, words[k].box.height);
    const std::size_t characters = std::max<std::size_t>(1, codePoints(words[k - 1].text) + codePoints(words[k].text));
    const double advance =
        static_cast<double>(words[k - 1].box.width + words[k].box.width) / static_cast<double>(characters);
    const bool wide = gaps.size() >= 2 ? gap > kSeparateSpace * std::max(space, 1) : gap > kSeparateAdvance * advance;
    if (gap > kSeparateHeight * height && wide) starts.push_back(k);
  }
  if (words.size() == read && starts.size() == 1) return std::nullopt;
  std::vector<PixelTextLine> lines;
  if (words.empty()) return lines;
  starts.push_back(words.size());
  for (std::size_t s = 0; s + 1 < starts.size(); ++s) {
    PixelTextLine line;
    line.box = words[starts[s]].box;
    float sum = 0;
    for (std::size_t k = starts[s]; k < starts[s + 1]; ++k) {
      if (!line.text.empty()) line.text += ' ';
      line.text += words[k].text;
      line.box |= words[k].box;
      sum += words[k].confidence;
    }
    line.confidence = sum / static_cast<float>(starts[s + 1] - starts[s]);
    lines.push_back(std::move(line));
  }
  return lines;
}

void TextEngine::readLines(std::vector<PixelTextLine>& lines) {
  std::unique_ptr<tesseract::ResultIterator> it(api_->GetIterator());
  if (it) {
    do {
      if (it->Empty(tesseract::RIL_TEXTLINE)) continue;
      std::unique_ptr<char[]> raw(it->GetUTF8Text(tesseract::RIL_TEXTLINE));
      if (!raw) continue;
      std::string text(raw.get());
      while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
      const std::size_t first = text.find_first_not_of(' ');
      if (first == std::string::npos) continue;
      text.erase(0, first);
      const float confidence = it->Confidence(tesseract::RIL_TEXTLINE) / 100.0f;
      int left = 0;
      int top = 0;
      int right = 0;
      int bottom = 0;
      if (!it->BoundingBox(tesseract::RIL_TEXTLINE, &left, &top, &right, &bottom)) continue;
      PixelTextLine line;
      line.box = cv::Rect(left, top, right - left, bottom - top);
      line.text = std::move(text);
      line.confidence = confidence;
      std::vector<PixelTextLine> parts;
      if (std::optional<std::vector<PixelTextLine>> text = linesOfTextWords(wordsOfLine(*it))) {
        parts = std::move(*text);
      } else {
        parts.push_back(std::move(line));
      }
      for (PixelTextLine& part : parts) {
        if (!textLine(part)) continue;
        part.confidence = std::min(part.confidence, 1.0f);
        lines.push_back(std::move(part));
      }
    } while (it->Next(tesseract::RIL_TEXTLINE));
  }
}

}  // namespace grounding::linux_backend
