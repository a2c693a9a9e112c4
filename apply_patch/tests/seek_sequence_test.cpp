#include "seek_sequence.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "text.hpp"

namespace apply_patch {
namespace {

using Lines = std::vector<std::string>;

std::optional<std::size_t> seek(const Lines& lines, const Lines& pattern, std::size_t start, bool eof) {
  const std::vector<std::string_view> l(lines.begin(), lines.end());
  const std::vector<std::string_view> p(pattern.begin(), pattern.end());
  return seek_sequence(l, p, start, eof);
}

std::string show(const Lines& lines) {
  std::string out = "[";
  for (const auto& line : lines) out += "\"" + line + "\" ";
  return out + "]";
}

// The plain four-pass scan: every candidate position in every pass, every
// comparison on freshly trimmed and normalised copies. The normalisation is
// written independently of the library's, as textual replacements.
std::string reference_normalise(std::string s) {
  static const std::pair<const char*, const char*> kTable[] = {
      {"\u00A0", " "}, {"\u2002", " "}, {"\u2003", " "}, {"\u2004", " "}, {"\u2005", " "},
      {"\u2006", " "}, {"\u2007", " "}, {"\u2008", " "}, {"\u2009", " "}, {"\u200A", " "},
      {"\u202F", " "}, {"\u205F", " "}, {"\u3000", " "}, {"\u2010", "-"}, {"\u2011", "-"},
      {"\u2012", "-"}, {"\u2013", "-"}, {"\u2014", "-"}, {"\u2015", "-"}, {"\u2212", "-"},
      {"\u2018", "'"}, {"\u2019", "'"}, {"\u201A", "'"}, {"\u201B", "'"}, {"\u201C", "\""},
      {"\u201D", "\""}, {"\u201E", "\""}, {"\u201F", "\""},
  };
  for (const auto& [from, to] : kTable) {
    const std::string f = from;
    for (std::size_t at = s.find(f); at != std::string::npos; at = s.find(f, at)) {
      s.replace(at, f.size(), to);
      at += std::string_view(to).size();
    }
  }
  return s;
}

std::optional<std::size_t> reference_seek(const Lines& lines, const Lines& pattern, std::size_t start,
                                          bool eof) {
  if (pattern.empty()) return start;
  if (pattern.size() > lines.size()) return std::nullopt;
  const std::size_t last = lines.size() - pattern.size();
  const std::size_t first = eof ? last : start;
  if (first > last) return std::nullopt;
  const auto equal = [](int pass, const std::string& a, const std::string& b) {
    switch (pass) {
      case 1: return a == b;
      case 2: return text::trim_end(a) == text::trim_end(b);
      case 3: return text::trim(a) == text::trim(b);
      default:
        return reference_normalise(std::string(text::trim(a))) == reference_normalise(std::string(text::trim(b)));
    }
  };
  for (int pass = 1; pass <= 4; ++pass) {
    for (std::size_t i = first; i <= last; ++i) {
      bool all = true;
      for (std::size_t k = 0; k < pattern.size() && all; ++k) all = equal(pass, lines[i + k], pattern[k]);
      if (all) return i;
    }
  }
  return std::nullopt;
}

struct Case {
  const char* what;
  Lines lines;
  Lines pattern;
  std::size_t start;
  bool eof;
  std::optional<std::size_t> expected;
};

TEST(SeekSequence, FindsThePatternWithTheFirstPassThatMatches) {
  const std::optional<std::size_t> none;
  const Case cases[] = {
      // Shape of the search.
      {"empty pattern gives start", {"a"}, {}, 0, false, 0},
      {"empty pattern gives start beyond the file", {"a"}, {}, 7, false, 7},
      {"empty pattern ignores the end-of-file flag", {"a", "b"}, {}, 1, true, 1},
      {"pattern longer than the file", {"a"}, {"a", "b"}, 0, false, none},
      {"pattern as long as the file matches at 0", {"a", "b"}, {"a", "b"}, 0, false, 0},
      {"start beyond last", {"a", "b", "c"}, {"b", "c"}, 2, false, none},
      {"start beyond last with end-of-file tries the end", {"a", "b", "c"}, {"b", "c"}, 2, true, 1},
      {"start is honoured", {"x", "a", "x"}, {"x"}, 1, false, 2},
      {"lowest index wins within a pass", {"x", "x", "x"}, {"x"}, 0, false, 0},
      {"multi-line pattern after a partial match", {"a", "a", "b"}, {"a", "b"}, 0, false, 1},
      {"end-of-file only at the end", {"a", "b", "a", "c"}, {"a"}, 0, true, none},
      {"end-of-file finds the last lines", {"a", "b", "a"}, {"a"}, 0, true, 2},
      {"end-of-file ignores start", {"a", "b"}, {"a", "b"}, 5, true, 0},
      {"no match at all", {"a", "b"}, {"c"}, 0, false, none},
      // Pass order: an exact match later beats a looser one earlier.
      {"pass 1 beats pass 2", {"text ", "text"}, {"text"}, 0, false, 1},
      {"pass 2 beats pass 3", {"  text", "text  "}, {"text"}, 0, false, 1},
      {"pass 3 beats pass 4", {"a\u2014b", "  a-b"}, {"a-b"}, 0, false, 1},
      // Pass 2: trailing blanks and "\r".
      {"trailing blanks", {"x", "int a;  \t"}, {"int a;"}, 0, false, 1},
      {"trailing carriage return", {"int a;\r"}, {"int a;"}, 0, false, 0},
      {"carriage returns on both sides are exact", {"a\r", "b\r"}, {"a\r", "b\r"}, 0, false, 0},
      {"trailing blanks on the pattern side", {"int a;"}, {"int a; "}, 0, false, 0},
      // Pass 3: indentation.
      {"different indentation", {"\tif (x) {"}, {"    if (x) {"}, 0, false, 0},
      {"typographic space at an end is trimmed", {"\u2001x\u3000"}, {"x"}, 0, false, 0},
      // Pass 4: typography.
      {"em dash", {"a \u2014 b"}, {"a - b"}, 0, false, 0},
      {"curly single quotes", {"it\u2019s \u2018x\u2019"}, {"it's 'x'"}, 0, false, 0},
      {"curly double quotes", {"say \u201Chi\u201D"}, {"say \"hi\""}, 0, false, 0},
      {"no-break space", {"a\u00A0b"}, {"a b"}, 0, false, 0},
      {"minus sign", {"x \u2212 1"}, {"x - 1"}, 0, false, 0},
      {"typography on the pattern side", {"say \"hi\" - it's"}, {"say \u201Chi\u201D \u2013 it\u2019s"}, 0, false, 0},
      {"ideographic and narrow spaces", {"a\u3000b\u202Fc"}, {"a b c"}, 0, false, 0},
      {"U+2001 inside a line stays distinct", {"a\u2001b"}, {"a b"}, 0, false, none},
      {"tab inside a line stays distinct", {"a\tb"}, {"a b"}, 0, false, none},
      {"runs of spaces do not collapse", {"a\u00A0\u00A0b"}, {"a b"}, 0, false, none},
      {"zero-width space is not white space", {"a\u200B"}, {"a"}, 0, false, none},
      {"end-of-file with a loose match", {"a", "b\u2019 "}, {"b'"}, 0, true, 1},
      // Former bugs.
      {"pattern key equal to a later border", {"a", "a", "a", "b"}, {"a", "a", "b"}, 0, false, 1},
      {"normalised lines around an exact miss", {"\u201Cq\u201D", "x", "\"q\""}, {"\"q\"", "x"}, 0, false, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(seek(c.lines, c.pattern, c.start, c.eof), c.expected)
        << c.what << ": lines " << show(c.lines) << " pattern " << show(c.pattern);
    EXPECT_EQ(reference_seek(c.lines, c.pattern, c.start, c.eof), c.expected) << "reference: " << c.what;
  }
}

TEST(SeekSequence, NormalisationTable) {
  EXPECT_EQ(normalise_typography("\u00A0\u2002\u200A\u202F\u205F\u3000"), "      ");
  EXPECT_EQ(normalise_typography("\u2010\u2011\u2012\u2013\u2014\u2015\u2212"), "-------");
  EXPECT_EQ(normalise_typography("\u2018\u2019\u201A\u201B\u201C\u201D\u201E\u201F"), "''''\"\"\"\"");
  // Neighbours of the ranges and other characters stay.
  EXPECT_EQ(normalise_typography("\u2000\u2001\u200B\u2016\u2020\u2211\u2213\u3001\t"),
            "\u2000\u2001\u200B\u2016\u2020\u2211\u2213\u3001\t");
  // Broken sequences are copied byte for byte.
  EXPECT_EQ(normalise_typography("\xE2\x80"), "\xE2\x80");
  EXPECT_EQ(normalise_typography("\xC2"), "\xC2");
}

// Lines that differ only by white space and typography.
const std::string kAlphabet[] = {
    "a", "a ", " a", "\ta\r", "b", "b-c", "b\u2014c", " b\u2013c ", "'q'", "\u2018q\u2019", "\"q\"",
    "\u201Cq\u201D", "x y", "x\u00A0y", "x\u2001y", "x\ty", "", " ", "\r",
};

// Random inputs from a few lines of the alphabet at a time, so that matches
// and near-matches abound and every pass gets to decide.
class Generator {
 public:
  explicit Generator(unsigned seed) : rng_(seed) {}
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  // A new palette of 2 to 1 + most lines of the alphabet.
  void new_palette(std::size_t most) {
    palette_.resize(2 + pick(most));
    for (auto& line : palette_) line = kAlphabet[pick(std::size(kAlphabet))];
  }
  const std::string& line() { return palette_[pick(palette_.size())]; }
  Lines lines(std::size_t n) {
    Lines out(n);
    for (auto& line : out) line = this->line();
    return out;
  }
  // One search of a random pattern through index, against the plain scan.
  void check_search(const Lines& lines, LineIndex& index) {
    const std::vector<std::string_view> l(lines.begin(), lines.end());
    const Lines pattern = this->lines(1 + pick(3));
    const std::vector<std::string_view> p(pattern.begin(), pattern.end());
    const std::size_t start = pick(lines.size() + 2);
    const bool eof = pick(6) == 0;
    ASSERT_EQ(seek_sequence(l, p, start, eof, &index), reference_seek(lines, pattern, start, eof))
        << "lines " << show(lines) << " pattern " << show(pattern) << " start " << start << " eof " << eof;
  }

 private:
  std::mt19937 rng_;
  std::vector<std::string> palette_;
};

TEST(SeekSequence, AgreesWithThePlainScanOnGeneratedInputs) {
  Generator g(20261216);
  for (int round = 0; round < 20000; ++round) {
    g.new_palette(4);
    const Lines lines = g.lines(g.pick(12));
    const Lines pattern = g.lines(g.pick(4));
    const std::size_t start = g.pick(lines.size() + 3);
    const bool eof = g.pick(4) == 0;
    ASSERT_EQ(seek(lines, pattern, start, eof), reference_seek(lines, pattern, start, eof))
        << "lines " << show(lines) << " pattern " << show(pattern) << " start " << start << " eof " << eof;
  }
}

// The exact pass read in a text line by line, without a list of its lines,
// from a line and its offset: the same as the plain scan's exact pass on
// the list the text splits into (at every "\n", a final empty piece
// dropped), with or without a final line break, and past the last line.
TEST(SeekSequence, AnExactSearchInTheTextAgreesWithThePlainScan) {
  Generator g(20261219);
  for (int round = 0; round < 20000; ++round) {
    g.new_palette(4);
    const Lines written = g.lines(g.pick(12));
    std::string text;
    for (const auto& line : written) text += line + "\n";
    if (!text.empty() && g.pick(3) == 0) text.pop_back();
    Lines lines;
    std::vector<std::size_t> offsets;
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = std::min(text.find('\n', at), text.size());
      offsets.push_back(at);
      lines.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    const Lines pattern = g.lines(g.pick(4));
    const std::size_t start = g.pick(lines.size() + 3);
    std::optional<std::size_t> expected = pattern.empty() ? std::optional<std::size_t>(start) : std::nullopt;
    for (std::size_t i = start; !expected && i + pattern.size() <= lines.size(); ++i) {
      if (std::equal(pattern.begin(), pattern.end(), lines.begin() + static_cast<std::ptrdiff_t>(i))) expected = i;
    }
    const std::vector<std::string_view> p(pattern.begin(), pattern.end());
    const std::size_t offset = start < offsets.size() ? offsets[start] : text.size();
    ASSERT_EQ(seek_exact_in_text(text, start, offset, p), expected)
        << "text \"" << text << "\" pattern " << show(pattern) << " start " << start;
  }
}

// The same for patterns long enough to be searched by a rolling hash of the
// text's lines instead of a border table: runs of a few kinds of lines,
// empty ones among them, with a pattern cut from the text (found, perhaps
// earlier than where it was cut) or cut and changed in one line.
TEST(SeekSequence, AnExactSearchForALongPatternInTheTextAgreesWithThePlainScan) {
  Generator g(20261220);
  for (int round = 0; round < 12; ++round) {
    g.new_palette(1 + round % 3);
    const Lines lines = g.lines(150'000 + g.pick(1000));
    std::string text;
    std::vector<std::size_t> offsets;
    for (const auto& line : lines) {
      offsets.push_back(text.size());
      text += line + "\n";
    }
    const std::size_t cut = g.pick(lines.size() - 70'000);
    Lines pattern(lines.begin() + static_cast<std::ptrdiff_t>(cut), lines.begin() + static_cast<std::ptrdiff_t>(cut + 70'000));
    if (round % 2 == 1) pattern[g.pick(pattern.size())] = "changed";
    const std::size_t start = g.pick(cut + 1);
    std::optional<std::size_t> expected;
    for (std::size_t i = start; !expected && i + pattern.size() <= lines.size(); ++i) {
      if (std::equal(pattern.begin(), pattern.end(), lines.begin() + static_cast<std::ptrdiff_t>(i))) expected = i;
    }
    const std::vector<std::string_view> p(pattern.begin(), pattern.end());
    ASSERT_EQ(seek_exact_in_text(text, start, offsets[start], p), expected) << "round " << round;
  }
}

// Many searches in the same lines through one index (the chunks of one
// update): every one agrees with the plain scan, once the index is built and
// before.
TEST(SeekSequence, SearchesThroughAnIndexAgreeWithThePlainScan) {
  Generator g(20261217);
  for (int round = 0; round < 2000; ++round) {
    g.new_palette(6);
    const Lines lines = g.lines(g.pick(40));
    const std::vector<std::string_view> l(lines.begin(), lines.end());
    LineIndex index(l);
    for (int search = 0; search < 12; ++search) ASSERT_NO_FATAL_FAILURE(g.check_search(lines, index));
  }
}

// The versions of a file that a patch's updates make one after another: each
// is searched through the hashes carried over from the version before (the
// kept runs' hashes copied, the written lines hashed), and every search
// agrees with the plain scan of that version.
TEST(SeekSequence, SearchesThroughCarriedHashesAgreeWithThePlainScan) {
  Generator g(20261218);
  for (int round = 0; round < 1000; ++round) {
    g.new_palette(6);
    Lines lines = g.lines(g.pick(30));
    LineHashes hashes;
    for (int version = 0; version < 8; ++version) {
      const std::vector<std::string_view> l(lines.begin(), lines.end());
      {
        LineIndex index(l, &hashes);
        for (int search = 0, searches = 1 + static_cast<int>(g.pick(4)); search < searches; ++search) {
          ASSERT_NO_FATAL_FAILURE(g.check_search(lines, index)) << "version " << version;
        }
      }
      // The next version: up to two runs replaced by new lines, in order,
      // the hashes carried along.
      Lines next;
      LineHashes carried;
      carried.start_from(hashes);
      std::size_t from = 0;
      for (int splice = 0; splice < 2 && from <= lines.size(); ++splice) {
        const std::size_t at = from + g.pick(lines.size() - from + 1);
        const std::size_t count = g.pick(std::min<std::size_t>(3, lines.size() - at) + 1);
        next.insert(next.end(), lines.begin() + static_cast<std::ptrdiff_t>(from),
                    lines.begin() + static_cast<std::ptrdiff_t>(at));
        carried.keep(hashes, from, at);
        for (std::size_t k = g.pick(4); k > 0; --k) {
          next.push_back(g.line());
          carried.add(next.back());
        }
        from = at + count;
      }
      if (from < lines.size()) {
        next.insert(next.end(), lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end());
        carried.keep(hashes, from, lines.size());
      }
      if (!next.empty() && g.pick(4) == 0) {
        next.pop_back();
        carried.drop_last();
      }
      lines = std::move(next);
      hashes = std::move(carried);
    }
  }
}

}  // namespace
}  // namespace apply_patch
