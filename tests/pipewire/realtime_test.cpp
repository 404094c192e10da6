// The PipeWire process callbacks of system, per-process and microphone
// capture never allocate or lock: a counting allocator and an interposed
// pthread_mutex_lock measure every callback on the data thread while
// captures run against a private PipeWire, beside busy loops that make the
// graph skip cycles, so that reporting the missed ones is measured too.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "audio_helpers.hpp"
#include "pipewire_session.hpp"
#include "platform/pipewire/capture_stream.hpp"
#include "platform/pipewire/install.hpp"
#include "platform/sim/realtime_probe.hpp"
#include "timeline_check.hpp"

namespace {

// Per-thread counts come from the shared test allocator and lock counter.
thread_local uint64_t t_at_entry = 0;
thread_local uint64_t t_locks_at_entry = 0;
std::atomic<uint64_t> g_callbacks{0};
std::atomic<uint64_t> g_callback_allocations{0};
std::atomic<uint64_t> g_callback_locks{0};

// Counts allocations and locks between the start and the end of each callback.
void probe(bool entering) {
    if (entering) {
        t_at_entry = tonvik::sim::thread_allocations();
        t_locks_at_entry = tonvik::sim::thread_locks();
        return;
    }
    g_callback_allocations.fetch_add(tonvik::sim::thread_allocations() - t_at_entry, std::memory_order_relaxed);
    g_callback_locks.fetch_add(tonvik::sim::thread_locks() - t_locks_at_entry, std::memory_order_relaxed);
    g_callbacks.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

namespace tonvik::pipewire::test {
namespace {

using namespace std::chrono_literals;

class RealtimeTest : public PipeWireTest {
protected:
    void SetUp() override {
        PipeWireTest::SetUp();
        g_callbacks = 0;
        g_callback_allocations = 0;
        g_callback_locks = 0;
        set_process_probe(&probe);
    }
    void TearDown() override { set_process_probe(nullptr); }
};

TEST_F(RealtimeTest, CaptureCallbacksNeverAllocateOrLockEvenWhenCyclesAreMissed) {
    Player first(tone_file(440, 0.3, 6));
    Player second(tone_file(1000, 0.3, 6));
    ASSERT_TRUE(wait_until_playing(first.pid(), 10s));
    ASSERT_TRUE(wait_until_playing(second.pid(), 10s));
    const uint32_t pid = uint32_t(first.pid());
    // The device's output as one stream, mixed lanes with exclusions, one
    // process's lane, and the microphone's input stream.
    std::vector<BackendResult> backends;
    backends.push_back(make_system_backend(false, {}, std::nullopt));
    backends.push_back(make_system_backend(false, std::vector<uint32_t>{pid}, std::nullopt));
    backends.push_back(make_process_backend(pid, ProcessMode::Include));
    backends.push_back(make_mic_backend(std::nullopt));
    std::vector<std::unique_ptr<Capture>> captures;
    for (auto& b : backends) {
        ASSERT_TRUE(b.ok()) << b.error().to_string();
        captures.push_back(std::make_unique<Capture>(std::move(b).value()));
        auto started = captures.back()->start();
        ASSERT_TRUE(started.ok()) << captures.size() << ": " << started.error().to_string();
    }
    for (auto& c : captures) c->collect(250ms);
    // Busy loops until some capture reports missed cycles (the callbacks
    // that report them are measured like all others).
    uint64_t gaps = 0;
    {
        CpuHog hog(6 * std::max(1u, std::thread::hardware_concurrency()));
        yield_other_threads();
        ASSERT_TRUE(eventually([&] {
            for (auto& c : captures) {
                for (const AudioLoss& loss : c->take_losses()) gaps += loss.reason == LossReason::CaptureGap;
            }
            return gaps > 0;
        }, 30s)) << "the CPU hog made the graph skip no capture cycle";
    }
    for (auto& c : captures) {
        ASSERT_TRUE(c->stop().ok());
        EXPECT_GT(c->frames(), 0u);
    }
    EXPECT_GT(g_callbacks.load(), 40u);
    EXPECT_EQ(g_callback_allocations.load(), 0u);
    if (tonvik::sim::lock_counter_installed()) {
        EXPECT_EQ(g_callback_locks.load(), 0u);
    }
}

}  // namespace
}  // namespace tonvik::pipewire::test
