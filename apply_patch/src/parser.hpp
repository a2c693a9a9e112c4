// The patch language and its parser.
//
// A patch is a begin marker, an optional environment line, a list of hunks
// that add, delete or update files, and an end marker:
//
//   *** Begin Patch
//   *** Add File: docs/notes.txt
//   +first line
//   *** Update File: src/app.conf
//   *** Move to: conf/app.conf
//   @@ [server]
//    host = localhost
//   -port = 80
//   +port = 81
//   *** End Patch
//
// parse_patch turns such a text into a ParsedPatch, or rejects it with one
// message. It is purely textual: it opens no file and resolves no path.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lines.hpp"

namespace apply_patch {

// One "@@" section of an update hunk. Its lines lie in the patch text, which
// must outlive the chunk and whatever is made of its lines.
struct UpdateChunk {
  // The text after "@@ " on the chunk's header line; absent for a bare "@@"
  // and for a first chunk written without a header.
  std::optional<std::string> context;
  // Context and removed lines, in order: what the file must hold here.
  LineList expected_lines;
  // Context and added lines, in order: what takes their place. A context
  // line lies at the same place of the text in both.
  ReplacementLines replacement_lines;
  // Closed by "*** End of File": the expected lines must end the file.
  bool at_end_of_file = false;

  bool operator==(const UpdateChunk&) const = default;
};

// Creates (or replaces) the file at path with contents. contents is every
// "+" line's text followed by "\n".
struct AddHunk {
  std::string path;
  std::string contents;
  bool operator==(const AddHunk&) const = default;
};

// Removes the file at path.
struct DeleteHunk {
  std::string path;
  bool operator==(const DeleteHunk&) const = default;
};

// Changes the file at path chunk by chunk; with move_to, the new text goes to
// move_to and path goes away. chunks is never empty.
struct UpdateHunk {
  std::string path;
  std::optional<std::string> move_to;
  std::vector<UpdateChunk> chunks;
  bool operator==(const UpdateHunk&) const = default;
};

using Hunk = std::variant<AddHunk, DeleteHunk, UpdateHunk>;

struct ParsedPatch {
  std::vector<Hunk> hunks;  // in the order of their headers; never empty
  bool operator==(const ParsedPatch&) const = default;
};

// Parses a whole patch text. Returns the hunks, or the message of the first
// fault met (for example "patch contains no hunks"). Pure: no side effects.
// The chunks' lines are views into text.
std::expected<ParsedPatch, std::string> parse_patch(std::string_view text);

}  // namespace apply_patch
