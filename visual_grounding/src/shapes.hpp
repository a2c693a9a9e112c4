// Rectangle and contour boxes from the whole-image analysis.
//
// Every detected rectangle becomes a pixel box, unfiltered, in detection
// order. Contours come from the first contour observation only; their boxes
// pass a size filter that drops specks and outlines spanning most of the
// image, and contourCount reports how many contours there were before it.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "analysis.hpp"
#include "record.hpp"

namespace grounding {

// One box per rectangle observation, in delivery order; an absent list gives
// none.
std::vector<Box> rectangleBoxes(const std::optional<std::vector<RectangleObservation>>& observations,
                                std::int64_t imageWidth, std::int64_t imageHeight);

// The first contour observation, or nothing when the list is absent or empty.
const ContoursObservation* firstContourObservation(
    const std::optional<std::vector<ContoursObservation>>& observations);
// The result points into the list, so the list must outlive it.
const ContoursObservation* firstContourObservation(
    std::optional<std::vector<ContoursObservation>>&& observations) = delete;

// Whether a contour box of an image of imageWidth × imageHeight pixels is
// kept: at least 18 × 12 and 360 pixels of area, and strictly below 94 % of
// the image's width and height and 55 % of its area.
bool keepsContour(const Box& box, std::int64_t imageWidth, std::int64_t imageHeight);

// The boxes of the observation's contours that pass keepsContour, in index
// order; contours that cannot be fetched are skipped. None for no observation.
std::vector<Box> contourBoxes(const ContoursObservation* observation, std::int64_t imageWidth,
                              std::int64_t imageHeight);

// The observation's contour count, or 0 for no observation.
std::int64_t contourCount(const ContoursObservation* observation);

}  // namespace grounding
