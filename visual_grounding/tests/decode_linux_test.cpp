// The Linux backend's decoders for the formats it reads with their own
// libraries (PNG transparency, GIF, JPEG), on files the tests write with
// those libraries or byte by byte, and the rectangle search on images longer
// than its working size.
#include <gif_lib.h>
#include <leptonica/allheaders.h>
#include <png.h>

#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <jpeglib.h>
#include <opencv2/imgproc.hpp>
#include <unistd.h>

#include "analysis.hpp"
#include "analysis_linux_internal.hpp"
#include "backend_fixture.hpp"
#include "hostile_files.hpp"
#include "png_writer.hpp"

namespace grounding {
namespace {

namespace fs = std::filesystem;

void writeBytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

std::string readBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The four colours of the GIFs' global palette and of the PNG palette.
const std::vector<cv::Vec3b> kPalette = {{255, 255, 255}, {0, 0, 0}, {200, 40, 40}, {40, 40, 200}};
// A frame's own palette.
const std::vector<cv::Vec3b> kLocalPalette = {{10, 120, 10}, {250, 250, 0}, {0, 200, 200}, {90, 90, 90}};

int patternIndex(int x, int y) { return (x + 2 * y) % 4; }

class DecodeTest : public BackendTest {
 protected:
  // Every pixel of the decoded image against expected(x, y); the first
  // difference is reported.
  void expectPixels(const fs::path& path, int width, int height, const std::function<cv::Vec3b(int, int)>& expected,
                    int tolerance = 0) {
    ::testing::internal::CaptureStderr();
    const std::unique_ptr<Image> image = analysis_->decode(path);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << path;
    ASSERT_NE(image, nullptr) << path;
    ASSERT_EQ(image->width(), width) << path;
    ASSERT_EQ(image->height(), height) << path;
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const Rgb c = image->colorAt(x, y).value();
        const cv::Vec3b e = expected(x, y);
        const bool same = std::abs(c.red * 255 - e[0]) <= tolerance + 0.01 &&
                          std::abs(c.green * 255 - e[1]) <= tolerance + 0.01 &&
                          std::abs(c.blue * 255 - e[2]) <= tolerance + 0.01;
        ASSERT_TRUE(same) << path << " at " << x << "," << y << ": " << c.red * 255 << " " << c.green * 255 << " "
                          << c.blue * 255 << " instead of " << cv::Mat(e).t();
      }
    }
  }

  void expectRefused(const fs::path& path) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(analysis_->decode(path), nullptr) << path;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << path;
  }
};

// --- PNG with a transparency chunk

bool writePngWithTransparency(const fs::path& path, int colorType, int bitDepth, int width, int height,
                              const std::function<void(int y, std::vector<unsigned char>& row)>& fillRow) {
  std::vector<png_color> palette;
  if (colorType == PNG_COLOR_TYPE_PALETTE) {
    for (const cv::Vec3b& c : kPalette) palette.push_back({c[0], c[1], c[2]});
  }
  return writePngFile(path, width, height, {"transparent", colorType, bitDepth}, fillRow, palette,
                      [colorType](png_structp png, png_infop info) {
                        const png_byte alphas[] = {0, 128, 255, 0};  // index 0 and 3 fully transparent
                        png_color_16 key{};
                        if (colorType == PNG_COLOR_TYPE_PALETTE) {
                          png_set_tRNS(png, info, alphas, 4, nullptr);
                        } else if (colorType == PNG_COLOR_TYPE_GRAY) {
                          key.gray = 0;  // black is transparent
                          png_set_tRNS(png, info, nullptr, 0, &key);
                        } else {
                          key.red = 255;  // white is transparent
                          key.green = 255;
                          key.blue = 255;
                          png_set_tRNS(png, info, nullptr, 0, &key);
                        }
                      });
}

