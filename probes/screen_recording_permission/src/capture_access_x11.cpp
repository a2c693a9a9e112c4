// Screen-capture access on Linux. X11 has no permission model: any client
// may read the root window, so the honest answer is whether it can. A 1x1
// GetImage of the root window succeeds on a real X server and fails with
// BadMatch on a rootless XWayland, where the compositor owns the screen;
// there, and on any Wayland session without a usable X display, the desktop
// portal decides (capture_access_portal.cpp).
//
// The X connection is XCB's, which reports a refused or broken connection
// as a value and prints nothing. A server that does not answer within
// kAnswerSeconds (stopped, or hung) gets the answer "not granted".
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "capture_access.hpp"
#include "capture_access_portal.hpp"
#include "permission.hpp"

namespace permission {
namespace {

constexpr unsigned int kAnswerSeconds = 2;

// XCB's connection set-up waits in poll() without a limit for the server's
// first answer, so an alarm bounds the whole exchange. The handler may run
// in the middle of any library call; it only writes the answer with
// write(2) and ends the process, both safe there. Nothing has been written
// to stdout before, and an answer that cannot be written gives status 1.
void onDeadline(int) {
  const std::string_view line = resultLine(false);
  const bool written = write(STDOUT_FILENO, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  _exit(written ? 0 : 1);
}

class Deadline {
 public:
  Deadline() {
    struct sigaction action {};
    action.sa_handler = onDeadline;
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, &previous_);
    sigset_t alarmOnly;
    sigemptyset(&alarmOnly);
    sigaddset(&alarmOnly, SIGALRM);
    // A mask inherited from the host must not hold the alarm back.
    sigprocmask(SIG_UNBLOCK, &alarmOnly, nullptr);
    alarm(kAnswerSeconds);
  }
  ~Deadline() {
    alarm(0);
    sigaction(SIGALRM, &previous_, nullptr);
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

 private:
  struct sigaction previous_ {};
};

// libxcb writes the server's reason for refusing a connection
// ("Authorization required, ...") straight to file descriptor 2. The probe
// never writes to standard error, so the descriptor points at /dev/null
// while the connection is set up, and back afterwards.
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

// xcb_connect with the refusal text kept off standard error.
xcb_connection_t* connectQuietly(int* screenNumber) {
  const QuietStderr quiet;
  return xcb_connect(nullptr, screenNumber);
}

bool isWaylandSession() {
  const char* waylandDisplay = std::getenv("WAYLAND_DISPLAY");
  const char* sessionType = std::getenv("XDG_SESSION_TYPE");
  return (waylandDisplay != nullptr && *waylandDisplay != '\0') ||
         (sessionType != nullptr && std::strcmp(sessionType, "wayland") == 0);
}

struct Disconnect {
  void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
};

bool captureRootPixel() {
  const Deadline deadline;
  int screenNumber = 0;
  const std::unique_ptr<xcb_connection_t, Disconnect> connection(connectQuietly(&screenNumber));
  if (xcb_connection_has_error(connection.get()) != 0) {
    return false;
  }
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection.get()));
  for (int i = 0; i < screenNumber && screens.rem > 0; ++i) {
    xcb_screen_next(&screens);
  }
  const xcb_get_image_cookie_t cookie =
      xcb_get_image(connection.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, screens.data->root, 0, 0, 1, 1, ~0U);
  xcb_generic_error_t* error = nullptr;
  xcb_get_image_reply_t* image = xcb_get_image_reply(connection.get(), cookie, &error);
  const bool captured = image != nullptr;
  std::free(image);
  std::free(error);
  return captured;
}

}  // namespace

bool requestScreenCaptureAccess() {
  if (captureRootPixel()) {
    return true;
  }
  return isWaylandSession() && requestPortalScreenshotAccess();
}

}  // namespace permission
