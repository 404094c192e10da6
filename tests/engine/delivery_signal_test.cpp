// Waiting for chunks: the delivery signal wakes a reader once the intake
// thread has put a chunk into the ring and when the stream ends or fails;
// it never loses a wake-up and stays quiet while nothing is delivered.
#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <functional>
#include <future>
#include <string>

#include "engine/delivery_signal.hpp"
#include "engine/intake.hpp"
#include "stream_test_util.hpp"

namespace tonvik::test {
namespace {

TEST(DeliverySignal, WaitsOnlyWhileTheSequenceIsTheOneSeen) {
    DeliverySignal signal;
    EXPECT_FALSE(signal.wait_past(signal.sequence(), 5ms)) << "nothing raised: the wait times out";
    signal.raise();
    EXPECT_EQ(signal.sequence(), 1u);
    EXPECT_TRUE(signal.wait_past(0, 0ns)) << "a sequence already passed does not wait";
    EXPECT_TRUE(signal.wait_past(0, std::chrono::nanoseconds::max())) << "an endless limit does not overflow";
}

TEST(DeliverySignal, NoWakeUpIsLostBetweenARaiserAndASleepingWaiter) {
    // Ping-pong: each side raises its signal, then waits past the other's,
    // so every raise races a waiter going to sleep. A lost wake-up leaves a
    // side waiting out the generous limit.
    DeliverySignal ping, pong;
    constexpr uint64_t kRounds = 5000;
    std::atomic<uint64_t> missed{0};
    std::thread other([&] {
        for (uint64_t i = 0; i < kRounds; ++i) {
            if (!ping.wait_past(i, 20s)) {
                missed++;
                return;
            }
            pong.raise();
        }
    });
    for (uint64_t i = 0; i < kRounds; ++i) {
        ping.raise();
        if (!pong.wait_past(i, 20s)) {
            missed++;
            break;
        }
    }
    other.join();
    EXPECT_EQ(missed.load(), 0u);
    EXPECT_EQ(ping.sequence(), kRounds);
    EXPECT_EQ(pong.sequence(), kRounds);
}

TEST(StreamDelivery, AWaitingReaderWakesWithTheChunkAlreadyInTheRing) {
    Harness h = started_harness();
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        const uint64_t seen = h.stream->delivery_sequence();
        ASSERT_FALSE(h.stream->poll_chunk());
        auto waiter = std::async(std::launch::async, [&] { return h.stream->wait_for_delivery(seen, 20s); });
        ASSERT_EQ(h.fake->push_frames(960, 0.25f), 1920u);
        ASSERT_TRUE(waiter.get());
        auto chunk = h.stream->poll_chunk();
        ASSERT_TRUE(chunk) << "the signal is raised after the chunk entered the ring";
        EXPECT_EQ(chunk->seq, static_cast<uint64_t>(i));
    }
}

// How often this process's intake thread went to sleep by itself (its
// voluntary context switches); none when it is not running.
uint64_t intake_thread_sleeps() {
    uint64_t sleeps = 0;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return 0;
    while (dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        const std::string task = std::string("/proc/self/task/") + entry->d_name;
        std::string name;
        std::getline(std::ifstream(task + "/comm"), name);
        if (name != "tonvik-intake") continue;
        std::ifstream status(task + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) sleeps += std::stoull(line.substr(24));
        }
    }
    closedir(tasks);
    return sleeps;
}

