#include "dsp/resampler_state.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "signal_util.hpp"

namespace tonvik {
namespace {

TEST(ResamplerState, ChunkIsTwentyMillisecondsAndAtLeast64Frames) {
    struct Case {
        uint32_t in, out;
        uint16_t channels;
        std::size_t chunk;
    };
    for (const Case c : {Case{44100, 48000, 2, 882}, Case{48000, 16000, 1, 960}, Case{3000, 48000, 2, 64},
                         Case{1000, 48000, 1, 64}, Case{8000, 48000, 2, 160}}) {
        auto r = ResamplerState::create(c.in, c.out, c.channels);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r->chunk_frames(), c.chunk) << c.in;
    }
}

TEST(ResamplerState, DrainsOnlyWholeChunksAndIsSplitInvariant) {
    // One stage (44.1 -> 48 kHz) and two (44.1 -> 16 kHz, halved first).
    for (const uint32_t out_rate : {48000u, 16000u}) {
        SCOPED_TRACE(out_rate);
        const auto in = test::noise(882 * 2 * 7 + 300, 5);
        auto whole = ResamplerState::create(44100, out_rate, 2);
        auto split = ResamplerState::create(44100, out_rate, 2);
        ASSERT_TRUE(whole.ok() && split.ok());

        std::vector<float> a, b;
        whole->push(in);
        auto produced = whole->drain_into(a);
        ASSERT_TRUE(produced.ok());
        EXPECT_EQ(*produced * 2, a.size());
        EXPECT_EQ(whole->buffered_frames(), 150u);

        uint64_t total = 0;
        for (std::size_t at = 0; at < in.size(); at += 334) {
            split->push(std::span(in).subspan(at, std::min<std::size_t>(334, in.size() - at)));
            auto n = split->drain_into(b);
            ASSERT_TRUE(n.ok());
            total += *n;
            EXPECT_LT(split->buffered_frames(), 882u);
        }
        EXPECT_EQ(total, *produced);
        EXPECT_EQ(a, b);
    }
}

// Rates whose decimation halves the rate first, and whole factors that stay one stage.
struct StageCase {
    uint32_t in, out;
    bool halves_first;
};
constexpr StageCase kStageCases[] = {
    {44100, 16000, true}, {44100, 8000, true}, {47999, 16000, true}, {48000, 16000, false}, {48000, 8000, false}};

std::vector<float> resample_tone(const StageCase& c, double freq) {
    auto r = ResamplerState::create(c.in, c.out, 1);
    std::vector<float> out;
    if (!r.ok()) return out;
    r->push(test::sine(c.in / 2, freq, c.in));
    if (!r->drain_into(out).ok()) out.clear();
    return out;
}

TEST(ResamplerState, DecimationRejectsFromTheOutputNyquistFrequencyOnAndPassesFlat) {
    for (const auto& c : kStageCases) {
        SCOPED_TRACE(testing::Message() << c.in << "->" << c.out);
        auto r = ResamplerState::create(c.in, c.out, 1);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r->halves_first(), c.halves_first);
        // Up to the input Nyquist frequency, through the band the halving
        // stage folds onto the final stage's transition band.
        const double nyquist = c.out / 2.0, top = c.in / 2.0;
        for (double u : {0.0, 0.01, 0.05, 0.2, 0.35, 0.5, 0.7, 0.9, 0.99}) {
            const double freq = nyquist + u * (top - nyquist);
            const auto out = resample_tone(c, freq);
            ASSERT_FALSE(out.empty());
            EXPECT_LT(test::rms_db(out, 1, 0, out.size() / 4, out.size(), 0.5), -100.0) << freq << " Hz";
        }
        for (int i = 0; i <= 8; ++i) {
            const double freq = 50.0 * std::pow(0.9 * nyquist / 50.0, i / 8.0);
            const auto out = resample_tone(c, freq);
            ASSERT_FALSE(out.empty());
            const double gain = test::tone_gain_db(out, 1, 0, out.size() / 4, out.size(), freq, c.out, 0.5);
            EXPECT_LT(std::fabs(gain), 0.05) << freq << " Hz";
        }
    }
}

TEST(ResamplerState, FlushProcessesThePaddedPartialChunkOnce) {
    auto r = ResamplerState::create(48000, 16000, 1);
    ASSERT_TRUE(r.ok());
    std::vector<float> out;
    auto nothing = r->flush_into(out);
    ASSERT_TRUE(nothing.ok());
    EXPECT_EQ(*nothing, 0u);
    EXPECT_TRUE(out.empty());

    r->push(std::vector<float>(960 + 100, 0.5f));
    ASSERT_TRUE(r->drain_into(out).ok());
    EXPECT_EQ(out.size(), 319u);
    const std::size_t expected_tail = r->resampler().next_output_frames();
    auto tail = r->flush_into(out);
    ASSERT_TRUE(tail.ok());
    EXPECT_EQ(*tail, expected_tail);
    EXPECT_EQ(out.size(), 319u + expected_tail);
    EXPECT_EQ(r->buffered_frames(), 0u);
    // The real samples come out first, the zero padding decays afterwards.
    EXPECT_NEAR(out[319 + 10], 0.5f, 1e-4f);
    EXPECT_NEAR(out.back(), 0.0f, 1e-4f);
}

TEST(ResamplerState, ConstructionFailureIsABackendError) {
    struct Case {
        uint32_t in, out;
        uint16_t channels;
        const char* text;
    };
    for (const Case c : {Case{0, 48000, 2, "failed to construct sinc resampler: resample ratio inf must be a finite "
                                           "positive number"},
                         Case{48000, 0, 2, "failed to construct sinc resampler: resample ratio 0 must be a finite "
                                           "positive number"},
                         Case{44100, 48000, 0, "failed to construct sinc resampler: channel count must be at least 1"}}) {
        auto r = ResamplerState::create(c.in, c.out, c.channels);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().tag(), ErrorTag::Backend);
        EXPECT_EQ(r.error().message(), c.text);
    }
}

}  // namespace
}  // namespace tonvik
