// The Linux analysis backend on real PNG files that the tests draw and write:
// decoding of every PNG layout, refusal of broken and oversized files,
// crops and pixel reads, rectangles and contours at known pixels, and text
// read by both recognition levels. Recognised strings are asserted loosely
// (the word appears in some line placed over the drawn text), never exactly.
#include <leptonica/allheaders.h>
#include <png.h>

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include "analysis.hpp"
#include "analysis_linux_internal.hpp"
#include "analysis_linux_text.hpp"
#include "backend_fixture.hpp"
#include "png_writer.hpp"
#include "appearance.hpp"
#include "record.hpp"
#include "run_program.hpp"

namespace grounding {
namespace {

namespace fs = std::filesystem;

// --- PNG files of every layout, written with libpng.

// Channel values of the test pattern at (x, y), 8-bit, and how each layout
// stores them (16-bit samples carry the 8-bit value in their upper byte).
unsigned char patternRed(int x, int y) { return static_cast<unsigned char>(10 * x + y); }
unsigned char patternGreen(int x, int y) { return static_cast<unsigned char>(200 - 7 * x + 3 * y); }
unsigned char patternBlue(int, int y) { return static_cast<unsigned char>(30 + 11 * y); }
unsigned char patternGrey(int x, int y) { return static_cast<unsigned char>(40 * x + 7 * y); }

std::uint32_t crc32(const std::string& bytes) {
  std::uint32_t crc = 0xffffffffu;
  for (unsigned char byte : bytes) {
    crc ^= byte;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return crc ^ 0xffffffffu;
}

void push16(std::vector<unsigned char>& row, unsigned char value) {
  row.push_back(value);
  row.push_back(static_cast<unsigned char>(0x5a));  // lower byte: dropped by decoding
}

// A valid PNG whose header declares 100,000 x 100,000 pixels (30 GB once
// decoded) followed by a little image data: it must be refused from the
// header, before any allocation. Under AddressSanitizer an attempt to
// allocate that much aborts the process.
bool writeHugeDeclaredPng(const fs::path& path) {
  constexpr int kHuge = 100'000;
  if (!writePngFile(path, kHuge, 2, {"huge", PNG_COLOR_TYPE_RGB, 8},
                    [&](int, std::vector<unsigned char>& row) { row.assign(3 * kHuge, 0); })) {
    return false;
  }
  // Patch the height in IHDR (bytes 20-23) and its CRC (bytes 29-32).
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  std::string head(33, '\0');
  file.read(head.data(), 33);
  head[20] = 0;
  head[21] = 0x01;
  head[22] = static_cast<char>(0x86);
  head[23] = static_cast<char>(0xa0);  // 100000
  const std::uint32_t crc = crc32(head.substr(12, 17));
  for (int i = 0; i < 4; ++i) head[29 + i] = static_cast<char>((crc >> (24 - 8 * i)) & 0xff);
  file.seekp(0);
  file.write(head.data(), 33);
  return static_cast<bool>(file);
}

// Writes an 8-bit RGB image.
bool writeRgb(const fs::path& path, const cv::Mat& rgb) {
  return writePngFile(path, rgb.cols, rgb.rows, {"rgb", PNG_COLOR_TYPE_RGB, 8},
                      [&](int y, std::vector<unsigned char>& row) {
                        row.assign(rgb.ptr<unsigned char>(y), rgb.ptr<unsigned char>(y) + 3 * rgb.cols);
                      });
}

class LinuxAnalysisTest : public BackendTest {
 protected:
  std::unique_ptr<Image> decodeDrawn(const cv::Mat& rgb, const std::string& name = "drawn.png") {
    const fs::path path = dir_ / name;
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

bool near(const Box& box, const cv::Rect& expected, std::int64_t tolerance) {
  return std::abs(box.x - expected.x) <= tolerance && std::abs(box.y - expected.y) <= tolerance &&
         std::abs(box.x + box.width - (expected.x + expected.width)) <= tolerance &&
         std::abs(box.y + box.height - (expected.y + expected.height)) <= tolerance;
}

// The rectangles of an analysis in pixels of a width x height image.
std::vector<Box> rectangleBoxes(const WholeImageResults& results, int width, int height) {
  std::vector<Box> boxes;
  if (!results.rectangles) return boxes;
  for (const RectangleObservation& r : *results.rectangles) boxes.push_back(imageBox(r.boundingBox, width, height));
  return boxes;
}

std::string describe(const std::vector<Box>& boxes) {
  std::string text;
  for (const Box& b : boxes) {
    text += "(" + std::to_string(b.x) + "," + std::to_string(b.y) + " " + std::to_string(b.width) + "x" +
            std::to_string(b.height) + ") ";
  }
  return text;
}

// --- Decoding

TEST_F(LinuxAnalysisTest, DecodesEveryPngLayoutToTheSameColours) {
  constexpr int kWidth = 7;
  constexpr int kHeight = 5;
  const std::vector<PngLayout> colourLayouts = {
      {"rgb8", PNG_COLOR_TYPE_RGB, 8},
      {"rgb8-interlaced", PNG_COLOR_TYPE_RGB, 8, true},
      {"rgb16", PNG_COLOR_TYPE_RGB, 16},
      {"rgba8", PNG_COLOR_TYPE_RGBA, 8},
      {"rgba16", PNG_COLOR_TYPE_RGBA, 16},
  };
  for (const PngLayout& layout : colourLayouts) {
    const fs::path path = dir_ / (std::string(layout.name) + ".png");
    ASSERT_TRUE(writePngFile(path, kWidth, kHeight, layout, [&](int y, std::vector<unsigned char>& row) {
      for (int x = 0; x < kWidth; ++x) {
        for (unsigned char v : {patternRed(x, y), patternGreen(x, y), patternBlue(x, y)}) {
          layout.bitDepth == 16 ? push16(row, v) : row.push_back(v);
        }
        // Alpha varies, including fully transparent pixels: it must not matter.
        if (layout.colorType & PNG_COLOR_MASK_ALPHA) {
          layout.bitDepth == 16 ? push16(row, static_cast<unsigned char>(x * 40)) : row.push_back(x * 40);
        }
      }
    }));
    const std::unique_ptr<Image> image = analysis_->decode(path);
    ASSERT_NE(image, nullptr) << layout.name;
    ASSERT_EQ(image->width(), kWidth);
    ASSERT_EQ(image->height(), kHeight);
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        const std::optional<Rgb> c = image->colorAt(x, y);
        ASSERT_TRUE(c.has_value());
        EXPECT_DOUBLE_EQ(c->red, patternRed(x, y) / 255.0) << layout.name << " at " << x << "," << y;
        EXPECT_DOUBLE_EQ(c->green, patternGreen(x, y) / 255.0) << layout.name;
        EXPECT_DOUBLE_EQ(c->blue, patternBlue(x, y) / 255.0) << layout.name;
      }
    }
  }

  const std::vector<PngLayout> greyLayouts = {
      {"grey8", PNG_COLOR_TYPE_GRAY, 8},
      {"grey16", PNG_COLOR_TYPE_GRAY, 16},
      {"grey-alpha8", PNG_COLOR_TYPE_GRAY_ALPHA, 8},
      {"palette8", PNG_COLOR_TYPE_PALETTE, 8},
  };
  std::vector<png_color> palette;
  for (int i = 0; i < 256; ++i) {
    const auto v = static_cast<png_byte>(i);
    palette.push_back({v, v, v});
  }
  for (const PngLayout& layout : greyLayouts) {
    const fs::path path = dir_ / (std::string(layout.name) + ".png");
    ASSERT_TRUE(writePngFile(
        path, kWidth, kHeight, layout,
        [&](int y, std::vector<unsigned char>& row) {
          for (int x = 0; x < kWidth; ++x) {
            layout.bitDepth == 16 ? push16(row, patternGrey(x, y)) : row.push_back(patternGrey(x, y));
            if (layout.colorType & PNG_COLOR_MASK_ALPHA) row.push_back(0);
          }
        },
        layout.colorType == PNG_COLOR_TYPE_PALETTE ? palette : std::vector<png_color>{}));
    const std::unique_ptr<Image> image = analysis_->decode(path);
    ASSERT_NE(image, nullptr) << layout.name;
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        const std::optional<Rgb> c = image->colorAt(x, y);
        ASSERT_TRUE(c.has_value());
        const double grey = patternGrey(x, y) / 255.0;
        EXPECT_DOUBLE_EQ(c->red, grey) << layout.name << " at " << x << "," << y;
        EXPECT_DOUBLE_EQ(c->green, grey) << layout.name;
        EXPECT_DOUBLE_EQ(c->blue, grey) << layout.name;
      }
    }
  }

