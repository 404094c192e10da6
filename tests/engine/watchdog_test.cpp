// The watchdog: mailbox reconciliation, terminal events, stall detection,
// restarts with back-off, and the backend control used by stop. Runs on a
// manual clock: every step is one watchdog wake-up.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "engine/timing.hpp"
#include "engine/watchdog.hpp"
#include "stream_test_util.hpp"

namespace tonvik::test {
namespace {

using chunk_flags::DISCONTINUITY;
using chunk_flags::RECOVERED;
constexpr int64_t kMs = 1'000'000;

std::string text(const Error& e) { return e.to_string(); }

// This process's threads named `name`.
size_t threads_named(const std::string& name) {
    size_t count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string comm;
        std::getline(std::ifstream(task.path() / "comm"), comm);
        count += comm == name;
    }
    return count;
}

TEST(Watchdog, JitteredBackoffStaysWithinAnEighthOfTheDuration) {
    const int64_t d = 250 * kMs;
    int64_t lo = INT64_MAX, hi = 0;
    for (int64_t now = 0; now < 200 * kMs; now += 1'234'567) {
        const int64_t b = jittered_backoff(d, now);
        lo = std::min(lo, b);
        hi = std::max(hi, b);
    }
    EXPECT_GE(lo, d - d / 8);
    EXPECT_LT(hi, d + d / 8);
    EXPECT_GT(hi - lo, d / 8) << "the draw spreads over the window";
    EXPECT_EQ(jittered_backoff(0, 12345), 0);
}

TEST(Watchdog, StallIsDetectedAfterTwoSecondsAndTheRestartRecovers) {
    Harness h = started_harness();
    h.clock->steps(2);  // 500 ms in
    h.push_chunks(2);
    ASSERT_EQ(poll_chunks(*h.stream, 2).size(), 2u);
    const int64_t last_audio = h.clock->now_ns();

    // Step round by round until the stall is reported.
    int64_t stalled_at = -1;
    for (int round = 0; round < 20 && stalled_at < 0; ++round) {
        ASSERT_TRUE(h.clock->step());
        if (!of_kind(drain_events(*h.stream), EventTag::Stalled).empty()) stalled_at = h.clock->now_ns();
    }
    ASSERT_GE(stalled_at, 0);
    EXPECT_GE(stalled_at - last_audio, 2000 * kMs);
    EXPECT_LT(stalled_at - last_audio, 2250 * kMs);
    EXPECT_EQ(h.fake->starts(), 1) << "the restart waits for the next round";

    ASSERT_TRUE(h.clock->step());
    EXPECT_EQ(h.fake->stops(), 1);
    EXPECT_EQ(h.fake->starts(), 2);

    h.push_chunks(2);
    auto chunks = poll_chunks(*h.stream, 2);
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].flags, DISCONTINUITY | RECOVERED);
    EXPECT_EQ(chunks[0].seq, 2u);
    EXPECT_EQ(chunks[1].flags, 0u);
    auto events = drain_events(*h.stream);
    ASSERT_EQ(of_kind(events, EventTag::Recovered).size(), 1u);

    // Audio keeps flowing: no further stall.
    for (int round = 0; round < 4; ++round) {
        h.push_chunks(1);
        ASSERT_TRUE(h.clock->step());
    }
    EXPECT_TRUE(of_kind(drain_events(*h.stream), EventTag::Stalled).empty());
}

