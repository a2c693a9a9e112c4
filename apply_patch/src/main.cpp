// brenvik-apply-patch: reads one JSON request on standard input, applies its
// patch under the working directory and writes one JSON response line.
//
//   brenvik-apply-patch                  request mode; status 0 when every change
//                                        was applied, 1 when "ok" is false
//   brenvik-apply-patch --version-json   the version record; status 0
//
// Anything else is a usage error (status 2), as is standard input that
// cannot be read or is not UTF-8. Status 2 always means nothing was written
// to standard output by this run.
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <expected>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "file_ops.hpp"
#include "memory.hpp"
#include "protocol.hpp"
#include "text.hpp"

namespace {

constexpr int kExitApplied = 0;
constexpr int kExitNotApplied = 1;
constexpr int kExitUnrecoverable = 2;

constexpr std::string_view kOutOfMemory = "failed to read stdin: out of memory";
constexpr std::string_view kUsage = "only --version-json is supported; patch requests are stdin JSON";

// Best effort: if standard error is gone too, there is no one left to tell.
// Needs no memory: it may report that there is none.
void report(std::string_view message) {
  (void)apply_patch::write_all(STDERR_FILENO, message);
  (void)apply_patch::write_all(STDERR_FILENO, "\n");
}

std::expected<std::string, apply_patch::IoError> read_all(int fd) {
  std::string buffer;
  struct stat info {};
  std::size_t capacity = 1 << 16;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    capacity = static_cast<std::size_t>(info.st_size) + 1;  // one more to see the end at once
  }
  std::size_t used = 0;
  // The bytes are read into it at once: no need to zero them first, which
  // for a large request costs as much as the read.
  apply_patch::memory::resize_uninitialised(buffer, capacity);
  for (;;) {
    if (used == buffer.size()) apply_patch::memory::resize_uninitialised(buffer, buffer.size() * 2);
    const ssize_t got = ::read(fd, buffer.data() + used, buffer.size() - used);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // A non-blocking descriptor (the host may have made its end of the
        // pipe so): wait until there is input or its end.
        struct pollfd ready = {fd, POLLIN, 0};
        if (::poll(&ready, 1, -1) >= 0 || errno == EINTR) continue;
      }
      return std::unexpected(apply_patch::IoError::from_errno(errno));
    }
    if (got == 0) break;
    used += static_cast<std::size_t>(got);
  }
  buffer.resize(used);  // no shrink: the buffer is released as soon as the request is read
  return buffer;
}

// Writes the line and picks the status; a line that cannot be written ends
// the run as unrecoverable.
int emit(std::string line, int status) {
  line.push_back('\n');
  if (const int error = apply_patch::write_all(STDOUT_FILENO, line); error != 0) {
    report("failed to write to stdout: " + apply_patch::IoError::from_errno(error).display);
    return kExitUnrecoverable;
  }
  return status;
}

int serve_request() {
  auto input = read_all(STDIN_FILENO);
  if (!input) {
    report("failed to read stdin: " + input.error().display);
    return kExitUnrecoverable;
  }
  if (!apply_patch::text::is_valid_utf8(*input)) {
    report("failed to read stdin: stream did not contain valid UTF-8");
    return kExitUnrecoverable;
  }
  const apply_patch::Served served = apply_patch::serve(std::filesystem::path(), std::move(*input), STDOUT_FILENO);
  switch (served.fault) {
    case apply_patch::Served::Fault::None:
      return served.status;
    case apply_patch::Served::Fault::WorkingDirectory:
      report("failed to determine the working directory: " + apply_patch::IoError::from_errno(served.error).display);
      break;
    case apply_patch::Served::Fault::Output:
      report("failed to write to stdout: " + apply_patch::IoError::from_errno(served.error).display);
      break;
    case apply_patch::Served::Fault::OutOfMemory:
      report(kOutOfMemory);
      break;
  }
  return kExitUnrecoverable;
}

}  // namespace

int main(int argc, char** argv) {
  // A closed pipe on standard output must surface as a write error that can
  // be reported, not end the process silently. Likewise a write past the
  // file-size limit must fail with EFBIG inside a commit, which then removes
  // its temporary file and answers, instead of killing the process midway.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);

  if (argc <= 1) {
    // Memory running out while the request is read is a failure to read
    // it; from then on, every stage answers it itself.
    try {
      return serve_request();
    } catch (const std::bad_alloc&) {
      report(kOutOfMemory);
      return kExitUnrecoverable;
    } catch (const std::length_error&) {
      report(kOutOfMemory);
      return kExitUnrecoverable;
    }
  }
  if (argc == 2 && std::string_view(argv[1]) == "--version-json") {
    return emit(apply_patch::version_json(), kExitApplied);
  }
  report(kUsage);
  return kExitUnrecoverable;
}
