// The Linux text pipeline and its passes, driven by a scripted reader: no
// engine runs. Each test draws a small prepared page (dark marks on white,
// as the preparation leaves it), gives the lines read so far, and scripts
// what the reader answers for each image it is handed; it then checks what
// the pass asked to read (the images, their mode) and what it kept.
#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "analysis_linux_text.hpp"

namespace grounding::linux_backend {
namespace {

// Answers each reading with what `answer` says for the image (by default:
// nothing read), and keeps every image it was handed.
class ScriptedReader final : public TextReader {
 public:
  struct Call {
    cv::Mat image;
    PageMode mode;
    int resolution;
  };
  std::function<std::optional<std::vector<ReadLine>>(const cv::Mat&, std::size_t call)> answer;
  std::vector<Call> calls;

  std::optional<std::vector<ReadLine>> read(const cv::Mat& grey, PageMode mode, int resolution) override {
    calls.push_back({grey.clone(), mode, resolution});
    if (!answer) return std::vector<ReadLine>{};
    return answer(grey, calls.size() - 1);
  }
};

ReadLine readLine(const std::string& text, cv::Rect box, float confidence) {
  return ReadLine{box, text, confidence, {}};
}

PixelTextLine line(const std::string& text, cv::Rect box, float confidence = 0.9f) {
  return PixelTextLine{box, text, confidence};
}

cv::Mat whitePage(int width, int height) { return cv::Mat(height, width, CV_8UC1, cv::Scalar(255)); }

void mark(cv::Mat& page, cv::Rect box, int level) { page(box).setTo(cv::Scalar(level)); }

std::string texts(const std::vector<PixelTextLine>& lines) {
  std::string all;
  for (const PixelTextLine& l : lines) all += "[" + l.text + "]";
  return all;
}

// --- The pipeline

TEST(TextPipelineTest, ReadsAPageOfManyLinesInBandsAndPutsEachLineAtItsRow) {
  // 60 lines of ink 8 rows tall, 6 blank rows apart: more than a page read
  // whole, so it is read in bands, each an image of its own.
  cv::Mat page = whitePage(200, 60 * 14);
  for (int k = 0; k < 60; ++k) mark(page, {10, 14 * k + 3, 150, 8}, 0);
  ScriptedReader reader;
  // Every band answers one line at its top-left corner.
  reader.answer = [](const cv::Mat&, std::size_t) {
    return std::vector<ReadLine>{readLine("line", {0, 3, 150, 8}, 0.9f)};
  };
  PassSelection none;
  for (std::string_view name : passNames()) none.off.emplace_back(name);
  const std::optional<std::vector<PixelTextLine>> lines = readPage(reader, {page, {}, 150}, none);
  ASSERT_TRUE(lines.has_value());
  const std::vector<TextBand> bands = textBands(page, 40, 10, 3, 192);
  ASSERT_GT(bands.size(), 1u);
  ASSERT_EQ(reader.calls.size(), bands.size());
  ASSERT_EQ(lines->size(), bands.size());
  for (std::size_t k = 0; k < bands.size(); ++k) {
    EXPECT_EQ(reader.calls[k].mode, PageMode::SparseText);
    EXPECT_EQ(reader.calls[k].resolution, 150);
    EXPECT_EQ(reader.calls[k].image.rows, bands[k].read.size());
    EXPECT_EQ((*lines)[k].box.y, bands[k].read.start + 3) << "band " << k;
  }
}

TEST(TextPipelineTest, ReadsEachLineOfDenseTextOnceWhereBandsOverlap) {
  // 80 lines of 14 rows, 15 rows apart, each with two rows of little ink
  // above and below its middle rows (ascenders, descenders): the single
  // blank row between two lines is too narrow to cut in, so the bands are
  // cut between lines and read across the cuts. The reader reads every run
  // of inked rows in its image, the pieces of lines at its edges included,
  // named by the row they start at in the page.
  cv::Mat page = whitePage(200, 80 * 15 + 20);
  for (int k = 0; k < 80; ++k) {
    mark(page, {10, 10 + 15 * k, 3, 14}, 0);
    mark(page, {10, 12 + 15 * k, 150, 10}, 0);
  }
  const std::vector<TextBand> bands = textBands(page, 40, 10, 3, 192);
  ScriptedReader reader;
  std::size_t piecesRead = 0;
  reader.answer = [&](const cv::Mat& image, std::size_t call) {
    const int offset = bands.at(call).read.start;
    std::vector<ReadLine> read;
    const auto inked = [&](int y) { return cv::countNonZero(image.row(y) < 128) > 0; };
    for (int y = 0; y < image.rows;) {
      if (!inked(y)) {
        ++y;
        continue;
      }
      int end = y;
      while (end < image.rows && inked(end)) ++end;
      read.push_back(readLine(std::to_string(offset + y), {10, y, 150, end - y}, 0.9f));
      ++piecesRead;
      y = end;
    }
    return read;
  };
  PassSelection none;
  for (std::string_view name : passNames()) none.off.emplace_back(name);
  const std::optional<std::vector<PixelTextLine>> lines = readPage(reader, {page, {}, 150}, none);
  ASSERT_TRUE(lines.has_value());
  ASSERT_GT(reader.calls.size(), 4u);
  ASSERT_EQ(reader.calls.size(), bands.size());
  // The reads overlap: each but the first began before the rows it answers
  // for, and pieces of lines were read and left to the band they belong to.
  for (std::size_t k = 1; k < bands.size(); ++k) EXPECT_LT(bands[k].read.start, bands[k].rows.start);
  EXPECT_GT(piecesRead, 80u);
  ASSERT_EQ(lines->size(), 80u);
  for (int k = 0; k < 80; ++k) {
    EXPECT_EQ((*lines)[k].text, std::to_string(10 + 15 * k)) << "line " << k;
    EXPECT_EQ((*lines)[k].box, cv::Rect(10, 10 + 15 * k, 150, 14)) << "line " << k;
  }
}

TEST(TextPipelineTest, FailsWhenAnyReadingFailsAndRunsOnlyThePassesSwitchedOn) {
  cv::Mat page = whitePage(300, 100);
  mark(page, {20, 20, 60, 14}, 0);   // read by the sparse reading
  mark(page, {200, 60, 30, 14}, 0);  // left over
  const auto sparseOnly = [](const cv::Mat& image, std::size_t call) -> std::optional<std::vector<ReadLine>> {
    if (call == 0) return std::vector<ReadLine>{readLine("Welcome", {20, 20, 60, 14}, 0.9f)};
    (void)image;
    return std::vector<ReadLine>{readLine("12", {10, 10, 30, 14}, 0.95f)};
  };
  {
    ScriptedReader reader;
    reader.answer = sparseOnly;
    const auto lines = readPage(reader, {page, {}, 150});
    ASSERT_TRUE(lines.has_value());
    EXPECT_EQ(texts(*lines), "[Welcome][12]");
  }
  {
    ScriptedReader reader;
    reader.answer = sparseOnly;
    const auto lines = readPage(reader, {page, {}, 150}, PassSelection{{"leftover-marks"}});
    ASSERT_TRUE(lines.has_value());
    EXPECT_EQ(texts(*lines), "[Welcome]");
    EXPECT_EQ(reader.calls.size(), 1u);  // no pass found anything else to read
  }
  for (std::size_t failing : {0u, 1u}) {
    ScriptedReader reader;
    reader.answer = [&](const cv::Mat& image, std::size_t call) -> std::optional<std::vector<ReadLine>> {
      if (call == failing) return std::nullopt;
      return sparseOnly(image, call);
    };
    EXPECT_FALSE(readPage(reader, {page, {}, 150}).has_value()) << "reading " << failing << " fails";
  }
}

TEST(TextPipelineTest, ObserverSeesEachPassThatRunsWithTheLinesBeforeAndAfterIt) {
  cv::Mat page = whitePage(300, 100);
  mark(page, {200, 60, 30, 14}, 0);
  ScriptedReader reader;
  reader.answer = [](const cv::Mat&, std::size_t call) -> std::optional<std::vector<ReadLine>> {
    if (call == 0) return std::vector<ReadLine>{};
    return std::vector<ReadLine>{readLine("12", {10, 10, 30, 14}, 0.95f)};
  };
  std::vector<std::string> seen;
  const auto lines = readPage(reader, {page, {}, 150}, PassSelection{{"pale-rows"}},
                              [&](std::string_view name, const std::vector<PixelTextLine>& before,
                                  const std::vector<PixelTextLine>& after, double ms) {
                                seen.push_back(std::string(name) + " " + std::to_string(before.size()) + "->" +
                                               std::to_string(after.size()));
                                EXPECT_GE(ms, 0.0);
                              });
  ASSERT_TRUE(lines.has_value());
  EXPECT_EQ(seen, (std::vector<std::string>{"leftover-marks 0->1", "faint-marks 1->1", "row-joins 1->1"}));
}

TEST(TextPipelineTest, APieceReadByALaterPassJoinsTheLineEitherSideOfIt) {
  // A sentence whose inline code the sparse reading doubted and left out:
  // it came back as two lines with a gap where the code stands. The code
  // is read as a leftover mark and, a word space from both, makes the
  // sentence one line again.
  cv::Mat page = whitePage(300, 60);
  mark(page, {20, 20, 100, 14}, 0);
  mark(page, {128, 20, 30, 14}, 0);
  mark(page, {166, 20, 80, 14}, 0);
  ScriptedReader reader;
  reader.answer = [](const cv::Mat& image, std::size_t call) -> std::optional<std::vector<ReadLine>> {
    if (call == 0) {
      return std::vector<ReadLine>{readLine("invokes the", {20, 20, 100, 14}, 0.9f),
                                   readLine("which prints", {166, 20, 80, 14}, 0.9f)};
    }
    cv::Mat ink = image < 128;
    return std::vector<ReadLine>{readLine("--help,", cv::boundingRect(ink), 0.9f)};
  };
  const auto lines = readPage(reader, {page, {}, 150});
  ASSERT_TRUE(lines.has_value());
  EXPECT_EQ(texts(*lines), "[invokes the --help, which prints]");
  ASSERT_EQ(lines->size(), 1u);
  EXPECT_EQ((*lines)[0].box, cv::Rect(20, 20, 226, 14));
}

// --- row-joins

TEST(RowJoinsPassTest, JoinsPiecesOfOneRowAWordSpaceApartAndNothingElse) {
  struct Case {
    const char* name;
    std::vector<PixelTextLine> lines;
    const char* joined;
  };
  const Case cases[] = {
      // Monospaced code: a space is a whole cell, 1.2 advances.
      {"keyword and name", {line("import", {104, 151, 45, 11}), line("enum", {158, 153, 30, 7})}, "[import enum]"},
      {"three pieces, read out of order",
       {line("annotations", {286, 111, 88, 11}), line("from", {104, 111, 30, 9}), line("import", {143, 111, 45, 11}),
        line("__future__", {197, 111, 80, 11})},
       "[from import __future__ annotations]"},
      // A line number and its code, menu entries: far wider apart than a space.
      {"line number", {line("12", {65, 331, 13, 9}), line("from abc", {104, 331, 70, 11})}, "[12][from abc]"},
      {"menu", {line("Home", {20, 10, 40, 14}), line("Pricing", {90, 10, 56, 14})}, "[Home][Pricing]"},
      {"two rows", {line("import", {104, 151, 45, 11}), line("enum", {158, 171, 30, 7})}, "[import][enum]"},
      {"overlapping", {line("import", {104, 151, 45, 11}), line("port", {130, 151, 30, 11})}, "[import][port]"},
  };
  for (const Case& c : cases) {
    std::vector<PixelTextLine> lines = c.lines;
    ScriptedReader reader;
    ASSERT_TRUE(joinRowPieces(reader, {whitePage(10, 10), {}, 150}, lines)) << c.name;
    EXPECT_TRUE(reader.calls.empty()) << c.name;
    EXPECT_EQ(texts(lines), c.joined) << c.name;
  }
  std::vector<PixelTextLine> lines{line("import", {104, 151, 45, 11}, 0.95f), line("enum", {158, 153, 30, 7}, 0.8f)};
  ScriptedReader reader;
  ASSERT_TRUE(joinRowPieces(reader, {whitePage(10, 10), {}, 150}, lines));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].box, cv::Rect(104, 151, 84, 11));
  EXPECT_FLOAT_EQ(lines[0].confidence, 0.8f);
}

