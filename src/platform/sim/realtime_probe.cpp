#include "platform/sim/realtime_probe.hpp"

#include <atomic>

namespace tonvik::sim {

namespace {
std::atomic<AllocationCounter> g_counter{nullptr};
}

void set_allocation_counter(AllocationCounter counter) { g_counter.store(counter, std::memory_order_release); }

uint64_t thread_allocations() {
    AllocationCounter c = g_counter.load(std::memory_order_acquire);
    return c ? c() : 0;
}

}  // namespace tonvik::sim
