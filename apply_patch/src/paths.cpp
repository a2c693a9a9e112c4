/*
 * Splits path spellings into components, rebuilds parents, keys and joined names from them, and
 * makes names for temporary files. The path functions that take a spelling apart do so with
 * components() and write it back with join(), so they agree on which parts count. A temporary name
 * gets its token from the caller; random_token() draws one from a seed read once per run and a
 * counter kept beside it.
 */
#include "paths.hpp"

#include <unistd.h>
#ifdef HAVE_GETRANDOM
#include <sys/random.h>
#endif

#include <algorithm>
#include <array>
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
    // Empty parts come from leading, repeated or trailing separators. A "." counts only at offset
    // 0 of a relative path: "./a//b/" gives ".", "a", "b", while "/./a" gives just "a".
    if (!part.empty() && (part != "." || (first && !c.absolute && i == 0))) c.parts.push_back(part);
    first = false;
    i = j + 1;
  }
  return c;
}

std::string join(const Components& c, std::size_t count) {
  // With count 0 an absolute path still gives "/" and a relative one the empty string, so the
  // parent of "/a" is "/" and that of "a" is empty.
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
  // With a 12-byte token this is 255 - 1 - 21 - 12 - 4 = 217. The token must be short enough for
  // the unsigned difference not to wrap. If a three-byte character starts at byte 216, the cut
  // moves back from 217 to 216.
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

namespace {

// 16 bytes from the system's random source (a clock and the process id
// where there is none).
std::array<std::uint64_t, 2> random_seed() {
  std::array<std::uint64_t, 2> seed{};
  auto* bytes = reinterpret_cast<unsigned char*>(seed.data());
#ifdef HAVE_ARC4RANDOM_BUF
  arc4random_buf(bytes, sizeof seed);
  return seed;
#else
  std::size_t got = 0;
  while (got < sizeof seed) {
#ifdef HAVE_GETRANDOM
    const ssize_t n = ::getrandom(bytes + got, sizeof seed - got, 0);
#else
    const ssize_t n = -1;
    errno = ENOSYS;
#endif
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      // The clocks are mixed into the bytes already read, not written over them, so a partial read
      // still counts.
      seed[0] ^= static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
      seed[1] ^= static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) ^
                 (static_cast<std::uint64_t>(::getpid()) << 32);
      return seed;
    }
  }
  return seed;
#endif
}

// Every step can be undone (both multipliers are odd), so different inputs give different results.
std::uint64_t mix(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

}  // namespace

std::string random_token() {
  // One read of the random source per run; the tokens are drawn from it,
  // so that a run replacing a thousand files makes no thousand system calls.
  static const std::array<std::uint64_t, 2> seed = random_seed();
  static std::uint64_t counter = 0;
  ++counter;
  std::uint64_t a = mix(seed[0] + counter * 0x9E3779B97F4A7C15ULL);
  std::uint64_t b = mix(seed[1] ^ a);
  constexpr std::string_view kAlphabet = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string token;
  // Six base-36 digits come from each word, lowest first: a word of 37 would give "1", "1" and
  // then four zeros.
  for (int k = 0; k < 12; ++k) {
    std::uint64_t& word = k < 6 ? a : b;
    token += kAlphabet[word % kAlphabet.size()];
    word /= kAlphabet.size();
  }
  return token;
}

}  // namespace apply_patch::paths
