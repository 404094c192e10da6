// The audio callback path must not allocate: this binary replaces the global
// allocator with one that counts calls per thread, and runs the callback-side
// operations on a thread of their own.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "core/backend.hpp"
#include "core/raw_ring.hpp"

namespace {
thread_local uint64_t t_allocations = 0;
}

void* operator new(std::size_t size) {
    ++t_allocations;
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace tonvik {
namespace {

TEST(RealtimePath, RawSinkPushAndLossRecordingNeverAllocate) {
    auto [producer, consumer] = raw_ring(kRawRingSamples);
    RawSink sink(std::move(producer), 48000, 2);
    std::vector<float> block(960, 0.25f);
    uint64_t allocations = ~uint64_t{0};
    std::thread callback([&] {
        const uint64_t before = t_allocations;
        for (int i = 0; i < 200; ++i) {  // overflows the ring many times over
            sink.push(block);
            sink.record_callback_rejected(i % 3 == 0 ? 0 : 960);
            sink.record_corrupt_buffer(5);
            sink.record_malformed_buffer(7);
        }
        sink.push({});
        allocations = t_allocations - before;
    });
    callback.join();
    EXPECT_EQ(allocations, 0u);
    EXPECT_GT(consumer.overflow_count(), 0u);
}

}  // namespace
}  // namespace tonvik
