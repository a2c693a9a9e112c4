// The line rules: which of the reader's lines are text, and the row
// geometry the passes share.
//
// The engine reads everything that looks like writing, and on a screen much
// does: icons, photo texture, the corners of boxes. Its own doubt tells most
// of them apart, at two levels. A line it doubts is dropped whole; within a
// line it otherwise trusts, a word it doubts is an icon beside a label or a
// mark it could not make out, and is dropped alone. Two shapes need more
// than the doubt: an icon before a label read as a letter or two, and a line
// of a character or two, which has too few neighbours to support its
// reading. Last, the engine joins texts that share a baseline however far
// apart they stand (a table's cells, a label and its count), so a line comes
// apart at a gap wider than its own spaces.
#include <algorithm>

#include "analysis_linux_text.hpp"

namespace grounding::linux_backend {
namespace {

// Lines the recogniser itself doubts this much are marks it tried to read as
// text: icons, photo texture, the corners of boxes. Real text on the test
// pages scored 0.8 and more.
constexpr float kMinimumLineConfidence = 0.4f;
// Within a line, a word the engine doubts this much beside words it trusts
// is an icon next to a label read as letters ("08 Live preview" for a
// layout icon, "@ Widgets" for a cube), or a mark it could not make out;
// real words scored 0.8 and more. (Dropping them raised word precision on
// both families of test pages, and the share of lines read exactly.)
constexpr float kMinimumWordConfidence = 0.5f;
// An icon before a label (a sidebar's entries, a menu's, a checkbox's) is
// read as a short word: a letter or two, or signs ("@ Dashboard", "f@
// Layout", "& Mailbox"). It is set apart by more than a word space, and a
// letter read from an icon is drawn taller than the label's letters. Such a
// first word of at most two characters is dropped when it is made of signs
// only (unless the engine is sure of them and they stand a word space
// before the text: a prompt, "$ pip"), or is that tall, unless it is a
// capitalised word ("Up to"). One
// that holds a digit is dropped only when that tall: a row's number or a
// count stands no taller than its line (0.75-1.0 of it on the test pages),
// while a layout icon read as "08" stands taller.
constexpr double kIconHeight = 1.04;  // times the tallest of the line's other words
constexpr double kIconGap = 0.2;      // times the icon's height
// Words of one line far apart are separate texts: a table's cells, a
// label and its count, the entries of a menu bar. The engine joins them
// when they share a baseline. Within one text, words are a space apart:
// about a third of their height in a proportional font, but in a monospaced
// one (a terminal, code) a whole character cell, about as wide as the words
// are tall. So a gap cuts the line when it is wider than kSeparateHeight
// times the taller neighbour and stands out from the line's own spaces:
// wider than kSeparateSpace times the line's narrowest gap, or, on a line of
// two words, than kSeparateAdvance times their mean character advance (a
// monospaced space is 1.2-1.4 advances from glyph to glyph). (On both
// families of test pages these raised the share of lines read exactly by
// 0.02-0.03; a cut at 0.8 heights alone gained more, but cut lines of
// monospaced text word by word.)
constexpr double kSeparateHeight = 0.8;
constexpr double kSeparateSpace = 1.5;
constexpr double kSeparateAdvance = 1.45;
// A line of one or two characters has few neighbours to support its
// reading: an icon (a magnifier, a chevron, a speech bubble with its badge)
// comes out as a letter or two with middling confidence ("Ra" 0.54-0.71),
// while lone numbers and short words of real text scored 0.8 and more.
constexpr float kMinimumShortLineConfidence = 0.8f;
// A line of at most this many characters that holds neither a digit nor two
// letters is an icon read as a letter or a sign (a magnifier as "Q", a
// chevron as ">", a speech bubble as "“y"), however sure the engine is; a
// lone word of text on a screen is a number or longer. (Both families of
// test pages gained precision and lost no word they had read.)
constexpr std::size_t kShortLine = 2;
// A dash standing alone between words is named by its length: an en dash
// ("–", half an em) or an em dash ("—", a whole em). The engine reads the
// en dash of a definition list ("text (str) – the text to ...") as an em
// dash. Measured against the tallest other word of its line (its ink from
// ascender to descender, about an em), en dashes on the documentation
// pages measured 0.53-0.66 and an em dash 1.3; hyphens 0.17-0.30 are left
// as they are.
constexpr double kEmDashLength = 0.9;
const std::string kEnDash = "\u2013";
const std::string kEmDash = "\u2014";
// The engine joins a short word to its neighbour where the space between
// them is narrow ("in a" read as "ina", "a component" as "acomponent", "rm
// ." as "rm."), though the gap between their characters is as wide as the
// line's other word spaces. So a word comes apart where two of its
// characters stand at least the line's narrowest gap between words apart,
// and kGlyphSpaceHeight times its tallest word (a line of tightly set words
// is not cut between letters). Only on a line with two gaps between words
// or more: one gap alone tells nothing of the line's spaces. (On the
// documentation pages word recall rose 0.965 -> 0.967 and exact lines
// 0.789 -> 0.790; the admin pages' recall 0.974 -> 0.975, their exact lines
// and the landing pages unchanged. At 0.8 of the narrowest gap and 0.2 of
// the height, letters of a word came apart and exact lines fell on both.)
constexpr double kGlyphSpace = 1.0;
constexpr double kGlyphSpaceHeight = 0.35;
// An opening quote is closed by a quote of its own kind. The engine reads
// the straight quotes of code as an opening curly quote and a straight
// closing one ("‘transformation',", "“ascii-output","), a pair no text
// draws; where the quote that closes an opening curly one is straight, the
// opening one is straight too. An apostrophe between two letters closes
// nothing.

bool asciiDigit(char c) { return c >= '0' && c <= '9'; }
bool asciiLower(char c) { return c >= 'a' && c <= 'z'; }
bool asciiUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool asciiLetter(char c) { return asciiLower(c) || asciiUpper(c); }

// Whether a line's first word is an icon before its label (see kIconHeight).
bool leadingIcon(const std::vector<RecognizedWord>& words) {
  if (words.size() < 2 || codePoints(words[0].text) > 2) return false;
  const std::string& text = words[0].text;
  const bool digits = std::any_of(text.begin(), text.end(), asciiDigit);
  if (text.size() == 2 && asciiUpper(text[0]) && asciiLower(text[1])) return false;
  int tallest = 0;
  for (std::size_t k = 1; k < words.size(); ++k) tallest = std::max(tallest, words[k].box.height);
  const cv::Rect& icon = words[0].box;
  const bool signs = !digits && std::none_of(text.begin(), text.end(), asciiLetter);
  const int gap = words[1].box.x - icon.br().x;
  if (gap < kIconGap * icon.height) return false;
  if (icon.height >= kIconHeight * tallest) return true;
  if (!signs) return false;
  // Signs the engine is sure of a word space before the text are part of it:
  // a prompt ("$ pip", "> fd"), a comment's or a template's mark ("# in",
  // "{% for", "// Parse"). An icon read as signs ("&", "@") is doubted
  // (0.49-0.58 on the development pages, where such marks scored 0.74-0.9),
  // or stands further off than the line's own spaces.
  if (!(words[0].confidence >= kSureConfidence)) return true;
  int space = gap;
  for (std::size_t k = 2; k < words.size(); ++k) space = std::min(space, words[k].box.x - words[k - 1].box.br().x);
  if (words.size() == 2) return gap > kSeparateHeight * tallest;
  return gap > kSeparateSpace * std::max(space, 1);
}

// Renames each dash standing alone in the line by its length (see
// kEmDashLength); the line's text follows its words when one changed.
void nameDashesByLength(ReadLine& line) {
  const auto dash = [](const RecognizedWord& word) { return word.text == kEnDash || word.text == kEmDash; };
  int tallest = 0;
  for (const RecognizedWord& word : line.words) {
    if (!dash(word)) tallest = std::max(tallest, word.box.height);
  }
  if (tallest == 0) return;
  bool renamed = false;
  for (RecognizedWord& word : line.words) {
    if (!dash(word)) continue;
    const std::string& named = word.box.width >= kEmDashLength * tallest ? kEmDash : kEnDash;
    if (word.text == named) continue;
    word.text = named;
    renamed = true;
  }
  if (!renamed) return;
  line.text.clear();
  for (const RecognizedWord& word : line.words) line.text += (line.text.empty() ? "" : " ") + word.text;
}

// The quote at byte `at` of `text`: 's' or 'd' for a single or double
// straight quote, 'S' or 'D' for an opening curly one, 'c' or 'C' for a
// closing curly one; 0 for anything else.
char quoteAt(const std::string& text, std::size_t at) {
  if (text[at] == '\'') return 's';
  if (text[at] == '"') return 'd';
  if (text.compare(at, 3, "\u2018") == 0) return 'S';
  if (text.compare(at, 3, "\u201c") == 0) return 'D';
  if (text.compare(at, 3, "\u2019") == 0) return 'c';
  if (text.compare(at, 3, "\u201d") == 0) return 'C';
  return 0;
}

bool letterAt(const std::string& text, std::size_t at) {
  return at < text.size() && (asciiLetter(text[at]) || (static_cast<unsigned char>(text[at]) & 0x80) != 0);
}

// Splits the words of a line where two of a word's characters stand a
// word space apart (see kGlyphSpace), the line's narrowest gap between
// words being `space`. Whether any word was split.
bool splitAtWordSpaces(std::vector<RecognizedWord>& words, int space) {
  int tallest = 0;
  for (const RecognizedWord& word : words) tallest = std::max(tallest, word.box.height);
  const double least = std::max(kGlyphSpace * space, kGlyphSpaceHeight * tallest);
  const auto wideGap = [&](const RecognizedWord& word) {
    for (std::size_t k = 1; k < word.glyphs.size(); ++k) {
      if (word.glyphs[k].box.x - word.glyphs[k - 1].box.br().x >= least) return true;
    }
    return false;
  };
  // Most lines have none: they are left as they are, uncopied.
  if (std::none_of(words.begin(), words.end(), wideGap)) return false;
  std::vector<RecognizedWord> spaced;
  for (const RecognizedWord& word : words) {
    std::size_t from = 0;
    for (std::size_t k = 1; k <= word.glyphs.size(); ++k) {
      if (k < word.glyphs.size() && word.glyphs[k].box.x - word.glyphs[k - 1].box.br().x < least) continue;
      if (from == 0 && k == word.glyphs.size()) break;  // no gap that wide: the word as it is
      RecognizedWord piece{"", word.confidence, word.glyphs[from].box, {}};
      for (std::size_t g = from; g < k; ++g) {
        piece.text += word.glyphs[g].text;
        piece.box |= word.glyphs[g].box;
        piece.glyphs.push_back(word.glyphs[g]);
      }
      spaced.push_back(std::move(piece));
      from = k;
    }
    if (from == 0) spaced.push_back(word);
  }
  words = std::move(spaced);
  return true;
}

// Straightens each opening curly quote closed by a straight one (see above).
void matchOpeningQuotes(std::string& text) {
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char opening = quoteAt(text, at);
    if (opening != 'S' && opening != 'D') continue;
    const bool single = opening == 'S';
    for (std::size_t next = at + 3; next < text.size(); ++next) {
      const char quote = quoteAt(text, next);
      if (quote == 0 || (single != (quote == 's' || quote == 'S' || quote == 'c'))) continue;
      const std::size_t width = (quote == 's' || quote == 'd') ? 1 : 3;
      if (single && next > 0 && letterAt(text, next - 1) && letterAt(text, next + width)) continue;  // an apostrophe
      if (quote == 's' || quote == 'd') text.replace(at, 3, 1, single ? '\'' : '"');
      break;
    }
  }
}

}  // namespace

