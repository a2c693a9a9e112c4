/*
 * Turns a finished result into one line of JSON, and supplies the arithmetic that keeps
 * coordinates and sizes inside integer range. encodeResult walks the result in a fixed key order
 * and feeds a small writer, which places the commas and escapes the strings. A number that JSON
 * cannot express does not stop the walk; it marks the writer as failed, and encodeResult then
 * returns nothing instead of the text. The numeric helpers clamp or saturate on overflow, so their
 * callers get a usable value and no error to handle.
 */
#include "record.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <utf8proc.h>

namespace grounding {
namespace {

// round() with halves away from zero, then held within the coordinate limit;
// not-a-number counts as 0.
std::int64_t roundedCoordinate(double value) {
  if (std::isnan(value)) {
    return 0;
  }
  const double rounded = std::round(value);
  const auto limit = static_cast<double>(kCoordinateLimit);
  // Both limits are tested before the cast, because converting a double outside the integer's
  // range is undefined behaviour. Infinities end here too.
  if (rounded >= limit) {
    return kCoordinateLimit;
  }
  if (rounded <= -limit) {
    return -kCoordinateLimit;
  }
  return static_cast<std::int64_t>(rounded);
}

}  // namespace

// Converts a rectangle in fractions of the image, with y measured upwards from the bottom, to
// pixels with y measured downwards from the top. On a 200 × 100 image, x 0.25, y 0.5, width 0.5,
// height 0.25 has its top at 0.75, which gives x 50, y 25, width 100, height 25. Moving a negative
// origin to 0 leaves the size alone, and nothing holds the right or bottom edge inside the image.
Box imageBox(const NormalizedRect& rect, std::int64_t imageWidth, std::int64_t imageHeight) {
  double minX = rect.x;
  double minY = rect.y;
  double w = rect.width;
  double h = rect.height;
  // A negative extent is turned round so the origin is the lower edge: x 0.5 with width -0.2
  // becomes x 0.3 with width 0.2.
  if (w < 0) {
    minX += w;
    w = -w;
  }
  if (h < 0) {
    minY += h;
    h = -h;
  }
  const double maxY = minY + h;
  const auto W = static_cast<double>(imageWidth);
  const auto H = static_cast<double>(imageHeight);

  Box box;
  box.x = roundedCoordinate(minX * W);
  if (box.x < 0) {
    box.x = 0;
  }
  box.y = roundedCoordinate((1.0 - maxY) * H);
  if (box.y < 0) {
    box.y = 0;
  }
  box.width = roundedCoordinate(w * W);
  // Even an empty rectangle keeps one pixel each way.
  if (box.width <= 1) {
    box.width = 1;
  }
  box.height = roundedCoordinate(h * H);
  if (box.height <= 1) {
    box.height = 1;
  }
  return box;
}

// Rounds towards zero: 0.2 of 64 is 12.8 and gives 12.
std::int64_t truncatedFraction(double fraction, std::int64_t value) {
  const double product = std::trunc(fraction * static_cast<double>(value));
  // 2^63 is exactly representable; anything at or beyond it does not fit.
  constexpr double kUpper = 9223372036854775808.0;
  if (std::isnan(product)) {
    return 0;
  }
  if (product >= kUpper) {
    return std::numeric_limits<std::int64_t>::max();
  }
  // Strictly less, unlike the upper test, because -2^63 itself fits.
  if (product < -kUpper) {
    return std::numeric_limits<std::int64_t>::min();
  }
  return static_cast<std::int64_t>(product);
}

std::int64_t saturatingProduct(std::int64_t a, std::int64_t b) {
  std::int64_t product = 0;
  if (!__builtin_mul_overflow(a, b, &product)) {
    return product;
  }
  // An overflowing product has no zero factor, so comparing the signs is enough to tell which end
  // it ran past.
  return (a < 0) == (b < 0) ? std::numeric_limits<std::int64_t>::max()
                            : std::numeric_limits<std::int64_t>::min();
}

void appendJsonString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  const auto size = static_cast<utf8proc_ssize_t>(text.size());
  utf8proc_ssize_t at = 0;
  while (at < size) {
    const unsigned char byte = bytes[at];
    if (byte < 0x80) {
      switch (byte) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (byte < 0x20) {
            out += "\\u00";
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0f];
          } else {
            out += static_cast<char>(byte);
          }
      }
      ++at;
      continue;
    }
    utf8proc_int32_t codepoint = 0;
    const utf8proc_ssize_t length = utf8proc_iterate(bytes + at, size - at, &codepoint);
    if (length > 0) {
      // The sequence's own bytes are copied, so valid text passes through without normalisation.
      out.append(text.substr(static_cast<std::size_t>(at), static_cast<std::size_t>(length)));
      at += length;
    } else {
      out += "\xEF\xBF\xBD";  // U+FFFD for a byte that starts no valid sequence
      // Moves on by one byte only, so valid text after a bad byte is kept. A three-byte sequence
      // cut after two bytes gives two replacement characters.
      ++at;
    }
  }
  out += '"';
}