TEST_F(DecodeTest, ReadsPngsWithATransparencyChunkAsTheirColours) {
  constexpr int kWidth = 8;
  constexpr int kHeight = 5;
  // Palette, 2-bit grey and RGB, each with colours marked transparent.
  ASSERT_TRUE(writePngWithTransparency(dir_ / "palette.png", PNG_COLOR_TYPE_PALETTE, 8, kWidth, kHeight,
                                       [](int y, std::vector<unsigned char>& row) {
                                         for (int x = 0; x < kWidth; ++x) row.push_back(patternIndex(x, y));
                                       }));
  expectPixels(dir_ / "palette.png", kWidth, kHeight, [](int x, int y) { return kPalette[patternIndex(x, y)]; });

  ASSERT_TRUE(writePngWithTransparency(dir_ / "grey2.png", PNG_COLOR_TYPE_GRAY, 2, kWidth, kHeight,
                                       [](int y, std::vector<unsigned char>& row) {
                                         row.assign(2, 0);
                                         for (int x = 0; x < kWidth; ++x) {
                                           row[x / 4] |= patternIndex(x, y) << (6 - 2 * (x % 4));
                                         }
                                       }));
  expectPixels(dir_ / "grey2.png", kWidth, kHeight, [](int x, int y) {
    const auto v = static_cast<unsigned char>(85 * patternIndex(x, y));
    return cv::Vec3b(v, v, v);
  });

  ASSERT_TRUE(writePngWithTransparency(dir_ / "rgb.png", PNG_COLOR_TYPE_RGB, 8, kWidth, kHeight,
                                       [](int y, std::vector<unsigned char>& row) {
                                         for (int x = 0; x < kWidth; ++x) {
                                           const cv::Vec3b c = kPalette[patternIndex(x, y)];
                                           row.insert(row.end(), {c[0], c[1], c[2]});
                                         }
                                       }));
  expectPixels(dir_ / "rgb.png", kWidth, kHeight, [](int x, int y) { return kPalette[patternIndex(x, y)]; });
}

// --- GIF

ColorMapObject* makeColourMap(const std::vector<cv::Vec3b>& colours) {
  std::vector<GifColorType> entries;
  for (const cv::Vec3b& c : colours) entries.push_back({c[0], c[1], c[2]});
  return GifMakeMapObject(static_cast<int>(entries.size()), entries.data());
}

struct GifFrame {
  cv::Rect area;  // on the screen
  bool interlaced = false;
  bool ownPalette = false;
  std::function<int(int x, int y)> index;  // palette index at (x, y) of the frame
};

// Writes a GIF with giflib: the global palette kPalette with background
// colour `background`, then the frames.
bool writeGif(const fs::path& path, int screenWidth, int screenHeight, int background,
              const std::vector<GifFrame>& frames) {
  int error = 0;
  GifFileType* gif = EGifOpenFileName(path.c_str(), false, &error);
  if (gif == nullptr) return false;
  EGifSetGifVersion(gif, true);
  ColorMapObject* global = makeColourMap(kPalette);
  bool ok = EGifPutScreenDesc(gif, screenWidth, screenHeight, 2, background, global) == GIF_OK;
  for (const GifFrame& frame : frames) {
    ColorMapObject* local = frame.ownPalette ? makeColourMap(kLocalPalette) : nullptr;
    ok = ok && EGifPutImageDesc(gif, frame.area.x, frame.area.y, frame.area.width, frame.area.height,
                                frame.interlaced, local) == GIF_OK;
    GifFreeMapObject(local);
    // Interlaced rows are written in the order of the four passes.
    std::vector<int> order;
    if (frame.interlaced) {
      for (const auto& [start, step] : std::vector<std::pair<int, int>>{{0, 8}, {4, 8}, {2, 4}, {1, 2}}) {
        for (int y = start; y < frame.area.height; y += step) order.push_back(y);
      }
    } else {
      for (int y = 0; y < frame.area.height; ++y) order.push_back(y);
    }
    for (int y : order) {
      std::vector<GifPixelType> line;
      for (int x = 0; x < frame.area.width; ++x) line.push_back(static_cast<GifPixelType>(frame.index(x, y)));
      ok = ok && EGifPutLine(gif, line.data(), frame.area.width) == GIF_OK;
    }
  }
  GifFreeMapObject(global);
  return EGifCloseFile(gif, &error) == GIF_OK && ok;
}

