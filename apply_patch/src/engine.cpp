// Planning (load, plan), the making of each change's text, and commit.
//
// A plan holds every file once: the texts read from disk and the contents of
// adds live in Plan::sources, and every later version of a file is its line
// list, views into a source and into the replacement lines of the splices.
// A change's complete text exists only while commit writes it: it is made
// from the previous version's lines and the change's splices, written, and
// dropped, so that many updates of one large file cost one copy of it, not
// one per update.
#include "engine.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <span>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <variant>

#include "file_ops.hpp"
#include "memory.hpp"
#include "paths.hpp"
#include "seek_sequence.hpp"
#include "text.hpp"

namespace apply_patch {
namespace {

// A path as messages show it: absolute, also when base was the working
// directory left empty.
std::string show(const std::filesystem::path& path) {
  std::error_code error;
  const std::filesystem::path shown = path.is_absolute() ? path : std::filesystem::absolute(path, error);
  return text::to_utf8_lossy(error ? path.native() : shown.native());
}

// Sets what a key holds. A version that nothing refers to any more gives
// its line list back at once, so a long patch does not keep every version.
void record_key(KnownFiles& known, const std::string& key, std::optional<std::size_t> text) {
  auto [it, inserted] = known.entries.try_emplace(key, text);
  if (!inserted) {
    if (it->second && it->second != text) {
      std::vector<std::string_view>().swap(known.texts[*it->second].lines);
      known.hashes.erase(*it->second);
    }
    it->second = text;
  }
}

void record(const std::filesystem::path& base, KnownFiles& known, const std::string& path,
            std::optional<std::size_t> text) {
  record_key(known, file_key(base, path, known), text);
}

// A key made of a NUL, a marker and the device and inode of status. No
// spelling starts with a NUL (such paths are refused), so no spelling meets
// it.
std::string inode_key(char marker, const FileStatus& status) {
  std::string key{'\0', marker};
  key.append(reinterpret_cast<const char*>(&status.device), sizeof status.device);
  key.append(reinterpret_cast<const char*>(&status.inode), sizeof status.inode);
  return key;
}

// The key of a directory entry that is a symbolic link, once a hunk has
// removed it: every spelling that leads to the link itself then names nothing
// (or what a later hunk puts there), not the file it led to.
std::string link_key(const FileStatus& link) { return inode_key('@', link); }

// The key of the file at full, which exists with status file.
std::optional<std::string> existing_file_key(const std::filesystem::path& full, const FileStatus& file) {
  // A file with this one directory entry: its device and inode name it,
  // whichever way the path gets there.
  if (S_ISREG(file.mode) && file.links == 1) return inode_key('#', file);
  // A file with several hard links is one key per link (each name is
  // replaced on its own), told apart by the real path of the name; a real
  // path starts with "/", never with the markers above.
  if (auto real = file_ops::real_path(full)) return std::string(1, '\0') + *real;
  return std::nullopt;
}

// Records that the directory entry at path is gone (a delete, the source of
// a move). When the entry is a symbolic link only the link goes: the file it
// leads to stays under its own names, and every name of the link now names
// nothing.
void record_gone(const std::filesystem::path& base, KnownFiles& known, const std::string& path) {
  if (const auto entry = file_ops::status(base / path, false); entry && entry->is_link()) {
    known.links_gone = true;
    std::string key = link_key(*entry);
    // Names resolved before may lead through this link: each is looked at
    // again (see file_key).
    known.keys.clear();
    known.keys.emplace(paths::path_key(path), key);
    record_key(known, key, std::nullopt);
  } else {
    record(base, known, path, std::nullopt);
  }
}

// A path that can name no file is refused before anything is planned: a
// NUL would cut the name short in every system call, so another file than
// the one the answer names would change; a path that names a directory
// ("", ".", "..", a final "/") cannot be replaced by a file.
std::optional<std::string> invalid_path(const std::string& path) {
  if (path.find('\0') != std::string::npos) {
    std::string shown;
    for (const char c : path) {
      if (c == '\0') {
        shown += "\\u0000";
      } else {
        shown += c;
      }
    }
    return "path contains a NUL character: " + shown;
  }
  const std::string_view last = std::string_view(path).substr(path.rfind('/') + 1);
  if (last.empty() || last == "." || last == "..") {
    return "path names a directory, not a file: " + path;
  }
  return std::nullopt;
}

std::optional<std::string> invalid_paths(const ParsedPatch& parsed) {
  for (const Hunk& hunk : parsed.hunks) {
    std::optional<std::string> fault = std::visit([](const auto& h) { return invalid_path(h.path); }, hunk);
    if (const auto* update = std::get_if<UpdateHunk>(&hunk); !fault && update && update->move_to) {
      fault = invalid_path(*update->move_to);
    }
    if (fault) return fault;
  }
  return std::nullopt;
}

// A new file may replace a regular file, or fail at commit on a directory,
// but must never replace a FIFO, a socket or a device node.
std::optional<std::string> special_target(const std::filesystem::path& base, const std::string& path) {
  if (file_ops::is_special_file(base / path)) return "unsupported_encoding_or_type " + path + ": not a regular file";
  return std::nullopt;
}

std::size_t store(KnownFiles& known, std::vector<std::string_view> lines, std::size_t origin, bool from_source,
                  bool ready = true) {
  known.texts.push_back(KnownFiles::Text{std::move(lines), origin, from_source, ready});
  return known.texts.size() - 1;
}

// The file's lines: split at every "\n", a final empty piece dropped.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  memory::reserve(lines, static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  std::size_t from = 0;
  for (std::size_t at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', from)) {
    lines.push_back(text.substr(from, at - from));
    from = at + 1;
  }
  if (from < text.size()) lines.push_back(text.substr(from));
  return lines;
}

// One located chunk, before its lines are moved out of the patch.
struct Located {
  std::size_t start;
  std::size_t count;
  std::size_t chunk;  // index of the chunk in its hunk
  std::size_t used;   // how many of its replacement lines
};

// The lines of the version an update starts from. A version read as it is
// (a file as read, an add's contents) is searched in its text, line by line,
// as long as every search finds its lines exactly where the search starts
// or after: a file of very short lines then costs no list of views several
// times its size. The first search that needs more (a tolerant pass, a
// chunk that must end the file) splits the text into its list, once, and
// from then on every search goes through the list and its index, as a
// version that has a list always does. Results are the same either way.
class VersionLines {
 public:
  VersionLines(KnownFiles::Text& version, const std::deque<std::string>& sources, LineHashes& hashes)
      : version_(version), hashes_(hashes) {
    if (!version.ready) text_ = sources[version.origin];  // only a version read as it is comes here unready
  }