// --- pale-rows

TEST(PaleRowsPassTest, ReplacesARunOnlyByASureReadingThatAddsLettersAndKeepsThem) {
  // A pale line read in part ("For"), marks just past its end that it left
  // out, and a dark line nearby that is read already.
  cv::Mat page = whitePage(400, 100);
  mark(page, {50, 40, 60, 16}, 170);
  mark(page, {116, 42, 5, 12}, 170);
  mark(page, {130, 40, 20, 16}, 0);
  const std::vector<PixelTextLine> before{line("For", {50, 40, 60, 16}), line("Save", {130, 40, 20, 16})};
  struct Case {
    const char* reading;
    float confidence;
    const char* kept;
  };
  const Case cases[] = {
      {"For individuals", 0.9f, "[Save][For individuals]"},
      {"For individuals", 0.6f, "[For][Save]"},  // not sure of it
      {"Fo", 0.95f, "[For][Save]"},              // fewer letters
      {"Tor individuals", 0.9f, "[For][Save]"},  // drops a letter it had read
  };
  for (const Case& c : cases) {
    ScriptedReader reader;
    reader.answer = [&](const cv::Mat&, std::size_t) {
      return std::vector<ReadLine>{readLine(c.reading, {10, 14, 100, 16}, c.confidence)};
    };
    std::vector<PixelTextLine> lines = before;
    ASSERT_TRUE(rereadPaleRows(reader, {page, {}, 150}, lines)) << c.reading;
    EXPECT_EQ(texts(lines), c.kept) << c.reading << " " << c.confidence;
    ASSERT_EQ(reader.calls.size(), 1u);
    const ScriptedReader::Call& call = reader.calls[0];
    EXPECT_EQ(call.mode, PageMode::SingleBlock);
    // The run with three heights of room each side, padded: the dark line
    // in its room is painted out, the pale marks stretched to full ink.
    const cv::Point origin(50 - 48, 40 - 4);
    const auto at = [&](int x, int y) { return call.image.at<unsigned char>(y - origin.y + 10, x - origin.x + 10); };
    EXPECT_EQ(at(140, 48), 255);
    EXPECT_EQ(at(60, 48), 0);
    EXPECT_EQ(at(118, 48), 0);
    if (std::string(c.kept).find("individuals") != std::string::npos) {
      EXPECT_EQ(lines.back().box, cv::Rect(origin.x, origin.y + 4, 100, 16));
    }
  }
}