TEST_F(DecodeTest, ReadsTheFirstFrameOfAGifOntoItsScreen) {
  struct Case {
    const char* name;
    cv::Size screen;
    GifFrame frame;
  };
  const std::vector<Case> cases = {
      {"whole.gif", {9, 7}, {{0, 0, 9, 7}, false, false, patternIndex}},
      // More than eight rows, so that every pass of the interlacing has some.
      {"interlaced.gif", {9, 21}, {{0, 0, 9, 21}, true, false, patternIndex}},
      {"placed.gif", {12, 10}, {{3, 2, 6, 5}, false, true, patternIndex}},
      {"placed-interlaced.gif", {12, 19}, {{2, 1, 7, 17}, true, true, patternIndex}},
  };
  constexpr int kBackground = 3;
  for (const Case& c : cases) {
    ASSERT_TRUE(writeGif(dir_ / c.name, c.screen.width, c.screen.height, kBackground, {c.frame})) << c.name;
    const GifFrame& frame = c.frame;
    expectPixels(dir_ / c.name, c.screen.width, c.screen.height, [&](int x, int y) {
      if (!frame.area.contains({x, y})) return kPalette[kBackground];
      const int index = frame.index(x - frame.area.x, y - frame.area.y);
      return frame.ownPalette ? kLocalPalette[index] : kPalette[index];
    });
  }
}

TEST_F(DecodeTest, ReadsOnlyTheFirstFrameOfAnAnimation) {
  const GifFrame first{{0, 0, 10, 6}, false, false, patternIndex};
  const GifFrame second{{0, 0, 10, 6}, false, false, [](int, int) { return 2; }};
  ASSERT_TRUE(writeGif(dir_ / "two.gif", 10, 6, 0, {first, second}));
  expectPixels(dir_ / "two.gif", 10, 6, [](int x, int y) { return kPalette[patternIndex(x, y)]; });

  // The frames after the first are never read: a broken second frame (codes
  // beyond any table) does not make the file undecodable.
  ASSERT_TRUE(writeGif(dir_ / "one.gif", 10, 6, 0, {first}));
  std::string bytes = readBytes(dir_ / "one.gif");
  ASSERT_EQ(bytes.back(), ';');
  bytes.pop_back();
  bytes += std::string("\x2c\x00\x00\x00\x00\x0a\x00\x06\x00\x00", 10);
  bytes += std::string("\x02\x05\xff\xff\xff\xff\xff\x00;", 9);
  writeBytes(dir_ / "broken-second.gif", bytes);
  expectPixels(dir_ / "broken-second.gif", 10, 6, [](int x, int y) { return kPalette[patternIndex(x, y)]; });

  // ...but a broken first frame does.
  std::string broken = readBytes(dir_ / "one.gif");
  const std::size_t data = broken.find('\x2c') + 11;  // after the descriptor and the code size
  broken.replace(data, 6, std::string("\x05\xff\xff\xff\xff\xff", 6));
  writeBytes(dir_ / "broken-first.gif", broken);
  expectRefused(dir_ / "broken-first.gif");
}

// --- JPEG