// A stray mark read on its own as a single letter or a sign is mostly an
// icon (a magnifier read as "Q", a chevron as ">"), while lone numbers (a
// row's number, a count) are common.
bool numberOrWord(const std::string& text) {
  int letters = 0;
  for (const char c : text) {
    if (asciiDigit(c)) return true;
    if (asciiLetter(c)) ++letters;
  }
  return letters >= 2;
}

std::size_t codePoints(const std::string& text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xc0) != 0x80; }));
}

bool textLine(const PixelTextLine& line) {
  if (!(line.confidence >= kMinimumLineConfidence)) return false;
  if (codePoints(line.text) <= kShortLine && !(line.confidence >= kMinimumShortLineConfidence)) return false;
  return codePoints(line.text) > kShortLine || numberOrWord(line.text);
}

std::optional<std::vector<PixelTextLine>> linesOfTextWords(std::vector<RecognizedWord> words) {
  const std::size_t read = words.size();
  const auto doubted = [](const RecognizedWord& word) { return !(word.confidence >= kMinimumWordConfidence); };
  if (!std::all_of(words.begin(), words.end(), doubted)) std::erase_if(words, doubted);
  if (leadingIcon(words)) words.erase(words.begin());
  // Where the line comes apart (see kSeparateHeight).
  const auto gapsOf = [](const std::vector<RecognizedWord>& line) {
    std::vector<int> between;
    for (std::size_t k = 1; k < line.size(); ++k) between.push_back(line[k].box.x - line[k - 1].box.br().x);
    return between;
  };
  std::vector<int> gaps = gapsOf(words);
  const int space = gaps.size() >= 2 ? *std::min_element(gaps.begin(), gaps.end()) : 0;
  if (gaps.size() >= 2 && splitAtWordSpaces(words, space)) gaps = gapsOf(words);
  std::vector<std::size_t> starts{0};
  for (std::size_t k = 1; k < words.size(); ++k) {
    const double gap = gaps[k - 1];
    const int height = std::max(words[k - 1].box.height, words[k].box.height);
    const std::size_t characters = std::max<std::size_t>(1, codePoints(words[k - 1].text) + codePoints(words[k].text));
    const double advance =
        static_cast<double>(words[k - 1].box.width + words[k].box.width) / static_cast<double>(characters);
    const bool wide = gaps.size() >= 2 ? gap > kSeparateSpace * std::max(space, 1) : gap > kSeparateAdvance * advance;
    if (gap > kSeparateHeight * height && wide) starts.push_back(k);
  }
  if (words.size() == read && starts.size() == 1) return std::nullopt;
  std::vector<PixelTextLine> lines;
  if (words.empty()) return lines;
  starts.push_back(words.size());
  for (std::size_t s = 0; s + 1 < starts.size(); ++s) {
    PixelTextLine line;
    line.box = words[starts[s]].box;
    float sum = 0;
    for (std::size_t k = starts[s]; k < starts[s + 1]; ++k) {
      if (!line.text.empty()) line.text += ' ';
      line.text += words[k].text;
      line.box |= words[k].box;
      sum += words[k].confidence;
    }
    line.confidence = sum / static_cast<float>(starts[s + 1] - starts[s]);
    lines.push_back(std::move(line));
  }
  return lines;
}