// A reader waiting for chunks runs the intake's passes itself, so that each
// chunk wakes one thread: the intake thread stands by (it looks by itself
// about once a second). Once the reader is gone, audio wakes the intake
// thread again and a consumer that only polls gets every chunk.
TEST(StreamDelivery, AWaitingReaderRunsTheIntakeWhileTheIntakeThreadStandsBy) {
    Harness h = started_harness();
    // Let the intake thread settle into its sleep.
    const uint64_t seen0 = h.stream->delivery_sequence();
    auto first = std::async(std::launch::async, [&] { return h.stream->wait_for_delivery(seen0, 20s); });
    ASSERT_EQ(h.fake->push_frames(960, 0.25f), 1920u);
    ASSERT_TRUE(first.get());
    ASSERT_TRUE(h.stream->poll_chunk());

    constexpr int kChunks = 40;
    const uint64_t sleeps_before = intake_thread_sleeps();
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kChunks; ++i) {
        SCOPED_TRACE(i);
        const uint64_t seen = h.stream->delivery_sequence();
        auto waiter = std::async(std::launch::async, [&] { return h.stream->wait_for_delivery(seen, 20s); });
        // The reader is inside its wait before the audio comes.
        ASSERT_TRUE(eventually([&] { return h.stream->reader_waiting(); }));
        ASSERT_EQ(h.fake->push_frames(960, 0.25f), 1920u);
        ASSERT_TRUE(waiter.get());
        auto chunk = h.stream->poll_chunk();
        ASSERT_TRUE(chunk);
        EXPECT_EQ(chunk->seq, static_cast<uint64_t>(i + 1));
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const uint64_t intake_sleeps = intake_thread_sleeps() - sleeps_before;
    // A push that lands between the reader's entering and its sleep may
    // still wake the intake thread once in a while, and the standby looks
    // by itself once a second; per chunk it would be 40.
    EXPECT_LE(intake_sleeps, kChunks / 4 + 2 * static_cast<uint64_t>(seconds + 1))
        << "the intake thread woke for the audio a reader was waiting for (" << seconds << " s)";

    // No reader now: the intake thread takes the audio again.
    h.push_chunks(5);
    const auto polled = poll_chunks(*h.stream, 5);
    ASSERT_EQ(polled.size(), 5u);
    for (size_t i = 0; i < polled.size(); ++i) EXPECT_EQ(polled[i].seq, kChunks + 1 + i);
}

// A reader makes a pass only when the audio wake was notified since the
// last pass looked, or when its fallback interval ran out: a reader woken
// with nothing new costs one comparison, not a pass.
TEST(StreamDelivery, AReaderPassesOnlyAfterANotificationOrItsFallbackInterval) {
    struct CountingPass final : IntakePass {
        std::atomic<int> passes{0};
        bool reader_pass() override {
            passes++;
            return true;
        }
    } counting;
    std::shared_ptr<FakeControl> control;
    SharedState shared(make_fake(control), NativeFormat{48000, 2}, std::make_shared<ManualClock>());
    shared.drive.pass = &counting;
    const uint64_t seen = shared.delivery.sequence();

    EXPECT_FALSE(wait_running_intake(shared, seen, 1ms));
    EXPECT_EQ(counting.passes.load(), 1) << "nothing looked yet: the first wait passes";
    EXPECT_FALSE(wait_running_intake(shared, seen, 1ms));
    EXPECT_EQ(counting.passes.load(), 1) << "nothing notified since";
    shared.intake_wake->notify();
    EXPECT_FALSE(wait_running_intake(shared, seen, 1ms));
    EXPECT_EQ(counting.passes.load(), 2) << "a notification";
    // Longer than the fallback interval (100 ms), shorter than two.
    EXPECT_FALSE(wait_running_intake(shared, seen, 150ms));
    EXPECT_EQ(counting.passes.load(), 3) << "one pass after the fallback interval, none at the deadline";
    shared.drive.pass = nullptr;
}

TEST(StreamDelivery, NothingDeliveredRaisesNothing) {
    Harness h = started_harness();
    const uint64_t seen = h.stream->delivery_sequence();
    EXPECT_FALSE(h.stream->wait_for_delivery(seen, 20ms)) << "an idle source";
    // Paused, the intake numbers the audio but delivers none of it.
    h.stream->pause();
    h.push_chunks(3);
    EXPECT_EQ(h.stream->delivery_sequence(), seen);
    EXPECT_FALSE(h.stream->poll_chunk());
    ASSERT_TRUE(h.stream->resume().ok());
    h.push_chunks(1);
    EXPECT_TRUE(h.stream->wait_for_delivery(seen, 20s));
}

TEST(StreamDelivery, AWaitingReaderWakesWhenTheStreamEndsOrFails) {
    struct Case {
        const char* name;
        std::function<void(Harness&)> end;
        bool failed;
    };
    const Case cases[] = {
        {"stop", [](Harness& h) { (void)h.stream->stop_checked(); }, false},
        {"terminal failure",
         [](Harness& h) {
             h.fake->queue_event(Event::terminal_error(Error::device_lost()));
             h.clock->step();
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h = started_harness();
        const uint64_t seen = h.stream->delivery_sequence();
        auto waiter = std::async(std::launch::async, [&] { return h.stream->wait_for_delivery(seen, 20s); });
        c.end(h);
        ASSERT_TRUE(waiter.get());
        EXPECT_EQ(h.stream->terminal_error().has_value(), c.failed);
        (void)h.stream->stop_checked();
        EXPECT_EQ(h.stream->delivery_sequence(), seen + 1) << "raised once, as the intake thread exited";
    }
}

}  // namespace
}  // namespace tonvik::test
