// Screen-capture access on a Wayland session, through xdg-desktop-portal on
// the session bus: the permission store's screenshot entry when it is set,
// else one non-interactive Screenshot request, which makes the portal ask
// the user once and store the answer.
#pragma once

namespace permission {

// True when the portal grants screenshots to this (unsandboxed) process.
// No session bus, D-Bus errors and timeouts give false; the wait for the
// user's answer is bounded. Never prints anything.
bool requestPortalScreenshotAccess();

}  // namespace permission
