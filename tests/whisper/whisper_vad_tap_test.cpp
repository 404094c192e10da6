// The capture tap's sample grid, epochs and lifecycle, over a scripted
// probability source that records what the detector is given.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "tap_test_support.hpp"

namespace tonvik {
namespace {

using namespace test;

constexpr std::uint64_t ceil3(std::uint64_t v) { return (v + 2) / 3; }

TEST(WhisperVadTap, DetectorSampleNIsCaptureFrameThreeN) {
    TapHarness h;
    WhisperVadTap tap = h.make();
    // Different channels, so the downmix shows: mono is 0.6 sin.
    const double w = 2.0 * M_PI * 300.0 / 48000.0;
    std::vector<float> audio;
    for (int i = 0; i < 48000; ++i) {
        const double s = std::sin(w * i);
        audio.insert(audio.end(), {static_cast<float>(0.8 * s), static_cast<float>(0.4 * s)});
    }
    CaptureFeed feed{123456, 5000000000, 123456};
    TapEvents events;
    for (std::size_t at = 0; at < audio.size(); at += 1920) {
        for (auto& e : ok(feed.block(tap, std::span(audio).subspan(at, 1920)))) events.push_back(e);
    }
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), AttachedWhisperVadEvent(WhisperEpochStart{0, 123456, 5000000000, 0}));
    ok(tap.stop());
    EXPECT_EQ(tap.detector().input_samples(), 16000u);

    // Away from the epoch's edges (where the signal starts and stops
    // abruptly) every sample is the band-limited input at frame 3n.
    const auto& seen = h.script->samples;
    ASSERT_GE(seen.size(), 16000u);
    double worst = 0.0;
    for (std::size_t n = 64; n < 16000 - 64; ++n) {
        worst = std::max(worst, std::fabs(seen[n] - 0.6 * std::sin(w * 3.0 * static_cast<double>(n))));
    }
    EXPECT_LT(worst, 1e-3);  // one sample off the grid would be 0.06
}

TEST(WhisperVadTap, EachEpochHandsOverCeilOfAThirdOfItsFrames) {
    const std::vector<std::vector<std::size_t>> splits = {{1}, {2}, {3}, {4}, {100}, {959}, {960}, {961},
                                                          {1000}, {2881}, {4801}, {7, 333, 960, 1, 1499}};
    for (const auto& blocks : splits) {
        std::uint64_t total = 0;
        for (auto b : blocks) total += b;
        SCOPED_TRACE(total);
        TapHarness h;
        WhisperVadTap tap = h.make();
        CaptureFeed feed;
        std::vector<float> audio(2 * total);
        for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = 0.5f * std::sin(0.01f * static_cast<float>(i / 2));
        std::size_t at = 0;
        for (auto b : blocks) {
            ok(feed.block(tap, std::span(audio).subspan(2 * at, 2 * b)));
            at += b;
        }
        // The resampler's 80-sample delay is held back while the epoch runs...
        EXPECT_EQ(tap.detector().input_samples(), total / 960 * 320 - std::min<std::uint64_t>(total / 960 * 320, 80));
        // ...and the end of the epoch completes it to exactly ceil(N / 3).
        ok(tap.stop());
        EXPECT_EQ(tap.detector().input_samples(), ceil3(total));
        EXPECT_EQ(tap.converter().emitted(), ceil3(total));

        // The split of the blocks does not matter.
        TapHarness whole;
        WhisperVadTap one = whole.make();
        ok(one.process(audio, 0, 0, false));
        ok(one.stop());
        EXPECT_EQ(h.script->samples, whole.script->samples);
    }
}

TEST(WhisperVadTap, EpochStartComesWithTheFirstConvertedSamples) {
    TapHarness h;
    WhisperVadTap tap = h.make();
    // An empty block changes nothing: no anchor, no run.
    EXPECT_TRUE(ok(tap.process({}, 77, 1, false)).empty());
    EXPECT_FALSE(tap.anchor());
    EXPECT_FALSE(tap.run());
    // 100 frames convert to nothing yet; they anchor the epoch.
    EXPECT_TRUE(ok(tap.process(silence(100), 500, 7000, false)).empty());
    EXPECT_EQ(tap.anchor(), (WhisperVadTap::Anchor{500, 7000}));
    EXPECT_FALSE(tap.epoch_started());
    const std::int64_t next_pts = 7000 + static_cast<std::int64_t>(capture_frames_to_ns(100));
    EXPECT_EQ(ok(tap.process(silence(860), 600, next_pts, false)),
              (TapEvents{WhisperEpochStart{0, 500, 7000, 0}}));
    EXPECT_EQ(tap.run(), (WhisperVadTap::Run{500, 7000, 960}));
}

