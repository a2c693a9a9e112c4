// Decoding of image files into 8-bit RGB.
//
// PNG is read with libpng directly, with error and warning handlers that stay
// silent: Leptonica hands PNG to libpng with its default handlers, which print
// "libpng error: ..." (truncated files) and "libpng warning: ..." (odd colour
// profiles) to standard error. Other formats go through Leptonica's pixRead
// with its messages switched off and standard error closed off meanwhile.
// Both paths read the declared size first and refuse an image above
// kMaximumPixels before allocating its pixels.
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <leptonica/allheaders.h>
#include <png.h>

#include "analysis_linux_internal.hpp"

namespace grounding::linux_backend {
namespace {

constexpr int kPngSignatureSize = 8;

bool acceptableSize(std::int64_t width, std::int64_t height) {
  return width >= 1 && height >= 1 && width * height <= kMaximumPixels;
}

[[noreturn]] void failSilently(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void ignoreWarning(png_structp, png_const_charp) {}

// The libpng part. A failure inside libpng returns to the setjmp below
// through longjmp, so this function creates nothing with a destructor and
// changes no local variable after setjmp: the pixels and the row pointers
// live in the caller's objects. `file` is positioned after the signature.
bool decodePngInto(std::FILE* file, cv::Mat& rgb, std::vector<png_bytep>& rows) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, failSilently, ignoreWarning);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_init_io(png, file);
  png_set_sig_bytes(png, kPngSignatureSize);
  // libpng's own limits are far above ours; the size check below decides.
  png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
  png_read_info(png, info);

  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  const int bitDepth = png_get_bit_depth(png, info);
  const int colorType = png_get_color_type(png, info);
  if (!acceptableSize(width, height)) png_error(png, "too large");

  // Everything becomes 8-bit RGB: sixteen bits are cut to their upper eight,
  // palettes and grey are expanded, alpha is dropped (transparency is not
  // part of what a screenshot shows), and tRNS is never turned into alpha.
  if (bitDepth == 16) png_set_strip_16(png);
  if (colorType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (colorType == PNG_COLOR_TYPE_GRAY && bitDepth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (colorType == PNG_COLOR_TYPE_GRAY || colorType == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  if (colorType & PNG_COLOR_MASK_ALPHA) png_set_strip_alpha(png);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (png_get_channels(png, info) != 3 || png_get_bit_depth(png, info) != 8) png_error(png, "layout");

  bool allocated = true;
  try {
    rgb.create(static_cast<int>(height), static_cast<int>(width), CV_8UC3);
    rows.resize(height);
  } catch (...) {
    allocated = false;
  }
  if (!allocated) png_error(png, "out of memory");
  for (png_uint_32 row = 0; row < height; ++row) rows[row] = rgb.ptr(static_cast<int>(row));
  png_read_image(png, rows.data());
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

std::optional<cv::Mat> decodePng(std::FILE* file) {
  cv::Mat rgb;
  std::vector<png_bytep> rows;
  if (!decodePngInto(file, rgb, rows)) return std::nullopt;
  return rgb;
}

// Converts a Leptonica image of any depth to RGB.
std::optional<cv::Mat> rgbFromPix(PIX* pix) {
  PIX* full = pixConvertTo32(pix);
  if (full == nullptr) return std::nullopt;
  const int width = pixGetWidth(full);
  const int height = pixGetHeight(full);
  cv::Mat rgb(height, width, CV_8UC3);
  const l_uint32* data = pixGetData(full);
  const int wordsPerLine = pixGetWpl(full);
  for (int y = 0; y < height; ++y) {
    const l_uint32* line = data + static_cast<std::ptrdiff_t>(y) * wordsPerLine;
    auto* out = rgb.ptr<unsigned char>(y);
    for (int x = 0; x < width; ++x) {
      l_int32 r = 0;
      l_int32 g = 0;
      l_int32 b = 0;
      extractRGBValues(line[x], &r, &g, &b);
      out[3 * x] = static_cast<unsigned char>(r);
      out[3 * x + 1] = static_cast<unsigned char>(g);
      out[3 * x + 2] = static_cast<unsigned char>(b);
    }
  }
  pixDestroy(&full);
  return rgb;
}

std::optional<cv::Mat> decodeWithLeptonica(const std::string& path) {
  setMsgSeverity(L_SEVERITY_NONE);
  const QuietStandardError quiet;
  l_int32 format = 0;
  l_int32 width = 0;
  l_int32 height = 0;
  if (pixReadHeader(path.c_str(), &format, &width, &height, nullptr, nullptr, nullptr) != 0) return std::nullopt;
  if (!acceptableSize(width, height)) return std::nullopt;
  PIX* pix = pixRead(path.c_str());
  if (pix == nullptr) return std::nullopt;
  std::optional<cv::Mat> rgb;
  try {
    rgb = rgbFromPix(pix);
  } catch (...) {
    rgb.reset();
  }
  pixDestroy(&pix);
  return rgb;
}

}  // namespace

QuietStandardError::QuietStandardError() {
  std::fflush(stderr);
  saved_ = ::dup(STDERR_FILENO);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (saved_ >= 0 && null >= 0) ::dup2(null, STDERR_FILENO);
  if (null >= 0) ::close(null);
}

QuietStandardError::~QuietStandardError() {
  std::fflush(stderr);
  if (saved_ >= 0) {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }
}

std::optional<cv::Mat> decodeFile(const std::string& path) {
  try {
    // Only regular files: a directory or a FIFO would fail late or block.
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return std::nullopt;
    unsigned char signature[kPngSignatureSize] = {};
    const bool isPng = std::fread(signature, 1, kPngSignatureSize, file) == kPngSignatureSize &&
                       png_sig_cmp(signature, 0, kPngSignatureSize) == 0;
    std::optional<cv::Mat> rgb;
    if (isPng) rgb = decodePng(file);
    std::fclose(file);
    if (isPng) return rgb;
    return decodeWithLeptonica(path);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace grounding::linux_backend
