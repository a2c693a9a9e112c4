#include "parser.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "memory.hpp"
#include "text.hpp"

namespace apply_patch {
namespace {

constexpr std::string_view kBeginPatch = "*** Begin Patch";
constexpr std::string_view kEndPatch = "*** End Patch";
constexpr std::string_view kEnvironment = "*** Environment ID: ";
constexpr std::string_view kAddFile = "*** Add File: ";
constexpr std::string_view kDeleteFile = "*** Delete File: ";
constexpr std::string_view kUpdateFile = "*** Update File: ";
constexpr std::string_view kMoveTo = "*** Move to: ";
constexpr std::string_view kEndOfFile = "*** End of File";
constexpr std::string_view kHunkMarker = "*** ";
constexpr std::string_view kBareChunkHeader = "@@";
constexpr std::string_view kChunkHeader = "@@ ";

using Unexpected = std::unexpected<std::string>;

std::string quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '\'';
  out += s;
  out += '\'';
  return out;
}

// The patch's lines, read where they lie in its text: a line is named by the
// offset of its first byte, and nothing per line is stored, so that a patch
// of many short lines costs no table larger than itself. A line ends at
// "\n"; a "\r" directly before a "\n" goes with it, any other "\r" stays in
// its line.
class Lines {
 public:
  explicit Lines(std::string_view text) : text_(text) {}

  // The line that starts at offset at.
  std::string_view at(std::size_t at) const {
    const std::size_t end = text_.find('\n', at);
    if (end == std::string_view::npos) return text_.substr(at);
    std::size_t length = end - at;
    if (length > 0 && text_[end - 1] == '\r') --length;
    return text_.substr(at, length);
  }
  // Where the line after the one at at starts; past the text (end()) after
  // the last line.
  std::size_t next(std::size_t at) const {
    const std::size_t end = text_.find('\n', at);
    return end == std::string_view::npos ? this->end() : end + 1;
  }
  std::size_t end() const { return text_.size() + 1; }
  // The text from offset at on.
  std::string_view from(std::size_t at) const { return text_.substr(std::min(at, text_.size())); }
  // Where the last line starts.
  std::size_t last() const {
    const std::size_t newline = text_.rfind('\n');
    return newline == std::string_view::npos ? 0 : newline + 1;
  }

 private:
  std::string_view text_;
};

// The parser works over the lines that start in [first, last) of the patch,
// where last is where the end marker line starts; nothing at or after it is
// ever consumed. Positions are the offsets where lines start.
class Parser {
 public:
  Parser(const Lines& lines, std::size_t last) : lines_(lines), last_(last) {}

  std::expected<ParsedPatch, std::string> parse(std::size_t start) {
    ParsedPatch patch;
    std::size_t i = start;
    while (i < last_) {
      const std::string_view header = text::trim(lines_.at(i));
      if (header.starts_with(kAddFile)) {
        patch.hunks.emplace_back(parse_add(std::string(header.substr(kAddFile.size())), i));
      } else if (header.starts_with(kDeleteFile)) {
        patch.hunks.emplace_back(DeleteHunk{std::string(header.substr(kDeleteFile.size()))});
        i = lines_.next(i);
      } else if (header.starts_with(kUpdateFile)) {
        auto update = parse_update(std::string(header.substr(kUpdateFile.size())), i);
        if (!update) return Unexpected(std::move(update.error()));
        patch.hunks.emplace_back(std::move(*update));
      } else {
        return Unexpected(quoted(header) + " is not a valid hunk header");
      }
    }
    if (patch.hunks.empty()) return Unexpected("patch contains no hunks");
    return patch;
  }

 private:
  bool is_add_line(std::size_t i) const {
    if (i >= last_) return false;
    const std::string_view line = lines_.at(i);
    return !line.empty() && line.front() == '+';
  }

  // An add hunk: its header at i, then every "+" line. Leaves i at the first
  // line that is not one.
  AddHunk parse_add(std::string path, std::size_t& i) {
    i = lines_.next(i);
    std::size_t size = 0;
    std::size_t end = i;
    for (; is_add_line(end); end = lines_.next(end)) size += lines_.at(end).size();  // "+" dropped, "\n" added
    AddHunk hunk{std::move(path), {}};
    memory::reserve(hunk.contents, size);
    for (; i < end; i = lines_.next(i)) {
      hunk.contents.append(lines_.at(i).substr(1));
      hunk.contents.push_back('\n');
    }
    return hunk;
  }

