// Decoding of image files into 8-bit RGB.
//
// Every format has its declared size read and checked against
// kMaximumPixels before a single pixel is decoded, and each decoder is kept
// from spending memory or time the image does not need:
// - PNG with libpng: every ancillary chunk is skipped unread (a chunk that
//   declares gigabytes of text is not allocated), silent error handlers
//   (Leptonica would hand PNG to libpng with handlers that print).
// - JPEG with libjpeg: at most kMaximumJpegScans scans (a progressive file
//   of thousands of empty scans costs a full pass over the coefficients per
//   scan); a file the library reports as corrupt or truncated is refused.
// - GIF with giflib: only the first frame is decoded, onto the logical
//   screen; Leptonica would read every frame of an animation, and decode the
//   whole image just to learn its size.
// - Everything else through Leptonica's pixRead, with its messages off and
//   standard error closed off meanwhile; BMP's size is read here first, since
//   Leptonica learns it only by decoding. A file too short for the pixels it
//   declares is refused before they are allocated: an uncompressed PNM must
//   hold them all, and every strip or tile of a TIFF must lie within the
//   file (libtiff would read a cut one as far as it goes, the rest blank).
//   JPEG 2000 is decoded in bands of rows: its decoder holds a 32-bit sample
//   per channel of what it decodes, 480 MB for a whole 40-megapixel image.
#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gif_lib.h>
#include <jpeglib.h>
#include <leptonica/allheaders.h>
#include <png.h>
#include <tiffio.h>

#include "analysis_linux_internal.hpp"

namespace grounding::linux_backend {
namespace {

constexpr int kPngSignatureSize = 8;
// Allocation cap for the data of any chunk libpng keeps (its own default is
// 8 MB); a screenshot keeps none above a palette's 768 bytes.
constexpr png_alloc_size_t kPngChunkMemory = 1 << 20;
// Encoders write about ten scans for a progressive JPEG (libjpeg's standard
// script: 6 for grey, 10 for colour) and a few dozen when tuned for size.
constexpr int kMaximumJpegScans = 300;

bool acceptableSize(std::int64_t width, std::int64_t height) {
  return width >= 1 && height >= 1 && width <= kMaximumSide && height <= kMaximumSide &&
         width * height <= kMaximumPixels;
}

// --- PNG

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
  png_set_chunk_malloc_max(png, kPngChunkMemory);
  // Only IHDR, PLTE, IDAT and IEND matter. Every other chunk is skipped
  // unread, whatever length it declares: libpng 1.6 only warns about an
  // oversized text, calibration or palette chunk and then allocates its
  // declared length. Without tRNS a palette never grows an alpha channel, and
  // no colour profile or gamma is applied, so the stored values come out.
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
  const png_byte transparency[] = {'t', 'R', 'N', 'S', '\0'};
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, transparency, 1);
  png_read_info(png, info);

  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  const int bitDepth = png_get_bit_depth(png, info);
  const int colorType = png_get_color_type(png, info);
  if (!acceptableSize(width, height)) png_error(png, "too large");

  // Everything becomes 8-bit RGB: sixteen bits are cut to their upper eight,
  // palettes and grey are expanded, alpha is dropped (transparency is not
  // part of what a screenshot shows).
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

// --- JPEG

struct JpegErrors {
  jpeg_error_mgr manager;  // first: libjpeg hands back a pointer to it
  std::jmp_buf failed;
};

[[noreturn]] void jpegFail(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegErrors*>(info->err)->failed, 1); }
void jpegSilence(j_common_ptr) {}

// Called between the steps of decoding; stops a file with too many scans.
void jpegLimitScans(j_common_ptr info) {
  if (reinterpret_cast<j_decompress_ptr>(info)->input_scan_number > kMaximumJpegScans) jpegFail(info);
}

