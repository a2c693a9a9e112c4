/*
 * Checks the steps that add text found in small crops to the text read from a whole image: box
 * arithmetic, text comparison, crop size limits, choice of the rectangles to crop, and the crop
 * passes themselves. Box positions run from geometry through selection to the passes, which cut a
 * region, request its text, map the lines back to image pixels and append the new ones to a shared
 * list. Selection depends on order, since smaller rectangles claim contours before larger ones; it
 * is tested on hand-made cases and against a plain reference on random layouts. The passes run on
 * a fake analysis that replays prepared replies and records the crops and requests it receives.
 */
#include "text_passes.hpp"

#include <algorithm>
#include <random>

#include <gtest/gtest.h>

#include "fake_analysis.hpp"

namespace grounding {
namespace {

using testing::FakeAnalysis;
using testing::FakeImage;
using testing::line;
using testing::normalised;

// Both the edges and the rounding matter, because selection and the crop passes decide membership
// by the centre alone. A centre is the origin plus half the size in integer division, and all four
// edges of the outer box count as inside.
TEST(Geometry, ContainsCenterIncludesEdgesAndTruncatesHalves) {
  const Box outer{10, 10, 20, 20};
  struct Case {
    Box inner;
    bool contained;
  };
  // The outer box spans 10 to 30 on both axes. The pair {28, 28, 5, 5} and {28, 28, 6, 6} fixes
  // the rounding: 28 + 2 = 30 is still on the edge, 28 + 3 = 31 is past it.
  const Case cases[] = {
      {{15, 15, 4, 4}, true},
      {{30, 30, 0, 0}, true},    // centre on the bottom-right corner
      {{10, 10, 1, 1}, true},    // centre (10, 10): top-left corner
      {{9, 10, 1, 1}, false},    // centre (9, 10)
      {{31, 30, 0, 0}, false},
      {{28, 28, 5, 5}, true},    // centre (30, 30): 5 / 2 truncates to 2
      {{28, 28, 6, 6}, false},   // centre (31, 31)
      {{0, 0, 100, 100}, false},  // centre (50, 50), outside although the box covers the outer one
  };
  for (const Case& c : cases) {
    EXPECT_EQ(containsCenter(outer, c.inner), c.contained)
        << c.inner.x << "," << c.inner.y << " " << c.inner.width << "x" << c.inner.height;
  }
}

TEST(Geometry, MappedCropBoxClampsInCropCoordinatesThenMoves) {
  // Normalised boxes have their origin at the bottom left, so y is flipped: the top is (1 - 0.5 -
  // 0.25) × 62 = 15.5, rounded to 16, and x is 0.5 × 112 = 56. The crop's offset is added last.
  EXPECT_EQ(mappedCropBox({0.5, 0.5, 0.25, 0.25}, 94, 194, 112, 62), (Box{94 + 56, 194 + 16, 28, 16}));
  // Sticking out above and left of the crop: clamped to the crop's corner, not to the image's.
  EXPECT_EQ(mappedCropBox({-0.1, 0.9, 0.2, 0.2}, 94, 194, 112, 62), (Box{94, 194, 22, 12}));
  // The full unit square must give back the whole crop exactly, with no pixel lost to the flip or
  // the rounding.
  EXPECT_EQ(mappedCropBox({0, 0, 1, 1}, 0, 0, 112, 62), (Box{0, 0, 112, 62}));
}

// The margin is 6 pixels on each side. The origin is clamped to 0 first, and the size is then the
// candidate's plus 12, cut at the far border.
TEST(Geometry, CropRegionAddsTheMarginWithinTheImage) {
  struct Case {
    const char* name;
    Box candidate;
    Box region;
  };
  // A candidate at the top-left corner keeps the full 112 × 62, because clamping the origin does
  // not shrink the size. At the right border the width is 1000 - 894 = 106. A candidate beyond the
  // border gets a negative width, 1000 - 1004 = -4, which means there is nothing to cut.
  const Case cases[] = {
      {"inside", {100, 100, 100, 50}, {94, 94, 112, 62}},
      {"near the top-left corner", {2, 3, 100, 50}, {0, 0, 112, 62}},
      {"at the top-left corner", {0, 0, 100, 50}, {0, 0, 112, 62}},
      {"touching the right border", {900, 100, 100, 50}, {894, 94, 106, 62}},
      {"touching the bottom border", {100, 750, 100, 50}, {94, 744, 112, 56}},
      {"sticking out right and bottom", {950, 780, 100, 50}, {944, 774, 56, 26}},
      {"outside the image", {1010, 100, 50, 50}, {1004, 94, -4, 62}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cropRegion(c.candidate, 1000, 800), c.region) << c.name;
  }
}

TEST(SameText, ComparesUpToCanonicalEquivalence) {
  struct Case {
    std::string a, b;
    bool same;
  };
  // The last case splits its literal after \xFF because a hex escape takes every hex digit that
  // follows, and the letter e is one. It also shows that one invalid byte turns off normalisation
  // for the whole string, so the two forms of é then differ.
  const Case cases[] = {
      {"Save", "Save", true},
      {"Save", "save", false},   // case matters
      {"Save", "Save ", false},  // nothing trimmed
      {"", "", true},
      {"Caf\xC3\xA9", "Cafe\xCC\x81", true},            // é precomposed and e + U+0301
      {"Caf\xC3\xA9", "caf\xC3\xA9", false},
      {"\xE2\x84\xAB", "\xC3\x85", true},                // ANGSTROM SIGN and Å
      {"\xEF\xAC\x81", "fi", false},                     // a ligature is only compatible, not canonical
      {"a\xCC\xA3\xCC\x87", "a\xCC\x87\xCC\xA3", true},  // combining marks reordered canonically
      {"\xFF", "\xFF", true},                            // not UTF-8: bytes compared
      {"\xFF", "\xFE", false},
      {"\xFF" "e\xCC\x81", "\xFF\xC3\xA9", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sameText(c.a, c.b), c.same) << c.a << " | " << c.b;
    // Compared in both directions, since the answer must not depend on which text was known first.
    EXPECT_EQ(sameText(c.b, c.a), c.same) << c.b << " | " << c.a;
  }
}

TEST(WholeImageText, KeepsEveryLineWithACandidateInOrder) {
  // A missing result, as opposed to an empty one, gives no text rather than an error.
  EXPECT_TRUE(wholeImageText(std::nullopt, 1000, 800).empty());
  const std::vector<TextLineObservation> observations = {
      line("Sign in", normalised(10, 20, 60, 12, 1000, 800), 0.9f),
      {normalised(100, 100, 10, 10, 1000, 800), std::nullopt},
      line("Sign in", normalised(10, 20, 60, 12, 1000, 800), 0.25f),  // no de-duplication here
      line("", normalised(0, 0, 1000, 800, 1000, 800), 0.0f),
  };
  // Only the observation without a candidate string is dropped. An empty string and a confidence
  // of 0 both pass, so callers must not expect either to be filtered here.
  EXPECT_EQ(wholeImageText(observations, 1000, 800),
            (std::vector<TextObservation>{{"Sign in", {10, 20, 60, 12}, 0.9f},
                                          {"Sign in", {10, 20, 60, 12}, 0.25f},
                                          {"", {0, 0, 1000, 800}, 0.0f}}));
}

TEST(CropLimits, AreAThirdOfTheImageWithinBounds) {
  struct Case {
    std::int64_t width, height;
    CropLimits limits;
  };
  // Each limit is the side divided by 3, rounded down, then held within 220 to 640 for the width
  // and 180 to 480 for the height. The cases sit on both sides of each bound: 659 / 3 = 219 is
  // raised to 220, 1919 / 3 = 639 is kept. Zero and negative sizes get the lower bounds.
  const Case cases[] = {
      {1000, 800, {333, 266}},  {2560, 1600, {640, 480}}, {600, 400, {220, 180}},
      {659, 539, {220, 180}},   {660, 540, {220, 180}},   {662, 543, {220, 181}},
      {1919, 1439, {639, 479}}, {1920, 1440, {640, 480}}, {5120, 2880, {640, 480}},
      {0, 0, {220, 180}},       {-5, -5, {220, 180}},
  };
  for (const Case& c : cases) {
    const CropLimits limits = cropLimits(c.width, c.height);
    EXPECT_EQ(limits.maximumCropWidth, c.limits.maximumCropWidth) << c.width;
    EXPECT_EQ(limits.maximumCropHeight, c.limits.maximumCropHeight) << c.height;
  }
}

// Candidate selection on a 1000 × 800 image (crops up to 333 × 266).
std::vector<Box> candidates(const std::vector<Box>& rectangles, const std::vector<Box>& contours,
                            const std::vector<TextObservation>& text = {}) {
  // Gives only the chosen rectangles; tests that also check the claimed contours call
  // selectCropCandidates directly.
  return selectCropCandidates(rectangles, contours, text, cropLimits(1000, 800)).cropCandidates;
}

TEST(SelectCropCandidates, ChecksSizeAspectAndLimits) {
  struct Case {
    const char* name;
    Box rectangle;
    bool chosen;
  };
  // Every rectangle is centred on (500, 400) and holds one 10 × 10 contour there.
  const auto centred = [](std::int64_t width, std::int64_t height) {
    // The same truncated half is subtracted here and added back when the centre is taken, so odd
    // sizes are centred on (500, 400) too.
    return Box{500 - width / 2, 400 - height / 2, width, height};
  };
  // Each rejected size breaks a single rule, so a failure names the rule at fault. For example 40
  // × 39 has an aspect of about 1.03 and fails on its height alone, while 40 × 101 is large enough
  // and fails only on its aspect of about 0.396.
  const Case cases[] = {
      {"100 x 50", centred(100, 50), true},
      {"39 wide", centred(39, 40), false},
      {"40 wide", centred(40, 40), true},
      {"39 high", centred(40, 39), false},
      {"aspect exactly 0.4", centred(40, 100), true},
      {"aspect below 0.4", centred(40, 101), false},
      {"aspect exactly 3.0", centred(120, 40), true},
      {"aspect above 3.0", centred(121, 40), false},
      {"widest crop", centred(333, 200), true},
      {"wider than a crop", centred(334, 200), false},
      {"highest crop", centred(200, 266), true},
      {"higher than a crop", centred(200, 267), false},
  };
  // At 10 × 10 the contour is below 60 % of even the smallest rectangle here, so the contour rule
  // rejects none of these cases.
  const std::vector<Box> contours = {{495, 395, 10, 10}};
  for (const Case& c : cases) {
    EXPECT_EQ(candidates({c.rectangle}, contours), c.chosen ? std::vector<Box>{c.rectangle} : std::vector<Box>{})
        << c.name;
  }
}

TEST(SelectCropCandidates, NeedsATextLikeContourCentredInside) {
  const Box r{100, 100, 100, 50};  // text-like: at most 60 × 30
  struct Case {
    const char* name;
    Box contour;
    bool chosen;
  };
  // Size and position are separate conditions: a contour must fit within 60 % of both sides and
  // have its centre inside the rectangle or on its edge. Overlap is not enough: the last contour
  // reaches x = 120, but its centre is at x = 90.
  const Case cases[] = {
      {"60 % of width and height", {110, 110, 60, 30}, true},
      {"one pixel wider", {110, 110, 61, 30}, false},
      {"one pixel higher", {110, 110, 60, 31}, false},
      {"centre on the edge", {190, 140, 20, 20}, true},   // centre (200, 150)
      {"centre outside", {191, 140, 20, 20}, false},     // centre (201, 150)
      {"overlapping, centre outside", {60, 100, 60, 20}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(candidates({r}, {c.contour}).size(), c.chosen ? 1u : 0u) << c.name;
  }
  // trunc(0.6 × 66) = 39: a 39-pixel contour is text-like in a 66-pixel square, 40 is not.
  EXPECT_EQ(candidates({{0, 0, 66, 66}}, {{10, 10, 39, 39}}).size(), 1u);
  // The limit is truncated before the comparison, 39.6 becoming 39, so 40 fails here on the width
  // alone.
  EXPECT_EQ(candidates({{0, 0, 66, 66}}, {{10, 10, 40, 39}}).size(), 0u);
  EXPECT_TRUE(candidates({}, {{110, 110, 20, 14}}).empty());
  // A rectangle with no contour at all is not a candidate, however good its size.
  EXPECT_TRUE(candidates({r}, {}).empty());
}

// Text already read inside a rectangle makes a second reading pointless. The test is on the centre
// of the line, edges included, as for contours.
TEST(SelectCropCandidates, SkipsRectanglesHoldingAWholeImageLine) {
  const Box r{100, 100, 100, 50};
  const std::vector<Box> contours = {{110, 110, 20, 14}};
  EXPECT_TRUE(candidates({r}, contours, {{"OK", {140, 120, 20, 10}, 1}}).empty());
  EXPECT_TRUE(candidates({r}, contours, {{"OK", {190, 140, 20, 20}, 1}}).empty());  // centre on the edge
  // A line that only overlaps the rectangle does not stop it.
  EXPECT_EQ(candidates({r}, contours, {{"OK", {150, 140, 200, 20}, 1}}), std::vector<Box>{r});
}

TEST(SelectCropCandidates, SmallerRectanglesClaimTheirContoursFirst) {
  // The areas are 5000 and 20000, so the small rectangle is visited first although the calls below
  // list it last.
  const Box small{100, 100, 100, 50};
  const Box large{80, 80, 200, 100};
  const Box c1{186, 130, 20, 14};  // centre (196, 137), inside both
  {
    // The enclosing rectangle holds only the claimed contour: passed over,
    // whatever the detection order.
    const CropSelection selection = selectCropCandidates({large, small}, {c1}, {}, cropLimits(1000, 800));
    // By the time the large rectangle is visited, its only contour is claimed, and a rectangle
    // needs at least one unclaimed contour.
    EXPECT_EQ(selection.cropCandidates, std::vector<Box>{small});
    EXPECT_EQ(selection.claimedTextLikeContours, std::vector<Box>{c1});
  }
  {
    // One more contour 9 pixels from the claimed one: the enclosing rectangle
    // is chosen too and claims both again.
    const Box c2{195, 130, 20, 14};  // centre (205, 137), outside the small one
    const CropSelection selection = selectCropCandidates({large, small}, {c1, c2}, {}, cropLimits(1000, 800));
    EXPECT_EQ(selection.cropCandidates, (std::vector<Box>{small, large}));
    // Claims are appended, not merged: c1 appears once for the small rectangle and again for the
    // large one. Anything that reads this list must accept duplicates.
    EXPECT_EQ(selection.claimedTextLikeContours, (std::vector<Box>{c1, c1, c2}));
  }
  {
    // 8 pixels away on both axes counts as the same contour.
    const Box c2{194, 138, 20, 14};  // centre (204, 145)
    // The centres differ by exactly 8 on each axis, so the limit is inclusive and taken per axis.
    // The diagonal distance, about 11, plays no part.
    EXPECT_EQ(candidates({large, small}, {c1, c2}), std::vector<Box>{small});
  }
  {
    // A smaller rectangle that is not chosen claims nothing.
    const std::vector<TextObservation> elsewhere = {{"Hi", {110, 100, 10, 10}, 1}};  // centre (115, 105)
    // The small rectangle holds the centre of the line and is skipped. The other one starts at y =
    // 110, below that centre, and still finds c1 unclaimed. Claiming before the line check would
    // lose both.
    EXPECT_EQ(candidates({small, {60, 110, 160, 60}}, {c1}, elsewhere), (std::vector<Box>{{60, 110, 160, 60}}));
  }
}

TEST(SelectCropCandidates, VisitsByAreaKeepingDetectionOrderForTies) {
  const Box a{100, 100, 100, 50};  // area 5000
  const Box b{300, 100, 50, 100};  // area 5000
  const Box c{500, 100, 60, 60};   // area 3600
  const std::vector<Box> contours = {{110, 110, 20, 14}, {310, 110, 20, 14}, {510, 110, 20, 14}};
  // The two rectangles of equal area swap places when their input order does, so the sort must be
  // stable. Each has a contour of its own, so claims do not affect the result.
  EXPECT_EQ(candidates({a, b, c}, contours), (std::vector<Box>{c, a, b}));
  EXPECT_EQ(candidates({b, a, c}, contours), (std::vector<Box>{c, b, a}));
}

// The selection rules written as plainly as possible, every claimed contour
// scanned for every test, as a reference for the indexed lookup.
CropSelection referenceSelection(const std::vector<Box>& rectangles, const std::vector<Box>& contours,
                                 const std::vector<TextObservation>& text, CropLimits limits) {
  CropSelection selection;
  std::vector<Box> byArea = rectangles;
  // The stable sort is part of the rules: among equal areas the first detected claims first, and
  // that can change which rectangles are chosen.
  std::stable_sort(byArea.begin(), byArea.end(),
                   [](const Box& a, const Box& b) { return a.width * a.height < b.width * b.height; });
  for (const Box& r : byArea) {
    std::vector<Box> textLike;
    for (const Box& c : contours) {
      // The 60 % limit is truncated to whole pixels exactly as in the tested code; comparing with
      // the fraction would be a different rule for some sizes.
      if (c.width <= static_cast<std::int64_t>(0.6 * static_cast<double>(r.width)) &&
          c.height <= static_cast<std::int64_t>(0.6 * static_cast<double>(r.height)) && containsCenter(r, c)) {
        textLike.push_back(c);
      }
    }
    bool someUnclaimed = false;
    for (const Box& c : textLike) {
      bool claimed = false;
      for (const Box& q : selection.claimedTextLikeContours) {
        // A contour counts as claimed when some earlier claim has its centre within 8 pixels on
        // both axes, even if the boxes differ in size.
        claimed = claimed || (std::abs(center(q).x - center(c).x) <= 8 && std::abs(center(q).y - center(c).y) <= 8);
      }
      someUnclaimed = someUnclaimed || !claimed;
    }
    const double aspect = static_cast<double>(r.width) / static_cast<double>(r.height);
    bool holdsLine = false;
    for (const TextObservation& t : text) {
      holdsLine = holdsLine || containsCenter(r, t.box);
    }
    // All the conditions are tested together before anything is recorded, so a rejected rectangle
    // leaves no claims behind for the larger ones that follow.
    if (!textLike.empty() && someUnclaimed && r.width >= 40 && r.height >= 40 && r.width <= limits.maximumCropWidth &&
        r.height <= limits.maximumCropHeight && aspect >= 0.4 && aspect <= 3.0 && !holdsLine) {
      selection.cropCandidates.push_back(r);
      // The claims include the contours that were claimed before, not only the new ones; the order
      // and the repeats are compared below as well.
      selection.claimedTextLikeContours.insert(selection.claimedTextLikeContours.end(), textLike.begin(),
                                               textLike.end());
    }
  }
  return selection;
}

TEST(SelectCropCandidates, AgreesWithThePlainRulesOnGeneratedLayouts) {
  // Crowded layouts on a 300 × 300 image: nested and overlapping rectangles,
  // contours whose centres lie a few pixels apart, so claims near the 8-pixel
  // limit are common.
  std::mt19937 random(20261216);
  // The fixed seed repeats the same layouts with a given standard library. The distribution's
  // results may differ between libraries, so a layout number in a failure is only meaningful with
  // the same one.
  const auto uniform = [&random](std::int64_t low, std::int64_t high) {
    return std::uniform_int_distribution<std::int64_t>(low, high)(random);
  };
  std::size_t chosen = 0;
  for (int layout = 0; layout < 2000; ++layout) {
    // Rectangles around a dense cluster of small contours, plus strays.
    std::vector<Box> rectangles(static_cast<std::size_t>(uniform(0, 12)));
    for (Box& r : rectangles) {
      // Sides from 30 to 120 fall on both sides of the 40-pixel minimum and reach aspects below
      // 0.4. The upper crop limits are not reached here, as 300 × 300 gives 220 × 180; the table
      // of sizes above covers them.
      r = {uniform(60, 130), uniform(60, 130), uniform(30, 120), uniform(30, 120)};
    }
    std::vector<Box> contours(static_cast<std::size_t>(uniform(0, 30)));
    for (Box& c : contours) {
      // About one contour in four is a stray anywhere on the image. The others start within the
      // same 51 × 51 pixels, which makes shared and nearly shared claims frequent.
      c = uniform(0, 3) == 0 ? Box{uniform(0, 280), uniform(0, 280), uniform(2, 60), uniform(2, 40)}
                             : Box{uniform(100, 150), uniform(100, 150), uniform(2, 12), uniform(2, 12)};
    }
    std::vector<TextObservation> text(static_cast<std::size_t>(uniform(0, 2)));
    for (TextObservation& t : text) {
      t.box = {uniform(0, 280), uniform(0, 280), uniform(5, 50), uniform(5, 20)};
    }
    const CropLimits limits = cropLimits(300, 300);
    const CropSelection expected = referenceSelection(rectangles, contours, text, limits);
    const CropSelection actual = selectCropCandidates(rectangles, contours, text, limits);
    // An ASSERT stops at the first layout that differs, which the seed can reproduce, instead of
    // reporting every later one.
    ASSERT_EQ(actual.cropCandidates, expected.cropCandidates) << "layout " << layout;
    ASSERT_EQ(actual.claimedTextLikeContours, expected.claimedTextLikeContours) << "layout " << layout;
    chosen += actual.cropCandidates.size();
  }
  // Without this, two selections that both chose nothing would agree on every layout and the test
  // would prove nothing.
  EXPECT_GT(chosen, 500u);  // the layouts do exercise the selection
}

// Crop passes over candidates on a 1000 × 800 image; the candidate
// {100, 100, 100, 50} is cut as {94, 94, 112, 62}.
class CropPasses : public ::testing::Test {
 protected:
  static constexpr Box kCandidate{100, 100, 100, 50};

  // A crop line at pixel box (x, y, width, height) of the full image, cut from the crop region.
  static TextLineObservation cropLine(std::string text, Box box, Box region = {94, 94, 112, 62},
                                      float confidence = 0.5f) {
    // The inverse of the mapping under test: the region's origin is subtracted and the sizes
    // divided by the region's, so a line should come back at the box given. A crop of another
    // candidate must pass its own region, or the line lands elsewhere.
    return line(std::move(text),
                normalised(static_cast<double>(box.x - region.x), static_cast<double>(box.y - region.y),
                           static_cast<double>(box.width), static_cast<double>(box.height),
                           static_cast<double>(region.width), static_cast<double>(region.height)),
                confidence);
  }

  // text_ is both input and output: lines already in it suppress duplicates, and new lines are
  // appended. The result is the number of text requests made, not of lines added.
  std::int64_t run(const std::vector<Box>& candidates) {
    return runCropPasses(analysis_, image_, candidates, text_);
  }

  FakeAnalysis analysis_;
  FakeImage image_{1000, 800};
  std::vector<TextObservation> text_;
};

TEST_F(CropPasses, RunsTheCarefulRequestOnEachCropAndMapsLinesBack) {
  // One entry per request, in the order of the candidates. The second candidate, {300, 100, 60,
  // 50}, is cut with its margin as {294, 94, 72, 62}, hence the other region.
  analysis_.cropText = {std::vector{cropLine("Save", {130, 110, 40, 20}, {94, 94, 112, 62}, 0.75f),
                                    cropLine("as", {130, 130, 20, 12})},
                        std::vector{cropLine("Open", {310, 110, 30, 12}, {294, 94, 72, 62})}};
  text_ = {{"Title", {0, 0, 100, 20}, 1}};
  EXPECT_EQ(run({kCandidate, {300, 100, 60, 50}}), 2);
  ASSERT_EQ(analysis_.crops.size(), 2u);
  EXPECT_EQ(analysis_.crops[0].x, 94);
  EXPECT_EQ(analysis_.crops[0].width, 112);
  EXPECT_EQ(analysis_.crops[1].x, 294);
  EXPECT_EQ(analysis_.crops[1].height, 62);
  // Every crop must be read with the careful settings.
  for (const TextRequest& request : analysis_.cropRequests) {
    EXPECT_EQ(request.level, RecognitionLevel::Accurate);
    EXPECT_TRUE(request.usesLanguageCorrection);
    EXPECT_EQ(request.recognitionLanguages, std::vector<std::string>{"en-US"});
  }
  // The text known before stays in front and untouched, followed by the new lines in crop order,
  // each with its own confidence.
  EXPECT_EQ(text_, (std::vector<TextObservation>{{"Title", {0, 0, 100, 20}, 1},
                                                 {"Save", {130, 110, 40, 20}, 0.75f},
                                                 {"as", {130, 130, 20, 12}, 0.5f},
                                                 {"Open", {310, 110, 30, 12}, 0.5f}}));
}

TEST_F(CropPasses, SkipsKnownTextNearTheSamePlace) {
  struct Case {
    const char* name;
    std::string known;
    std::string found;
    std::int64_t dx, dy;
    bool added;
  };
  // The limit is 12 pixels between centres, inclusive and per axis: 12 left and 12 down is still
  // the same place, though about 17 pixels away in a straight line. Both the text and the place
  // must match for a line to be dropped.
  const Case cases[] = {
      {"same place", "Save", "Save", 0, 0, false},
      {"10 pixels right", "Save", "Save", 10, 0, false},
      {"12 pixels right", "Save", "Save", 12, 0, false},
      {"13 pixels right", "Save", "Save", 13, 0, true},
      {"12 pixels left and down", "Save", "Save", -12, 12, false},
      {"13 pixels up", "Save", "Save", 0, -13, true},
      {"different text at the same place", "Save", "Load", 0, 0, true},
      {"different case", "Save", "save", 0, 0, true},
      {"precomposed and combining accent", "Caf\xC3\xA9", "Cafe\xCC\x81", 3, 0, false},
      {"trailing space", "Save", "Save ", 0, 0, true},
  };
  for (const Case& c : cases) {
    // A new fake for each case keeps the replies and recorded crops of one case out of the next.
    FakeAnalysis analysis;
    const Box known{130, 120, 40, 20};
    const Box found{known.x + c.dx, known.y + c.dy, 40, 20};
    analysis.cropText = {std::vector{cropLine(c.found, found)}};
    std::vector<TextObservation> text = {{c.known, known, 1}};
    // The request counts as 1 even when its only line is dropped as known.
    EXPECT_EQ(runCropPasses(analysis, image_, {kCandidate}, text), 1);
    EXPECT_EQ(text.size(), c.added ? 2u : 1u) << c.name;
  }
}

TEST_F(CropPasses, OverlappingCropsAddAWordOnce) {
  // Two overlapping candidates both read "Save"; the second copy is dropped
  // when its centre is within 12 pixels of the first, kept at 13.
  const Box second{110, 100, 100, 50};  // cut as {104, 94, 112, 62}
  // The text starts empty, so the second copy can only be dropped if lines added by an earlier
  // crop are compared too, not just those known before the run.
  for (const auto& [dx, expected] : {std::pair{10, 1u}, std::pair{13, 2u}}) {
    FakeAnalysis analysis;
    analysis.cropText = {std::vector{cropLine("Save", {140, 110, 30, 20})},
                         std::vector{cropLine("Save", {140 + dx, 110, 30, 20}, {104, 94, 112, 62})}};
    std::vector<TextObservation> text;
    EXPECT_EQ(runCropPasses(analysis, image_, {kCandidate, second}, text), 2);
    EXPECT_EQ(text.size(), expected) << dx;
  }
}

TEST_F(CropPasses, DropsLinesCentredOutsideTheCandidate) {
  // The crop is wider than the candidate by its margin, so it can show neighbouring text; the
  // centre is therefore tested against the candidate, not the crop. For "spill" the left edge
  // moves from 90 to 94 and the width stays 200, which puts the centre at (194, 148), inside.
  analysis_.cropText = {std::vector{
      cropLine("margin", {94, 94, 8, 8}),             // centre (98, 98), in the margin
      cropLine("edge", {96, 96, 8, 8}),               // centre (100, 100), on the candidate's corner
      cropLine("spill", {90, 140, 200, 16}),          // clamped to the crop, centred inside
      {normalised(120, 120, 10, 10, 112, 62), std::nullopt},  // no candidate
  }};
  EXPECT_EQ(run({kCandidate}), 1);
  ASSERT_EQ(text_.size(), 2u);
  EXPECT_EQ(text_[0].text, "edge");
  EXPECT_EQ(text_[1].text, "spill");
  EXPECT_EQ(text_[1].box, (Box{94, 140, 200, 16}));  // the right edge is not cut
}

TEST_F(CropPasses, CountsFailedRequestsButNotCropsThatCannotBeCut) {
  // Index 1 counts attempted cuts, so the second candidate gives no picture and uses up no reply
  // from cropText.
  analysis_.uncuttableCrops = {1};
  // Requests: the first fails, the second (third candidate) succeeds.
  analysis_.cropText = {std::nullopt, std::vector{cropLine("Go", {510, 110, 20, 12}, {494, 94, 72, 62})}};
  const std::vector<Box> cropCandidates = {kCandidate, {300, 100, 60, 50}, {500, 100, 60, 50},
                                           {1010, 100, 60, 50}};  // the last lies outside the image
  // Four candidates give two requests: one cut fails, and the last region has a width of -4 and is
  // never tried. The failed request still counts, and its failure does not stop the later crops.
  EXPECT_EQ(run(cropCandidates), 2);
  // The failed cut is recorded as an attempt, which is why there are three crops but only two
  // requests.
  EXPECT_EQ(analysis_.crops.size(), 3u);
  EXPECT_EQ(analysis_.cropRequests.size(), 2u);
  EXPECT_EQ(text_, (std::vector<TextObservation>{{"Go", {510, 110, 20, 12}, 0.5f}}));
}

TEST_F(CropPasses, NoCandidatesNoRequests) {
  text_ = {{"Title", {0, 0, 100, 20}, 1}};
  // With nothing to crop, the analysis is not called and the known text is left as it was.
  EXPECT_EQ(run({}), 0);
  EXPECT_TRUE(analysis_.crops.empty());
  EXPECT_EQ(text_.size(), 1u);
}

}  // namespace
}  // namespace grounding
