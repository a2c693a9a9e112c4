#include "engine.hpp"

#include <cstring>

namespace apply_patch {

IoError IoError::from_errno(int error_number) {
  return IoError{Kind::Other, std::string(std::strerror(error_number)) + " (os error " +
                                  std::to_string(error_number) + ")"};
}

IoError IoError::custom(Kind kind, std::string message) { return IoError{kind, std::move(message)}; }

std::expected<Plan, std::string> plan(const std::filesystem::path&, ParsedPatch) {
  return std::unexpected(std::string("planning is not available in this build"));
}

CommitReport commit(const std::filesystem::path&, Plan) { return CommitReport{}; }

std::expected<void, IoError> RealFileOps::write_atomically(const std::filesystem::path&, std::string_view) {
  return std::unexpected(IoError::custom(IoError::Kind::Other, "not available"));
}

}  // namespace apply_patch
