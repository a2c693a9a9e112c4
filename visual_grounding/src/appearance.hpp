// The flat-fill verdict: is a rectangle's interior one nearly uniform colour?
//
// regionAppearance reads a 17 × 17 grid of pixels inside the rectangle, inset
// from its border so that a frame or an outline does not count, and compares
// the spread of each colour channel with a small tolerance.
#pragma once

#include "analysis.hpp"
#include "record.hpp"

namespace grounding {

// The verdict for box on bitmap, the whole decoded image. flatFill is true
// when at least 256 of the 289 grid points can be read and no channel spreads
// by more than 0.07 across them; false when the inset interior is smaller than
// 12 × 12 (then no pixel is read). Points outside the bitmap and pixels
// without a colour are not counted. The returned box is the input box.
RegionAppearance regionAppearance(const Box& box, const Image& bitmap);

}  // namespace grounding
