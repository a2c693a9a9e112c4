// Path arithmetic on spellings alone: no system call, no file-system access.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace apply_patch::paths {

// Components count, not characters: repeated separators, a trailing
// separator and "." components after the first do not count. parent() is the
// path without its last component, or nothing when only a root (or nothing at
// all) is left; a relative one-component path has the empty path as its
// parent. file_name() is the last component when it is a name, nothing when
// it is "." or "..".
std::optional<std::string> parent(std::string_view path);
std::optional<std::string> file_name(std::string_view path);

// The key under which planning compares the spellings of paths that lead to
// no file: a and a/./b//c/ give a and a/b/c; a leading "." stays (./a is not
// a), and so do ".." and letter case.
std::string path_key(std::string_view path);

// name appended to directory with one separator; the empty directory is the
// working directory.
std::string join_name(const std::string& directory, std::string_view name);

// How many temporary names beside one target a replacement tries before it
// gives up.
inline constexpr unsigned kTemporaryNameAttempts = 128;

// The temporary name beside target for one attempt:
// ".{name}.brenvik-apply-patch-{pid}-{attempt}.tmp".
std::string temporary_name(std::string_view file_name, long pid, unsigned attempt);

}  // namespace apply_patch::paths
