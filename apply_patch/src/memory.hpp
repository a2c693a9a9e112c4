// Large buffers: a request or a file of many megabytes is touched page by
// page, and with small pages every first touch is a fault and every later
// pass a stream of address-translation misses. Asking for large pages before
// the first touch makes both rare.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace apply_patch::memory {

// Asks the system to back [data, data + bytes) with large pages where it can.
// Only buffers of a few megabytes or more are worth it; smaller ones, and
// systems without the advice, are left as they are. Call before the memory
// is first written.
void prefer_large_pages(void* data, std::size_t bytes);

// Sets the size of s to n without zeroing new bytes: the caller overwrites
// them. New memory of a large string is advised as above.
void resize_uninitialised(std::string& s, std::size_t n);

// Reserves room for n elements of v, advising the new memory as above.
template <typename T>
void reserve(std::vector<T>& v, std::size_t n) {
  if (n <= v.capacity()) return;
  if (v.empty()) {
    v.reserve(n);
    prefer_large_pages(v.data(), v.capacity() * sizeof(T));
  } else {
    v.reserve(n);
  }
}

// Reserves room for exactly n bytes in s, which must be empty, advising as
// above; a buffer that has the room already is kept.
void reserve(std::string& s, std::size_t n);

}  // namespace apply_patch::memory
