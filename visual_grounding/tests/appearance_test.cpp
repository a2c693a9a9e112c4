/*
 * Checks how regionAppearance decides that a box has a flat fill, using a fake image that returns
 * chosen colours and records the coordinates read from it. Together the tests fix the rule: shrink
 * the box by an inset, sample a 17 by 17 grid over the interior, and compare the spread of each
 * channel over the readable points. Too small an interior, too few readable points or too wide a
 * spread gives a result that is not flat. Each case builds its own image, so the recorded reads
 * belong to that case alone.
 */
#include "appearance.hpp"

#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "fake_analysis.hpp"

namespace grounding {
namespace {

using testing::FakeImage;

constexpr Rgb kWhite{1, 1, 1};
constexpr Rgb kBlack{0, 0, 0};

// An 8-bit grey level as the bitmap reports it.
Rgb grey(int level) {
  const double v = level / 255.0;
  return {v, v, v};
}

TEST(RegionAppearance, InsetsAndGridFollowTheBoxSize) {
  struct Case {
    std::int64_t width;
    bool sampled;
    std::int64_t inset, inner;  // when sampled
  };
  // These sizes fit an inset of a fifth of the side, rounded down but at least 3: 14 gives 3 and
  // leaves 8, 25 gives 5 and leaves 15. An interior under 12 pixels is not sampled at all, so 17
  // and 18 sit on either side of that limit.
  const Case cases[] = {
      {14, false, 0, 0},  // inset 3, inner 8
      {17, false, 0, 0},  // inset 3, inner 11
      {18, true, 3, 12},
      {20, true, 4, 12},
      {25, true, 5, 15},
      {100, true, 20, 60},
  };
  for (const Case& c : cases) {
    const FakeImage image(1000, 800);
    const Box box{100, 200, c.width, c.width};
    const RegionAppearance appearance = regionAppearance(box, image);
    EXPECT_EQ(appearance.box, box);
    if (!c.sampled) {
      EXPECT_FALSE(appearance.flatFill) << c.width;
      EXPECT_TRUE(image.reads.empty()) << c.width;
      continue;
    }
    EXPECT_TRUE(appearance.flatFill) << c.width;
    ASSERT_EQ(image.reads.size(), 289u) << c.width;
    // Row by row; the first point on the first inner pixel, the last on the last one.
    EXPECT_EQ(image.reads.front(), std::make_pair(100 + c.inset, 200 + c.inset)) << c.width;
    EXPECT_EQ(image.reads.back(), std::make_pair(100 + c.inset + c.inner - 1, 200 + c.inset + c.inner - 1))
        << c.width;
    EXPECT_EQ(image.reads[1].second, image.reads[0].second) << c.width;
  }
}

TEST(RegionAppearance, TwelveByTwelveInteriorCountsRepeatedPoints) {
  const FakeImage image(1000, 800);
  EXPECT_TRUE(regionAppearance({0, 0, 18, 18}, image).flatFill);
  ASSERT_EQ(image.reads.size(), 289u);
  const std::set<std::pair<std::int64_t, std::int64_t>> distinct(image.reads.begin(), image.reads.end());
  // The grid hits all 12 × 12 pixels, yet 144 distinct points would miss the minimum of 256; the
  // box passes because repeats count.
  EXPECT_EQ(distinct.size(), 144u);
  // Column offsets are trunc(j × 11 / 16): 0, 0, 1, 2, 2, 3, ...
  EXPECT_EQ(image.reads[1].first, 3);
  EXPECT_EQ(image.reads[2].first, 4);
}

TEST(RegionAppearance, JudgesTheSpreadOfEachChannel) {
  // Insets of 20 and 10 leave columns 120 to 179 and rows 110 to 139. The grid lands on odd and
  // even coordinates in both directions, so the parity patterns below show both of their values.
  const Box box{100, 100, 100, 50};
  const auto inBox = [&box](std::int64_t x, std::int64_t y) {
    return x >= box.x && x < box.x + box.width && y >= box.y && y < box.y + box.height;
  };
  struct Case {
    const char* name;
    FakeImage::Colour colour;
    bool flat;
  };
  // A spread of 17 levels is about 0.0667 and 18 about 0.0706, so the two grey cases bracket the
  // limit.
  const Case cases[] = {
      {"one solid colour", [](std::int64_t, std::int64_t) { return std::optional<Rgb>(Rgb{0.2, 0.4, 0.6}); }, true},
      {"a 2-pixel frame of another colour",
       [&](std::int64_t x, std::int64_t y) {
         // The frame lies wholly within the inset, so no grid point touches it.
         const bool frame = inBox(x, y) && (x < box.x + 2 || x >= box.x + box.width - 2 || y < box.y + 2 ||
                                            y >= box.y + box.height - 2);
         return std::optional<Rgb>(frame ? kBlack : kWhite);
       },
       true},
      {"17 grey levels of spread", [](std::int64_t x, std::int64_t) { return std::optional<Rgb>(grey(x % 2 ? 100 : 117)); },
       true},
      {"18 grey levels of spread", [](std::int64_t x, std::int64_t) { return std::optional<Rgb>(grey(x % 2 ? 100 : 118)); },
       false},
      {"blue alone varies",
       [](std::int64_t, std::int64_t y) { return std::optional<Rgb>(Rgb{0.5, 0.5, y % 2 ? 0.5 : 0.6}); }, false},
      {"one dark pixel in the middle",
       [](std::int64_t x, std::int64_t y) {
         // This is (179, 139), the last grid point, so one deviating sample among 289 is enough to
         // spoil flatness.
         return std::optional<Rgb>(x == 120 + 59 && y == 110 + 29 ? kBlack : kWhite);
       },
       false},
      {"no pixel readable", [](std::int64_t, std::int64_t) { return std::optional<Rgb>(); }, false},
  };
  for (const Case& c : cases) {
    const FakeImage image(1000, 800, c.colour);
    EXPECT_EQ(regionAppearance(box, image).flatFill, c.flat) << c.name;
  }
}

TEST(RegionAppearance, NeedsAtLeast256ReadablePoints) {
  const Box box{0, 0, 100, 100};  // inset 20, inner 60: grid columns at 20 + trunc(j × 59 / 16)
  // Points whose column is in `unreadable` give no colour; each column is read 17 times.
  const auto withUnreadableColumns = [](int columns) {
    return [columns](std::int64_t x, std::int64_t) {
      std::int64_t firstColumns[17];
      for (int j = 0; j < 17; ++j) {
        // 0.0625 is exactly 1/16, so truncation gives the same columns as the sampled grid; with
        // 60 inner pixels all 17 differ.
        firstColumns[j] = 20 + static_cast<std::int64_t>(j * 59 * 0.0625);
      }
      const bool unreadable = std::find(firstColumns, firstColumns + columns, x) != firstColumns + columns;
      return unreadable ? std::optional<Rgb>() : std::optional<Rgb>(kWhite);
    };
  };
  {
    const FakeImage image(1000, 1000, withUnreadableColumns(1));  // 272 readable
    EXPECT_TRUE(regionAppearance(box, image).flatFill);
  }
  {
    const FakeImage image(1000, 1000, withUnreadableColumns(2));  // 255 readable
    EXPECT_FALSE(regionAppearance(box, image).flatFill);
  }
}

TEST(RegionAppearance, PointsOutsideTheBitmapAreNotRead) {
  struct Case {
    const char* name;
    Box box;
    bool flat;
  };
  const Case cases[] = {
      {"inside", {900, 700, 100, 100}, true},
      // Inner columns 920..979 on a 960-wide bitmap: about half the grid falls off.
      {"past the right edge", {900, 0, 100, 100}, false},
      {"past the bottom edge", {0, 740, 100, 100}, false},
      {"far outside", {5000, 5000, 100, 100}, false},
      {"huge box", {0, 0, kCoordinateLimit, kCoordinateLimit}, false},
      {"huge position", {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max(), 100, 100},
       false},
      {"negative position", {-60, -60, 100, 100}, false},
      {"negative size", {100, 100, -100, -100}, false},
  };
  for (const Case& c : cases) {
    // The inside box ends exactly at x = 1000. At 960 wide, a box starting at 900 keeps 11 of its
    // 17 columns, or 187 points, which is below 256.
    const FakeImage image(c.name == std::string("inside") ? 1000 : 960, 800);
    EXPECT_EQ(regionAppearance(c.box, image).flatFill, c.flat) << c.name;
    for (const auto& [x, y] : image.reads) {
      EXPECT_TRUE(x >= 0 && x < image.width() && y >= 0 && y < image.height()) << c.name << " read " << x << "," << y;
    }
  }
}

}  // namespace
}  // namespace grounding
