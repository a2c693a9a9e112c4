// Tolerant search for a run of lines in a file's lines.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace apply_patch {

// Finds the first index i >= start (or, with at_end_of_file, only the index
// that puts the pattern's last line on the file's last line) at which every
// pattern line equals the file line at i + k. Four passes, each complete
// before the next: exact; end-trimmed; trimmed at both ends; trimmed and with
// typographic spaces, dashes and quotation marks read as their ASCII forms.
// An empty pattern gives start unchanged. Returns nothing when no pass matches.
std::optional<std::size_t> seek_sequence(std::span<const std::string_view> lines,
                                         std::span<const std::string_view> pattern,
                                         std::size_t start, bool at_end_of_file);

}  // namespace apply_patch
