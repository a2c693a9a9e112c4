// Internals of the Linux analysis backend, shared by its source files and its tests.
//
// The backend keeps every decoded image as an 8-bit RGB OpenCV matrix (row 0
// at the top). Decoding (analysis_linux_decode.cpp) reads PNG, JPEG and GIF
// through libpng, libjpeg and giflib with silent handlers, the size checked
// from the header before any pixel, and other formats through Leptonica. Text
// (analysis_linux_text.cpp) goes through two Tesseract engines, a quick one
// without dictionaries for whole images and a careful one with them for crops.
// Rectangles and contours (analysis_linux_shapes.cpp) come from OpenCV's
// imgproc. Every function here returns plain values and throws nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "analysis.hpp"

namespace tesseract {
class TessBaseAPI;
}

namespace grounding::linux_backend {

// Images larger than this are refused before their pixels are allocated: an
// 8K screen (7680 x 4320) is 33 megapixels, and the analysis of an image this
// large peaks at about 300 MB.
inline constexpr std::int64_t kMaximumPixels = 40'000'000;

class LinuxImage final : public Image {
 public:
  explicit LinuxImage(cv::Mat rgb) : rgb_(std::move(rgb)) {}
  std::int64_t width() const override { return rgb_.cols; }
  std::int64_t height() const override { return rgb_.rows; }
  std::optional<Rgb> colorAt(std::int64_t x, std::int64_t y) const override;
  const cv::Mat& rgb() const { return rgb_; }  // CV_8UC3, red first

 private:
  cv::Mat rgb_;
};

// Sends standard error to /dev/null while it lives. The libraries' own
// switches do not reach everything: libjpeg under Leptonica reports a
// truncated file through its default handler, and Tesseract prints why its
// model could not be loaded before any setting applies. The tool's standard
// error carries only its fixed messages; the run is single-threaded, so
// nothing else writes to the descriptor meanwhile.
class QuietStandardError {
 public:
  QuietStandardError();
  ~QuietStandardError();
  QuietStandardError(const QuietStandardError&) = delete;
  QuietStandardError& operator=(const QuietStandardError&) = delete;

