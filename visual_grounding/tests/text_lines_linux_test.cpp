// The line rules of the Linux text backend, on lines and words given as
// values: which lines are text, which words an icon, where a line comes
// apart, and which word joins a line beside it.
#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "analysis_linux_text.hpp"
#include "linux_drawing.hpp"

namespace grounding {
namespace {

namespace fs = std::filesystem;

TEST(JoinNeighbourTest, AWordLeftBesideALineJoinsItOnlyOnItsRowAndAWordSpaceAway) {
  using linux_backend::PixelTextLine;
  const auto lineOf = [](cv::Rect box, const char* text, float confidence) {
    PixelTextLine line;
    line.box = box;
    line.text = text;
    line.confidence = confidence;
    return line;
  };
  struct Case {
    const char* name;
    cv::Rect box;  // of the word "New" (or "bers")
    const char* text;
    const char* joined;  // the first line's text afterwards; empty: the word was not joined
    cv::Rect joinedBox;
  };
  const std::vector<Case> cases = {
      {"before the line", {80, 101, 34, 18}, "New", "New Members", {80, 100, 170, 20}},
      {"after the line", {262, 102, 40, 18}, "list", "Members list", {120, 100, 182, 20}},
      {"a row below", {80, 125, 34, 18}, "New", "", {}},
      {"too far off", {60, 101, 34, 18}, "New", "", {}},
      {"over the line", {200, 100, 40, 20}, "bers", "", {}},
  };
  for (const Case& c : cases) {
    // The second line is on the first one's row, far off.
    std::vector<PixelTextLine> lines{lineOf({120, 100, 130, 20}, "Members", 0.9f),
                                     lineOf({400, 100, 60, 20}, "$10", 0.92f)};
    const bool joined = linux_backend::joinNeighbour(lines, 2, lineOf(c.box, c.text, 0.7f));
    EXPECT_EQ(joined, std::string(c.joined) != "") << c.name;
    EXPECT_EQ(lines[1].text, "$10") << c.name;
    if (!joined) {
      EXPECT_EQ(lines[0].text, "Members") << c.name;
      continue;
    }
    EXPECT_EQ(lines[0].text, c.joined) << c.name;
    EXPECT_EQ(lines[0].box, c.joinedBox) << c.name;
    EXPECT_FLOAT_EQ(lines[0].confidence, 0.7f) << c.name;  // the lower of the two
  }
}

TEST(TextLineTest, KeepsTextAndDropsMarksReadAsText) {
  struct Case {
    const char* text;
    float confidence;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"Live preview", 0.92f, true}, {"Live preview", 0.39f, false},  // a doubted line
      {"1", 0.91f, true},            {"1", 0.7f, false},              // a lone number needs more
      {"2.", 0.82f, true},           {"15", 0.85f, true},            {"0%", 0.63f, false},
      {"DM", 0.88f, true},           {"Ra", 0.54f, false},           {"Qty", 0.61f, true},
      {"Q", 0.93f, false},           {">", 0.93f, false},            {"\xe2\x80\x9cy", 0.93f, false},  // icons
      {"@", 0.95f, false},           {"é", 0.9f, false},
  };
  for (const Case& c : cases) {
    linux_backend::PixelTextLine line;
    line.text = c.text;
    line.confidence = c.confidence;
    EXPECT_EQ(linux_backend::textLine(line), c.kept) << c.text << " at " << c.confidence;
  }
}

// The lines the line rules make of one line the engine read as these
// words (its text their texts a space apart), joined by "|".
std::string linesOfWords(const std::vector<linux_backend::RecognizedWord>& words) {
  std::string engineText;
  cv::Rect box = words.front().box;
  for (const linux_backend::RecognizedWord& w : words) {
    engineText += (engineText.empty() ? "" : " ") + w.text;
    box |= w.box;
  }
  std::string all;
  for (const linux_backend::PixelTextLine& l :
       linux_backend::textLinesOf({linux_backend::ReadLine{box, engineText, 0.9f, words}})) {
    all += (all.empty() ? "" : "|") + l.text;
  }
  return all;
}

TEST(TextWordsTest, ADashStandingAloneIsNamedByItsLength) {
  using linux_backend::RecognizedWord;
  const std::string en = "\u2013";
  const std::string em = "\u2014";
  // Words as the engine reported them on a definition list and in a
  // terminal: the tallest word, "(str)", is about an em from its top to its
  // bottom.
  const RecognizedWord text{"text", 0.9f, {10, 12, 52, 24}};
  const RecognizedWord type{"(str)", 0.9f, {72, 8, 60, 36}};
  const RecognizedWord the{"the", 0.9f, {172, 10, 40, 24}};
  const RecognizedWord tmux{"tmux", 0.9f, {10, 10, 40, 13}};
  const RecognizedWord man{"man", 0.9f, {80, 13, 28, 10}};
  const auto dash = [](const std::string& name, int left, int width) {
    return RecognizedWord{name, 0.9f, {left, 24, width, 3}};
  };
  struct Case {
    const char* name;
    std::vector<RecognizedWord> words;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"an en dash read as an em dash", {text, type, dash(em, 142, 20), the}, "text (str) " + en + " the"},
      {"an en dash read as one", {text, type, dash(en, 142, 20), the}, "text (str) " + en + " the"},
      {"an em dash read as an en dash", {tmux, dash(en, 58, 17), man}, "tmux " + em + " man"},
      {"an em dash read as one", {tmux, dash(em, 58, 17), man}, "tmux " + em + " man"},
      {"a hyphen is left alone", {text, type, dash("-", 142, 8), RecognizedWord{"the", 0.9f, {160, 10, 40, 24}}},
       "text (str) - the"},
      {"a dash inside a word is left alone",
       {RecognizedWord{"1" + em + "730", 0.9f, {10, 10, 60, 20}}, RecognizedWord{"of", 0.9f, {78, 10, 20, 20}}},
       "1" + em + "730 of"},
  };
  for (const Case& c : cases) EXPECT_EQ(linesOfWords(c.words), c.text) << c.name;
}

