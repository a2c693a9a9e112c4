/*
 * Pure string work without I/O or state: it checks the command line, picks the output line, turns
 * a stored portal entry into a decision and builds the path of a portal request.
 */
#include "permission.hpp"

#include <cstring>

namespace permission {

bool isRequestCommandLine(int argc, const char* const* argv) {
  return argc == 2 && argv[1] != nullptr && std::strcmp(argv[1], "--request") == 0;
}

std::string_view resultLine(bool granted) {
  // Both literals have static storage, so the returned view stays valid for the whole run.
  return granted ? "{\"screenRecording\":true}\n" : "{\"screenRecording\":false}\n";
}

StoredPermission storedPermission(const std::optional<std::vector<std::string>>& entry) {
  if (!entry || entry->empty()) {
    return StoredPermission::undecided;
  }
  // Only the first string counts, so {"yes", "no"} grants.
  if ((*entry)[0] == "yes") {
    return StoredPermission::granted;
  }
  if ((*entry)[0] == "no") {
    return StoredPermission::denied;
  }
  return StoredPermission::undecided;
}

std::string requestPath(std::string_view uniqueName, std::string_view token) {
  std::string sender(uniqueName.starts_with(':') ? uniqueName.substr(1) : uniqueName);
  for (char& c : sender) {
    if (c == '.') {
      c = '_';
    }
  }
  std::string path = "/org/freedesktop/portal/desktop/request/";
  path += sender;
  path += '/';
  path += token;
  return path;
}

}  // namespace permission
