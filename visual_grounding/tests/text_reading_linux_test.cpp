// Text read by the Linux backend from pages the tests draw: light and dark,
// coloured, small and large, tall pages read in bands, labels in buttons and
// badges, lone numbers, crops. Recognised strings are asserted loosely (the
// word appears in some line placed over the drawn text), never exactly.
#include <leptonica/allheaders.h>
#include <png.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include "analysis.hpp"
#include "analysis_linux_internal.hpp"
#include "analysis_linux_text.hpp"
#include "backend_fixture.hpp"
#include "appearance.hpp"
#include "png_writer.hpp"
#include "record.hpp"
#include "run_program.hpp"
#include "linux_drawing.hpp"

namespace grounding {
namespace {

namespace fs = std::filesystem;

// --- Text

TEST_F(LinuxAnalysisTest, ReadsDarkAndLightTextOnTheWholeImage) {
  cv::Mat page(300, 800, CV_8UC3, cv::Scalar(255, 255, 255));
  const DrawnText dark = drawWord(page, "Weather", {60, 90}, 1.2, cv::Scalar(20, 20, 20));
  cv::rectangle(page, cv::Rect(0, 170, 800, 90), cv::Scalar(25, 35, 60), cv::FILLED);  // a dark bar
  const DrawnText light = drawWord(page, "Settings", {420, 230}, 1.2, cv::Scalar(245, 245, 245));
  const std::unique_ptr<Image> image = decodeDrawn(page);
  ASSERT_NE(image, nullptr);
  const WholeImageResults results = analyse(*image);
  ASSERT_TRUE(results.text.has_value());
  EXPECT_TRUE(readAt(*results.text, dark, 800, 300)) << describe(*results.text);
  EXPECT_TRUE(readAt(*results.text, light, 800, 300)) << describe(*results.text);
}

TEST_F(LinuxAnalysisTest, ReadsTextWhateverItsContrastColourAndGround) {
  // Each page holds dark text on white beside the case: the case must be
  // read where it was drawn, not lost to the page's stronger contrast.
  struct Case {
    const char* name;
    std::function<DrawnText(cv::Mat&)> draw;
  };
  const std::vector<Case> cases = {
      {"blue on red of the same luminance",
       [](cv::Mat& page) {
         // Grey (BT.601) of (150, 40, 40) is 71; of (20, 60, 190) is 63.
         cv::rectangle(page, cv::Rect(380, 140, 400, 110), cv::Scalar(150, 40, 40), cv::FILLED);
         return drawWord(page, "Library", {420, 210}, 1.1, cv::Scalar(20, 60, 190));
       }},
      {"light text in an outlined box on a dark ground",
       [](cv::Mat& page) {
         cv::rectangle(page, cv::Rect(0, 120, 800, 180), cv::Scalar(33, 37, 41), cv::FILLED);
         cv::rectangle(page, cv::Rect(400, 160, 250, 70), cv::Scalar(240, 240, 240), 2);
         return drawWord(page, "Examples", {430, 207}, 1.0, cv::Scalar(240, 240, 240));
       }},
      {"text on a gradient",
       [](cv::Mat& page) {
         for (int x = 0; x < page.cols; ++x) {
           const auto v = static_cast<unsigned char>(40 + 180 * x / page.cols);
           cv::line(page, {x, 120}, {x, 299}, cv::Scalar(v, v / 2, 255 - v));
         }
         return drawWord(page, "Gallery", {430, 210}, 1.2, cv::Scalar(255, 255, 255));
       }},
      {"a placeholder 20 levels from its field's white",
       [](cv::Mat& page) {
         cv::rectangle(page, cv::Rect(380, 150, 360, 110), cv::Scalar(255, 255, 255), cv::FILLED);
         cv::rectangle(page, cv::Rect(380, 150, 360, 110), cv::Scalar(206, 212, 218), 2);
         return drawWord(page, "Weather", {420, 222}, 1.1, cv::Scalar(235, 235, 235));
       }},
      {"grey text 20 levels from a near-black card",
       [](cv::Mat& page) {
         cv::rectangle(page, cv::Rect(380, 140, 380, 140), cv::Scalar(24, 24, 24), cv::FILLED);
         return drawWord(page, "Balance", {430, 225}, 1.1, cv::Scalar(44, 44, 44));
       }},
      {"a pale heading between bright entries of a dark sidebar",
       [](cv::Mat& page) {
         cv::rectangle(page, cv::Rect(380, 100, 300, 200), cv::Scalar(33, 37, 41), cv::FILLED);
         drawWord(page, "Dashboard", {400, 140}, 0.6, cv::Scalar(255, 255, 255), 1);
         drawWord(page, "Tables", {400, 270}, 0.6, cv::Scalar(255, 255, 255), 1);
         return drawWord(page, "INTERFACE", {400, 205}, 0.5, cv::Scalar(90, 94, 98), 1);
       }},
  };
  for (const Case& c : cases) {
    cv::Mat page(300, 800, CV_8UC3, cv::Scalar(250, 250, 250));
    drawWord(page, "Settings", {60, 70}, 1.1, cv::Scalar(10, 10, 10));
    const DrawnText drawn = c.draw(page);
    const std::unique_ptr<Image> image = decodeDrawn(page);
    ASSERT_NE(image, nullptr) << c.name;
    const WholeImageResults results = analyse(*image);
    ASSERT_TRUE(results.text.has_value()) << c.name;
    EXPECT_TRUE(readAt(*results.text, drawn, page.cols, page.rows)) << c.name << ": " << describe(*results.text);
  }
}

TEST_F(LinuxAnalysisTest, ReadsSmallTextOnAWideScreenAndLargeTextOnADenseOne) {
  // The pixel density comes from the glyphs, not from the width: small text
  // on a screen 2800 px wide is enlarged for reading, while the same page
  // drawn at twice the density is read without enlargement.
  for (const int density : {1, 2}) {
    cv::Mat page(450 * density, 2800, CV_8UC3, cv::Scalar(255, 255, 255));
    std::vector<DrawnText> words;
    const char* labels[] = {"Account", "Billing", "Privacy", "Support", "Sharing", "Devices"};
    for (int i = 0; i < 6; ++i) {
      words.push_back(drawWord(page, labels[i], {60 + 440 * i, (80 + 50 * (i % 3)) * density}, 0.5 * density,
                               cv::Scalar(40, 40, 40), density));
    }
    // A paragraph's worth of small words so the density has glyphs to go by.
    for (int row = 0; row < 5; ++row) {
      drawWord(page, "the quick brown fox jumps over the lazy dog", {60, (260 + 30 * row) * density}, 0.5 * density,
               cv::Scalar(40, 40, 40), density);
    }
    cv::Mat grey;
    cv::cvtColor(page, grey, cv::COLOR_RGB2GRAY);
    EXPECT_EQ(linux_backend::pixelDensity(grey), density);
    const std::unique_ptr<Image> image = decodeDrawn(page);
    ASSERT_NE(image, nullptr);
    const WholeImageResults results = analyse(*image);
    ASSERT_TRUE(results.text.has_value());
    int read = 0;
    for (const DrawnText& word : words) read += readAt(*results.text, word, page.cols, page.rows) ? 1 : 0;
    EXPECT_GE(read, 5) << "density " << density << ": " << describe(*results.text);
  }
}

TEST_F(LinuxAnalysisTest, ReadsEveryLineOfATallPageAtItsPlace) {
  // A page taller than a reading band many times over, every line labelled
  // differently: the labels of the first, middle and last lines come back
  // where they were drawn, not at the rows of another band.
  cv::Mat page(4600, 1100, CV_8UC3, cv::Scalar(255, 255, 255));
  const char* labels[] = {"Account", "Billing", "Privacy", "Support", "Sharing", "Devices", "Network"};
  std::vector<DrawnText> words;
  for (int row = 0; row < 90; ++row) {
    const int y = 40 + 50 * row;
    const std::string label = std::string(labels[row % 7]) + " " + std::to_string(10 + row);
    const DrawnText word = drawWord(page, label, {40, y}, 1.1, cv::Scalar(30, 30, 30));
    drawWord(page, "the quick brown fox jumps", {420, y}, 1.1, cv::Scalar(30, 30, 30));
    if (row <= 2 || (row >= 38 && row <= 42) || (row >= 78 && row <= 82) || row >= 87) words.push_back(word);
  }
  const std::unique_ptr<Image> image = decodeDrawn(page);
  ASSERT_NE(image, nullptr);
  const WholeImageResults results = analyse(*image);
  ASSERT_TRUE(results.text.has_value());
  for (const DrawnText& word : words) {
    EXPECT_TRUE(readAt(*results.text, word, page.cols, page.rows)) << word.word << " at " << word.box.y << ": "
                                                                   << describe(*results.text);
  }
}

TEST_F(LinuxAnalysisTest, ReadsEveryLineOfDenseTextOnceAtItsPlace) {
  // Lines one pixel row apart, and lines whose letters touch: no blank
  // rows to cut the page at, yet too many lines to read as one block. No
  // label is read twice by the bands either side of a cut, and the labels
  // come back where they were drawn (the engine itself splits a few words
  // whose descenders touch the line below, whole page or band alike).
  struct Case {
    int pitch;
    std::size_t least;
  };
  for (const auto [pitch, least] : {Case{20, 88}, Case{17, 80}}) {
    cv::Mat page(90 * pitch + 40, 1100, CV_8UC3, cv::Scalar(255, 255, 255));
    const char* labels[] = {"Account", "Billing", "Privacy", "Support", "Sharing", "Devices", "Network"};
    std::vector<DrawnText> words;
    for (int row = 0; row < 90; ++row) {
      const int y = 30 + pitch * row;
      const std::string label = std::string(labels[row % 7]) + " " + std::to_string(10 + row);
      words.push_back(drawWord(page, label, {40, y}, 0.6, cv::Scalar(30, 30, 30), 1));
      drawWord(page, "quickly jumping over the lazy dogs", {300, y}, 0.6, cv::Scalar(30, 30, 30), 1);
    }
    const std::unique_ptr<Image> image = decodeDrawn(page, "dense-" + std::to_string(pitch) + ".png");
    ASSERT_NE(image, nullptr);
    const WholeImageResults results = analyse(*image);
    ASSERT_TRUE(results.text.has_value());
    std::size_t found = 0;
    for (const DrawnText& word : words) {
      const auto reads = std::count_if(results.text->begin(), results.text->end(), [&](const TextLineObservation& l) {
        return l.topCandidate && l.topCandidate->string.find(word.word) != std::string::npos;
      });
      EXPECT_LE(reads, 1) << word.word << " (pitch " << pitch << "): " << describe(*results.text);
      if (reads == 1 && readAt(*results.text, word, page.cols, page.rows)) ++found;
    }
    EXPECT_GE(found, least) << "pitch " << pitch << ": " << describe(*results.text);
  }
}

TEST_F(LinuxAnalysisTest, ReadsAPathOrAddressAloneOnItsLine) {
  // An address bar: one token of letters and signs on a line of its own,
  // light and dark. It is text however few words its line holds.
  const char* addresses[] = {"/home/user/projects/site/index.html", "localhost:8080/admin/users?page=2",
                             "https://example.com/docs/intro.html#setup"};
  for (const bool dark : {false, true}) {
    for (const char* address : addresses) {
      cv::Mat page(60, 700, CV_8UC3, dark ? cv::Scalar(36, 33, 32) : cv::Scalar(244, 243, 241));
      const cv::Scalar ink = dark ? cv::Scalar(237, 234, 232) : cv::Scalar(40, 40, 40);
      const DrawnText word = drawWord(page, address, {16, 36}, 0.55, ink, 1);
      const std::unique_ptr<Image> image = decodeDrawn(page, "address.png");
      ASSERT_NE(image, nullptr);
      const WholeImageResults results = analyse(*image);
      ASSERT_TRUE(results.text.has_value());
      EXPECT_TRUE(readAt(*results.text, word, page.cols, page.rows))
          << address << (dark ? " (dark)" : "") << ": " << describe(*results.text);
    }
  }
}

TEST_F(LinuxAnalysisTest, ReadsButtonLabelsInsideTheirButtons) {
  // Two buttons side by side as a form ends with them, at a screen's own
  // size: a filled one with a light label and an outlined one with a dark
  // label. Their edges are as tall as a line of text and stand next to the
  // labels; read as glyphs they would join both labels into one doubtful line.
  cv::Mat page(260, 720, CV_8UC3, cv::Scalar(255, 255, 255));
  drawWord(page, "Where would you like to stay next summer", {40, 40}, 0.55, cv::Scalar(40, 40, 40), 1);
  drawWord(page, "Choose the dates and the number of guests", {40, 70}, 0.55, cv::Scalar(40, 40, 40), 1);
  const cv::Rect filled(40, 110, 141, 41);
  const cv::Rect outlined(192, 110, 87, 42);
  cv::rectangle(page, filled, cv::Scalar(37, 99, 235), cv::FILLED);
  cv::rectangle(page, outlined, cv::Scalar(30, 58, 95), 1);
  const DrawnText search = drawWord(page, "Search stays", {56, 137}, 0.55, cv::Scalar(255, 255, 255), 1);
  const DrawnText clear = drawWord(page, "Clear", {210, 137}, 0.55, cv::Scalar(30, 58, 95), 1);
  const std::unique_ptr<Image> image = decodeDrawn(page);
  ASSERT_NE(image, nullptr);
  const WholeImageResults results = analyse(*image);
  ASSERT_TRUE(results.text.has_value());
  EXPECT_TRUE(readWithin(*results.text, search, filled, page.cols, page.rows)) << describe(*results.text);
  EXPECT_TRUE(readWithin(*results.text, clear, outlined, page.cols, page.rows)) << describe(*results.text);
}

TEST_F(LinuxAnalysisTest, ReadsAndFindsBoxesOnAPageLongerThanTheBoxSearch) {
  // A page wider than the rectangle search's working size: its boxes are
  // searched on a reduced copy, its text and contours on the full page.
  cv::Mat page(400, 3400, CV_8UC3, cv::Scalar(255, 255, 255));
  const DrawnText heading = drawWord(page, "Overview", {200, 220}, 1.2, cv::Scalar(30, 30, 30));
  const cv::Rect button(2600, 120, 500, 160);
  cv::rectangle(page, button, cv::Scalar(30, 30, 30), 3);
  const DrawnText label = drawWord(page, "Continue", {2720, 220}, 1.2, cv::Scalar(30, 30, 30));
  const std::unique_ptr<Image> image = decodeDrawn(page);
  ASSERT_NE(image, nullptr);
  const WholeImageResults results = analyse(*image);
  ASSERT_TRUE(results.text.has_value());
  EXPECT_TRUE(readAt(*results.text, heading, page.cols, page.rows)) << describe(*results.text);
  EXPECT_TRUE(readWithin(*results.text, label, button, page.cols, page.rows)) << describe(*results.text);
  ASSERT_TRUE(results.rectangles.has_value());
  EXPECT_TRUE(std::any_of(results.rectangles->begin(), results.rectangles->end(), [&](const RectangleObservation& r) {
    return near(imageBox(r.boundingBox, page.cols, page.rows), button, 6);
  }));
  ASSERT_TRUE(results.contours.has_value());
  ASSERT_EQ(results.contours->size(), 1u);
  // The button's outline and the two words, at least.
  EXPECT_GE(results.contours->front().contours.size(), 3u);
}

TEST_F(LinuxAnalysisTest, ReadsBadgeLabelsOnTheirOwnFill) {
  // Rows of a bordered table as an admin page sets them: a task, then a
  // small filled badge with its share in light (or, on yellow, dark) type.
  // The page around a badge is white, so against the page the badge is all
  // ink and its label a hole in it; the label stands out only from the
  // badge's fill.
  struct Badge {
    const char* label;
    cv::Scalar fill;
    cv::Scalar ink;
  };
  const std::vector<Badge> badges = {{"55%", cv::Scalar(220, 53, 69), cv::Scalar(255, 255, 255)},
                                     {"70%", cv::Scalar(255, 193, 7), cv::Scalar(33, 37, 41)},
                                     {"30%", cv::Scalar(13, 110, 253), cv::Scalar(255, 255, 255)},
                                     {"90%", cv::Scalar(25, 135, 84), cv::Scalar(255, 255, 255)}};
  cv::Mat page(60 + 42 * static_cast<int>(badges.size()), 640, CV_8UC3, cv::Scalar(255, 255, 255));
  std::vector<std::pair<DrawnText, cv::Rect>> drawn;
  for (std::size_t k = 0; k < badges.size(); ++k) {
    const int top = 40 + 42 * static_cast<int>(k);
    drawWord(page, "Update software", {40, top + 15}, 0.5, cv::Scalar(33, 37, 41), 1);
    cv::rectangle(page, cv::Rect(20, top - 11, 490, 41), cv::Scalar(222, 226, 230));
    cv::rectangle(page, cv::Rect(510, top - 11, 66, 41), cv::Scalar(222, 226, 230));
    const cv::Rect badge(520, top - 2, 48, 22);
    cv::rectangle(page, badge, badges[k].fill, cv::FILLED);
    drawn.emplace_back(drawWord(page, badges[k].label, {badge.x + 6, badge.y + 16}, 0.45, badges[k].ink, 1), badge);
  }
  const std::unique_ptr<Image> image = decodeDrawn(page);
  ASSERT_NE(image, nullptr);
  const WholeImageResults results = analyse(*image);
  ASSERT_TRUE(results.text.has_value());
  for (const auto& [word, badge] : drawn) {
    EXPECT_TRUE(readWithin(*results.text, word, badge, page.cols, page.rows)) << word.word << ": "
                                                                              << describe(*results.text);
  }
}

TEST_F(LinuxAnalysisTest, ReadsTheCountsOfBadgesOnIcons) {
  // A navigation bar at one CSS pixel per pixel: labels, then a speech
  // bubble with a red count and a bell with a yellow one, each badge on
  // its icon's corner. Against the page a badge is one mark with its icon,
  // and its count a hole in it or a darker spot.
  cv::Mat page(120, 640, CV_8UC3, cv::Scalar(255, 255, 255));
  drawWord(page, "Dashboard", {20, 40}, 0.5, cv::Scalar(33, 37, 41), 1);
  drawWord(page, "Reports and settings", {150, 40}, 0.5, cv::Scalar(33, 37, 41), 1);
  cv::ellipse(page, {470, 38}, {11, 8}, 0, 0, 360, cv::Scalar(100, 100, 100), 2, cv::LINE_AA);
  const cv::Rect red = drawBadge(page, cv::Rect(476, 20, 16, 16), cv::Scalar(220, 53, 69));
  const DrawnText three = drawWord(page, "3", {480, 33}, 0.4, cv::Scalar(255, 255, 255), 1);
  cv::rectangle(page, cv::Rect(540, 28, 18, 18), cv::Scalar(90, 90, 90), cv::FILLED);
  const cv::Rect yellow = drawBadge(page, cv::Rect(552, 22, 24, 15), cv::Scalar(255, 193, 7));
  const DrawnText fifteen = drawWord(page, "15", {555, 34}, 0.4, cv::Scalar(33, 37, 41), 1);
  const std::unique_ptr<Image> image = decodeDrawn(page);
  ASSERT_NE(image, nullptr);
  const WholeImageResults results = analyse(*image);
  ASSERT_TRUE(results.text.has_value());
  EXPECT_TRUE(readWithin(*results.text, three, red, page.cols, page.rows)) << describe(*results.text);
  EXPECT_TRUE(readWithin(*results.text, fifteen, yellow, page.cols, page.rows)) << describe(*results.text);
}

TEST_F(LinuxAnalysisTest, ReadsTheLoneNumbersOfATable) {
  // A table's first column holds each row's number alone in its cell: the
  // sparse reading of a page passes over a mark that stands alone, so the
  // numbers must be read all the same, each at its place.
  cv::Mat page(300, 720, CV_8UC3, cv::Scalar(255, 255, 255));
  drawWord(page, "Task", {110, 50}, 0.6, cv::Scalar(33, 37, 41), 2);
  drawWord(page, "Progress", {480, 50}, 0.6, cv::Scalar(33, 37, 41), 2);
  const std::vector<std::string> tasks = {"Update software", "Clean database", "Cron job running",
                                          "Fix and squish bugs"};
  std::vector<DrawnText> numbers;
  for (std::size_t k = 0; k < tasks.size(); ++k) {
    const int baseline = 100 + 50 * static_cast<int>(k);
    numbers.push_back(drawWord(page, std::to_string(k + 1), {40, baseline}, 0.6, cv::Scalar(33, 37, 41), 1));
    drawWord(page, tasks[k], {110, baseline}, 0.6, cv::Scalar(33, 37, 41), 1);
    cv::rectangle(page, cv::Rect(480, baseline - 12, 80 + 40 * static_cast<int>(k), 8), cv::Scalar(13, 110, 253),
                  cv::FILLED);
    cv::line(page, {20, baseline + 16}, {700, baseline + 16}, cv::Scalar(222, 226, 230));
  }
  const std::unique_ptr<Image> image = decodeDrawn(page);
  ASSERT_NE(image, nullptr);
  const WholeImageResults results = analyse(*image);
  ASSERT_TRUE(results.text.has_value());
  for (const DrawnText& number : numbers) {
    EXPECT_TRUE(readAt(*results.text, number, page.cols, page.rows)) << number.word << ": " << describe(*results.text);
  }
}

TEST_F(LinuxAnalysisTest, ReadsALabelOnACropCarefully) {
  // A light label on a coloured button inside a dark bar: the surround is
  // what a crop's margin holds around a button.
  cv::Mat page(200, 400, CV_8UC3, cv::Scalar(30, 30, 30));
  const cv::Rect button(100, 60, 200, 70);
  cv::rectangle(page, button, cv::Scalar(40, 110, 230), cv::FILLED);
  const DrawnText label = drawWord(page, "Submit", {140, 108}, 1.1, cv::Scalar(255, 255, 255));
  const std::unique_ptr<Image> image = decodeDrawn(page);
  ASSERT_NE(image, nullptr);
  const cv::Rect area(button.x - 6, button.y - 6, button.width + 12, button.height + 12);
  const std::unique_ptr<Image> crop = analysis_->crop(*image, area.x, area.y, area.width, area.height);
  ASSERT_NE(crop, nullptr);
  TextRequest careful;
  careful.level = RecognitionLevel::Accurate;
  careful.usesLanguageCorrection = true;
  const std::optional<std::vector<TextLineObservation>> lines = analysis_->recognizeText(*crop, careful);
  ASSERT_TRUE(lines.has_value());
  EXPECT_TRUE(readAt(*lines, label, area.width, area.height, area.x, area.y)) << describe(*lines);

  // The careful engine is reused: a second request reads the same.
  const std::optional<std::vector<TextLineObservation>> again = analysis_->recognizeText(*crop, careful);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(describe(*again), describe(*lines));
}

// The model is loaded on a second thread while the first one prepares the
// page. Whatever the first thread reports on standard error meanwhile (a
// sanitizer's report, say) must reach the descriptor: the load may not
// redirect it.
TEST(TesseractReaderTest, LoadsItsModelWithoutSilencingStandardErrorForOtherThreads) {
  char path[] = "/tmp/grounding-stderr-XXXXXX";
  const int capture = ::mkstemp(path);
  ASSERT_GE(capture, 0);
  std::fflush(stderr);
  const int saved = ::dup(2);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(::dup2(capture, 2), 2);

  linux_backend::TesseractReader reader(false);
  std::atomic<bool> loaded = false;
  bool ready = false;
  std::thread loader([&] {
    ready = reader.ensureReady();
    loaded = true;
  });
  int written = 0;
  while (!loaded) {
    const std::string line = "report " + std::to_string(written) + "\n";
    if (::write(2, line.data(), line.size()) != static_cast<ssize_t>(line.size())) break;
    ++written;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  loader.join();
  ::dup2(saved, 2);
  ::close(saved);

  std::ifstream file(path);
  std::string captured((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  ::close(capture);
  ::unlink(path);
  EXPECT_TRUE(ready);
  ASSERT_GT(written, 0);
  int found = 0;
  for (int k = 0; k < written; ++k) found += captured.find("report " + std::to_string(k) + "\n") != std::string::npos;
  EXPECT_EQ(found, written) << "reports lost while the model loaded";
  // And the engine itself said nothing there.
  EXPECT_EQ(captured.find("Tesseract"), std::string::npos);
}

}  // namespace
}  // namespace grounding