// The libjpeg part, under the same rules as decodePngInto: a failure comes
// back through longjmp, so everything that must be freed lives with the
// caller. `decoder` is created; the caller destroys it.
bool decodeJpegInto(std::FILE* file, jpeg_decompress_struct& decoder, JpegErrors& errors,
                    jpeg_progress_mgr& progress, cv::Mat& rgb, std::vector<JSAMPLE>& line) {
  decoder.err = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = jpegFail;
  errors.manager.output_message = jpegSilence;
  if (setjmp(errors.failed)) return false;
  jpeg_create_decompress(&decoder);
  progress.progress_monitor = jpegLimitScans;
  decoder.progress = &progress;
  jpeg_stdio_src(&decoder, file);
  jpeg_read_header(&decoder, TRUE);
  if (!acceptableSize(decoder.image_width, decoder.image_height)) return false;
  // Colour and grey come out as RGB; CMYK (as Adobe writes it, inverted)
  // is converted below.
  const bool cmyk = decoder.jpeg_color_space == JCS_CMYK || decoder.jpeg_color_space == JCS_YCCK;
  decoder.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGB;
  jpeg_start_decompress(&decoder);
  const int width = static_cast<int>(decoder.output_width);
  const int height = static_cast<int>(decoder.output_height);
  if (decoder.output_components != (cmyk ? 4 : 3)) return false;
  bool allocated = true;
  try {
    rgb.create(height, width, CV_8UC3);
    if (cmyk) line.resize(4 * static_cast<std::size_t>(width));
  } catch (...) {
    allocated = false;
  }
  if (!allocated) return false;
  while (decoder.output_scanline < decoder.output_height) {
    auto* out = rgb.ptr<unsigned char>(static_cast<int>(decoder.output_scanline));
    JSAMPROW row = cmyk ? line.data() : out;
    if (jpeg_read_scanlines(&decoder, &row, 1) != 1) return false;
    if (!cmyk) continue;
    // Red is what neither cyan nor black absorbs, and so on.
    const bool inverted = decoder.saw_Adobe_marker;
    const auto unabsorbed = [&](int at) { return inverted ? line[at] : 255 - line[at]; };
    for (int x = 0; x < width; ++x) {
      const int unblack = unabsorbed(4 * x + 3);
      for (int c = 0; c < 3; ++c) {
        out[3 * x + c] = static_cast<unsigned char>((unabsorbed(4 * x + c) * unblack + 127) / 255);
      }
    }
  }
  // Damaged data is reported as warnings, with the gaps painted grey.
  return errors.manager.num_warnings == 0;
}

std::optional<cv::Mat> decodeJpeg(std::FILE* file) {
  jpeg_decompress_struct decoder{};
  JpegErrors errors{};
  jpeg_progress_mgr progress{};
  cv::Mat rgb;
  std::vector<JSAMPLE> line;
  const bool decoded = decodeJpegInto(file, decoder, errors, progress, rgb, line);
  // Whatever follows the last row (trailing scans, junk) is not read.
  jpeg_destroy_decompress(&decoder);
  if (!decoded) return std::nullopt;
  return rgb;
}

// --- GIF

struct GifCloser {
  void operator()(GifFileType* gif) const { DGifCloseFile(gif, nullptr); }
};

// Reads the first frame onto the logical screen; the rest of the file is
// never read. Transparency is ignored: a transparent pixel shows its
// palette colour, and what the frame leaves uncovered the background colour.
std::optional<cv::Mat> decodeGif(int descriptor) {
  int error = 0;
  const std::unique_ptr<GifFileType, GifCloser> gif(DGifOpenFileHandle(descriptor, &error));
  if (!gif) return std::nullopt;  // giflib has closed the descriptor
  int screenWidth = gif->SWidth;
  int screenHeight = gif->SHeight;
  const bool hasScreen = screenWidth > 0 && screenHeight > 0;
  if (hasScreen && !acceptableSize(screenWidth, screenHeight)) return std::nullopt;
  for (;;) {
    GifRecordType record = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif.get(), &record) != GIF_OK) return std::nullopt;
    if (record == TERMINATE_RECORD_TYPE) return std::nullopt;
    if (record == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* block = nullptr;
      if (DGifGetExtension(gif.get(), &code, &block) != GIF_OK) return std::nullopt;
      while (block != nullptr) {
        if (DGifGetExtensionNext(gif.get(), &block) != GIF_OK) return std::nullopt;
      }
      continue;
    }
    if (record != IMAGE_DESC_RECORD_TYPE) return std::nullopt;
    if (DGifGetImageDesc(gif.get()) != GIF_OK) return std::nullopt;
    const GifImageDesc& frame = gif->Image;
    if (!acceptableSize(frame.Width, frame.Height)) return std::nullopt;
    // A screen of no size: the frame is the picture.
    if (!hasScreen) {
      screenWidth = frame.Left + frame.Width;
      screenHeight = frame.Top + frame.Height;
      if (!acceptableSize(screenWidth, screenHeight)) return std::nullopt;
    }
    const ColorMapObject* colours = frame.ColorMap != nullptr ? frame.ColorMap : gif->SColorMap;
    if (colours == nullptr || colours->ColorCount <= 0) return std::nullopt;
    const auto colourOf = [](const ColorMapObject& map, int index) {
      const GifColorType c = index < map.ColorCount ? map.Colors[index] : GifColorType{0, 0, 0};
      return cv::Vec3b(c.Red, c.Green, c.Blue);
    };
    cv::Mat rgb(screenHeight, screenWidth, CV_8UC3, cv::Scalar::all(0));
    if (gif->SColorMap != nullptr) rgb.setTo(cv::Scalar(colourOf(*gif->SColorMap, gif->SBackGroundColor)));
    std::vector<GifPixelType> line(static_cast<std::size_t>(frame.Width));
    // Interlaced rows come in four passes: every 8th from 0, every 8th from
    // 4, every 4th from 2, every 2nd from 1.
    constexpr std::array<int, 4> kStart{0, 4, 2, 1};
    constexpr std::array<int, 4> kStep{8, 8, 4, 2};
    const int passes = frame.Interlace ? 4 : 1;
    for (int pass = 0; pass < passes; ++pass) {
      const int start = frame.Interlace ? kStart[pass] : 0;
      const int step = frame.Interlace ? kStep[pass] : 1;
      for (int row = start; row < frame.Height; row += step) {
        if (DGifGetLine(gif.get(), line.data(), frame.Width) != GIF_OK) return std::nullopt;
        const int y = frame.Top + row;
        if (y >= screenHeight) continue;
        auto* out = rgb.ptr<cv::Vec3b>(y);
        for (int x = 0; x < frame.Width && frame.Left + x < screenWidth; ++x) out[frame.Left + x] = colourOf(*colours, line[x]);
      }
    }
    return rgb;
  }
}

