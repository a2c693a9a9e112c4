// POSIX implementation of the file operations, and the atomic replacement.
#include "file_ops.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "text.hpp"

namespace apply_patch {

IoError IoError::from_errno(int error_number) {
  Kind kind = Kind::Other;
  switch (error_number) {
    case ENOENT: kind = Kind::NotFound; break;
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

namespace file_ops {
namespace {

std::unexpected<IoError> last_error() { return std::unexpected(IoError::from_errno(errno)); }

// Owns an open file descriptor.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { close(); }
  int get() const { return fd_; }
  // Closes now; a failure of close is of no use to anyone here.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Owns a reserved temporary file: its descriptor and its name. Unless
// released after the rename, the destructor closes and removes it, so that no
// early return can leave it behind.
class TemporaryFile {
 public:
  TemporaryFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    fd_.close();
    if (!released_) ::unlink(path_.c_str());  // nothing to do if the system refuses
  }
  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  void close() { fd_.close(); }
  void release() { released_ = true; }

 private:
  std::string path_;
  Fd fd_;
  bool released_ = false;
};

struct Components {
  bool absolute = false;
  std::vector<std::string_view> parts;  // "." only as the first part of a relative path
};

Components components(std::string_view path) {
  Components c;
  c.absolute = !path.empty() && path.front() == '/';
  std::size_t i = 0;
  bool first = true;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view part = path.substr(i, j - i);
    if (!part.empty() && (part != "." || (first && !c.absolute && i == 0))) c.parts.push_back(part);
    first = false;
    i = j + 1;
  }
  return c;
}

std::string join(const Components& c, std::size_t count) {
  std::string out = c.absolute ? "/" : "";
  for (std::size_t k = 0; k < count; ++k) {
    if (k > 0) out += '/';
    out += c.parts[k];
  }
  return out;
}

std::string join_name(const std::string& directory, std::string_view name) {
  if (directory.empty()) return std::string(name);
  std::string out = directory;
  if (out.back() != '/') out += '/';
  out += name;
  return out;
}

bool is_directory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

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

std::expected<void, IoError> write_all(int fd, std::string_view contents) {
  // A single write is capped well below what any system accepts at once.
  constexpr std::size_t kMaxWrite = std::size_t{1} << 30;
  while (!contents.empty()) {
    const ssize_t n = ::write(fd, contents.data(), std::min(contents.size(), kMaxWrite));
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) return std::unexpected(IoError::custom(IoError::Kind::WriteZero, "failed to write whole buffer"));
    contents.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

std::optional<std::string> parent(std::string_view path) {
  const Components c = components(path);
  if (c.parts.empty()) return std::nullopt;
  return join(c, c.parts.size() - 1);
}

std::optional<std::string> file_name(std::string_view path) {
  const Components c = components(path);
  if (c.parts.empty() || c.parts.back() == "." || c.parts.back() == "..") return std::nullopt;
  return std::string(c.parts.back());
}

std::string path_key(std::string_view path) {
  const Components c = components(path);
  return join(c, c.parts.size());
}

std::string temporary_name(std::string_view file_name, long pid, unsigned attempt) {
  char digits[24];
  std::string name = ".";
  name += file_name;
  name += ".brenvik-apply-patch-";
  name.append(digits, std::to_chars(digits, digits + sizeof digits, pid).ptr);
  name += '-';
  name.append(digits, std::to_chars(digits, digits + sizeof digits, attempt).ptr);
  name += ".tmp";
  return name;
}

std::expected<void, IoError> create_directories(const std::string& path) {
  if (path.empty()) return {};
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  const int first_error = errno;
  if (first_error != ENOENT) {
    if (is_directory(path)) return {};
    return std::unexpected(IoError::from_errno(first_error));
  }
  // An ancestor is missing: create it, then this one.
  const std::optional<std::string> up = parent(path);
  if (!up) return std::unexpected(IoError::from_errno(first_error));
  if (auto made = create_directories(*up); !made) return made;
  if (::mkdir(path.c_str(), 0777) == 0 || is_directory(path)) return {};
  return last_error();
}

std::expected<std::string, IoError> read_file(const std::filesystem::path& path) {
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
  // A directory fails at the first read with the system's own error. Anything
  // else that is not a regular file (a FIFO, a socket, a device) could block
  // or never end, so it is refused before a byte is read.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    return std::unexpected(IoError::custom(IoError::Kind::InvalidInput, "not a regular file"));
  }
  // Sized from the status (one byte more, so that the read that sees the
  // end needs no growth), grown by doubling if the file grows meanwhile.
  std::size_t size = S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) + 1 : 1;
  std::string bytes(size, '\0');
  std::size_t used = 0;
  for (;;) {
    if (used == bytes.size()) bytes.resize(bytes.size() * 2);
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

std::expected<std::string, IoError> read_text_file(const std::filesystem::path& path) {
  auto bytes = read_file(path);
  if (bytes && !text::is_valid_utf8(*bytes)) {
    return std::unexpected(IoError::custom(IoError::Kind::InvalidData, "stream did not contain valid UTF-8"));
  }
  return bytes;
}

std::expected<void, IoError> remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return last_error();
  return {};
}

std::expected<FileIdentity, IoError> identity(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return last_error();
  return FileIdentity{st.st_dev, st.st_ino};
}

}  // namespace file_ops

std::expected<void, IoError> RealFileOps::write_atomically(const std::filesystem::path& target,
                                                           std::string_view contents) {
  using file_ops::last_error;

  // 1. Writing through a symbolic link replaces the file it leads to, in that
  //    file's directory, and leaves the link in place.
  std::string resolved = target.native();
  struct stat st;
  if (::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char* real = ::realpath(target.c_str(), nullptr);
    if (real == nullptr) return last_error();
    resolved = real;
    std::free(real);
  }

  // 2. and 3. The directory it goes into, created if missing.
  const std::optional<std::string> directory = file_ops::parent(resolved);
  if (!directory) {
    return std::unexpected(IoError::custom(IoError::Kind::InvalidInput, "target has no parent directory"));
  }
  if (auto made = file_ops::create_directories(*directory); !made) return std::unexpected(made.error());

  // 4. The replacement keeps the mode of the file it replaces.
  std::optional<mode_t> mode;
  if (::stat(resolved.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
  } else if (errno != ENOENT) {
    return last_error();
  }

  // 5. The name the temporary file is derived from.
  const std::optional<std::string> name = file_ops::file_name(resolved);
  if (!name) return std::unexpected(IoError::custom(IoError::Kind::InvalidInput, "target has no file name"));
  const std::string shown_name = text::to_utf8_lossy(*name);

  // 6. Reserve a fresh temporary file beside the target. O_EXCL fails on any
  //    existing entry, a dangling symbolic link included, so a file is never
  //    shared with another writer; names left by earlier runs are skipped.
  constexpr unsigned kAttempts = 128;
  const long pid = static_cast<long>(::getpid());
  std::optional<file_ops::TemporaryFile> temporary;
  for (unsigned attempt = 0; attempt < kAttempts && !temporary; ++attempt) {
    std::string path = file_ops::join_name(*directory, file_ops::temporary_name(shown_name, pid, attempt));
    int fd;
    do {
      fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
      temporary.emplace(std::move(path), fd);
    } else if (errno != EEXIST) {
      return last_error();
    }
  }
  if (!temporary) {
    return std::unexpected(
        IoError::custom(IoError::Kind::AlreadyExists, "could not reserve apply-patch temporary file"));
  }

  // 7. to 9. Mode, contents, flush; the temporary file goes away on failure.
  if (mode) {
    int rc;
    do {
      rc = ::fchmod(temporary->fd(), *mode);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return last_error();
  }
  if (auto written = file_ops::write_all(temporary->fd(), contents); !written) return written;
  int rc;
  do {
    rc = file_ops::full_sync(temporary->fd());
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return last_error();

  // 10. and 11. Close, then replace the target in one step.
  temporary->close();
  if (::rename(temporary->path().c_str(), resolved.c_str()) != 0) return last_error();
  temporary->release();
  return {};
}

}  // namespace apply_patch
