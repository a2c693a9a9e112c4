// Part of the Linux program: runs the text engine's OpenMP regions in the
// calling thread, without a team.
//
// Debian's Tesseract opens an OpenMP region for every time step of its LSTM
// layers, and the backend limits OpenMP to one thread. libgomp still builds
// a team of one for each region and ends it at a barrier whose release is a
// futex wake: a system call per region, some 700,000 of them for a screen
// full of text. The region entry points the engine uses are defined here
// and exported from the program, so the dynamic linker binds the engine's
// calls to them ahead of libgomp's. Each runs the region's body once in the
// calling thread, as a team of one would: a static loop in the body asks
// omp_get_num_threads() (1 outside a region) and omp_get_thread_num() (0)
// for its share and gets all of it; a sections body asks for its sections
// one by one and is handed each in turn.
#include <dlfcn.h>

#include <utility>

namespace {

// The sections construct of the innermost region running here.
struct Sections {
  unsigned next;
  unsigned count;
};
thread_local Sections* running = nullptr;

template <typename Function>
Function* libgompEntry(const char* name) {
  return reinterpret_cast<Function*>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

[[gnu::visibility("default")]] void GOMP_parallel(void (*body)(void*), void* data, unsigned /*threads*/,
                                                  unsigned /*flags*/) {
  Sections* const outer = std::exchange(running, nullptr);
  body(data);
  running = outer;
}

[[gnu::visibility("default")]] void GOMP_parallel_sections(void (*body)(void*), void* data, unsigned /*threads*/,
                                                           unsigned count, unsigned /*flags*/) {
  Sections sections{1, count};
  Sections* const outer = std::exchange(running, &sections);
  body(data);
  running = outer;
}

// Section numbers count from 1; 0 means none is left.
[[gnu::visibility("default")]] unsigned GOMP_sections_next() {
  if (running == nullptr) {
    // A sections construct outside the regions above is libgomp's own.
    static auto* const next = libgompEntry<unsigned()>("GOMP_sections_next");
    return next();
  }
  return running->next <= running->count ? running->next++ : 0;
}

[[gnu::visibility("default")]] void GOMP_sections_end_nowait() {
  if (running == nullptr) {
    static auto* const end = libgompEntry<void()>("GOMP_sections_end_nowait");
    end();
  }
}

}  // extern "C"
