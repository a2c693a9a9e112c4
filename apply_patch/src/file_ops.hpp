// Every file-system call the tool makes.
//
// FileOps is the seam through which a commit changes files: each system call
// of a commit is one of its operations, and write_atomically is built on
// them, so that a test can put a failure on any single call of a real commit.
// RealFileOps carries them out. Planning only reads, through the plain
// functions of file_ops below.
//
// Every failure is an IoError made from errno in one place
// (IoError::from_errno), so its text is the system's description followed by
// " (os error N)".
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace apply_patch {

// A file-system failure: a kind the logic can test, and the text shown to
// the user ("<system text> (os error N)" for errors of the system, or the
// tool's own message).
struct IoError {
  enum class Kind {
    NotFound,
    NotADirectory,
    AlreadyExists,
    InvalidInput,
    InvalidData,
    Interrupted,
    WriteZero,
    OutOfMemory,  // a buffer the file needs cannot be had
    Changed,      // another process changed the file after it was planned from
    Other
  };
  Kind kind = Kind::Other;
  std::string display;

  // The error for an errno value, with its kind derived from the number.
  static IoError from_errno(int error_number);
  // An error raised by the tool itself, shown as exactly message.
  static IoError custom(Kind kind, std::string message);
};

// The text of a file to write: one piece, or a list of lines each followed
// by "\n", written as they are (a few at a time) without being joined first,
// so that a large text made of lines needs no second copy of itself.
struct TextPieces {
  std::string_view whole;
  std::span<const std::string_view> lines;
  bool as_lines = false;

  static TextPieces of(std::string_view text) { return {text, {}, false}; }
  static TextPieces of_lines(std::span<const std::string_view> lines) { return {{}, lines, true}; }
  // The text as one string.
  std::string joined() const;
};

// What a status query tells: the file's type and mode bits, which file it
// is (device and inode), its owner, size and last modification.
struct FileStatus {
  mode_t mode = 0;  // st_mode: type and permission bits
  dev_t device = 0;
  ino_t inode = 0;
  nlink_t links = 1;  // how many directory entries name it
  uid_t owner = 0;
  gid_t group = 0;
  off_t size = 0;
  long long modified_seconds = 0;
  long modified_nanoseconds = 0;
  bool is_link() const;
  bool operator==(const FileStatus&) const = default;
  bool same_file(const FileStatus& other) const { return device == other.device && inode == other.inode; }
  // The same file, with the same size and modification time: nobody has
  // written to it or replaced it in between (as far as the file system's
  // clock can tell).
  bool same_version(const FileStatus& other) const {
    return same_file(other) && size == other.size && modified_seconds == other.modified_seconds &&
           modified_nanoseconds == other.modified_nanoseconds;
  }
};

// What a change expects to find at its target just before it replaces or
// removes it: no file, or the very version planning saw (or an earlier
// change of the same run left).
struct ExpectedFile {
  bool present = false;
  FileStatus status{};
  // Whether found (a status query that follows links) shows it.
  bool holds(const std::expected<FileStatus, IoError>& found) const;
};

// The error of a change whose target is no longer what it was planned from.
IoError changed_since_planned();

class FileOps {
 public:
  virtual ~FileOps() = default;

  // The status of path, following a final symbolic link or not.
  virtual std::expected<FileStatus, IoError> status(const std::string& path, bool follow_links) = 0;
  // The canonical absolute path, every link resolved.
  virtual std::expected<std::string, IoError> real_path(const std::string& path) = 0;
  // One directory, mode 0777 before the umask.
  virtual std::expected<void, IoError> make_directory(const std::string& path) = 0;
  // A new file (fails on any existing entry, a dangling link included),
  // opened for writing, created with mode (before the umask and any default
  // access list of its directory). Gives the descriptor.
  virtual std::expected<int, IoError> create_new_file(const std::string& path, mode_t mode) = 0;
  virtual std::expected<void, IoError> set_mode(int fd, mode_t mode) = 0;
  // Gives the open file this owner and group.
  virtual std::expected<void, IoError> set_owner(int fd, uid_t owner, gid_t group) = 0;
  // Gives the open file the access list (beyond its mode bits) of the file
  // at from, if that has one.
  virtual std::expected<void, IoError> copy_access_list(const std::string& from, int fd) = 0;
  // A second directory entry at to for the file at from (not following a
  // final link); fails on any existing entry at to.
  virtual std::expected<void, IoError> link(const std::string& from, const std::string& to) = 0;
  // One write call: gives how many bytes the system took.
  virtual std::expected<std::size_t, IoError> write(int fd, std::string_view bytes) = 0;
  // Forces data and metadata to stable storage.
  virtual std::expected<void, IoError> sync(int fd) = 0;
  // A failed close is of no use to anyone here.
  virtual void close(int fd) = 0;
  virtual std::expected<void, IoError> rename(const std::string& from, const std::string& to) = 0;
  // Removes the directory entry (a link itself, not what it leads to);
  // directories are not removed.
  virtual std::expected<void, IoError> remove_file(const std::string& path) = 0;

  // Replaces target with contents through a flushed temporary file beside it
  // and a rename. A symbolic link is written through (the file it leads to
  // is replaced, the link stays); missing parent directories are created;
  // an existing target's mode, owner and group (where the system lets this
  // process give them) and access list are kept; a new file is created
  // with 0666, which the umask or the directory's default access list
  // narrows. A replacement has its final mode before any content reaches
  // it. With expected, the target must still be that file just before the
  // rename, else the write fails with kind Changed. On failure the target is
  // unchanged and the temporary file is gone.
  std::expected<void, IoError> write_atomically(const std::filesystem::path& target, std::string_view contents,
                                                const ExpectedFile* expected = nullptr);
  // The same for a text given as pieces (see TextPieces).
  std::expected<void, IoError> write_atomically(const std::filesystem::path& target, const TextPieces& contents,
                                                const ExpectedFile* expected = nullptr);

  // A second name for the regular file at path (which must not be a link),
  // a fresh temporary name beside it, so that the file survives its name
  // being replaced. Gives that name.
  std::expected<std::string, IoError> link_aside(const std::string& path);

 private:
  std::expected<void, IoError> create_directories(const std::string& path);
};

class RealFileOps final : public FileOps {
 public:
  std::expected<FileStatus, IoError> status(const std::string& path, bool follow_links) override;
  std::expected<std::string, IoError> real_path(const std::string& path) override;
  std::expected<void, IoError> make_directory(const std::string& path) override;
  std::expected<int, IoError> create_new_file(const std::string& path, mode_t mode) override;
  std::expected<void, IoError> set_mode(int fd, mode_t mode) override;
  std::expected<void, IoError> set_owner(int fd, uid_t owner, gid_t group) override;
  std::expected<void, IoError> copy_access_list(const std::string& from, int fd) override;
  std::expected<void, IoError> link(const std::string& from, const std::string& to) override;
  std::expected<std::size_t, IoError> write(int fd, std::string_view bytes) override;
  std::expected<void, IoError> sync(int fd) override;
  void close(int fd) override;
  std::expected<void, IoError> rename(const std::string& from, const std::string& to) override;
  std::expected<void, IoError> remove_file(const std::string& path) override;
};

// The reads of planning.
namespace file_ops {

// The largest file planning reads into memory: the machine's physical
// memory. A larger file cannot be edited in memory; trying would only fail
// late, or push everything else out.
std::size_t readable_limit();

// All bytes of the file at path, following symbolic links. A directory fails
// with the system's is-a-directory error; anything else that is not a regular
// file fails with "not a regular file" before a byte is read; a file larger
// than readable_limit(), or one whose buffer cannot be had, fails with kind
// OutOfMemory. When given,
// opened receives the status of the file once it is open, whether or not
// the read then succeeds.
std::expected<std::string, IoError> read_file(const std::filesystem::path& path,
                                              std::optional<FileStatus>* opened = nullptr);

// The same, and the bytes must be valid UTF-8; otherwise the error has kind
// InvalidData and the text "stream did not contain valid UTF-8".
std::expected<std::string, IoError> read_text_file(const std::filesystem::path& path,
                                                   std::optional<FileStatus>* opened = nullptr);

// Whether path leads to a file (following links); the error of the query
// otherwise (kind NotFound when there is none).
std::expected<void, IoError> exists(const std::filesystem::path& path);

// The canonical absolute path that path leads to, every link resolved; fails
// when it leads to nothing.
std::expected<std::string, IoError> real_path(const std::filesystem::path& path);

// The status of path, following a final symbolic link or not.
std::expected<FileStatus, IoError> status(const std::filesystem::path& path, bool follow_links);

// What the symbolic link at path holds.
std::expected<std::string, IoError> read_link(const std::filesystem::path& path);

// Whether path leads to something that is neither a regular file nor a
// directory (a FIFO, a socket, a device node).
bool is_special_file(const std::filesystem::path& path);

// Exclusive advisory locks on the directories a run changes files in, held
// from before planning reads the first file until the last change is on
// disk, so that runs of the tool working on the same files take turns
// instead of each writing its own version over the other's. A directory
// survives the renames that replace its files (a lock on a file would stay
// behind on the old inode), the system drops a lock when its holder ends
// however it ends, and the locks are taken in one order (device, then
// inode) so that two runs cannot each wait for the other. Directories that
// cannot be opened or locked are passed over: the check every change makes
// just before its rename still catches a file changed meanwhile.
class DirectoryLocks {
 public:
  DirectoryLocks() = default;
  DirectoryLocks(DirectoryLocks&& other) noexcept : fds_(std::move(other.fds_)) { other.fds_.clear(); }
  DirectoryLocks& operator=(DirectoryLocks&&) = delete;
  DirectoryLocks(const DirectoryLocks&) = delete;
  DirectoryLocks& operator=(const DirectoryLocks&) = delete;
  ~DirectoryLocks();
  std::size_t count() const { return fds_.size(); }

 private:
  friend DirectoryLocks lock_directories(const std::filesystem::path& base, const std::vector<std::string>& paths);
  std::vector<int> fds_;
};

// Locks the directory each path (joined onto base) would be in: the nearest
// one that exists, and for a symbolic link also that of the file it leads
// to. Waits for other holders.
DirectoryLocks lock_directories(const std::filesystem::path& base, const std::vector<std::string>& paths);

}  // namespace file_ops
}  // namespace apply_patch
