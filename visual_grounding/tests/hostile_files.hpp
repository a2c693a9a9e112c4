// Test support: small files that are costly or hostile to decode, written
// byte by byte: a PNG chunk that declares gigabytes, a one-colour GIF of any
// declared size in a few hundred kilobytes, a progressive JPEG of any number
// of scans.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

namespace grounding::test_support {

inline void appendBigEndian32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xff);
}

inline void appendLittleEndian16(std::string& out, unsigned value) {
  out += static_cast<char>(value & 0xff);
  out += static_cast<char>((value >> 8) & 0xff);
}

inline std::uint32_t pngCrc(const std::string& bytes) {
  std::uint32_t crc = 0xffffffffu;
  for (unsigned char byte : bytes) {
    crc ^= byte;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return crc ^ 0xffffffffu;
}

// A 64 x 64 RGB PNG header followed by a chunk of `type` that declares
// 2 GiB - 1 bytes, of which 10,000 are present.
inline std::string pngChunkBomb(const std::string& type) {
  std::string header;
  appendBigEndian32(header, 64);
  appendBigEndian32(header, 64);
  header += std::string("\x08\x02\x00\x00\x00", 5);
  std::string png = "\x89PNG\r\n\x1a\n";
  appendBigEndian32(png, 13);
  png += "IHDR" + header;
  appendBigEndian32(png, pngCrc("IHDR" + header));
  appendBigEndian32(png, 0x7fffffffu);
  png += type + std::string(10000, '\0');
  return png;
}

// Least-significant-bit-first codes, as GIF packs them.
class CodeWriter {
 public:
  void put(unsigned code, int width) {
    value_ |= static_cast<std::uint64_t>(code) << count_;
    count_ += width;
    while (count_ >= 8) {
      bytes_ += static_cast<char>(value_ & 0xff);
      value_ >>= 8;
      count_ -= 8;
    }
  }
  std::string finish() {
    if (count_ > 0) bytes_ += static_cast<char>(value_ & 0xff);
    return bytes_;
  }

 private:
  std::string bytes_;
  std::uint64_t value_ = 0;
  int count_ = 0;
};

// The LZW data of `pixels` pixels of palette index `index` (minimum code
// size 2), as an encoder that clears a full table writes it: each code
// stands for one pixel more than the one before, so 400 megapixels take
// about 270 KB.
inline std::string oneColourLzw(std::uint64_t pixels, unsigned index) {
  constexpr unsigned kClear = 4;
  constexpr unsigned kEnd = 5;
  CodeWriter codes;
  int width = 3;
  unsigned limit = 8;
  unsigned running = kEnd + 1;
  std::uint64_t longest = 1;
  codes.put(kClear, width);
  for (std::uint64_t left = pixels; left > 0;) {
    const std::uint64_t take = std::min(longest, left);
    codes.put(take == 1 ? index : static_cast<unsigned>(kEnd + take - 1), width);
    if (running >= limit && width < 12) {
      ++width;
      limit <<= 1;
    }
    left -= take;
    if (left == 0) break;
    if (running >= 4095) {
      codes.put(kClear, width);
      width = 3;
      limit = 8;
      running = kEnd + 1;
      longest = 1;
    } else {
      ++running;
      ++longest;
    }
  }
  codes.put(kEnd, width);
  const std::string data = codes.finish();
  std::string blocks = "\x02";  // minimum code size
  for (std::size_t at = 0; at < data.size(); at += 255) {
    const std::string piece = data.substr(at, 255);
    blocks += static_cast<char>(piece.size());
    blocks += piece;
  }
  return blocks + '\0';
}

// A GIF of one frame covering its screen, all of palette index 1 (black;
// 0 is white, 2 red, 3 blue).
inline std::string oneColourGif(unsigned width, unsigned height) {
  std::string gif = "GIF89a";
  appendLittleEndian16(gif, width);
  appendLittleEndian16(gif, height);
  gif += std::string("\x81\x00\x00", 3);  // global palette of 4 colours
  gif += std::string("\xff\xff\xff\x00\x00\x00\xc8\x28\x28\x28\x28\xc8", 12);
  gif += '\x2c';
  appendLittleEndian16(gif, 0);
  appendLittleEndian16(gif, 0);
  appendLittleEndian16(gif, width);
  appendLittleEndian16(gif, height);
  gif += '\0';
  gif += oneColourLzw(static_cast<std::uint64_t>(width) * height, 1);
  return gif + ';';
}

// Most-significant-bit-first codes with a zero byte after every 0xff, as
// JPEG entropy-coded data is written.
class JpegBitWriter {
 public:
  void put(unsigned code, int width) {
    for (int shift = width - 1; shift >= 0; --shift) {
      value_ = (value_ << 1) | ((code >> shift) & 1u);
      if (++count_ == 8) flushByte();
    }
  }
  std::string finish() {
    while (count_ != 0) put(1, 1);  // pad with one bits
    return bytes_;
  }

 private:
  void flushByte() {
    bytes_ += static_cast<char>(value_);
    if (value_ == 0xff) bytes_ += '\0';
    value_ = 0;
    count_ = 0;
  }
  std::string bytes_;
  unsigned value_ = 0;
  int count_ = 0;
};

inline std::string jpegSegment(unsigned char marker, const std::string& payload) {
  std::string out = {'\xff', static_cast<char>(marker)};
  out += static_cast<char>(((payload.size() + 2) >> 8) & 0xff);
  out += static_cast<char>((payload.size() + 2) & 0xff);
  return out + payload;
}

// A flat mid-grey progressive colour JPEG: one DC scan, then `acScans`
// scans that each hold one end-of-band run over a whole component.
inline std::string progressiveJpeg(unsigned width, unsigned height, int acScans) {
  const unsigned blocks = ((width + 7) / 8) * ((height + 7) / 8);
  std::string jpeg = "\xff\xd8";
  jpeg += jpegSegment(0xdb, std::string(1, '\0') + std::string(64, '\x01'));
  std::string frame = "\x08";
  frame += static_cast<char>(height >> 8);
  frame += static_cast<char>(height & 0xff);
  frame += static_cast<char>(width >> 8);
  frame += static_cast<char>(width & 0xff);
  frame += std::string("\x03\x01\x11\x00\x02\x11\x00\x03\x11\x00", 10);
  jpeg += jpegSegment(0xc2, frame);
  // DC: one code (0) for difference category 0. AC: end-of-band runs
  // EOB0..EOB14, code r of four bits for a run of 2^r plus r more bits.
  std::string tables = std::string(1, '\x00') + '\x01' + std::string(15, '\0') + '\0';
  tables += std::string(1, '\x10') + std::string(3, '\0') + '\x0f' + std::string(12, '\0');
  for (int r = 0; r < 15; ++r) tables += static_cast<char>(16 * r);
  jpeg += jpegSegment(0xc4, tables);
  jpeg += jpegSegment(0xda, std::string("\x03\x01\x00\x02\x00\x03\x00\x00\x00\x00", 10));
  JpegBitWriter dc;
  for (unsigned i = 0; i < 3 * blocks; ++i) dc.put(0, 1);
  jpeg += dc.finish();
  JpegBitWriter ac;
  for (unsigned left = blocks; left > 0;) {
    const unsigned run = std::min(left, 32767u);
    int r = 0;
    while ((run >> (r + 1)) != 0) ++r;
    ac.put(static_cast<unsigned>(r), 4);
    ac.put(run - (1u << r), r);
    left -= run;
  }
  const std::string band = ac.finish();
  for (int scan = 0; scan < acScans; ++scan) {
    const char component = static_cast<char>(1 + scan % 3);
    jpeg += jpegSegment(0xda, std::string{'\x01', component, '\x00', '\x01', '\x3f', '\x00'});
    jpeg += band;
  }
  return jpeg + "\xff\xd9";
}

inline void appendLittleEndian32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

// An uncompressed 8-bit RGB TIFF, little-endian, its directory right after
// the header and its strips of `stripRows` rows after that (the order in
// which a cut file still has a directory); sample (x, y, channel) is
// (7 * (3x + channel) + y) mod 256.
inline std::string uncompressedTiff(unsigned width, unsigned height, unsigned stripRows = 16) {
  const unsigned strips = (height + stripRows - 1) / stripRows;
  constexpr unsigned kEntries = 11;
  const unsigned bitsAt = 8 + 2 + 12 * kEntries + 4;
  const unsigned offsetsAt = bitsAt + 6;
  const unsigned countsAt = offsetsAt + 4 * strips;
  const unsigned dataAt = countsAt + 4 * strips;
  std::string tiff = std::string("II*\0", 4);
  appendLittleEndian32(tiff, 8);
  appendLittleEndian16(tiff, kEntries);
  const auto entry = [&](unsigned tag, unsigned type, std::uint32_t count, std::uint32_t value) {
    appendLittleEndian16(tiff, tag);
    appendLittleEndian16(tiff, type);
    appendLittleEndian32(tiff, count);
    appendLittleEndian32(tiff, value);  // a lone short sits in the lower half
  };
  constexpr unsigned kShort = 3;
  constexpr unsigned kLong = 4;
  entry(256, kLong, 1, width);
  entry(257, kLong, 1, height);
  entry(258, kShort, 3, bitsAt);     // bits per sample: 8, 8, 8
  entry(259, kShort, 1, 1);          // no compression
  entry(262, kShort, 1, 2);          // RGB
  entry(273, kLong, strips, offsetsAt);
  entry(277, kShort, 1, 3);          // samples per pixel
  entry(278, kLong, 1, stripRows);
  entry(279, kLong, strips, countsAt);
  entry(284, kShort, 1, 1);          // samples interleaved
  entry(339, kShort, 1, 1);          // unsigned integers
  appendLittleEndian32(tiff, 0);     // no further directory
  for (int i = 0; i < 3; ++i) appendLittleEndian16(tiff, 8);
  for (unsigned k = 0; k < strips; ++k) appendLittleEndian32(tiff, dataAt + k * stripRows * width * 3);
  for (unsigned k = 0; k < strips; ++k) {
    appendLittleEndian32(tiff, std::min(stripRows, height - k * stripRows) * width * 3);
  }
  for (unsigned y = 0; y < height; ++y) {
    for (unsigned i = 0; i < 3 * width; ++i) tiff += static_cast<char>((7 * i + y) & 0xff);
  }
  return tiff;
}

}  // namespace grounding::test_support
