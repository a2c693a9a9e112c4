// What kind of desktop session a probe runs in, read from the variables a
// session hands to its applications. Both probes use it to pick the source
// they ask: the X server, sway's IPC socket, or a Wayland compositor that
// answers only through its protocols and the desktop portal.
#pragma once

#include <optional>
#include <string>

namespace probe_session {

// The variables that tell sessions apart; nullopt where unset.
struct SessionEnvironment {
  std::optional<std::string> waylandDisplay;   // WAYLAND_DISPLAY
  std::optional<std::string> sessionType;      // XDG_SESSION_TYPE
  std::optional<std::string> swaySocket;       // SWAYSOCK
};

SessionEnvironment readSessionEnvironment();

enum class SessionKind {
  x11,      // no Wayland compositor: the X server shows every window
  sway,     // a Wayland session with sway's IPC socket
  wayland,  // another Wayland compositor (GNOME, Plasma, weston, ...)
};

struct Session {
  SessionKind kind = SessionKind::x11;
  std::string swaySocket;  // set for SessionKind::sway
};

// A session is Wayland when WAYLAND_DISPLAY is set and not empty, or when
// XDG_SESSION_TYPE is "wayland"; it is sway's when SWAYSOCK also names a
// socket path. Whether that socket answers is for the sway backend to find.
Session detectSession(const SessionEnvironment& environment);

}  // namespace probe_session