TEST(TextWordsTest, AWordComesApartWhereItsCharactersStandAWordSpaceApart) {
  using linux_backend::Glyph;
  using linux_backend::RecognizedWord;
  // A word of characters `advance` pixels apart from `left`, each 12 wide,
  // with `gapAfter` more pixels after character `at` (none when at < 0).
  const auto word = [](const std::string& text, int left, int at = -1, int gapAfter = 0, bool glyphs = true) {
    RecognizedWord w{text, 0.9f, {left, 10, 0, 20}, {}};
    int x = left;
    for (std::size_t k = 0; k < text.size(); ++k) {
      if (glyphs) w.glyphs.push_back(Glyph{text.substr(k, 1), {x, 10, 12, 20}});
      x += 14 + (static_cast<int>(k) == at ? gapAfter : 0);
    }
    w.box.width = x - 2 - left;
    return w;
  };
  // Words 16 pixels apart: the line's narrowest gap between words.
  const RecognizedWord wrapped = word("wrapped", 10);
  const RecognizedWord up = word("up", 122);
  struct Case {
    const char* name;
    std::vector<RecognizedWord> words;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"a one-letter word joined to the word before it", {wrapped, up, word("ina", 164, 1, 14)}, "wrapped up in a"},
      {"and to the word after it", {wrapped, up, word("acomponent", 164, 0, 16)}, "wrapped up a component"},
      {"a gap narrower than the line's spaces", {wrapped, up, word("ina", 164, 1, 12)}, "wrapped up ina"},
      {"two words tell nothing of the line's spaces", {word("up", 10), word("ina", 52, 1, 14)}, "up ina"},
      {"a word whose characters the engine did not give", {wrapped, up, word("ina", 164, 1, 14, false)},
       "wrapped up ina"},
  };
  for (const Case& c : cases) EXPECT_EQ(linesOfWords(c.words), c.text) << c.name;
}

