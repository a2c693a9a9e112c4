// sway's IPC socket (the i3-IPC protocol): one GET_TREE request and its
// reply. A message is the magic "i3-ipc", the payload length and the
// message type as 32-bit integers in the machine's byte order, then the
// payload. The whole exchange is bounded by kAnswerTime with poll(); the
// socket is non-blocking, so nothing here waits without a limit.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "readers_linux.hpp"

namespace presence {
namespace {

constexpr auto kAnswerTime = std::chrono::seconds(2);
constexpr char kMagic[] = {'i', '3', '-', 'i', 'p', 'c'};
constexpr std::uint32_t kGetTree = 4;
// A tree larger than this is not believed (a few hundred windows take well
// under a megabyte).
constexpr std::uint32_t kMaxReply = 64U << 20;

using Clock = std::chrono::steady_clock;

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) {
      close(fd_);
    }
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Waits until `fd` is ready for `events` or the deadline passes.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      return false;
    }
    pollfd descriptor{fd, events, 0};
    const int ready = poll(&descriptor, 1, static_cast<int>(left));
    if (ready > 0) {
      return true;
    }
    if (ready < 0 && errno != EINTR) {
      return false;
    }
  }
}

// Moves all of `size` bytes with `step` (send or recv), waiting for
// `events` before each step; false on an error, end of file or the deadline.
template <typename Buffer, typename Step>
bool transferAll(int fd, short events, Buffer* data, std::size_t size, Clock::time_point deadline, Step step) {
  while (size > 0) {
    if (!waitFor(fd, events, deadline)) {
      return false;
    }
    const ssize_t moved = step(fd, data, size);
    if (moved < 0 && (errno == EINTR || errno == EAGAIN)) {
      continue;
    }
    if (moved <= 0) {
      return false;
    }
    data += moved;
    size -= static_cast<std::size_t>(moved);
  }
  return true;
}

bool sendAll(int fd, const char* data, std::size_t size, Clock::time_point deadline) {
  return transferAll(fd, POLLOUT, data, size, deadline,
                     [](int socket, const char* bytes, std::size_t count) { return send(socket, bytes, count, MSG_NOSIGNAL); });
}

bool receiveAll(int fd, char* data, std::size_t size, Clock::time_point deadline) {
  return transferAll(fd, POLLIN, data, size, deadline,
                     [](int socket, char* bytes, std::size_t count) { return recv(socket, bytes, count, 0); });
}

}  // namespace

std::optional<std::string> readSwayTree(const std::string& socketPath) {
  const Clock::time_point deadline = Clock::now() + kAnswerTime;
  sockaddr_un address{};
  if (socketPath.empty() || socketPath.size() >= sizeof address.sun_path) {
    return std::nullopt;
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socketPath.data(), socketPath.size());
  const Socket socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (socket.fd() < 0) {
    return std::nullopt;
  }
  // A Unix socket connects at once or fails (EAGAIN: its backlog is full).
  if (connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return std::nullopt;
  }
  char header[sizeof kMagic + 8];
  std::memcpy(header, kMagic, sizeof kMagic);
  const std::uint32_t empty = 0;
  std::memcpy(header + sizeof kMagic, &empty, 4);
  std::memcpy(header + sizeof kMagic + 4, &kGetTree, 4);
  if (!sendAll(socket.fd(), header, sizeof header, deadline) ||
      !receiveAll(socket.fd(), header, sizeof header, deadline)) {
    return std::nullopt;
  }
  std::uint32_t length = 0;
  std::uint32_t type = 0;
  std::memcpy(&length, header + sizeof kMagic, 4);
  std::memcpy(&type, header + sizeof kMagic + 4, 4);
  if (std::memcmp(header, kMagic, sizeof kMagic) != 0 || type != kGetTree || length > kMaxReply) {
    return std::nullopt;
  }
  std::string payload(length, '\0');
  if (!receiveAll(socket.fd(), payload.data(), payload.size(), deadline)) {
    return std::nullopt;
  }
  return payload;
}

}  // namespace presence
