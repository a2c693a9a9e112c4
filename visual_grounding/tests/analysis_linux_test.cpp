// The Linux analysis backend through its interface, on real PNG files that
// the tests draw and write: decoding of every PNG layout, refusal of broken
// and oversized files, crops and pixel reads, rectangles and contours at
// known pixels, degenerate images, and the built program on awkward images.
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
#include <set>
#include <sstream>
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
#include "appearance.hpp"
#include "png_writer.hpp"
#include "record.hpp"
#include "run_program.hpp"
#include "linux_drawing.hpp"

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

// The program defines the engine's OpenMP region entries (run in the
// calling thread) and its loader of a table the LSTM recogniser never reads
// (left empty); each saves a large share of a screenshot's time, but only
// as long as the dynamic linker binds the engine's calls to the program's
// definitions. An engine built with -Bsymbolic-functions, hidden
// visibility or LTO, or a changed signature, would silently bind them to
// its own. The loader reports every binding it makes (all at start with
// LD_BIND_NOW): each of the engine's OpenMP entries and the loader must
// bind to the program.
TEST_F(LinuxAnalysisTest, ProgramBindsTheEnginesCallsToItsOwnDefinitions) {
  cv::Mat page(120, 400, CV_8UC3, cv::Scalar(255, 255, 255));
  drawWord(page, "Bindings", {40, 80}, 1.2, cv::Scalar(20, 20, 20));
  ASSERT_TRUE(writeRgb(dir_ / "page.png", page));
  const ProgramOutcome outcome = runProgram(dir_, dir_ / "page.png", {"LD_BIND_NOW=1", "LD_DEBUG=bindings"});
  ASSERT_EQ(outcome.status, 0) << outcome.err.substr(0, 2000);
  const std::string program = fs::path(GROUNDING_BINARY).filename().string();
  // "binding file <from> [0] to <to> [0]: normal symbol `<name>' [<version>]"
  std::set<std::string> toProgram;
  std::set<std::string> elsewhere;
  std::istringstream lines(outcome.err);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t from = line.find("binding file ");
    const std::size_t to = line.find(" to ", from == std::string::npos ? 0 : from);
    const std::size_t symbol = line.find(": normal symbol `");
    if (from == std::string::npos || to == std::string::npos || symbol == std::string::npos) continue;
    const std::string source = line.substr(from + 13, to - from - 13);
    if (source.find("libtesseract") == std::string::npos) continue;
    const std::size_t nameStart = symbol + 17;
    const std::string name = line.substr(nameStart, line.find('\'', nameStart) - nameStart);
    if (!name.starts_with("GOMP_") && name.find("LoadUniversal") == std::string::npos) continue;
    const std::string target = line.substr(to + 4, line.find(" [", to + 4) - to - 4);
    (fs::path(target).filename() == program ? toProgram : elsewhere).insert(name);
  }
  EXPECT_TRUE(elsewhere.empty()) << "bound past the program: " << ::testing::PrintToString(elsewhere);
  for (const char* name : {"GOMP_parallel", "GOMP_parallel_sections", "GOMP_sections_next",
                           "GOMP_sections_end_nowait",
                           "_ZN9tesseract13UnicharAmbigs13LoadUniversalERKNS_10UNICHARSETEPS1_"}) {
    EXPECT_TRUE(toProgram.contains(name)) << name << " is not bound to the program";
  }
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
