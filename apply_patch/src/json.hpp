// The small piece of JSON the tool needs: writing compact strings, and a
// byte-level reader that the request reader is built on.
//
// The reader reports faults the way the host expects them: a short
// description followed by " at line L column C". Lines count from 1. The
// column is that of the byte at fault, counted in bytes from 1; the fault is
// the last byte the reader had read when it knew the input was wrong (the
// closing quote of a rejected key, the last character of a value of the wrong
// type, the bracket of an unwanted array), or the next byte when that byte is
// the wrong one (a missing ":" or ","). At the end of the input the column is
// the number of bytes on the last line, so 0 when that line is empty. A line
// feed belongs to the line it ends.
//
// Input must be valid UTF-8; the caller checks that before reading.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace apply_patch::json {

// Appends s as a quoted JSON string. Escapes the quotation mark, the
// backslash, and every character below U+0020 ("\b", "\t", "\n", "\f", "\r",
// else "\u00xx" in lower case); everything else, "/" and non-ASCII included,
// is copied as it is.
void append_string(std::string& out, std::string_view s);

// A cursor over a JSON text that knows the line and column of every byte it
// has passed. Every "fault" function returns the full error text.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Skips JSON white space (space, tab, line feed, carriage return) and
  // returns the next byte without consuming it; nothing at the end.
  std::optional<char> peek();
  // Consumes the byte that peek() returned.
  void advance() { ++pos_; }

  // The error text for a fault at the last byte consumed.
  std::string fault_at_last(std::string_view description) const;
  // The error text for a fault at the next byte, or at the end of the input.
  std::string fault_at_next(std::string_view description) const;

  // Reads the rest of a string whose opening quote has been consumed, and
  // returns its decoded text ("\u" escapes and surrogate pairs included).
  std::expected<std::string, std::string> read_string();
  // The same without decoding: checks the string and passes its closing
  // quote. Its encoded text is what lies between the quotes, for
  // decode_string.
  std::expected<void, std::string> skip_string();

  // Index of the next byte.
  std::size_t position() const { return pos_; }

  // Reads the value at the next byte far enough to name it the way type
  // errors do: "null", "boolean `true`", "integer `5`", "floating point
  // `1.5`", "string \"x\"", "sequence" or "map". Scalars are read whole;
  // of an array or object only the opening bracket is consumed. Fails with
  // the syntax fault when the bytes there are not a JSON value.
  std::expected<std::string, std::string> name_value();

  // Reads one complete value of any kind, nested at most kMaxDepth levels.
  std::expected<void, std::string> skip_value();

  static constexpr int kMaxDepth = 128;

 private:
  std::string fault_at(std::size_t index, std::string_view description) const;
  std::string fault_at_end(std::string_view description) const;
  std::expected<std::string, std::string> read_number();
  std::expected<void, std::string> read_literal(std::string_view rest);
  std::expected<char32_t, std::string> read_hex4();
  std::expected<void, std::string> skip_value(int remaining_depth);

  std::string_view text_;
  std::size_t pos_ = 0;         // index of the next byte
  std::size_t line_ = 1;        // line of the next byte
  std::size_t line_start_ = 0;  // index of the first byte of that line
};

// Decodes the encoded text of a string that skip_string has accepted (the
// bytes between its quotes) into out, which has room for raw.size() bytes
// and may be raw.data() itself: no byte is written ahead of the one being
// read. Returns the decoded length.
std::size_t decode_string(std::string_view raw, char* out);

// Checks that text is exactly one JSON value with nothing but white space
// around it. Returns the fault otherwise.
std::expected<void, std::string> validate(std::string_view text);

// Writes a double in its shortest form that reads back to the same value,
// always with a fraction or an exponent: 1.0, 1.5, 1e20, 1.5e-7, -0.0.
std::string format_double(double value);

}  // namespace apply_patch::json