TEST(PaleRowsPassTest, LeavesALonePaleLineWithNothingBesideItAlone) {
  cv::Mat page = whitePage(400, 100);
  mark(page, {50, 40, 60, 16}, 170);
  std::vector<PixelTextLine> lines{line("Search", {50, 40, 60, 16})};
  ScriptedReader reader;
  ASSERT_TRUE(rereadPaleRows(reader, {page, {}, 150}, lines));
  EXPECT_TRUE(reader.calls.empty());
  EXPECT_EQ(texts(lines), "[Search]");
}

// --- leftover-marks and faint-marks

TEST(LeftoverMarksPassTest, ReadsTheMarksNoLineCoversOneByOneAndKeepsNumbersAndWords) {
  cv::Mat page = whitePage(400, 140);
  mark(page, {20, 20, 80, 16}, 0);    // the line read already
  mark(page, {108, 22, 12, 12}, 0);   // a count just after it
  mark(page, {300, 80, 14, 14}, 0);   // a lone number
  mark(page, {200, 80, 20, 20}, 0);   // an icon
  mark(page, {40, 110, 20, 12}, 0);   // two pieces of one label, further apart
  mark(page, {72, 110, 20, 12}, 0);   // than their outlines join, read together
  std::vector<PixelTextLine> lines{line("Total", {20, 20, 80, 16})};
  ScriptedReader reader;
  // Told apart by their size: padded by 10, grown by the outline's join and
  // the margin.
  reader.answer = [](const cv::Mat& image, std::size_t) {
    std::vector<ReadLine> read;
    const cv::Rect inside(10, 10, image.cols - 20, image.rows - 20);
    if (image.cols == 12 + 8 + 8 + 20) read.push_back(readLine("42", inside, 0.9f));
    if (image.cols == 14 + 8 + 8 + 20) read.push_back(readLine("7", inside, 0.9f));
    if (image.cols == 20 + 8 + 8 + 20) read.push_back(readLine("Q", inside, 0.95f));
    if (image.cols == 52 + 8 + 8 + 20) read.push_back(readLine("Sign up", inside, 0.9f));
    return std::optional(read);
  };
  ASSERT_TRUE(readLeftoverMarks(reader, {page, {}, 150}, lines));
  EXPECT_EQ(reader.calls.size(), 4u);
  for (const ScriptedReader::Call& call : reader.calls) EXPECT_EQ(call.mode, PageMode::SingleBlock);
  std::vector<std::string> read;
  for (const PixelTextLine& l : lines) read.push_back(l.text);
  std::sort(read.begin() + 1, read.end());
  // The count joins the line it stands beside; the icon's letter is no text.
  EXPECT_EQ(read, (std::vector<std::string>{"Total 42", "7", "Sign up"}));
  // Its box reaches over the count's piece (its outline grown by the join, and the margin).
  EXPECT_EQ(lines[0].box, cv::Rect(20, 18, 108, 20));
}

