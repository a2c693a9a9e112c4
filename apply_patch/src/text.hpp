// Text helpers shared by the parser and the matcher: the Unicode White_Space
// set, trimming by it, and UTF-8 validation.
//
// White space here is exactly Unicode's White_Space property: U+0009..U+000D,
// U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F and U+3000. Nothing else (not U+FEFF, not U+200B) counts.
//
// The functions take UTF-8 text and return views into it. They never fail:
// bytes that do not form a valid UTF-8 sequence are treated as ordinary,
// non-space characters.
#pragma once

#include <string>
#include <string_view>

namespace apply_patch::text {

// True when the code point is in the White_Space set above.
constexpr bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Removes white space at the start.
std::string_view trim_start(std::string_view s);
// Removes white space at the end.
std::string_view trim_end(std::string_view s);
// Removes white space at both ends.
std::string_view trim(std::string_view s);

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view s);

// The bytes as text: every maximal byte sequence that does not form (or
// begin) a well-formed UTF-8 character becomes one U+FFFD; valid text comes
// back unchanged. Used to show file-system paths, which may hold any bytes.
std::string to_utf8_lossy(std::string_view s);

}  // namespace apply_patch::text
