// The request reader: every fault a host can meet, with its full text.
#include <gtest/gtest.h>

#include <string>

#include "protocol.hpp"

namespace apply_patch {
namespace {

// One rejected input and the complete message expected for it. Messages are compared whole, so a
// change in wording or in a column fails the row.
struct Fault {
  std::string input;
  std::string error;
};

// Reports every bad row in one run, since no check in the loop ends the test.
void expect_faults(const std::vector<Fault>& faults) {
  for (const Fault& f : faults) {
    const auto request = read_request(f.input);
    // An accepted input holds no error to compare, so it is recorded as a failure and the loop
    // moves on before error() is reached.
    if (request) {
      ADD_FAILURE() << "accepted: " << f.input;
      continue;
    }
    EXPECT_EQ(request.error(), f.error) << "input: " << f.input;
  }
}

TEST(RequestReader, RejectsWhatIsNotARequestWithTheFaultAndItsPosition) {
  expect_faults({
      // Empty input, or white space only; at the end the column is the
      // number of bytes on the last line.
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \t", "EOF while parsing a value at line 1 column 3"},
      {" \n", "EOF while parsing a value at line 2 column 0"},
      {"\n\n  ", "EOF while parsing a value at line 3 column 2"},
      // Keys other than "patch" are rejected as soon as they are read: the
      // column is that of the key's closing quote, the value is never looked at.
      {R"({"patch":"a","x":null})", "unknown field `x`, expected `patch` at line 1 column 16"},
      {R"({"x":)", "unknown field `x`, expected `patch` at line 1 column 4"},
      {R"({"Patch":"a"})", "unknown field `Patch`, expected `patch` at line 1 column 8"},
      {R"({"patch":"a","patch":"b"})", "duplicate field `patch` at line 1 column 20"},
      {R"({})", "missing field `patch` at line 1 column 2"},
      {"{\n }", "missing field `patch` at line 2 column 2"},
      // A "patch" that is not a string: the column is that of the value's
      // last byte, or of its opening bracket.
      {R"({"patch":null})", "invalid type: null, expected a string at line 1 column 13"},
      {R"({"patch":true})", "invalid type: boolean `true`, expected a string at line 1 column 13"},
      {R"({"patch":false})", "invalid type: boolean `false`, expected a string at line 1 column 14"},
      {R"({"patch":5})", "invalid type: integer `5`, expected a string at line 1 column 10"},
      {R"({"patch":-12})", "invalid type: integer `-12`, expected a string at line 1 column 12"},
      {R"({"patch":1.5})", "invalid type: floating point `1.5`, expected a string at line 1 column 12"},
      {R"({"patch":2E3})", "invalid type: floating point `2000.0`, expected a string at line 1 column 12"},
      {R"({"patch":-0})", "invalid type: floating point `-0.0`, expected a string at line 1 column 11"},
      {R"({"patch":18446744073709551615})",
       "invalid type: integer `18446744073709551615`, expected a string at line 1 column 29"},
      {R"({"patch":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected a string at line 1 column 29"},
      {R"({"patch":-9223372036854775808})",
       "invalid type: integer `-9223372036854775808`, expected a string at line 1 column 29"},
      {R"({"patch":[1]})", "invalid type: sequence, expected a string at line 1 column 10"},
      {R"({"patch":{"a":1}})", "invalid type: map, expected a string at line 1 column 10"},
      // The top-level value must be an object or an array.
      {R"("x")", "invalid type: string \"x\", expected struct Request at line 1 column 3"},
      {R"("say \"hi\"\n\u0001")",
       "invalid type: string \"say \\\"hi\\\"\\n\\u{1}\", expected struct Request at line 1 column 20"},
      {"null", "invalid type: null, expected struct Request at line 1 column 4"},
      {"  true", "invalid type: boolean `true`, expected struct Request at line 1 column 6"},
      {"5", "invalid type: integer `5`, expected struct Request at line 1 column 1"},
      {"1.5", "invalid type: floating point `1.5`, expected struct Request at line 1 column 3"},
      // The positional form holds exactly one string.
      {"[]", "invalid length 0, expected struct Request with 1 element at line 1 column 2"},
      {"[\n]", "invalid length 0, expected struct Request with 1 element at line 2 column 1"},
      {R"(["a","b"])", "trailing characters at line 1 column 6"},
      {R"(["a", 1])", "trailing characters at line 1 column 7"},
      {R"(["a",])", "trailing comma at line 1 column 6"},
      {R"(["a" ])" "x", "trailing characters at line 1 column 7"},
      {R"([null])", "invalid type: null, expected a string at line 1 column 5"},
      {R"([["a"]])", "invalid type: sequence, expected a string at line 1 column 2"},
      // Only white space may follow the request.
      {R"({"patch":"a"} {})", "trailing characters at line 1 column 15"},
      {"{\"patch\":\"a\"}\n\nx", "trailing characters at line 3 column 1"},
      {R"(["a"]["b"])", "trailing characters at line 1 column 6"},
      // Raw control characters inside a string, at the column of the character.
      {"{\"patch\":\"a\nb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 12"},
      {"{\"patch\":\"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 12"},
      {"\n {\"x\x01\":1}", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 5"},
  });
}

// Which message appears depends on how far reading got. An object cut off after a complete value
// gives "EOF while parsing an object", but one cut off after the comma gives "EOF while parsing a
// value". For the array form, input ending right after the comma gives "trailing characters" at
// the comma, byte 5, whereas a closing bracket there is a trailing comma.
TEST(RequestReader, ReportsSyntaxFaultsInTheReadersOwnWords) {
  expect_faults({
      {"x", "expected value at line 1 column 1"},
      {"]", "expected value at line 1 column 1"},
      {"[,]", "expected value at line 1 column 2"},
      {R"({"patch":})", "expected value at line 1 column 10"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{,}", "key must be a string at line 1 column 2"},
      {R"({"patch" "a"})", "expected `:` at line 1 column 10"},
      {R"({"patch":"a" "b"})", "expected `,` or `}` at line 1 column 14"},
      {R"({"patch":"a",})", "trailing comma at line 1 column 14"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"({"patch")", "EOF while parsing an object at line 1 column 8"},
      {R"({"patch":"a")", "EOF while parsing an object at line 1 column 12"},
      {R"({"patch":)", "EOF while parsing a value at line 1 column 9"},
      {R"({"patch":"a",)", "EOF while parsing a value at line 1 column 13"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {R"(["a")", "EOF while parsing a list at line 1 column 4"},
      {R"(["a",)", "trailing characters at line 1 column 5"},
      {R"({"patch":"ab)", "EOF while parsing a string at line 1 column 12"},
      {R"({"patch":"ab\)", "EOF while parsing a string at line 1 column 13"},
      {R"({"patch":"\q"})", "invalid escape at line 1 column 12"},
      {R"({"patch":"\'"})", "invalid escape at line 1 column 12"},
      {R"({"patch":"\u12G4"})", "invalid escape at line 1 column 15"},
      {R"({"patch":"\u12)", "EOF while parsing a string at line 1 column 14"},
      {R"({"patch":"\uDC00"})", "lone leading surrogate in hex escape at line 1 column 16"},
      {R"({"patch":"\uD800x"})", "unexpected end of hex escape at line 1 column 17"},
      {R"({"patch":"\uD800\n"})", "unexpected end of hex escape at line 1 column 18"},
      {R"({"patch":"\uD800\u0041"})", "lone leading surrogate in hex escape at line 1 column 22"},
      {R"({"patch":"\uD800)", "EOF while parsing a string at line 1 column 16"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {R"({"patch":tru})", "expected ident at line 1 column 13"},
      {R"({"patch":01})", "invalid number at line 1 column 11"},
      {R"({"patch":1.})", "invalid number at line 1 column 12"},
      {R"({"patch":1.e5})", "invalid number at line 1 column 12"},
      {R"({"patch":1e+})", "invalid number at line 1 column 13"},
      {R"({"patch":-})", "invalid number at line 1 column 11"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {R"({"patch":1e999})", "number out of range at line 1 column 14"},
      // A byte-order mark is not white space.
      {"\xEF\xBB\xBF{\"patch\":\"a\"}", "expected value at line 1 column 1"},
  });
}

// The object form and the one-element array must give the same patch text, and white space may
// stand between all tokens and around the request.
TEST(RequestReader, AcceptsBothFormsWithWhiteSpaceAndDecodesEveryEscape) {
  struct Case {
    std::string input;
    std::string patch;
  };
  const Case cases[] = {
      {R"({"patch":"x"})", "x"},
      {R"(["x"])", "x"},
      {" \t\r\n{ \"patch\" :\n\"x\" }\r\n\n  ", "x"},
      {"[ \"x\"\n]\n", "x"},
      {R"({"patch":""})", ""},
      {R"({"patch":"\"\\\/\b\f\n\r\t"})", "\"\\/\b\f\n\r\t"},
      {R"({"patch":"\u0041\u00e9\u20AC\ud83d\ude00"})", "A\u00e9\u20ac\U0001F600"},
      {R"({"patch":"a\u0000b"})", std::string("a\0b", 3)},
      // "/" and non-ASCII text may also stand unescaped; DEL is no control character here.
      {"{\"patch\":\"a/b \u00e9 \U0001F600 \x7f\"}", "a/b \u00e9 \U0001F600 \x7f"},
      // Keys are decoded before they are judged.
      {R"({"pat\u0063h":"x"})", "x"},
      {"{\"patch\":\"*** Begin Patch\\n*** Add File: a\\n+b\\n*** End Patch\"}",
       "*** Begin Patch\n*** Add File: a\n+b\n*** End Patch"},
  };
  for (const Case& c : cases) {
    const auto request = read_request(c.input);
    // Ends the test on a rejected input, because request->patch below needs a value. The error()
    // in the message is evaluated only when the check fails, so it is not called on an accepted
    // request.
    ASSERT_TRUE(request.has_value()) << c.input << ": " << request.error();
    EXPECT_EQ(request->patch, c.patch) << c.input;
  }
}

}  // namespace
}  // namespace apply_patch
