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

TEST(TextBandsTest, CutOnlyAcrossBlankGapsAndHoldAFewLinesEach) {
  // Pages of dark "lines" on white: each case lists the rows with ink as
  // [start, end) runs.
  struct Case {
    const char* name;
    int rows;
    std::vector<std::pair<int, int>> ink;
    int wholeLines;     // a page with at most this many runs is one band
    int lines;          // otherwise at most this many runs of ink per band
    std::size_t bands;  // expected count
  };
  std::vector<std::pair<int, int>> evenLines;  // 30 rows of ink, 10 blank, down 1000 rows
  for (int y = 0; y + 30 <= 1000; y += 40) evenLines.emplace_back(y, y + 30);
  std::vector<std::pair<int, int>> tightLines;  // gaps of 2 rows: too narrow to cut
  for (int y = 0; y + 30 <= 1000; y += 32) tightLines.emplace_back(y, y + 30);
  const std::vector<Case> cases = {
      {"even lines", 1000, evenLines, 8, 8, 4},
      {"fewer lines than a band holds", 1000, evenLines, 30, 30, 1},
      {"few enough lines to read whole", 1000, evenLines, 25, 4, 1},
      {"too many lines to read whole: small bands", 1000, evenLines, 20, 4, 7},
      {"no blank row", 1000, {{0, 1000}}, 0, 8, 1},
      {"gaps too narrow", 990, tightLines, 0, 8, 1},
      {"a wide gap beside narrow ones", 1000, {{0, 150}, {155, 180}, {200, 290}, {295, 1000}}, 2, 2, 2},
  };
  for (const Case& c : cases) {
    cv::Mat page(c.rows, 60, CV_8UC1, cv::Scalar(255));
    for (const auto& [start, end] : c.ink) page.rowRange(start, end).col(30).setTo(cv::Scalar(20));
    const std::vector<cv::Range> bands = linux_backend::textBands(page, c.wholeLines, c.lines, 3, 192);
    ASSERT_EQ(bands.size(), c.bands) << c.name;
    EXPECT_EQ(bands.front().start, 0) << c.name;
    EXPECT_EQ(bands.back().end, c.rows) << c.name;
    for (std::size_t i = 0; i + 1 < bands.size(); ++i) {
      const int cut = bands[i].end;
      EXPECT_EQ(bands[i + 1].start, cut) << c.name;
      // The cut and a row either side are blank: no line is split or touched.
      for (int y = cut - 1; y <= cut + 1; ++y) {
        const bool inked =
            std::any_of(c.ink.begin(), c.ink.end(), [&](const auto& r) { return r.first <= y && y < r.second; });
        EXPECT_FALSE(inked) << c.name << ": cut at " << cut;
      }
      const auto held = std::count_if(c.ink.begin(), c.ink.end(), [&](const auto& r) {
        return r.first < bands[i].end && r.second > bands[i].start;
      });
      EXPECT_LE(held, c.lines) << c.name;
    }
  }
  // The widest gap is preferred: the page above is cut at its 20-row gap.
  cv::Mat page(1000, 60, CV_8UC1, cv::Scalar(255));
  for (const auto& [start, end] : cases.back().ink) page.rowRange(start, end).col(30).setTo(cv::Scalar(20));
  EXPECT_EQ(linux_backend::textBands(page, 2, 2, 3, 192).front().end, 190);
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
