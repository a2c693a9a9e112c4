// Screen capture on wlroots compositors (sway and others): there is no
// permission to ask for. Every client that sees the
// zwlr_screencopy_manager_v1 global may copy every output, without a
// prompt (grim does exactly that), so the global's presence in the registry
// is the answer. Reading the registry costs one round trip and captures
// nothing.
#pragma once

#include <optional>

namespace permission {

// True when the compositor named by WAYLAND_DISPLAY (or wayland-0 in
// XDG_RUNTIME_DIR) offers the screencopy global, false when it answers
// without it; nullopt when no compositor answers within the time limit.
// Never prints anything.
std::optional<bool> compositorOffersScreencopy();

}  // namespace permission
