// grounding_stages IMAGE...
//
// Times each stage of one grounding run per image, in one process: decoding,
// the whole-image analysis split into its parts (grey conversion and text
// preparation, engine start, recognition, rectangles, contours), then a full
// run through the tool's own logic for the crop passes. Prints one row per
// image and the process's peak resident memory at the end.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include <opencv2/core.hpp>

#include "analysis.hpp"
#include "analysis_linux_internal.hpp"
#include "run.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace grounding;
  using namespace grounding::linux_backend;
  if (argc < 2) {
    std::fputs("usage: grounding_stages IMAGE...\n", stderr);
    return 64;
  }
  // The same single-threaded set-up the tool's backend makes.
  std::unique_ptr<ImageAnalysis> analysis = makePlatformAnalysis();
  if (!analysis) return 1;

  TextEngine engine(false, Layout::SparseText);
  Clock::time_point start = Clock::now();
  engine.recognize(cv::Mat(8, 8, CV_8UC1, cv::Scalar(255)), 96);
  const double initMs = msSince(start);

  std::printf("%-32s %10s %7s %7s %7s %6s %7s %6s %7s %6s | %7s %7s %5s %7s\n", "image", "size", "decode", "prep",
              "text", "lines", "rects", "n", "contour", "n", "global", "crops", "n", "total");
  for (int i = 1; i < argc; ++i) {
    const std::string path = argv[i];
    start = Clock::now();
    std::optional<cv::Mat> rgb = decodeFile(path);
    const double decodeMs = msSince(start);
    if (!rgb) {
      std::printf("%-32s could not decode\n", path.c_str());
      continue;
    }
    const cv::Mat grey = greyOf(*rgb);
    // Rectangles first: the text preparation paints their edges out.
    start = Clock::now();
    const auto rectangles = detectRectangles(grey, RectangleRequest{});
    const double rectanglesMs = msSince(start);
    start = Clock::now();
    const cv::Mat work = prepareWholeImage(*rgb, grey, wholeImageScale(grey), rectangles);
    const double prepareMs = msSince(start);
    start = Clock::now();
    const auto lines = engine.recognize(work, 144);
    const double textMs = msSince(start);
    start = Clock::now();
    const auto contours = detectContours(grey, ContourRequest{});
    const double contoursMs = msSince(start);

    const auto result = runGrounding(*analysis, path);
    const std::string name = path.substr(path.find_last_of('/') + 1);
    std::string size = std::to_string(grey.cols) + "x" + std::to_string(grey.rows);
    if (!result) {
      std::printf("%-32s %10s run failed\n", name.c_str(), size.c_str());
      continue;
    }
    std::printf("%-32s %10s %7.1f %7.1f %7.1f %6zu %7.1f %6zu %7.1f %6zu | %7.1f %7.1f %5lld %7.1f\n", name.c_str(),
                size.c_str(), decodeMs, prepareMs, textMs, lines ? lines->size() : 0, rectanglesMs, rectangles.size(),
                contoursMs, contours.size(), result->globalDurationMs, result->cropDurationMs,
                static_cast<long long>(result->cropRequestCount), result->durationMs);
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("engine start %.1f ms; peak resident memory %.1f MB\n", initMs, usage.ru_maxrss / 1024.0);
  return 0;
}
