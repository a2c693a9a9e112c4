// Tolerant search for a run of lines in a file's lines.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lines.hpp"

namespace apply_patch {

// Finds the first index i >= start (or, with at_end_of_file, only the index
// that puts the pattern's last line on the file's last line) at which every
// pattern line equals the file line at i + k. Four passes, each complete
// before the next: exact; end-trimmed; trimmed at both ends; trimmed and with
// typographic spaces, dashes and quotation marks read as their ASCII forms.
// An empty pattern gives start unchanged. Returns nothing when no pass matches.
//
// index, when given, must have been made for lines: a search for many
// patterns in the same lines (the chunks of one update) then finds the
// matches through it instead of scanning the rest of the file once per
// pattern. The result is the same.
class LineIndex;
std::optional<std::size_t> seek_sequence(std::span<const std::string_view> lines,
                                         LineView pattern,
                                         std::size_t start, bool at_end_of_file, LineIndex* index = nullptr);

// The exact pass of seek_sequence over the lines of text (split at every
// "\n", a final empty piece dropped) without a list of them: the first
// index i >= line at which every pattern line equals the text's line
// i + k, where offset is where line `line` starts (the text's size when
// it is past the last line). An empty pattern gives line. Nothing per line
// of the text is stored, so that searching a file of very short lines costs
// no table several times its size. The result is that of the exact pass.
std::optional<std::size_t> seek_exact_in_text(std::string_view text, std::size_t line, std::size_t offset,
                                              LineView pattern);

// The keys of a file's lines under each pass, as 32-bit hashes in line
// order, made for a pass the first time a search through an index reaches it
// (for the exact pass, after a scan that found nothing). A file changed by
// several updates of one patch carries them from version to version: the
// lines a change keeps keep their hashes and only the lines it writes are
// hashed, so that each line's keys are computed once per patch, not once
// per update.
class LineHashes {
 public:
  // Starts the hashes of a new version made from old: the passes old has,
  // each empty. Then, in line order, keep() the runs of old's lines that the
  // version keeps and add() the lines it writes.
  void start_from(const LineHashes& old);
  void keep(const LineHashes& old, std::size_t from, std::size_t to);
  void add(std::string_view line);
  // Drops the last line (a final empty line that the version's list drops).
  void drop_last();
  // Whether any pass has hashes.
  bool any() const;
  void clear();

 private:
  friend std::optional<std::size_t> seek_sequence(std::span<const std::string_view>, LineView,
                                                  std::size_t, bool,
                                                  LineIndex*);
  std::array<std::vector<std::uint32_t>, 4> by_pass_{};
  unsigned kept_ = 0;  // while a version is made: the passes carried over, one bit each
};

// What the searches in one version of a file's lines share: the lines'
// hashes under each pass (given, to be carried on to the next version, or
// kept here) and the sorted tables made from them for a pass the second time
// a search reaches it.
class LineIndex {
 public:
  explicit LineIndex(std::span<const std::string_view> lines, LineHashes* hashes = nullptr)
      : lines_(lines), hashes_(hashes != nullptr ? hashes : &own_) {}
  LineIndex(const LineIndex&) = delete;
  LineIndex& operator=(const LineIndex&) = delete;

 private:
  friend std::optional<std::size_t> seek_sequence(std::span<const std::string_view>, LineView,
                                                  std::size_t, bool,
                                                  LineIndex*);
  std::span<const std::string_view> lines_;
  LineHashes own_;
  LineHashes* hashes_;
  // Per pass: (hash of the key << 32 | line index), sorted.
  std::array<std::vector<std::uint64_t>, 4> entries_{};
  std::array<unsigned, 4> searches_{};
};

// The character normalisation of the loosest pass: U+00A0, U+2002..U+200A,
// U+202F, U+205F and U+3000 become a space; U+2010..U+2015 and U+2212 a
// hyphen-minus; U+2018..U+201B an apostrophe; U+201C..U+201F a quotation
// mark. Every other byte is copied unchanged (U+2000, U+2001 and tabs stay).
std::string normalise_typography(std::string_view s);
// The same, written into out (cleared first), so that a caller can reuse one
// buffer.
void normalise_typography_into(std::string_view s, std::string& out);

}  // namespace apply_patch
