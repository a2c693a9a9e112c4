// grounding_stages [--passes=NAME,...] IMAGE|FOLDER...
//
// Times each stage of one grounding run per image, in one process: decoding,
// the whole-image analysis split into its parts (rectangles, text
// preparation, engine start, the sparse reading and each recovery pass,
// contours), then a full run through the tool's own logic for the crop
// passes. A folder stands for the PNG files in it.
//
// --passes=NAME,... runs only the passes named (pale-rows, leftover-marks,
// badges, faint-marks, row-joins; an empty list runs none), in the stages and in the
// table of passes; the full run always runs them all. For each pass that
// runs, the table below the images says what it added over all of them:
// lines it made and lines it took away, the characters of the lines it made
// less those it took away, and its time. Ends with the process's peak
// resident memory.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "analysis.hpp"
#include "analysis_linux_internal.hpp"
#include "analysis_linux_text.hpp"
#include "run.hpp"

namespace {

using namespace grounding;
using namespace grounding::linux_backend;
using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct PassTotals {
  long long made = 0;
  long long removed = 0;
  long long characters = 0;
  double ms = 0;
};

bool sameLine(const PixelTextLine& a, const PixelTextLine& b) { return a.box == b.box && a.text == b.text; }

// The lines of `from` that `in` does not hold, and their characters.
std::pair<long long, long long> missing(const std::vector<PixelTextLine>& from, const std::vector<PixelTextLine>& in) {
  long long count = 0;
  long long characters = 0;
  for (const PixelTextLine& line : from) {
    if (std::none_of(in.begin(), in.end(), [&](const PixelTextLine& other) { return sameLine(line, other); })) {
      ++count;
      characters += static_cast<long long>(codePoints(line.text));
    }
  }
  return {count, characters};
}

std::vector<std::string> imagesOf(const std::vector<std::string>& arguments) {
  std::vector<std::string> images;
  for (const std::string& argument : arguments) {
    if (!std::filesystem::is_directory(argument)) {
      images.push_back(argument);
      continue;
    }
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(argument)) {
      if (entry.path().extension() == ".png") found.push_back(entry.path().string());
    }
    std::sort(found.begin(), found.end());
    images.insert(images.end(), found.begin(), found.end());
  }
  return images;
}

}  // namespace

int main(int argc, char** argv) {
  PassSelection selection;
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument.starts_with("--passes=")) {
      std::vector<std::string> on;
      std::string list = argument.substr(9);
      for (std::size_t start = 0; start < list.size();) {
        const std::size_t comma = std::min(list.find(',', start), list.size());
        on.push_back(list.substr(start, comma - start));
        start = comma + 1;
      }
      for (const std::string& name : on) {
        if (std::find(passNames().begin(), passNames().end(), name) == passNames().end()) {
          std::fprintf(stderr, "grounding_stages: no pass named '%s'\n", name.c_str());
          return 64;
        }
      }
      for (std::string_view name : passNames()) {
        if (std::find(on.begin(), on.end(), name) == on.end()) selection.off.emplace_back(name);
      }
    } else {
      arguments.push_back(argument);
    }
  }
  const std::vector<std::string> images = imagesOf(arguments);
  if (images.empty()) {
    std::fputs("usage: grounding_stages [--passes=NAME,...] IMAGE|FOLDER...\n", stderr);
    return 64;
  }
  // The same single-threaded set-up the tool's backend makes.
  std::unique_ptr<ImageAnalysis> analysis = makePlatformAnalysis();
  if (!analysis) return 1;

  TesseractReader reader(false);
  Clock::time_point start = Clock::now();
  reader.ensureReady();
  const double initMs = msSince(start);

  std::map<std::string, PassTotals> totals;
  std::printf("%-32s %10s %7s %7s %7s %7s %6s %7s %6s %7s %6s | %7s %7s %5s %7s\n", "image", "size", "decode", "prep",
              "sparse", "passes", "lines", "rects", "n", "contour", "n", "global", "crops", "n", "total");
  for (const std::string& path : images) {
    start = Clock::now();
    std::optional<cv::Mat> rgb = decodeFile(path);
    const double decodeMs = msSince(start);
    const std::string name = path.substr(path.find_last_of('/') + 1);
    if (!rgb) {
      std::printf("%-32s could not decode\n", name.c_str());
      continue;
    }
    const cv::Mat grey = greyOf(*rgb);
    start = Clock::now();
    const auto rectangles = detectRectangles(grey, RectangleRequest{});
    const double rectanglesMs = msSince(start);
    start = Clock::now();
    PageImages page;
    page.prepared = prepareWholeImage(*rgb, grey, wholeImageScale(grey), rectangles);
    page.colours = *rgb;
    page.resolution = 150;
    const double prepareMs = msSince(start);
    double passesMs = 0;
    start = Clock::now();
    const auto lines = readPage(reader, page, selection,
                                [&](std::string_view pass, const std::vector<PixelTextLine>& before,
                                    const std::vector<PixelTextLine>& after, double ms) {
                                  PassTotals& total = totals[std::string(pass)];
                                  const auto [made, madeCharacters] = missing(after, before);
                                  const auto [removed, removedCharacters] = missing(before, after);
                                  total.made += made;
                                  total.removed += removed;
                                  total.characters += madeCharacters - removedCharacters;
                                  total.ms += ms;
                                  passesMs += ms;
                                });
    const double sparseMs = msSince(start) - passesMs;
    start = Clock::now();
    const auto contours = detectContours(grey, ContourRequest{});
    const double contoursMs = msSince(start);

    const auto result = runGrounding(*analysis, path);
    const std::string size = std::to_string(grey.cols) + "x" + std::to_string(grey.rows);
    if (!result) {
      std::printf("%-32s %10s run failed\n", name.c_str(), size.c_str());
      continue;
    }
    std::printf("%-32s %10s %7.1f %7.1f %7.1f %7.1f %6zu %7.1f %6zu %7.1f %6zu | %7.1f %7.1f %5lld %7.1f\n",
                name.c_str(), size.c_str(), decodeMs, prepareMs, sparseMs, passesMs, lines ? lines->size() : 0,
                rectanglesMs, rectangles.size(), contoursMs, contours.size(), result->globalDurationMs,
                result->cropDurationMs, static_cast<long long>(result->cropRequestCount), result->durationMs);
  }
  std::printf("\n%-16s %8s %8s %10s %9s   over %zu images\n", "pass", "+lines", "-lines", "+chars", "ms",
              images.size());
  for (const TextPass& pass : textPasses()) {
    if (!selection.runs(pass.name)) continue;
    const PassTotals& total = totals[std::string(pass.name)];
    std::printf("%-16.*s %8lld %8lld %10lld %9.1f\n", static_cast<int>(pass.name.size()), pass.name.data(),
                total.made, total.removed, total.characters, total.ms);
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("engine start %.1f ms; peak resident memory %.1f MB\n", initMs, usage.ru_maxrss / 1024.0);
  return 0;
}
