#include "x_connection.hpp"

#include <X11/X.h>  // the address families of the Xauthority file
#include <X11/Xauth.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <string>

namespace probe_session {
namespace {

// The socket the alarm shuts down, and whether it went off. Only one
// bounded connection exists at a time.
volatile sig_atomic_t boundedSocket = -1;
volatile sig_atomic_t deadlinePassed = 0;
struct sigaction previousAction {};

// shutdown(2) is async-signal-safe and leaves the descriptor to its owner:
// XCB wakes from poll(), reads end of file and marks the connection broken.
void onDeadline(int) {
  deadlinePassed = 1;
  if (boundedSocket >= 0) {
    shutdown(boundedSocket, SHUT_RDWR);
  }
}

void armDeadline(std::chrono::seconds limit) {
  boundedSocket = -1;
  deadlinePassed = 0;
  struct sigaction action {};
  action.sa_handler = onDeadline;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocking connect() returns EINTR
  sigaction(SIGALRM, &action, &previousAction);
  sigset_t alarmOnly;
  sigemptyset(&alarmOnly);
  sigaddset(&alarmOnly, SIGALRM);
  // A mask inherited from the host must not hold the alarm back.
  sigprocmask(SIG_UNBLOCK, &alarmOnly, nullptr);
  alarm(static_cast<unsigned int>(limit.count()));
}

void disarmDeadline() {
  alarm(0);
  sigaction(SIGALRM, &previousAction, nullptr);
  boundedSocket = -1;
}

class QuietStderr {
 public:
  QuietStderr() : saved_(fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3)) {
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0 && null != STDERR_FILENO) {
      dup2(null, STDERR_FILENO);
      close(null);
    }
  }
  ~QuietStderr() {
    if (saved_ >= 0) {
      dup2(saved_, STDERR_FILENO);
      close(saved_);
    } else {
      close(STDERR_FILENO);  // it was closed before
    }
  }
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;

 private:
  int saved_;
};

// Where the socket leads, as the Xauthority file names a server: the family
// and address the cookie is filed under.
struct ServerAddress {
  unsigned short family = FamilyLocal;
  std::string address;
};

std::string hostName() {
  std::array<char, 256> host{};
  if (gethostname(host.data(), host.size() - 1) != 0) {
    return {};
  }
  return host.data();
}

// The local socket of display N: the abstract name first, as XCB tries it,
// then the path in /tmp/.X11-unix.
int connectLocal(int display) {
  const std::string path = "/tmp/.X11-unix/X" + std::to_string(display);
  for (const bool abstract : {true, false}) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      return -1;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t offset = abstract ? 1 : 0;
    std::memcpy(address.sun_path + offset, path.data(), path.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size());
    boundedSocket = fd;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) {
      return fd;
    }
    boundedSocket = -1;
    close(fd);
    if (deadlinePassed != 0) {
      return -1;
    }
  }
  return -1;
}

int connectTcp(const std::string& host, int display, ServerAddress& server) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(6000 + display).c_str(), &hints, &found) != 0) {
    return -1;
  }
  int connected = -1;
  for (const addrinfo* entry = found; entry != nullptr && connected < 0 && deadlinePassed == 0;
       entry = entry->ai_next) {
    const int fd = socket(entry->ai_family, entry->ai_socktype | SOCK_CLOEXEC, entry->ai_protocol);
    if (fd < 0) {
      continue;
    }
    boundedSocket = fd;
    if (connect(fd, entry->ai_addr, entry->ai_addrlen) != 0) {
      boundedSocket = -1;
      close(fd);
      continue;
    }
    connected = fd;
    // A loopback connection is filed under the host name, like a local
    // socket; others under their address.
    if (entry->ai_family == AF_INET) {
      const auto* inet = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
      const auto* bytes = reinterpret_cast<const char*>(&inet->sin_addr);
      if (static_cast<unsigned char>(bytes[0]) != 127) {
        server = {FamilyInternet, std::string(bytes, 4)};
      }
    } else if (entry->ai_family == AF_INET6) {
      const auto* inet6 = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr);
      const auto* bytes = reinterpret_cast<const char*>(&inet6->sin6_addr);
      if (IN6_IS_ADDR_V4MAPPED(&inet6->sin6_addr)) {
        if (static_cast<unsigned char>(bytes[12]) != 127) {
          server = {FamilyInternet, std::string(bytes + 12, 4)};
        }
      } else if (!IN6_IS_ADDR_LOOPBACK(&inet6->sin6_addr)) {
        server = {FamilyInternet6, std::string(bytes, 16)};
      }
    }
  }
  freeaddrinfo(found);
  return connected;
}

}  // namespace

BoundedXConnection::BoundedXConnection(std::chrono::seconds limit) {
  armDeadline(limit);
  char* host = nullptr;
  int display = 0;
  if (xcb_parse_display(nullptr, &host, &display, &screen_) == 0) {
    return;
  }
  const std::string hostText = host != nullptr ? host : "";
  std::free(host);
  ServerAddress server{FamilyLocal, hostName()};
  const bool local = hostText.empty() || hostText == "unix";
  const int fd = local ? connectLocal(display) : connectTcp(hostText, display, server);
  if (fd < 0) {
    return;
  }
  const std::string number = std::to_string(display);
  char cookieName[] = "MIT-MAGIC-COOKIE-1";
  char* names[] = {cookieName};
  int nameLengths[] = {static_cast<int>(sizeof cookieName - 1)};
  Xauth* cookie = XauGetBestAuthByAddr(server.family, static_cast<unsigned short>(server.address.size()),
                                       server.address.data(), static_cast<unsigned short>(number.size()),
                                       number.data(), 1, names, nameLengths);
  xcb_auth_info_t authority{};
  if (cookie != nullptr) {
    authority = {cookie->name_length, cookie->name, cookie->data_length, cookie->data};
  }
  {
    const QuietStderr quiet;
    // XCB owns the descriptor from here on, also when the set-up fails.
    connection_ = xcb_connect_to_fd(fd, cookie != nullptr ? &authority : nullptr);
  }
  if (cookie != nullptr) {
    XauDisposeAuth(cookie);
  }
}

BoundedXConnection::~BoundedXConnection() {
  disarmDeadline();
  if (connection_ != nullptr) {
    xcb_disconnect(connection_);
  }
}

bool BoundedXConnection::ok() const {
  return connection_ != nullptr && deadlinePassed == 0 && xcb_connection_has_error(connection_) == 0;
}

}  // namespace probe_session