// Writes a JPEG with libjpeg from 8-bit samples of `components` channels.
bool writeJpeg(const fs::path& path, int width, int height, J_COLOR_SPACE space, int components, bool progressive,
               const std::function<std::vector<unsigned char>(int x, int y)>& sample) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  jpeg_compress_struct encoder{};
  jpeg_error_mgr errors{};
  encoder.err = jpeg_std_error(&errors);
  jpeg_create_compress(&encoder);
  jpeg_stdio_dest(&encoder, file);
  encoder.image_width = static_cast<JDIMENSION>(width);
  encoder.image_height = static_cast<JDIMENSION>(height);
  encoder.input_components = components;
  encoder.in_color_space = space;
  jpeg_set_defaults(&encoder);
  jpeg_set_quality(&encoder, 100, TRUE);
  // Full-size colour planes, so that no colour bleeds across an edge.
  for (int c = 0; c < encoder.num_components; ++c) {
    encoder.comp_info[c].h_samp_factor = 1;
    encoder.comp_info[c].v_samp_factor = 1;
  }
  if (progressive) jpeg_simple_progression(&encoder);
  jpeg_start_compress(&encoder, TRUE);
  std::vector<unsigned char> row;
  for (int y = 0; y < height; ++y) {
    row.clear();
    for (int x = 0; x < width; ++x) {
      const std::vector<unsigned char> s = sample(x, y);
      row.insert(row.end(), s.begin(), s.end());
    }
    JSAMPROW pointer = row.data();
    jpeg_write_scanlines(&encoder, &pointer, 1);
  }
  jpeg_finish_compress(&encoder);
  jpeg_destroy_compress(&encoder);
  return std::fclose(file) == 0;
}

TEST_F(DecodeTest, ReadsJpegsOfEveryColourLayout) {
  // Flat areas of 16 x 16 pixels, so that compression keeps their colours.
  constexpr int kWidth = 48;
  constexpr int kHeight = 32;
  const auto area = [](int x, int y) { return patternIndex(x / 16, y / 16); };
  struct Case {
    const char* name;
    J_COLOR_SPACE space;
    int components;
    bool progressive;
  };
  for (const Case& c : std::vector<Case>{{"colour.jpg", JCS_RGB, 3, false},
                                         {"colour-progressive.jpg", JCS_RGB, 3, true},
                                         {"grey.jpg", JCS_GRAYSCALE, 1, false},
                                         {"grey-progressive.jpg", JCS_GRAYSCALE, 1, true},
                                         {"cmyk.jpg", JCS_CMYK, 4, false}}) {
    ASSERT_TRUE(writeJpeg(dir_ / c.name, kWidth, kHeight, c.space, c.components, c.progressive,
                          [&](int x, int y) -> std::vector<unsigned char> {
                            const cv::Vec3b colour = kPalette[area(x, y)];
                            if (c.components == 1) return {colour[0]};
                            // libjpeg marks CMYK files as Adobe's, whose samples
                            // are stored inverted: 255 means no ink.
                            if (c.components == 4) return {colour[0], colour[1], colour[2], 255};
                            return {colour[0], colour[1], colour[2]};
                          }))
        << c.name;
    expectPixels(
        dir_ / c.name, kWidth, kHeight,
        [&](int x, int y) {
          const cv::Vec3b colour = kPalette[area(x, y)];
          return c.components == 1 ? cv::Vec3b(colour[0], colour[0], colour[0]) : colour;
        },
        6);
  }
}

TEST_F(DecodeTest, StopsAProgressiveJpegWithTooManyScans) {
  // A few scans are an ordinary progressive file; a thousand empty ones are
  // an attack on the decoder's time, and the file is refused.
  writeBytes(dir_ / "few.jpg", test_support::progressiveJpeg(40, 24, 3));
  expectPixels(dir_ / "few.jpg", 40, 24, [](int, int) { return cv::Vec3b(128, 128, 128); }, 1);
  writeBytes(dir_ / "many.jpg", test_support::progressiveJpeg(40, 24, 1000));
  expectRefused(dir_ / "many.jpg");
}

