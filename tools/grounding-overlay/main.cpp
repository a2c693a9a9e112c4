// grounding-overlay RECORD OUTPUT [--image PNG]
//
// Reads a record of brenvik-browser-visual-grounding (a file, or "-" for
// standard input) and writes its screenshot with the findings drawn on it to
// OUTPUT as PNG: text lines in blue with their text and confidence,
// rectangles in green (flat fill) or orange (not flat), contours in thin
// magenta. The screenshot is the record's imagePath, resolved against the
// working directory, unless --image names another. Status 0 on success, 1 for
// a wrong command line, 2 when a file cannot be read or written.
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "overlay.hpp"

namespace {

int fail(const std::string& message) {
  std::cerr << "grounding-overlay: " << message << '\n';
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::vector<std::string> positional;
  std::string image;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (arguments[i] == "--image" && i + 1 < arguments.size()) {
      image = arguments[++i];
    } else {
      positional.push_back(arguments[i]);
    }
  }
  if (positional.size() != 2) {
    std::cerr << "usage: grounding-overlay RECORD|- OUTPUT.png [--image SCREENSHOT.png]\n";
    return 1;
  }
  std::string json;
  if (positional[0] == "-") {
    json.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  } else {
    std::ifstream in(positional[0], std::ios::binary);
    if (!in) return fail("cannot read " + positional[0]);
    json.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const auto record = overlay::parseRecord(json);
  if (!record) return fail(record.error());
  auto pixels = overlay::readPng(image.empty() ? record->imagePath : image);
  if (!pixels) return fail(pixels.error());
  overlay::draw(*pixels, *record);
  if (auto written = overlay::writePng(positional[1], *pixels); !written) return fail(written.error());
  return 0;
}