  // As seek_sequence over the version's lines.
  std::optional<std::size_t> seek(LineView pattern, std::size_t start, bool at_end_of_file) {
    if (!version_.ready && !at_end_of_file) {
      move_to(start);
      if (const auto found = seek_exact_in_text(text_, line_, offset_, pattern)) return found;
    }
    return seek_sequence(lines(), pattern, start, at_end_of_file, &index());
  }

  // The list, made now if it is not yet.
  std::span<const std::string_view> lines() {
    if (!version_.ready) {
      version_.lines = split_lines(text_);
      version_.ready = true;
    }
    return version_.lines;
  }

  // How many lines there are, and whether the last is empty.
  std::size_t size() {
    if (version_.ready) return version_.lines.size();
    if (!count_) {
      const auto breaks = static_cast<std::size_t>(std::count(text_.begin(), text_.end(), '\n'));
      count_ = breaks + (!text_.empty() && text_.back() != '\n' ? 1 : 0);
    }
    return *count_;
  }
  bool last_empty() {
    if (version_.ready) return !version_.lines.empty() && version_.lines.back().empty();
    // The list drops a final empty piece, so its last line is empty only
    // when the text ends in a line break directly after another (or is one).
    return text_ == "\n" || text_.ends_with("\n\n");
  }

  // Whether any line holds a carriage return; without a list made first.
  bool any_carriage_return() {
    if (version_.ready) return true;  // the caller looks at the lines themselves
    return text_.find('\r') != std::string_view::npos;
  }

 private:
  // Moves the cursor to the start of line `line` (or the end of the text).
  void move_to(std::size_t line) {
    if (line < line_) line_ = 0, offset_ = 0;
    while (line_ < line && offset_ < text_.size()) {
      const void* end = std::memchr(text_.data() + offset_, '\n', text_.size() - offset_);
      offset_ = end == nullptr ? text_.size() : static_cast<std::size_t>(static_cast<const char*>(end) - text_.data()) + 1;
      ++line_;
    }
    if (line_ < line) line_ = line;  // past the last line: nothing is found from there
  }

  LineIndex& index() {
    if (!index_) index_.emplace(lines(), &hashes_);  // every later search goes through the same lines
    return *index_;
  }

