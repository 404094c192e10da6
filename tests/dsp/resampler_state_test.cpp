#include "dsp/resampler_state.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <span>
#include <vector>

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
    // One stage (44.1 -> 48 kHz) and two (44.1 -> 24 -> 16 kHz).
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

// Rates whose decimation runs a first stage (to 3/2 of the output rate when
// that ratio has exact phases, else to half the input rate: 47999 Hz), and
// whole factors that stay one stage.
struct StageCase {
    uint32_t in, out;
    double first_ratio;  // 0: one stage
};
constexpr StageCase kStageCases[] = {{44100, 16000, 24000.0 / 44100.0},
                                     {44100, 8000, 12000.0 / 44100.0},
                                     {47999, 16000, 0.5},
                                     {48000, 16000, 0.0},
                                     {48000, 8000, 0.0}};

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
        const SincResampler* first = r->first_stage();
        EXPECT_EQ(first ? first->ratio() : 0.0, c.first_ratio);
        EXPECT_NEAR(r->resampler().ratio(), c.out / (c.in * (first ? first->ratio() : 1.0)), 1e-12);
        // Up to the input Nyquist frequency, through the band the first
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

TEST(ResamplerState, TwoStagesYieldFixedCountsAndTheDelayOfBothKernels) {
    // Output j of the final stage interpolates its input at (j + 1) / r2 -
    // T2 / 2, and sample i of the first stage's output the input at
    // (i + 1) / r1 - T1 / 2: against the sine delayed by both, a sample out
    // of place anywhere would show as a large residual (47999 Hz blends the
    // final stage's phases: about -115 dB). After the first
    // chunk every 20 ms chunk yields the same count.
    struct Case {
        uint32_t in, out;
        std::size_t steady;
    };
    for (const Case c : {Case{44100, 16000, 320}, Case{44100, 8000, 160}, Case{47999, 16000, 0}}) {
        SCOPED_TRACE(testing::Message() << c.in << "->" << c.out);
        auto r = ResamplerState::create(c.in, c.out, 1);
        ASSERT_TRUE(r.ok());
        const SincResampler* first = r->first_stage();
        ASSERT_NE(first, nullptr);
        const double mid = c.in * first->ratio();
        const std::size_t chunk = r->chunk_frames();
        const auto in = test::sine(chunk * 50, 1000.0, c.in);
        std::vector<float> out;
        std::vector<uint64_t> counts;
        for (std::size_t at = 0; at < in.size(); at += chunk) {
            r->push(std::span(in).subspan(at, chunk));
            auto n = r->drain_into(out);
            ASSERT_TRUE(n.ok());
            counts.push_back(*n);
        }
        if (c.steady != 0) {
            for (std::size_t i = 2; i < counts.size(); ++i) ASSERT_EQ(counts[i], c.steady) << "chunk " << i;
        }
        const double delay = first->taps() / 2.0 / c.in + r->resampler().taps() / 2.0 / mid - 1.0 / mid - 1.0 / c.out;
        const double residual = test::residual_db(out, 1, 0, out.size() / 4, out.size(), 1000.0, c.out, delay, 0.5);
        EXPECT_LT(residual, -100.0);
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
