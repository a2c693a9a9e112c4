#include "memory.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace apply_patch::memory {
namespace {

constexpr std::size_t kLarge = std::size_t{4} << 20;

}  // namespace

void prefer_large_pages(void* data, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
  if (bytes < kLarge) return;
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(page - 1);
  // Advice only: where it is refused, the pages are small and all else holds.
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

void resize_uninitialised(std::string& s, std::size_t n) {
  const std::size_t kept = std::min(s.size(), n);
  s.resize_and_overwrite(n, [kept](char* data, std::size_t size) {
    prefer_large_pages(data + kept, size - kept);
    return size;
  });
}

void reserve(std::string& s, std::size_t n) {
  if (n <= s.capacity()) return;
  // Growing a buffer in place may double it; what is not written of a
  // buffer with large pages can still count as resident. Take exactly n.
  std::string().swap(s);
  s.reserve(n);
  prefer_large_pages(s.data(), s.capacity());
}

}  // namespace apply_patch::memory
