// Planning and committing the changes of a parsed patch.
//
// plan() reads the files a patch names and locates every chunk in memory; it
// never touches the disk otherwise. commit() carries the planned changes out
// one by one, making each new text from the previous version of its file just
// before writing it, each file replaced atomically (FileOps::write_atomically),
// and stops at the first failure, reporting per change what happened.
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
#include "seek_sequence.hpp"

namespace apply_patch {

// The kind of one planned change, in the order add, update, move, delete.
enum class OperationKind { Add, Update, Move, Delete };

// The outcome of one change after commit.
enum class OperationState { Applied, NotApplied, Unknown };

// One located chunk of an update: count lines of the earlier text from start
// are replaced by the first used of lines (the chunk's own replacement lines,
// moved out of the parsed patch: read in the patch text).
struct Splice {
  std::size_t start = 0;
  std::size_t count = 0;
  ReplacementLines lines;
  std::size_t used = 0;
  bool operator==(const Splice&) const = default;
};

// How a change's text is made at commit time, so that a plan holds each file
// once and not one complete copy per change: the text of source sources[base]
// as it is (verbatim, an add's contents), or the lines of an earlier text
// (source sources[base] when from_source, else the text of change base) with
// the splices applied, joined by "\n" with a final line break.
struct Edit {
  std::size_t base = 0;
  bool from_source = true;
  bool verbatim = false;
  std::vector<Splice> splices;  // sorted by start, apart
  bool operator==(const Edit&) const = default;
};

// What a change expects a file to be when commit reaches it, so that an
// edit another process made after planning is never overwritten unseen:
// anything (not checked), no file, the version planning saw on disk, or what
// an earlier change of the plan left there.
struct Expectation {
  enum class Kind { Any, Absent, Disk, Change };
  Kind kind = Kind::Any;
  FileStatus disk{};       // for Disk
  std::size_t change = 0;  // for Change: that change's index
  bool operator==(const Expectation&) const = default;
};

struct PlannedChange {
  std::string path;                       // the path the change leaves a file at, or removes
  std::optional<std::string> from_path;   // the source of a move; absent otherwise
  std::optional<std::string> contents;    // the complete new text, when it is held as such
  OperationKind kind = OperationKind::Add;
  std::optional<Edit> edit;               // else how the new text is made; both absent for a delete
  Expectation target{};                   // what path holds when the change is carried out
  Expectation source{};                   // what from_path holds, for a move
  bool operator==(const PlannedChange&) const = default;
};

struct Plan {
  std::vector<PlannedChange> changes;  // one per hunk, in hunk order
  // The texts the edits start from: files as planning read them, and the
  // contents of adds. A deque: views into a text stay valid as it grows.
  std::deque<std::string> sources;
};

// Makes every change's text and stores it in contents, dropping the edit.
// Costs one complete text per change: for tests and tools, not for commit.
void materialise(Plan& plan);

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
// that exists is keyed by its identity (device and inode; the resolved real
// path of the name for a file with several hard links, so that each link
// stays a file of its own), so that every name of it (a, ./a, d/../a, a
// symbolic link to a) sees the earlier hunks' results; a path that leads to
// no file yet is keyed by its spelling, compared component by component
// (a/b, a//b and a/./b are one key; ./a/b and A/b are others). A symbolic
// link that a hunk removed is keyed by the link's own identity from then on.
// A key maps to the index of its text in texts, or to nothing when it holds
// no file. A text is held as its lines: views into a source or into the
// splices of the plan's changes, so that a later version costs its line list
// and not another copy of the file. The lines of a change made from a
// source are made only when a later hunk loads them; those of a source
// itself (a file as read, an add's contents) only when a search needs a
// list of them: exact searches read the source's text line by line.
struct KnownFiles {
  struct Text {
    std::vector<std::string_view> lines;  // split at "\n", a final empty piece dropped
    std::size_t origin = 0;               // see Edit: a source's index, or the change that made it
    bool from_source = true;
    bool ready = true;                    // whether lines holds the lines (yet)
    Expectation version{};                // the file on disk that holds this text, when commit gets there
  };
  std::unordered_map<std::string, std::optional<std::size_t>> entries;
  std::unordered_map<std::string, std::string> keys;  // spelling key -> key, each path resolved once
  // Reserved for every hunk and every read up front, so that no text ever
  // moves and no allocation of a later one lands between the large line
  // lists (which would keep freed ones from going back to the system).
  std::vector<Text> texts;
  // The keys of a text's lines, by text, once a search needed them (see
  // locate). Kept apart so that a text without any costs nothing.
  std::unordered_map<std::size_t, LineHashes> hashes;
  const std::vector<PlannedChange>* changes = nullptr;  // the plan's, for texts not ready
  bool links_gone = false;                               // whether a hunk removed a symbolic link
};

// The key of path in known (see KnownFiles), resolved on disk once per
// spelling.
std::string file_key(const std::filesystem::path& base, const std::string& path, KnownFiles& known);

// What path (joined onto base) holds now: its text, nothing when there is no
// file (also for a dangling symbolic link), or an error message ("cannot
// inspect {path}: {E}", "unsupported_encoding_or_type {path}: {E}").
// Consults known first and reads the disk at most once per path, keeping
// what it read in sources. The pointer stays valid until known changes.
std::expected<KnownFiles::Text*, std::string> load(const std::filesystem::path& base, const std::string& path,
                                                   KnownFiles& known, std::deque<std::string>& sources);

// Plans every hunk against the files under base (the working directory;
// empty for the working directory itself, so that every path stays
// relative). The plan's splices view the patch text that parsed was made
// from, which must outlive the plan.
// Takes the parsed patch by value so that the caller can hand over its
// memory; returns the plan or the message of the first hunk that cannot be
// planned. Reads files, never writes.
std::expected<Plan, std::string> plan(const std::filesystem::path& base, ParsedPatch parsed);

// Carries the plan out under base, in plan order, stopping at the first
// failure. Never fails as a whole: every failure is inside the report. The
// report's changes are the plan's own, moved into it rather than copied
// (the plan is taken by reference: moving its deque would allocate);
// texts made from edits are not kept in it.
// A move whose source entry turns out to be the file just installed (./a
// and a, a destination that is a link to the source) keeps the source and
// counts as applied; a source that is a symbolic link is removed (the link,
// not the file it led to). A change whose file is no longer what it was
// planned from fails with kind Changed. Running out of memory fails the
// change at hand. Every file-system call goes through ops.
CommitReport commit(const std::filesystem::path& base, Plan&& plan, FileOps& ops);

}  // namespace apply_patch