  KnownFiles::Text& version_;
  LineHashes& hashes_;
  std::string_view text_;
  std::size_t line_ = 0;    // the cursor: a line of the text
  std::size_t offset_ = 0;  // and where it starts
  std::optional<std::size_t> count_;
  std::optional<LineIndex> index_;
};

// Locates every chunk of an update in the version's lines, in chunk order.
std::expected<std::vector<Located>, std::string> locate(const UpdateHunk& hunk, VersionLines& lines) {
  std::vector<Located> located;
  located.reserve(hunk.chunks.size());
  std::size_t position = 0;
  for (std::size_t k = 0; k < hunk.chunks.size(); ++k) {
    const UpdateChunk& chunk = hunk.chunks[k];
    if (chunk.context) {
      const std::string_view context[] = {*chunk.context};
      const auto found = lines.seek(std::span<const std::string_view>(context), position, false);
      if (!found) return std::unexpected("missing context '" + *chunk.context + "' in " + hunk.path);
      position = *found + 1;
    }
    if (chunk.expected_lines.empty()) {
      // Added lines only: they go to the end of the file, before a final
      // empty line, wherever the context was found.
      std::size_t at = lines.size();
      if (at > 0 && lines.last_empty()) --at;
      located.push_back({at, 0, k, chunk.replacement_lines.size()});
      continue;
    }
    // The chunk's own lines, not a copy: a chunk can hold most of a large
    // patch.
    LineView pattern = chunk.expected_lines;
    std::size_t used = chunk.replacement_lines.size();
    auto found = lines.seek(pattern, position, chunk.at_end_of_file);
    if (!found && pattern.back().empty()) {
      // The chunk may end with an empty context line that the file does not
      // have there (typically at its end): try without it.
      pattern = pattern.first(pattern.size() - 1);
      if (used > 0 && chunk.replacement_lines.last_empty()) --used;
      found = lines.seek(pattern, position, chunk.at_end_of_file);
    }
    if (!found) return std::unexpected("missing expected lines in " + hunk.path);
    located.push_back({*found, pattern.size(), k, used});
    position = *found + pattern.size();
  }
  return located;
}

// Sorts the located chunks by start. Chunks that end at the end of the file
// or only add lines can be placed onto lines that another chunk replaces;
// splicing both would drop or garble one of them, so such a patch is refused.
std::expected<std::vector<Splice>, std::string> to_splices(std::vector<Located> located, UpdateHunk& hunk) {
  std::stable_sort(located.begin(), located.end(),
                   [](const Located& a, const Located& b) { return a.start < b.start; });
  for (std::size_t k = 1; k < located.size(); ++k) {
    if (located[k].start < located[k - 1].start + located[k - 1].count) {
      return std::unexpected("overlapping chunks in " + hunk.path);
    }
  }
  std::vector<Splice> splices;
  splices.reserve(located.size());
  for (const Located& l : located) {
    splices.push_back({l.start, l.count, std::move(hunk.chunks[l.chunk].replacement_lines), l.used});
  }
  return splices;
}

// The lines of the text that the splices make of lines. The text is every
// line followed by "\n"; a final empty line of the splice result is dropped
// from the list, since that text splits back into the list without it.
std::vector<std::string_view> apply_splices(std::span<const std::string_view> lines,
                                            std::span<const Splice> splices) {
  std::size_t count = lines.size();
  for (const Splice& s : splices) count = count - s.count + s.used;
  std::vector<std::string_view> out;
  memory::reserve(out, count);
  std::size_t next = 0;
  for (const Splice& s : splices) {
    out.insert(out.end(), lines.begin() + static_cast<std::ptrdiff_t>(next),
               lines.begin() + static_cast<std::ptrdiff_t>(s.start));
    auto line = s.lines.begin();
    for (std::size_t i = 0; i < s.used; ++i, ++line) out.push_back(*line);
    next = s.start + s.count;
  }
  out.insert(out.end(), lines.begin() + static_cast<std::ptrdiff_t>(next), lines.end());
  if (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

// The hashes of the lines that apply_splices makes of lines, made from the
// hashes of lines: only the lines the splices write are hashed. Nothing when
// lines have none.
void carry_hashes(const LineHashes& old, std::span<const std::string_view> lines, std::span<const Splice> splices,
                  LineHashes& out) {
  if (!old.any()) return;
  out.start_from(old);
  bool last_empty = false;  // whether the last line so far is empty
  const auto keep = [&](std::size_t from, std::size_t to) {
    if (to <= from) return;
    out.keep(old, from, to);
    last_empty = lines[to - 1].empty();
  };
  std::size_t next = 0;
  for (const Splice& s : splices) {
    keep(next, s.start);
    auto line = s.lines.begin();
    for (std::size_t i = 0; i < s.used; ++i, ++line) {
      out.add(*line);
      last_empty = (*line).empty();
    }
    next = s.start + s.count;
  }
  keep(next, lines.size());
  if (last_empty) out.drop_last();
}

// The text of the lines apply_splices(split_lines(source), splices), every
// line followed by "\n", made in one pass over source: the runs of lines
// between splices are copied whole, and no line list is built.
void splice_text(std::string_view source, std::span<const Splice> splices, std::string& out) {
  std::size_t bound = source.size() + 1;
  for (const Splice& s : splices) {
    auto line = s.lines.begin();
    for (std::size_t i = 0; i < s.used; ++i, ++line) bound += (*line).size() + 1;
  }
  out.clear();
  memory::reserve(out, bound);
  std::size_t offset = 0;  // where line `line` of source starts
  std::size_t line = 0;
  // Moves past count more lines (fewer at the end of the source).
  const auto skip = [&](std::size_t count) {
    for (; count > 0 && offset < source.size(); --count, ++line) {
      const void* end = std::memchr(source.data() + offset, '\n', source.size() - offset);
      offset = end == nullptr ? source.size() : static_cast<std::size_t>(static_cast<const char*>(end) - source.data()) + 1;
    }
  };
  // Copies whole lines; the last line of a source without a final line
  // break gets one, as every line of a joined list does.
  const auto copy = [&](std::size_t from, std::size_t to) {
    out.append(source.substr(from, to - from));
    if (to > from && source[to - 1] != '\n') out.push_back('\n');
  };
  for (const Splice& s : splices) {
    const std::size_t from = offset;
    skip(s.start - line);
    copy(from, offset);
    auto line = s.lines.begin();
    for (std::size_t i = 0; i < s.used; ++i, ++line) {
      out += *line;
      out.push_back('\n');
    }
    skip(s.count);
  }
  copy(offset, source.size());
  // A final empty line is dropped from the list, which drops its line break
  // from the text.
  if (out == "\n" || out.ends_with("\n\n")) out.pop_back();
}

// Makes the changes' texts in plan order, keeping each version's line list
// only until the last change built on it.
class TextMaker {
 public:
  explicit TextMaker(const Plan& plan) : plan_(plan), lines_(plan.changes.size()), last_use_(plan.changes.size()) {
    for (std::size_t k = 0; k < plan.changes.size(); ++k) {
      const auto& edit = plan.changes[k].edit;
      if (edit && !edit->verbatim && !edit->from_source) last_use_[edit->base] = k;
    }
  }

  // The new text of change k, which must have one: buffer holds it when it
  // is made as one piece; a version that is a line list is given as its
  // lines, to be written without being joined. Valid until the next call;
  // call for the changes in plan order.
  TextPieces text(std::size_t k, std::string& buffer) {
    const PlannedChange& change = plan_.changes[k];
    if (change.contents) return TextPieces::of(*change.contents);
    const Edit& edit = *change.edit;
    if (edit.verbatim) return TextPieces::of(plan_.sources[edit.base]);
    // The text made before is written by now: its memory goes before this
    // one is made, not after.
    std::string().swap(buffer);
    std::vector<std::string_view>().swap(current_);
    if (edit.from_source && last_use_[k] <= k) {
      // No later change builds on this version: its line list is not needed.
      splice_text(plan_.sources[edit.base], edit.splices, buffer);
      return TextPieces::of(buffer);
    }
    std::vector<std::string_view> lines;
    if (edit.from_source) {
      lines = apply_splices(split_lines(plan_.sources[edit.base]), edit.splices);
    } else {
      lines = apply_splices(lines_[edit.base], edit.splices);
      if (last_use_[edit.base] == k) std::vector<std::string_view>().swap(lines_[edit.base]);
    }
    if (last_use_[k] > k) {
      lines_[k] = std::move(lines);
      return TextPieces::of_lines(lines_[k]);
    }
    current_ = std::move(lines);
    return TextPieces::of_lines(current_);
  }

 private:
  const Plan& plan_;
  std::vector<std::vector<std::string_view>> lines_;  // versions still to be built on
  std::vector<std::size_t> last_use_;                 // the last change built on each change, or 0
  std::vector<std::string_view> current_;             // the lines of the text given last, when it is no such version
};

}  // namespace

namespace {

// The key of a path at which there is no directory entry: the identity of
// the directory it would go into and its name, so that every spelling of a
// file the patch creates (x and ./x, d/x and l/x where l leads to d) is one
// file. A missing directory is keyed the same way in turn. Nothing when
// the path can name no such file (its parent is not a directory, or it ends
// in "..").
std::optional<std::string> new_file_key(const std::filesystem::path& full, int depth = 0) {
  const std::optional<std::string> name = paths::file_name(full.native());
  const std::optional<std::string> parent = paths::parent(full.native());
  if (!name || !parent || depth > 64) return std::nullopt;
  const std::string directory = parent->empty() ? "." : *parent;
  const auto st = file_ops::status(directory, true);
  if (st && S_ISDIR(st->mode)) return inode_key('d', *st) + *name;
  if (!st && st.error().kind == IoError::Kind::NotFound) {
    if (auto above = new_file_key(directory, depth + 1)) return *above + "/" + *name;
  }
  return std::nullopt;
}

// The key of the directory entry at full (see file_key); spelling when it
// can be keyed no other way. Symbolic links are followed hop by hop once
// the plan has removed a link, so that a chain through a removed link ends
// there (link2 -> link -> a, with link deleted, leads to nothing).
std::string entry_key(const std::filesystem::path& full, const std::string& spelling, KnownFiles& known,
                      int hops = 0) {
  auto entry = file_ops::status(full, false);
  if (entry && entry->is_link()) {
    std::string gone = link_key(*entry);
    if (known.entries.contains(gone)) return gone;
    if (known.links_gone && hops < 40) {
      if (const auto target = file_ops::read_link(full)) {
        const std::filesystem::path next(*target);
        return entry_key(next.is_absolute() ? next : full.parent_path() / next, spelling, known, hops + 1);
      }
    }
    entry = file_ops::status(full, true);
    if (!entry) return spelling;  // a dangling link, or one that cannot be followed
  }
  if (entry) return existing_file_key(full, *entry).value_or(spelling);
  if (entry.error().kind == IoError::Kind::NotFound) return new_file_key(full).value_or(spelling);
  return spelling;
}

}  // namespace

std::string file_key(const std::filesystem::path& base, const std::string& path, KnownFiles& known) {
  std::string spelling = paths::path_key(path);
  if (const auto it = known.keys.find(spelling); it != known.keys.end()) return it->second;
  std::string key = entry_key(base / path, spelling, known);
  known.keys.emplace(std::move(spelling), key);
  return key;
}

namespace {

// The text at index, its lines made first if it is a version made by a
// change and they are not yet. A version read as it is is split only when
// a search needs its list (see VersionLines).
KnownFiles::Text* known_text(KnownFiles& known, std::size_t index, const std::deque<std::string>& sources) {
  KnownFiles::Text& text = known.texts[index];
  if (!text.ready && !text.from_source) {
    const Edit& edit = *(*known.changes)[text.origin].edit;
    text.lines = apply_splices(split_lines(sources[edit.base]), edit.splices);
    text.ready = true;
  }
  return &text;
}

// Keeps a text read from disk as what key holds; opened is the file it was
// read from.
KnownFiles::Text* keep_read(KnownFiles& known, const std::string& key, std::string text,
                            std::deque<std::string>& sources, const std::optional<FileStatus>& opened) {
  sources.push_back(std::move(text));
  const std::size_t index = store(known, {}, sources.size() - 1, true, false);
  if (opened) known.texts[index].version = Expectation{Expectation::Kind::Disk, *opened, 0};
  known.entries.emplace(key, index);
  return &known.texts[index];
}

std::string read_failure(const std::string& path, const IoError& error) {
  if (error.kind == IoError::Kind::OutOfMemory) return "cannot load " + path + ": " + error.display;
  return "unsupported_encoding_or_type " + path + ": " + error.display;
}

// Whether key is that of a path that led to no entry (see new_file_key).
bool is_new_file_key(const std::string& key) { return key.size() >= 2 && key[0] == '\0' && key[1] == 'd'; }

}  // namespace

std::expected<KnownFiles::Text*, std::string> load(const std::filesystem::path& base, const std::string& path,
                                                   KnownFiles& known, std::deque<std::string>& sources) {
  const std::filesystem::path resolved = base / path;
  if (std::string spelling = paths::path_key(path); !known.links_gone && !known.keys.contains(spelling)) {
    // A name met for the first time is read at once, and the status of the
    // open file gives its key: no query by name first. (Once a link has
    // gone, a name must be looked at by itself first; see file_key.)
    std::optional<FileStatus> opened;
    auto text = file_ops::read_text_file(resolved, &opened);
    if (opened) {
      std::string key = existing_file_key(resolved, *opened).value_or(spelling);
      known.keys.emplace(std::move(spelling), key);
      if (const auto it = known.entries.find(key); it != known.entries.end()) {
        return it->second ? known_text(known, *it->second, sources) : nullptr;
      }
      if (!text) return std::unexpected(read_failure(path, text.error()));
      return keep_read(known, key, std::move(*text), sources, opened);
    }
    // It could not be opened: the queries below tell why, in their words.
  }
  const std::string key = file_key(base, path, known);
  if (const auto it = known.entries.find(key); it != known.entries.end()) {
    return it->second ? known_text(known, *it->second, sources) : nullptr;
  }
  // A key that starts with a NUL belongs to a file that was found, unless it
  // is that of a new file; a spelling may belong to no file, or to one that
  // could not be looked at.
  if (key.empty() || key.front() != '\0' || is_new_file_key(key)) {
    if (const auto id = file_ops::exists(resolved); !id) {
      if (id.error().kind == IoError::Kind::NotFound) {
        known.entries.emplace(key, std::nullopt);
        return nullptr;
      }
      return std::unexpected("cannot inspect " + path + ": " + id.error().display);
    }
  }
  std::optional<FileStatus> opened;
  auto text = file_ops::read_text_file(resolved, &opened);
  if (!text) return std::unexpected(read_failure(path, text.error()));
  return keep_read(known, key, std::move(*text), sources, opened);
}

namespace {

// What the file at path is expected to be when commit reaches it, and what
// planning knows it to hold (nothing, or a text), without reading it: from
// what earlier hunks left there, else from a status query. An error message
// when the query fails for another reason than a missing file.
struct Probe {
  Expectation expect;
  bool present = false;
};
std::expected<Probe, std::string> probe(const std::filesystem::path& base, const std::string& path,
                                        KnownFiles& known) {
  const std::string key = file_key(base, path, known);
  if (const auto it = known.entries.find(key); it != known.entries.end()) {
    if (!it->second) return Probe{Expectation{Expectation::Kind::Absent, {}, 0}, false};
    return Probe{known.texts[*it->second].version, true};
  }
  if (is_new_file_key(key)) {  // just found to lead to no entry
    known.entries.emplace(key, std::nullopt);
    return Probe{Expectation{Expectation::Kind::Absent, {}, 0}, false};
  }
  const auto st = file_ops::status(base / path, true);
  if (st) return Probe{Expectation{Expectation::Kind::Disk, *st, 0}, true};
  if (st.error().kind == IoError::Kind::NotFound) {
    known.entries.emplace(key, std::nullopt);
    return Probe{Expectation{Expectation::Kind::Absent, {}, 0}, false};
  }
  return std::unexpected("cannot inspect " + path + ": " + st.error().display);
}

// A file the plan changes later is expected as the change k leaves it.
Expectation made_by(std::size_t k) { return Expectation{Expectation::Kind::Change, {}, k}; }

// Lines of a file with "\r\n" line ends: a line that a chunk keeps (a
// context line) ends as the file's line there did, and an added line ends as
// most of the file's lines do. The patch's own lines never end in "\r" (the
// parser drops it), so without this every line a chunk touched would lose
// its "\r". Lines that need one are made anew, in one text per chunk kept in
// owned.
void keep_line_endings(const std::vector<Located>& located, UpdateHunk& hunk, VersionLines& version,
                       std::deque<std::string>& owned) {
  if (!version.any_carriage_return()) return;
  const std::span<const std::string_view> lines = version.lines();
  std::size_t with_cr = 0;
  for (const std::string_view line : lines) with_cr += !line.empty() && line.back() == '\r';
  if (with_cr == 0) return;
  const bool crlf = with_cr * 2 > lines.size();
  std::unordered_map<std::uint32_t, std::size_t> kept;  // where a context line lies -> its expected index
  std::vector<std::size_t> needing;                    // replacement lines that need a "\r"
  for (const Located& l : located) {
    UpdateChunk& chunk = hunk.chunks[l.chunk];
    kept.clear();
    needing.clear();
    for (std::size_t i = 0; i < l.count && i < chunk.expected_lines.size(); ++i) {
      kept.emplace(chunk.expected_lines.offset(i), i);
    }
    std::size_t bytes = 0;
    auto line = chunk.replacement_lines.begin();
    for (std::size_t j = 0; j < l.used; ++j, ++line) {
      bool cr = crlf;
      if (const auto it = kept.find(line.offset()); it != kept.end()) {
        const std::string_view original = lines[l.start + it->second];
        cr = !original.empty() && original.back() == '\r';
      }
      if (!cr || (!(*line).empty() && (*line).back() == '\r')) continue;
      needing.push_back(j);
      bytes += (*line).size() + 1;
    }
    if (needing.empty()) continue;
    // Made whole before any line refers into it. The chunk's body is less
    // than kMaxChunkText bytes, so its made text has 32-bit offsets.
    std::string& made = owned.emplace_back();
    memory::reserve(made, bytes);
    std::vector<ReplacementLines::Made> replaced;
    replaced.reserve(needing.size());
    line = chunk.replacement_lines.begin();
    for (const std::size_t j : needing) {
      while (line.index() < j) ++line;
      replaced.push_back({static_cast<std::uint32_t>(j), static_cast<std::uint32_t>(made.size()),
                          static_cast<std::uint32_t>((*line).size() + 1)});
      made += *line;
      made.push_back('\r');
    }
    chunk.replacement_lines.replace(made, std::move(replaced));
  }
}

}  // namespace

namespace {

std::expected<Plan, std::string> plan_hunks(const std::filesystem::path& base, ParsedPatch& parsed) {
  if (auto fault = invalid_paths(parsed)) return std::unexpected(std::move(*fault));
  KnownFiles known;
  // Each hunk makes at most one text and reads at most one file.
  known.texts.reserve(2 * parsed.hunks.size() + 1);
  Plan result;
  result.changes.reserve(parsed.hunks.size());
  known.changes = &result.changes;

  // One visitor per hunk kind; a kind without one does not compile. Each
  // gives the hunk's planning failure, if any.
  struct Planner {
    const std::filesystem::path& base;
    KnownFiles& known;
    Plan& result;

    std::optional<std::string> operator()(AddHunk& add) {
      if (auto fault = special_target(base, add.path)) return fault;
      auto target = probe(base, add.path, known);
      if (!target) target = Probe{};  // whatever is there is replaced; a query that fails is not checked
      const std::size_t k = result.changes.size();
      result.sources.push_back(std::move(add.contents));
      const std::size_t source = result.sources.size() - 1;
      const std::size_t text = store(known, {}, source, true, false);
      known.texts[text].version = made_by(k);
      record(base, known, add.path, text);
      result.changes.push_back({std::move(add.path), std::nullopt, std::nullopt, OperationKind::Add,
                                Edit{source, true, true, {}}, target->expect, Expectation{}});
      return std::nullopt;
    }

    // A delete reads nothing: it only needs to know that there is a
    // regular file to remove.
    std::optional<std::string> operator()(DeleteHunk& del) {
      const auto target = probe(base, del.path, known);
      if (!target) return target.error();
      if (!target->present) return "missing file for delete: " + del.path;
      if (target->expect.kind == Expectation::Kind::Disk) {
        const mode_t mode = target->expect.disk.mode;
        if (S_ISDIR(mode)) {
          return "unsupported_encoding_or_type " + del.path + ": " + IoError::from_errno(EISDIR).display;
        }
        if (!S_ISREG(mode)) return "unsupported_encoding_or_type " + del.path + ": not a regular file";
      }
      record_gone(base, known, del.path);
      result.changes.push_back({std::move(del.path), std::nullopt, std::nullopt, OperationKind::Delete, std::nullopt,
                                target->expect, Expectation{}});
      return std::nullopt;
    }

    std::optional<std::string> operator()(UpdateHunk& update) {
      if (update.move_to) {
        if (auto fault = special_target(base, *update.move_to)) return fault;
      }
      const auto loaded = load(base, update.path, known, result.sources);
      if (!loaded) return loaded.error();
      if (!*loaded) return "missing file for update: " + update.path;
      KnownFiles::Text& old = **loaded;
      const Expectation planned_from = old.version;
      // The hashes the searches make of old's lines are kept only as far as
      // the next version carries them.
      LineHashes made;
      const auto kept = known.hashes.find(static_cast<std::size_t>(&old - known.texts.data()));
      LineHashes& old_hashes = kept != known.hashes.end() ? kept->second : made;
      VersionLines version(old, result.sources, old_hashes);
      auto located = locate(update, version);
      if (!located) return located.error();
      keep_line_endings(*located, update, version, result.sources);
      auto splices = to_splices(std::move(*located), update);
      if (!splices) return splices.error();
      // A version made from a source is made again from it if a later hunk
      // needs its lines; one made from another version is made now, while
      // that version's lines are at hand.
      const bool ready = !old.from_source;
      std::vector<std::string_view> lines;
      if (ready) lines = apply_splices(old.lines, *splices);
      // A later update of the file searches the new version with the keys
      // of the lines this one kept.
      LineHashes hashes;
      carry_hashes(old_hashes, old.lines, *splices, hashes);
      made.clear();
      Edit edit{old.origin, old.from_source, false, std::move(*splices)};
      // The chunks are spent: give their memory back before the next hunk.
      std::vector<UpdateChunk>().swap(update.chunks);

      std::string destination = update.move_to ? std::move(*update.move_to) : update.path;
      const bool moved = paths::path_key(destination) != paths::path_key(update.path);
      Expectation target = planned_from;
      Expectation source{};
      if (moved) {
        source = planned_from;
        // Before the source goes: the destination may be the same file.
        auto there = probe(base, destination, known);
        target = there ? there->expect : Expectation{};
        record_gone(base, known, update.path);
      }
      const std::size_t k = result.changes.size();
      const std::size_t text = store(known, std::move(lines), k, false, ready);
      known.texts[text].version = made_by(k);
      if (hashes.any()) known.hashes.emplace(text, std::move(hashes));
      record(base, known, destination, text);
      std::optional<std::string> from;
      if (moved) from = std::move(update.path);
      result.changes.push_back({std::move(destination), std::move(from), std::nullopt,
                                moved ? OperationKind::Move : OperationKind::Update, std::move(edit), target,
                                source});
      return std::nullopt;
    }
  };
  Planner planner{base, known, result};
  for (Hunk& hunk : parsed.hunks) {
    if (auto fault = std::visit(planner, hunk)) return std::unexpected(std::move(*fault));
  }
  return result;
}

}  // namespace

std::expected<Plan, std::string> plan(const std::filesystem::path& base, ParsedPatch parsed) {
  // Running out of memory is an answer like any other failure of planning;
  // nothing on disk has changed yet.
  try {
    return plan_hunks(base, parsed);
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("out of memory while planning"));
  } catch (const std::length_error&) {
    return std::unexpected(std::string("out of memory while planning"));
  }
}

void materialise(Plan& plan) {
  TextMaker maker(plan);
  std::string buffer;
  std::vector<std::optional<std::string>> texts(plan.changes.size());
  for (std::size_t k = 0; k < plan.changes.size(); ++k) {
    if (plan.changes[k].edit) texts[k] = maker.text(k, buffer).joined();
  }
  for (std::size_t k = 0; k < plan.changes.size(); ++k) {
    if (!texts[k]) continue;
    plan.changes[k].contents = std::move(texts[k]);
    plan.changes[k].edit.reset();
  }
}

namespace {

// Carries out one change. Returns nothing on success, else the failure's
// message and the state the change is left in.
struct Failure {
  std::string message;
  OperationState state = OperationState::NotApplied;
};

// What commit expects a change's file to be, from its plan and from what
// the earlier changes left (left[k]: the file change k installed, when a
// later change depends on it). Nothing when it is not to be checked.
std::optional<ExpectedFile> expected_file(const Expectation& e, const std::vector<std::optional<FileStatus>>& left) {
  switch (e.kind) {
    case Expectation::Kind::Any: return std::nullopt;
    case Expectation::Kind::Absent: return ExpectedFile{false, {}};
    case Expectation::Kind::Disk: return ExpectedFile{true, e.disk};
    case Expectation::Kind::Change:
      if (e.change < left.size() && left[e.change]) return ExpectedFile{true, *left[e.change]};
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<Failure> carry_out(const std::filesystem::path& base, const PlannedChange& change,
                                 const std::optional<TextPieces>& contents, FileOps& ops,
                                 const std::vector<std::optional<FileStatus>>& left, bool& touched) {
  const std::filesystem::path target = base / change.path;
  const std::optional<ExpectedFile> expected = expected_file(change.target, left);
  const ExpectedFile* const check = expected ? &*expected : nullptr;
  if (!change.from_path) {
    if (contents) {
      if (auto written = ops.write_atomically(target, *contents, check); !written) {
        return Failure{change.path + ": " + written.error().display};
      }
    } else {
      // A symbolic link is removed, not the file it leads to: only a file
      // that holds an edit needs checking.
      if (check != nullptr) {
        if (const auto entry = ops.status(target, false); entry && !entry->is_link() && !check->holds(entry)) {
          return Failure{change.path + ": " + changed_since_planned().display};
        }
      }
      if (auto removed = ops.remove_file(target); !removed) {
        return Failure{change.path + ": " + removed.error().display};
      }
    }
    touched = true;
    return std::nullopt;
  }
  if (!contents) {
    return Failure{"internal error: move of " + *change.from_path + " to " + change.path + " has no new contents"};
  }

  // A move. An existing destination file is kept aside under a second name
  // (a hard link beside it, never a copy: it may be larger than memory)
  // until the move is done, so that it can be put back if the source cannot
  // be removed.
  const std::filesystem::path source = base / *change.from_path;
  // The second name of the destination's old file. It goes when the move is
  // done or undone before the new file is installed (also when memory runs
  // out on the way); once the new file is installed, only an outcome that is
  // known lets it go, so that an unknown one leaves the old file findable.
  struct Aside {
    FileOps& ops;
    std::optional<std::string> path{};
    bool keep = false;
    ~Aside() {
      if (path && !keep) (void)ops.remove_file(*path);  // a name left behind loses nothing
    }
    void drop() {
      if (path) (void)ops.remove_file(*path);
      path.reset();
    }
  } aside{ops};
  std::string kept_at = target.native();  // where the destination's file is, links followed
  if (const auto there = ops.status(target, true); there) {
    if (S_ISDIR(there->mode)) {
      return Failure{"cannot capture move destination " + change.path + ": " + IoError::from_errno(EISDIR).display};
    }
    if (const auto entry = ops.status(target, false); entry && entry->is_link()) {
      auto real = ops.real_path(target);
      if (!real) return Failure{"cannot capture move destination " + change.path + ": " + real.error().display};
      kept_at = std::move(*real);
    }
    auto linked = ops.link_aside(kept_at);
    if (!linked) return Failure{"cannot capture move destination " + change.path + ": " + linked.error().display};
    aside.path = std::move(*linked);
  } else if (there.error().kind != IoError::Kind::NotFound) {
    return Failure{"cannot capture move destination " + change.path + ": " + there.error().display};
  }
  if (auto written = ops.write_atomically(target, *contents, check); !written) {
    return Failure{change.path + ": " + written.error().display};
  }
  aside.keep = true;
  touched = true;

  // Source and destination can be two names of one directory entry that
  // the planner's path comparison cannot tell apart: ./a and a, letters
  // differing in case on a file system that ignores case, or a destination
  // that is a symbolic link to the source. If the source entry is the file
  // just installed, removing it would remove the new contents; the file is
  // already where the move wants it, so the source stays. A source that is
  // a symbolic link (even to the destination) is an entry of its own and
  // goes. Hard links do not get here: the rename gave the destination a new
  // inode, and removing the other name drops only the old text.
  // When either query fails for another reason than a missing file, whether
  // they are one file is open: the source stays, and the move is undone.
  std::expected<void, IoError> removed;
  const auto source_entry = ops.status(source, false);
  const auto target_id = ops.status(target, true);
  const std::optional<ExpectedFile> source_expected = expected_file(change.source, left);
  if (!source_entry && source_entry.error().kind != IoError::Kind::NotFound) {
    removed = std::unexpected(source_entry.error());
  } else if (!target_id) {
    removed = std::unexpected(target_id.error());
  } else if (source_entry && source_entry->same_file(*target_id)) {
    aside.drop();
    return std::nullopt;
  } else if (source_entry && !source_entry->is_link() && source_expected && !source_expected->holds(source_entry)) {
    removed = std::unexpected(changed_since_planned());
  } else {
    removed = ops.remove_file(source);
  }
  if (removed) {
    aside.drop();
    return std::nullopt;
  }

  std::string outcome = "destination restored";
  OperationState state = OperationState::NotApplied;
  if (aside.path) {
    if (auto restored = ops.rename(*aside.path, kept_at); !restored) {
      // The old file stays under its second name.
      outcome = "destination restoration failed: " + restored.error().display;
      state = OperationState::Unknown;
    }
    aside.path.reset();
  } else if (auto gone = ops.remove_file(target); !gone && gone.error().kind != IoError::Kind::NotFound) {
    outcome = "destination restoration failed: " + gone.error().display;
    state = OperationState::Unknown;
  }
  return Failure{"cannot remove move source " + show(source) + " after installing " + change.path + ": " +
                     removed.error().display + "; " + outcome,
                 state};
}

}  // namespace

CommitReport commit(const std::filesystem::path& base, Plan&& plan, FileOps& ops) {
  CommitReport report;
  std::optional<TextMaker> maker;
  std::string buffer;  // the text being written, made anew for each change
  // What each change left at its target, for the changes a later change
  // expects to find there.
  std::vector<std::optional<FileStatus>> left;
  std::vector<bool> relied_on;
  try {
    report.operations.reserve(plan.changes.size());
    maker.emplace(plan);
    left.resize(plan.changes.size());
    relied_on.resize(plan.changes.size(), false);
  } catch (const std::bad_alloc&) {
    report.error = "out of memory before the first change";
  }
  for (const PlannedChange& change : plan.changes) {
    for (const Expectation* e : {&change.target, &change.source}) {
      if (e->kind == Expectation::Kind::Change && e->change < relied_on.size()) relied_on[e->change] = true;
    }
  }
  for (std::size_t k = 0; k < plan.changes.size(); ++k) {
    if (report.error) {
      report.operations.push_back({std::move(plan.changes[k]), OperationState::NotApplied});
      continue;
    }
    bool touched = false;  // whether this change has changed anything on disk yet
    std::optional<Failure> failure;
    try {
      std::optional<TextPieces> contents;
      if (plan.changes[k].contents || plan.changes[k].edit) contents = maker->text(k, buffer);
      failure = carry_out(base, plan.changes[k], contents, ops, left, touched);
      if (!failure && relied_on[k]) {
        if (auto now = ops.status(base / plan.changes[k].path, true)) left[k] = *now;
      }
    } catch (const std::bad_alloc&) {
      // Memory ran out for this change's text or on its way to disk. If it
      // had already reached the disk, what is there now cannot be told.
      failure = Failure{plan.changes[k].path + ": out of memory",
                        touched ? OperationState::Unknown : OperationState::NotApplied};
    } catch (const std::length_error&) {
      failure = Failure{plan.changes[k].path + ": out of memory",
                        touched ? OperationState::Unknown : OperationState::NotApplied};
    }
    if (failure) {
      report.error = std::move(failure->message);
      report.operations.push_back({std::move(plan.changes[k]), failure->state});
    } else {
      report.operations.push_back({std::move(plan.changes[k]), OperationState::Applied});
    }
  }
  if (report.error) {
    report.partial = std::any_of(report.operations.begin(), report.operations.end(),
                                 [](const CommitOperation& op) { return op.state != OperationState::NotApplied; });
  }
  return report;
}

}  // namespace apply_patch
