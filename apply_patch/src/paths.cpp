#include "paths.hpp"

#include <charconv>
#include <vector>

namespace apply_patch::paths {
namespace {

struct Components {
  bool absolute = false;
  std::vector<std::string_view> parts;  // "." only as the first part of a relative path
};

Components components(std::string_view path) {
  Components c;
  c.absolute = !path.empty() && path.front() == '/';
  std::size_t i = 0;
  bool first = true;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view part = path.substr(i, j - i);
    if (!part.empty() && (part != "." || (first && !c.absolute && i == 0))) c.parts.push_back(part);
    first = false;
    i = j + 1;
  }
  return c;
}

std::string join(const Components& c, std::size_t count) {
  std::string out = c.absolute ? "/" : "";
  for (std::size_t k = 0; k < count; ++k) {
    if (k > 0) out += '/';
    out += c.parts[k];
  }
  return out;
}

}  // namespace

std::optional<std::string> parent(std::string_view path) {
  const Components c = components(path);
  if (c.parts.empty()) return std::nullopt;
  return join(c, c.parts.size() - 1);
}

std::optional<std::string> file_name(std::string_view path) {
  const Components c = components(path);
  if (c.parts.empty() || c.parts.back() == "." || c.parts.back() == "..") return std::nullopt;
  return std::string(c.parts.back());
}

std::string path_key(std::string_view path) {
  const Components c = components(path);
  return join(c, c.parts.size());
}

std::string join_name(const std::string& directory, std::string_view name) {
  if (directory.empty()) return std::string(name);
  std::string out = directory;
  if (out.back() != '/') out += '/';
  out += name;
  return out;
}

std::string temporary_name(std::string_view file_name, long pid, unsigned attempt) {
  char digits[24];
  std::string name = ".";
  name += file_name;
  name += ".brenvik-apply-patch-";
  name.append(digits, std::to_chars(digits, digits + sizeof digits, pid).ptr);
  name += '-';
  name.append(digits, std::to_chars(digits, digits + sizeof digits, attempt).ptr);
  name += ".tmp";
  return name;
}

}  // namespace apply_patch::paths
