#include "analysis.hpp"

namespace grounding {

std::unique_ptr<ImageAnalysis> makePlatformAnalysis() { return nullptr; }

}  // namespace grounding
