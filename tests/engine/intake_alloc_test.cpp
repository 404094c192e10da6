// The intake thread allocates nothing per chunk beyond the chunk's own
// sample vector. This binary counts the heap allocations made on the thread
// named "tonvik-intake" (alloc_count.hpp).
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstring>

#include "alloc_count.hpp"
#include "stream_test_util.hpp"

namespace {
std::atomic<uint64_t> g_intake_allocations{0};

void count_if_intake() {
    char name[16] = {};
    if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return;
    if (std::strcmp(name, "tonvik-intake") == 0) g_intake_allocations.fetch_add(1);
}

const bool g_observing = (tonvik::test::set_allocation_observer(&count_if_intake), true);

}  // namespace

namespace tonvik::test {
namespace {

// The intake thread's allocations while it delivers 30 chunks of each of
// the three outputs, after a warm-up.
uint64_t allocations_for_30_chunks(bool denoise) {
    StreamConfig config;
    config.secondary = OutputFormat{16000, 1};
    Harness h = open_harness(config);
    EXPECT_TRUE(h.stream->enable_capture_tap().ok());
    h.stream->set_denoise(denoise);
    EXPECT_TRUE(h.stream->start().ok());
    for (int i = 0; i < 10; ++i) h.push_chunks(1);  // warm-up: buffers reach their working size
    EXPECT_EQ(poll_capture_chunks(*h.stream, 10).size(), 10u);
    EXPECT_EQ(poll_secondary_chunks(*h.stream, 9).size(), 9u);
    EXPECT_EQ(poll_chunks(*h.stream, 10).size(), 10u);

    const uint64_t before = g_intake_allocations.load();
    constexpr uint64_t kChunks = 30;
    for (uint64_t i = 0; i < kChunks; ++i) h.push_chunks(1);
    EXPECT_EQ(poll_chunks(*h.stream, kChunks).size(), kChunks);
    EXPECT_EQ(poll_secondary_chunks(*h.stream, kChunks).size(), kChunks);
    EXPECT_EQ(poll_capture_chunks(*h.stream, kChunks).size(), kChunks);
    return g_intake_allocations.load() - before;
}

TEST(IntakeAllocation, OneAllocationPerDeliveredChunkOnEveryOutput) {
    EXPECT_EQ(allocations_for_30_chunks(false), 3 * 30u) << "one sample vector per chunk of each of the three outputs";
}

TEST(IntakeAllocation, DenoisingTheOutputsAllocatesNothingMore) {
    EXPECT_EQ(allocations_for_30_chunks(true), 3 * 30u);
}

TEST(IntakeAllocation, AnIdleIntakeDoesNotAllocate) {
    Harness h = started_harness();
    h.push_chunks(2);
    ASSERT_EQ(poll_chunks(*h.stream, 2).size(), 2u);
    const uint64_t before = g_intake_allocations.load();
    std::this_thread::sleep_for(50ms);  // about 25 empty iterations
    EXPECT_EQ(g_intake_allocations.load(), before);
}

}  // namespace
}  // namespace tonvik::test
