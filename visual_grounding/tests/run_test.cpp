/*
 * Checks the path from command line to exit status with a scripted FakeAnalysis in place of real
 * image analysis. A test fills the fake's image size, whole-image results, crop text or pixel
 * colours before the run, then reads back both the record and the calls the fake logged. An absent
 * image size or absent whole-image results stand for a failed stage, and later stages must then
 * stay untouched. Failures travel as Failure values out of runGrounding, while runProgram turns
 * them into a status and a message. An unencodable result shows up only when the record is
 * encoded, after a run that itself succeeded.
 */
#include "run.hpp"

#include <chrono>
#include <functional>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "fake_analysis.hpp"

namespace grounding {
namespace {

using testing::FakeAnalysis;
using testing::line;
using testing::normalised;

TEST(ParseArguments, AcceptsExactlyTheFixedCommandLine) {
  using Words = std::vector<std::string>;
  struct Case {
    Words arguments;
    // Nothing means the command line is refused; an empty string is a path that was accepted, so
    // the two must stay distinct.
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {{"--recognition", "hybrid", "shot.png"}, "shot.png"},
      {{"--recognition", "hybrid", "dir/with space.png"}, "dir/with space.png"},
      {{"--recognition", "hybrid", ""}, ""},
      {{}, std::nullopt},
      {{"--recognition", "hybrid"}, std::nullopt},
      {{"--recognition", "hybrid", "a.png", "b.png"}, std::nullopt},
      {{"--Recognition", "hybrid", "a.png"}, std::nullopt},
      {{"--recognition", "Hybrid", "a.png"}, std::nullopt},
      {{"--recognition", "fast", "a.png"}, std::nullopt},
      {{"--recognition=hybrid", "a.png"}, std::nullopt},
      {{"hybrid", "--recognition", "a.png"}, std::nullopt},
  };
  // The three words must match exactly in number, order and letter case. The path is passed on as
  // given, so even an empty one gets through here and is left for decoding to reject.
  for (const Case& c : cases) {
    // The leading colons reach GoogleTest's own namespace; a bare "testing" here names the one
    // that holds FakeAnalysis.
    EXPECT_EQ(parseArguments(c.arguments), c.path) << ::testing::PrintToString(c.arguments);
  }
}

// Statuses 1 to 4 tell a caller which stage failed, leaving 0 for a written record. Each message
// carries its own line end, so whoever prints it must not add another.
TEST(Failure, HasItsOwnStatusAndMessage) {
  struct Case {
    Failure failure;
    int status;
    std::string_view message;
  };
  const Case cases[] = {
      {Failure::Usage, 1, "usage: brenvik-browser-visual-grounding --recognition hybrid <png>\n"},
      {Failure::Decode, 2, "could not decode image\n"},
      {Failure::Extraction, 3, "vision extraction failed\n"},
      {Failure::Encode, 4, "could not encode result\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(exitStatus(c.failure), c.status);
    EXPECT_EQ(failureMessage(c.failure), c.message);
  }
}

TEST(RunGrounding, BuildsTheWholeRecordInOrder) {
  FakeAnalysis analysis;
  WholeImageResults& results = analysis.wholeImage.emplace();
  // The second line has a box but no reading, so it must leave no entry in the result's text.
  results.text = std::vector{line("Title", normalised(0, 0, 100, 20, 1000, 800), 0.875f),
                             TextLineObservation{normalised(10, 10, 10, 10, 1000, 800), std::nullopt}};
  // Only the 100 by 50 rectangle leads to a crop; the 300 by 300 and the 10 by 10 ones are
  // reported without one.
  results.rectangles = std::vector<RectangleObservation>{{normalised(400, 0, 300, 300, 1000, 800)},
                                                         {normalised(100, 100, 100, 50, 1000, 800)},
                                                         {normalised(600, 600, 10, 10, 1000, 800)}};
  // Three contours, one of them kept: 20 by 18 gives exactly the least area of 360, the second
  // cannot be fetched and the third is only 3 by 3.
  results.contours = std::vector<ContoursObservation>{
      {{normalised(110, 110, 20, 18, 1000, 800), std::nullopt, normalised(5, 5, 3, 3, 1000, 800)}}};
  // The crop is the 100 by 50 rectangle with 6 pixels added on each side, hence 112 by 62 with its
  // corner at (94, 94). A word at (36, 16) inside it therefore lands at (130, 110) in the image.
  analysis.cropText = {std::vector{line("Save", normalised(36, 16, 40, 20, 112, 62), 0.625f)}};
  // Dark pixels in the upper half of the large rectangle only.
  analysis.colour = [](std::int64_t x, std::int64_t y) {
    // The large rectangle spans rows 0 to 299, so row 150 halves it. The other two see one light
    // colour throughout: one ends at x = 200, the other starts at row 600.
    return std::optional<Rgb>(x >= 400 && y < 150 ? Rgb{0, 0, 0} : Rgb{1, 1, 1});
  };

  const std::expected<Result, Failure> result = runGrounding(analysis, "shots/page.png");
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(analysis.decodedPaths, std::vector<std::string>{"shots/page.png"});
  // An assertion rather than an expectation, since the lines below index the first request and
  // would read past the end of an empty list.
  ASSERT_EQ(analysis.wholeImageRequests.size(), 1u);
  EXPECT_EQ(analysis.wholeImageRequests[0].level, RecognitionLevel::Fast);
  EXPECT_FALSE(analysis.wholeImageRequests[0].usesLanguageCorrection);
  EXPECT_EQ(analysis.wholeImageRequests[0].recognitionLanguages, std::vector<std::string>{"en-US"});
  EXPECT_TRUE(analysis.wholeImageRequests[0].preparedAroundRectangles);

  EXPECT_EQ(result->imagePath, "shots/page.png");
  EXPECT_EQ(result->recognitionMode, "hybrid");
  EXPECT_EQ(result->width, 1000);
  EXPECT_EQ(result->height, 800);
  // Whole-image text comes first and crop text after it. The confidences 0.875 and 0.625 are exact
  // in binary, so comparing whole observations for equality is sound.
  EXPECT_EQ(result->text, (std::vector<TextObservation>{{"Title", {0, 0, 100, 20}, 0.875f},
                                                        {"Save", {130, 110, 40, 20}, 0.625f}}));
  EXPECT_EQ(result->rectangles, (std::vector<Box>{{400, 0, 300, 300}, {100, 100, 100, 50}, {600, 600, 10, 10}}));
  // One entry per rectangle, in the same order. The flag does not follow from lightness alone: the
  // third region is as evenly light as the second, yet only the second is true.
  EXPECT_EQ(result->appearances, (std::vector<RegionAppearance>{{{400, 0, 300, 300}, false},
                                                                {{100, 100, 100, 50}, true},
                                                                {{600, 600, 10, 10}, false}}));
  EXPECT_EQ(result->contours, (std::vector<Box>{{110, 110, 20, 18}}));
  // The count covers contours that were dropped or could not be fetched, so it may exceed the
  // number of boxes above.
  EXPECT_EQ(result->contourCount, 3);
  EXPECT_EQ(result->cropRequestCount, 1);
  ASSERT_EQ(analysis.crops.size(), 1u);
  EXPECT_EQ(analysis.crops[0].x, 94);
}

// Absent result lists must come out as empty arrays and zero counts, never as missing members.
TEST(RunGrounding, NothingFoundStillGivesEveryMember) {
  FakeAnalysis analysis;  // every result list absent
  const std::expected<Result, Failure> result = runGrounding(analysis, "blank.png");
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->text.empty());
  EXPECT_TRUE(result->rectangles.empty());
  EXPECT_TRUE(result->appearances.empty());
  EXPECT_TRUE(result->contours.empty());
  EXPECT_EQ(result->cropRequestCount, 0);
  EXPECT_EQ(result->contourCount, 0);
  const std::string json = encodeResult(*result).value();
  std::size_t at = 0;
  for (const char* key : {"imagePath", "recognitionMode", "width", "height", "durationMs", "globalDurationMs",
                          "cropDurationMs", "cropRequestCount", "text", "rectangles", "appearances", "contours",
                          "contourCount"}) {
    // Each search starts where the previous key was found, so the loop proves the order of the
    // members as well as their presence.
    const std::size_t found = json.find('"' + std::string(key) + "\":", at);
    ASSERT_NE(found, std::string::npos) << key << " in " << json;
    at = found;
  }
  EXPECT_NE(json.find(R"("text":[],"rectangles":[],"appearances":[],"contours":[],"contourCount":0})"),
            std::string::npos);
}

TEST(RunGrounding, StopsWhenTheImageCannotBeDecoded) {
  FakeAnalysis analysis;
  analysis.imageSize.reset();
  EXPECT_EQ(runGrounding(analysis, "missing.png"), std::unexpected(Failure::Decode));
  EXPECT_TRUE(analysis.wholeImageRequests.empty());
}

TEST(RunGrounding, StopsWhenTheWholeImageAnalysisFails) {
  FakeAnalysis analysis;
  analysis.wholeImage.reset();
  EXPECT_EQ(runGrounding(analysis, "a.png"), std::unexpected(Failure::Extraction));
  EXPECT_TRUE(analysis.crops.empty());
}

// A NaN confidence passes through the run unchanged and is refused only by encodeResult, because
// JSON has no way to write it.
TEST(RunGrounding, ANonFiniteConfidenceMakesTheRecordUnencodable) {
  FakeAnalysis analysis;
  analysis.wholeImage.emplace().text =
      std::vector{line("x", normalised(0, 0, 10, 10, 1000, 800), std::numeric_limits<float>::quiet_NaN())};
  const std::expected<Result, Failure> result = runGrounding(analysis, "a.png");
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(encodeResult(*result), std::nullopt);
}

TEST(RunGrounding, BadImageSizesDoNotBreakTheRun) {
  // Covers empty, negative, one-pixel and largest possible images. The largest 64-bit value rounds
  // up to 2^63 as a double, so scaling a full-width box by it leaves the integer range, and
  // converting that back without a bound would be undefined.
  for (const auto& size : {std::pair<std::int64_t, std::int64_t>{0, 0}, {-1000, -800}, {1, 1},
                           {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max()}}) {
    FakeAnalysis analysis;
    analysis.imageSize = size;
    WholeImageResults& results = analysis.wholeImage.emplace();
    results.text = std::vector{line("a", {0.1, 0.1, 0.5, 0.5})};
    results.rectangles = std::vector<RectangleObservation>{{{0.1, 0.1, 0.5, 0.5}}, {{0, 0, 1, 1}}};
    results.contours = std::vector<ContoursObservation>{{{NormalizedRect{0.2, 0.2, 0.1, 0.1}}}};
    analysis.cropText = {std::vector{line("b", {0, 0, 1, 1})}};
    const std::expected<Result, Failure> result = runGrounding(analysis, "a.png");
    ASSERT_TRUE(result.has_value()) << size.first;
    // Both rectangles still get an appearance, even when the image has no pixels to sample.
    EXPECT_EQ(result->appearances.size(), 2u);
    EXPECT_TRUE(encodeResult(*result).has_value());
  }
}

TEST(RunProgram, MapsEveryOutcomeToItsStatusAndOutput) {
  const std::vector<std::string> good = {"--recognition", "hybrid", "shot.png"};
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    // An empty function differs from one that does nothing: the first makes the factory return
    // null, the second leaves a usable fake with its defaults.
    std::function<void(FakeAnalysis&)> script;  // nothing: no analysis can be made
    int status;
    std::string_view message;
  };
  const Case cases[] = {
      {"recorded", good, [](FakeAnalysis&) {}, 0, ""},
      {"usage", {"--recognition", "hybrid"}, [](FakeAnalysis&) {}, 1,
       "usage: brenvik-browser-visual-grounding --recognition hybrid <png>\n"},
      {"usage before the platform", {}, nullptr, 1,
       "usage: brenvik-browser-visual-grounding --recognition hybrid <png>\n"},
      {"no platform", good, nullptr, 2, "could not decode image\n"},
      {"not decodable", good, [](FakeAnalysis& a) { a.imageSize.reset(); }, 2, "could not decode image\n"},
      {"analysis failed", good, [](FakeAnalysis& a) { a.wholeImage.reset(); }, 3, "vision extraction failed\n"},
      {"confidence not a number", good,
       [](FakeAnalysis& a) {
         // Assigning through the arrow relies on the fake starting out with whole-image results
         // present; the other tests emplace them instead.
         a.wholeImage->text = std::vector{line("x", {0, 0, 0.5, 0.5}, std::numeric_limits<float>::quiet_NaN())};
       },
       4, "could not encode result\n"},
  };
  for (const Case& c : cases) {
    int made = 0;
    const ProgramOutcome outcome = runProgram(c.arguments, [&]() -> std::unique_ptr<ImageAnalysis> {
      ++made;
      // A null analysis is reported like an undecodable image, with status 2.
      if (!c.script) {
        return nullptr;
      }
      auto analysis = std::make_unique<FakeAnalysis>();
      c.script(*analysis);
      return analysis;
    });
    EXPECT_EQ(outcome.status, c.status) << c.name;
    EXPECT_EQ(outcome.message, c.message) << c.name;
    // Wrong usage must be settled before the factory is called; every other outcome calls it
    // exactly once.
    EXPECT_EQ(made, c.status == 1 ? 0 : 1) << c.name;
    if (c.status == 0) {
      // Only the two ends of the record are compared, because the durations between them change
      // from run to run.
      EXPECT_TRUE(outcome.record.starts_with(R"({"imagePath":"shot.png","recognitionMode":"hybrid",)")) << outcome.record;
      EXPECT_TRUE(outcome.record.ends_with(R"("contourCount":0})")) << outcome.record;
    } else {
      EXPECT_EQ(outcome.record, "") << c.name;
    }
  }
}

// A fake whose operations take a known least time, to see what each duration covers.
class SlowAnalysis : public FakeAnalysis {
 public:
  std::unique_ptr<Image> decode(const std::string& path) override {
    // sleep_for waits at least the time asked, never less, so the test can rely on lower bounds
    // but on no upper one.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    return FakeAnalysis::decode(path);
  }
  std::optional<WholeImageResults> analyse(const Image& image, const TextRequest& text,
                                           const RectangleRequest& rectangles,
                                           const ContourRequest& contours) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    return FakeAnalysis::analyse(image, text, rectangles, contours);
  }
  std::optional<std::vector<TextLineObservation>> recognizeText(const Image& image,
                                                                const TextRequest& request) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    return FakeAnalysis::recognizeText(image, request);
  }
};

TEST(RunGrounding, DurationsCoverTheirStages) {
  SlowAnalysis analysis;
  WholeImageResults& results = analysis.wholeImage.emplace();
  results.rectangles = std::vector<RectangleObservation>{{normalised(100, 100, 100, 50, 1000, 800)}};
  results.contours = std::vector<ContoursObservation>{{{normalised(110, 110, 20, 18, 1000, 800)}}};
  const std::expected<Result, Failure> result = runGrounding(analysis, "a.png");
  ASSERT_TRUE(result.has_value());
  // Without a crop the 40 millisecond delay would never run and the crop duration below would
  // prove nothing.
  ASSERT_EQ(result->cropRequestCount, 1);
  EXPECT_GE(result->globalDurationMs, 60.0);  // decoding and the whole-image call
  EXPECT_GE(result->cropDurationMs, 40.0);
  // The total must hold both stages one after the other, here at least 60 + 40 = 100 milliseconds.
  EXPECT_GE(result->durationMs, result->globalDurationMs + result->cropDurationMs);
}

}  // namespace
}  // namespace grounding