// --- Leptonica, for the other formats

// Converts a Leptonica image of any depth to RGB, into `rgb` (its size).
bool copyPixInto(PIX* pix, cv::Mat& rgb) {
  // A 32-bit image is read as it is: the conversion would copy it whole.
  PIX* full = pixGetDepth(pix) == 32 ? pixClone(pix) : pixConvertTo32(pix);
  if (full == nullptr) return false;
  const int width = pixGetWidth(full);
  const int height = pixGetHeight(full);
  if (width != rgb.cols || height != rgb.rows) {
    pixDestroy(&full);
    return false;
  }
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
  return true;
}

// A JPEG 2000 image is decoded in bands of about this many pixels: the
// decoder then holds only a band's samples (and decodes only what reaches
// into it), 64 MB at the most, instead of the whole image's.
constexpr std::int64_t kJpeg2000BandPixels = 4'000'000;

std::optional<cv::Mat> decodeJpeg2000InBands(const std::string& path, int width, int height) {
  const int bandRows = static_cast<int>(std::clamp<std::int64_t>(kJpeg2000BandPixels / width, 1, height));
  cv::Mat rgb(height, width, CV_8UC3);
  for (int top = 0; top < height; top += bandRows) {
    const int rows = std::min(bandRows, height - top);
    BOX* box = boxCreate(0, top, width, rows);
    if (box == nullptr) return std::nullopt;
    PIX* pix = pixReadJp2k(path.c_str(), 1, box, 0, 0);
    boxDestroy(&box);
    if (pix == nullptr) return std::nullopt;
    cv::Mat band = rgb.rowRange(top, top + rows);
    const bool copied = copyPixInto(pix, band);
    pixDestroy(&pix);
    if (!copied) return std::nullopt;
  }
  return rgb;
}

// The fewest bytes the pixels of a PNM file take (P1-P7): one character a
// sample (and one between samples) for the plain formats, the samples
// themselves for the raw ones.
std::int64_t pnmPixelBytes(char kind, std::int64_t width, std::int64_t height, int bitsPerSample, int samples) {
  const std::int64_t sampleBytes = bitsPerSample > 8 ? 2 : 1;
  switch (kind) {
    case '1':
      return width * height;
    case '2':
    case '3':
      return 2 * width * height * (kind == '3' ? 3 : 1) - 1;
    case '4':
      return (width + 7) / 8 * height;
    case '5':
      return width * height * sampleBytes;
    case '6':
      return width * height * 3 * sampleBytes;
    case '7':
      return width * height * std::max(1, samples) * sampleBytes;
    default:
      return 0;
  }
}

