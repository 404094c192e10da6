// The intake loop: numbering and timing of every output, losses and their
// discontinuities, pause, gain, ring evictions, the final pass and the
// integrated denoiser.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/chunk_math.hpp"
#include "stream_test_util.hpp"

namespace tonvik::test {
namespace {

using chunk_flags::CLIPPED;
using chunk_flags::DISCONTINUITY;
using chunk_flags::PADDED;

TEST(ChunkMath, AdvanceFrameIndexMapsOutputFramesOntoTheCanonicalTimeline) {
    std::atomic<uint64_t> counter{0};
    EXPECT_EQ(*advance_frame_index(counter, 320, 16000), 0u);
    EXPECT_EQ(*advance_frame_index(counter, 320, 16000), 960u);
    EXPECT_EQ(counter.load(), 640u);
    EXPECT_EQ(*advance_frame_index(counter, 882, 44100), 696u) << "640 frames at 44.1 kHz is 696.6 canonical";

    EXPECT_EQ(advance_frame_index(counter, 1, 0).error().to_string(),
              "invalid argument: frame index sample rate must be nonzero");
    std::atomic<uint64_t> full{std::numeric_limits<uint64_t>::max() - 5};
    EXPECT_EQ(advance_frame_index(full, 10, 48000).error().to_string(),
              "invalid state: canonical frame timeline exhausted");
    std::atomic<uint64_t> scaled{std::numeric_limits<uint64_t>::max() / 2};
    EXPECT_FALSE(advance_frame_index(scaled, 1, 16000).ok()) << "x3 no longer fits 64 bits";
    EXPECT_EQ(scaled.load(), std::numeric_limits<uint64_t>::max() / 2) << "a failure claims nothing";
}

TEST(ChunkMath, GainClampsAndReportsClipping) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        std::vector<float> in;
        float gain;
        std::vector<float> out;
        bool clipped;
    };
    const Case cases[] = {
        {{0.6f, -0.6f, 0.25f}, 2.0f, {1.0f, -1.0f, 0.5f}, true},
        {{1.5f, -3.0f}, 1.0f, {1.5f, -3.0f}, false},  // unity gain leaves samples alone
        {{0.5f, -0.5f}, 2.0f, {1.0f, -1.0f}, false},  // exactly 1.0 is not clipping
        {{0.5f}, 0.0f, {0.0f}, false},
    };
    for (const Case& c : cases) {
        std::vector<float> s = c.in;
        EXPECT_EQ(apply_gain(s, c.gain), c.clipped);
        EXPECT_EQ(s, c.out);
    }
    std::vector<float> with_nan{nan, 0.1f};
    EXPECT_FALSE(apply_gain(with_nan, 3.0f)) << "NaN does not count as clipping";
}

TEST(ChunkMath, LevelsIgnoreNaNForThePeak) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    Levels l = measure_levels(std::vector<float>{0.5f, -0.5f, 0.5f, -0.5f});
    EXPECT_FLOAT_EQ(l.peak, 0.5f);
    EXPECT_FLOAT_EQ(l.rms, 0.5f);
    EXPECT_FLOAT_EQ(measure_levels(std::vector<float>{nan, -0.75f}).peak, 0.75f);
    EXPECT_EQ(measure_levels({}).rms, 0.0f);
}

TEST(Intake, AudioPushedFromTheBackendsOwnThreadArrivesIntactAndInOrder) {
    Harness h = open_harness();
    // 100 pushes of 10 ms, 2 ms apart: a ramp whose every sample is distinct.
    const PushPlan plan{480, 2000, 100, 0.0f, 1e-5f};
    h.fake->set_push_plan(plan);
    ASSERT_TRUE(h.stream->start().ok());
    std::vector<AudioChunk> chunks;
    ASSERT_TRUE(eventually([&] {
        while (auto c = h.stream->poll_chunk()) chunks.push_back(std::move(*c));
        return chunks.size() >= 50;
    }));
    ASSERT_EQ(chunks.size(), 50u);
    float expected = plan.first_value;
    for (size_t i = 0; i < chunks.size(); ++i) {
        ASSERT_EQ(chunks[i].seq, i);
        ASSERT_EQ(chunks[i].frame_index, 960u * i);
        ASSERT_EQ(chunks[i].flags, 0u);
        for (float sample : chunks[i].data) {
            ASSERT_EQ(sample, expected) << "chunk " << i;
            expected += plan.step;
        }
    }
    EXPECT_TRUE(drain_events(*h.stream).empty());
}

