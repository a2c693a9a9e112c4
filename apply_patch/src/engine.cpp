// Planning (load, plan) and commit.
//
// plan() keeps every text exactly once: a file read from disk lives in
// KnownFiles until an update or delete replaces it, and every new text lives
// there until it is moved into its PlannedChange at the end. An update is
// built from views into the old text and into the patch's lines, in one
// allocation for the new text.
#include "engine.hpp"

#include <algorithm>
#include <span>
#include <utility>
#include <variant>

#include "file_ops.hpp"
#include "paths.hpp"
#include "seek_sequence.hpp"
#include "text.hpp"

namespace apply_patch {
namespace {

std::string show(const std::filesystem::path& path) { return text::to_utf8_lossy(path.native()); }

// Sets what a key holds. A text read from disk that nothing refers to any
// more is released at once, so a long patch does not keep every old file.
void record_key(KnownFiles& known, const std::string& key, std::optional<std::size_t> text) {
  auto [it, inserted] = known.entries.try_emplace(key, text);
  if (!inserted) {
    if (it->second && !known.texts[*it->second].planned) std::string().swap(known.texts[*it->second].bytes);
    it->second = text;
  }
}

void record(const std::filesystem::path& base, KnownFiles& known, const std::string& path,
            std::optional<std::size_t> text) {
  record_key(known, file_key(base, path, known), text);
}

// Records that the directory entry at path is gone (a delete, the source of
// a move). When the entry is a symbolic link only the link goes: the file it
// leads to stays under its own names, and this spelling now names nothing.
void record_gone(const std::filesystem::path& base, KnownFiles& known, const std::string& path) {
  if (file_ops::is_symbolic_link(base / path)) {
    const std::string spelling = paths::path_key(path);
    known.keys.insert_or_assign(spelling, spelling);
    record_key(known, spelling, std::nullopt);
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

std::size_t store(KnownFiles& known, std::string bytes, bool planned) {
  known.texts.push_back(KnownFiles::Text{std::move(bytes), planned});
  return known.texts.size() - 1;
}

// One located chunk: count lines from start are replaced by lines.
struct Replacement {
  std::size_t start;
  std::size_t count;
  std::span<const std::string> lines;
};

// The file's lines: split at every "\n", a final empty piece dropped.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  lines.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  std::size_t from = 0;
  for (std::size_t at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', from)) {
    lines.push_back(text.substr(from, at - from));
    from = at + 1;
  }
  if (from < text.size()) lines.push_back(text.substr(from));
  return lines;
}

// Locates every chunk of an update in lines, in chunk order.
std::expected<std::vector<Replacement>, std::string> locate(const UpdateHunk& hunk,
                                                            std::span<const std::string_view> lines) {
  std::vector<Replacement> replacements;
  replacements.reserve(hunk.chunks.size());
  std::vector<std::string_view> pattern;
  std::size_t position = 0;
  for (const UpdateChunk& chunk : hunk.chunks) {
    if (chunk.context) {
      const std::string_view context[] = {*chunk.context};
      const auto found = seek_sequence(lines, context, position, false);
      if (!found) return std::unexpected("missing context '" + *chunk.context + "' in " + hunk.path);
      position = *found + 1;
    }
    if (chunk.expected_lines.empty()) {
      // Added lines only: they go to the end of the file, before a final
      // empty line, wherever the context was found.
      std::size_t at = lines.size();
      if (at > 0 && lines.back().empty()) --at;
      replacements.push_back({at, 0, chunk.replacement_lines});
      continue;
    }
    pattern.assign(chunk.expected_lines.begin(), chunk.expected_lines.end());
    std::span<const std::string> new_lines = chunk.replacement_lines;
    auto found = seek_sequence(lines, pattern, position, chunk.at_end_of_file);
    if (!found && pattern.back().empty()) {
      // The chunk may end with an empty context line that the file does not
      // have there (typically at its end): try without it.
      pattern.pop_back();
      if (!new_lines.empty() && new_lines.back().empty()) new_lines = new_lines.first(new_lines.size() - 1);
      found = seek_sequence(lines, pattern, position, chunk.at_end_of_file);
    }
    if (!found) return std::unexpected("missing expected lines in " + hunk.path);
    replacements.push_back({*found, pattern.size(), new_lines});
    position = *found + pattern.size();
  }
  return replacements;
}

// The new text: the replacements spliced into lines, joined with "\n", and a
// final line break unless the last line is already empty. Chunks that end at
// the end of the file or only add lines can be placed onto lines that another
// chunk replaces; splicing both would drop or garble one of them, so such a
// patch is refused.
std::expected<std::string, std::string> rebuild(std::span<const std::string_view> lines,
                                                std::vector<Replacement>& replacements,
                                                const std::string& path) {
  std::stable_sort(replacements.begin(), replacements.end(),
                   [](const Replacement& a, const Replacement& b) { return a.start < b.start; });
  for (std::size_t k = 1; k < replacements.size(); ++k) {
    if (replacements[k].start < replacements[k - 1].start + replacements[k - 1].count) {
      return std::unexpected("overlapping chunks in " + path);
    }
  }
  // Visits the resulting lines in order.
  const auto each_line = [&](auto&& visit) {
    std::size_t next = 0;
    for (const Replacement& r : replacements) {
      for (std::size_t i = next; i < r.start; ++i) visit(lines[i]);
      for (const std::string& line : r.lines) visit(std::string_view(line));
      next = r.start + r.count;
    }
    for (std::size_t i = next; i < lines.size(); ++i) visit(lines[i]);
  };
  std::size_t count = 0;
  std::size_t bytes = 0;
  bool last_empty = false;
  each_line([&](std::string_view line) {
    ++count;
    bytes += line.size();
    last_empty = line.empty();
  });
  const bool final_break = count > 0 && !last_empty;
  std::string out;
  out.reserve(bytes + count + 1);
  std::size_t written = 0;
  each_line([&](std::string_view line) {
    if (written++ > 0) out += '\n';
    out += line;
  });
  if (final_break) out += '\n';
  return out;
}

}  // namespace

std::string file_key(const std::filesystem::path& base, const std::string& path, KnownFiles& known) {
  std::string spelling = paths::path_key(path);
  if (const auto it = known.keys.find(spelling); it != known.keys.end()) return it->second;
  std::string key = spelling;
  if (auto real = file_ops::real_path(base / path)) {
    // No spelling starts with a NUL (such paths are refused), so the two
    // kinds of key never meet.
    key.assign(1, '\0');
    key += *real;
  }
  known.keys.emplace(std::move(spelling), key);
  return key;
}

std::expected<std::optional<std::string_view>, std::string> load(const std::filesystem::path& base,
                                                                  const std::string& path, KnownFiles& known) {
  const std::string key = file_key(base, path, known);
  if (const auto it = known.entries.find(key); it != known.entries.end()) {
    if (!it->second) return std::optional<std::string_view>();
    return std::optional<std::string_view>(known.texts[*it->second].bytes);
  }
  const std::filesystem::path resolved = base / path;
  if (const auto id = file_ops::exists(resolved); !id) {
    if (id.error().kind == IoError::Kind::NotFound) {
      known.entries.emplace(key, std::nullopt);
      return std::optional<std::string_view>();
    }
    return std::unexpected("cannot inspect " + path + ": " + id.error().display);
  }
  auto text = file_ops::read_text_file(resolved);
  if (!text) return std::unexpected("unsupported_encoding_or_type " + path + ": " + text.error().display);
  const std::size_t index = store(known, std::move(*text), false);
  known.entries.emplace(key, index);
  return std::optional<std::string_view>(known.texts[index].bytes);
}

std::expected<Plan, std::string> plan(const std::filesystem::path& base, ParsedPatch parsed) {
  struct Pending {
    std::string path;
    std::optional<std::string> from_path;
    std::optional<std::size_t> text;
    OperationKind kind;
  };
  KnownFiles known;
  std::vector<Pending> pending;
  pending.reserve(parsed.hunks.size());

  if (auto fault = invalid_paths(parsed)) return std::unexpected(std::move(*fault));

  // One visitor per hunk kind; a kind without one does not compile. Each
  // gives the hunk's planning failure, if any.
  struct Planner {
    const std::filesystem::path& base;
    KnownFiles& known;
    std::vector<Pending>& pending;

    std::optional<std::string> operator()(AddHunk& add) {
      if (auto fault = special_target(base, add.path)) return fault;
      const std::size_t index = store(known, std::move(add.contents), true);
      record(base, known, add.path, index);
      pending.push_back({std::move(add.path), std::nullopt, index, OperationKind::Add});
      return std::nullopt;
    }

    std::optional<std::string> operator()(DeleteHunk& del) {
      const auto loaded = load(base, del.path, known);
      if (!loaded) return loaded.error();
      if (!*loaded) return "missing file for delete: " + del.path;
      record_gone(base, known, del.path);
      pending.push_back({std::move(del.path), std::nullopt, std::nullopt, OperationKind::Delete});
      return std::nullopt;
    }

    std::optional<std::string> operator()(UpdateHunk& update) {
      if (update.move_to) {
        if (auto fault = special_target(base, *update.move_to)) return fault;
      }
      const auto loaded = load(base, update.path, known);
      if (!loaded) return loaded.error();
      if (!*loaded) return "missing file for update: " + update.path;
      const std::vector<std::string_view> lines = split_lines(**loaded);
      auto replacements = locate(update, lines);
      if (!replacements) return replacements.error();
      auto new_text = rebuild(lines, *replacements, update.path);
      if (!new_text) return new_text.error();
      // The chunks are spent: give their memory back before the next hunk.
      std::vector<UpdateChunk>().swap(update.chunks);

      std::string destination = update.move_to ? std::move(*update.move_to) : update.path;
      const bool moved = paths::path_key(destination) != paths::path_key(update.path);
      if (moved) record_gone(base, known, update.path);
      const std::size_t index = store(known, std::move(*new_text), true);
      record(base, known, destination, index);
      if (moved) {
        pending.push_back({std::move(destination), std::move(update.path), index, OperationKind::Move});
      } else {
        pending.push_back({std::move(destination), std::nullopt, index, OperationKind::Update});
      }
      return std::nullopt;
    }
  };
  Planner planner{base, known, pending};
  for (Hunk& hunk : parsed.hunks) {
    if (auto fault = std::visit(planner, hunk)) return std::unexpected(std::move(*fault));
  }

  Plan result;
  result.changes.reserve(pending.size());
  for (Pending& p : pending) {
    std::optional<std::string> contents;
    if (p.text) contents = std::move(known.texts[*p.text].bytes);
    result.changes.push_back({std::move(p.path), std::move(p.from_path), std::move(contents), p.kind});
  }
  return result;
}

namespace {

// Carries out one change. Returns nothing on success, else the failure's
// message and the state the change is left in.
struct Failure {
  std::string message;
  OperationState state = OperationState::NotApplied;
};

std::optional<Failure> carry_out(const std::filesystem::path& base, const PlannedChange& change,
                                 FileOps& ops) {
  const std::filesystem::path target = base / change.path;
  if (!change.from_path) {
    if (change.contents) {
      if (auto written = ops.write_atomically(target, *change.contents); !written) {
        return Failure{change.path + ": " + written.error().display};
      }
    } else if (auto removed = ops.remove_file(target); !removed) {
      return Failure{change.path + ": " + removed.error().display};
    }
    return std::nullopt;
  }
  if (!change.contents) {
    return Failure{"internal error: move of " + *change.from_path + " to " + change.path + " has no new contents"};
  }

  // A move. Keep the destination's old bytes until the move is done, so that
  // it can be put back if the source cannot be removed.
  const std::filesystem::path source = base / *change.from_path;
  std::optional<std::string> captured;
  if (auto old = ops.read_file(target)) {
    captured = std::move(*old);
  } else if (old.error().kind != IoError::Kind::NotFound) {
    return Failure{"cannot capture move destination " + change.path + ": " + old.error().display};
  }
  if (auto written = ops.write_atomically(target, *change.contents); !written) {
    return Failure{change.path + ": " + written.error().display};
  }

  // Source and destination can be two names of one file that the planner's
  // path comparison cannot tell apart: ./a and a, a symbolic link and the
  // file it leads to, or letters differing in case on a file system that
  // ignores case. If the source now leads to the file just installed,
  // removing it would remove (or, for a link at the destination, orphan) the
  // new contents; the file is already where the move wants it, so the source
  // stays. Hard links do not get here: the rename gave the destination a new
  // inode, and removing the other name drops only the old text.
  // When either query fails for another reason than a missing file, whether
  // they are one file is open: the source stays, and the move is undone.
  std::expected<void, IoError> removed;
  const auto source_id = ops.status(source, true);
  const auto target_id = ops.status(target, true);
  if (!source_id && source_id.error().kind != IoError::Kind::NotFound) {
    removed = std::unexpected(source_id.error());
  } else if (!target_id) {
    removed = std::unexpected(target_id.error());
  } else if (source_id && source_id->same_file(*target_id)) {
    return std::nullopt;
  } else {
    removed = ops.remove_file(source);
  }
  if (removed) return std::nullopt;

  std::string outcome = "destination restored";
  OperationState state = OperationState::NotApplied;
  if (captured) {
    if (auto restored = ops.write_atomically(target, *captured); !restored) {
      outcome = "destination restoration failed: " + restored.error().display;
      state = OperationState::Unknown;
    }
  } else if (auto gone = ops.remove_file(target); !gone && gone.error().kind != IoError::Kind::NotFound) {
    outcome = "destination restoration failed: " + gone.error().display;
    state = OperationState::Unknown;
  }
  return Failure{"cannot remove move source " + show(source) + " after installing " + change.path + ": " +
                     removed.error().display + "; " + outcome,
                 state};
}

}  // namespace

CommitReport commit(const std::filesystem::path& base, Plan plan, FileOps& ops) {
  CommitReport report;
  report.operations.reserve(plan.changes.size());
  for (PlannedChange& change : plan.changes) {
    if (report.error) {
      report.operations.push_back({std::move(change), OperationState::NotApplied});
      continue;
    }
    if (auto failure = carry_out(base, change, ops)) {
      report.error = std::move(failure->message);
      report.operations.push_back({std::move(change), failure->state});
    } else {
      report.operations.push_back({std::move(change), OperationState::Applied});
    }
  }
  if (report.error) {
    report.partial = std::any_of(report.operations.begin(), report.operations.end(),
                                 [](const CommitOperation& op) { return op.state != OperationState::NotApplied; });
  }
  return report;
}

}  // namespace apply_patch
