// The pure parts of the Linux text backend's pipeline and passes, on drawn
// grey pages and given lines: the bands a page is read in, the pale runs
// read again and what of a second reading is kept, the outlines of leftover
// marks, the badges in a piece.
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

// A drawn line of text for the band tests: rows [start, end) of which the
// middle ones hold much ink (40 columns) and the first and last `fringe`
// rows little (2 columns), as ascenders and descenders do.
struct DrawnLine {
  int start;
  int end;
  int fringe = 0;
};

cv::Mat pageOfLines(int rows, const std::vector<DrawnLine>& lines) {
  cv::Mat page(rows, 60, CV_8UC1, cv::Scalar(255));
  for (const DrawnLine& l : lines) {
    page.rowRange(l.start, l.end).colRange(10, 12).setTo(cv::Scalar(20));
    page.rowRange(l.start + l.fringe, l.end - l.fringe).colRange(10, 50).setTo(cv::Scalar(20));
  }
  return page;
}

// `count` lines of `height` rows, `pitch` rows apart from row `first`.
std::vector<DrawnLine> evenlySpaced(int first, int count, int height, int pitch, int fringe = 0) {
  std::vector<DrawnLine> lines;
  for (int k = 0; k < count; ++k) lines.push_back({first + k * pitch, first + k * pitch + height, fringe});
  return lines;
}

TEST(TextBandsTest, EveryLineIsWholeInTheOneBandThatAnswersForIt) {
  struct Case {
    const char* name;
    int rows;
    std::vector<DrawnLine> ink;
    int wholeLines;     // a page with at most this many runs is one band
    int lines;          // otherwise at most this many runs of ink per band
    std::size_t bands;  // expected count
  };
  std::vector<DrawnLine> paragraphs;  // 5 paragraphs of 8 lines 2 rows apart, 14 blank rows between
  for (int p = 0; p < 5; ++p) {
    for (const DrawnLine& l : evenlySpaced(10 + p * 268, 8, 30, 32)) paragraphs.push_back(l);
  }
  const std::vector<Case> cases = {
      {"even lines", 1000, evenlySpaced(0, 25, 30, 40), 8, 8, 4},
      {"fewer lines than a band holds", 1000, evenlySpaced(0, 25, 30, 40), 30, 30, 1},
      {"few enough lines to read whole", 1000, evenlySpaced(0, 25, 30, 40), 25, 4, 1},
      {"too many lines to read whole: small bands", 1000, evenlySpaced(0, 25, 30, 40), 20, 4, 7},
      {"no blank row", 1000, {{0, 1000}}, 0, 8, 1},
      {"a wide gap beside narrow ones", 1000, {{0, 150}, {155, 180}, {200, 290}, {295, 1000}}, 2, 2, 2},
      // Dense text: cut between lines with too few blank rows, or none.
      {"lines two blank rows apart", 990, evenlySpaced(0, 31, 30, 32), 0, 8, 4},
      {"touching lines", 1000, evenlySpaced(0, 50, 20, 20, 4), 10, 8, 7},
      {"lines that overlap by their fringes", 1000, evenlySpaced(0, 55, 20, 18, 4), 10, 8, 7},
      {"a few tight lines are read whole", 1000, evenlySpaced(100, 12, 30, 32), 20, 8, 1},
      {"tight paragraphs: counted by their lines", 1400, paragraphs, 20, 8, 6},
  };
  for (const Case& c : cases) {
    const cv::Mat page = pageOfLines(c.rows, c.ink);
    const std::vector<linux_backend::TextBand> bands = linux_backend::textBands(page, c.wholeLines, c.lines, 3, 192);
    ASSERT_EQ(bands.size(), c.bands) << c.name;
    EXPECT_EQ(bands.front().rows.start, 0) << c.name;
    EXPECT_EQ(bands.back().rows.end, c.rows) << c.name;
    for (std::size_t i = 0; i < bands.size(); ++i) {
      const linux_backend::TextBand& band = bands[i];
      if (i + 1 < bands.size()) {
        EXPECT_EQ(bands[i + 1].rows.start, band.rows.end) << c.name;
      }
      EXPECT_LE(band.read.start, band.rows.start) << c.name;
      EXPECT_GE(band.read.end, band.rows.end) << c.name;
      EXPECT_GE(band.read.start, 0) << c.name;
      EXPECT_LE(band.read.end, c.rows) << c.name;
      // The lines this band answers for (their middle row is its own) lie
      // wholly in what it reads, and there are few of them.
      int own = 0;
      for (const DrawnLine& l : c.ink) {
        if (l.start + l.end < 2 * band.rows.start || l.start + l.end >= 2 * band.rows.end) continue;
        ++own;
        EXPECT_LE(band.read.start, l.start) << c.name << ": band " << i;
        EXPECT_GE(band.read.end, l.end) << c.name << ": band " << i;
      }
      if (bands.size() > 1) {
        EXPECT_LE(own, c.lines) << c.name << ": band " << i;
      }
      // A band read as it is ends in blank rows: no line is split or touched.
      if (band.read == band.rows && i + 1 < bands.size()) {
        for (int y = band.rows.end - 1; y <= band.rows.end + 1; ++y) {
          const bool inked = std::any_of(c.ink.begin(), c.ink.end(), [&](const DrawnLine& l) {
            return l.start <= y && y < l.end;
          });
          EXPECT_FALSE(inked) << c.name << ": cut at " << band.rows.end;
        }
      }
    }
  }
  // The widest gap is preferred: the page above is cut at its 20-row gap.
  const cv::Mat page = pageOfLines(1000, {{0, 150}, {155, 180}, {200, 290}, {295, 1000}});
  EXPECT_EQ(linux_backend::textBands(page, 2, 2, 3, 192).front().rows.end, 190);
  // A blank gap is preferred to a cut between dense lines: the tight
  // paragraphs are cut only between paragraphs.
  std::vector<DrawnLine> fourParagraphs;
  for (int p = 0; p < 4; ++p) {
    for (const DrawnLine& l : evenlySpaced(p * 268, 8, 30, 32)) fourParagraphs.push_back(l);
  }
  const cv::Mat tight = pageOfLines(1100, fourParagraphs);
  for (const linux_backend::TextBand& band : linux_backend::textBands(tight, 20, 8, 3, 192)) {
    EXPECT_EQ(band.read, band.rows) << band.rows.start << "-" << band.rows.end;
  }
}

