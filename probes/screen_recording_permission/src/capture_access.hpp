// What brenvik-screen-recording-permission asks of the platform: may this
// process capture the screen? One implementation per platform, chosen by
// CMake (capture_access_linux.cpp, with the compositor's registry of
// capture_access_wayland.hpp and the desktop portal of
// capture_access_portal.hpp for Wayland sessions).
#pragma once

namespace permission {

// Asks for screen-capture access, prompting the user where the platform
// does that, and returns whether it is granted. Never prints anything.
bool requestScreenCaptureAccess();

}  // namespace permission