  // One-bit grey: black and white.
  const fs::path bits = dir_ / "grey1.png";
  ASSERT_TRUE(writePngFile(bits, 8, 1, {"grey1", PNG_COLOR_TYPE_GRAY, 1},
                           [](int, std::vector<unsigned char>& row) { row.push_back(0x0f); }));
  const std::unique_ptr<Image> image = analysis_->decode(bits);
  ASSERT_NE(image, nullptr);
  EXPECT_DOUBLE_EQ(image->colorAt(0, 0)->red, 0.0);
  EXPECT_DOUBLE_EQ(image->colorAt(7, 0)->blue, 1.0);
}

TEST_F(LinuxAnalysisTest, RefusesFilesThatAreNotWholeImagesQuietly) {
  cv::Mat rgb(64, 64, CV_8UC3, cv::Scalar(30, 90, 200));
  cv::randu(rgb, cv::Scalar::all(0), cv::Scalar::all(255));  // incompressible, so the file is long
  ASSERT_TRUE(writeRgb(dir_ / "whole.png", rgb));
  std::string bytes;
  {
    std::ifstream in(dir_ / "whole.png", std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::ofstream(dir_ / "truncated.png", std::ios::binary) << bytes.substr(0, bytes.size() / 2);
  std::string corrupt = bytes;
  corrupt[bytes.size() / 2] ^= 0x55;  // a flipped byte inside the image data: the CRC no longer matches
  std::ofstream(dir_ / "corrupt.png", std::ios::binary) << corrupt;
  std::ofstream(dir_ / "notes.png") << "plain text, not an image\n";
  fs::create_directory(dir_ / "folder.png");

  ASSERT_TRUE(writeHugeDeclaredPng(dir_ / "huge.png"));
  // Other formats go through Leptonica; a truncated JPEG makes libjpeg complain.
  PIX* pix = pixCreate(64, 64, 32);
  ASSERT_NE(pix, nullptr);
  pixSetAllArbitrary(pix, 0x33669900);
  ASSERT_EQ(pixWrite((dir_ / "whole.jpg").c_str(), pix, IFF_JFIF_JPEG), 0);
  pixDestroy(&pix);
  const auto jpegSize = fs::file_size(dir_ / "whole.jpg");
  fs::copy_file(dir_ / "whole.jpg", dir_ / "truncated.jpg");
  fs::resize_file(dir_ / "truncated.jpg", jpegSize / 2);

  for (const char* name :
       {"missing.png", "folder.png", "notes.png", "truncated.png", "corrupt.png", "huge.png", "truncated.jpg"}) {
    ::testing::internal::CaptureStderr();
    const std::unique_ptr<Image> image = analysis_->decode(dir_ / name);
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(image, nullptr) << name;
    EXPECT_EQ(printed, "") << name;
  }
  EXPECT_NE(analysis_->decode(dir_ / "whole.png"), nullptr);
  const std::unique_ptr<Image> jpeg = analysis_->decode(dir_ / "whole.jpg");
  ASSERT_NE(jpeg, nullptr);
  EXPECT_NEAR(jpeg->colorAt(10, 10)->green, 0x66 / 255.0, 0.02);
}

// --- Crops and pixel reads

TEST_F(LinuxAnalysisTest, CropsExactlyTheRectangleOrNothing) {
  cv::Mat rgb(30, 40, CV_8UC3);
  for (int y = 0; y < rgb.rows; ++y) {
    for (int x = 0; x < rgb.cols; ++x) rgb.at<cv::Vec3b>(y, x) = cv::Vec3b(x * 6, y * 8, 99);
  }
  const std::unique_ptr<Image> image = decodeDrawn(rgb);
  ASSERT_NE(image, nullptr);

  const std::unique_ptr<Image> crop = analysis_->crop(*image, 5, 7, 10, 3);
  ASSERT_NE(crop, nullptr);
  EXPECT_EQ(crop->width(), 10);
  EXPECT_EQ(crop->height(), 3);
  EXPECT_DOUBLE_EQ(crop->colorAt(0, 0)->red, 5 * 6 / 255.0);
  EXPECT_DOUBLE_EQ(crop->colorAt(9, 2)->green, 9 * 8 / 255.0);
  EXPECT_NE(analysis_->crop(*image, 0, 0, 40, 30), nullptr);

  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const std::vector<std::array<std::int64_t, 4>> refused = {
      {-1, 0, 5, 5}, {0, -1, 5, 5}, {0, 0, 0, 5},  {0, 0, 5, 0},    {36, 0, 5, 5},
      {0, 26, 5, 5}, {0, 0, 41, 1}, {kMax, 0, 1, 1}, {0, 0, kMax, 1}, {1, 1, -kMax, 1},
  };
  for (const auto& r : refused) {
    EXPECT_EQ(analysis_->crop(*image, r[0], r[1], r[2], r[3]), nullptr) << r[0] << "," << r[1] << " " << r[2]
                                                                           << "x" << r[3];
  }
  for (const auto& [x, y] : std::vector<std::pair<std::int64_t, std::int64_t>>{{-1, 0}, {0, -1}, {40, 0}, {0, 30}}) {
    EXPECT_FALSE(image->colorAt(x, y).has_value()) << x << "," << y;
  }
}

// --- Rectangles and their appearance

TEST_F(LinuxAnalysisTest, FindsDrawnRectanglesAtTheirPixels) {
  cv::Mat page(480, 640, CV_8UC3, cv::Scalar(250, 250, 250));
  const cv::Rect input(40, 40, 240, 50);    // a text field: faint one-pixel outline
  const cv::Rect button(340, 40, 140, 44);  // a solid button
  const cv::Rect noisy(40, 150, 260, 130);  // a fill with slight noise (still flat to the eye)
  const cv::Rect shaded(360, 150, 220, 140);  // a gradient fill (not flat)
  const cv::Rect thin(40, 360, 560, 40);    // long and thin
  const cv::Rect badge(420, 310, 45, 20);   // a small filled badge, mostly label
  cv::rectangle(page, input, cv::Scalar(200, 205, 210), 1);
  cv::rectangle(page, badge, cv::Scalar(25, 135, 84), cv::FILLED);
  cv::putText(page, "55%", {badge.x + 5, badge.y + 15}, cv::FONT_HERSHEY_SIMPLEX, 0.45, cv::Scalar(255, 255, 255), 1,
              cv::LINE_AA);
  cv::rectangle(page, button, cv::Scalar(30, 100, 220), cv::FILLED);
  std::mt19937 random(7);
  std::uniform_int_distribution<int> jitter(-3, 3);
  for (int y = noisy.y; y < noisy.br().y; ++y) {
    for (int x = noisy.x; x < noisy.br().x; ++x) {
      page.at<cv::Vec3b>(y, x) = cv::Vec3b(120 + jitter(random), 160 + jitter(random), 90 + jitter(random));
    }
  }
  for (int x = shaded.x; x < shaded.br().x; ++x) {
    const auto level = static_cast<unsigned char>(90 + 100 * (x - shaded.x) / shaded.width);
    cv::line(page, {x, shaded.y}, {x, shaded.br().y - 1}, cv::Scalar(level, level, 230));
  }
  cv::rectangle(page, thin, cv::Scalar(60, 60, 60), 2);

  const std::unique_ptr<Image> image = decodeDrawn(page);
  ASSERT_NE(image, nullptr);
  const WholeImageResults results = analyse(*image);
  ASSERT_TRUE(results.rectangles.has_value());
  const std::vector<Box> boxes = rectangleBoxes(results, 640, 480);

  struct Expected {
    const char* name;
    cv::Rect rect;
    bool flat;
  };
  for (const Expected& e : std::vector<Expected>{{"input", input, true},
                                                 {"button", button, true},
                                                 {"noisy", noisy, true},
                                                 {"shaded", shaded, false},
                                                 {"thin", thin, true}}) {
    const auto match = std::find_if(boxes.begin(), boxes.end(), [&](const Box& b) { return near(b, e.rect, 2); });
    ASSERT_NE(match, boxes.end()) << e.name << " not among " << describe(boxes);
    EXPECT_EQ(regionAppearance(*match, *image).flatFill, e.flat) << e.name;
  }
  // A badge's label fills most of it, but its outline is still a box.
  EXPECT_TRUE(std::any_of(boxes.begin(), boxes.end(), [&](const Box& b) { return near(b, badge, 2); }))
      << "badge not among " << describe(boxes);

  // Larger first, and the same order on every run.
  for (std::size_t i = 1; i < boxes.size(); ++i) {
    EXPECT_GE(boxes[i - 1].width * boxes[i - 1].height, boxes[i].width * boxes[i].height) << describe(boxes);
  }
  const WholeImageResults again = analyse(*image);
  ASSERT_EQ(again.rectangles->size(), results.rectangles->size());
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    EXPECT_EQ(imageBox((*again.rectangles)[i].boundingBox, 640, 480), boxes[i]);
  }

  RectangleRequest two;
  two.maximumObservations = 2;
  EXPECT_EQ(analyse(*image, two).rectangles->size(), 2u);
  RectangleRequest squareOnly;
  squareOnly.minimumAspectRatio = 0.9;
  const WholeImageResults squares = analyse(*image, squareOnly);
  for (const RectangleObservation& r : *squares.rectangles) {
    const Box b = imageBox(r.boundingBox, 640, 480);
    EXPECT_GE(std::min(b.width, b.height) * 10, std::max(b.width, b.height) * 8) << describe({b});
  }
}

// A box with rounded corners, drawn the way a browser fills one.
void fillRounded(cv::Mat& page, const cv::Rect& box, int radius, const cv::Scalar& colour) {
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

TEST_F(LinuxAnalysisTest, FindsRoundedBadgesButNotRoundLetters) {
  cv::Mat page(400, 900, CV_8UC3, cv::Scalar(248, 249, 250));
  cv::rectangle(page, cv::Rect(0, 0, 260, 400), cv::Scalar(52, 58, 64), cv::FILLED);  // a dark sidebar
  cv::rectangle(page, cv::Rect(600, 0, 300, 200), cv::Scalar(13, 110, 253), cv::FILLED);  // a blue card
  struct Badge {
    const char* name;
    cv::Rect box;
    int radius;
    cv::Scalar fill;
    const char* label;
    cv::Scalar ink;
  };
  const std::vector<Badge> badges{
      {"count on the sidebar", {186, 60, 24, 20}, 6, {108, 117, 125}, "6", {255, 255, 255}},
      {"count at twice the size", {160, 200, 48, 40}, 12, {255, 193, 7}, "2", {0, 0, 0}},
      {"pill label", {300, 60, 64, 22}, 11, {25, 135, 84}, "new", {255, 255, 255}},
      {"pill button", {300, 200, 172, 60}, 30, {244, 98, 58}, "Go", {255, 255, 255}},
  };
  for (const Badge& b : badges) {
    fillRounded(page, b.box, b.radius, b.fill);
    cv::putText(page, b.label, {b.box.x + b.box.width / 2 - 6, b.box.y + b.box.height / 2 + 5},
                cv::FONT_HERSHEY_SIMPLEX, 0.45, b.ink, 1, cv::LINE_AA);
  }
  // Bold letters whose outlines and counters are as round as a badge's.
  const cv::Rect darkLetters(520, 250, 360, 110);
  const cv::Rect lightLetters(610, 40, 280, 110);
  cv::putText(page, "0ODP", {darkLetters.x + 10, darkLetters.br().y - 25}, cv::FONT_HERSHEY_SIMPLEX, 2.2,
              cv::Scalar(33, 37, 41), 7, cv::LINE_AA);
  cv::putText(page, "50eo", {lightLetters.x + 10, lightLetters.br().y - 25}, cv::FONT_HERSHEY_SIMPLEX, 2.0,
              cv::Scalar(255, 255, 255), 7, cv::LINE_AA);

  const std::unique_ptr<Image> image = decodeDrawn(page);
  ASSERT_NE(image, nullptr);
  const std::vector<Box> boxes = rectangleBoxes(analyse(*image), 900, 400);
  for (const Badge& b : badges) {
    EXPECT_TRUE(std::any_of(boxes.begin(), boxes.end(), [&](const Box& x) { return near(x, b.box, 2); }))
        << b.name << " not among " << describe(boxes);
  }
  for (const cv::Rect& letters : {darkLetters, lightLetters}) {
    for (const Box& x : boxes) {
      const cv::Rect found(static_cast<int>(x.x), static_cast<int>(x.y), static_cast<int>(x.width),
                           static_cast<int>(x.height));
      EXPECT_FALSE((found & letters) == found) << "a letter taken for a box: " << describe({x});
    }
  }
}

// --- Contours

TEST_F(LinuxAnalysisTest, ReportsNestedContoursInFullImageCoordinates) {
  // Twice the analysed size, so the contours are found on a half-size copy.
  cv::Mat page(1000, 2048, CV_8UC3, cv::Scalar(255, 255, 255));
  const cv::Rect ring(400, 300, 200, 200);
  cv::rectangle(page, ring, cv::Scalar(0, 0, 0), 24);  // a thick frame: an outline and its hole
  const cv::Rect block(1200, 600, 300, 120);
  cv::rectangle(page, block, cv::Scalar(40, 40, 40), cv::FILLED);
  const std::unique_ptr<Image> image = decodeDrawn(page);
  ASSERT_NE(image, nullptr);
  const WholeImageResults results = analyse(*image);
  ASSERT_TRUE(results.contours.has_value());
  ASSERT_EQ(results.contours->size(), 1u);
  const ContoursObservation& contours = results.contours->front();
  std::vector<Box> boxes;
  for (const auto& c : contours.contours) {
    ASSERT_TRUE(c.has_value());
    boxes.push_back(imageBox(*c, 2048, 1000));
  }
  EXPECT_GE(contours.contourCount(), 3) << describe(boxes);
  // Word-sized blobs are wanted, so boxes come out a little larger than the
  // ink (by about 12 px at this scale); what matters is that they sit on the
  // shapes in full-image pixels, not in those of the half-size copy.
  const auto encloses = [](const Box& b, const cv::Rect& r) {
    return b.x <= r.x && b.y <= r.y && b.x + b.width >= r.br().x && b.y + b.height >= r.br().y;
  };
  const auto outline = std::find_if(boxes.begin(), boxes.end(),
                                    [&](const Box& b) { return near(b, ring, 28) && encloses(b, ring); });
  ASSERT_NE(outline, boxes.end()) << describe(boxes);
  // The frame's hole is nested in it and follows it in the list.
  const cv::Rect hole(ring.x + 24, ring.y + 24, ring.width - 48, ring.height - 48);
  const auto inner = std::find_if(boxes.begin(), boxes.end(), [&](const Box& b) { return near(b, hole, 20); });
  ASSERT_NE(inner, boxes.end()) << describe(boxes);
  EXPECT_LT(outline, inner);
  EXPECT_NE(std::find_if(boxes.begin(), boxes.end(),
                         [&](const Box& b) { return near(b, block, 28) && encloses(b, block); }),
            boxes.end())
      << describe(boxes);
}

// --- Text

struct DrawnText {
  std::string word;
  cv::Rect box;
};

// Draws a word in a plain sans-serif stroke font and returns where it went.
DrawnText drawWord(cv::Mat& page, const std::string& word, cv::Point origin, double scale, cv::Scalar colour,
                   int thickness = 2) {
  int baseline = 0;
  const cv::Size size = cv::getTextSize(word, cv::FONT_HERSHEY_DUPLEX, scale, thickness, &baseline);
  cv::putText(page, word, origin, cv::FONT_HERSHEY_DUPLEX, scale, colour, thickness, cv::LINE_AA);
  return {word, cv::Rect(origin.x, origin.y - size.height, size.width, size.height + baseline)};
}

bool readAt(const std::vector<TextLineObservation>& lines, const DrawnText& drawn, std::int64_t width,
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

std::string describe(const std::vector<TextLineObservation>& lines) {
  std::string text;
  for (const auto& line : lines) text += "\"" + (line.topCandidate ? line.topCandidate->string : "?") + "\" ";
  return text;
}

TEST_F(LinuxAnalysisTest, ReadsDarkAndLightTextOnTheWholeImage) {
  cv::Mat page(300, 800, CV_8UC3, cv::Scalar(255, 255, 255));
  const DrawnText dark = drawWord(page, "Weather", {60, 90}, 1.2, cv::Scalar(20, 20, 20));
  cv::rectangle(page, cv::Rect(0, 170, 800, 90), cv::Scalar(25, 35, 60), cv::FILLED);  // a dark bar
  const DrawnText light = drawWord(page, "Settings", {420, 230}, 1.2, cv::Scalar(245, 245, 245));
  const std::unique_ptr<Image> image = decodeDrawn(page);
  ASSERT_NE(image, nullptr);
  const WholeImageResults results = analyse(*image);
  ASSERT_TRUE(results.text.has_value());
  EXPECT_TRUE(readAt(*results.text, dark, 800, 300)) << describe(*results.text);
  EXPECT_TRUE(readAt(*results.text, light, 800, 300)) << describe(*results.text);
}

TEST_F(LinuxAnalysisTest, ReadsTextWhateverItsContrastColourAndGround) {
  // Each page holds dark text on white beside the case: the case must be
  // read where it was drawn, not lost to the page's stronger contrast.
  struct Case {
    const char* name;
    std::function<DrawnText(cv::Mat&)> draw;
  };
  const std::vector<Case> cases = {
      {"blue on red of the same luminance",
       [](cv::Mat& page) {
         // Grey (BT.601) of (150, 40, 40) is 71; of (20, 60, 190) is 63.
         cv::rectangle(page, cv::Rect(380, 140, 400, 110), cv::Scalar(150, 40, 40), cv::FILLED);
         return drawWord(page, "Library", {420, 210}, 1.1, cv::Scalar(20, 60, 190));
       }},
      {"light text in an outlined box on a dark ground",
       [](cv::Mat& page) {
         cv::rectangle(page, cv::Rect(0, 120, 800, 180), cv::Scalar(33, 37, 41), cv::FILLED);
         cv::rectangle(page, cv::Rect(400, 160, 250, 70), cv::Scalar(240, 240, 240), 2);
         return drawWord(page, "Examples", {430, 207}, 1.0, cv::Scalar(240, 240, 240));
       }},
      {"text on a gradient",
       [](cv::Mat& page) {
         for (int x = 0; x < page.cols; ++x) {
           const auto v = static_cast<unsigned char>(40 + 180 * x / page.cols);
           cv::line(page, {x, 120}, {x, 299}, cv::Scalar(v, v / 2, 255 - v));
         }
         return drawWord(page, "Gallery", {430, 210}, 1.2, cv::Scalar(255, 255, 255));
       }},
      {"a placeholder 20 levels from its field's white",
       [](cv::Mat& page) {
         cv::rectangle(page, cv::Rect(380, 150, 360, 110), cv::Scalar(255, 255, 255), cv::FILLED);
         cv::rectangle(page, cv::Rect(380, 150, 360, 110), cv::Scalar(206, 212, 218), 2);
         return drawWord(page, "Weather", {420, 222}, 1.1, cv::Scalar(235, 235, 235));
       }},
      {"grey text 20 levels from a near-black card",
       [](cv::Mat& page) {
         cv::rectangle(page, cv::Rect(380, 140, 380, 140), cv::Scalar(24, 24, 24), cv::FILLED);
         return drawWord(page, "Balance", {430, 225}, 1.1, cv::Scalar(44, 44, 44));
       }},
      {"a pale heading between bright entries of a dark sidebar",
       [](cv::Mat& page) {
         cv::rectangle(page, cv::Rect(380, 100, 300, 200), cv::Scalar(33, 37, 41), cv::FILLED);
         drawWord(page, "Dashboard", {400, 140}, 0.6, cv::Scalar(255, 255, 255), 1);
         drawWord(page, "Tables", {400, 270}, 0.6, cv::Scalar(255, 255, 255), 1);
         return drawWord(page, "INTERFACE", {400, 205}, 0.5, cv::Scalar(90, 94, 98), 1);
       }},
  };
  for (const Case& c : cases) {
    cv::Mat page(300, 800, CV_8UC3, cv::Scalar(250, 250, 250));
    drawWord(page, "Settings", {60, 70}, 1.1, cv::Scalar(10, 10, 10));
    const DrawnText drawn = c.draw(page);
    const std::unique_ptr<Image> image = decodeDrawn(page);
    ASSERT_NE(image, nullptr) << c.name;
    const WholeImageResults results = analyse(*image);
    ASSERT_TRUE(results.text.has_value()) << c.name;
    EXPECT_TRUE(readAt(*results.text, drawn, page.cols, page.rows)) << c.name << ": " << describe(*results.text);
  }
}

TEST_F(LinuxAnalysisTest, ReadsSmallTextOnAWideScreenAndLargeTextOnADenseOne) {
  // The pixel density comes from the glyphs, not from the width: small text
  // on a screen 2800 px wide is enlarged for reading, while the same page
  // drawn at twice the density is read without enlargement.
  for (const int density : {1, 2}) {
    cv::Mat page(450 * density, 2800, CV_8UC3, cv::Scalar(255, 255, 255));
    std::vector<DrawnText> words;
    const char* labels[] = {"Account", "Billing", "Privacy", "Support", "Sharing", "Devices"};
    for (int i = 0; i < 6; ++i) {
      words.push_back(drawWord(page, labels[i], {60 + 440 * i, (80 + 50 * (i % 3)) * density}, 0.5 * density,
                               cv::Scalar(40, 40, 40), density));
    }
    // A paragraph's worth of small words so the density has glyphs to go by.
    for (int row = 0; row < 5; ++row) {
      drawWord(page, "the quick brown fox jumps over the lazy dog", {60, (260 + 30 * row) * density}, 0.5 * density,
               cv::Scalar(40, 40, 40), density);
    }
    cv::Mat grey;
    cv::cvtColor(page, grey, cv::COLOR_RGB2GRAY);
    EXPECT_EQ(linux_backend::pixelDensity(grey), density);
    const std::unique_ptr<Image> image = decodeDrawn(page);
    ASSERT_NE(image, nullptr);
    const WholeImageResults results = analyse(*image);
    ASSERT_TRUE(results.text.has_value());
    int read = 0;
    for (const DrawnText& word : words) read += readAt(*results.text, word, page.cols, page.rows) ? 1 : 0;
    EXPECT_GE(read, 5) << "density " << density << ": " << describe(*results.text);
  }
}

TEST(TextBandsTest, CutOnlyAcrossBlankGapsAndHoldAFewLinesEach) {
  // Pages of dark "lines" on white: each case lists the rows with ink as
  // [start, end) runs.
  struct Case {
    const char* name;
    int rows;
    std::vector<std::pair<int, int>> ink;
    int wholeLines;     // a page with at most this many runs is one band
    int lines;          // otherwise at most this many runs of ink per band
    std::size_t bands;  // expected count
  };
  std::vector<std::pair<int, int>> evenLines;  // 30 rows of ink, 10 blank, down 1000 rows
  for (int y = 0; y + 30 <= 1000; y += 40) evenLines.emplace_back(y, y + 30);
  std::vector<std::pair<int, int>> tightLines;  // gaps of 2 rows: too narrow to cut
  for (int y = 0; y + 30 <= 1000; y += 32) tightLines.emplace_back(y, y + 30);
  const std::vector<Case> cases = {
      {"even lines", 1000, evenLines, 8, 8, 4},
      {"fewer lines than a band holds", 1000, evenLines, 30, 30, 1},
      {"few enough lines to read whole", 1000, evenLines, 25, 4, 1},
      {"too many lines to read whole: small bands", 1000, evenLines, 20, 4, 7},
      {"no blank row", 1000, {{0, 1000}}, 0, 8, 1},
      {"gaps too narrow", 990, tightLines, 0, 8, 1},
      {"a wide gap beside narrow ones", 1000, {{0, 150}, {155, 180}, {200, 290}, {295, 1000}}, 2, 2, 2},
  };
  for (const Case& c : cases) {
    cv::Mat page(c.rows, 60, CV_8UC1, cv::Scalar(255));
    for (const auto& [start, end] : c.ink) page.rowRange(start, end).col(30).setTo(cv::Scalar(20));
    const std::vector<cv::Range> bands = linux_backend::textBands(page, c.wholeLines, c.lines, 3, 192);
    ASSERT_EQ(bands.size(), c.bands) << c.name;
    EXPECT_EQ(bands.front().start, 0) << c.name;
    EXPECT_EQ(bands.back().end, c.rows) << c.name;
    for (std::size_t i = 0; i + 1 < bands.size(); ++i) {
      const int cut = bands[i].end;
      EXPECT_EQ(bands[i + 1].start, cut) << c.name;
      // The cut and a row either side are blank: no line is split or touched.
      for (int y = cut - 1; y <= cut + 1; ++y) {
        const bool inked =
            std::any_of(c.ink.begin(), c.ink.end(), [&](const auto& r) { return r.first <= y && y < r.second; });
        EXPECT_FALSE(inked) << c.name << ": cut at " << cut;
      }
      const auto held = std::count_if(c.ink.begin(), c.ink.end(), [&](const auto& r) {
        return r.first < bands[i].end && r.second > bands[i].start;
      });
      EXPECT_LE(held, c.lines) << c.name;
    }
  }
  // The widest gap is preferred: the page above is cut at its 20-row gap.
  cv::Mat page(1000, 60, CV_8UC1, cv::Scalar(255));
  for (const auto& [start, end] : cases.back().ink) page.rowRange(start, end).col(30).setTo(cv::Scalar(20));
  EXPECT_EQ(linux_backend::textBands(page, 2, 2, 3, 192).front().end, 190);
}

TEST_F(LinuxAnalysisTest, ReadsEveryLineOfATallPageAtItsPlace) {
  // A page taller than a reading band many times over, every line labelled
  // differently: the labels of the first, middle and last lines come back
  // where they were drawn, not at the rows of another band.
  cv::Mat page(4600, 1100, CV_8UC3, cv::Scalar(255, 255, 255));
  const char* labels[] = {"Account", "Billing", "Privacy", "Support", "Sharing", "Devices", "Network"};
  std::vector<DrawnText> words;
  for (int row = 0; row < 90; ++row) {
    const int y = 40 + 50 * row;
    const std::string label = std::string(labels[row % 7]) + " " + std::to_string(10 + row);
    const DrawnText word = drawWord(page, label, {40, y}, 1.1, cv::Scalar(30, 30, 30));
    drawWord(page, "the quick brown fox jumps", {420, y}, 1.1, cv::Scalar(30, 30, 30));
    if (row <= 2 || (row >= 38 && row <= 42) || (row >= 78 && row <= 82) || row >= 87) words.push_back(word);
  }
  const std::unique_ptr<Image> image = decodeDrawn(page);
  ASSERT_NE(image, nullptr);
  const WholeImageResults results = analyse(*image);
  ASSERT_TRUE(results.text.has_value());
  for (const DrawnText& word : words) {
    EXPECT_TRUE(readAt(*results.text, word, page.cols, page.rows)) << word.word << " at " << word.box.y << ": "
                                                                   << describe(*results.text);
  }
}

// Whether some line holds the word, lies within the box (give or take a
// pixel or two of rounding) and is centred on the drawn word.
bool readWithin(const std::vector<TextLineObservation>& lines, const DrawnText& drawn, const cv::Rect& box,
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

TEST_F(LinuxAnalysisTest, ReadsButtonLabelsInsideTheirButtons) {
  // Two buttons side by side as a form ends with them, at a screen's own
  // size: a filled one with a light label and an outlined one with a dark
  // label. Their edges are as tall as a line of text and stand next to the
  // labels; read as glyphs they would join both labels into one doubtful line.
  cv::Mat page(260, 720, CV_8UC3, cv::Scalar(255, 255, 255));
  drawWord(page, "Where would you like to stay next summer", {40, 40}, 0.55, cv::Scalar(40, 40, 40), 1);
  drawWord(page, "Choose the dates and the number of guests", {40, 70}, 0.55, cv::Scalar(40, 40, 40), 1);
  const cv::Rect filled(40, 110, 141, 41);
  const cv::Rect outlined(192, 110, 87, 42);
  cv::rectangle(page, filled, cv::Scalar(37, 99, 235), cv::FILLED);
  cv::rectangle(page, outlined, cv::Scalar(30, 58, 95), 1);
  const DrawnText search = drawWord(page, "Search stays", {56, 137}, 0.55, cv::Scalar(255, 255, 255), 1);
  const DrawnText clear = drawWord(page, "Clear", {210, 137}, 0.55, cv::Scalar(30, 58, 95), 1);
  const std::unique_ptr<Image> image = decodeDrawn(page);
  ASSERT_NE(image, nullptr);
  const WholeImageResults results = analyse(*image);
  ASSERT_TRUE(results.text.has_value());
  EXPECT_TRUE(readWithin(*results.text, search, filled, page.cols, page.rows)) << describe(*results.text);
  EXPECT_TRUE(readWithin(*results.text, clear, outlined, page.cols, page.rows)) << describe(*results.text);
}

TEST_F(LinuxAnalysisTest, ReadsAndFindsBoxesOnAPageLongerThanTheBoxSearch) {
  // A page wider than the rectangle search's working size: its boxes are
  // searched on a reduced copy, its text and contours on the full page.
  cv::Mat page(400, 3400, CV_8UC3, cv::Scalar(255, 255, 255));
  const DrawnText heading = drawWord(page, "Overview", {200, 220}, 1.2, cv::Scalar(30, 30, 30));
  const cv::Rect button(2600, 120, 500, 160);
  cv::rectangle(page, button, cv::Scalar(30, 30, 30), 3);
  const DrawnText label = drawWord(page, "Continue", {2720, 220}, 1.2, cv::Scalar(30, 30, 30));
  const std::unique_ptr<Image> image = decodeDrawn(page);
  ASSERT_NE(image, nullptr);
  const WholeImageResults results = analyse(*image);
  ASSERT_TRUE(results.text.has_value());
  EXPECT_TRUE(readAt(*results.text, heading, page.cols, page.rows)) << describe(*results.text);
  EXPECT_TRUE(readWithin(*results.text, label, button, page.cols, page.rows)) << describe(*results.text);
  ASSERT_TRUE(results.rectangles.has_value());
  EXPECT_TRUE(std::any_of(results.rectangles->begin(), results.rectangles->end(), [&](const RectangleObservation& r) {
    return near(imageBox(r.boundingBox, page.cols, page.rows), button, 6);
  }));
  ASSERT_TRUE(results.contours.has_value());
  ASSERT_EQ(results.contours->size(), 1u);
  // The button's outline and the two words, at least.
  EXPECT_GE(results.contours->front().contours.size(), 3u);
}

TEST_F(LinuxAnalysisTest, ReadsBadgeLabelsOnTheirOwnFill) {
  // Rows of a bordered table as an admin page sets them: a task, then a
  // small filled badge with its share in light (or, on yellow, dark) type.
  // The page around a badge is white, so against the page the badge is all
  // ink and its label a hole in it; the label stands out only from the
  // badge's fill.
  struct Badge {
    const char* label;
    cv::Scalar fill;
    cv::Scalar ink;
  };
  const std::vector<Badge> badges = {{"55%", cv::Scalar(220, 53, 69), cv::Scalar(255, 255, 255)},
                                     {"70%", cv::Scalar(255, 193, 7), cv::Scalar(33, 37, 41)},
                                     {"30%", cv::Scalar(13, 110, 253), cv::Scalar(255, 255, 255)},
                                     {"90%", cv::Scalar(25, 135, 84), cv::Scalar(255, 255, 255)}};
  cv::Mat page(60 + 42 * static_cast<int>(badges.size()), 640, CV_8UC3, cv::Scalar(255, 255, 255));
  std::vector<std::pair<DrawnText, cv::Rect>> drawn;
  for (std::size_t k = 0; k < badges.size(); ++k) {
    const int top = 40 + 42 * static_cast<int>(k);
    drawWord(page, "Update software", {40, top + 15}, 0.5, cv::Scalar(33, 37, 41), 1);
    cv::rectangle(page, cv::Rect(20, top - 11, 490, 41), cv::Scalar(222, 226, 230));
    cv::rectangle(page, cv::Rect(510, top - 11, 66, 41), cv::Scalar(222, 226, 230));
    const cv::Rect badge(520, top - 2, 48, 22);
    cv::rectangle(page, badge, badges[k].fill, cv::FILLED);
    drawn.emplace_back(drawWord(page, badges[k].label, {badge.x + 6, badge.y + 16}, 0.45, badges[k].ink, 1), badge);
  }
  const std::unique_ptr<Image> image = decodeDrawn(page);
  ASSERT_NE(image, nullptr);
  const WholeImageResults results = analyse(*image);
  ASSERT_TRUE(results.text.has_value());
  for (const auto& [word, badge] : drawn) {
    EXPECT_TRUE(readWithin(*results.text, word, badge, page.cols, page.rows)) << word.word << ": "
                                                                              << describe(*results.text);
  }
}

// A notification badge: a disc or pill of one colour on an icon's corner,
// with a count in it. Drawn as a page at one CSS pixel per pixel draws it.
cv::Rect drawBadge(cv::Mat& page, cv::Rect badge, cv::Scalar fill) {
  const int radius = badge.height / 2;
  cv::rectangle(page, cv::Rect(badge.x + radius, badge.y, std::max(0, badge.width - 2 * radius), badge.height), fill,
                cv::FILLED, cv::LINE_AA);
  cv::circle(page, {badge.x + radius, badge.y + radius}, radius, fill, cv::FILLED, cv::LINE_AA);
  cv::circle(page, {badge.x + badge.width - radius - 1, badge.y + radius}, radius, fill, cv::FILLED, cv::LINE_AA);
  return badge;
}

TEST(FindBadgesTest, FindsFilledShapesWithALabelButNotLettersOrPlainMarks) {
  struct Case {
    const char* name;
    std::function<void(cv::Mat&)> draw;
    std::size_t badges;
  };
  const std::vector<Case> cases = {
      {"a red disc with a white 3 on a speech bubble",
       [](cv::Mat& piece) {
         cv::ellipse(piece, {16, 22}, {11, 8}, 0, 0, 360, cv::Scalar(100, 100, 100), 2, cv::LINE_AA);
         drawBadge(piece, cv::Rect(22, 6, 16, 16), cv::Scalar(220, 53, 69));
         cv::putText(piece, "3", {26, 19}, cv::FONT_HERSHEY_SIMPLEX, 0.4, cv::Scalar(255, 255, 255), 1, cv::LINE_AA);
       },
       1},
      {"a yellow pill with a dark 15 on a grey bell",
       [](cv::Mat& piece) {
         cv::rectangle(piece, cv::Rect(6, 10, 18, 18), cv::Scalar(90, 90, 90), cv::FILLED);
         drawBadge(piece, cv::Rect(18, 6, 22, 15), cv::Scalar(255, 193, 7));
         cv::putText(piece, "15", {21, 18}, cv::FONT_HERSHEY_SIMPLEX, 0.4, cv::Scalar(33, 37, 41), 1, cv::LINE_AA);
       },
       1},
      {"a bold blue letter, whose counter is a solid blob",
       [](cv::Mat& piece) {
         cv::putText(piece, "A", {8, 30}, cv::FONT_HERSHEY_DUPLEX, 0.9, cv::Scalar(13, 110, 253), 3, cv::LINE_AA);
       },
       0},
      {"a grey disc with a white 3 (an avatar or an icon, not a badge)",
       [](cv::Mat& piece) {
         drawBadge(piece, cv::Rect(14, 6, 18, 18), cv::Scalar(108, 117, 125));
         cv::putText(piece, "3", {19, 20}, cv::FONT_HERSHEY_SIMPLEX, 0.45, cv::Scalar(255, 255, 255), 1, cv::LINE_AA);
       },
       0},
      {"a red disc with nothing in it",
       [](cv::Mat& piece) { drawBadge(piece, cv::Rect(14, 6, 18, 18), cv::Scalar(220, 53, 69)); }, 0},
      {"a red pill far too large for a label",
       [](cv::Mat& piece) {
         drawBadge(piece, cv::Rect(2, 2, 44, 42), cv::Scalar(220, 53, 69));
         cv::putText(piece, "3", {14, 34}, cv::FONT_HERSHEY_SIMPLEX, 0.9, cv::Scalar(255, 255, 255), 2, cv::LINE_AA);
       },
       0},
  };
  for (const Case& c : cases) {
    cv::Mat piece(48, 48, CV_8UC3, cv::Scalar(255, 255, 255));
    c.draw(piece);
    const std::vector<linux_backend::Badge> badges = linux_backend::findBadges(piece, 1.5);
    ASSERT_EQ(badges.size(), c.badges) << c.name;
    for (const linux_backend::Badge& badge : badges) {
      EXPECT_EQ(badge.label & badge.shape, badge.label) << c.name;
      EXPECT_GT(badge.reading.rows, badge.shape.height) << c.name;
    }
  }
}

TEST(PaleRunsTest, GathersThePaleLinesOfARowThatStandCloseTogether) {
  // A prepared page: white, with marks painted at the lines' boxes, dark
  // (a line read well) or pale (muted text, read in fragments), and pale
  // marks no line was read from.
  using linux_backend::PixelTextLine;
  struct Mark {
    cv::Rect box;
    int level;
    bool read = true;
  };
  struct Case {
    const char* name;
    std::vector<Mark> marks;
    std::vector<std::vector<std::size_t>> runs;
  };
  const std::vector<Case> cases = {
      {"fragments of one muted sentence, out of order",
       {{{200, 100, 60, 20}, 170}, {{40, 100, 30, 20}, 160}, {{120, 102, 40, 16}, 175}},
       {{1, 2, 0}}},
      {"a dark line is no part of a run",
       {{{40, 100, 30, 20}, 160}, {{90, 100, 60, 20}, 40}, {{170, 100, 30, 20}, 160}},
       {{0, 2}}},
      {"a lone pale line with unread marks just past its end, beside lone lines read whole",
       {{{40, 100, 30, 20}, 160},
        {{76, 100, 12, 20}, 170, false},
        {{40, 140, 30, 20}, 160},
        {{500, 100, 30, 20}, 160}},
       {{0}}},
      {"no pale line, no run", {{{40, 100, 30, 20}, 20}, {{90, 100, 60, 20}, 127}}, {}},
  };
  for (const Case& c : cases) {
    cv::Mat grey(300, 700, CV_8UC1, cv::Scalar(255));
    std::vector<PixelTextLine> lines;
    for (const Mark& mark : c.marks) {
      // A stroke through the middle of the box; the rest stays white.
      grey(cv::Rect(mark.box.x + 2, mark.box.y + mark.box.height / 2, mark.box.width - 4, 3)).setTo(mark.level);
      if (!mark.read) continue;
      PixelTextLine line;
      line.box = mark.box;
      line.text = "text";
      line.confidence = 0.9f;
      lines.push_back(line);
    }
    EXPECT_EQ(linux_backend::paleRuns(grey, lines), c.runs) << c.name;
  }
}

TEST(OutlineBoxesTest, FindsWhatASearchOfTheWholeMaskFindsInItsOrder) {
  // Masks whose marks are cut into bands at their empty rows: each must
  // give the boxes, in order, that one search of the whole mask gives.
  struct Case {
    const char* name;
    std::function<void(cv::Mat&)> draw;
  };
  const std::vector<Case> cases = {
      {"nothing", [](cv::Mat&) {}},
      {"a mark on every row", [](cv::Mat& m) { m(cv::Rect(10, 0, 5, m.rows)).setTo(255); }},
      {"marks on the first and the last row",
       [](cv::Mat& m) {
         m(cv::Rect(3, 0, 20, 1)).setTo(255);
         m(cv::Rect(50, m.rows - 1, 20, 1)).setTo(255);
       }},
      {"rows of words, some touching the sides, with a ring holding a dot",
       [](cv::Mat& m) {
         for (int row = 0; row < 6; ++row) {
           for (int word = 0; word < 5; ++word) {
             m(cv::Rect(word * 40 + row % 2, 5 + row * 20, 30 + row, 9)).setTo(255);
           }
         }
         m(cv::Rect(m.cols - 12, 60, 12, 30)).setTo(255);
         cv::circle(m, {120, 150}, 12, cv::Scalar(255), 2);
         cv::circle(m, {120, 150}, 2, cv::Scalar(255), cv::FILLED);
       }},
      {"marks on rows a row apart", [](cv::Mat& m) {
         for (int y = 1; y < m.rows; y += 2) m(cv::Rect((y * 7) % 150, y, 8, 1)).setTo(255);
       }},
  };
  for (const Case& c : cases) {
    cv::Mat mask(180, 220, CV_8UC1, cv::Scalar(0));
    c.draw(mask);
    std::vector<std::vector<cv::Point>> outlines;
    cv::findContours(mask.clone(), outlines, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
    std::vector<cv::Rect> whole;
    for (const auto& outline : outlines) whole.push_back(cv::boundingRect(outline));
    // Bands cut at every empty row, a few rows high, and the whole mask.
    for (const int rows : {1, 7, 1000}) {
      EXPECT_EQ(linux_backend::outlineBoxes(mask, rows), whole) << c.name << ", bands of " << rows << " rows";
    }
  }
}

TEST(RereadKeepsTest, ASecondReadingMustAddLettersAndKeepWhatWasRead) {
  struct Case {
    const char* before;
    const char* after;
    bool better;
  };
  const std::vector<Case> cases = {
      {"Fornd duals gettinged", "For individuals getting started.", true},
      {"For organizatior with customeeds", "For organizations with custom needs.", true},  // one letter read wrong
      {"SB Admin Pro is pa with", "Admin Pro is packed with", false},  // drops a word read before
      {"Search for...", "Search for...", false},                       // nothing added
      {"$40,000", "$40,00", false},
      {"Components", "", false},
      {"", "Components", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(linux_backend::rereadKeeps(c.before, c.after), c.better) << c.before << " -> " << c.after;
  }
}

TEST_F(LinuxAnalysisTest, ReadsTheCountsOfBadgesOnIcons) {
  // A navigation bar at one CSS pixel per pixel: labels, then a speech
  // bubble with a red count and a bell with a yellow one, each badge on
  // its icon's corner. Against the page a badge is one mark with its icon,
  // and its count a hole in it or a darker spot.
  cv::Mat page(120, 640, CV_8UC3, cv::Scalar(255, 255, 255));
  drawWord(page, "Dashboard", {20, 40}, 0.5, cv::Scalar(33, 37, 41), 1);
  drawWord(page, "Reports and settings", {150, 40}, 0.5, cv::Scalar(33, 37, 41), 1);
  cv::ellipse(page, {470, 38}, {11, 8}, 0, 0, 360, cv::Scalar(100, 100, 100), 2, cv::LINE_AA);
  const cv::Rect red = drawBadge(page, cv::Rect(476, 20, 16, 16), cv::Scalar(220, 53, 69));
  const DrawnText three = drawWord(page, "3", {480, 33}, 0.4, cv::Scalar(255, 255, 255), 1);
  cv::rectangle(page, cv::Rect(540, 28, 18, 18), cv::Scalar(90, 90, 90), cv::FILLED);
  const cv::Rect yellow = drawBadge(page, cv::Rect(552, 22, 24, 15), cv::Scalar(255, 193, 7));
  const DrawnText fifteen = drawWord(page, "15", {555, 34}, 0.4, cv::Scalar(33, 37, 41), 1);
  const std::unique_ptr<Image> image = decodeDrawn(page);
  ASSERT_NE(image, nullptr);
  const WholeImageResults results = analyse(*image);
  ASSERT_TRUE(results.text.has_value());
  EXPECT_TRUE(readWithin(*results.text, three, red, page.cols, page.rows)) << describe(*results.text);
  EXPECT_TRUE(readWithin(*results.text, fifteen, yellow, page.cols, page.rows)) << describe(*results.text);
}

TEST(JoinNeighbourTest, AWordLeftBesideALineJoinsItOnlyOnItsRowAndAWordSpaceAway) {
  using linux_backend::PixelTextLine;
  const auto lineOf = [](cv::Rect box, const char* text, float confidence) {
    PixelTextLine line;
    line.box = box;
    line.text = text;
    line.confidence = confidence;
    return line;
  };
  struct Case {
    const char* name;
    cv::Rect box;  // of the word "New" (or "bers")
    const char* text;
    const char* joined;  // the first line's text afterwards; empty: the word was not joined
    cv::Rect joinedBox;
  };
  const std::vector<Case> cases = {
      {"before the line", {80, 101, 34, 18}, "New", "New Members", {80, 100, 170, 20}},
      {"after the line", {262, 102, 40, 18}, "list", "Members list", {120, 100, 182, 20}},
      {"a row below", {80, 125, 34, 18}, "New", "", {}},
      {"too far off", {60, 101, 34, 18}, "New", "", {}},
      {"over the line", {200, 100, 40, 20}, "bers", "", {}},
  };
  for (const Case& c : cases) {
    // The second line is on the first one's row, far off.
    std::vector<PixelTextLine> lines{lineOf({120, 100, 130, 20}, "Members", 0.9f),
                                     lineOf({400, 100, 60, 20}, "$10", 0.92f)};
    const bool joined = linux_backend::joinNeighbour(lines, 2, lineOf(c.box, c.text, 0.7f));
    EXPECT_EQ(joined, std::string(c.joined) != "") << c.name;
    EXPECT_EQ(lines[1].text, "$10") << c.name;
    if (!joined) {
      EXPECT_EQ(lines[0].text, "Members") << c.name;
      continue;
    }
    EXPECT_EQ(lines[0].text, c.joined) << c.name;
    EXPECT_EQ(lines[0].box, c.joinedBox) << c.name;
    EXPECT_FLOAT_EQ(lines[0].confidence, 0.7f) << c.name;  // the lower of the two
  }
}

TEST(TextLineTest, KeepsTextAndDropsMarksReadAsText) {
  struct Case {
    const char* text;
    float confidence;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"Live preview", 0.92f, true}, {"Live preview", 0.39f, false},  // a doubted line
      {"1", 0.91f, true},            {"1", 0.7f, false},              // a lone number needs more
      {"2.", 0.82f, true},           {"15", 0.85f, true},            {"0%", 0.63f, false},
      {"DM", 0.88f, true},           {"Ra", 0.54f, false},           {"Qty", 0.61f, true},
      {"Q", 0.93f, false},           {">", 0.93f, false},            {"\xe2\x80\x9cy", 0.93f, false},  // icons
      {"@", 0.95f, false},           {"é", 0.9f, false},
  };
  for (const Case& c : cases) {
    linux_backend::PixelTextLine line;
    line.text = c.text;
    line.confidence = c.confidence;
    EXPECT_EQ(linux_backend::textLine(line), c.kept) << c.text << " at " << c.confidence;
  }
}

TEST(TextWordsTest, ALineKeepsItsTextWordsAndComesApartAtWideGaps) {
  using linux_backend::PixelTextLine;
  using linux_backend::RecognizedWord;
  // Words as the engine reported them on an admin page's top bar and sidebar.
  const RecognizedWord doubtedIcon{"08", 0.17f, {20, 10, 24, 25}};
  const RecognizedWord live{"Live", 0.91f, {60, 12, 46, 19}};
  const RecognizedWord preview{"preview", 0.93f, {112, 12, 92, 22}};
  const RecognizedWord counter{"(7", 0.45f, {220, 14, 11, 14}};
  const RecognizedWord glyph{"e&", 0.0f, {300, 4, 35, 42}};
  const RecognizedWord doubtedNext{"Ra", 0.3f, {48, 12, 20, 20}};
  // A trusted icon, taller than its label and a gap before it, and first
  // words that are text: a number, a capitalised word.
  const RecognizedWord icon{"@", 0.91f, {28, 82, 24, 24}};
  const RecognizedWord dashboard{"Dashboard", 0.91f, {64, 85, 126, 18}};
  const RecognizedWord checkbox{"&", 0.9f, {28, 86, 14, 14}};  // no taller than the label, but signs only
  const RecognizedWord dollar{"$", 0.9f, {28, 85, 9, 18}};       // a currency sign a hair before its amount
  const RecognizedWord amount{"29", 0.92f, {39, 85, 20, 18}};
  const RecognizedWord tight{"@", 0.91f, {28, 82, 24, 24}};
  const RecognizedWord next{"Dashboard", 0.91f, {55, 85, 126, 18}};  // 3 pixels after the mark
  const RecognizedWord count{"2", 0.93f, {28, 84, 12, 19}};
  const RecognizedWord members{"Members", 0.89f, {46, 84, 90, 19}};  // a space after the count
  const RecognizedWord trustedIcon{"08", 0.83f, {20, 8, 24, 27}};  // a layout icon read as digits, sure of them
  const RecognizedWord up{"Up", 0.92f, {28, 84, 26, 22}};
  const RecognizedWord to{"to", 0.92f, {60, 85, 18, 17}};
  // A table's row: its number, then its task a column further; a label and
  // its count.
  const RecognizedWord row{"1.", 0.82f, {296, 592, 16, 13}};
  const RecognizedWord update{"Update", 0.92f, {329, 592, 64, 15}};
  const RecognizedWord software{"software", 0.92f, {400, 592, 82, 15}};
  const RecognizedWord inbox{"Inbox", 0.92f, {40, 300, 44, 15}};
  const RecognizedWord unread{"12", 0.9f, {112, 301, 16, 13}};
  // Monospaced text: a space is a character cell, as wide as a word is tall.
  const RecognizedWord git{"git", 0.9f, {20, 200, 34, 15}};
  const RecognizedWord status{"status", 0.9f, {68, 200, 70, 15}};
  const RecognizedWord flag{"-s", 0.9f, {152, 200, 22, 15}};
  const RecognizedWord list{"ls", 0.9f, {20, 240, 22, 15}};
  const RecognizedWord all{"-la", 0.9f, {56, 240, 34, 15}};
  struct Expected {
    std::string text;
    cv::Rect box;
    float confidence;
  };
  struct Case {
    const char* name;
    std::vector<RecognizedWord> words;
    std::optional<std::vector<Expected>> lines;  // nothing: the line stays as the engine read it
  };
  const std::vector<Case> cases = {
      {"a doubted icon before a label", {doubtedIcon, live, preview}, {{{"Live preview", {60, 12, 144, 22}, 0.92f}}}},
      {"doubted words at both ends and between",
       {doubtedIcon, live, counter, preview, glyph},
       {{{"Live preview", {60, 12, 144, 22}, 0.92f}}}},
      {"every word trusted", {live, preview}, std::nullopt},
      {"every word doubted", {doubtedIcon, doubtedNext}, std::nullopt},
      {"no words", {}, std::nullopt},
      {"a tall mark set apart before a label", {icon, dashboard}, {{{"Dashboard", {64, 85, 126, 18}, 0.91f}}}},
      {"a tall mark close to the next word", {tight, next}, std::nullopt},
      {"signs set apart before a label", {checkbox, dashboard}, {{{"Dashboard", {64, 85, 126, 18}, 0.91f}}}},
      {"a sign close to the next word", {dollar, amount}, std::nullopt},
      {"a count a space before its word", {count, members}, std::nullopt},
      {"an icon read as digits, taller than its label and set apart",
       {trustedIcon, live, preview},
       {{{"Live preview", {60, 12, 144, 22}, 0.92f}}}},
      {"a capitalised word with a descender", {up, to}, std::nullopt},
      {"a mark alone", {icon}, std::nullopt},
      {"monospaced words", {git, status, flag}, std::nullopt},
      {"two monospaced words", {list, all}, std::nullopt},
      {"a table's cells", {row, update, software},
       {{{"1.", {296, 592, 16, 13}, 0.82f}, {"Update software", {329, 592, 153, 15}, 0.92f}}}},
      {"a label and its count", {inbox, unread},
       {{{"Inbox", {40, 300, 44, 15}, 0.92f}, {"12", {112, 301, 16, 13}, 0.9f}}}},
  };
  for (const Case& c : cases) {
    const std::optional<std::vector<PixelTextLine>> lines = linux_backend::linesOfTextWords(c.words);
    ASSERT_EQ(lines.has_value(), c.lines.has_value()) << c.name;
    if (!lines) continue;
    ASSERT_EQ(lines->size(), c.lines->size()) << c.name;
    for (std::size_t k = 0; k < lines->size(); ++k) {
      EXPECT_EQ((*lines)[k].text, (*c.lines)[k].text) << c.name;
      EXPECT_EQ((*lines)[k].box, (*c.lines)[k].box) << c.name;
      EXPECT_NEAR((*lines)[k].confidence, (*c.lines)[k].confidence, 1e-6) << c.name;
    }
  }
}

TEST_F(LinuxAnalysisTest, ReadsTheLoneNumbersOfATable) {
  // A table's first column holds each row's number alone in its cell: the
  // sparse reading of a page passes over a mark that stands alone, so the
  // numbers must be read all the same, each at its place.
  cv::Mat page(300, 720, CV_8UC3, cv::Scalar(255, 255, 255));
  drawWord(page, "Task", {110, 50}, 0.6, cv::Scalar(33, 37, 41), 2);
  drawWord(page, "Progress", {480, 50}, 0.6, cv::Scalar(33, 37, 41), 2);
  const std::vector<std::string> tasks = {"Update software", "Clean database", "Cron job running",
                                          "Fix and squish bugs"};
  std::vector<DrawnText> numbers;
  for (std::size_t k = 0; k < tasks.size(); ++k) {
    const int baseline = 100 + 50 * static_cast<int>(k);
    numbers.push_back(drawWord(page, std::to_string(k + 1), {40, baseline}, 0.6, cv::Scalar(33, 37, 41), 1));
    drawWord(page, tasks[k], {110, baseline}, 0.6, cv::Scalar(33, 37, 41), 1);
    cv::rectangle(page, cv::Rect(480, baseline - 12, 80 + 40 * static_cast<int>(k), 8), cv::Scalar(13, 110, 253),
                  cv::FILLED);
    cv::line(page, {20, baseline + 16}, {700, baseline + 16}, cv::Scalar(222, 226, 230));
  }
  const std::unique_ptr<Image> image = decodeDrawn(page);
  ASSERT_NE(image, nullptr);
  const WholeImageResults results = analyse(*image);
  ASSERT_TRUE(results.text.has_value());
  for (const DrawnText& number : numbers) {
    EXPECT_TRUE(readAt(*results.text, number, page.cols, page.rows)) << number.word << ": " << describe(*results.text);
  }
}

TEST_F(LinuxAnalysisTest, ReadsALabelOnACropCarefully) {
  // A light label on a coloured button inside a dark bar: the surround is
  // what a crop's margin holds around a button.
  cv::Mat page(200, 400, CV_8UC3, cv::Scalar(30, 30, 30));
  const cv::Rect button(100, 60, 200, 70);
  cv::rectangle(page, button, cv::Scalar(40, 110, 230), cv::FILLED);
  const DrawnText label = drawWord(page, "Submit", {140, 108}, 1.1, cv::Scalar(255, 255, 255));
  const std::unique_ptr<Image> image = decodeDrawn(page);
  ASSERT_NE(image, nullptr);
  const cv::Rect area(button.x - 6, button.y - 6, button.width + 12, button.height + 12);
  const std::unique_ptr<Image> crop = analysis_->crop(*image, area.x, area.y, area.width, area.height);
  ASSERT_NE(crop, nullptr);
  TextRequest careful;
  careful.level = RecognitionLevel::Accurate;
  careful.usesLanguageCorrection = true;
  const std::optional<std::vector<TextLineObservation>> lines = analysis_->recognizeText(*crop, careful);
  ASSERT_TRUE(lines.has_value());
  EXPECT_TRUE(readAt(*lines, label, area.width, area.height, area.x, area.y)) << describe(*lines);

  // The careful engine is reused: a second request reads the same.
  const std::optional<std::vector<TextLineObservation>> again = analysis_->recognizeText(*crop, careful);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(describe(*again), describe(*lines));
}

TEST_F(LinuxAnalysisTest, AnalysesDegenerateImagesWithoutFindings) {
  struct Case {
    const char* name;
    cv::Mat rgb;
  };
  const std::vector<Case> cases = {
      {"one pixel", cv::Mat(1, 1, CV_8UC3, cv::Scalar(12, 34, 56))},
      {"one row", cv::Mat(1, 300, CV_8UC3, cv::Scalar(0, 0, 0))},
      {"all white", cv::Mat(200, 320, CV_8UC3, cv::Scalar(255, 255, 255))},
      {"all black", cv::Mat(200, 320, CV_8UC3, cv::Scalar(0, 0, 0))},
  };
  for (const Case& c : cases) {
    const std::unique_ptr<Image> image = decodeDrawn(c.rgb, "degenerate.png");
    ASSERT_NE(image, nullptr) << c.name;
    ::testing::internal::CaptureStderr();
    const WholeImageResults results = analyse(*image);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c.name;
    EXPECT_TRUE(results.text && results.text->empty()) << c.name;
    EXPECT_TRUE(results.rectangles && results.rectangles->empty()) << c.name;
    ASSERT_TRUE(results.contours && results.contours->size() == 1) << c.name;
    const std::unique_ptr<Image> crop = analysis_->crop(*image, 0, 0, 1, 1);
    ASSERT_NE(crop, nullptr);
    TextRequest careful;
    careful.level = RecognitionLevel::Accurate;
    careful.usesLanguageCorrection = true;
    const auto lines = analysis_->recognizeText(*crop, careful);
    ASSERT_TRUE(lines.has_value()) << c.name;
    EXPECT_TRUE(lines->empty()) << c.name;
  }
}

// --- The built program on awkward images: a record or the decoding message,
// never a crash or anything else on standard error.

using test_support::ProgramOutcome;

// The program on one image, as the host runs it; standard output and error
// are captured in dir.
ProgramOutcome runProgram(const fs::path& dir, const fs::path& image, const std::vector<std::string>& extraEnvironment = {}) {
  test_support::ProgramRun run;
  run.arguments = {"--recognition", "hybrid", image.string()};
  run.captureDirectory = dir;
  run.extraEnvironment = extraEnvironment;
  return test_support::runProgram(run);
}

TEST_F(LinuxAnalysisTest, ProgramAnswersAwkwardImagesWithARecordOrTheDecodingMessage) {
  ASSERT_TRUE(writeHugeDeclaredPng(dir_ / "huge.png"));
  ASSERT_TRUE(writeRgb(dir_ / "one-pixel.png", cv::Mat(1, 1, CV_8UC3, cv::Scalar(1, 2, 3))));
  ASSERT_TRUE(writeRgb(dir_ / "white.png", cv::Mat(600, 900, CV_8UC3, cv::Scalar(255, 255, 255))));
  cv::Mat page(300, 500, CV_8UC3, cv::Scalar(250, 250, 250));
  cv::rectangle(page, cv::Rect(60, 60, 200, 80), cv::Scalar(40, 90, 200), cv::FILLED);
  drawWord(page, "Save", {100, 110}, 1.0, cv::Scalar(255, 255, 255));
  ASSERT_TRUE(writePngFile(dir_ / "alpha16.png", page.cols, page.rows, {"rgba16", PNG_COLOR_TYPE_RGBA, 16},
                           [&](int y, std::vector<unsigned char>& row) {
                             for (int x = 0; x < page.cols; ++x) {
                               const cv::Vec3b c = page.at<cv::Vec3b>(y, x);
                               for (int k = 0; k < 3; ++k) push16(row, c[k]);
                               push16(row, static_cast<unsigned char>(x % 256));  // alpha: ignored
                             }
                           }));

  struct Case {
    const char* name;
    int status;
  };
  std::string translucent;
  for (const Case& c : std::vector<Case>{{"huge.png", 2}, {"one-pixel.png", 0}, {"white.png", 0}, {"alpha16.png", 0}}) {
    const ProgramOutcome outcome = runProgram(dir_, dir_ / c.name);
    EXPECT_EQ(outcome.status, c.status) << c.name << ": " << outcome.err;
    if (c.status == 2) {
      EXPECT_EQ(outcome.err, "could not decode image\n") << c.name;
      EXPECT_EQ(outcome.out, "") << c.name;
    } else {
      EXPECT_EQ(outcome.err, "") << c.name;
      ASSERT_FALSE(outcome.out.empty()) << c.name;
      EXPECT_EQ(outcome.out.find('\n'), outcome.out.size() - 1) << c.name;
      EXPECT_EQ(outcome.out.front(), '{') << c.name;
    }
    if (std::string(c.name) == "alpha16.png") translucent = outcome.out;
  }
  // The translucent image is read as its colours: its size, its button and its label.
  EXPECT_NE(translucent.find(R"("width":500,"height":300)"), std::string::npos) << translucent;
  EXPECT_NE(translucent.find(R"("rectangles":[{)"), std::string::npos) << translucent;
  EXPECT_NE(translucent.find("Save"), std::string::npos) << translucent;

}

TEST_F(LinuxAnalysisTest, ProgramReadsItsModelWhateverTesseractsVariableSays) {
  // The model folder is fixed when the tool is built: an empty folder, or a
  // FIFO where the model would be (opening it would wait for a writer for
  // ever), named by TESSDATA_PREFIX changes nothing.
  cv::Mat page(200, 500, CV_8UC3, cv::Scalar(250, 250, 250));
  drawWord(page, "Weather", {60, 110}, 1.2, cv::Scalar(20, 20, 20));
  ASSERT_TRUE(writeRgb(dir_ / "page.png", page));
  fs::create_directory(dir_ / "empty");
  fs::create_directory(dir_ / "fifo");
  ASSERT_EQ(::mkfifo((dir_ / "fifo" / "eng.traineddata").c_str(), 0600), 0);

  const ProgramOutcome plain = runProgram(dir_, dir_ / "page.png");
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_NE(plain.out.find("Weather"), std::string::npos) << plain.out;
  auto withoutTimes = [](std::string record) {
    // The durations differ from run to run; everything else must not.
    for (const char* key : {"\"durationMs\":", "\"globalDurationMs\":", "\"cropDurationMs\":"}) {
      const std::size_t at = record.find(key);
      if (at == std::string::npos) continue;
      const std::size_t end = record.find(',', at);
      record.erase(at, end - at);
    }
    return record;
  };
  for (const char* folder : {"empty", "fifo"}) {
    const ProgramOutcome outcome =
        runProgram(dir_, dir_ / "page.png", {"TESSDATA_PREFIX=" + (dir_ / folder).string()});
    EXPECT_EQ(outcome.status, 0) << folder << ": " << outcome.err;
    EXPECT_EQ(outcome.err, "") << folder;
    EXPECT_EQ(withoutTimes(outcome.out), withoutTimes(plain.out)) << folder;
  }
}

TEST_F(LinuxAnalysisTest, ProgramKeepsStandardErrorEmptyOnThinAndNoisyImages) {
  // Grey noise in a thin strip can make Leptonica, called from inside the
  // engine, print "Error in boxClipToRectangle" (seen with ImageMagick's
  // random noise; these seeds are a spot check); a 10000 x 2 strip was
  // reduced to no rows when its glyph heights were probed.
  std::mt19937 random(1);
  std::uniform_int_distribution<int> level(0, 255);
  struct Case {
    std::string name;
    cv::Mat rgb;
  };
  std::vector<Case> cases;
  for (int seed = 0; seed < 4; ++seed) {
    cv::Mat noise(300, 7, CV_8UC3);
    for (int y = 0; y < noise.rows; ++y) {
      for (int x = 0; x < noise.cols; ++x) {
        const auto v = static_cast<unsigned char>(level(random));
        noise.at<cv::Vec3b>(y, x) = {v, v, v};
      }
    }
    cases.push_back({"noise-" + std::to_string(seed) + ".png", noise});
  }
  cases.push_back({"wide.png", cv::Mat(2, 10000, CV_8UC3, cv::Scalar(255, 255, 255))});
  cv::Mat striped(2, 10000, CV_8UC3, cv::Scalar(255, 255, 255));
  for (int x = 0; x < striped.cols; x += 3) striped.col(x).setTo(cv::Scalar(0, 0, 0));
  cases.push_back({"wide-striped.png", striped});
  cases.push_back({"tall.png", cv::Mat(10000, 2, CV_8UC3, cv::Scalar(30, 30, 30))});
  for (const Case& c : cases) {
    ASSERT_TRUE(writeRgb(dir_ / c.name, c.rgb)) << c.name;
    const ProgramOutcome outcome = runProgram(dir_, dir_ / c.name);
    EXPECT_EQ(outcome.status, 0) << c.name << ": " << outcome.err;
    EXPECT_EQ(outcome.err, "") << c.name;
    EXPECT_EQ(outcome.out.empty() ? '?' : outcome.out.front(), '{') << c.name;
  }
}

}  // namespace
}  // namespace grounding