TEST(Intake, SecondaryOutputHasItsOwnChunkSizeOnTheCanonicalTimeline) {
    StreamConfig config;
    config.secondary = OutputFormat{16000, 1};
    Harness h = started_harness(config);
    h.push_chunks(4);
    auto secondary = poll_secondary_chunks(*h.stream, 3);
    ASSERT_EQ(secondary.size(), 3u);
    for (size_t i = 0; i < secondary.size(); ++i) {
        EXPECT_EQ(secondary[i].frames, 320u);
        EXPECT_EQ(secondary[i].data.size(), 320u);
        EXPECT_EQ(secondary[i].seq, i);
        EXPECT_EQ(secondary[i].frame_index, 960u * i);
    }
    EXPECT_EQ(poll_chunks(*h.stream, 4).size(), 4u);
}

TEST(Intake, RawOverflowIsOneLossAndADiscontinuityOnEveryOutput) {
    StreamConfig config;
    config.secondary = OutputFormat{16000, 2};
    Harness h = open_harness(config);
    ASSERT_TRUE(h.stream->enable_capture_tap().ok());
    ASSERT_TRUE(h.stream->start().ok());
    h.push_chunks(3);
    auto clean = poll_chunks(*h.stream, 3);
    ASSERT_EQ(clean.size(), 3u);
    EXPECT_EQ(clean[2].flags, 0u);
    // The 16 kHz output lags one chunk behind (its resampler's delay).
    ASSERT_EQ(poll_secondary_chunks(*h.stream, 2).size(), 2u);
    ASSERT_EQ(poll_capture_chunks(*h.stream, 3).size(), 3u);
    EXPECT_TRUE(of_kind(drain_events(*h.stream), EventTag::AudioLoss).empty());

    // One push larger than the empty ring: 48000 samples fit, 12000 do not.
    std::vector<float> burst(60000, 0.1f);
    ASSERT_EQ(h.fake->push(burst), 48000u);
    ASSERT_TRUE(eventually([&] { return h.stream->numbered_frames() >= 3 * 960 + 24000; }));

    auto losses = of_kind(drain_events(*h.stream), EventTag::AudioLoss);
    ASSERT_EQ(losses.size(), 1u);
    const AudioLoss& loss = losses[0].loss();
    EXPECT_EQ(loss.reason, LossReason::RawOverflow);
    EXPECT_EQ(loss.samples, 12000u);
    EXPECT_EQ(loss.sample_rate, 48000u);
    EXPECT_EQ(loss.channels, 2u);
    EXPECT_EQ(loss.path, LossPath::capture());

    auto primary = poll_chunks(*h.stream, 2);
    auto secondary = poll_secondary_chunks(*h.stream, 2);
    auto capture = poll_capture_chunks(*h.stream, 2);
    ASSERT_EQ(primary.size(), 2u);
    ASSERT_EQ(secondary.size(), 2u);
    ASSERT_EQ(capture.size(), 2u);
    EXPECT_EQ(primary[0].flags, DISCONTINUITY);
    EXPECT_EQ(secondary[0].flags, DISCONTINUITY);
    EXPECT_EQ(capture[0].flags, DISCONTINUITY);
    EXPECT_EQ(primary[1].flags, 0u);
    EXPECT_EQ(secondary[1].flags, 0u);
    EXPECT_EQ(capture[1].flags, 0u);
    EXPECT_EQ(primary[0].seq, 3u) << "a loss does not skip sequence numbers";
    EXPECT_EQ(primary[0].frame_index, 3u * 960);
}

TEST(Intake, CallbackBufferLossesAreReportedAndMarkTheNextChunk) {
    Harness h = started_harness();
    h.push_chunks(1);
    ASSERT_EQ(poll_chunks(*h.stream, 1).size(), 1u);
    h.fake->record_corrupt_buffer(480);
    h.push_chunks(1);
    auto chunks = poll_chunks(*h.stream, 1);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].flags, DISCONTINUITY);
    auto losses = of_kind(drain_events(*h.stream), EventTag::AudioLoss);
    ASSERT_EQ(losses.size(), 1u);
    EXPECT_EQ(losses[0].loss().reason, LossReason::CorruptBuffer);
    EXPECT_EQ(losses[0].loss().samples, 480u);
}

