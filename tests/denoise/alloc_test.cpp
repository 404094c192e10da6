// Steady-state processing must not allocate. This binary replaces the
// global operator new to count allocations around process().
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "denoise/denoiser.hpp"

namespace {
std::atomic<long> g_allocations{0};
}

void* operator new(std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace tonvik {
namespace {

TEST(DenoiserAllocation, ProcessDoesNotAllocate) {
    for (std::uint16_t channels : {1, 2}) {
        auto d = Denoiser::create(channels);
        ASSERT_TRUE(d.ok());
        // Calls of every size, from empty to many frames, and a failing one.
        std::vector<float> big(channels * 48000, 0.1f);
        std::vector<float> odd(channels * 77, -0.2f);
        std::vector<float> bad(3, 0.0f);
        const long before = g_allocations.load();
        for (int round = 0; round < 20; ++round) {
            ASSERT_TRUE(d->process(big).ok());
            ASSERT_TRUE(d->process(odd).ok());
            ASSERT_TRUE(d->process(std::span<float>()).ok());
            if (channels == 2) {
                ASSERT_FALSE(d->process(bad).ok());
            }
        }
        EXPECT_EQ(g_allocations.load() - before, 0);
    }
}

}  // namespace
}  // namespace tonvik
