// POSIX implementation of the file operations, and the atomic replacement
// built on them.
#include "file_ops.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "memory.hpp"
#include "paths.hpp"
#include "text.hpp"

namespace apply_patch {

IoError IoError::from_errno(int error_number) {
  Kind kind = Kind::Other;
  switch (error_number) {
    case ENOENT: kind = Kind::NotFound; break;
    case ENOTDIR: kind = Kind::NotADirectory; break;
    case EEXIST: kind = Kind::AlreadyExists; break;
    case EINTR: kind = Kind::Interrupted; break;
    case EINVAL: kind = Kind::InvalidInput; break;
    default: break;
  }
  char digits[16];
  const auto end = std::to_chars(digits, digits + sizeof digits, error_number).ptr;
  std::string display = std::strerror(error_number);
  display += " (os error ";
  display.append(digits, end);
  display += ")";
  return IoError{kind, std::move(display)};
}

IoError IoError::custom(Kind kind, std::string message) { return IoError{kind, std::move(message)}; }

bool FileStatus::is_link() const { return S_ISLNK(mode); }

namespace {

std::unexpected<IoError> last_error() { return std::unexpected(IoError::from_errno(errno)); }

// Owns an open file descriptor.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Owns a reserved temporary file: its descriptor and its name. Unless
// released after the rename, the destructor closes and removes it, so that no
// early return can leave it behind.
class TemporaryFile {
 public:
  TemporaryFile(FileOps& ops, std::string path, int fd) : ops_(ops), path_(std::move(path)), fd_(fd) {}
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    close();
    if (!released_) (void)ops_.remove_file(path_);  // nothing to do if the system refuses
  }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  void close() {
    if (fd_ >= 0) ops_.close(fd_);
    fd_ = -1;
  }
  void release() { released_ = true; }

 private:
  FileOps& ops_;
  std::string path_;
  int fd_;
  bool released_ = false;
};

// Forces the file's data and metadata to stable storage: F_FULLFSYNC where
// the platform has it (fsync there only reaches the drive's cache), fsync
// elsewhere.
int full_sync(int fd) {
#ifdef HAVE_FULLFSYNC
  return ::fcntl(fd, F_FULLFSYNC);
#else
  return ::fsync(fd);
#endif
}

// The process's file-creation mask. There is no call that only reads it;
// the tool is single-threaded, so setting it back at once is safe.
mode_t creation_mask() {
  const mode_t mask = ::umask(077);
  ::umask(mask);
  return mask;
}

std::expected<void, IoError> write_all(FileOps& ops, int fd, std::string_view contents) {
  // A single write is capped well below what any system accepts at once.
  constexpr std::size_t kMaxWrite = std::size_t{1} << 30;
  while (!contents.empty()) {
    const auto n = ops.write(fd, contents.substr(0, std::min(contents.size(), kMaxWrite)));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return std::unexpected(IoError::custom(IoError::Kind::WriteZero, "failed to write whole buffer"));
    contents.remove_prefix(*n);
  }
  return {};
}

}  // namespace

// ---- RealFileOps: one system call each, interrupted calls repeated.

std::expected<FileStatus, IoError> RealFileOps::status(const std::string& path, bool follow_links) {
  return file_ops::status(path, follow_links);
}

std::expected<std::string, IoError> RealFileOps::real_path(const std::string& path) {
  return file_ops::real_path(path);
}

std::expected<void, IoError> RealFileOps::make_directory(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) != 0) return last_error();
  return {};
}

std::expected<int, IoError> RealFileOps::create_new_file(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return last_error();
  return fd;
}

std::expected<void, IoError> RealFileOps::set_mode(int fd, mode_t mode) {
  int rc;
  do {
    rc = ::fchmod(fd, mode);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return last_error();
  return {};
}

std::expected<std::size_t, IoError> RealFileOps::write(int fd, std::string_view bytes) {
  for (;;) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return last_error();
  }
}

std::expected<void, IoError> RealFileOps::sync(int fd) {
  int rc;
  do {
    rc = full_sync(fd);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return last_error();
  return {};
}

void RealFileOps::close(int fd) { ::close(fd); }

std::expected<void, IoError> RealFileOps::rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
  return {};
}

std::expected<void, IoError> RealFileOps::remove_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return last_error();
  return {};
}

std::expected<std::string, IoError> RealFileOps::read_file(const std::string& path) {
  return file_ops::read_file(path);
}

// ---- The atomic replacement, over any FileOps.

std::expected<void, IoError> FileOps::create_directories(const std::string& path) {
  if (path.empty()) return {};
  auto made = make_directory(path);
  if (made) return {};
  // Success when a directory is there after all; else the error that says
  // why not: the query's, when even that failed.
  const auto unless_directory = [&](std::expected<void, IoError> failure) -> std::expected<void, IoError> {
    const auto st = status(path, true);
    if (st && S_ISDIR(st->mode)) return {};
    if (!st && st.error().kind != IoError::Kind::NotFound && st.error().kind != IoError::Kind::NotADirectory) {
      return std::unexpected(st.error());
    }
    return failure;
  };
  if (made.error().kind != IoError::Kind::NotFound) return unless_directory(std::move(made));
  // An ancestor is missing: create it, then this one.
  const std::optional<std::string> up = paths::parent(path);
  if (!up) return made;
  if (auto above = create_directories(*up); !above) return above;
  made = make_directory(path);
  if (made) return {};
  return unless_directory(std::move(made));
}

