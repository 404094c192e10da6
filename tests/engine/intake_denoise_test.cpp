// Integrated noise suppression on the intake thread: each denoised output
// is exactly a standalone Denoiser run over that output's chunks as they
// would go out undenoised, restarted at each discontinuity, and ends with
// the denoiser's tail as a chunk of its own.
#include <gtest/gtest.h>

#include <cmath>

#include "engine/chunk_math.hpp"
#include "engine/output_denoiser.hpp"
#include "stream_test_util.hpp"

namespace tonvik::test {
namespace {

using chunk_flags::DISCONTINUITY;
using chunk_flags::PADDED;

constexpr size_t kDelay = 480;  // the denoiser's delay in frames

// A noisy tone, distinct in both channels: 2.5 chunks of 48 kHz stereo.
std::vector<float> source_audio() {
    std::vector<float> samples(2 * 2400);
    uint32_t noise = 12345;
    for (size_t i = 0; i < samples.size(); ++i) {
        noise = noise * 1664525u + 1013904223u;
        const double t = static_cast<double>(i / 2) / 48000.0;
        const double tone = 0.3 * std::sin(2 * M_PI * (i % 2 ? 330.0 : 220.0) * t);
        samples[i] = static_cast<float>(tone + 0.05 * (static_cast<double>(noise >> 8) / (1 << 24) - 0.5));
    }
    return samples;
}

struct Captured {
    std::vector<AudioChunk> primary;
    std::vector<AudioChunk> capture;
};

// The whole output of a stream that captures source_audio() and stops.
Captured capture_source(OutputFormat output, bool denoise) {
    StreamConfig config;
    config.output = output;
    Harness h = open_harness(config);
    EXPECT_TRUE(h.stream->enable_capture_tap().ok());
    h.stream->set_denoise(denoise);
    EXPECT_TRUE(h.stream->start().ok());
    const std::vector<float> audio = source_audio();
    EXPECT_EQ(h.fake->push(audio), audio.size());
    EXPECT_TRUE(h.stream->stop_checked().ok());
    return {poll_now(*h.stream), poll_capture_now(*h.stream)};
}

std::vector<float> joined(const std::vector<AudioChunk>& chunks) {
    std::vector<float> all;
    for (const AudioChunk& c : chunks) all.insert(all.end(), c.data.begin(), c.data.end());
    return all;
}

// The denoised output against a standalone denoiser over the plain one.
void expect_denoised(const std::vector<AudioChunk>& plain, const std::vector<AudioChunk>& denoised,
                     uint16_t channels, uint32_t last_flags) {
    ASSERT_FALSE(plain.empty());
    ASSERT_EQ(denoised.size(), plain.size() + 1) << "the same chunks, then the tail";
    for (size_t i = 0; i < plain.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(denoised[i].seq, plain[i].seq);
        EXPECT_EQ(denoised[i].frames, plain[i].frames);
        EXPECT_EQ(denoised[i].frame_index, plain[i].frame_index);
        EXPECT_EQ(denoised[i].flags, plain[i].flags);
        EXPECT_FALSE(denoised[i].denoiser_tail);
        const Levels levels = measure_levels(denoised[i].data);
        EXPECT_EQ(denoised[i].peak, levels.peak) << "levels of the denoised audio";
        EXPECT_EQ(denoised[i].rms, levels.rms);
    }
    EXPECT_EQ(plain.back().flags, last_flags);

    Denoiser reference = std::move(Denoiser::create(channels)).value();
    std::vector<float> expected = joined(plain);
    ASSERT_TRUE(reference.process(expected).ok());
    const std::vector<float> expected_tail = reference.flush();
    std::vector<float> got = joined(denoised);
    const std::vector<float> got_tail(got.end() - static_cast<std::ptrdiff_t>(kDelay * channels), got.end());
    got.resize(got.size() - kDelay * channels);
    EXPECT_EQ(got, expected);
    EXPECT_EQ(got_tail, expected_tail);
    EXPECT_TRUE(std::any_of(got_tail.begin(), got_tail.end(), [](float s) { return s != 0.0f; }))
        << "the tail holds captured audio";

    const AudioChunk& last = denoised[denoised.size() - 2];
    const AudioChunk& tail = denoised.back();
    EXPECT_TRUE(tail.denoiser_tail);
    EXPECT_EQ(tail.frames, kDelay);
    EXPECT_EQ(tail.data.size(), kDelay * channels);
    EXPECT_EQ(tail.seq, last.seq + 1);
    EXPECT_EQ(tail.frame_index, last.frame_index + last.frames);
    EXPECT_EQ(tail.pts_ns, last.pts_ns + frames_duration_ns(last.frames, kCanonicalRate));
    EXPECT_EQ(tail.flags, 0u);
    const Levels levels = measure_levels(tail.data);
    EXPECT_EQ(tail.peak, levels.peak);
    EXPECT_EQ(tail.rms, levels.rms);
}

TEST(IntakeDenoise, EachOutputIsTheDenoiserOverItsPlainChunksThenItsTail) {
    for (uint16_t channels : {uint16_t{2}, uint16_t{1}}) {
        SCOPED_TRACE(channels);
        const OutputFormat output{48000, channels};
        const Captured plain = capture_source(output, false);
        const Captured denoised = capture_source(output, true);
        // The primary pads its last chunk; the capture tap (what a whisper
        // attachment reads) shortens it instead.
        expect_denoised(plain.primary, denoised.primary, channels, PADDED);
        expect_denoised(plain.capture, denoised.capture, 2, 0);
        EXPECT_EQ(plain.capture.back().frames, 480u);
    }
}

TEST(IntakeDenoise, ADiscontinuityStartsAFreshDenoiserAndAPausedEndHasNoTail) {
    Harness h = open_harness();
    h.stream->set_denoise(true);
    ASSERT_TRUE(h.stream->start().ok());
    h.push_chunks(2, 0.5f);
    ASSERT_EQ(poll_chunks(*h.stream, 2).size(), 2u);
    h.stream->pause();
    h.push_chunks(1, 0.5f);
    ASSERT_TRUE(h.stream->resume().ok());
    h.push_chunks(2, 0.5f);
    auto after = poll_chunks(*h.stream, 2);
    ASSERT_EQ(after.size(), 2u);
    ASSERT_EQ(after[0].flags, DISCONTINUITY);
    for (size_t i = 0; i < 2 * kDelay; ++i) ASSERT_EQ(after[0].data[i], 0.0f) << "the fresh denoiser's delay, " << i;
    EXPECT_NE(after[0].data[2 * kDelay], 0.0f);

    h.stream->pause();
    ASSERT_TRUE(h.stream->stop_checked().ok());
    EXPECT_TRUE(poll_now(*h.stream).empty()) << "a paused stream delivers no tail";
}

TEST(IntakeDenoise, AStreamThatDeliveredNothingEndsWithoutATail) {
    Harness h = open_harness();
    h.stream->set_denoise(true);
    ASSERT_TRUE(h.stream->enable_capture_tap().ok());
    ASSERT_TRUE(h.stream->start().ok());
    ASSERT_TRUE(h.stream->stop_checked().ok());
    EXPECT_TRUE(poll_now(*h.stream).empty());
    EXPECT_TRUE(poll_capture_now(*h.stream).empty());
}

TEST(OutputDenoiser, RunsOnlyAt48kHzMonoOrStereoAndRestartsAtADiscontinuity) {
    EXPECT_FALSE(OutputDenoiser::for_output({44100, 2}));
    EXPECT_FALSE(OutputDenoiser::for_output({48000, 3}));
    auto denoiser = OutputDenoiser::for_output({48000, 2});
    ASSERT_TRUE(denoiser);
    EXPECT_EQ(denoiser->channels(), 2u);

    std::vector<float> first(2 * 960, 0.3f);
    denoiser->process(first, 0);
    EXPECT_EQ(first[0], 0.0f) << "the first frame is the latency padding";
    std::vector<float> next(2 * 960, 0.3f);
    denoiser->process(next, 0);
    EXPECT_NE(next[0], 0.0f) << "a continuing chunk carries the delayed audio";
    std::vector<float> fresh(2 * 960, 0.3f);
    denoiser->process(fresh, DISCONTINUITY);
    EXPECT_EQ(fresh[0], 0.0f) << "a discontinuous chunk starts a new stream";
    EXPECT_EQ(denoiser->flush().size(), 2u * kDelay) << "the denoiser's whole delay";
}

}  // namespace
}  // namespace tonvik::test
