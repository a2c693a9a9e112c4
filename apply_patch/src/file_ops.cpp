// POSIX implementation of the file operations, and the atomic replacement
// built on them.
#include "file_ops.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef HAVE_LINUX_XATTR
#include <sys/xattr.h>
#endif

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <unordered_set>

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

bool ExpectedFile::holds(const std::expected<FileStatus, IoError>& found) const {
  if (!present) return !found && found.error().kind == IoError::Kind::NotFound;
  return found && status.same_version(*found);
}

IoError changed_since_planned() {
  return IoError::custom(IoError::Kind::Changed, "changed by another process since it was planned");
}

namespace {

std::unexpected<IoError> last_error() { return std::unexpected(IoError::from_errno(errno)); }

FileStatus to_status(const struct stat& st) {
#if defined(HAVE_STAT_MTIM)
  const long nanoseconds = static_cast<long>(st.st_mtim.tv_nsec);
#elif defined(HAVE_STAT_MTIMESPEC)
  const long nanoseconds = static_cast<long>(st.st_mtimespec.tv_nsec);
#else
  const long nanoseconds = 0;
#endif
  return FileStatus{st.st_mode, st.st_dev, st.st_ino, st.st_nlink, st.st_uid, st.st_gid, st.st_size,
                    static_cast<long long>(st.st_mtime), nanoseconds};
}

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

// Writes the pieces: a list of lines is gathered a few kilobytes at a time
// into a buffer on the stack, so that short lines cost no call each.
std::expected<void, IoError> write_pieces(FileOps& ops, int fd, const TextPieces& contents) {
  if (!contents.as_lines) return write_all(ops, fd, contents.whole);
  char staging[1 << 16];
  std::size_t used = 0;
  const auto flush = [&]() -> std::expected<void, IoError> {
    auto written = write_all(ops, fd, std::string_view(staging, used));
    used = 0;
    return written;
  };
  for (const std::string_view line : contents.lines) {
    if (used + line.size() + 1 > sizeof staging) {
      if (auto written = flush(); !written) return written;
      if (line.size() + 1 > sizeof staging) {
        if (auto written = write_all(ops, fd, line); !written) return written;
        staging[used++] = '\n';
        continue;
      }
    }
    std::memcpy(staging + used, line.data(), line.size());
    used += line.size();
    staging[used++] = '\n';
  }
  return flush();
}

}  // namespace

std::string TextPieces::joined() const {
  if (!as_lines) return std::string(whole);
  std::size_t bytes = lines.size();
  for (const std::string_view line : lines) bytes += line.size();
  std::string out;
  out.reserve(bytes);
  for (const std::string_view line : lines) {
    out += line;
    out += '\n';
  }
  return out;
}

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

std::expected<int, IoError> RealFileOps::create_new_file(const std::string& path, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, mode);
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

std::expected<void, IoError> RealFileOps::set_owner(int fd, uid_t owner, gid_t group) {
  int rc;
  do {
    rc = ::fchown(fd, owner, group);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return last_error();
  return {};
}

std::expected<void, IoError> RealFileOps::copy_access_list(const std::string& from, int fd) {
#ifdef HAVE_LINUX_XATTR
  // The access list of a file is the extended attribute below; a file
  // without one, or a file system without them, has nothing to copy.
  static constexpr const char* kAccessList = "system.posix_acl_access";
  char buffer[4096];
  const ssize_t n = ::getxattr(from.c_str(), kAccessList, buffer, sizeof buffer);
  if (n < 0) {
    if (errno == ENODATA || errno == ENOTSUP) return {};
    return last_error();
  }
  if (::fsetxattr(fd, kAccessList, buffer, static_cast<std::size_t>(n), 0) != 0) return last_error();
#else
  (void)from;
  (void)fd;
#endif
  return {};
}

std::expected<void, IoError> RealFileOps::link(const std::string& from, const std::string& to) {
  if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) != 0) return last_error();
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
                                                       std::string_view contents, const ExpectedFile* expected) {
  return write_atomically(target, TextPieces::of(contents), expected);
}

