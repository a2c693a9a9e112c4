/*
 * Turns a JSON record of findings and a screenshot into an annotated PNG. parseRecord yields the
 * boxes and texts, readPng the pixels, draw paints on those pixels in place, and writePng stores
 * them. From reading to writing the matrix holds three 8-bit channels in the order red, green,
 * blue, not OpenCV's usual blue first, and the drawing colours and PNG formats match that. JSON
 * exceptions and libpng errors become std::expected errors before they reach the caller.
 */
#include "overlay.hpp"

#include <png.h>

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>

namespace overlay {
namespace {

using Json = nlohmann::json;

// A missing key or a wrong type throws a Json::exception, which parseRecord catches. Sizes are not
// checked here; outline skips a box without area.
Box readBox(const Json& value) {
  return Box{value.at("x").get<std::int64_t>(), value.at("y").get<std::int64_t>(),
             value.at("width").get<std::int64_t>(), value.at("height").get<std::int64_t>()};
}

std::vector<Box> readBoxes(const Json& value) {
  std::vector<Box> boxes;
  for (const Json& entry : value) boxes.push_back(readBox(entry));
  return boxes;
}

cv::Scalar scalar(Colour colour) { return cv::Scalar(colour.red, colour.green, colour.blue); }

// Nested one-pixel outlines from the box's edge inwards, clipped to the image.
void outline(cv::Mat& image, const Box& box, Colour colour, int width) {
  for (int inset = 0; inset < width; ++inset) {
    const std::int64_t w = box.width - 2 * inset;
    const std::int64_t h = box.height - 2 * inset;
    // A box 2 pixels wide gets one ring: at inset 1 its width is 2 - 2 = 0. Boxes empty or
    // negative from the start draw nothing.
    if (w <= 0 || h <= 0) break;
    const std::int64_t left = box.x + inset;
    const std::int64_t top = box.y + inset;
    const std::int64_t limit = std::int64_t{1} << 30;  // far outside any image, inside int
    const auto clamp = [&](std::int64_t v) { return static_cast<int>(std::clamp(v, -limit, limit)); };
    // Both corners belong to the rectangle, hence the - 1: left 10 and w 5 cover columns 10 to 14.
    cv::rectangle(image, cv::Point(clamp(left), clamp(top)), cv::Point(clamp(left + w - 1), clamp(top + h - 1)),
                  scalar(colour), 1, cv::LINE_8);
  }
}

// The drawing font knows ASCII only; anything else shows as '?'.
std::string printable(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte < 0x7F) {
      out.push_back(static_cast<char>(byte));
    } else if (byte >= 0xC0 || byte < 0x80) {
      out.push_back('?');  // one per character: continuation bytes are skipped
    }
  }
  return out;
}

// The text and confidence on a light ground above the box, or below it when
// there is no room above.
void label(cv::Mat& image, const TextLine& line) {
  char confidence[16];
  std::snprintf(confidence, sizeof confidence, " %.2f", line.confidence);
  const std::string caption = printable(line.text) + confidence;
  constexpr int kFont = cv::FONT_HERSHEY_SIMPLEX;
  constexpr double kScale = 0.4;
  int baseline = 0;
  const cv::Size size = cv::getTextSize(caption, kFont, kScale, 1, &baseline);
  // std::max keeps the upper bound from falling below 0, which std::clamp requires.
  const int x = static_cast<int>(std::clamp<std::int64_t>(line.box.x, 0, std::max(0, image.cols - 1)));
  const int boxTop = static_cast<int>(std::clamp<std::int64_t>(line.box.y, 0, image.rows));
  const int boxBottom = static_cast<int>(std::clamp<std::int64_t>(line.box.y + line.box.height, 0, image.rows));
  const int height = size.height + baseline + 2;
  // With a height of 14, a box starting at row 20 gets its label from row 6; one starting at row
  // 10 gets it from its bottom edge.
  const int top = boxTop >= height ? boxTop - height : boxBottom;
  // A light ground that lets what lies beneath show through, so that a label
  // never hides the text of a neighbouring line completely.
  const cv::Rect ground = cv::Rect(x, top, size.width + 2, height) & cv::Rect(0, 0, image.cols, image.rows);
  if (!ground.empty()) {
    // area shares its pixels with image, so the blend lands in the picture itself. It has to come
    // before putText, or it would wash out the caption.
    cv::Mat area = image(ground);
    cv::addWeighted(area, 0.3, cv::Mat(area.size(), area.type(), cv::Scalar(255, 255, 240)), 0.7, 0, area);
  }
  cv::putText(image, caption, cv::Point(x + 1, top + size.height + 1), kFont, kScale, scalar(kTextColour), 1,
              cv::LINE_AA);
}