std::vector<PixelTextLine> textLinesOf(std::vector<ReadLine> read) {
  std::vector<PixelTextLine> lines;
  for (ReadLine& line : read) {
    nameDashesByLength(line);
    std::vector<PixelTextLine> parts;
    if (std::optional<std::vector<PixelTextLine>> text = linesOfTextWords(std::move(line.words))) {
      parts = std::move(*text);
    } else {
      parts.push_back(PixelTextLine{line.box, std::move(line.text), line.confidence});
    }
    for (PixelTextLine& part : parts) {
      if (!textLine(part)) continue;
      matchOpeningQuotes(part.text);
      part.confidence = std::min(part.confidence, 1.0f);
      lines.push_back(std::move(part));
    }
  }
  return lines;
}

std::optional<std::vector<PixelTextLine>> readText(TextReader& reader, const cv::Mat& grey, PageMode mode,
                                                   int resolution) {
  std::optional<std::vector<ReadLine>> read = reader.read(grey, mode, resolution);
  if (!read) return std::nullopt;
  return textLinesOf(std::move(*read));
}

int rowGap(const cv::Rect& a, const cv::Rect& b) { return std::max(b.x - a.br().x, a.x - b.br().x); }

bool onOneRow(const cv::Rect& a, const cv::Rect& b, double reach) {
  const int overlap = std::min(a.br().y, b.br().y) - std::max(a.y, b.y);
  return 2 * overlap >= std::min(a.height, b.height) && rowGap(a, b) <= reach * std::max(a.height, b.height);
}

std::size_t neighbourOf(const std::vector<PixelTextLine>& lines, std::size_t count, const PixelTextLine& line) {
  for (std::size_t k = 0; k < count; ++k) {
    if (rowGap(lines[k].box, line.box) >= 0 && onOneRow(lines[k].box, line.box, kWordGap)) return k;
  }
  return count;
}

bool joinNeighbour(std::vector<PixelTextLine>& lines, std::size_t count, const PixelTextLine& line) {
  const std::size_t k = neighbourOf(lines, count, line);
  if (k == count) return false;
  PixelTextLine& other = lines[k];
  other.text = line.box.x < other.box.x ? line.text + ' ' + other.text : other.text + ' ' + line.text;
  other.box |= line.box;
  other.confidence = std::min(other.confidence, line.confidence);
  return true;
}

}  // namespace grounding::linux_backend