TEST(FindBadgesTest, FindsFilledShapesWithALabelButNotLettersOrPlainMarks) {
  struct Case {
    const char* name;
    std::function<void(cv::Mat&)> draw;
    std::size_t badges;
  };
  const std::vector<Case> cases = {
      {"a red disc with a white 3 on a speech bubble",
       [](cv::Mat& piece) {
         cv::ellipse(piece, {16, 22}, {11, 8}, 0, 0, 360, cv::Scalar(100, 100, 100), 2, cv::LINE_AA);
         drawBadge(piece, cv::Rect(22, 6, 16, 16), cv::Scalar(220, 53, 69));
         cv::putText(piece, "3", {26, 19}, cv::FONT_HERSHEY_SIMPLEX, 0.4, cv::Scalar(255, 255, 255), 1, cv::LINE_AA);
       },
       1},
      {"a yellow pill with a dark 15 on a grey bell",
       [](cv::Mat& piece) {
         cv::rectangle(piece, cv::Rect(6, 10, 18, 18), cv::Scalar(90, 90, 90), cv::FILLED);
         drawBadge(piece, cv::Rect(18, 6, 22, 15), cv::Scalar(255, 193, 7));
         cv::putText(piece, "15", {21, 18}, cv::FONT_HERSHEY_SIMPLEX, 0.4, cv::Scalar(33, 37, 41), 1, cv::LINE_AA);
       },
       1},
      {"a bold blue letter, whose counter is a solid blob",
       [](cv::Mat& piece) {
         cv::putText(piece, "A", {8, 30}, cv::FONT_HERSHEY_DUPLEX, 0.9, cv::Scalar(13, 110, 253), 3, cv::LINE_AA);
       },
       0},
      {"a grey disc with a white 3 (an avatar or an icon, not a badge)",
       [](cv::Mat& piece) {
         drawBadge(piece, cv::Rect(14, 6, 18, 18), cv::Scalar(108, 117, 125));
         cv::putText(piece, "3", {19, 20}, cv::FONT_HERSHEY_SIMPLEX, 0.45, cv::Scalar(255, 255, 255), 1, cv::LINE_AA);
       },
       0},
      {"a red disc with nothing in it",
       [](cv::Mat& piece) { drawBadge(piece, cv::Rect(14, 6, 18, 18), cv::Scalar(220, 53, 69)); }, 0},
      {"a red pill far too large for a label",
       [](cv::Mat& piece) {
         drawBadge(piece, cv::Rect(2, 2, 44, 42), cv::Scalar(220, 53, 69));
         cv::putText(piece, "3", {14, 34}, cv::FONT_HERSHEY_SIMPLEX, 0.9, cv::Scalar(255, 255, 255), 2, cv::LINE_AA);
       },
       0},
  };
  for (const Case& c : cases) {
    cv::Mat piece(48, 48, CV_8UC3, cv::Scalar(255, 255, 255));
    c.draw(piece);
    const std::vector<linux_backend::Badge> badges = linux_backend::findBadges(piece, 1.5);
    ASSERT_EQ(badges.size(), c.badges) << c.name;
    for (const linux_backend::Badge& badge : badges) {
      EXPECT_EQ(badge.label & badge.shape, badge.label) << c.name;
      EXPECT_GT(badge.reading.rows, badge.shape.height) << c.name;
    }
  }
}