TEST(WhisperVadTap, TimelineBreaksStartTheNextEpoch) {
    struct Case {
        const char* name;
        std::uint64_t frame_index;
        std::int64_t pts;
        bool discontinuity;
        bool breaks;
    };
    const Case cases[] = {
        {"contiguous", 1920, 40000000, false, false},
        {"a frame index one too far", 1921, 40000000, false, true},
        {"an overlapping frame index", 961, 40000000, false, true},
        {"a timestamp one nanosecond late", 1920, 40000001, false, true},
        {"the discontinuity mark", 1920, 40000000, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TapHarness h;
        WhisperVadTap tap = h.make();
        EXPECT_EQ(ok(tap.process(silence(960), 0, 0, false)), (TapEvents{WhisperEpochStart{0, 0, 0, 0}}));
        EXPECT_TRUE(ok(tap.process(silence(960), 960, 20000000, false)).empty());
        // An empty block never breaks, whatever its position.
        EXPECT_TRUE(ok(tap.process({}, 5, 5, false)).empty());
        const auto events = ok(tap.process(silence(960), c.frame_index, c.pts, c.discontinuity));
        if (!c.breaks) {
            EXPECT_TRUE(events.empty());
            EXPECT_EQ(tap.run(), (WhisperVadTap::Run{0, 0, 2880}));
            continue;
        }
        const TapEvents expected = {Ev{0, 0, Ev::EpochEnd{EpochEndReason::Finish}},
                                    WhisperEpochStart{0, c.frame_index, c.pts, 1}};
        EXPECT_EQ(events, expected);
        EXPECT_EQ(tap.run(), (WhisperVadTap::Run{c.frame_index, c.pts, 960}));
        EXPECT_EQ(tap.anchor(), (WhisperVadTap::Anchor{c.frame_index, c.pts}));
        EXPECT_EQ(tap.detector().epoch(), 1u);
    }
}

TEST(WhisperVadTap, BreakClosesProvisionalSpeechAndTheSegmentFirst) {
    TapHarness h;
    h.script->probabilities.assign(100, 0.9f);
    WhisperVadTap tap = h.make(true);
    CaptureFeed feed;
    TapEvents first;
    for (int i = 0; i < 100; ++i) {  // 2 s
        for (auto& e : ok(feed.block(tap, silence(960)))) first.push_back(e);
    }
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[1], AttachedWhisperVadEvent(Ev{0, 0, Ev::ProvisionalSpeechStart{0}}));

    // 32000 samples: 62 frames and a padded one at the end of the epoch.
    const auto events = ok(tap.process(silence(960), 500000, 0, false));
    const TapEvents expected = {
        Ev{1, 0, Ev::ProvisionalCut{ProvisionalCutReason::Finish, 0, 2000}},
        Ev{2, 0, Ev::ProvisionalSpeechEnd{ProvisionalEndReason::Finish, 2000}},
        Ev{3, 0, Ev::Segment{0, 2020}},
        Ev{4, 0, Ev::EpochEnd{EpochEndReason::Finish}},
        WhisperEpochStart{0, 500000, 0, 1},
    };
    EXPECT_EQ(events, expected);
}

TEST(WhisperVadTap, FlushCutsAnEpochAndStopEndsTheTap) {
    TapHarness h;
    WhisperVadTap tap = h.make();
    EXPECT_TRUE(ok(tap.flush()).empty());  // nothing since the last flush
    EXPECT_EQ(ok(tap.process(silence(1000), 0, 0, false)).size(), 1u);
    EXPECT_EQ(ok(tap.flush()), (TapEvents{Ev{0, 0, Ev::EpochEnd{EpochEndReason::Finish}}}));
    EXPECT_EQ(tap.detector().epoch(), 1u);
    EXPECT_FALSE(tap.anchor());
    EXPECT_FALSE(tap.run());
    EXPECT_TRUE(ok(tap.flush()).empty());
    EXPECT_EQ(tap.detector().epoch(), 1u);

    // After a flush the next block opens the epoch wherever it lies, with
    // no closing events in front.
    EXPECT_EQ(ok(tap.process(silence(960), 5, 99, false)), (TapEvents{WhisperEpochStart{0, 5, 99, 1}}));
    EXPECT_TRUE(ok(tap.process(silence(960), 965, 99 + 20000000, false)).empty());

    EXPECT_EQ(ok(tap.stop()), (TapEvents{Ev{0, 1, Ev::EpochEnd{EpochEndReason::Finish}}}));
    EXPECT_EQ(tap.state(), WhisperVadTap::State::Stopped);
    EXPECT_TRUE(ok(tap.stop()).empty());
    const WhisperVadTapFailure stopped{{}, WhisperVadTapError::Stopped{}};
    EXPECT_EQ(tap.process(silence(960), 1925, 99 + 40000000, false).error(), stopped);
    EXPECT_EQ(tap.process({}, 0, 0, true).error(), stopped);
    EXPECT_EQ(tap.flush().error(), stopped);
}

