// Path arithmetic on spellings alone (no file-system access), and the names
// of temporary files.
#pragma once

#include <cstddef>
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

// The longest file name the tool makes: the limit of common file systems.
inline constexpr std::size_t kNameMax = 255;

// The temporary name beside a file for one attempt:
// ".{name}.brenvik-apply-patch-{token}.tmp", where token is a fresh random
// word for every attempt (not derived from anything another user can know)
// and name the file's name, cut short at a character boundary where the
// whole would be longer than kNameMax bytes, so that a temporary name fits
// wherever the file's own name does.
std::string temporary_name(std::string_view file_name, std::string_view token);

// The random word of a temporary name: 12 letters and digits.
std::string random_token();

}  // namespace apply_patch::paths
