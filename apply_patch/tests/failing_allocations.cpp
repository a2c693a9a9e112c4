#include "failing_allocations.hpp"

#include <cstdlib>
#include <new>

namespace {

bool armed = false;
std::size_t count = 0;
std::size_t fail_at = 0;

}  // namespace

namespace apply_patch::testing {

void arm_allocations(std::size_t n) {
  count = 0;
  fail_at = n;
  armed = true;
}

std::size_t disarm_allocations() {
  armed = false;
  return count;
}

}  // namespace apply_patch::testing

void* operator new(std::size_t size) {
  if (armed && ++count == fail_at) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
// The forms that return null instead of throwing go the same way, so that
// every allocation of the program is paired with the delete above.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return ::operator new(size, tag); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