TEST(Watchdog, FailedRestartsBackOffWithJitterAndReportEachAttempt) {
    // An odd start time spreads the jitter draws.
    Harness h = started_harness({}, {48000, 2}, 1'234'567'891);
    h.fake->fail_next_starts({Error::device_not_found(), Error::device_not_found(), Error::device_not_found()});
    ASSERT_TRUE(eventually([&] {
        h.clock->step();
        return h.fake->starts() == 5;
    }));
    const auto times = h.fake->start_times();
    ASSERT_EQ(times.size(), 5u);
    // Between failed attempts: the back-off sleep, then the round's 250 ms.
    const std::pair<double, double> windows[] = {{218.75, 281.25}, {437.5, 562.5}, {875.0, 1125.0}};
    for (int i = 0; i < 3; ++i) {
        const double backoff_ms = static_cast<double>(times[i + 2] - times[i + 1] - 250 * kMs) / kMs;
        EXPECT_GE(backoff_ms, windows[i].first) << "attempt " << i;
        EXPECT_LT(backoff_ms, windows[i].second) << "attempt " << i;
    }
    auto errors = of_kind(drain_events(*h.stream), EventTag::RecoverableError);
    ASSERT_EQ(errors.size(), 3u);
    for (const Event& e : errors) {
        EXPECT_EQ(text(e.error_payload()), "device not found during reopen");
    }
    EXPECT_TRUE(h.fake->capturing()) << "the fourth attempt succeeded";
    EXPECT_FALSE(h.stream->terminal_error());
}

TEST(Watchdog, ReopenRequestRestartsInTheNextRoundWithoutAStall) {
    // The backend lost its platform (its error event first), then sees it
    // back; the first reopen fails once and backs off like any restart.
    Harness h = started_harness();
    h.push_chunks(2);
    ASSERT_EQ(poll_chunks(*h.stream, 2).size(), 2u);
    const Error lost = Error::backend("platform connection lost");
    h.fake->queue_event(Event::recoverable_error(lost));
    h.fake->fail_next_starts({Error::device_not_found()});
    h.fake->request_reopen();
    const int64_t asked = h.clock->now_ns();
    ASSERT_TRUE(h.clock->step());
    EXPECT_EQ(h.clock->now_ns() - asked, 250 * kMs);
    EXPECT_EQ(h.fake->starts(), 2) << "reopened in the round that saw the request";
    ASSERT_TRUE(eventually([&] {
        h.clock->step();
        return h.fake->starts() == 3;
    }));
    EXPECT_TRUE(h.fake->capturing());
    EXPECT_LT(h.clock->now_ns() - asked, 1000 * kMs) << "one back-off, long before a stall would be declared";

    h.push_chunks(1);
    auto chunks = poll_chunks(*h.stream, 1);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].flags, DISCONTINUITY | RECOVERED);
    auto events = drain_events(*h.stream);
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[0].tag(), EventTag::RecoverableError);
    EXPECT_EQ(events[0].error_payload(), lost);
    EXPECT_EQ(text(of_kind(events, EventTag::RecoverableError).at(1).error_payload()),
              "device not found during reopen");
    EXPECT_EQ(of_kind(events, EventTag::Recovered).size(), 1u);
    EXPECT_TRUE(of_kind(events, EventTag::Stalled).empty());

    // The request was taken once: audio keeps flowing without restarts.
    for (int round = 0; round < 4; ++round) {
        h.push_chunks(1);
        ASSERT_TRUE(h.clock->step());
    }
    EXPECT_EQ(h.fake->starts(), 3);
}

TEST(Watchdog, DrainsAHundredEventsOverTwoPasses) {
    Harness h = started_harness();
    for (uint64_t i = 0; i < 100; ++i) h.fake->queue_event(Event::chunk_dropped(i));
    ASSERT_TRUE(h.clock->step());
    auto first = drain_events(*h.stream);
    ASSERT_EQ(first.size(), 64u);
    ASSERT_TRUE(h.clock->step());
    auto second = drain_events(*h.stream);
    ASSERT_EQ(second.size(), 36u);
    EXPECT_EQ(first.front().count(), 0u);
    EXPECT_EQ(second.front().count(), 64u);
    EXPECT_EQ(second.back().count(), 99u);
}

struct EventCase {
    const char* name;
    Event event;
    // Expected terminal failure text; empty: the stream keeps running.
    std::string terminal;
    // The event the consumer sees for it.
    EventTag forwarded;
};

