/*
 * Pins the exact text the JSON writer produces and the exact faults the validator reports. The
 * writer tests compare append_string and format_double with literal output. The validator tests
 * feed in whole documents and compare the message, including its line and column. Each table row
 * runs on its own with no shared state, so rows can be added in any order.
 */
#include "json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace apply_patch::json {
namespace {

std::string as_json(std::string_view s) {
  std::string out;
  append_string(out, s);
  return out;
}

TEST(JsonWriter, EscapesQuotesBackslashesAndControlCharactersOnly) {
  struct Case {
    std::string input;
    std::string written;
  };
  // The control-character row passes its length, 4, because the literal starts with a NUL byte and
  // would otherwise build an empty string.
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\dir\\file", R"("C:\\dir\\file")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\0\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")"},
      // "/", DEL and every non-ASCII character are written as they are.
      {"a/b\x7f", "\"a/b\x7f\""},
      {"caf\u00e9 \u2014 \U0001F600", "\"caf\u00e9 \u2014 \U0001F600\""},
      {"\u2028\u2029", "\"\u2028\u2029\""},
  };
  for (const Case& c : cases) EXPECT_EQ(as_json(c.input), c.written) << "input: " << c.input;
}

TEST(JsonWriter, WritesFloatsInShortestFormWithAFractionOrExponent) {
  struct Case {
    double value;
    std::string written;
  };
  // The rows sit on both sides of the switch to an exponent: 1e15 is written out and 1e16 is not,
  // 0.00001 is written out and 1e-7 is not. Negative zero keeps its sign.
  const Case cases[] = {
      {1.5, "1.5"},       {1.0, "1.0"},          {-0.0, "-0.0"},      {0.0, "0.0"},
      {100.0, "100.0"},   {1e15, "1000000000000000.0"},                {1e16, "1e16"},
      {1e20, "1e20"},     {1.25e20, "1.25e20"},  {0.001234, "0.001234"}, {1e-5, "0.00001"},
      {1e-7, "1e-7"},     {-2.5e-9, "-2.5e-9"},  {0.1, "0.1"},
      {18446744073709551616.0, "1.8446744073709552e19"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_double(c.value), c.written) << c.value;
}

TEST(JsonValidate, AcceptsDocumentsAndReportsTheFirstFault) {
  struct Case {
    std::string text;
    std::string fault;  // empty when valid
  };
  // The column is that of the byte that cannot be accepted: in "[1 2]" the 2 is byte 4. At the end
  // of input it is the length of the last line, hence column 0 after a final newline.
  const Case cases[] = {
      {R"({"a":[1,-2.5e3,true,false,null,"x\u00e9",{}],"b":{"c":[]}})", ""},
      {" [ ] \n", ""},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"[1]]", "trailing characters at line 1 column 4"},
      {"[\n\n", "EOF while parsing a list at line 3 column 0"},
  };
  for (const Case& c : cases) {
    const auto result = validate(c.text);
    if (c.fault.empty()) {
      EXPECT_TRUE(result.has_value()) << c.text << ": " << result.error();
    } else {
      // Must stop here on failure, since error() may not be called on a result that holds a value.
      ASSERT_FALSE(result.has_value()) << c.text;
      EXPECT_EQ(result.error(), c.fault) << c.text;
    }
  }
}

TEST(JsonValidate, NestsAtMost127LevelsInsteadOfRecursingWithoutBound) {
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(validate(nested(127)).has_value());
  const auto too_deep = validate(nested(128));
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error(), "recursion limit exceeded at line 1 column 128");
  // A very deep input fails at the same place, without exhausting the stack.
  std::string objects;
  // Each level adds the five bytes {"a":, so the 128th brace is at 127 * 5 + 1 = 636.
  for (int i = 0; i < 200'000; ++i) objects += "{\"a\":";
  const auto hostile = validate(objects);
  ASSERT_FALSE(hostile.has_value());
  EXPECT_EQ(hostile.error(), "recursion limit exceeded at line 1 column 636");  // the 128th "{"
  const auto hostile_arrays = validate(std::string(1'000'000, '['));
  ASSERT_FALSE(hostile_arrays.has_value());
  EXPECT_EQ(hostile_arrays.error(), "recursion limit exceeded at line 1 column 128");
}

}  // namespace
}  // namespace apply_patch::json