TEST(PaleRunsTest, GathersThePaleLinesOfARowThatStandCloseTogether) {
  // A prepared page: white, with marks painted at the lines' boxes, dark
  // (a line read well) or pale (muted text, read in fragments), and pale
  // marks no line was read from.
  using linux_backend::PixelTextLine;
  struct Mark {
    cv::Rect box;
    int level;
    bool read = true;
  };
  struct Case {
    const char* name;
    std::vector<Mark> marks;
    std::vector<std::vector<std::size_t>> runs;
  };
  const std::vector<Case> cases = {
      {"fragments of one muted sentence, out of order",
       {{{200, 100, 60, 20}, 170}, {{40, 100, 30, 20}, 160}, {{120, 102, 40, 16}, 175}},
       {{1, 2, 0}}},
      {"a dark line is no part of a run",
       {{{40, 100, 30, 20}, 160}, {{90, 100, 60, 20}, 40}, {{170, 100, 30, 20}, 160}},
       {{0, 2}}},
      {"a lone pale line with unread marks just past its end, beside lone lines read whole",
       {{{40, 100, 30, 20}, 160},
        {{76, 100, 12, 20}, 170, false},
        {{40, 140, 30, 20}, 160},
        {{500, 100, 30, 20}, 160}},
       {{0}}},
      {"no pale line, no run", {{{40, 100, 30, 20}, 20}, {{90, 100, 60, 20}, 127}}, {}},
  };
  for (const Case& c : cases) {
    cv::Mat grey(300, 700, CV_8UC1, cv::Scalar(255));
    std::vector<PixelTextLine> lines;
    for (const Mark& mark : c.marks) {
      // A stroke through the middle of the box; the rest stays white.
      grey(cv::Rect(mark.box.x + 2, mark.box.y + mark.box.height / 2, mark.box.width - 4, 3)).setTo(mark.level);
      if (!mark.read) continue;
      PixelTextLine line;
      line.box = mark.box;
      line.text = "text";
      line.confidence = 0.9f;
      lines.push_back(line);
    }
    EXPECT_EQ(linux_backend::paleRuns(grey, lines), c.runs) << c.name;
  }
}

TEST(OutlineBoxesTest, FindsWhatASearchOfTheWholeMaskFindsInItsOrder) {
  // Masks whose marks are cut into bands at their empty rows: each must
  // give the boxes, in order, that one search of the whole mask gives.
  struct Case {
    const char* name;
    std::function<void(cv::Mat&)> draw;
  };
  const std::vector<Case> cases = {
      {"nothing", [](cv::Mat&) {}},
      {"a mark on every row", [](cv::Mat& m) { m(cv::Rect(10, 0, 5, m.rows)).setTo(255); }},
      {"marks on the first and the last row",
       [](cv::Mat& m) {
         m(cv::Rect(3, 0, 20, 1)).setTo(255);
         m(cv::Rect(50, m.rows - 1, 20, 1)).setTo(255);
       }},
      {"rows of words, some touching the sides, with a ring holding a dot",
       [](cv::Mat& m) {
         for (int row = 0; row < 6; ++row) {
           for (int word = 0; word < 5; ++word) {
             m(cv::Rect(word * 40 + row % 2, 5 + row * 20, 30 + row, 9)).setTo(255);
           }
         }
         m(cv::Rect(m.cols - 12, 60, 12, 30)).setTo(255);
         cv::circle(m, {120, 150}, 12, cv::Scalar(255), 2);
         cv::circle(m, {120, 150}, 2, cv::Scalar(255), cv::FILLED);
       }},
      {"marks on rows a row apart", [](cv::Mat& m) {
         for (int y = 1; y < m.rows; y += 2) m(cv::Rect((y * 7) % 150, y, 8, 1)).setTo(255);
       }},
  };
  for (const Case& c : cases) {
    cv::Mat mask(180, 220, CV_8UC1, cv::Scalar(0));
    c.draw(mask);
    std::vector<std::vector<cv::Point>> outlines;
    cv::findContours(mask.clone(), outlines, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
    std::vector<cv::Rect> whole;
    for (const auto& outline : outlines) whole.push_back(cv::boundingRect(outline));
    // Bands cut at every empty row, a few rows high, and the whole mask.
    for (const int rows : {1, 7, 1000}) {
      EXPECT_EQ(linux_backend::outlineBoxes(mask, rows), whole) << c.name << ", bands of " << rows << " rows";
    }
  }
}

TEST(RereadKeepsTest, ASecondReadingMustAddLettersAndKeepWhatWasRead) {
  struct Case {
    const char* before;
    const char* after;
    bool better;
  };
  const std::vector<Case> cases = {
      {"Fornd duals gettinged", "For individuals getting started.", true},
      {"For organizatior with customeeds", "For organizations with custom needs.", true},  // one letter read wrong
      {"SB Admin Pro is pa with", "Admin Pro is packed with", false},  // drops a word read before
      {"Search for...", "Search for...", false},                       // nothing added
      {"$40,000", "$40,00", false},
      {"Components", "", false},
      {"", "Components", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(linux_backend::rereadKeeps(c.before, c.after), c.better) << c.before << " -> " << c.after;
  }
}

}  // namespace
}  // namespace grounding
