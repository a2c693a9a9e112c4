/*
 * Pins how observed shapes become pixel boxes: rectangles are all kept, while contours must pass
 * size limits that depend on the image. For contours, firstContourObservation picks one
 * observation and hands back a pointer into the caller's list, which contourBoxes then filters and
 * contourCount counts unfiltered. Both accept a null pointer as "no observation".
 */
#include "shapes.hpp"

#include <gtest/gtest.h>

#include "fake_analysis.hpp"

namespace grounding {
namespace {

using testing::normalised;

TEST(KeepsContour, AppliesTheLowerAndUpperSizeLimits) {
  struct Case {
    std::int64_t imageWidth, imageHeight;
    std::int64_t width, height;
    bool kept;
  };
  // The upper limits are cut to whole pixels before a strict comparison. On a 1001-wide image 940
  // is below 940.94, yet it is rejected because the limit has become 940. The last row guards the
  // area limit: multiplying two such sides as 64-bit integers would overflow.
  const Case cases[] = {
      // Lower limits: 18 wide, 12 high, 360 pixels of area.
      {1000, 800, 18, 20, true},
      {1000, 800, 20, 18, true},
      {1000, 800, 17, 30, false},
      {1000, 800, 30, 11, false},
      {1000, 800, 30, 12, true},
      {1000, 800, 18, 19, false},  // area 342
      // Upper limits on 1000 × 800: width < 940, height < 752, area < 440000.
      {1000, 800, 939, 100, true},
      {1000, 800, 940, 100, false},
      {1000, 800, 100, 751, true},
      {1000, 800, 100, 752, false},
      {1000, 800, 587, 749, true},    // area 439663
      {1000, 800, 625, 704, false},   // area 440000
      {1000, 800, 641, 687, false},   // area 440367
      // 1001 × 801: trunc(940.94) = 940, trunc(752.94) = 752, trunc(440990.55) = 440990.
      {1001, 801, 939, 100, true},
      {1001, 801, 940, 100, false},
      {1001, 801, 100, 751, true},
      {1001, 801, 100, 752, false},
      {1001, 801, 629, 701, true},   // area 440929
      {1001, 801, 630, 700, false},  // area 441000
      // Images that cannot hold any contour.
      {0, 0, 20, 20, false},
      {-1000, -800, 20, 20, false},
      {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max(), 20, 20, true},
  };
  for (const Case& c : cases) {
    // The corner stays at (5, 5) throughout, even on an empty image, so only the sizes decide.
    EXPECT_EQ(keepsContour({5, 5, c.width, c.height}, c.imageWidth, c.imageHeight), c.kept)
        << c.width << " x " << c.height << " on " << c.imageWidth << " x " << c.imageHeight;
  }
}

// Absent and empty lists both give no boxes. Unlike contours, rectangles have no size limits, so a
// single pixel and the whole image both stay.
TEST(RectangleBoxes, KeepsEveryRectangleInDeliveryOrder) {
  EXPECT_TRUE(rectangleBoxes(std::nullopt, 1000, 800).empty());
  EXPECT_TRUE(rectangleBoxes(std::vector<RectangleObservation>{}, 1000, 800).empty());
  const std::vector<RectangleObservation> observations = {
      {normalised(500, 400, 300, 200, 1000, 800)},
      {normalised(1, 2, 1, 1, 1000, 800)},  // tiny, still kept
      {normalised(0, 0, 1000, 800, 1000, 800)},
  };
  EXPECT_EQ(rectangleBoxes(observations, 1000, 800),
            (std::vector<Box>{{500, 400, 300, 200}, {1, 2, 1, 1}, {0, 0, 1000, 800}}));
}

TEST(ContourBoxes, FiltersTheFirstObservationAndCountsEveryContour) {
  const std::optional<std::vector<ContoursObservation>> observations = std::vector<ContoursObservation>{
      {{normalised(10, 10, 18, 20, 1000, 800),
        std::nullopt,                              // cannot be fetched
        normalised(50, 50, 17, 30, 1000, 800),     // too narrow
        normalised(0, 0, 1000, 800, 1000, 800),    // the whole image
        normalised(70, 80, 20, 18, 1000, 800)}},
      {{normalised(300, 300, 50, 50, 1000, 800)}},  // a second observation is ignored
  };
  const ContoursObservation* first = firstContourObservation(observations);
  // Compares addresses: the result points into the list itself, so it is valid only as long as
  // that list is.
  ASSERT_EQ(first, &observations->front());
  // Both survivors have an area of exactly 360, and they keep their order. The 17 by 30 contour
  // has area enough, at 510, but fails on width alone.
  EXPECT_EQ(contourBoxes(first, 1000, 800), (std::vector<Box>{{10, 10, 18, 20}, {70, 80, 20, 18}}));
  // All five contours of the first observation count, including the one that cannot be fetched;
  // the second observation adds nothing.
  EXPECT_EQ(contourCount(first), 5);
}

TEST(ContourBoxes, NoObservationGivesNothingAndCountZero) {
  for (const std::optional<std::vector<ContoursObservation>>& observations :
       {std::optional<std::vector<ContoursObservation>>{}, std::optional{std::vector<ContoursObservation>{}}}) {
    const ContoursObservation* first = firstContourObservation(observations);
    EXPECT_EQ(first, nullptr);
    EXPECT_TRUE(contourBoxes(first, 1000, 800).empty());
    EXPECT_EQ(contourCount(first), 0);
  }
  // The count comes from the observation, not from the boxes that survive, so it is 2 although
  // none do.
  const ContoursObservation allDropped{{normalised(1, 1, 2, 2, 1000, 800), std::nullopt}};
  EXPECT_TRUE(contourBoxes(&allDropped, 1000, 800).empty());
  EXPECT_EQ(contourCount(&allDropped), 2);
  // An observation that exists but holds no contours counts zero, the same as a null pointer.
  const ContoursObservation none{};
  EXPECT_EQ(contourCount(&none), 0);
}

}  // namespace
}  // namespace grounding
