#include "parser.hpp"

namespace apply_patch {

std::expected<ParsedPatch, std::string> parse_patch(std::string_view) {
  return std::unexpected(std::string("patch contains no hunks"));
}

}  // namespace apply_patch
