#include "seek_sequence.hpp"

namespace apply_patch {

std::optional<std::size_t> seek_sequence(std::span<const std::string_view>, std::span<const std::string_view>,
                                         std::size_t, bool) {
  return std::nullopt;
}

}  // namespace apply_patch
