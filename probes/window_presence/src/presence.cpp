/*
 * Checks the two command-line numbers and decides, from a list of window entries, whether the
 * requested window counts as visible. Both parsers share one routine and differ in the limit they
 * pass, which is what lets their narrowing casts keep the value intact. The verdict comes from a
 * single pass that gathers two flags and combines them after the loop. Nothing is kept between
 * calls.
 */
#include "presence.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace presence {
namespace {

constexpr unsigned long kMaxProcessId = 0x7FFFFFFFUL;     // 2^31 - 1
constexpr unsigned long kMaxWindowNumber = 0xFFFFFFFFUL;  // 2^32 - 1

// strtoul in base 10 with the checks both arguments share. On LP64 an
// unsigned long holds 64 bits, so "-1" becomes 2^64 - 1 and falls to the
// limit check; a number beyond 2^64 - 1 sets ERANGE.
std::optional<unsigned long> parseDecimal(const char* argument, unsigned long limit) {
  if (argument == nullptr || *argument == '\0') {
    return std::nullopt;
  }
  char* end = nullptr;
  // strtoul sets errno on overflow but does not clear it on success, so a leftover ERANGE would
  // reject a good number.
  errno = 0;
  const unsigned long value = std::strtoul(argument, &end, 10);
  // For "abc" end stays at the argument's start; for "12x" it stops at the x.
  if (errno == ERANGE || end == argument || *end != '\0' || value == 0 || value > limit) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

bool isEmpty(const WindowBounds& bounds) { return bounds.width == 0 || bounds.height == 0; }

namespace {
// Stricter than isEmpty: a negative or NaN size is not empty there, yet has no area here.
bool hasArea(const WindowBounds& bounds) { return bounds.width > 0 && bounds.height > 0; }
}  // namespace

bool meetsScreen(const WindowBounds& bounds, std::span<const WindowBounds> screenAreas) {
  return hasArea(bounds) &&
         std::any_of(screenAreas.begin(), screenAreas.end(), [&](const WindowBounds& area) {
           // Strict comparisons on both axes: against an area spanning x 0 to 1920, a window at x
           // 1919 overlaps and one at 1920 does not.
           return hasArea(area) && bounds.x < area.x + area.width && area.x < bounds.x + bounds.width &&
                  bounds.y < area.y + area.height && area.y < bounds.y + bounds.height;
         });
}

std::string_view verdictWord(Verdict verdict) {
  switch (verdict) {
    case Verdict::visible:
      return "visible";
    case Verdict::away:
      return "away";
  }
  // Reached only by a value that is neither enumerator.
  return "away";
}

std::optional<std::int32_t> parseProcessId(const char* argument) {
  const auto value = parseDecimal(argument, kMaxProcessId);
  if (!value) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(*value);
}

std::optional<std::uint32_t> parseWindowNumber(const char* argument) {
  const auto value = parseDecimal(argument, kMaxWindowNumber);
  if (!value) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(*value);
}

Verdict presenceVerdict(std::int32_t requestedProcessId, std::uint32_t requestedWindow,
                        std::int32_t frontmostProcessId, std::span<const WindowEntry> windows) {
  bool found = false;
  bool covered = false;
  const bool anotherIsFrontmost = frontmostProcessId != requestedProcessId;
  for (const WindowEntry& entry : windows) {
    if (entry.ownerProcessId == requestedProcessId && entry.windowNumber == requestedWindow) {
      found = true;
    }
    // Checked in the order layer, alpha, bounds; `alpha > 0` is false for NaN.
    if (anotherIsFrontmost && entry.ownerProcessId == frontmostProcessId && entry.layer == 0 &&
        entry.alpha > 0 && entry.bounds && !isEmpty(*entry.bounds)) {
      covered = true;
    }
  }
  // Say process 100, window 7 is requested and 200 is frontmost. An opaque 800 by 600 entry of 200
  // at layer 0 gives away; at layer 3 it covers nothing, so a listed window 7 is visible.
  return found && !covered ? Verdict::visible : Verdict::away;
}

}  // namespace presence