TEST_F(DecodeTest, RefusesDeclaredSizesAboveTheLimitWhateverTheFormat) {
  // Each declares more than 40 megapixels.
  writeBytes(dir_ / "wide.gif", test_support::oneColourGif(20000, 2001));
  writeBytes(dir_ / "wide.jpg", test_support::progressiveJpeg(20000, 2001, 0));
  std::string bmp = "BM" + std::string(12, '\0') + std::string("\x28\x00\x00\x00", 4);
  bmp += std::string("\x20\x4e\x00\x00", 4);  // width 20000
  bmp += std::string("\x2f\xf8\xff\xff", 4);  // height -2001: rows top-down
  bmp += std::string("\x01\x00\x18\x00", 4) + std::string(24, '\0') + std::string(300, '\x7f');
  writeBytes(dir_ / "wide.bmp", bmp);
  for (const char* name : {"wide.gif", "wide.jpg", "wide.bmp"}) expectRefused(dir_ / name);

  // The same layouts at the limit are read.
  writeBytes(dir_ / "limit.gif", test_support::oneColourGif(20000, 2000));
  const std::unique_ptr<Image> gif = analysis_->decode(dir_ / "limit.gif");
  ASSERT_NE(gif, nullptr);
  EXPECT_EQ(gif->width() * gif->height(), linux_backend::kMaximumPixels);
  EXPECT_EQ(gif->colorAt(19999, 1999)->red, 0.0);
}

// --- Files that declare more than they hold, and shapes no screen has

TEST_F(DecodeTest, RefusesFilesShorterThanThePixelsTheyDeclare) {
  // A header alone declares 120 MB of pixels: refused from the file's size,
  // before they are allocated.
  writeBytes(dir_ / "header.ppm", "P6\n8000 5000\n255\n");
  writeBytes(dir_ / "header.pgm", "P5\n8000 5000\n65535\n");
  writeBytes(dir_ / "header.pam", "P7\nWIDTH 8000\nHEIGHT 5000\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n");
  writeBytes(dir_ / "cut.ppm", "P6\n4 3\n255\n" + std::string(20, '\x40'));
  // A TIFF whose strips lie past its end: libtiff reads what there is and
  // leaves the rest blank.
  const std::string tiff = test_support::uncompressedTiff(300, 200);
  writeBytes(dir_ / "cut.tif", tiff.substr(0, tiff.size() / 10));
  writeBytes(dir_ / "almost.tif", tiff.substr(0, tiff.size() - 1));
  for (const char* name : {"header.ppm", "header.pgm", "header.pam", "cut.ppm", "cut.tif", "almost.tif"}) {
    expectRefused(dir_ / name);
  }

  // Whole files of the same formats are read.
  writeBytes(dir_ / "whole.tif", tiff);
  expectPixels(dir_ / "whole.tif", 300, 200, [](int x, int y) {
    return cv::Vec3b((21 * x + y) & 0xff, (21 * x + 7 + y) & 0xff, (21 * x + 14 + y) & 0xff);
  });
  std::string raw = "P6\n4 3\n255\n";
  for (int k = 0; k < 36; ++k) raw += static_cast<char>(10 * k);
  writeBytes(dir_ / "whole.ppm", raw);
  expectPixels(dir_ / "whole.ppm", 4, 3, [](int x, int y) {
    const int k = 3 * (4 * y + x);
    return cv::Vec3b(10 * k, 10 * k + 10, 10 * k + 20);
  });
  writeBytes(dir_ / "plain.ppm", "P3\n2 1\n255\n1 2 3 250 251 252\n");
  expectPixels(dir_ / "plain.ppm", 2, 1, [](int x, int) { return x == 0 ? cv::Vec3b(1, 2, 3) : cv::Vec3b(250, 251, 252); });
}

TEST_F(DecodeTest, RefusesASideLongerThanAJpegCanHold) {
  // Resampling builds tables as long as a side: a side of millions of
  // pixels within the pixel limit cost gigabytes. 65,535 is read.
  const auto grey = [](int width) {
    return [width](int, std::vector<unsigned char>& row) { row.assign(static_cast<std::size_t>(width), 200); };
  };
  ASSERT_TRUE(writePngFile(dir_ / "longest.png", 65535, 2, {"longest", PNG_COLOR_TYPE_GRAY, 8}, grey(65535)));
  ASSERT_TRUE(writePngFile(dir_ / "longer.png", 65536, 2, {"longer", PNG_COLOR_TYPE_GRAY, 8}, grey(65536)));
  ASSERT_TRUE(writePngFile(dir_ / "tall.png", 2, 65536, {"tall", PNG_COLOR_TYPE_GRAY, 8}, grey(2)));
  expectRefused(dir_ / "longer.png");
  expectRefused(dir_ / "tall.png");
  const std::unique_ptr<Image> longest = analysis_->decode(dir_ / "longest.png");
  ASSERT_NE(longest, nullptr);
  EXPECT_EQ(longest->width(), 65535);
}

