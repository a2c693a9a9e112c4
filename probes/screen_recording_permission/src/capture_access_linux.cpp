// Screen-capture access on Linux, by session:
//
// - X11 has no permission model: any client may read the root window, so
//   the honest answer is whether it can. A 1x1 GetImage of the root window
//   succeeds on a real X server and fails with BadMatch on a rootless
//   Xwayland, where the compositor owns the screen.
// - On a Wayland session the compositor is asked first: a wlroots
//   compositor that offers the screencopy global lets every client capture
//   (capture_access_wayland.cpp). Only then is the X server read (a rootful
//   X server under a nested compositor), and last the desktop portal
//   decides (capture_access_portal.cpp), as on GNOME and Plasma.
//
// The X connection is bounded and quiet (x_connection.hpp): a server that
// does not answer within kAnswerSeconds (stopped, or hung) reads as "cannot
// capture".
#include <xcb/xcb.h>

#include <cstdlib>

#include "capture_access.hpp"
#include "capture_access_portal.hpp"
#include "capture_access_wayland.hpp"
#include "session.hpp"
#include "x_connection.hpp"

namespace permission {
namespace {

constexpr std::chrono::seconds kAnswerSeconds{2};

bool captureRootPixel() {
  const probe_session::BoundedXConnection connection(kAnswerSeconds);
  if (!connection.ok()) {
    return false;
  }
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection.get()));
  for (int i = 0; i < connection.screenNumber() && screens.rem > 0; ++i) {
    xcb_screen_next(&screens);
  }
  if (screens.rem == 0) {
    return false;
  }
  const xcb_get_image_cookie_t cookie =
      xcb_get_image(connection.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, screens.data->root, 0, 0, 1, 1, ~0U);
  xcb_generic_error_t* error = nullptr;
  xcb_get_image_reply_t* image = xcb_get_image_reply(connection.get(), cookie, &error);
  const bool captured = image != nullptr && connection.ok();
  std::free(image);
  std::free(error);
  return captured;
}

}  // namespace

bool requestScreenCaptureAccess() {
  const bool wayland = probe_session::detectSession(probe_session::readSessionEnvironment()).kind !=
                       probe_session::SessionKind::x11;
  if (wayland && compositorOffersScreencopy() == true) {
    return true;
  }
  if (captureRootPixel()) {
    return true;
  }
  return wayland && requestPortalScreenshotAccess();
}

}  // namespace permission
