#include "paths.hpp"

#include <unistd.h>
#ifdef HAVE_GETRANDOM
#include <sys/random.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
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

std::string temporary_name(std::string_view file_name, std::string_view token) {
  constexpr std::string_view kMarker = ".brenvik-apply-patch-";
  constexpr std::string_view kSuffix = ".tmp";
  const std::size_t room = kNameMax - 1 - kMarker.size() - token.size() - kSuffix.size();
  std::size_t keep = std::min(file_name.size(), room);
  // Never cut a character in two: back up over continuation bytes.
  if (keep < file_name.size()) {
    while (keep > 0 && (static_cast<unsigned char>(file_name[keep]) & 0xC0) == 0x80) --keep;
  }
  std::string name = ".";
  name += file_name.substr(0, keep);
  name += kMarker;
  name += token;
  name += kSuffix;
  return name;
}

std::string random_token() {
  constexpr std::string_view kAlphabet = "0123456789abcdefghijklmnopqrstuvwxyz";
  unsigned char bytes[12];
#ifdef HAVE_ARC4RANDOM_BUF
  arc4random_buf(bytes, sizeof bytes);
#else
  std::size_t got = 0;
  while (got < sizeof bytes) {
#ifdef HAVE_GETRANDOM
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
#else
    const ssize_t n = -1;
    errno = ENOSYS;
#endif
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      // No entropy source at all: a clock and a counter still keep names
      // apart within and between runs; exclusive creation does the rest.
      static unsigned long counter = 0;
      std::uint64_t mix = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                          (std::uint64_t{++counter} << 48) ^ static_cast<std::uint64_t>(::getpid());
      for (std::size_t k = got; k < sizeof bytes; ++k, mix = mix * 6364136223846793005ULL + 1442695040888963407ULL) {
        bytes[k] = static_cast<unsigned char>(mix >> 56);
      }
      got = sizeof bytes;
    }
  }
#endif
  std::string token;
  for (const unsigned char b : bytes) token += kAlphabet[b % kAlphabet.size()];
  return token;
}

}  // namespace apply_patch::paths
