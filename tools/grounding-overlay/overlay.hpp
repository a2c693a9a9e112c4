// Draws a grounding record over its screenshot: text lines as boxes labelled
// with their text and confidence, rectangles coloured by their flat-fill
// verdict, contour boxes as thin outlines.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core.hpp>

namespace overlay {

struct Box {
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
};

struct TextLine {
  std::string text;
  Box box;
  double confidence = 0;
};

struct Appearance {
  Box box;
  bool flatFill = false;
};

// The members of a grounding record that the overlay draws.
struct Record {
  std::string imagePath;
  std::vector<TextLine> text;
  std::vector<Box> rectangles;
  std::vector<Appearance> appearances;
  std::vector<Box> contours;
};

// Colours, red-green-blue, and outline widths in pixels. An outline lies
// inside its box, so the box's own edge pixels always carry its colour.
struct Colour {
  std::uint8_t red, green, blue;
};
inline constexpr Colour kTextColour{0, 90, 255};           // blue
inline constexpr Colour kFlatFillColour{0, 170, 0};        // green
inline constexpr Colour kNotFlatFillColour{255, 120, 0};   // orange
inline constexpr Colour kNoVerdictColour{128, 128, 128};   // grey: a rectangle without appearance
inline constexpr Colour kContourColour{230, 0, 230};       // magenta
inline constexpr int kTextOutline = 2;
inline constexpr int kRectangleOutline = 2;
inline constexpr int kContourOutline = 1;

std::expected<Record, std::string> parseRecord(std::string_view json);

// 8-bit RGB images (CV_8UC3 in red-green-blue order).
std::expected<cv::Mat, std::string> readPng(const std::string& path);
std::expected<void, std::string> writePng(const std::string& path, const cv::Mat& image);

// Contours first, then rectangles, then text boxes and their labels on top.
void draw(cv::Mat& image, const Record& record);

}  // namespace overlay