TEST(TextWordsTest, AnOpeningQuoteIsOfTheKindThatClosesIt) {
  // Lines as the engine read them: the straight quotes of code come back
  // with a curly opening one; prose keeps its curly quotes and apostrophes.
  struct Case {
    std::string read;
    std::string kept;
  };
  const std::vector<Case> cases = {
      {"\u2018transformation',", "'transformation',"},
      {"isoption(&text, \u2018a', \u201cascii-output\", is_short)", "isoption(&text, 'a', \"ascii-output\", is_short)"},
      {"pipe-pane -o \u2018cat >>~/output.#I-#P'", "pipe-pane -o 'cat >>~/output.#I-#P'"},
      {"{\u2018a': 1, \u2018b': 2}", "{'a': 1, 'b': 2}"},
      {"the \u2018hello\u2019 world", "the \u2018hello\u2019 world"},
      {"\u201cdon't stop\u201d", "\u201cdon't stop\u201d"},       // an apostrophe closes nothing
      {"\u2018don't stop'", "'don't stop'"},                       // but the quote after it does
      {"\u201cquoted\u201d and it's", "\u201cquoted\u201d and it's"},
      {"an \u2018unclosed quote", "an \u2018unclosed quote"},
      {"\u2018single\" and double\"", "\u2018single\" and double\""},  // a double quote closes no single one
  };
  for (const Case& c : cases) {
    const std::vector<linux_backend::PixelTextLine> lines =
        linux_backend::textLinesOf({linux_backend::ReadLine{{10, 10, 300, 20}, c.read, 0.9f, {}}});
    ASSERT_EQ(lines.size(), 1u) << c.read;
    EXPECT_EQ(lines[0].text, c.kept) << c.read;
  }
}

