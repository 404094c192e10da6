#include "mix/notices.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>
#include <vector>

namespace tonvik {
namespace {

AudioLoss fifo_loss(MixLane lane, uint64_t samples) {
    return *AudioLoss::make(LossPath::mix_fifo(lane), LossReason::MixFifoOverflow, samples, 48000, 2);
}

std::vector<Event> poll_all(Notices& n) {
    std::vector<Event> out;
    while (auto e = n.poll()) out.push_back(std::move(*e));
    return out;
}

TEST(NoticesFailure, FirstFailureWinsAndIsAnnouncedOnce) {
    Notices n;
    const Error first = Error::device_lost();
    n.fail(first);
    n.fail(Error::backend("second"));
    EXPECT_TRUE(n.failed());
    const auto events = poll_all(n);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], Event::terminal_error(first));
    EXPECT_FALSE(n.take_terminal());
    const ShutdownReport report = n.report();
    EXPECT_EQ(report.primary, first);
    EXPECT_TRUE(report.cleanup_errors.empty());
}

TEST(NoticesFailure, RetainedPrimaryIsReportedButNotAnnounced) {
    Notices n;
    const Error start_error = Error::backend("start");
    n.retain_primary(start_error);
    n.fail(Error::backend("later"));
    EXPECT_TRUE(n.failed());
    EXPECT_FALSE(n.take_terminal());
    EXPECT_TRUE(poll_all(n).empty());
    EXPECT_EQ(n.report().primary, start_error);
}

TEST(NoticesFailure, CleanupFailuresAreQueuedAndReportedInOrder) {
    Notices n;
    n.cleanup(Error::backend("a"));
    n.cleanup(Error::backend("b"));
    EXPECT_FALSE(n.failed());
    const auto events = poll_all(n);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], Event::shutdown_error(Error::backend("a")));
    EXPECT_EQ(events[1], Event::shutdown_error(Error::backend("b")));
    const ShutdownReport report = n.report();
    EXPECT_FALSE(report.primary);
    EXPECT_EQ(report.cleanup_errors, (std::vector<Error>{Error::backend("a"), Error::backend("b")}));
    EXPECT_EQ(report.result().error(), combine_failures({Error::backend("a"), Error::backend("b")}));
}

TEST(NoticesLoss, LossesOfOneKeyAreCoalesced) {
    const auto capture = [](MixLane lane, LossReason reason, uint64_t samples, uint32_t rate = 44100) {
        return *AudioLoss::make(LossPath::capture(lane), reason, samples, rate, 1);
    };
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    struct Case {
        const char* name;
        std::vector<AudioLoss> in;
        std::vector<AudioLoss> out;
    };
    const Case cases[] = {
        {"sizes add", {fifo_loss(MixLane::Microphone, 480), fifo_loss(MixLane::Microphone, 960)},
         {fifo_loss(MixLane::Microphone, 1440)}},
        {"unknown stays unknown", {fifo_loss(MixLane::Microphone, 0), fifo_loss(MixLane::Microphone, 100)},
         {fifo_loss(MixLane::Microphone, 0)}},
        {"unknown absorbs later", {fifo_loss(MixLane::SystemAudio, 100), fifo_loss(MixLane::SystemAudio, 0)},
         {fifo_loss(MixLane::SystemAudio, 0)}},
        {"overflowing sum is unknown", {fifo_loss(MixLane::Microphone, kMax - 5), fifo_loss(MixLane::Microphone, 10)},
         {fifo_loss(MixLane::Microphone, 0)}},
        {"lanes are separate keys",
         {fifo_loss(MixLane::Microphone, 1), fifo_loss(MixLane::SystemAudio, 2), fifo_loss(MixLane::Microphone, 3)},
         {fifo_loss(MixLane::Microphone, 4), fifo_loss(MixLane::SystemAudio, 2)}},
        {"reasons and formats are separate keys",
         {capture(MixLane::Microphone, LossReason::CorruptBuffer, 10),
          capture(MixLane::Microphone, LossReason::RawOverflow, 20),
          capture(MixLane::Microphone, LossReason::CorruptBuffer, 30, 48000),
          capture(MixLane::Microphone, LossReason::CorruptBuffer, 5)},
         {capture(MixLane::Microphone, LossReason::CorruptBuffer, 15),
          capture(MixLane::Microphone, LossReason::RawOverflow, 20),
          capture(MixLane::Microphone, LossReason::CorruptBuffer, 30, 48000)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Notices n;
        for (const AudioLoss& loss : c.in) n.loss(loss);
        std::vector<Event> expected;
        for (const AudioLoss& loss : c.out) expected.push_back(Event::audio_loss(loss));
        EXPECT_EQ(poll_all(n), expected);
    }
}

TEST(NoticesPoll, TerminalThenEventsThenLossesThenClipped) {
    Notices n;
    n.set_clipped();
    n.loss(fifo_loss(MixLane::Microphone, 480));
    n.queue_final(Event::device_lost());
    n.queue_final(Event::audio_loss(fifo_loss(MixLane::Microphone, 960)));  // coalesced with the pending loss
    n.queue_final(Event::clipped());                                          // only sets the flag
    n.fail(Error::device_lost());
    const std::vector<Event> expected = {
        Event::terminal_error(Error::device_lost()),
        Event::device_lost(),
        Event::audio_loss(fifo_loss(MixLane::Microphone, 1440)),
        Event::clipped(),
    };
    EXPECT_EQ(poll_all(n), expected);
}

TEST(NoticesPublish, NothingIsPublishedAfterAFailure) {
    auto [producer, consumer] = raw_ring(1 << 20);
    RawSink sink(std::move(producer), 48000, 2);
    Notices n;
    const std::vector<float> block(960, 0.5f);
    n.publish(sink, block);
    EXPECT_EQ(consumer.available(), 960u);
    n.fail(Error::device_lost());
    n.publish(sink, block);
    EXPECT_EQ(consumer.available(), 960u);
}

// Publication races with a failure from another thread: once fail() has
// returned, the sink receives nothing more.
TEST(NoticesPublish, FailureOrdersPublication) {
    for (int round = 0; round < 5; ++round) {
        auto [producer, consumer] = raw_ring(4096);
        RawSink sink(std::move(producer), 48000, 2);
        // Samples that reached the sink, whether they fitted or overflowed.
        const auto published = [&c = consumer] { return c.available() + c.overflow_count(); };
        Notices n;
        std::atomic<bool> done{false};
        std::thread mixer([&] {
            const std::vector<float> block(64, 0.25f);
            while (!done.load()) n.publish(sink, block);
        });
        while (published() < 64 * 10) std::this_thread::yield();
        n.fail(Error::device_lost());
        const uint64_t at_failure = published();
        for (int i = 0; i < 100; ++i) std::this_thread::yield();
        done.store(true);
        mixer.join();
        EXPECT_EQ(published(), at_failure);
    }
}

}  // namespace
}  // namespace tonvik