namespace {

// Tracks commas with two flags and no stack: once a nested container closes, its parent holds at
// least one element, so first_ is simply false again. The caller must balance begin and end, and
// give each key exactly one value.
class JsonWriter {
 public:
  std::string& text() { return out_; }
  bool ok() const { return ok_; }

  void key(std::string_view name) {
    separate();
    appendJsonString(out_, name);
    out_ += ':';
    afterKey_ = true;
  }
  void beginObject() { separate(); out_ += '{'; first_ = true; }
  void endObject() { out_ += '}'; first_ = false; }
  void beginArray() { separate(); out_ += '['; first_ = true; }
  void endArray() { out_ += ']'; first_ = false; }

  void string(std::string_view value) {
    separate();
    appendJsonString(out_, value);
  }
  void boolean(bool value) {
    separate();
    out_ += value ? "true" : "false";
  }
  void integer(std::int64_t value) {
    separate();
    appendChars(value);
  }
  void number(double value) {
    separate();
    if (!std::isfinite(value)) {
      // Nothing is written for the value, which leaves its key bare, so the text is unusable once
      // ok() is false.
      ok_ = false;
      return;
    }
    appendChars(value);
  }
  // Shortest form that reads back to the same float; if a reader that parses
  // into a double first would round that form to a different float, the
  // float's exact double value is written instead.
  void number(float value) {
    separate();
    if (!std::isfinite(value)) {
      ok_ = false;
      return;
    }
    char buffer[64];
    // One byte is held back for the terminator that strtod needs.
    const auto written = std::to_chars(buffer, buffer + sizeof buffer - 1, value);
    *written.ptr = '\0';
    // strtod rather than from_chars, which not every C++ library offers for
    // floating point yet (libc++ before 20). Both round correctly; strtod
    // reads the C locale's decimal point, and the tool never changes locale.
    const double readBack = std::strtod(buffer, nullptr);
    if (static_cast<float>(readBack) == value) {
      out_.append(buffer, written.ptr);
    } else {
      appendChars(static_cast<double>(value));
    }
  }

 private:
  template <typename T>
  void appendChars(T value) {
    char buffer[64];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
    out_.append(buffer, written.ptr);
  }
  // Runs before each key and value. A value just after its key takes no comma; in {"a":[],"b":1}
  // the comma before "b" appears because endArray cleared first_.
  void separate() {
    if (afterKey_) {
      afterKey_ = false;
      return;
    }
    if (!first_) {
      out_ += ',';
    }
    first_ = false;
  }

  std::string out_;
  bool first_ = true;
  bool afterKey_ = false;
  // Once false it stays false.
  bool ok_ = true;
};

void writeBox(JsonWriter& json, const Box& box) {
  json.beginObject();
  json.key("x");
  json.integer(box.x);
  json.key("y");
  json.integer(box.y);
  json.key("width");
  json.integer(box.width);
  json.key("height");
  json.integer(box.height);
  json.endObject();
}

void writeBoxes(JsonWriter& json, const std::vector<Box>& boxes) {
  json.beginArray();
  for (const Box& box : boxes) {
    writeBox(json, box);
  }
  json.endArray();
}

}  // namespace

std::optional<std::string> encodeResult(const Result& result) {
  JsonWriter json;
  json.beginObject();
  json.key("imagePath");
  json.string(result.imagePath);
  json.key("recognitionMode");
  json.string(result.recognitionMode);
  json.key("width");
  json.integer(result.width);
  json.key("height");
  json.integer(result.height);
  json.key("durationMs");
  json.number(result.durationMs);
  json.key("globalDurationMs");
  json.number(result.globalDurationMs);
  json.key("cropDurationMs");
  json.number(result.cropDurationMs);
  json.key("cropRequestCount");
  json.integer(result.cropRequestCount);

  json.key("text");
  json.beginArray();
  for (const TextObservation& line : result.text) {
    json.beginObject();
    json.key("text");
    json.string(line.text);
    json.key("box");
    writeBox(json, line.box);
    json.key("confidence");
    json.number(line.confidence);
    json.endObject();
  }
  json.endArray();

  json.key("rectangles");
  writeBoxes(json, result.rectangles);

  json.key("appearances");
  json.beginArray();
  for (const RegionAppearance& appearance : result.appearances) {
    json.beginObject();
    json.key("box");
    writeBox(json, appearance.box);
    json.key("flatFill");
    json.boolean(appearance.flatFill);
    json.endObject();
  }
  json.endArray();

  json.key("contours");
  writeBoxes(json, result.contours);
  json.key("contourCount");
  // Written from its own field, not from the length of the contours list.
  json.integer(result.contourCount);
  json.endObject();

  if (!json.ok()) {
    return std::nullopt;
  }
  // text() returns a reference to a member, so without the move the whole record would be copied.
  return std::move(json.text());
}

}  // namespace grounding