TEST(Watchdog, ReactsToEachKindOfBackendEvent) {
    const Error format_changed = Error::native_format_changed({48000, 2}, {44100, 1});
    const std::vector<EventCase> cases = {
        {"recoverable device loss", Event::recoverable_error(Error::device_lost()), "", EventTag::RecoverableError},
        {"recoverable format change", Event::recoverable_error(format_changed), text(format_changed),
         EventTag::TerminalError},
        {"recoverable denial",
         Event::recoverable_error(Error::permission_denied(Permission::Microphone, "d")),
         text(Error::permission_denied(Permission::Microphone, "d")), EventTag::PermissionDenied},
        {"terminal error", Event::terminal_error(Error::device_lost()), "device lost", EventTag::TerminalError},
        {"permission denied", Event::permission_denied(Permission::SystemAudio, "no"),
         text(Error::permission_denied(Permission::SystemAudio, "no")), EventTag::PermissionDenied},
        {"legacy error", Event::error("whatever"),
         "backend error: backend reported a failure through a legacy error event", EventTag::TerminalError},
        {"device lost", Event::device_lost(), "", EventTag::DeviceLost},
        {"permission pending", Event::permission_pending(Permission::Microphone, "wait"), "",
         EventTag::PermissionPending},
    };
    for (const EventCase& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h = started_harness();
        h.fake->queue_event(c.event);
        h.clock->step();  // false when the watchdog ended with the stream
        auto events = drain_events(*h.stream);
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.front().tag(), c.forwarded);
        auto terminal = h.stream->terminal_error();
        if (c.terminal.empty()) {
            EXPECT_FALSE(terminal);
            EXPECT_TRUE(h.fake->capturing());
            EXPECT_EQ(events.front(), c.event) << "forwarded unchanged";
            EXPECT_TRUE(h.stream->stop_checked().ok());
        } else {
            ASSERT_TRUE(terminal);
            EXPECT_EQ(text(*terminal), c.terminal);
            ASSERT_TRUE(eventually([&] { return !h.fake->capturing(); })) << "the backend is stopped";
            EXPECT_EQ(h.fake->stops(), 1);
            EXPECT_FALSE(h.stream->poll_chunk());
            Status stopped = h.stream->stop_checked();
            ASSERT_FALSE(stopped.ok());
            EXPECT_EQ(text(stopped.error()), c.terminal);
            EXPECT_EQ(h.fake->stops(), 1) << "stopped exactly once";
        }
    }
}

TEST(Watchdog, CaptureSideLossEventsMarkTheNextChunk) {
    Harness h = started_harness();
    h.push_chunks(1);
    ASSERT_EQ(poll_chunks(*h.stream, 1).size(), 1u);
    // An output-side loss reported by a backend does not break continuity.
    h.fake->queue_event(Event::audio_loss(*AudioLoss::output_overflow(OutputTapId::Primary, 10, 48000, 2)));
    ASSERT_TRUE(h.clock->step());
    h.push_chunks(1);
    EXPECT_EQ(poll_chunks(*h.stream, 1).at(0).flags, 0u);

    h.fake->queue_event(Event::audio_loss(*AudioLoss::make(LossPath::mix_fifo(MixLane::Microphone),
                                                           LossReason::MixFifoOverflow, 960, 48000, 2)));
    ASSERT_TRUE(h.clock->step());
    h.push_chunks(1);
    EXPECT_EQ(poll_chunks(*h.stream, 1).at(0).flags, DISCONTINUITY);
    EXPECT_EQ(of_kind(drain_events(*h.stream), EventTag::AudioLoss).size(), 2u);
}

TEST(Watchdog, ShutdownErrorsAreCleanupFailuresRecordedOnce) {
    Harness h = started_harness();
    h.fake->queue_event(Event::shutdown_error(Error::backend("tap leaked")));
    h.fake->queue_event(Event::shutdown_error(Error::backend("tap leaked")));
    ASSERT_TRUE(h.clock->step());
    auto events = drain_events(*h.stream);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].tag(), EventTag::ShutdownError);
    EXPECT_EQ(text(events[0].error_payload()), "backend error: tap leaked during stop");
    EXPECT_FALSE(h.stream->terminal_error());
    EXPECT_EQ(text(h.stream->stop_checked().error()), "backend error: tap leaked during stop");
}

