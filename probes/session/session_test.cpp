// Which session the variables describe, as a table.
#include "session.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace probe_session {
namespace {

TEST(Session, WaylandMarkersAndSwaysSocket) {
  struct Case {
    SessionEnvironment environment;
    SessionKind kind;
    std::string swaySocket;
  };
  // An unset variable differs from an empty one, and the table holds both: the second row has an
  // empty WAYLAND_DISPLAY and stays x11, the sixth an empty SWAYSOCK and stays wayland.
  const std::optional<std::string> unset;
  const std::vector<Case> cases = {
      {{unset, unset, unset}, SessionKind::x11, ""},
      {{"", "x11", unset}, SessionKind::x11, ""},
      {{unset, "tty", "/run/user/1000/sway-ipc.sock"}, SessionKind::x11, ""},  // sway's socket alone is no session
      {{"wayland-1", unset, unset}, SessionKind::wayland, ""},
      {{unset, "wayland", unset}, SessionKind::wayland, ""},
      {{"wayland-1", "wayland", ""}, SessionKind::wayland, ""},
      {{"wayland-1", "wayland", "/run/user/1000/sway-ipc.sock"}, SessionKind::sway, "/run/user/1000/sway-ipc.sock"},
      {{unset, "wayland", "/tmp/s.sock"}, SessionKind::sway, "/tmp/s.sock"},
  };
  for (const Case& c : cases) {
    const Session session = detectSession(c.environment);
    // Names the row when a check fails. Unset shows as "-" and empty as nothing, so the second row
    // reads " x11 -".
    const std::string shown = c.environment.waylandDisplay.value_or("-") + " " +
                              c.environment.sessionType.value_or("-") + " " + c.environment.swaySocket.value_or("-");
    // EXPECT rather than ASSERT, so one failing row does not hide the rows after it.
    EXPECT_EQ(session.kind, c.kind) << shown;
    EXPECT_EQ(session.swaySocket, c.swaySocket) << shown;
  }
}

}  // namespace
}  // namespace probe_session