TEST(Intake, CaptureGapAdvancesThePtsByTheLostTime) {
    struct Case {
        NativeFormat native;
        uint64_t gap_frames;
    };
    // Gaps far longer than any scheduling delay of this test, so that the
    // wall clock never decides the pts after the gap.
    for (const Case& c : {Case{{48000, 2}, 48000}, Case{{48000, 1}, 12000 * 10 + 7}}) {
        SCOPED_TRACE(testing::Message() << c.native.channels << " channels, gap " << c.gap_frames);
        Harness h = started_harness({}, c.native);
        std::vector<float> block(size_t(960) * 5 * c.native.channels, 0.25f);
        ASSERT_EQ(h.fake->push(block), block.size());
        auto before = poll_chunks(*h.stream, 5);
        ASSERT_EQ(before.size(), 5u);
        h.fake->record_capture_gap(c.gap_frames * c.native.channels);
        ASSERT_EQ(h.fake->push(block), block.size());
        auto after = poll_chunks(*h.stream, 5);
        ASSERT_EQ(after.size(), 5u);

        auto losses = of_kind(drain_events(*h.stream), EventTag::AudioLoss);
        ASSERT_EQ(losses.size(), 1u);
        EXPECT_EQ(losses[0].loss(), (AudioLoss{c.gap_frames * c.native.channels, 48000, c.native.channels,
                                               LossReason::CaptureGap, LossPath::capture()}));
        // Chunk times step by whole nanoseconds per frame (20 ms less 320
        // ns per chunk); 2 µs covers that rounding, not a missing gap.
        const int64_t gap_ns = int64_t(c.gap_frames) * 1'000'000'000 / 48000;
        EXPECT_EQ(after[0].flags, DISCONTINUITY);
        EXPECT_NEAR(after[0].pts_ns - before[4].pts_ns, 20'000'000 + gap_ns, 2000);
        EXPECT_EQ(after[0].frame_index, 5u * 960) << "frame numbers count delivered audio only";
        for (size_t i = 1; i < after.size(); ++i) {
            EXPECT_EQ(after[i].flags, 0u);
            EXPECT_NEAR(after[i].pts_ns - after[i - 1].pts_ns, 20'000'000, 2000);
        }
    }
}

TEST(Intake, PausedChunksAreDiscardedAndResumeMarksADiscontinuity) {
    Harness h = started_harness();
    EXPECT_TRUE(h.stream->resume().ok()) << "resume without pause changes nothing";
    h.push_chunks(2);
    auto before = poll_chunks(*h.stream, 2);
    ASSERT_EQ(before.size(), 2u);
    EXPECT_EQ(before[1].flags, 0u);

    h.stream->pause();
    EXPECT_TRUE(h.stream->is_paused());
    h.push_chunks(3);
    EXPECT_FALSE(h.stream->poll_chunk());
    ASSERT_TRUE(h.stream->resume().ok());
    EXPECT_FALSE(h.stream->is_paused());

    h.push_chunks(2);
    auto after = poll_chunks(*h.stream, 2);
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0].seq, 2u) << "discarded chunks take no sequence numbers";
    EXPECT_EQ(after[0].frame_index, 5u * 960) << "but their audio keeps its place on the timeline";
    EXPECT_EQ(after[0].flags, DISCONTINUITY);
    EXPECT_EQ(after[1].flags, 0u);
}

TEST(Intake, GainAppliesFromTheNextChunkAndFlagsClipping) {
    StreamConfig config;
    config.gain = 2.0f;
    Harness h = started_harness(config);
    h.push_chunks(1, 0.6f);
    auto loud = poll_chunks(*h.stream, 1);
    ASSERT_EQ(loud.size(), 1u);
    EXPECT_EQ(loud[0].flags, CLIPPED);
    EXPECT_EQ(loud[0].data.front(), 1.0f);
    EXPECT_EQ(loud[0].peak, 1.0f);

    ASSERT_TRUE(h.stream->set_gain(1.0f).ok());
    h.push_chunks(1, 1.5f);
    auto hot = poll_chunks(*h.stream, 1);
    ASSERT_EQ(hot.size(), 1u);
    EXPECT_EQ(hot[0].flags, 0u) << "unity gain passes even out-of-range samples unflagged";
    EXPECT_EQ(hot[0].data.front(), 1.5f);
    EXPECT_EQ(hot[0].peak, 1.5f);
    EXPECT_FLOAT_EQ(hot[0].rms, 1.5f);
}

TEST(Intake, PrimaryEvictionsAreCountedAndReported) {
    StreamConfig config;
    config.ring_capacity_chunks = 2;
    Harness h = started_harness(config);
    h.push_chunks(5);
    // The last chunk may still be on its way into the ring.
    ASSERT_TRUE(eventually([&] { return h.stream->dropped_chunks() == 3; }));
    auto dropped = of_kind(drain_events(*h.stream), EventTag::ChunkDropped);
    ASSERT_EQ(dropped.size(), 3u);
    EXPECT_EQ(dropped[0].count(), 1u);
    EXPECT_EQ(dropped[2].count(), 3u);
    EXPECT_EQ(h.stream->dropped_chunks(), 3u);

    auto chunks = poll_chunks(*h.stream, 2);
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].seq, 3u);
    EXPECT_EQ(chunks[0].flags, DISCONTINUITY);
    EXPECT_EQ(chunks[0].dropped_before, 2u);
    EXPECT_EQ(chunks[1].flags, 0u);
    EXPECT_EQ(chunks[1].dropped_before, 3u);
}

