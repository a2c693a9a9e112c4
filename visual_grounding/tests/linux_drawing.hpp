// Drawing and checking helpers for the tests of the Linux backend: pages
// drawn with OpenCV and written as PNG files, the backend fixture that
// decodes and analyses them as the program asks, and checks of where text
// and boxes were found.
#pragma once

#include <png.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "analysis.hpp"
#include "backend_fixture.hpp"
#include "png_writer.hpp"
#include "record.hpp"

namespace grounding {

inline bool writeRgb(const std::filesystem::path& path, const cv::Mat& rgb) {
  return writePngFile(path, rgb.cols, rgb.rows, {"rgb", PNG_COLOR_TYPE_RGB, 8},
                      [&](int y, std::vector<unsigned char>& row) {
                        row.assign(rgb.ptr<unsigned char>(y), rgb.ptr<unsigned char>(y) + 3 * rgb.cols);
                      });
}

class LinuxAnalysisTest : public BackendTest {
 protected:
  std::unique_ptr<Image> decodeDrawn(const cv::Mat& rgb, const std::string& name = "drawn.png") {
    const std::filesystem::path path = dir_ / name;
    if (!writeRgb(path, rgb)) return nullptr;
    return analysis_->decode(path);
  }

  WholeImageResults analyse(const Image& image, RectangleRequest rectangles = {}) {
    // As the program asks: the rectangles shape the text's preparation.
    TextRequest text;
    text.preparedAroundRectangles = true;
    std::optional<WholeImageResults> results = analysis_->analyse(image, text, rectangles, ContourRequest{});
    EXPECT_TRUE(results.has_value());
    return results.value_or(WholeImageResults{});
  }
};

inline bool near(const Box& box, const cv::Rect& expected, std::int64_t tolerance) {
  return std::abs(box.x - expected.x) <= tolerance && std::abs(box.y - expected.y) <= tolerance &&
         std::abs(box.x + box.width - (expected.x + expected.width)) <= tolerance &&
         std::abs(box.y + box.height - (expected.y + expected.height)) <= tolerance;
}

// The rectangles of an analysis in pixels of a width x height image.
inline std::vector<Box> rectangleBoxes(const WholeImageResults& results, int width, int height) {
  std::vector<Box> boxes;
  if (!results.rectangles) return boxes;
  for (const RectangleObservation& r : *results.rectangles) boxes.push_back(imageBox(r.boundingBox, width, height));
  return boxes;
}

inline std::string describe(const std::vector<Box>& boxes) {
  std::string text;
  for (const Box& b : boxes) {
    text += "(" + std::to_string(b.x) + "," + std::to_string(b.y) + " " + std::to_string(b.width) + "x" +
            std::to_string(b.height) + ") ";
  }
  return text;
}

// A box with rounded corners, drawn the way a browser fills one.
inline void fillRounded(cv::Mat& page, const cv::Rect& box, int radius, const cv::Scalar& colour) {
  // Drawn four times larger and reduced, so that the corners are smooth and
  // meet the straight sides as a browser's do.
  constexpr int kFine = 4;
  cv::Mat mask(box.height * kFine, box.width * kFine, CV_8U, cv::Scalar(0));
  const int r = radius * kFine;
  cv::rectangle(mask, cv::Rect(r, 0, mask.cols - 2 * r, mask.rows), cv::Scalar(255), cv::FILLED);
  cv::rectangle(mask, cv::Rect(0, r, mask.cols, mask.rows - 2 * r), cv::Scalar(255), cv::FILLED);
  for (const cv::Point centre : {cv::Point(r, r), cv::Point(mask.cols - r, r), cv::Point(r, mask.rows - r),
                                 cv::Point(mask.cols - r, mask.rows - r)}) {
    cv::circle(mask, centre, r, cv::Scalar(255), cv::FILLED);
  }
  cv::resize(mask, mask, box.size(), 0, 0, cv::INTER_AREA);
  for (int y = 0; y < box.height; ++y) {
    for (int x = 0; x < box.width; ++x) {
      const double alpha = mask.at<unsigned char>(y, x) / 255.0;
      cv::Vec3b& pixel = page.at<cv::Vec3b>(box.y + y, box.x + x);
      for (int c = 0; c < 3; ++c) {
        pixel[c] = cv::saturate_cast<unsigned char>(alpha * colour[c] + (1 - alpha) * pixel[c]);
      }
    }
  }
}

struct DrawnText {
  std::string word;
  cv::Rect box;
};

// Draws a word in a plain sans-serif stroke font and returns where it went.
inline DrawnText drawWord(cv::Mat& page, const std::string& word, cv::Point origin, double scale, cv::Scalar colour,
                   int thickness = 2) {
  int baseline = 0;
  const cv::Size size = cv::getTextSize(word, cv::FONT_HERSHEY_DUPLEX, scale, thickness, &baseline);
  cv::putText(page, word, origin, cv::FONT_HERSHEY_DUPLEX, scale, colour, thickness, cv::LINE_AA);
  return {word, cv::Rect(origin.x, origin.y - size.height, size.width, size.height + baseline)};
}

inline bool readAt(const std::vector<TextLineObservation>& lines, const DrawnText& drawn, std::int64_t width,
            std::int64_t height, std::int64_t offsetX = 0, std::int64_t offsetY = 0) {
  const std::int64_t cx = drawn.box.x + drawn.box.width / 2;
  const std::int64_t cy = drawn.box.y + drawn.box.height / 2;
  return std::any_of(lines.begin(), lines.end(), [&](const TextLineObservation& line) {
    if (!line.topCandidate || line.topCandidate->string.find(drawn.word) == std::string::npos) return false;
    const float confidence = line.topCandidate->confidence;
    if (!(confidence >= 0.0f && confidence <= 1.0f)) return false;
    const Box b = imageBox(line.boundingBox, width, height);
    const std::int64_t x = b.x + offsetX;
    const std::int64_t y = b.y + offsetY;
    return x <= cx && cx <= x + b.width && y <= cy && cy <= y + b.height;
  });
}

inline std::string describe(const std::vector<TextLineObservation>& lines) {
  std::string text;
  for (const auto& line : lines) text += "\"" + (line.topCandidate ? line.topCandidate->string : "?") + "\" ";
  return text;
}

// Whether some line holds the word, lies within the box (give or take a
// pixel or two of rounding) and is centred on the drawn word.
inline bool readWithin(const std::vector<TextLineObservation>& lines, const DrawnText& drawn, const cv::Rect& box,
                std::int64_t width, std::int64_t height) {
  constexpr std::int64_t kSlack = 2;
  return std::any_of(lines.begin(), lines.end(), [&](const TextLineObservation& line) {
    if (!line.topCandidate || line.topCandidate->string.find(drawn.word) == std::string::npos) return false;
    const Box b = imageBox(line.boundingBox, width, height);
    const std::int64_t cx = drawn.box.x + drawn.box.width / 2;
    const std::int64_t cy = drawn.box.y + drawn.box.height / 2;
    return b.x >= box.x - kSlack && b.y >= box.y - kSlack && b.x + b.width <= box.x + box.width + kSlack &&
           b.y + b.height <= box.y + box.height + kSlack && b.x <= cx && cx <= b.x + b.width && b.y <= cy &&
           cy <= b.y + b.height;
  });
}

// A notification badge: a disc or pill of one colour on an icon's corner,
// with a count in it. Drawn as a page at one CSS pixel per pixel draws it.
inline cv::Rect drawBadge(cv::Mat& page, cv::Rect badge, cv::Scalar fill) {
  const int radius = badge.height / 2;
  cv::rectangle(page, cv::Rect(badge.x + radius, badge.y, std::max(0, badge.width - 2 * radius), badge.height), fill,
                cv::FILLED, cv::LINE_AA);
  cv::circle(page, {badge.x + radius, badge.y + radius}, radius, fill, cv::FILLED, cv::LINE_AA);
  cv::circle(page, {badge.x + badge.width - radius - 1, badge.y + radius}, radius, fill, cv::FILLED, cv::LINE_AA);
  return badge;
}

}  // namespace grounding