std::expected<void, IoError> FileOps::write_atomically(const std::filesystem::path& target,
                                                       std::string_view contents) {
  // 1. Writing through a symbolic link replaces the file it leads to, in that
  //    file's directory, and leaves the link in place.
  //    A target that is not there (or whose parent is no directory) is not
  //    a link; any other failure of the query leaves open whether it is one,
  //    and replacing a link by a file would cut it off from its target.
  std::string resolved = target.native();
  std::optional<FileStatus> found;  // the entry there, when it is no link
  bool there = false;               // whether something (a link's file) is there
  if (const auto link = status(resolved, false); link && link->is_link()) {
    auto real = real_path(resolved);
    if (!real) return std::unexpected(real.error());
    resolved = std::move(*real);
    there = true;
  } else if (link) {
    found = *link;
    there = true;
  } else if (link.error().kind != IoError::Kind::NotFound && link.error().kind != IoError::Kind::NotADirectory) {
    return std::unexpected(link.error());
  }

  // 2. and 3. The directory it goes into, created if missing (it is there
  //    when the target is).
  const std::optional<std::string> directory = paths::parent(resolved);
  if (!directory) {
    return std::unexpected(IoError::custom(IoError::Kind::InvalidInput, "target has no parent directory"));
  }
  if (!there) {
    if (auto made = create_directories(*directory); !made) return made;
  }

  // 4. The replacement keeps the mode of the file it replaces; a new file
  //    gets what the umask leaves of 0666.
  mode_t mode = 0;
  if (found) {
    mode = found->mode & 07777;
  } else if (const auto existing = status(resolved, true)) {
    mode = existing->mode & 07777;
  } else if (existing.error().kind == IoError::Kind::NotFound) {
    mode = 0666 & ~creation_mask();
  } else {
    return std::unexpected(existing.error());
  }

  // 5. The name the temporary file is derived from.
  const std::optional<std::string> name = paths::file_name(resolved);
  if (!name) return std::unexpected(IoError::custom(IoError::Kind::InvalidInput, "target has no file name"));
  const std::string shown_name = text::to_utf8_lossy(*name);

  // 6. Reserve a fresh temporary file beside the target. The exclusive
  //    create fails on any existing entry, a dangling symbolic link included,
  //    so a file is never shared with another writer; names left by earlier
  //    runs are skipped.
  static const long pid = static_cast<long>(::getpid());
  std::optional<TemporaryFile> temporary;
  for (unsigned attempt = 0; attempt < paths::kTemporaryNameAttempts && !temporary; ++attempt) {
    std::string path = paths::join_name(*directory, paths::temporary_name(shown_name, pid, attempt));
    auto fd = create_new_file(path);
    if (fd) {
      temporary.emplace(*this, std::move(path), *fd);
    } else if (fd.error().kind != IoError::Kind::AlreadyExists) {
      return std::unexpected(fd.error());
    }
  }
  if (!temporary) {
    return std::unexpected(
        IoError::custom(IoError::Kind::AlreadyExists, "could not reserve apply-patch temporary file"));
  }

  // 7. to 9. Mode, contents, flush; the temporary file goes away on failure.
  //    The file is created readable by its owner only and gets its final
  //    mode before any content is written: nobody whom the final mode shuts
  //    out can open it in between and read along.
  if (auto set = set_mode(temporary->fd(), mode); !set) return set;
  if (auto written = write_all(*this, temporary->fd(), contents); !written) return written;
  if (auto synced = sync(temporary->fd()); !synced) return synced;

  // 10. and 11. Close, then replace the target in one step.
  temporary->close();
  if (auto renamed = rename(temporary->path(), resolved); !renamed) return renamed;
  temporary->release();
  return {};
}

// ---- The reads of planning.

namespace file_ops {

std::expected<std::string, IoError> read_file(const std::filesystem::path& path, std::optional<FileStatus>* opened) {
  int raw;
  do {
    // Non-blocking, so that opening a FIFO without a writer cannot hang;
    // only regular files and directories get past the check below.
    raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return last_error();
  Fd fd(raw);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return last_error();
  if (opened != nullptr) *opened = FileStatus{st.st_mode, st.st_dev, st.st_ino, st.st_nlink};
  // A directory fails at the first read with the system's own error. Anything
  // else that is not a regular file (a FIFO, a socket, a device) could block
  // or never end, so it is refused before a byte is read.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    return std::unexpected(IoError::custom(IoError::Kind::InvalidInput, "not a regular file"));
  }
  // Sized from the status (one byte more, so that the read that sees the
  // end needs no growth), grown by doubling if the file grows meanwhile.
  std::size_t size = S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) + 1 : 1;
  // Not zeroed first: the read fills it.
  std::string bytes;
  memory::resize_uninitialised(bytes, size);
  std::size_t used = 0;
  for (;;) {
    if (used == bytes.size()) memory::resize_uninitialised(bytes, bytes.size() * 2);
    const ssize_t n = ::read(fd.get(), bytes.data() + used, bytes.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  bytes.resize(used);
  return bytes;
}

std::expected<std::string, IoError> read_text_file(const std::filesystem::path& path,
                                                   std::optional<FileStatus>* opened) {
  auto bytes = read_file(path, opened);
  if (bytes && !text::is_valid_utf8(*bytes)) {
    return std::unexpected(IoError::custom(IoError::Kind::InvalidData, "stream did not contain valid UTF-8"));
  }
  return bytes;
}

std::expected<void, IoError> exists(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return last_error();
  return {};
}

std::expected<std::string, IoError> real_path(const std::filesystem::path& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return last_error();
  std::string out(real);
  std::free(real);
  return out;
}

std::expected<FileStatus, IoError> status(const std::filesystem::path& path, bool follow_links) {
  struct stat st;
  if ((follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return last_error();
  return FileStatus{st.st_mode, st.st_dev, st.st_ino, st.st_nlink};
}

bool is_special_file(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

}  // namespace file_ops
}  // namespace apply_patch
