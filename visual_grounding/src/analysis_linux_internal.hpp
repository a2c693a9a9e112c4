// Internals of the Linux analysis backend, shared by its source files and its tests.
//
// The backend keeps every decoded image as an 8-bit RGB OpenCV matrix (row 0
// at the top). Decoding (analysis_linux_decode.cpp) reads PNG, JPEG and GIF
// through libpng, libjpeg and giflib with silent handlers, the size checked
// from the header before any pixel, and other formats through Leptonica.
// Rectangles and contours (analysis_linux_shapes.cpp) come from OpenCV's
// imgproc. Text has a header of its own (analysis_linux_text.hpp): the
// preparation, the engine's reader and the passes that read a page. Every
// function here returns plain values and throws nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "analysis.hpp"

namespace grounding::linux_backend {

// Images larger than this are refused before their pixels are allocated: an
// 8K screen (7680 x 4320) is 33 megapixels, and the analysis of an image this
// large peaks at about 300 MB.
inline constexpr std::int64_t kMaximumPixels = 40'000'000;
// Nor may a side be longer than this, the most a JPEG or a GIF can hold. A
// side of millions of pixels makes every resampling of the image build
// tables as long as the side (40,000,000 x 1 peaked at 700 MB and took 29 s);
// every shape up to this side costs what an 8000 x 5000 page of the same
// pixel count costs.
inline constexpr std::int64_t kMaximumSide = 65'535;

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

// Grey-level measures the rectangle search and the text preparation share.

// The local background of a grey image: the median over `window` pixels (odd)
// of a copy reduced to a third each way (for speed), stretched back to `size`.
cv::Mat localBackground(const cv::Mat& grey, int window, cv::Size size);

// The median grey level of a region's pixels that lie in none of the holes
// (the lower middle one of an even count); -1 when none is left.
int medianLevel(const cv::Mat& grey, const cv::Rect& region, const std::vector<cv::Rect>& holes = {});

// The median grey level of the ring between `from` and `to` pixels outside a
// box, within the image: what the box stands on. -1 when no pixel of it is.
int ringLevel(const cv::Mat& grey, const cv::Rect& box, int from, int to);

// The darkest level of a region of a grey image (255 for an empty one).
int darkestIn(const cv::Mat& grey, const cv::Rect& region);

// Rectangles in pixels of the image, in a fixed order: larger first, then top
// to bottom, then left to right. At most request.maximumObservations. Images
// longer than 3000 pixels or larger than 6 million are searched reduced to
// those bounds.
std::vector<cv::Rect> detectRectangles(const cv::Mat& grey, const RectangleRequest& request);

// Contour boxes in the unit square, one per contour of every level of
// nesting, in a pre-order walk of the hierarchy (siblings top to bottom, then
// left to right).
std::vector<NormalizedRect> detectContours(const cv::Mat& grey, const ContourRequest& request);

// The folder of the recognition models found when the tool was built; the
// engine reads its model from there, whatever the environment says.
const char* modelFolder();

// Converts a pixel rectangle of an image of the given size into the unit
// square with the origin at the bottom-left.
NormalizedRect normalizedFromPixels(double left, double top, double right, double bottom,
                                    double imageWidth, double imageHeight);

}  // namespace grounding::linux_backend