// libpng's error handler must not return; this one jumps to the setjmp in writePng and drops the
// message.
void failSilently(png_structp png, png_const_charp) { png_longjmp(png, 1); }

}  // namespace

std::expected<Record, std::string> parseRecord(std::string_view json) {
  try {
    const Json value = Json::parse(json);
    Record record;
    record.imagePath = value.at("imagePath").get<std::string>();
    for (const Json& line : value.at("text")) {
      record.text.push_back(TextLine{line.at("text").get<std::string>(), readBox(line.at("box")),
                                     line.at("confidence").get<double>()});
    }
    record.rectangles = readBoxes(value.at("rectangles"));
    for (const Json& appearance : value.at("appearances")) {
      record.appearances.push_back(Appearance{readBox(appearance.at("box")), appearance.at("flatFill").get<bool>()});
    }
    record.contours = readBoxes(value.at("contours"));
    return record;
  } catch (const Json::exception& error) {
    return std::unexpected(std::string("not a grounding record: ") + error.what());
  }
}

std::expected<cv::Mat, std::string> readPng(const std::string& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) {
    return std::unexpected("cannot read " + path + ": " + image.message);
  }
  image.format = PNG_FORMAT_RGB;
  cv::Mat pixels(static_cast<int>(image.height), static_cast<int>(image.width), CV_8UC3);
  // The stride counts components, which equals bytes for 8-bit samples, so the matrix's step fits.
  if (!png_image_finish_read(&image, nullptr, pixels.data, static_cast<png_int_32>(pixels.step), nullptr)) {
    const std::string message = image.message;
    png_image_free(&image);
    return std::unexpected("cannot read " + path + ": " + message);
  }
  return pixels;
}

std::expected<void, std::string> writePng(const std::string& path, const cv::Mat& pixels) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return std::unexpected("cannot write " + path);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, failSilently, nullptr);
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  bool written = false;
  // An error in a libpng call below makes setjmp return a second time with 1, which skips the
  // block and goes on to the cleanup. written turns true only after png_write_end, so a jump
  // leaves it false.
  if (info != nullptr && setjmp(png_jmpbuf(png)) == 0) {
    png_init_io(png, file);
    png_set_IHDR(png, info, static_cast<png_uint_32>(pixels.cols), static_cast<png_uint_32>(pixels.rows), 8,
                 PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int row = 0; row < pixels.rows; ++row) png_write_row(png, pixels.ptr(row));
    png_write_end(png, nullptr);
    written = true;
  }
  png_destroy_write_struct(&png, &info);
  // Closing flushes the buffered data, so a full disk may show only here.
  if (std::fclose(file) != 0) written = false;
  if (!written) return std::unexpected("cannot write " + path);
  return {};
}

void draw(cv::Mat& image, const Record& record) {
  for (const Box& contour : record.contours) outline(image, contour, kContourColour, kContourOutline);
  for (std::size_t i = 0; i < record.rectangles.size(); ++i) {
    Colour colour = kNoVerdictColour;
    // Verdicts pair with rectangles by index: with three rectangles and two appearances, the third
    // gets kNoVerdictColour.
    if (i < record.appearances.size()) {
      colour = record.appearances[i].flatFill ? kFlatFillColour : kNotFlatFillColour;
    }
    outline(image, record.rectangles[i], colour, kRectangleOutline);
  }
  for (const TextLine& line : record.text) outline(image, line.box, kTextColour, kTextOutline);
  // A separate loop, so that no outline is drawn over a label.
  for (const TextLine& line : record.text) label(image, line);
}

}  // namespace overlay
