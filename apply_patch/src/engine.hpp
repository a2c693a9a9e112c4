// Planning and committing the changes of a parsed patch, and the one way the
// tool writes a file (write_atomically).
//
// plan() reads the files a patch names and builds every new file text in
// memory; it never touches the disk otherwise. commit() carries the planned
// changes out one by one, each file replaced atomically, and stops at the
// first failure, reporting per change what happened.
#pragma once

#include <cstddef>
#include <deque>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "file_ops.hpp"
#include "parser.hpp"

namespace apply_patch {

// The kind of one planned change, in the order add, update, move, delete.
enum class OperationKind { Add, Update, Move, Delete };

// The outcome of one change after commit.
enum class OperationState { Applied, NotApplied, Unknown };

struct PlannedChange {
  std::string path;                       // the path the change leaves a file at, or removes
  std::optional<std::string> from_path;   // the source of a move; absent otherwise
  std::optional<std::string> contents;    // the complete new text; absent for a delete
  OperationKind kind = OperationKind::Add;
  bool operator==(const PlannedChange&) const = default;
};

struct Plan {
  std::vector<PlannedChange> changes;  // one per hunk, in hunk order
};

struct CommitOperation {
  PlannedChange change;
  OperationState state = OperationState::NotApplied;
};

struct CommitReport {
  std::vector<CommitOperation> operations;  // one per planned change, in plan order
  std::optional<std::string> error;         // absent exactly when every change was applied
  bool partial = false;                     // a failure left some change applied or unknown
};

// What planning knows each file holds after the hunks planned so far. A file
// that exists is keyed by its resolved real path, so that every name of it
// (a, ./a, d/../a, a symbolic link to a) sees the earlier hunks' results; a
// path that leads to no file yet is keyed by its spelling, compared component
// by component (a/b, a//b and a/./b are one key; ./a/b and A/b are others).
// A key maps to the index of its text in texts, or to nothing when it holds
// no file. Texts are stored once: a new text planned for a change is later
// moved into that change, never copied.
struct KnownFiles {
  struct Text {
    std::string bytes;
    bool planned = false;  // the contents of a planned change (else read from disk)
  };
  std::unordered_map<std::string, std::optional<std::size_t>> entries;
  std::unordered_map<std::string, std::string> keys;  // spelling key -> key, each path resolved once
  std::deque<Text> texts;  // a deque: views into a text stay valid as it grows
};

// The key of path in known (see KnownFiles), resolved on disk once per
// spelling.
std::string file_key(const std::filesystem::path& base, const std::string& path, KnownFiles& known);

// What path (joined onto base) holds now: a view of its text, nothing when
// there is no file (also for a dangling symbolic link), or an error message
// ("cannot inspect {path}: {E}", "unsupported_encoding_or_type {path}: {E}").
// Consults known first and reads the disk at most once per path, recording
// what it read. The view stays valid until known changes that path's entry.
std::expected<std::optional<std::string_view>, std::string> load(const std::filesystem::path& base,
                                                                  const std::string& path, KnownFiles& known);

// Plans every hunk against the files under base (the working directory).
// Takes the parsed patch by value so that the caller can hand over its
// memory; returns the plan or the message of the first hunk that cannot be
// planned. Reads files, never writes.
std::expected<Plan, std::string> plan(const std::filesystem::path& base, ParsedPatch parsed);

// Carries the plan out under base, in plan order, stopping at the first
// failure. Never fails as a whole: every failure is inside the report. The
// report's changes are the plan's own, moved into it rather than copied.
// A move whose source turns out to lead to the file just installed (./a and
// a, a symbolic link and its target) keeps the source and counts as applied.
// Every file-system call goes through ops.
CommitReport commit(const std::filesystem::path& base, Plan plan, FileOps& ops);

}  // namespace apply_patch