// Whether every strip or tile of a TIFF's first image lies within the file.
bool tiffDataInFile(const std::string& path, std::int64_t fileSize) {
  TIFFSetErrorHandler(nullptr);
  TIFFSetWarningHandler(nullptr);
  TIFF* tiff = TIFFOpen(path.c_str(), "rm");
  if (tiff == nullptr) return false;
  const bool tiled = TIFFIsTiled(tiff) != 0;
  const std::uint32_t pieces = tiled ? TIFFNumberOfTiles(tiff) : TIFFNumberOfStrips(tiff);
  std::uint64_t* offsets = nullptr;
  std::uint64_t* counts = nullptr;
  bool inFile = pieces > 0 && TIFFGetField(tiff, tiled ? TIFFTAG_TILEOFFSETS : TIFFTAG_STRIPOFFSETS, &offsets) == 1 &&
                TIFFGetField(tiff, tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS, &counts) == 1 &&
                offsets != nullptr && counts != nullptr;
  const auto size = static_cast<std::uint64_t>(fileSize);
  for (std::uint32_t k = 0; inFile && k < pieces; ++k) {
    inFile = counts[k] > 0 && offsets[k] <= size && counts[k] <= size - offsets[k];
  }
  TIFFClose(tiff);
  return inFile;
}

std::int64_t littleEndian(const unsigned char* bytes, int count) {
  std::uint64_t value = 0;
  for (int i = count - 1; i >= 0; --i) value = (value << 8) | bytes[i];
  return static_cast<std::int64_t>(value);
}

// The size a BMP header declares: the old 12-byte header has 16-bit sizes,
// the later ones 32-bit, with a negative height for top-down rows.
bool acceptableBmpHeader(const unsigned char* head, std::size_t length) {
  if (length < 26) return false;
  const std::int64_t headerSize = littleEndian(head + 14, 4);
  if (headerSize == 12) return acceptableSize(littleEndian(head + 18, 2), littleEndian(head + 20, 2));
  const auto width = static_cast<std::int32_t>(littleEndian(head + 18, 4));
  const auto height = static_cast<std::int32_t>(littleEndian(head + 22, 4));
  return acceptableSize(width, std::abs(static_cast<std::int64_t>(height)));
}

std::optional<cv::Mat> decodeWithLeptonica(const std::string& path, std::int64_t fileSize, char pnmKind) {
  setMsgSeverity(L_SEVERITY_NONE);
  const QuietStandardError quiet;
  l_int32 format = 0;
  l_int32 width = 0;
  l_int32 height = 0;
  l_int32 bitsPerSample = 0;
  l_int32 samples = 0;
  if (pixReadHeader(path.c_str(), &format, &width, &height, &bitsPerSample, &samples, nullptr) != 0) {
    return std::nullopt;
  }
  if (!acceptableSize(width, height)) return std::nullopt;
  if (format == IFF_PNM && fileSize < pnmPixelBytes(pnmKind, width, height, bitsPerSample, samples)) {
    return std::nullopt;
  }
  if (L_FORMAT_IS_TIFF(format) && !tiffDataInFile(path, fileSize)) return std::nullopt;
  if (format == IFF_JP2) return decodeJpeg2000InBands(path, width, height);
  PIX* pix = pixRead(path.c_str());
  if (pix == nullptr) return std::nullopt;
  std::optional<cv::Mat> rgb;
  try {
    rgb.emplace(pixGetHeight(pix), pixGetWidth(pix), CV_8UC3);
    if (!copyPixInto(pix, *rgb)) rgb.reset();
  } catch (...) {
    rgb.reset();
  }
  pixDestroy(&pix);
  return rgb;
}

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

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
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) return std::nullopt;
    // The format is known by its first bytes, whatever the file's name.
    std::array<unsigned char, 26> head{};
    const std::size_t length = std::fread(head.data(), 1, head.size(), file.get());
    const auto startsWith = [&](std::string_view magic) {
      return length >= magic.size() && std::memcmp(head.data(), magic.data(), magic.size()) == 0;
    };
    if (length >= kPngSignatureSize && png_sig_cmp(head.data(), 0, kPngSignatureSize) == 0) {
      if (std::fseek(file.get(), kPngSignatureSize, SEEK_SET) != 0) return std::nullopt;
      return decodePng(file.get());
    }
    if (startsWith("\xff\xd8\xff")) {
      std::rewind(file.get());
      return decodeJpeg(file.get());
    }
    if (startsWith("GIF87a") || startsWith("GIF89a")) {
      // giflib reads from a descriptor of its own, which it closes.
      const int descriptor = ::dup(::fileno(file.get()));
      if (descriptor < 0 || ::lseek(descriptor, 0, SEEK_SET) != 0) {
        if (descriptor >= 0) ::close(descriptor);
        return std::nullopt;
      }
      return decodeGif(descriptor);
    }
    if (startsWith("BM") && !acceptableBmpHeader(head.data(), length)) return std::nullopt;
    file.reset();
    return decodeWithLeptonica(path, status.st_size, length >= 2 && head[0] == 'P' ? static_cast<char>(head[1]) : '\0');
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace grounding::linux_backend
