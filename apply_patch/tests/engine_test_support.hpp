// Builders for parsed patches, and the temporary-directory fixture the
// engine tests run in.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "parser.hpp"
#include "temp_dir_test.hpp"

namespace apply_patch::testing {

// The text a built chunk's lines view, as a patch text would be: kept for
// the whole test program.
inline std::string_view keep(std::string text) {
  static std::deque<std::string> kept;
  return kept.emplace_back(std::move(text));
}

// Builders: a chunk from diff-like lines (" context", "-removed", "+added").
inline UpdateChunk chunk(std::optional<std::string> context, const std::vector<std::string>& body,
                         bool at_end_of_file = false) {
  UpdateChunk c;
  c.context = std::move(context);
  c.at_end_of_file = at_end_of_file;
  // The lines lie in one body text written as a patch has it, as a parsed
  // chunk's do.
  std::string text;
  for (const std::string& line : body) text += line + "\n";
  const std::string_view kept = keep(std::move(text));
  c.expected_lines = LineList(kept);
  std::size_t at = 0;
  std::size_t replacement = 0;
  bool last_empty = false;
  for (const std::string& line : body) {
    const std::string_view rest = kept.substr(at + 1, line.size() - 1);
    at += line.size() + 1;
    if (line[0] != '+') c.expected_lines.push_back(rest);
    if (line[0] != '-') {
      ++replacement;
      last_empty = rest.empty();
    }
  }
  c.replacement_lines = ReplacementLines(kept, replacement, last_empty);
  return c;
}
inline Hunk add(std::string path, std::string contents) { return AddHunk{std::move(path), std::move(contents)}; }
inline Hunk del(std::string path) { return DeleteHunk{std::move(path)}; }
inline Hunk update(std::string path, std::vector<UpdateChunk> chunks, std::optional<std::string> move_to = {}) {
  return UpdateHunk{std::move(path), std::move(move_to), std::move(chunks)};
}

}  // namespace apply_patch::testing
