// Hooks through which a test binary lets the simulation count heap
// allocations and mutex locks made inside IO blocks and input-data
// callbacks. The test counts them per thread (a replaced allocator, an
// interposed pthread_mutex_lock) and installs functions returning the
// calling thread's counts.
#pragma once

#include <cstdint>

namespace tonvik::sim {

using AllocationCounter = uint64_t (*)();

void set_allocation_counter(AllocationCounter counter);
// The calling thread's allocations so far, or 0 when no counter is installed.
uint64_t thread_allocations();

using LockCounter = uint64_t (*)();
void set_lock_counter(LockCounter counter);
// The calling thread's mutex locks so far, or 0 when no counter is installed.
uint64_t thread_locks();
bool lock_counter_installed();

}  // namespace tonvik::sim