TEST(Intake, SecondaryAndCaptureEvictionsAreAudioLosses) {
    StreamConfig config;
    config.ring_capacity_chunks = 1;
    config.secondary = OutputFormat{16000, 1};
    Harness h = open_harness(config);
    ASSERT_TRUE(h.stream->enable_capture_tap().ok());
    ASSERT_TRUE(h.stream->start().ok());
    h.push_chunks(4);
    // Each ring keeps only its newest chunk: three capture chunks and two
    // secondary ones (that output lags one chunk behind) are evicted.
    std::vector<Event> events;
    ASSERT_TRUE(eventually([&] {
        for (Event& e : drain_events(*h.stream)) events.push_back(std::move(e));
        return of_kind(events, EventTag::AudioLoss).size() >= 5;
    }));
    auto secondary = poll_secondary_now(*h.stream);
    auto capture = poll_capture_now(*h.stream);
    ASSERT_EQ(secondary.size(), 1u);
    ASSERT_EQ(capture.size(), 1u);
    EXPECT_EQ(secondary[0].seq, 2u);
    EXPECT_EQ(capture[0].seq, 3u);

    size_t secondary_losses = 0, capture_losses = 0;
    for (const Event& e : of_kind(events, EventTag::AudioLoss)) {
        const AudioLoss& loss = e.loss();
        if (loss.path == LossPath::output(OutputTapId::Secondary)) {
            ++secondary_losses;
            EXPECT_EQ(loss.reason, LossReason::OutputOverflow);
            EXPECT_EQ(loss.samples, 320u);
            EXPECT_EQ(loss.sample_rate, 16000u);
            EXPECT_EQ(loss.channels, 1u);
        } else {
            ++capture_losses;
            EXPECT_EQ(loss.path, LossPath::capture());
            EXPECT_EQ(loss.reason, LossReason::RawOverflow);
            EXPECT_EQ(loss.samples, 1920u);
            EXPECT_EQ(loss.sample_rate, 48000u);
            EXPECT_EQ(loss.channels, 2u);
        }
    }
    EXPECT_EQ(secondary_losses, 2u);
    EXPECT_EQ(capture_losses, 3u);
}

TEST(Intake, FinalPassPadsThePrimaryAndShortensTheCaptureChunk) {
    Harness h = open_harness();
    ASSERT_TRUE(h.stream->enable_capture_tap().ok());
    ASSERT_TRUE(h.stream->start().ok());
    h.push_chunks(1, 0.5f);
    ASSERT_EQ(h.fake->push_frames(100, 0.5f), 200u);
    ASSERT_TRUE(h.stream->stop_checked().ok());

    auto primary = poll_now(*h.stream);
    ASSERT_EQ(primary.size(), 2u);
    EXPECT_EQ(primary[1].flags, PADDED);
    EXPECT_EQ(primary[1].frames, 960u);
    EXPECT_EQ(primary[1].data[199], 0.5f);
    EXPECT_EQ(primary[1].data[200], 0.0f);
    auto capture = poll_capture_now(*h.stream);
    ASSERT_EQ(capture.size(), 2u);
    EXPECT_EQ(capture[1].frames, 100u);
    EXPECT_EQ(capture[1].frame_index, 960u);
    EXPECT_EQ(capture[1].flags, 0u);
}

TEST(Intake, ResamplesMonoSourcesToTheOutputFormat) {
    Harness h = started_harness({}, NativeFormat{44100, 1});
    for (int i = 0; i < 10; ++i) ASSERT_EQ(h.fake->push_frames(882, 0.25f), 882u);
    auto chunks = poll_chunks(*h.stream, 8);
    ASSERT_EQ(chunks.size(), 8u);
    for (size_t i = 0; i < chunks.size(); ++i) {
        EXPECT_EQ(chunks[i].frames, 960u);
        EXPECT_EQ(chunks[i].data.size(), 1920u);
        EXPECT_EQ(chunks[i].frame_index, 960u * i);
    }
    EXPECT_NEAR(chunks.back().data[1000], 0.25f, 1e-3);
}

TEST(Intake, IntegratedDenoiserDelaysTheCanonicalAudio) {
    Harness h = open_harness();
    h.stream->set_denoise(true);
    ASSERT_TRUE(h.stream->start().ok());
    h.push_chunks(2, 0.5f);
    auto chunks = poll_chunks(*h.stream, 2);
    ASSERT_EQ(chunks.size(), 2u);
    // Without the denoiser these samples would be the 0.5 pushed: the
    // denoiser's delay is exact silence, then comes the pushed audio.
    for (size_t i = 0; i < 2 * 480; ++i) ASSERT_EQ(chunks[0].data[i], 0.0f) << i;
    EXPECT_GT(std::abs(chunks[0].data[2 * 720]), 0.1f) << "the pushed audio, 480 samples late";
}

}  // namespace
}  // namespace tonvik::test