TEST(WhisperVadTap, InvalidBlocksAreRefusedWithoutChangingAnything) {
    using E = WhisperVadTapError;
    constexpr std::int64_t kMax = kMaxCapturePtsNs;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    auto block_with = [](std::size_t at, float v) {
        auto b = silence(960);
        b[at] = v;
        return b;
    };
    struct Case {
        const char* name;
        std::vector<float> samples;
        std::uint64_t frame_index;
        std::int64_t pts;
        E error;
    };
    const std::uint64_t next = 1960;
    const std::int64_t next_pts = 1000000000 + 20000000;
    const Case cases[] = {
        {"odd length", std::vector<float>(3, 0.0f), next, next_pts, E::InvalidStereoLength{}},
        {"above full scale", block_with(5, 1.5f), next, next_pts, E::InvalidPcm{5}},
        {"just below full scale", block_with(6, std::nextafter(-1.0f, -2.0f)), next, next_pts, E::InvalidPcm{6}},
        {"NaN", block_with(0, nan), next, next_pts, E::InvalidPcm{0}},
        {"infinity", block_with(1919, -inf), next, next_pts, E::InvalidPcm{1919}},
        {"frame index overflow", silence(960), std::numeric_limits<std::uint64_t>::max() - 959, next_pts,
         E::CaptureSampleOverflow{}},
        {"timestamp past the domain", silence(960), next, kMax + 1, E::PtsOutOfRange{kMax + 1}},
        {"timestamp before the domain", silence(960), next, -kMax - 1, E::PtsOutOfRange{-kMax - 1}},
        {"block end past the domain", silence(960), next, kMax - 19999999, E::PtsOutOfRange{kMax + 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TapHarness h;
        WhisperVadTap tap = h.make();
        ok(tap.process(silence(960), 1000, 1000000000, false));
        const auto anchor = tap.anchor();
        const auto run = tap.run();
        const auto samples = tap.detector().input_samples();
        const auto frames = tap.converter().input_frames();

        auto r = tap.process(c.samples, c.frame_index, c.pts, false);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), (WhisperVadTapFailure{{}, c.error}));
        EXPECT_EQ(tap.state(), WhisperVadTap::State::Running);
        EXPECT_EQ(tap.anchor(), anchor);
        EXPECT_EQ(tap.run(), run);
        EXPECT_EQ(tap.detector().input_samples(), samples);
        EXPECT_EQ(tap.converter().input_frames(), frames);
        // The timeline continues where it was.
        EXPECT_TRUE(ok(tap.process(silence(960), next, next_pts, false)).empty());
    }
}

TEST(WhisperVadTap, EpochsLongerThanOneDetectorSessionAreRefused) {
    TapHarness h;
    WhisperVadTap tap = h.make();
    ok(tap.process(silence(960), 0, 0, false));
    // Pretend the epoch has run for 37 hours, just short of the limit.
    const std::uint64_t limit_frames = 3 * WhisperVadTap::kMaxEpochSamples;
    WhisperVadTapTestAccess::set_input_frames(tap, limit_frames - 960);
    const WhisperVadTapFailure overflow{{}, WhisperVadError::Overflow{WhisperVadOperation::LogicalSamples}};
    EXPECT_EQ(tap.process(silence(961), 960, 20000000, false).error(), overflow);
    EXPECT_EQ(tap.run(), (WhisperVadTap::Run{0, 0, 960}));
    // Up to the limit is fine, and so is a break, which starts a new epoch.
    EXPECT_TRUE(tap.process(silence(960), 960, 20000000, false).ok());
    WhisperVadTapTestAccess::set_input_frames(tap, 1920);  // the real count, so the epoch can be closed
    EXPECT_EQ(ok(tap.process(silence(961), 0, 0, true)).size(), 2u);  // closing, epoch start
}

}  // namespace
}  // namespace tonvik
