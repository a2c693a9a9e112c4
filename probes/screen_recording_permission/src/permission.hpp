// The platform-free half of brenvik-screen-recording-permission: the command
// line, the output line, and the reading of the desktop portal's answers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace permission {

// The only accepted command line: exactly one argument, byte for byte "--request".
bool isRequestCommandLine(int argc, const char* const* argv);

// {"screenRecording":true} or {"screenRecording":false}, with its line feed.
std::string_view resultLine(bool granted);

// What the portal's permission store holds for screenshots.
enum class StoredPermission { granted, denied, undecided };

// Reads the store's entry for one application: "yes" grants, "no" denies;
// no entry, an empty one, "ask" or anything else leaves it undecided.
StoredPermission storedPermission(const std::optional<std::vector<std::string>>& entry);

// The object path of a portal request made by the connection with the
// given unique bus name (":1.42") and handle token: the portal publishes
// /org/freedesktop/portal/desktop/request/1_42/TOKEN.
std::string requestPath(std::string_view uniqueName, std::string_view token);

}  // namespace permission
