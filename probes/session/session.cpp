/*
 * Reads three environment variables into a snapshot and then classifies that snapshot without
 * touching the environment again, so the result depends on the argument alone.
 */
#include "session.hpp"

#include <cstdlib>

namespace probe_session {
namespace {

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) {
    return std::nullopt;
  }
  return std::string(value);
}

bool nonEmpty(const std::optional<std::string>& value) { return value && !value->empty(); }

}  // namespace

SessionEnvironment readSessionEnvironment() {
  // The order must follow the fields of SessionEnvironment: all share one type, so a swap would
  // still compile.
  return {variable("WAYLAND_DISPLAY"), variable("XDG_SESSION_TYPE"), variable("SWAYSOCK")};
}

Session detectSession(const SessionEnvironment& environment) {
  const bool wayland = nonEmpty(environment.waylandDisplay) || environment.sessionType == "wayland";
  if (!wayland) {
    return {};
  }
  if (nonEmpty(environment.swaySocket)) {
    return {SessionKind::sway, *environment.swaySocket};
  }
  return {SessionKind::wayland, {}};
}

}  // namespace probe_session
