// The file-system calls that planning and commit make, besides
// write_atomically (declared with FileOps in engine.hpp): reading a whole
// file, removing one, status queries, and the path arithmetic that the atomic
// replacement needs. Every failure is an IoError made from errno in one
// place (IoError::from_errno), so its text is the system's description
// followed by " (os error N)".
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine.hpp"

namespace apply_patch::file_ops {

// All bytes of the file at path, following symbolic links. A directory fails
// with the system's is-a-directory error.
std::expected<std::string, IoError> read_file(const std::filesystem::path& path);

// The same, and the bytes must be valid UTF-8; otherwise the error has kind
// InvalidData and the text "stream did not contain valid UTF-8".
std::expected<std::string, IoError> read_text_file(const std::filesystem::path& path);

// Removes the directory entry at path (a link itself, not what it points to).
// Directories are not removed.
std::expected<void, IoError> remove_file(const std::filesystem::path& path);

// Which file a path leads to (following links): device and inode.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};
std::expected<FileIdentity, IoError> identity(const std::filesystem::path& path);

// Path arithmetic by components: repeated separators, a trailing separator
// and "." components after the first do not count. parent() is the path
// without its last component, or nothing when only a root (or nothing at all)
// is left; a relative one-component path has the empty path as its parent.
// file_name() is the last component when it is a name, nothing when it is
// "." or "..".
std::optional<std::string> parent(std::string_view path);
std::optional<std::string> file_name(std::string_view path);

// The key under which planning compares paths: a and a/./b//c/ give a and
// a/b/c; a leading "." stays (./a is not a), and so do ".." and letter case.
std::string path_key(std::string_view path);

// Creates path and every missing ancestor with mode 0777 (before the umask).
// An existing directory is no error; an existing non-directory is.
std::expected<void, IoError> create_directories(const std::string& path);

// The temporary name beside target for one attempt:
// ".{name}.brenvik-apply-patch-{pid}-{attempt}.tmp".
std::string temporary_name(std::string_view file_name, long pid, unsigned attempt);

}  // namespace apply_patch::file_ops
