// A hook through which a test binary lets the simulation count heap
// allocations made inside IO blocks and input-data callbacks. The test
// replaces the global allocator with one that counts per thread and installs
// a function returning the calling thread's count.
#pragma once

#include <cstdint>

namespace tonvik::sim {

using AllocationCounter = uint64_t (*)();

void set_allocation_counter(AllocationCounter counter);
// The calling thread's allocations so far, or 0 when no counter is installed.
uint64_t thread_allocations();

}  // namespace tonvik::sim
