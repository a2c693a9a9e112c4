/*
 * Checks the arithmetic that turns normalised rectangles into pixel boxes, and the JSON text made
 * from a Result. Box conversion, number failures and string escaping run from tables whose case
 * name or text is printed on a mismatch. Two tests compare the encoded record with a literal, so
 * member order and spacing count. The round-trip tests instead cut one number out of the JSON,
 * parse it again and demand exactly the same value. sampleResult gives the encoding tests a filled
 * record to compare or to spoil.
 */
#include "record.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace grounding {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Rectangles have their origin at the bottom left and boxes at the top left, so the expected y
// comes from 1 - (y + height). In the flip case that is (1 - 0.75) * 200 = 50, and x is 0.25 * 400
// = 100.
TEST(ImageBox, ConvertsNormalisedRectanglesToPixelBoxes) {
  struct Case {
    const char* name;
    NormalizedRect rect;
    std::int64_t width, height;
    Box expected;
  };
  // Clamping moves a position without shrinking the size: a top edge at 1 - (0.95 + 0.1) = -0.05
  // of 500 pixels is -25, which becomes 0 while the height stays 50. A negative size is read as
  // the same span taken the other way: 0.6 with -0.2 covers 0.4 to 0.6, hence x 40 and width 20.
  const Case cases[] = {
      {"whole unit square", {0, 0, 1, 1}, 1440, 900, {0, 0, 1440, 900}},
      {"half rounds away from zero", {0.0005, 0, 0.5, 0.5}, 1000, 1000, {1, 500, 500, 500}},
      {"below half rounds down", {0.0004, 0, 0.5, 0.5}, 1000, 1000, {0, 500, 500, 500}},
      {"flips to top-left origin", {0.25, 0.5, 0.5, 0.25}, 400, 200, {100, 50, 200, 50}},
      {"top edge at the image top", {0, 0.9, 0.1, 0.1}, 500, 500, {0, 0, 50, 50}},
      {"top edge beyond the image: y clamped, height kept", {0, 0.95, 0.1, 0.1}, 500, 500, {0, 0, 50, 50}},
      {"left edge beyond the image: x clamped", {-0.1, 0, 0.2, 0.2}, 100, 100, {0, 80, 20, 20}},
      {"width never below 1", {0.5, 0.5, 0.0001, 0.0001}, 1000, 1000, {500, 500, 1, 1}},
      {"empty rectangle", {0.5, 0.5, 0, 0}, 1000, 1000, {500, 500, 1, 1}},
      // x and width round on their own: 1.5 + 1.5 gives 2 + 2, not round(3.0).
      {"independent rounding", {0.0015, 0, 0.0015, 1}, 1000, 10, {2, 0, 2, 10}},
      {"y half rounds up", {0, 0.25, 1, 0.5}, 10, 2, {0, 1, 10, 1}},
      {"right edge not clamped", {0.9, 0, 0.5, 1}, 100, 100, {90, 0, 50, 100}},
      {"negative size taken non-negative", {0.6, 0.6, -0.2, -0.2}, 100, 100, {40, 40, 20, 20}},
      // Bad input: never a box with negative position or empty size.
      {"not-a-number origin", {kNaN, kNaN, 0.5, 0.5}, 100, 100, {0, 0, 50, 50}},
      {"not-a-number size", {0.1, 0.1, kNaN, kNaN}, 100, 100, {10, 0, 1, 1}},
      {"infinite size held at the limit", {0, 0, kInf, kInf}, 100, 100, {0, 0, kCoordinateLimit, kCoordinateLimit}},
      {"infinite origin", {kInf, -kInf, 0.5, 0.5}, 100, 100, {kCoordinateLimit, kCoordinateLimit, 50, 50}},
      {"huge image", {0.5, 0, 0.5, 1}, std::numeric_limits<std::int64_t>::max(), 10,
       {kCoordinateLimit, 0, kCoordinateLimit, 10}},
      {"negative image size", {0.5, 0.5, 0.5, 0.5}, -100, -100, {0, 0, 1, 1}},
      {"zero image size", {0.5, 0.5, 0.5, 0.5}, 0, 0, {0, 0, 1, 1}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(imageBox(c.rect, c.width, c.height), c.expected) << c.name;
  }
}

TEST(PixelArithmetic, TruncatesFractionsAndSaturatesProducts) {
  // The product must come out as 940 before the fraction is dropped; a result a hair lower would
  // truncate to 939.
  EXPECT_EQ(truncatedFraction(0.94, 1000), 940);
  EXPECT_EQ(truncatedFraction(0.94, 1001), 940);  // 940.94
  EXPECT_EQ(truncatedFraction(0.6, 66), 39);      // 39.6
  // The product is -2.8, so rounding down would give -3 instead.
  EXPECT_EQ(truncatedFraction(0.2, -14), -2);     // toward zero
  // The largest 64-bit integer has no exact double, so the expected value is worked out in double
  // too. 0.55 of it still fits the integer type.
  EXPECT_EQ(truncatedFraction(0.55, std::numeric_limits<std::int64_t>::max()),
            static_cast<std::int64_t>(0.55 * 9223372036854775807.0));
  EXPECT_EQ(truncatedFraction(kNaN, 10), 0);
  EXPECT_EQ(saturatingProduct(1000, 800), 800000);
  // 2^40 * 2^40 is 2^80, far beyond 64 bits; the result stops at the limit that matches the
  // product's sign.
  EXPECT_EQ(saturatingProduct(std::int64_t{1} << 40, std::int64_t{1} << 40), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(saturatingProduct(-(std::int64_t{1} << 40), std::int64_t{1} << 40), std::numeric_limits<std::int64_t>::min());
}

Result sampleResult() {
  Result result;
  result.imagePath = "shots/a.png";
  result.width = 1440;
  result.height = 900;
  // The durations and the confidences below are exact binary fractions, so their expected JSON
  // text is short and beyond doubt.
  result.durationMs = 12.5;
  result.globalDurationMs = 10.25;
  result.cropDurationMs = 0.125;
  result.cropRequestCount = 1;
  result.text = {{"Sign in", {10, 20, 30, 40}, 0.5f}, {"OK", {1, 2, 3, 4}, 1.0f}};
  result.rectangles = {{5, 6, 70, 80}};
  result.appearances = {{{5, 6, 70, 80}, true}};
  result.contours = {{7, 8, 18, 20}, {9, 10, 20, 18}};
  // Differs on purpose from the two contours listed, so an encoder that wrote the list's length
  // would fail the comparison.
  result.contourCount = 9;
  return result;
}

TEST(EncodeResult, WritesEveryMemberInOrderCompactly) {
  EXPECT_EQ(encodeResult(sampleResult()),
            R"({"imagePath":"shots/a.png","recognitionMode":"hybrid","width":1440,"height":900,)"
            R"("durationMs":12.5,"globalDurationMs":10.25,"cropDurationMs":0.125,"cropRequestCount":1,)"
            R"("text":[{"text":"Sign in","box":{"x":10,"y":20,"width":30,"height":40},"confidence":0.5},)"
            R"({"text":"OK","box":{"x":1,"y":2,"width":3,"height":4},"confidence":1}],)"
            R"("rectangles":[{"x":5,"y":6,"width":70,"height":80}],)"
            R"("appearances":[{"box":{"x":5,"y":6,"width":70,"height":80},"flatFill":true}],)"
            R"("contours":[{"x":7,"y":8,"width":18,"height":20},{"x":9,"y":10,"width":20,"height":18}],)"
            R"("contourCount":9})");
}

// Readers can rely on the members being present: a Result with only its path set still yields
// empty arrays and zeros.
TEST(EncodeResult, WritesEmptyListsAndZeroCountsRatherThanLeavingMembersOut) {
  Result result;
  result.imagePath = "x.png";
  EXPECT_EQ(encodeResult(result),
            R"({"imagePath":"x.png","recognitionMode":"hybrid","width":0,"height":0,"durationMs":0,)"
            R"("globalDurationMs":0,"cropDurationMs":0,"cropRequestCount":0,"text":[],"rectangles":[],)"
            R"("appearances":[],"contours":[],"contourCount":0})");
}

// JSON has no form for NaN or infinity, so a single such number makes the whole encoding return
// nothing, even when it sits inside a list entry.
TEST(EncodeResult, FailsOnNumbersJsonCannotHold) {
  struct Case {
    const char* name;
    void (*spoil)(Result&);
  };
  const Case cases[] = {
      {"duration not a number", [](Result& r) { r.durationMs = kNaN; }},
      {"global duration infinite", [](Result& r) { r.globalDurationMs = kInf; }},
      {"crop duration negative infinite", [](Result& r) { r.cropDurationMs = -kInf; }},
      {"confidence not a number", [](Result& r) { r.text[1].confidence = std::numeric_limits<float>::quiet_NaN(); }},
      {"confidence infinite", [](Result& r) { r.text[0].confidence = std::numeric_limits<float>::infinity(); }},
  };
  for (const Case& c : cases) {
    // A fresh sample for each case keeps one spoiled member from hiding whether the next is
    // caught.
    Result result = sampleResult();
    c.spoil(result);
    EXPECT_EQ(encodeResult(result), std::nullopt) << c.name;
  }
}

TEST(EncodeResult, EscapesStringsAsJson) {
  struct Case {
    // A std::string rather than a char pointer, because one case holds a zero byte in the middle.
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a\\b", R"("a\\b")"},
      {"a/b", R"("a/b")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("nul\0end", 7), R"("nul\u0000end")"},
      {"\x01\x1f\x7f", "\"\\u0001\\u001f\x7f\""},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      // Bytes that are not UTF-8 would make the whole record unreadable.
      {"a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},
      {"cut \xC3", "\"cut \xEF\xBF\xBD\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // an encoded surrogate
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                  // an overlong slash
  };
  for (const Case& c : cases) {
    std::string out;
    appendJsonString(out, c.text);
    EXPECT_EQ(out, c.expected) << "text: " << c.text;
  }
  // The same escaping must also be reached through encodeResult, for the path and for a recognised
  // text.
  Result result;
  result.imagePath = "dir \"q\"/\xC3\xA9.png";
  result.text = {{"tab\there", {0, 0, 1, 1}, 0}};
  const std::string json = encodeResult(result).value();
  EXPECT_NE(json.find(R"("imagePath":"dir \"q\"/)" "\xC3\xA9" R"(.png")"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("text":"tab\there")"), std::string::npos) << json;
}

// A whole JSON number as a double; nothing when characters are left over.
std::optional<double> readDouble(const std::string& text) {
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  // The empty check is needed: with no text, strtod leaves end at the start, which is also the
  // start plus a size of 0, and the value 0 would be accepted.
  if (text.empty() || end != text.c_str() + text.size()) return std::nullopt;
  return value;
}

// The number written for a confidence, read back the way a JSON reader does:
// into a double first, then narrowed to a float.
float confidenceReadBack(float confidence) {
  Result result;
  result.text = {{"t", {0, 0, 1, 1}, confidence}};
  const std::string json = encodeResult(result).value();
  const std::string key = "\"confidence\":";
  const std::size_t start = json.find(key) + key.size();
  // Confidence is the last member of its text object, so the closing brace ends the number.
  const std::size_t end = json.find('}', start);
  const std::optional<double> value = readDouble(json.substr(start, end - start));
  // EXPECT rather than ASSERT, since ASSERT returns without a value and cannot be used in a
  // function that returns a float.
  EXPECT_TRUE(value.has_value()) << json;
  return static_cast<float>(value.value_or(0));
}

TEST(EncodeResult, ConfidenceReadsBackToTheSameFloat) {
  for (float f : {0.0f, 1.0f, 0.5f, 0.1f, 0.9f, 1.0f / 3.0f, 0.91750747f, 1e-10f,
                  std::numeric_limits<float>::denorm_min(), std::nextafter(1.0f, 0.0f)}) {
    EXPECT_EQ(confidenceReadBack(f), f) << f;
  }
  // The one float in [0, 1] whose shortest form, read into a double and then
  // narrowed, lands on its neighbour.
  {
    // Given as bits, so the test's own input goes through no decimal conversion.
    const std::uint32_t bits = 363742205;
    float f = 0;
    std::memcpy(&f, &bits, sizeof f);
    EXPECT_EQ(confidenceReadBack(f), f);
  }
  // A spread of floats between 0 and 1, every exponent and many mantissas.
  for (std::uint32_t bits = 0; bits <= 0x3f800000u; bits += 65537) {
    // The step is 2^16 + 1, so the low half of the bits changes along with the high half; a step
    // of 2^16 would leave the low 16 bits at zero. Up to 0x3f800000, which is 1.0f, this gives
    // about 16,000 floats, some 128 for each exponent.
    float f = 0;
    std::memcpy(&f, &bits, sizeof f);
    // ASSERT ends the test at the first mismatch instead of reporting possibly thousands.
    ASSERT_EQ(confidenceReadBack(f), f) << "bits " << bits;
  }
}

// The values include a large and a small power of ten and 5e-324, the smallest positive double,
// where a fixed number of decimals would lose digits or give 0.
TEST(EncodeResult, DurationsReadBackToTheSameDouble) {
  for (double d : {0.0, 0.1, 1.0 / 3.0, 862.783801, 1e21, 1e-7, 5e-324}) {
    Result result;
    result.durationMs = d;
    const std::string json = encodeResult(result).value();
    const std::string key = "\"durationMs\":";
    const std::size_t start = json.find(key) + key.size();
    // Another member follows this one, so the number ends at a comma, not at a brace.
    const std::size_t end = json.find(',', start);
    EXPECT_EQ(readDouble(json.substr(start, end - start)), d) << json;
  }
}

}  // namespace
}  // namespace grounding
