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
#include <string>
#include <string_view>

namespace apply_patch {

// A file-system failure: a kind the logic can test, and the text shown to
// the user ("<system text> (os error N)" for errors of the system, or the
// tool's own message).
struct IoError {
  enum class Kind { NotFound, NotADirectory, AlreadyExists, InvalidInput, InvalidData, Interrupted, WriteZero, Other };
  Kind kind = Kind::Other;
  std::string display;

  // The error for an errno value, with its kind derived from the number.
  static IoError from_errno(int error_number);
  // An error raised by the tool itself, shown as exactly message.
  static IoError custom(Kind kind, std::string message);
};

// What a status query tells: the file's type and mode bits, and which file it
// is (device and inode).
struct FileStatus {
  mode_t mode = 0;  // st_mode: type and permission bits
  dev_t device = 0;
  ino_t inode = 0;
  nlink_t links = 1;  // how many directory entries name it
  bool is_link() const;
  bool same_file(const FileStatus& other) const { return device == other.device && inode == other.inode; }
};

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
  // opened for writing, readable and writable by its owner only. Gives the
  // descriptor.
  virtual std::expected<int, IoError> create_new_file(const std::string& path) = 0;
  virtual std::expected<void, IoError> set_mode(int fd, mode_t mode) = 0;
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
  // All bytes of the file at path, following links.
  virtual std::expected<std::string, IoError> read_file(const std::string& path) = 0;

  // Replaces target with contents through a flushed temporary file beside it
  // and a rename. A symbolic link is written through (the file it leads to
  // is replaced, the link stays); missing parent directories are created;
  // an existing target's mode is kept, a new file gets 0666 less the umask.
  // The temporary file has its final mode before any content reaches it. On
  // failure the target is unchanged and the temporary file is gone.
  std::expected<void, IoError> write_atomically(const std::filesystem::path& target, std::string_view contents);

 private:
  std::expected<void, IoError> create_directories(const std::string& path);
};

class RealFileOps final : public FileOps {
 public:
  std::expected<FileStatus, IoError> status(const std::string& path, bool follow_links) override;
  std::expected<std::string, IoError> real_path(const std::string& path) override;
  std::expected<void, IoError> make_directory(const std::string& path) override;
  std::expected<int, IoError> create_new_file(const std::string& path) override;
  std::expected<void, IoError> set_mode(int fd, mode_t mode) override;
  std::expected<std::size_t, IoError> write(int fd, std::string_view bytes) override;
  std::expected<void, IoError> sync(int fd) override;
  void close(int fd) override;
  std::expected<void, IoError> rename(const std::string& from, const std::string& to) override;
  std::expected<void, IoError> remove_file(const std::string& path) override;
  std::expected<std::string, IoError> read_file(const std::string& path) override;
};

// The reads of planning.
namespace file_ops {

// All bytes of the file at path, following symbolic links. A directory fails
// with the system's is-a-directory error; anything else that is not a regular
// file fails with "not a regular file" before a byte is read. When given,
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

// Whether path leads to something that is neither a regular file nor a
// directory (a FIFO, a socket, a device node).
bool is_special_file(const std::filesystem::path& path);

}  // namespace file_ops
}  // namespace apply_patch
