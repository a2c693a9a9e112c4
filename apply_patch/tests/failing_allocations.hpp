// A test-only allocation limit: the test program replaces the global
// operator new so that, while armed, the n-th allocation throws
// std::bad_alloc, as it does when memory runs out.
#pragma once

#include <cstddef>

namespace apply_patch::testing {

// Counts allocations from now on; with fail_at > 0, the fail_at-th one
// fails. Disarmed again by disarm_allocations(), which gives the count.
void arm_allocations(std::size_t fail_at);
std::size_t disarm_allocations();

}  // namespace apply_patch::testing
