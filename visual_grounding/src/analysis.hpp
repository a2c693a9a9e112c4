// The platform's image-analysis operations, as the grounding logic needs them.
//
// Everything the tool asks of the outside world for an image goes through
// ImageAnalysis: decode a file into an image, run the three whole-image
// requests (text, rectangles, contours) in one call, cut a crop, run a text
// request on a crop, read a pixel's colour. The logic never sees an engine.
//
// Coordinates: every rectangle an observation carries is normalised to the
// unit square of the image it was computed on, origin at the bottom-left, y
// growing upwards (x, y = the lower-left corner). The logic turns them into
// pixel boxes. Observations come in the engine's own order, which the logic
// keeps.
//
// One implementation per platform (analysis_linux.cpp over Leptonica,
// OpenCV and Tesseract); tests use scripted fakes.
//
// Where text that a first reading misses is recovered, in one place:
//
// | where | what | criteria |
// |---|---|---|
// | Linux backend, preparation | the rectangles of the same call shape the text preparation when the text request asks for it (TextRequest::preparedAroundRectangles): a small box's own fill is its labels' background, box edges are painted out | the rectangle request's boxes |
// | Linux backend, passes (analysis_linux_text.hpp) | pale-rows: muted text read in fragments is read again at full contrast; leftover-marks: marks of a line's height no line covers are read one by one; badges: a count on an icon read in its own colours; faint-marks: pale marks no line covers; row-joins, last: pieces of one text split on its row are joined | the prepared page's ink and the lines read so far |
// | logic, crop passes (text_passes.hpp) | a rectangle that holds small text-like contours but no line is cut out and read carefully on its own | the record's rectangles, contours and lines |
//
// The macOS backend's recogniser has no such passes: its first reading is
// the one the crop passes complete.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace grounding {

// A rectangle in the unit square of an analysed image, origin bottom-left.
struct NormalizedRect {
  double x = 0;       // left edge
  double y = 0;       // bottom edge
  double width = 0;   // non-negative
  double height = 0;  // non-negative
};

// The best candidate of a recognised text line.
struct RecognizedText {
  std::string string;      // UTF-8
  float confidence = 0;    // 0 to 1
};

// One recognised line of text as the engine reports it.
struct TextLineObservation {
  NormalizedRect boundingBox;
  std::optional<RecognizedText> topCandidate;  // absent: the engine has no candidate
};

struct RectangleObservation {
  NormalizedRect boundingBox;
};

// The contours of one contour observation, in the engine's index order; an
// entry without a box is a contour that cannot be fetched.
struct ContoursObservation {
  std::vector<std::optional<NormalizedRect>> contours;
  std::int64_t contourCount() const { return static_cast<std::int64_t>(contours.size()); }
};

// Level 1 is the quick recognition, level 0 the careful one.
enum class RecognitionLevel { Accurate = 0, Fast = 1 };

struct TextRequest {
  RecognitionLevel level = RecognitionLevel::Fast;
  bool usesLanguageCorrection = false;
  std::vector<std::string> recognitionLanguages{"en-US"};
  // In a whole-image call: whether the rectangles the same call finds may
  // shape the text's preparation (inside a small filled box its own fill is
  // the background; box edges, which read as brackets beside a label, are
  // painted out). A backend whose recogniser prepares nothing ignores it.
  bool preparedAroundRectangles = false;
};

struct RectangleRequest {
  int maximumObservations = 100;
  double minimumSize = 0.005;         // of the image's shorter side
  double minimumAspectRatio = 0.05;   // shorter side / longer side
  double maximumAspectRatio = 1.0;
  double quadratureTolerance = 20;    // degrees a corner may deviate from 90
};

struct ContourRequest {
  int maximumImageDimension = 1024;   // analysed at most this large, never scaled up
  double contrastAdjustment = 1.0;    // 1.0: contrast unchanged
};

// What one whole-image call gives. An absent list counts as empty.
struct WholeImageResults {
  std::optional<std::vector<TextLineObservation>> text;
  std::optional<std::vector<RectangleObservation>> rectangles;
  std::optional<std::vector<ContoursObservation>> contours;  // the logic reads only the first
};

// A red, green, blue colour, each component from 0 to 1.
struct Rgb {
  double red = 0;
  double green = 0;
  double blue = 0;
};

// A decoded image: both the bitmap whose pixels can be read and the handle
// the analysis runs on, of one pixel size.
class Image {
 public:
  virtual ~Image() = default;
  virtual std::int64_t width() const = 0;
  virtual std::int64_t height() const = 0;
  // The colour of pixel (x, y), row 0 at the top; nothing when it cannot be read.
  virtual std::optional<Rgb> colorAt(std::int64_t x, std::int64_t y) const = 0;
};

class ImageAnalysis {
 public:
  virtual ~ImageAnalysis() = default;

  // Decodes the file at path. Nothing when any step of decoding fails.
  virtual std::unique_ptr<Image> decode(const std::string& path) = 0;

  // Runs the text, rectangle and contour requests on the whole image in one
  // call. Nothing when the call fails.
  virtual std::optional<WholeImageResults> analyse(const Image& image, const TextRequest& text,
                                                   const RectangleRequest& rectangles,
                                                   const ContourRequest& contours) = 0;

  // Cuts the pixel rectangle (top-left origin) out of the image: an image of
  // exactly that size, or nothing.
  virtual std::unique_ptr<Image> crop(const Image& image, std::int64_t x, std::int64_t y,
                                      std::int64_t width, std::int64_t height) = 0;

  // Runs one text request on its own on an image (a crop). Nothing when the
  // request fails; an empty list when it finds no line.
  virtual std::optional<std::vector<TextLineObservation>> recognizeText(const Image& image,
                                                                        const TextRequest& request) = 0;
};

// The implementation for this platform.
std::unique_ptr<ImageAnalysis> makePlatformAnalysis();

}  // namespace grounding
