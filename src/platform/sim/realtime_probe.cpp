#include "platform/sim/realtime_probe.hpp"

#include <atomic>

namespace tonvik::sim {

namespace {
std::atomic<AllocationCounter> g_counter{nullptr};
std::atomic<LockCounter> g_locks{nullptr};
}  // namespace

void set_lock_counter(LockCounter counter) { g_locks.store(counter, std::memory_order_release); }

uint64_t thread_locks() {
    LockCounter c = g_locks.load(std::memory_order_acquire);
    return c ? c() : 0;
}

bool lock_counter_installed() { return g_locks.load(std::memory_order_acquire) != nullptr; }

void set_allocation_counter(AllocationCounter counter) { g_counter.store(counter, std::memory_order_release); }

uint64_t thread_allocations() {
    AllocationCounter c = g_counter.load(std::memory_order_acquire);
    return c ? c() : 0;
}

}  // namespace tonvik::sim