TEST_F(DecodeTest, ReadsJpeg2000InBandsAsAWholeDecodingWould) {
  // 2600 x 2000 is decoded in two bands; lossy, so that every band's
  // wavelets reach across its edge.
  cv::Mat rgb(2000, 2600, CV_8UC3);
  cv::randu(rgb, cv::Scalar::all(0), cv::Scalar::all(255));
  cv::GaussianBlur(rgb, rgb, {9, 9}, 3);
  cv::putText(rgb, "Banded", {200, 1000}, cv::FONT_HERSHEY_DUPLEX, 8, cv::Scalar(10, 20, 240), 12);
  PIX* pix = pixCreate(rgb.cols, rgb.rows, 32);
  for (int y = 0; y < rgb.rows; ++y) {
    for (int x = 0; x < rgb.cols; ++x) {
      const cv::Vec3b& p = rgb.at<cv::Vec3b>(y, x);
      composeRGBPixel(p[0], p[1], p[2], pixGetData(pix) + y * pixGetWpl(pix) + x);
    }
  }
  const fs::path path = dir_ / "banded.jp2";
  ASSERT_EQ(pixWriteJp2k(path.c_str(), pix, 34, 5, 0, 0), 0);
  pixDestroy(&pix);
  PIX* whole = pixRead(path.c_str());
  ASSERT_NE(whole, nullptr);
  expectPixels(path, 2600, 2000, [&](int x, int y) {
    l_int32 r = 0;
    l_int32 g = 0;
    l_int32 b = 0;
    extractRGBValues(pixGetData(whole)[y * pixGetWpl(whole) + x], &r, &g, &b);
    return cv::Vec3b(r, g, b);
  });
  pixDestroy(&whole);
}

// --- Rectangles on images larger than the search's working size

TEST_F(DecodeTest, SearchesRectanglesOfImagesLargerThanTheWorkingSize) {
  struct Case {
    const char* name;
    cv::Size size;
    std::optional<cv::Rect> box;
  };
  const std::vector<Case> cases = {
      {"10000 x 2", {10000, 2}, std::nullopt},
      {"2 x 10000", {2, 10000}, std::nullopt},
      {"10000 x 1", {10000, 1}, std::nullopt},
      // Searched at half size each way, the box comes back at its pixels.
      {"6000 x 90 with a box", {6000, 90}, cv::Rect(1000, 15, 600, 60)},
      // No side over 3000, but 7.7 million pixels: searched at 0.88 each way.
      {"3000 x 2560 with a box", {3000, 2560}, cv::Rect(1200, 900, 500, 300)},
  };
  for (const Case& c : cases) {
    cv::Mat grey(c.size, CV_8UC1, cv::Scalar(255));
    if (c.box) cv::rectangle(grey, *c.box, cv::Scalar(0), 3);
    const std::vector<cv::Rect> found = linux_backend::detectRectangles(grey, RectangleRequest{});
    if (!c.box) {
      EXPECT_TRUE(found.empty()) << c.name;
      continue;
    }
    ASSERT_FALSE(found.empty()) << c.name;
    // Within two pixels of the reduced search.
    const cv::Rect& box = found.front();
    EXPECT_NEAR(box.x, c.box->x, 4) << c.name;
    EXPECT_NEAR(box.y, c.box->y, 4) << c.name;
    EXPECT_NEAR(box.br().x, c.box->br().x, 4) << c.name;
    EXPECT_NEAR(box.br().y, c.box->br().y, 4) << c.name;
  }
}

}  // namespace
}  // namespace grounding