TEST(Watchdog, AFailedRestartReturnedAgainByTheBackendsStopIsNoCleanupFailure) {
    Harness h = started_harness();
    h.fake->set_stop_returns_start_failure(true);
    h.fake->fail_next_starts({Error::device_not_found()});
    h.fake->request_reopen();
    ASSERT_TRUE(eventually([&] {
        h.clock->step();
        return h.fake->starts() == 3 && h.fake->capturing();
    }));
    auto errors = of_kind(drain_events(*h.stream), EventTag::RecoverableError);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(text(errors[0].error_payload()), "device not found during reopen");
    EXPECT_TRUE(h.stream->stop_checked().ok()) << "the failed attempt was reported once, as it happened";
    EXPECT_TRUE(h.stream->shutdown_report()->cleanup_errors.empty());
}

TEST(Watchdog, AStopFailureEqualToTheTerminalFailureIsNotRecordedTwice) {
    Harness h = started_harness();
    h.fake->set_stop_result(fail(Error::multiple(ErrorGroup(Error::device_lost(), Error::backend("unlink failed"), {}))));
    h.fake->queue_event(Event::terminal_error(Error::device_lost()));
    h.fake->queue_event(Event::shutdown_error(Error::device_lost()));  // reported after stop
    h.clock->step();
    Status stopped = h.stream->stop_checked();
    ASSERT_FALSE(stopped.ok());
    auto report = *h.stream->shutdown_report();
    EXPECT_EQ(report.primary, Error::device_lost());
    ASSERT_EQ(report.cleanup_errors.size(), 1u);
    EXPECT_EQ(text(report.cleanup_errors[0]), "backend error: unlink failed during stop");
    EXPECT_EQ(text(stopped.error()), "device lost; related failure: backend error: unlink failed during stop");
}

TEST(Watchdog, AFaultWhilePollingBecomesARecoverableError) {
    Harness h = started_harness();
    h.fake->set_throw_on_poll(true);
    ASSERT_TRUE(h.clock->step());
    auto errors = of_kind(drain_events(*h.stream), EventTag::RecoverableError);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(text(errors[0].error_payload()), "backend error: backend panicked during poll_event");
    EXPECT_FALSE(h.stream->terminal_error());
    h.push_chunks(1);
    EXPECT_EQ(poll_chunks(*h.stream, 1).size(), 1u);
    h.fake->set_throw_on_poll(false);
}

TEST(Watchdog, AMailboxThatNeverEmptiesFailsTheStop) {
    Harness h = started_harness();
    h.fake->set_endless_events(true);
    Status stopped = h.stream->stop_checked();
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(text(stopped.error()),
              "backend error: backend event mailbox could not be reconciled; capture terminated before "
              "delivering buffered audio");
    EXPECT_EQ(h.fake->stops(), 1);
    EXPECT_GE(of_kind(drain_events(*h.stream), EventTag::Clipped).size(), 4096u);
}

TEST(Watchdog, StopDuringABackoffEndsPromptly) {
    Harness h = started_harness();
    h.fake->fail_next_starts(std::vector<Error>(10, Error::device_not_found()));
    h.fake->set_stop_delay_ms(50);  // a slow backend stop as well
    ASSERT_TRUE(eventually([&] {
        h.clock->step();
        return h.fake->starts() >= 3;
    }));
    // The watchdog now sleeps in a back-off on a clock nobody advances.
    EXPECT_TRUE(h.stream->stop_checked().ok());
    EXPECT_FALSE(h.fake->capturing());
}