TEST(TextWordsTest, ALineKeepsItsTextWordsAndComesApartAtWideGaps) {
  using linux_backend::PixelTextLine;
  using linux_backend::RecognizedWord;
  // Words as the engine reported them on an admin page's top bar and sidebar.
  const RecognizedWord doubtedIcon{"08", 0.17f, {20, 10, 24, 25}};
  const RecognizedWord live{"Live", 0.91f, {60, 12, 46, 19}};
  const RecognizedWord preview{"preview", 0.93f, {112, 12, 92, 22}};
  const RecognizedWord counter{"(7", 0.45f, {220, 14, 11, 14}};
  const RecognizedWord glyph{"e&", 0.0f, {300, 4, 35, 42}};
  const RecognizedWord doubtedNext{"Ra", 0.3f, {48, 12, 20, 20}};
  // A trusted icon, taller than its label and a gap before it, and first
  // words that are text: a number, a capitalised word.
  const RecognizedWord icon{"@", 0.91f, {28, 82, 24, 24}};
  const RecognizedWord dashboard{"Dashboard", 0.91f, {64, 85, 126, 18}};
  const RecognizedWord checkbox{"&", 0.9f, {28, 86, 14, 14}};  // no taller than the label, but signs only
  const RecognizedWord dollar{"$", 0.9f, {28, 85, 9, 18}};       // a currency sign a hair before its amount
  const RecognizedWord amount{"29", 0.92f, {39, 85, 20, 18}};
  const RecognizedWord tight{"@", 0.91f, {28, 82, 24, 24}};
  const RecognizedWord next{"Dashboard", 0.91f, {55, 85, 126, 18}};  // 3 pixels after the mark
  const RecognizedWord count{"2", 0.93f, {28, 84, 12, 19}};
  const RecognizedWord members{"Members", 0.89f, {46, 84, 90, 19}};  // a space after the count
  const RecognizedWord trustedIcon{"08", 0.83f, {20, 8, 24, 27}};  // a layout icon read as digits, sure of them
  const RecognizedWord up{"Up", 0.92f, {28, 84, 26, 22}};
  const RecognizedWord to{"to", 0.92f, {60, 85, 18, 17}};
  // A table's row: its number, then its task a column further; a label and
  // its count.
  const RecognizedWord row{"1.", 0.82f, {296, 592, 16, 13}};
  const RecognizedWord update{"Update", 0.92f, {329, 592, 64, 15}};
  const RecognizedWord software{"software", 0.92f, {400, 592, 82, 15}};
  const RecognizedWord inbox{"Inbox", 0.92f, {40, 300, 44, 15}};
  const RecognizedWord unread{"12", 0.9f, {112, 301, 16, 13}};
  // Monospaced text: a space is a character cell, as wide as a word is tall.
  const RecognizedWord git{"git", 0.9f, {20, 200, 34, 15}};
  const RecognizedWord status{"status", 0.9f, {68, 200, 70, 15}};
  const RecognizedWord flag{"-s", 0.9f, {152, 200, 22, 15}};
  const RecognizedWord list{"ls", 0.9f, {20, 240, 22, 15}};
  const RecognizedWord all{"-la", 0.9f, {56, 240, 34, 15}};
  // A prompt a monospaced space before its command; an icon read as a sign
  // a space before its label, which the engine doubts.
  const RecognizedWord prompt{"$", 0.9f, {20, 280, 9, 15}};
  const RecognizedWord pip{"pip", 0.9f, {42, 283, 30, 14}};
  const RecognizedWord install{"install", 0.9f, {85, 280, 70, 15}};
  const RecognizedWord tableIcon{"&", 0.58f, {532, 238, 24, 28}};
  const RecognizedWord dataTable{"DataTable", 0.85f, {570, 236, 170, 33}};
  const RecognizedWord example{"Example", 0.91f, {758, 236, 131, 33}};
  struct Expected {
    std::string text;
    cv::Rect box;
    float confidence;
  };
  struct Case {
    const char* name;
    std::vector<RecognizedWord> words;
    std::optional<std::vector<Expected>> lines;  // nothing: the line stays as the engine read it
  };
  const std::vector<Case> cases = {
      {"a doubted icon before a label", {doubtedIcon, live, preview}, {{{"Live preview", {60, 12, 144, 22}, 0.92f}}}},
      {"doubted words at both ends and between",
       {doubtedIcon, live, counter, preview, glyph},
       {{{"Live preview", {60, 12, 144, 22}, 0.92f}}}},
      {"every word trusted", {live, preview}, std::nullopt},
      {"every word doubted", {doubtedIcon, doubtedNext}, std::nullopt},
      {"no words", {}, std::nullopt},
      {"a tall mark set apart before a label", {icon, dashboard}, {{{"Dashboard", {64, 85, 126, 18}, 0.91f}}}},
      {"a tall mark close to the next word", {tight, next}, std::nullopt},
      {"signs set apart before a label", {checkbox, dashboard}, {{{"Dashboard", {64, 85, 126, 18}, 0.91f}}}},
      {"a sign close to the next word", {dollar, amount}, std::nullopt},
      {"a count a space before its word", {count, members}, std::nullopt},
      {"an icon read as digits, taller than its label and set apart",
       {trustedIcon, live, preview},
       {{{"Live preview", {60, 12, 144, 22}, 0.92f}}}},
      {"a capitalised word with a descender", {up, to}, std::nullopt},
      {"a mark alone", {icon}, std::nullopt},
      {"monospaced words", {git, status, flag}, std::nullopt},
      {"two monospaced words", {list, all}, std::nullopt},
      {"a prompt a space before its command", {prompt, pip, install}, std::nullopt},
      {"a doubted sign a space before its label",
       {tableIcon, dataTable, example},
       {{{"DataTable Example", {570, 236, 319, 33}, 0.88f}}}},
      {"a table's cells", {row, update, software},
       {{{"1.", {296, 592, 16, 13}, 0.82f}, {"Update software", {329, 592, 153, 15}, 0.92f}}}},
      {"a label and its count", {inbox, unread},
       {{{"Inbox", {40, 300, 44, 15}, 0.92f}, {"12", {112, 301, 16, 13}, 0.9f}}}},
  };
  for (const Case& c : cases) {
    const std::optional<std::vector<PixelTextLine>> lines = linux_backend::linesOfTextWords(c.words);
    ASSERT_EQ(lines.has_value(), c.lines.has_value()) << c.name;
    if (!lines) continue;
    ASSERT_EQ(lines->size(), c.lines->size()) << c.name;
    for (std::size_t k = 0; k < lines->size(); ++k) {
      EXPECT_EQ((*lines)[k].text, (*c.lines)[k].text) << c.name;
      EXPECT_EQ((*lines)[k].box, (*c.lines)[k].box) << c.name;
      EXPECT_NEAR((*lines)[k].confidence, (*c.lines)[k].confidence, 1e-6) << c.name;
    }
  }
}

}  // namespace
}  // namespace grounding
