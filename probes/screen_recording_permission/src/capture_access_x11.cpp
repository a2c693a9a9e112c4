// Screen-capture access on Linux. X11 has no permission model: any client
// may read the root window, so the honest answer is whether it can. A 1x1
// XGetImage of the root window succeeds on a real X server and fails with
// BadMatch on a rootless XWayland, where the compositor owns the screen;
// there, and on any Wayland session without a usable X display, the desktop
// portal decides (capture_access_portal.cpp).
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <csetjmp>
#include <cstdlib>
#include <cstring>

#include "capture_access.hpp"
#include "capture_access_portal.hpp"

namespace permission {
namespace {

std::jmp_buf connectionLost;

// A failed request (BadMatch on rootless XWayland) only makes XGetImage
// return nothing; the default handler would end the process.
int ignoreError(Display*, XErrorEvent*) { return 0; }

// Xlib ends the process when this handler returns, so it leaves by a jump
// back into captureRootPixel, which holds nothing that needs unwinding.
int onConnectionLost(Display*) { std::longjmp(connectionLost, 1); }

bool isWaylandSession() {
  const char* waylandDisplay = std::getenv("WAYLAND_DISPLAY");
  const char* sessionType = std::getenv("XDG_SESSION_TYPE");
  return (waylandDisplay != nullptr && *waylandDisplay != '\0') ||
         (sessionType != nullptr && std::strcmp(sessionType, "wayland") == 0);
}

bool captureRootPixel() {
  Display* const display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    return false;
  }
  XSetErrorHandler(ignoreError);
  XSetIOErrorHandler(onConnectionLost);
  volatile bool captured = false;
  if (setjmp(connectionLost) != 0) {
    // The connection is gone; the Display must not be used, not even closed.
    return captured;
  }
  XImage* image = XGetImage(display, DefaultRootWindow(display), 0, 0, 1, 1, AllPlanes, ZPixmap);
  if (image != nullptr) {
    captured = true;
    XDestroyImage(image);
  }
  XCloseDisplay(display);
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