 private:
  int saved_ = -1;
};

// Decodes a file into CV_8UC3 RGB: 8- and 16-bit channels, grey, palette;
// alpha and transparency are ignored. Nothing on any failure, including a
// declared size above kMaximumPixels. Prints nothing.
std::optional<cv::Mat> decodeFile(const std::string& path);

// Grey levels of an RGB image (ITU-R BT.601 weights).
cv::Mat greyOf(const cv::Mat& rgb);

// Rectangles in pixels of the image, in a fixed order: larger first, then top
// to bottom, then left to right. At most request.maximumObservations. Images
// longer than 3000 pixels or larger than 6 million are searched reduced to
// those bounds.
std::vector<cv::Rect> detectRectangles(const cv::Mat& grey, const RectangleRequest& request);

// Contour boxes in the unit square, one per contour of every level of
// nesting, in a pre-order walk of the hierarchy (siblings top to bottom, then
// left to right).
std::vector<NormalizedRect> detectContours(const cv::Mat& grey, const ContourRequest& request);

// A recognised line in pixels of the image handed to the recogniser.
struct PixelTextLine {
  cv::Rect box;
  std::string text;
  float confidence = 0;
};

// A word of a recognised line, in the same pixels.
struct RecognizedWord {
  std::string text;
  float confidence = 0;
  cv::Rect box;
};

// The lines made of the words of a recognised line that are text: the
// words the engine doubts are dropped when it trusts others (an icon beside
// a label read as letters), and so is an icon before the label; the rest is
// cut where words stand far apart (separate texts on one baseline). Each
// line has its words' texts joined by single spaces, the union of their
// boxes and the mean of their confidences. Nothing when no word is dropped
// and nothing is cut.
std::optional<std::vector<PixelTextLine>> linesOfTextWords(std::vector<RecognizedWord> words);

// Joins `line` to the first of lines[0, count) that it continues on the same
// row (half of the shorter one's height shared), less than 0.8 of the
// taller one's height away: the texts in reading order with a space
// between, the union of the boxes, the lower confidence. Whether it did.
bool joinNeighbour(std::vector<PixelTextLine>& lines, std::size_t count, const PixelTextLine& line);

// The runs of pale lines on one row: each run lists, left to right, the
// lines whose darkest pixel in `grey` is lighter than the leftover ink,
// that share a row and stand close enough to be read again together.
std::vector<std::vector<std::size_t>> paleRuns(const cv::Mat& grey, const std::vector<PixelTextLine>& lines);

// The bounding boxes of the outer outlines of the marks (non-zero pixels) of
// an 8-bit mask, in the order of OpenCV's outline search of the whole mask
// (RETR_EXTERNAL), found in bands of at least bandRows rows (fewer at the
// top) cut at empty rows, so that no copy of the whole mask is made.
std::vector<cv::Rect> outlineBoxes(const cv::Mat& mask, int bandRows);

// Whether a second reading of a text is better than the first: it holds
// more letters and digits, and at least 95% of the first one's, in order.
bool rereadKeeps(const std::string& before, const std::string& after);

// The first of lines[0, count) that `line` would join (see joinNeighbour),
// or count when none.
std::size_t neighbourOf(const std::vector<PixelTextLine>& lines, std::size_t count, const PixelTextLine& line);

// Whether a recognised line is text rather than marks the engine tried to
// read: its confidence, and for a line of a character or two, what it holds.
bool textLine(const PixelTextLine& line);

// A badge: a small shape filled with one colour that stands apart from its
// surroundings (a count on a notification bell, a status pill), with a short
// label inside in another colour. `shape` and `label` are in the pixels of
// the piece it was found in; `reading` holds the label dark on white, the
// shape's fill white and everything outside the shape white, at a size the
// engine reads well, with a white margin of `padding` pixels; `readingScale`
// is its pixels per pixel of the piece.
struct Badge {
  cv::Rect shape;
  cv::Rect label;
  cv::Mat reading;
  double readingScale = 1;
  int padding = 0;
};

// The badges in a piece of an RGB image (a mark the sparse reading left
// over, with a little of its surroundings); `workingScale` is the working
// pixels per pixel of the piece, which sets how large a badge may be.
std::vector<Badge> findBadges(const cv::Mat& rgb, double workingScale);

// One Tesseract engine, initialised on first use and reused afterwards.
// Whole images are read as sparse text (one line per run of text, wherever it
// lies); a crop, one UI element, is read as a single block, which keeps a
// lone digit or letter that sparse segmentation discards as noise.
enum class Layout { SparseText, SingleBlock };

class TextEngine {
 public:
  TextEngine(bool withDictionaries, Layout layout);
  ~TextEngine();
  TextEngine(const TextEngine&) = delete;
  TextEngine& operator=(const TextEngine&) = delete;

  // Recognises the lines of a grey image whose text is dark on light.
  // sourceResolution is the pixel density to report to the engine. Nothing
  // when the engine cannot be initialised or recognition fails.
  // For a whole image, `colours` is the image it was prepared from (RGB, in
  // its own pixels); the marks left over by the sparse reading are then
  // also searched for badges. Empty for a crop.
  std::optional<std::vector<PixelTextLine>> recognize(const cv::Mat& grey, int sourceResolution,
                                                      const cv::Mat& colours = {});

  // Loads the model (about 0.1 s) unless it is loaded; false when it
  // cannot be. recognize() calls it; it may be called ahead, from another
  // thread, as long as the engine is not used until it returns.
  bool ensureReady();