TEST(LeftoverMarksPassTest, ReadsNothingOnAPageOfMoreMarksThanLabels) {
  cv::Mat page = whitePage(1200, 600);
  for (int k = 0; k < 120; ++k) mark(page, {20 + 95 * (k % 12), 20 + 55 * (k / 12), 30, 14}, 0);
  std::vector<PixelTextLine> lines;
  ScriptedReader reader;
  ASSERT_TRUE(readLeftoverMarks(reader, {page, {}, 150}, lines));
  EXPECT_TRUE(reader.calls.empty());
  EXPECT_TRUE(leftoverRegions(page, {}, false).empty());
}

TEST(FaintMarksPassTest, KeepsOnlyASureReadingOfAFewCharactersAwayFromTheLines) {
  cv::Mat page = whitePage(400, 120);
  mark(page, {20, 20, 80, 16}, 0);     // a line read already
  mark(page, {108, 22, 30, 12}, 180);  // the pale rest of its last word
  mark(page, {200, 80, 60, 14}, 180);  // a pale heading on its own
  mark(page, {300, 20, 8, 14}, 180);   // too narrow for three characters
  const std::vector<PixelTextLine> before{line("Total", {20, 20, 80, 16})};
  struct Case {
    const char* reading;
    float confidence;
    const char* kept;
  };
  const Case cases[] = {
      {"Settings", 0.9f, "[Total][Settings]"},
      {"Settings", 0.7f, "[Total]"},
      {"ab", 0.95f, "[Total]"},
  };
  for (const Case& c : cases) {
    ScriptedReader reader;
    reader.answer = [&](const cv::Mat& image, std::size_t) {
      return std::vector<ReadLine>{readLine(c.reading, {10, 10, image.cols - 20, image.rows - 20}, c.confidence)};
    };
    std::vector<PixelTextLine> lines = before;
    ASSERT_TRUE(readFaintMarks(reader, {page, {}, 150}, lines));
    EXPECT_EQ(reader.calls.size(), 2u) << c.reading;
    EXPECT_EQ(texts(lines), c.kept) << c.reading << " " << c.confidence;
  }
}

// --- The reader's lines through the line rules

TEST(TextLinesOfTest, SplitsAReadLineByItsWordsOrKeepsItWholeWithoutThem) {
  ReadLine withIcon{{0, 0, 200, 20}, "@ Dashboard", 0.7f,
                    {{"@", 0.3f, {0, 0, 20, 20}}, {"Dashboard", 0.95f, {40, 2, 160, 16}}}};
  ReadLine noWords{{0, 40, 100, 16}, "Reports", 0.9f, {}};
  ReadLine doubted{{0, 80, 30, 16}, "Ra", 0.6f, {}};
  const std::vector<PixelTextLine> lines = textLinesOf({withIcon, noWords, doubted});
  EXPECT_EQ(texts(lines), "[Dashboard][Reports]");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].box, cv::Rect(40, 2, 160, 16));
}

}  // namespace
}  // namespace grounding::linux_backend