TEST(Watchdog, ARestartRacingASwitchDoesNotStartTheNewBackendTwice) {
    Harness h = started_harness();
    h.clock->advance_to(h.clock->now_ns() + 2000 * kMs);
    ASSERT_EQ(of_kind(drain_events(*h.stream), EventTag::Stalled).size(), 1u);
    // Before the restart round, the consumer switches to another backend.
    std::shared_ptr<FakeControl> next;
    ASSERT_TRUE(h.stream->switch_backend(make_fake(next), DenoiseMode::Keep).ok());
    ASSERT_TRUE(h.clock->step());
    EXPECT_EQ(next->starts(), 1);
    EXPECT_EQ(next->stops(), 0) << "the switched-in backend keeps running";
    EXPECT_EQ(h.fake->starts(), 1);
}

TEST(Watchdog, StreamsOnOneClockShareOneThreadAndOneWakeUpPerPeriod) {
    auto clock = std::make_shared<ManualClock>();
    int watchdog_spawns = 0;
    base::ThreadSpawner counting = [&](const char* name,
                                       std::function<void()> body) -> Result<std::thread, std::string> {
        if (std::string(name) == "tonvik-watchdog") ++watchdog_spawns;
        return base::spawn_named_thread(name, std::move(body));
    };
    auto started = [&](std::shared_ptr<FakeControl>& fake) {
        auto backend = make_fake(fake);
        fake->set_clock(clock);
        auto opened = Stream::open({}, std::move(backend), StreamHooks{clock, counting});
        EXPECT_TRUE(opened.ok());
        std::unique_ptr<Stream> stream = std::move(opened).value();
        EXPECT_TRUE(stream->start().ok());
        return stream;
    };
    std::shared_ptr<FakeControl> quiet_fake, busy_fake;
    std::unique_ptr<Stream> quiet = started(quiet_fake);
    // The second stream starts 100 ms later: its first round runs early, in
    // the first stream's wake-up, and from then on both share one wake-up
    // every 250 ms.
    clock->jump_to(100 * kMs);
    std::unique_ptr<Stream> busy = started(busy_fake);
    EXPECT_EQ(watchdog_spawns, 1) << "the second stream adds no watchdog thread";
    // (A thread names itself once it runs.)
    EXPECT_TRUE(eventually([] { return threads_named("tonvik-watchdog") == 1; }));
    EXPECT_EQ(threads_named("tonvik-watchdog"), 1u);

    // Audio reaches one stream every round: only the other stalls and is
    // restarted.
    for (int round = 0; round < 12; ++round) {
        const uint64_t before = busy->numbered_frames();
        ASSERT_EQ(busy_fake->push_frames(960, 0.25f), 1920u);
        ASSERT_TRUE(eventually([&] { return busy->numbered_frames() > before; }));
        const int64_t before_step = clock->now_ns();
        ASSERT_TRUE(clock->step());
        // (The stall's restart may back off; only the first rounds are
        // pinned here.)
        if (round < 6) {
            EXPECT_EQ(clock->now_ns(), round == 0 ? 250 * kMs : before_step + 250 * kMs) << round;
        }
    }
    EXPECT_EQ(of_kind(drain_events(*quiet), EventTag::Stalled).size(), 1u);
    EXPECT_GE(quiet_fake->starts(), 2);
    EXPECT_TRUE(of_kind(drain_events(*busy), EventTag::Stalled).empty());
    EXPECT_EQ(busy_fake->starts(), 1);

    // One stream leaves; the other's rounds go on.
    ASSERT_TRUE(quiet->stop_checked().ok());
    busy_fake->queue_event(Event::recoverable_error(Error::backend("a hiccup")));
    ASSERT_TRUE(eventually([&] {
        clock->step();
        return !of_kind(drain_events(*busy), EventTag::RecoverableError).empty();
    }));
    ASSERT_TRUE(busy->stop_checked().ok());
    EXPECT_EQ(watchdog_spawns, 1);
    // The last stream to leave ends the thread.
    EXPECT_EQ(threads_named("tonvik-watchdog"), 0u);
}

}  // namespace
}  // namespace tonvik::test