 private:
  // Appends the lines of the last recognition the engine doubts little.
  void readLines(std::vector<PixelTextLine>& lines);
  // Reads, one by one as single blocks, the marks of a sparse-text image
  // that no line read covers and that are sized like text, and appends
  // their lines; with `colours` (see recognize), first the badges in each
  // mark, and then the mark without them. `faint` reads the pale marks that
  // only a second look finds, instead of the dark ones. False when
  // recognition fails.
  bool readLeftovers(const cv::Mat& grey, int sourceResolution, const cv::Mat& colours,
                     std::vector<PixelTextLine>& lines, bool faint);
  // Reads a piece of a prepared image, stretched to full contrast and padded
  // with white, with the engine's current layout; the lines' boxes are in
  // the padded piece's pixels. False when recognition fails.
  bool readStretched(const cv::Mat& piece, int sourceResolution, std::vector<PixelTextLine>& lines);
  // Reads again, at full contrast, each run of pale lines on one row, and
  // puts the new reading in the run's place when it is better. False when
  // recognition fails.
  bool rereadPaleRuns(const cv::Mat& grey, int sourceResolution, std::vector<PixelTextLine>& lines);
  // Reads the label of a badge; false when recognition fails.
  bool readBadge(const Badge& badge, int sourceResolution, std::vector<PixelTextLine>& lines);
  bool withDictionaries_;
  Layout layout_;
  bool initFailed_ = false;
  std::unique_ptr<tesseract::TessBaseAPI> api_;
};

// The horizontal bands a whole image is read in, as row ranges [start, end)
// that cover every row in order. Cuts fall only in the middle of gaps of at
// least `minimumGap` blank rows (no pixel darker than `blankLevel`), so no
// line of text is split. An image with at most `wholeLines` runs of rows
// between such gaps is one band; otherwise a band holds at most `lines`.
std::vector<cv::Range> textBands(const cv::Mat& grey, int wholeLines, int lines, int minimumGap, int blankLevel);

// The local background of a grey image: the median over `window` pixels (odd)
// of a copy reduced to a third each way (for speed), stretched back to `size`.
cv::Mat localBackground(const cv::Mat& grey, int window, cv::Size size);

// The median grey level of a region's pixels that lie in none of the holes
// (the lower middle one of an even count); -1 when none is left.
int medianLevel(const cv::Mat& grey, const cv::Rect& region, const std::vector<cv::Rect>& holes = {});

// The median grey level of the ring between `from` and `to` pixels outside a
// box, within the image: what the box stands on. -1 when no pixel of it is.
int ringLevel(const cv::Mat& grey, const cv::Rect& box, int from, int to);

// The pixel density of a screenshot (1, 2 or 3 pixels per CSS pixel), judged
// from the median height of its glyph-like ink; 1 when there is none.
int pixelDensity(const cv::Mat& grey);

// The whole-image preparation: the scale factor applied before recognition,
// about 1.5 working pixels per CSS pixel.
double wholeImageScale(const cv::Mat& grey);

// Scales the grey image by `scale` and normalises polarity: the distance of
// each pixel from its local background, inverted, so text comes out dark on
// light whatever the page's theme. `boxes` are the UI boxes found in the
// grey image (pixels of it): inside a small one its own fill is the
// background, and the edges of all but the smallest are painted out.
cv::Mat prepareWholeImage(const cv::Mat& grey, double scale, const std::vector<cv::Rect>& boxes = {});

// The same from the colours: the distance from the background is the
// larger of the grey distance and (at a lower weight) the largest distance
// over the red, green and blue channels, so text whose colour differs from
// its ground at equal luminance stands out.
cv::Mat prepareWholeImage(const cv::Mat& rgb, const cv::Mat& grey, double scale,
                          const std::vector<cv::Rect>& boxes = {});

// The crop preparation: the border band painted with the interior's median,
// inverted when that median is dark, scaled, padded. Returns the prepared
// image and the scale and padding to undo.
struct PreparedCrop {
  cv::Mat image;
  double scale = 1;
  int padding = 0;
};
PreparedCrop prepareCrop(const cv::Mat& grey);

// The folder of the recognition models found when the tool was built; the
// engine reads its model from there, whatever the environment says.
const char* modelFolder();

// Converts a pixel rectangle of an image of the given size into the unit
// square with the origin at the bottom-left.
NormalizedRect normalizedFromPixels(double left, double top, double right, double bottom,
                                    double imageWidth, double imageHeight);

}  // namespace grounding::linux_backend
