// Writes PNG files of any layout with libpng, for the backend's tests.
#pragma once

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <vector>

namespace grounding {

struct PngLayout {
  const char* name;
  int colorType;
  int bitDepth;
  bool interlaced = false;
};

// Writes `path` row by row (fillRow appends one row's bytes, in the
// layout's own packing), with the palette when one is given, and whatever
// more chunks moreChunks sets before the image data. False on any failure.
inline bool writePngFile(const std::filesystem::path& path, int width, int height, const PngLayout& layout,
                         const std::function<void(int y, std::vector<unsigned char>& row)>& fillRow,
                         const std::vector<png_color>& palette = {},
                         const std::function<void(png_structp, png_infop)>& moreChunks = {}) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
    return false;
  }
  png_init_io(png, file);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), layout.bitDepth,
               layout.colorType, layout.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!palette.empty()) png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
  if (moreChunks) moreChunks(png, info);
  png_write_info(png, info);
  const int passes = png_set_interlace_handling(png);
  for (int pass = 0; pass < passes; ++pass) {
    for (int y = 0; y < height; ++y) {
      std::vector<unsigned char> row;
      fillRow(y, row);
      png_write_row(png, row.data());
    }
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return std::fclose(file) == 0;
}

}  // namespace grounding
