// The platform-free half of brenvik-window-presence: the command-line number
// rules and the walk over the window list that decides "visible" or "away".
//
// The platform half (window_server.hpp) turns the window server's answer into
// plain WindowEntry values; everything here works on those alone, so the whole
// decision is tested with tables of entries.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace presence {

// Window bounds in screen coordinates.
struct WindowBounds {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

// True when the rectangle has no area (a zero width or height).
bool isEmpty(const WindowBounds& bounds);

// True when the bounds share at least one pixel with one of the screen areas
// (the monitors, or the whole screen when there is no monitor list). Edges
// that only touch do not meet, and an empty rectangle meets nothing: a
// window parked beyond the screen's edge is still mapped, yet nobody sees it.
bool meetsScreen(const WindowBounds& bounds, std::span<const WindowBounds> screenAreas);

// One on-screen window as the window server reports it. A value the server
// does not report reads as 0, so a missing layer counts as ordinary, a missing
// alpha as transparent, and missing bounds as unreadable.
struct WindowEntry {
  std::int32_t ownerProcessId = 0;
  std::uint32_t windowNumber = 0;
  std::int32_t layer = 0;  // 0: an ordinary application window
  double alpha = 0;
  std::optional<WindowBounds> bounds;  // nullopt: the bounds could not be read
};

enum class Verdict { visible, away };

// The word printed for a verdict: "visible" or "away".
std::string_view verdictWord(Verdict verdict);

// Parses a command-line argument the way strtoul does in base 10 (leading
// white space and one sign allowed; "-1" wraps to a huge value) and accepts
// only 1 .. 2^31-1 for a process id and 1 .. 2^32-1 for a window number.
// Returns nullopt for an empty argument, characters left after the number,
// an out-of-range conversion, 0, or a value above the limit.
std::optional<std::int32_t> parseProcessId(const char* argument);
std::optional<std::uint32_t> parseWindowNumber(const char* argument);

// Walks every entry, front to back, without stopping early:
// - found: an entry has the requested owner and window number;
// - covered: the frontmost process is another process than the requested one
//   and owns an entry at layer 0 with alpha > 0 (NaN is not) and readable,
//   non-empty bounds.
// The verdict is visible when found and not covered, else away. Where the
// frontmost application shows its window does not matter.
Verdict presenceVerdict(std::int32_t requestedProcessId, std::uint32_t requestedWindow,
                        std::int32_t frontmostProcessId, std::span<const WindowEntry> windows);

}  // namespace presence