std::expected<void, IoError> FileOps::write_atomically(const std::filesystem::path& target,
                                                       const TextPieces& contents, const ExpectedFile* expected) {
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

  // 4. The file it replaces, if any: its mode, owner and group are kept.
  if (!found) {
    if (auto existing = status(resolved, true)) {
      found = *existing;
    } else if (existing.error().kind != IoError::Kind::NotFound) {
      return std::unexpected(existing.error());
    }
  }

  // 5. The name the temporary file is derived from.
  const std::optional<std::string> name = paths::file_name(resolved);
  if (!name) return std::unexpected(IoError::custom(IoError::Kind::InvalidInput, "target has no file name"));
  const std::string shown_name = text::to_utf8_lossy(*name);

  // 6. Reserve a fresh temporary file beside the target, under a random
  //    name. The exclusive create fails on any existing entry, a dangling
  //    symbolic link included, so a file is never shared with another
  //    writer; names left by earlier runs are skipped. A new file is
  //    created with 0666, so that the umask or the directory's default
  //    access list decides its mode as for any new file; a replacement
  //    starts readable by its owner only and gets the old file's mode
  //    before any content is written: nobody whom the final mode shuts out
  //    can open it in between and read along.
  const mode_t creation_mode = found ? 0600 : 0666;
  std::optional<TemporaryFile> temporary;
  for (unsigned attempt = 0; attempt < paths::kTemporaryNameAttempts && !temporary; ++attempt) {
    std::string path = paths::join_name(*directory, paths::temporary_name(shown_name, paths::random_token()));
    auto fd = create_new_file(path, creation_mode);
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

  // 7. A replacement keeps the old file's owner and group where this
  //    process may give them (root may; a plain user can keep at most a
  //    group of their own, and a refusal leaves the file theirs, as any file
  //    they write), then its mode, then its access list.
  if (found) {
    // The new file is this process's already; most replaced files are too.
    static const uid_t user = ::geteuid();
    static const gid_t group = ::getegid();
    if (found->owner != user || found->group != group) (void)set_owner(temporary->fd(), found->owner, found->group);
    if (auto set = set_mode(temporary->fd(), found->mode & 07777); !set) return set;
    if (auto copied = copy_access_list(resolved, temporary->fd()); !copied) return copied;
  }

  // 8. and 9. Contents, flush; the temporary file goes away on failure.
  if (auto written = write_pieces(*this, temporary->fd(), contents); !written) return written;
  if (auto synced = sync(temporary->fd()); !synced) return synced;

  // 10. and 11. Close; then, if the target must still be what the change was
  //     planned from, check that last, and replace it in one step.
  temporary->close();
  if (expected != nullptr) {
    const auto now = status(resolved, true);
    if (!now && now.error().kind != IoError::Kind::NotFound) return std::unexpected(now.error());
    if (!expected->holds(now)) return std::unexpected(changed_since_planned());
  }
  if (auto renamed = rename(temporary->path(), resolved); !renamed) return renamed;
  temporary->release();
  return {};
}

std::expected<std::string, IoError> FileOps::link_aside(const std::string& path) {
  const std::optional<std::string> directory = paths::parent(path);
  const std::optional<std::string> name = paths::file_name(path);
  if (!directory || !name) {
    return std::unexpected(IoError::custom(IoError::Kind::InvalidInput, "target has no file name"));
  }
  const std::string shown_name = text::to_utf8_lossy(*name);
  for (unsigned attempt = 0; attempt < paths::kTemporaryNameAttempts; ++attempt) {
    std::string aside = paths::join_name(*directory, paths::temporary_name(shown_name, paths::random_token()));
    auto linked = link(path, aside);
    if (linked) return aside;
    if (linked.error().kind != IoError::Kind::AlreadyExists) return std::unexpected(linked.error());
  }
  return std::unexpected(IoError::custom(IoError::Kind::AlreadyExists, "could not reserve apply-patch temporary file"));
}

// ---- The reads of planning.

namespace file_ops {

std::size_t readable_limit() {
  static const std::size_t limit = [] {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page <= 0) return static_cast<std::size_t>(PTRDIFF_MAX);
    return static_cast<std::size_t>(pages) * static_cast<std::size_t>(page);
  }();
  return limit;
}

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
  if (opened != nullptr) *opened = to_status(st);
  // A directory fails at the first read with the system's own error. Anything
  // else that is not a regular file (a FIFO, a socket, a device) could block
  // or never end, so it is refused before a byte is read.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    return std::unexpected(IoError::custom(IoError::Kind::InvalidInput, "not a regular file"));
  }
  const auto too_large = [] {
    return std::unexpected(IoError::custom(IoError::Kind::OutOfMemory, "file too large to edit in memory"));
  };
  if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) >= readable_limit()) return too_large();
  // Sized from the status (one byte more, so that the read that sees the
  // end needs no growth), grown by doubling if the file grows meanwhile.
  std::size_t size = S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) + 1 : 1;
  // Not zeroed first: the read fills it.
  std::string bytes;
  std::size_t used = 0;
  try {
    memory::resize_uninitialised(bytes, size);
  } catch (const std::bad_alloc&) {
    return too_large();
  } catch (const std::length_error&) {
    return too_large();
  }
  for (;;) {
    if (used == bytes.size()) {
      if (bytes.size() >= readable_limit() / 2) return too_large();
      try {
        memory::resize_uninitialised(bytes, bytes.size() * 2);
      } catch (const std::bad_alloc&) {
        return too_large();
      }
    }
    const ssize_t n = ::read(fd.get(), bytes.data() + used, bytes.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
    // A regular file that gave exactly the bytes its status counts, short
    // of the room it had, is read: no further call to see its end. One that
    // changes after its status was taken is caught before it is replaced,
    // by its size and modification time.
    if (S_ISREG(st.st_mode) && used == static_cast<std::size_t>(st.st_size) && used < bytes.size()) break;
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
  // Owned at once: making the string may fail for want of memory.
  const std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (real == nullptr) return last_error();
  return std::string(real.get());
}

std::expected<FileStatus, IoError> status(const std::filesystem::path& path, bool follow_links) {
  struct stat st;
  if ((follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return last_error();
  return to_status(st);
}

std::expected<std::string, IoError> read_link(const std::filesystem::path& path) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return last_error();
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

bool is_special_file(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

DirectoryLocks::~DirectoryLocks() {
  for (const int fd : fds_) ::close(fd);  // closing the last descriptor drops the lock
}

DirectoryLocks lock_directories(const std::filesystem::path& base, const std::vector<std::string>& paths) {
  struct Opened {
    dev_t device;
    ino_t inode;
    int fd;
  };
  std::vector<Opened> opened;
  std::unordered_set<std::string> tried;  // directories by spelling
  // Opens the nearest existing directory at or above directory.
  const auto open_nearest = [&](std::string directory) {
    for (int depth = 0; depth < 256; ++depth) {
      if (directory.empty()) directory.push_back('.');  // (an assignment of "." trips GCC 12's -Wrestrict at -O3)
      if (!tried.insert(directory).second) return;
      int fd;
      do {
        fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      } while (fd < 0 && errno == EINTR);
      if (fd >= 0) {
        struct stat st;
        if (::fstat(fd, &st) == 0) {
          opened.push_back({st.st_dev, st.st_ino, fd});
        } else {
          ::close(fd);
        }
        return;
      }
      if (errno != ENOENT) return;
      const std::optional<std::string> up = paths::parent(directory);
      if (!up || *up == directory) return;
      directory = *up;
    }
  };
  for (const std::string& path : paths) {
    const std::filesystem::path full = base / path;
    if (const auto parent = paths::parent(full.native())) open_nearest(*parent);
    if (const auto entry = status(full, false); entry && entry->is_link()) {
      if (const auto real = file_ops::real_path(full)) {
        if (const auto parent = paths::parent(*real)) open_nearest(*parent);
      }
    }
  }
  std::sort(opened.begin(), opened.end(), [](const Opened& a, const Opened& b) {
    return a.device != b.device ? a.device < b.device : a.inode < b.inode;
  });
  DirectoryLocks locks;
  for (std::size_t k = 0; k < opened.size(); ++k) {
    // One lock per directory: a second descriptor of a directory already
    // locked would wait for this run itself.
    if (k > 0 && opened[k].device == opened[k - 1].device && opened[k].inode == opened[k - 1].inode) {
      ::close(opened[k].fd);
      continue;
    }
    int rc;
    do {
      rc = ::flock(opened[k].fd, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      ::close(opened[k].fd);
      continue;
    }
    locks.fds_.push_back(opened[k].fd);
  }
  return locks;
}

}  // namespace file_ops
}  // namespace apply_patch