  // An update hunk: its header at i, an optional move line, then its chunks.
  // Leaves i at the line that ended the hunk.
  std::expected<UpdateHunk, std::string> parse_update(std::string path, std::size_t& i) {
    UpdateHunk hunk{std::move(path), std::nullopt, {}};
    std::size_t j = lines_.next(i);
    // The move line is recognised only directly after the header, as written.
    if (j < lines_.end() && lines_.at(j).starts_with(kMoveTo)) {
      hunk.move_to = std::string(lines_.at(j).substr(kMoveTo.size()));
      j = lines_.next(j);
    }
    while (j < last_) {
      const std::string_view line = lines_.at(j);
      if (text::trim_start(line).starts_with(kHunkMarker)) break;
      if (text::trim(line).empty()) {
        j = lines_.next(j);
        continue;
      }
      auto chunk = parse_chunk(j, hunk.chunks.empty());
      if (!chunk) return Unexpected(std::move(chunk.error()));
      hunk.chunks.push_back(std::move(*chunk));
    }
    if (hunk.chunks.empty()) return Unexpected("Update file hunk for path " + quoted(hunk.path) + " is empty");
    i = j;
    return hunk;
  }

  // One chunk starting at j; leaves j after the last line it consumed.
  std::expected<UpdateChunk, std::string> parse_chunk(std::size_t& j, bool first_in_hunk) {
    UpdateChunk chunk;
    const std::string_view header = lines_.at(j);
    std::size_t k = j;
    if (header == kBareChunkHeader) {
      k = lines_.next(k);
    } else if (header.starts_with(kChunkHeader)) {
      chunk.context = std::string(header.substr(kChunkHeader.size()));
      k = lines_.next(k);
    } else if (!first_in_hunk) {
      return Unexpected("Expected update hunk to start with a @@ context marker, got: " + quoted(header));
    }
    if (k >= last_) return Unexpected("Update hunk does not contain any lines");

    // The chunk's lines are read where they lie, in the text from its first
    // body line on: the expected ones through ranges of it, the replacement
    // ones in it (see ReplacementLines).
    const std::size_t body_start = k;
    const std::string_view body = lines_.from(body_start);
    chunk.expected_lines = LineList(body.substr(0, kMaxChunkText));
    std::size_t body_lines = 0;
    std::size_t replacement_lines = 0;
    bool last_empty = false;
    std::size_t body_end = 0;  // where the line after the last body line starts, from body
    for (; k < last_; k = lines_.next(k)) {
      const std::string_view line = lines_.at(k);
      if (lines_.next(k) - body_start > kMaxChunkText) {
        return Unexpected("Update hunk chunk is too large: 2 GiB or more");
      }
      if (line == kEndOfFile) {
        if (body_lines == 0) return Unexpected("Update hunk does not contain any lines");
        chunk.at_end_of_file = true;
        k = lines_.next(k);
        break;
      }
      if (line.empty()) {
        // The expected list has it where the line is, as the replacement
        // lines do: a kept line is told from an added one by where it lies.
        chunk.expected_lines.push_back(line);
        ++replacement_lines;
        last_empty = true;
      } else if (line.front() == ' ') {
        chunk.expected_lines.push_back(line.substr(1));
        ++replacement_lines;
        last_empty = line.size() == 1;
      } else if (line.front() == '-') {
        chunk.expected_lines.push_back(line.substr(1));
      } else if (line.front() == '+') {
        ++replacement_lines;
        last_empty = line.size() == 1;
      } else {
        if (body_lines == 0) return Unexpected("Unexpected line found in update hunk: " + quoted(line));
        break;
      }
      ++body_lines;
      body_end = std::min(lines_.next(k), lines_.end() - 1) - body_start;
    }
    chunk.replacement_lines = ReplacementLines(body.substr(0, body_end), replacement_lines, last_empty);
    j = k;
    return chunk;
  }

  const Lines& lines_;
  const std::size_t last_;
};

}  // namespace

std::expected<ParsedPatch, std::string> parse_patch(std::string_view text) {
  const Lines lines(text::trim(text));
  const std::size_t last = lines.last();
  if (last == 0 || text::trim(lines.at(0)) != kBeginPatch) {
    return Unexpected("The first line of the patch must be '*** Begin Patch'");
  }
  if (text::trim(lines.at(last)) != kEndPatch) return Unexpected("The last line of the patch must be '*** End Patch'");

  std::size_t start = lines.next(0);
  const std::string_view environment = text::trim_start(lines.at(start));
  if (environment.starts_with(kEnvironment)) {
    // The identifier is checked and then dropped: nothing downstream uses it.
    if (text::trim(environment.substr(kEnvironment.size())).empty()) {
      return Unexpected("apply_patch environment_id cannot be empty");
    }
    start = lines.next(start);
  }
  return Parser(lines, last).parse(start);
}

}  // namespace apply_patch
