#include "text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace apply_patch::text {
namespace {

TEST(WhiteSpace, TrimsExactlyTheUnicodeWhiteSpaceSet) {
  struct Case {
    std::string input;
    std::string trimmed;
    std::string start_trimmed;
    std::string end_trimmed;
  };
  const Case cases[] = {
      {"", "", "", ""},
      {"  a b  ", "a b", "a b  ", "  a b"},
      {"\t\r\n\v\fx\r", "x", "x\r", "\t\r\n\v\fx"},
      // U+00A0, U+2000, U+200A, U+3000, U+0085 are white space.
      {"\u00A0\u2000x\u200A\u3000\u0085", "x", "x\u200A\u3000\u0085", "\u00A0\u2000x"},
      // U+1680, U+2028, U+2029, U+202F, U+205F too.
      {"\u1680\u2028x\u2029\u202F\u205F", "x", "x\u2029\u202F\u205F", "\u1680\u2028x"},
      // Zero-width space and byte-order mark are not.
      {"\u200Bx\uFEFF", "\u200Bx\uFEFF", "\u200Bx\uFEFF", "\u200Bx\uFEFF"},
      // A multi-byte non-space character at the end is kept whole.
      {" \u00E9", "\u00E9", "\u00E9", " \u00E9"},
      {"   ", "", "", ""},
      // Invalid bytes are ordinary characters, never trimmed and never read past.
      {" \xC3", "\xC3", "\xC3", " \xC3"},
      {"\xA0 ", "\xA0", "\xA0 ", "\xA0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trim(c.input), c.trimmed) << "input: " << c.input;
    EXPECT_EQ(trim_start(c.input), c.start_trimmed) << "input: " << c.input;
    EXPECT_EQ(trim_end(c.input), c.end_trimmed) << "input: " << c.input;
  }
}

TEST(Utf8, AcceptsWellFormedAndRejectsMalformed) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"plain ascii text that is longer than eight bytes", true},
      {"\u00E9\u20AC\U0001F600", true},
      {"\xC3", false},              // truncated
      {"\xC0\xAF", false},          // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"abcdefgh\xFF", false},
      {"\x80", false},
  };
  for (const auto& [input, valid] : cases) EXPECT_EQ(is_valid_utf8(input), valid) << "input: " << input;
}

}  // namespace
}  // namespace apply_patch::text
