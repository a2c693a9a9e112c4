/*
 * Checks JSON held in memory by recursive descent, names single values for type errors, and writes
 * strings and doubles as JSON text. The Reader's methods share a position plus the number and
 * start of the current line; white space is passed in peek, which is where the line count moves
 * on. Strings take two passes: skip_string checks the escapes and finds the closing quote, then
 * decode_string turns the checked bytes into text without testing them again. Failures come back
 * as a description ending in a line and column, and the position is not rewound after one.
 */
#include "json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "memory.hpp"

namespace apply_patch::json {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// The largest 64-bit value has 20 digits, so the buffer always suffices and the result needs no
// error test.
void append_number(std::string& out, std::uint64_t value) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

// The UTF-8 bytes of cp, written into buffer.
std::string_view encode_utf8(char32_t cp, char (&buffer)[4]) {
  if (cp < 0x80) {
    buffer[0] = static_cast<char>(cp);
    return {buffer, 1};
  }
  if (cp < 0x800) {
    buffer[0] = static_cast<char>(0xC0 | (cp >> 6));
    buffer[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return {buffer, 2};
  }
  // U+20AC, for example, becomes E2 82 AC: the top 4 bits go into the first byte and 6 bits into
  // each of the other two. Surrogates would be encoded here too, so callers must have combined or
  // refused them already.
  if (cp < 0x10000) {
    buffer[0] = static_cast<char>(0xE0 | (cp >> 12));
    buffer[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buffer[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return {buffer, 3};
  }
  buffer[0] = static_cast<char>(0xF0 | (cp >> 18));
  buffer[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  buffer[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  buffer[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return {buffer, 4};
}

void append_braced_hex(std::string& out, unsigned value) {
  out += "\\u{";
  if (value >= 0x10) out.push_back(kHexDigits[value >> 4]);
  out.push_back(kHexDigits[value & 0xF]);
  out.push_back('}');
}

// A string value as type errors show it: in double quotes, with quotes,
// backslashes and control characters escaped so that the text stays readable.
std::string quote_for_display(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          append_braced_hex(out, c);
        } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
          // U+0080..U+009F, the second block of control characters.
          append_braced_hex(out, static_cast<unsigned char>(s[++i]));
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Gives -1 for anything that is not a hex digit. read_hex4 relies on that to refuse bad escapes;
// decode_string does not look for it, because its input has been checked.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Appends s as a quoted JSON string. Bytes that need no escape are copied in runs: run marks the
// first byte not yet copied, and each escaped byte flushes the run before it. Bytes from 0x80 up
// are passed through, so UTF-8 text stays as it is.
void append_string(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out.push_back(kHexDigits[c >> 4]);
        out.push_back(kHexDigits[c & 0xF]);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

// Expects a finite value: the layout below depends on finding an 'e' in the converted text, which
// infinities and NaN do not have. read_number refuses infinity before calling this.
std::string format_double(double value) {
  // Negative zero compares equal to zero, so the sign has to be asked for separately.
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  // The shortest round-trip digits, then laid out in plain decimal notation
  // for moderate magnitudes and in exponent notation otherwise.
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  const bool negative = text.front() == '-';
  const std::size_t e = text.find('e');
  std::string digits;
  for (char c : text.substr(negative ? 1 : 0, e - (negative ? 1 : 0))) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exponent_text = text.substr(e + 1);
  // from_chars accepts a leading minus but not a plus, so a plus left in place would leave the
  // exponent at 0.
  if (exponent_text.front() == '+') exponent_text.remove_prefix(1);
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);

  // 1234.5 arrives as 1.2345e+03: the digits are 12345, length is 5, kk is 4 and k is -1. The
  // second branch below then puts the point after kk digits, giving 1234.5.
  const int length = static_cast<int>(digits.size());
  const int kk = exponent + 1;  // 10^(kk-1) <= |value| < 10^kk
  const int k = kk - length;    // value = digits * 10^k
  std::string out = negative ? "-" : "";
  // Whole numbers are padded with zeros and keep a ".0" to show they are floating point. 1e15 has
  // kk 16 and is written out in full; 1e16 has kk 17 and falls to the exponent form.
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // For 0.00012 kk is -3, so three zeros go between the point and the digits 12. The smallest
    // magnitude laid out this way is 0.00001, with kk -4; 0.000001 is written 1e-6.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits.front();
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

// Skips white space and gives the next byte without consuming it; callers take it with advance().
// An empty result means the end of the input. Line feeds must be passed here, or line_ and
// line_start_ go stale and later faults report the wrong place.
std::optional<char> Reader::peek() {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c == '\n') {
      ++pos_;
      ++line_;
      line_start_ = pos_;
    } else if (c == ' ' || c == '\t' || c == '\r') {
      ++pos_;
    } else {
      return c;
    }
  }
  return std::nullopt;
}

std::string Reader::fault_at(std::size_t index, std::string_view description) const {
  // Line feeds are only ever passed in white space, which keeps line_ up to
  // date; the scan covers the few bytes a string or literal may have read
  // past that point before it failed.
  std::size_t line = line_;
  std::size_t line_start = line_start_;
  for (std::size_t i = line_start_; i < index && i < text_.size(); ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  std::string out(description);
  out += " at line ";
  append_number(out, line);
  out += " column ";
  // The byte at index is column index - line_start + 1; the end of the input
  // is column "bytes on the last line".
  append_number(out, index < text_.size() ? index - line_start + 1 : text_.size() - line_start);
  return out;
}

std::string Reader::fault_at_end(std::string_view description) const { return fault_at(text_.size(), description); }

// Blames the byte consumed last. At position 0 there is none, and subtracting 1 would wrap round
// to a huge index that reads as the end of the input.
std::string Reader::fault_at_last(std::string_view description) const {
  return pos_ == 0 ? fault_at(0, description) : fault_at(pos_ - 1, description);
}

std::string Reader::fault_at_next(std::string_view description) const { return fault_at(pos_, description); }

std::expected<char32_t, std::string> Reader::read_hex4() {
  if (text_.size() - pos_ < 4) return std::unexpected(fault_at_end("EOF while parsing a string"));
  char32_t value = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    const int digit = hex_value(text_[pos_ + k]);
    if (digit < 0) return std::unexpected(fault_at(pos_ + k, "invalid escape"));
    value = value * 16 + static_cast<char32_t>(digit);
  }
  pos_ += 4;
  return value;
}

// Call with the position just after the opening quote. On success it is just after the closing
// one, which is why the raw text ends at pos_ - 1.
std::expected<std::string, std::string> Reader::read_string() {
  const std::size_t begin = pos_;
  if (auto scanned = skip_string(); !scanned) return std::unexpected(std::move(scanned.error()));
  const std::string_view raw = text_.substr(begin, pos_ - 1 - begin);
  // The decoded text is never longer than its encoding.
  std::string out;
  memory::resize_uninitialised(out, raw.size());
  out.resize(decode_string(raw, out.data()));
  return out;
}

// Starts just after the opening quote and stops just after the closing one, building no text. Its
// checks are what lets decode_string read escapes without bounds tests, so an escape accepted here
// must also be handled there.
std::expected<void, std::string> Reader::skip_string() {
  const std::size_t size = text_.size();
  for (;;) {
    // Pass over the longest run of bytes that need no attention at once.
    std::size_t run = pos_;
    while (run < size) {
      const auto c = static_cast<unsigned char>(text_[run]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++run;
    }
    pos_ = run;
    if (pos_ == size) return std::unexpected(fault_at_end("EOF while parsing a string"));
    const char c = text_[pos_];
    if (c == '"') {
      ++pos_;
      return {};
    }
    // The run stopped at a quote, a backslash or a control byte, so only a control byte is left
    // here. Raw line feeds are refused this way, which keeps the line count in peek right.
    if (c != '\\') {
      return std::unexpected(fault_at(pos_, "control character (\\u0000-\\u001F) found while parsing a string"));
    }
    ++pos_;
    if (pos_ == size) return std::unexpected(fault_at_end("EOF while parsing a string"));
    const char escape = text_[pos_++];
    switch (escape) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        break;
      case 'u': {
        auto unit = read_hex4();
        if (!unit) return std::unexpected(std::move(unit.error()));
        const char32_t cp = *unit;
        // A trailing surrogate with no leading one before it is refused with the same text as a
        // leading one without its partner.
        if (cp >= 0xDC00 && cp <= 0xDFFF) {
          return std::unexpected(fault_at(pos_ - 1, "lone leading surrogate in hex escape"));
        }
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          // A leading surrogate must be followed at once by "\u" and a
          // trailing one; together they encode one character.
          for (const char expected : {'\\', 'u'}) {
            if (pos_ == size) return std::unexpected(fault_at_end("EOF while parsing a string"));
            if (text_[pos_] != expected) return std::unexpected(fault_at(pos_, "unexpected end of hex escape"));
            ++pos_;
          }
          auto trailing = read_hex4();
          if (!trailing) return std::unexpected(std::move(trailing.error()));
          if (*trailing < 0xDC00 || *trailing > 0xDFFF) {
            return std::unexpected(fault_at(pos_ - 1, "lone leading surrogate in hex escape"));
          }
        }
        break;
      }
      default:
        return std::unexpected(fault_at(pos_ - 1, "invalid escape"));
    }
  }
}

// Decodes raw, the text between the quotes, into out and gives the number of bytes written. raw
// must have passed skip_string: the byte after a backslash, the hex digits and the second half of
// a surrogate pair are read unchecked. out needs room for raw.size() bytes and may be raw's own
// storage.
std::size_t decode_string(std::string_view raw, char* out) {
  const auto hex4 = [&](std::size_t at) {
    char32_t value = 0;
    for (std::size_t k = 0; k < 4; ++k) value = value * 16 + static_cast<char32_t>(hex_value(raw[at + k]));
    return value;
  };
  std::size_t written = 0;
  std::size_t i = 0;
  const auto put = [&](char c) { out[written++] = c; };
  while (i < raw.size()) {
    const void* slash = std::memchr(raw.data() + i, '\\', raw.size() - i);
    const std::size_t run_end = slash == nullptr ? raw.size() : static_cast<std::size_t>(static_cast<const char*>(slash) - raw.data());
    // Never ahead of the reading position, so the copy may go in place.
    if (out + written != raw.data() + i) std::memmove(out + written, raw.data() + i, run_end - i);
    written += run_end - i;
    i = run_end;
    if (i == raw.size()) break;
    const char escape = raw[i + 1];
    i += 2;
    switch (escape) {
      case 'b': put('\b'); break;
      case 'f': put('\f'); break;
      case 'n': put('\n'); break;
      case 'r': put('\r'); break;
      case 't': put('\t'); break;
      case 'u': {
        char32_t cp = hex4(i);
        i += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (hex4(i + 2) - 0xDC00);
          i += 6;
        }
        char encoded[4];
        std::string_view bytes = encode_utf8(cp, encoded);
        for (const char b : bytes) put(b);
        break;
      }
      default: put(escape); break;  // '"', '\\' and '/' stand for themselves
    }
  }
  return written;
}

// Takes what follows the first letter, which the caller has consumed. It does not look beyond the
// word: in "nullx" the x is left for whatever reads next to reject.
std::expected<void, std::string> Reader::read_literal(std::string_view rest) {
  for (const char expected : rest) {
    if (pos_ == text_.size()) return std::unexpected(fault_at_end("EOF while parsing a value"));
    if (text_[pos_++] != expected) return std::unexpected(fault_at(pos_ - 1, "expected ident"));
  }
  return {};
}

// Gives a description of the number, not its value. The position must be on a minus sign or a
// digit, as name_value ensures, because the first byte is read without a bounds test.
std::expected<std::string, std::string> Reader::read_number() {
  const std::size_t size = text_.size();
  const std::size_t start = pos_;
  const bool negative = text_[pos_] == '-';
  if (negative) ++pos_;
  if (pos_ == size) return std::unexpected(fault_at_end("EOF while parsing a value"));
  const char first = text_[pos_++];
  std::uint64_t magnitude = 0;
  bool overflow = false;  // too many digits for 64 bits: read as floating point
  bool is_float = false;
  if (first == '0') {
    // A zero may not be followed by another digit, so 01 is refused at the 1.
    if (pos_ < size && is_digit(text_[pos_])) return std::unexpected(fault_at(pos_, "invalid number"));
  } else if (is_digit(first)) {
    magnitude = static_cast<std::uint64_t>(first - '0');
    for (; pos_ < size && is_digit(text_[pos_]); ++pos_) {
      const auto digit = static_cast<std::uint64_t>(text_[pos_] - '0');
      // Tests before multiplying, so magnitude itself cannot wrap. With 1844674407370955161 read
      // so far, a 5 still fits (the 64-bit maximum) and a 6 does not. Once overflow is set the
      // remaining digits are only passed over.
      if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
        overflow = true;
      } else if (!overflow) {
        magnitude = magnitude * 10 + digit;
      }
    }
  } else {
    return std::unexpected(fault_at(pos_ - 1, "invalid number"));
  }
  if (pos_ < size && text_[pos_] == '.') {
    is_float = true;
    const std::size_t digits = ++pos_;
    while (pos_ < size && is_digit(text_[pos_])) ++pos_;
    // At least one digit must follow the point: "1." at the end of the input is an unexpected end,
    // "1.x" an invalid number.
    if (pos_ == digits) {
      return std::unexpected(pos_ < size ? fault_at(pos_, "invalid number") : fault_at_end("EOF while parsing a value"));
    }
  }
  if (pos_ < size && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    is_float = true;
    ++pos_;
    if (pos_ < size && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ == size) return std::unexpected(fault_at_end("EOF while parsing a value"));
    if (!is_digit(text_[pos_++])) return std::unexpected(fault_at(pos_ - 1, "invalid number"));
    while (pos_ < size && is_digit(text_[pos_])) ++pos_;
  }

  constexpr std::uint64_t kMostNegative = std::uint64_t{1} << 63;  // |INT64_MIN|
  // Integers run from -2^63 to 2^64 - 1. Negative zero is left out because an integer could not
  // show its sign; it comes out as -0.0.
  if (!is_float && !overflow && (!negative || (magnitude != 0 && magnitude <= kMostNegative))) {
    std::string out = negative ? "integer `-" : "integer `";
    append_number(out, magnitude);
    out.push_back('`');
    return out;
  }
  // Fractions, exponents, "-0" and integers beyond 64 bits are floating point.
  const std::string token(text_.substr(start, pos_ - start));
  const double value = std::strtod(token.c_str(), nullptr);
  // 1e400 becomes infinity and is refused, while a number too small to represent, such as 1e-400,
  // is accepted as zero.
  if (std::isinf(value)) return std::unexpected(fault_at(pos_ - 1, "number out of range"));
  return "floating point `" + format_double(value) + "`";
}

// Scalars are consumed whole and checked on the way, but for an array or object only the opening
// bracket is consumed. A caller that wants to pass over a whole container needs skip_value.
std::expected<std::string, std::string> Reader::name_value() {
  const auto next = peek();
  if (!next) return std::unexpected(fault_at_end("EOF while parsing a value"));
  switch (*next) {
    case 'n':
      advance();
      if (auto r = read_literal("ull"); !r) return std::unexpected(std::move(r.error()));
      return "null";
    case 't':
      advance();
      if (auto r = read_literal("rue"); !r) return std::unexpected(std::move(r.error()));
      return "boolean `true`";
    case 'f':
      advance();
      if (auto r = read_literal("alse"); !r) return std::unexpected(std::move(r.error()));
      return "boolean `false`";
    case '"': {
      advance();
      auto s = read_string();
      if (!s) return std::unexpected(std::move(s.error()));
      return "string " + quote_for_display(*s);
    }
    case '[':
      advance();
      return "sequence";
    case '{':
      advance();
      return "map";
    default:
      if (*next == '-' || is_digit(*next)) return read_number();
      return std::unexpected(fault_at_next("expected value"));
  }
}

std::expected<void, std::string> Reader::skip_value() { return skip_value(kMaxDepth); }

// Checks and passes over one value. Each container hands its elements one level less, and a
// container met with one level left is refused, so a limit of N allows N - 1 nested containers.
// This bounds the recursion, and so the stack, for any input; scalars are not refused for depth.
std::expected<void, std::string> Reader::skip_value(int remaining_depth) {
  const auto next = peek();
  if (!next) return std::unexpected(fault_at_end("EOF while parsing a value"));
  const char open = *next;
  if (open != '[' && open != '{') {
    if (open == '"') {
      advance();
      return skip_string();
    }
    if (auto named = name_value(); !named) return std::unexpected(std::move(named.error()));
    return {};
  }
  if (remaining_depth <= 1) return std::unexpected(fault_at_next("recursion limit exceeded"));
  advance();
  const bool is_object = open == '{';
  const char close = is_object ? '}' : ']';
  for (bool first = true;; first = false) {
    auto c = peek();
    if (!c) return std::unexpected(fault_at_end(is_object ? "EOF while parsing an object" : "EOF while parsing a list"));
    // Testing for the closing bracket before the comma accepts both an empty container and the end
    // after an element. A bracket straight after a comma is caught separately below as a trailing
    // comma.
    if (*c == close) {
      advance();
      return {};
    }
    if (!first) {
      if (*c != ',') return std::unexpected(fault_at_next(is_object ? "expected `,` or `}`" : "expected `,` or `]`"));
      advance();
      c = peek();
      if (!c) return std::unexpected(fault_at_end("EOF while parsing a value"));
      if (*c == close) return std::unexpected(fault_at_next("trailing comma"));
    }
    if (is_object) {
      if (*c != '"') return std::unexpected(fault_at_next("key must be a string"));
      advance();
      // The key is decoded only to be dropped; what counts is that it is well formed. Keys are not
      // compared, so duplicates pass.
      if (auto key = read_string(); !key) return std::unexpected(std::move(key.error()));
      const auto colon = peek();
      if (!colon) return std::unexpected(fault_at_end("EOF while parsing an object"));
      if (*colon != ':') return std::unexpected(fault_at_next("expected `:`"));
      advance();
    }
    if (auto r = skip_value(remaining_depth - 1); !r) return r;
  }
}

// Accepts exactly one value with optional white space around it. An empty text fails in
// skip_value, and anything after the value is reported where it starts, since peek leaves the
// position there.
std::expected<void, std::string> validate(std::string_view text) {
  Reader reader(text);
  if (auto r = reader.skip_value(); !r) return r;
  if (reader.peek()) return std::unexpected(reader.fault_at_next("trailing characters"));
  return {};
}

}  // namespace apply_patch::json
