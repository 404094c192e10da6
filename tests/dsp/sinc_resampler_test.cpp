#include "dsp/sinc_resampler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <vector>

#include "core/simd.hpp"
#include "dsp/sinc_block_kernels.hpp"
#include "signal_util.hpp"

namespace tonvik {
namespace {

SincResampler make(double ratio, std::size_t block, std::size_t channels = 1, double max_rel = 1.0) {
    auto r = SincResampler::create(ratio, max_rel, block, channels);
    EXPECT_TRUE(r.ok()) << r.error();
    return std::move(r).value();
}

// Runs every block of `in` through the resampler and returns all output.
std::vector<float> run(SincResampler& r, const std::vector<float>& in, std::vector<std::size_t>* counts = nullptr) {
    const std::size_t ch = r.channels(), block = r.block_frames();
    std::vector<float> out, scratch(r.max_output_per_block() * ch);
    for (std::size_t at = 0; at + block * ch <= in.size(); at += block * ch) {
        auto n = r.process_interleaved(std::span(in).subspan(at, block * ch), scratch);
        EXPECT_TRUE(n.ok()) << n.error();
        if (counts) counts->push_back(*n);
        out.insert(out.end(), scratch.begin(), scratch.begin() + *n * ch);
    }
    return out;
}

struct ClockCase {
    double in_rate, out_rate;
    std::size_t block, first, steady;
};

TEST(SincResamplerClock, BlockOutputCountsAreFixed) {
    const ClockCase cases[] = {
        {48000, 16000, 960, 319, 320},
        {8000, 16000, 256, 508, 512},
        {48000, 44100, 960, 880, 882},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.in_rate << "->" << c.out_rate);
        auto r = make(c.out_rate / c.in_rate, c.block);
        EXPECT_EQ(r.next_output_frames(), c.first);
        std::vector<std::size_t> counts;
        run(r, std::vector<float>(c.block * 200, 0.0f), &counts);
        ASSERT_EQ(counts.size(), 200u);
        EXPECT_EQ(counts[0], c.first);
        for (std::size_t i = 1; i < counts.size(); ++i) ASSERT_EQ(counts[i], c.steady) << "block " << i;
    }
}

TEST(SincResamplerClock, InexactStepKeepsTheLongRunRate) {
    // When 1 / ratio is not a binary fraction the accumulated position
    // rounds, so single blocks may differ by one output; the total never drifts.
    const ClockCase cases[] = {{44100, 48000, 882, 0, 960}, {16000, 48000, 320, 0, 960}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.in_rate << "->" << c.out_rate);
        auto r = make(c.out_rate / c.in_rate, c.block, 2);
        std::vector<std::size_t> counts;
        run(r, std::vector<float>(c.block * 2 * 3000, 0.0f), &counts);
        std::size_t total = 0;
        for (std::size_t i = 1; i < counts.size(); ++i) {
            ASSERT_GE(counts[i], c.steady - 1);
            ASSERT_LE(counts[i], c.steady + 1);
            total += counts[i];
        }
        EXPECT_NEAR(static_cast<double>(total), static_cast<double>(c.steady) * (counts.size() - 1), 1.0);
    }
}

TEST(SincResamplerClock, CapturePrimingSequence) {
    const double third = 16000.0 / 48000.0;
    const double priming = 0.3342036553524804;
    auto r = make(third, 960, 1, priming / third);
    ASSERT_EQ(r.taps(), 480u);
    EXPECT_EQ(r.output_delay(), 80u);
    // One block of 6 frames (5 + (3 - (240 - 1) % 3) % 3) at the priming ratio.
    ASSERT_TRUE(r.set_block_size(6).ok());
    ASSERT_TRUE(r.set_ratio(priming).ok());
    EXPECT_EQ(r.next_output_frames(), 1u);
    std::vector<float> out(r.max_output_per_block());
    auto n = r.process_interleaved(std::vector<float>(6, 0.0f), out);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, 1u);
    ASSERT_TRUE(r.set_ratio(1.0 / 3.0).ok());
    ASSERT_TRUE(r.set_block_size(960).ok());
    EXPECT_EQ(r.output_delay(), 80u);
    EXPECT_EQ(r.next_output_frames(), 320u);
    std::vector<std::size_t> counts;
    run(r, std::vector<float>(960 * 500, 0.25f), &counts);
    for (auto c : counts) ASSERT_EQ(c, 320u);
}

TEST(SincResamplerClock, ShortBlocksMayProduceNothing) {
    auto r = make(0.5, 64);
    ASSERT_TRUE(r.set_block_size(1).ok());
    EXPECT_EQ(r.next_output_frames(), 0u);
    std::vector<float> out(r.max_output_per_block());
    auto n = r.process_interleaved(std::vector<float>(1, 1.0f), out);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, 0u);
    EXPECT_EQ(r.last_index(), -static_cast<double>(r.taps()));
}

TEST(SincResamplerErrors, TextsNameTheProblem) {
    struct Case {
        double ratio, rel;
        std::size_t block, channels;
        const char* text;
    };
    const Case cases[] = {
        {1.0, 1.0, 960, 0, "channel count must be at least 1"},
        {1.0, 1.0, 0, 1, "block size must be at least 1"},
        {0.0, 1.0, 960, 1, "resample ratio 0 must be a finite positive number"},
        {INFINITY, 1.0, 960, 1, "resample ratio inf must be a finite positive number"},
        {1.0, -2.0, 960, 1, "maximum relative ratio -2 must be a finite positive number"},
    };
    for (const auto& c : cases) {
        auto r = SincResampler::create(c.ratio, c.rel, c.block, c.channels);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.text);
    }

    auto r = make(0.5, 100, 1, 2.0);
    for (std::size_t bad : {std::size_t{0}, std::size_t{101}}) {
        auto e = r.set_block_size(bad);
        ASSERT_FALSE(e.ok());
        EXPECT_EQ(e.error(), "block size " + std::to_string(bad) + " is outside the allowed range 1 to 100");
    }
    EXPECT_TRUE(r.set_ratio(1.0).ok());
    EXPECT_TRUE(r.set_ratio(0.25).ok());
    auto e = r.set_ratio(1.01);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error(), "resample ratio 1.01 is outside the allowed range 0.25 to 1");

    std::vector<float> out(r.max_output_per_block());
    auto short_in = r.process_interleaved(std::vector<float>(99), out);
    ASSERT_FALSE(short_in.ok());
    EXPECT_EQ(short_in.error(), "input holds 99 frames, the block needs 100");
    auto short_out = r.process_interleaved(std::vector<float>(100), std::span<float>(out).first(3));
    ASSERT_FALSE(short_out.ok());
    EXPECT_EQ(short_out.error(), "output has room for 3 frames, the block produces " +
                                     std::to_string(r.next_output_frames()));
}

TEST(SincResamplerErrors, RatioChangeWithinRangeKeepsOutputBounded) {
    // Jumping between the extremes of the allowed range never exceeds the
    // advertised output bound nor leaves the buffered history, even when the
    // step between outputs changes by hundreds of frames.
    struct Case {
        double ratio, max_rel;
        std::size_t block;
    };
    for (const Case c : {Case{1.0 / 6.0, 1.5, 960}, Case{0.01, 4.0, 960}, Case{2.0, 3.0, 100}}) {
        SCOPED_TRACE(c.ratio);
        auto r = make(c.ratio, c.block, 2, c.max_rel);
        std::vector<float> in = test::noise(c.block * 2, 3), out(r.max_output_per_block() * 2);
        for (int i = 0; i < 40; ++i) {
            ASSERT_TRUE(r.set_ratio(i % 2 ? c.ratio / c.max_rel : c.ratio * c.max_rel).ok());
            ASSERT_TRUE(r.set_block_size(i % 3 ? c.block : 7).ok());
            ASSERT_LE(r.next_output_frames(), r.max_output_per_block());
            auto n = r.process_interleaved(in, out);
            ASSERT_TRUE(n.ok()) << n.error();
        }
    }
}

struct ToneCase {
    double in_rate, out_rate, freq;
    std::size_t channels;
};

TEST(SincResamplerQuality, SineMatchesTheIdealDelayedSine) {
    // Output frame j interpolates the input at (j + 1) / ratio - T / 2 frames;
    // against the ideal sine at that delay, the error is the resampler's THD+N.
    const ToneCase cases[] = {
        {44100, 48000, 1000, 2}, {48000, 16000, 997, 1}, {8000, 16000, 440, 1}, {48000, 44100, 5000, 1},
        {16000, 48000, 3000, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.in_rate << "->" << c.out_rate << " " << c.freq << " Hz");
        const auto block = static_cast<std::size_t>(c.in_rate / 50);
        auto r = make(c.out_rate / c.in_rate, block, c.channels);
        auto out = run(r, test::sine(block * 100, c.freq, c.in_rate, 0.5, c.channels));
        const std::size_t frames = out.size() / c.channels;
        for (std::size_t ch = 0; ch < c.channels; ++ch) {
            EXPECT_LT(test::residual_db(out, c.channels, ch, 400, frames, c.freq, c.out_rate,
                                        (r.taps() / 2.0) / c.in_rate - 1.0 / c.out_rate, 0.5),
                      -90.0);
        }
    }
}

TEST(SincResamplerQuality, DcPassesWithUnitGain) {
    auto r = make(48000.0 / 44100.0, 882);
    auto out = run(r, std::vector<float>(882 * 20, 0.75f));
    for (std::size_t k = 200; k < out.size(); ++k) ASSERT_NEAR(out[k], 0.75f, 2e-6f) << k;
}

// Every inner loop this processor can run, for comparison with the portable one.
std::vector<SincBlockFn> simd_loops() {
    std::vector<SincBlockFn> loops{best_sinc_block_fn()};
#if defined(__x86_64__)
    if (simd_level() >= SimdLevel::Avx2) loops.push_back(&run_sinc_block_avx2);
    if (simd_level() >= SimdLevel::Avx512) loops.push_back(&run_sinc_block_avx512);
#endif
    return loops;
}

TEST(SincResamplerQuality, SimdLoopsAgreeWithThePortableLoop) {
    // Ratios with zero fractions (48 -> 16), a short output period (44.1 ->
    // 48, where stereo kernels are shared per residue), none (odd rates),
    // decimating kernels with exact (44.1 -> 16) or blended phases, whole
    // decimation factors (3, 2, 6) and two outputs per three frames (24 ->
    // 16) with outputs of one phase in vector lanes, and many exact phases
    // (44.1 -> 16 and 44.1 -> 24: 160 and 80) with outputs of consecutive
    // phases in vector lanes.
    for (SincBlockFn loop : simd_loops()) {
        for (std::size_t channels : {1, 2, 3}) {
            for (double ratio : {48000.0 / 44100.0, 1.0 / 3.0, 2.0, 47999.0 / 44100.0, 16000.0 / 44100.0,
                                 16000.0 / 47999.0, 0.5, 1.0 / 6.0, 2.0 / 3.0, 24000.0 / 44100.0}) {
                SCOPED_TRACE(testing::Message() << channels << " channels, ratio " << ratio);
                auto fast = make(ratio, 480, channels);
                auto portable = make(ratio, 480, channels);
                fast.use_block_fn(loop);
                portable.use_block_fn(&run_sinc_block_portable);
                const auto in = test::noise(480 * channels * 20, 7);
                const auto a = run(fast, in), b = run(portable, in);
                ASSERT_EQ(a.size(), b.size());
                for (std::size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(a[i], b[i], 2e-6f) << i;
                EXPECT_EQ(fast.last_index(), portable.last_index());
            }
        }
    }
}

TEST(SincResamplerQuality, ChannelsStayApart) {
    // Stereo output equals two mono runs of the separate channels.
    auto stereo = make(48000.0 / 44100.0, 441, 2);
    auto left = make(48000.0 / 44100.0, 441, 1), right = make(48000.0 / 44100.0, 441, 1);
    const auto l = test::noise(441 * 10, 1), rr = test::sine(441 * 10, 3000, 44100);
    std::vector<float> both(l.size() * 2);
    for (std::size_t i = 0; i < l.size(); ++i) both[2 * i] = l[i], both[2 * i + 1] = rr[i];
    const auto s = run(stereo, both), a = run(left, l), b = run(right, rr);
    ASSERT_EQ(s.size(), 2 * a.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        ASSERT_NEAR(s[2 * i], a[i], 1e-6f);
        ASSERT_NEAR(s[2 * i + 1], b[i], 1e-6f);
    }
}

// Downsampling below 0.9 uses the decimating kernel: a table of the exact
// phases of the ratio for the first three, blended phases for the odd rate.
struct DecimationCase {
    double in_rate, out_rate;
};
constexpr DecimationCase kExactDecimations[] = {{48000, 16000}, {44100, 16000}, {48000, 8000},
                                                {48000, 24000}, {24000, 16000}, {44100, 24000}};
constexpr DecimationCase kDecimations[] = {{48000, 16000}, {44100, 16000}, {48000, 8000}, {48000, 24000},
                                           {47999, 16000}};

// Resamples 0.5 s of a sine in 20 ms blocks.
std::vector<float> resample_tone(const DecimationCase& c, double freq) {
    const auto block = static_cast<std::size_t>(c.in_rate / 50);
    auto r = make(c.out_rate / c.in_rate, block);
    return run(r, test::sine(block * 25, freq, c.in_rate));
}

TEST(SincResamplerDecimation, RejectsEverythingFromTheOutputNyquistFrequencyOn) {
    // A tone above the output Nyquist frequency would fold back into the
    // output band; from that frequency up to the input's it is rejected by
    // at least 100 dB (the interpolating kernel let 9 kHz through 48 -> 16
    // kHz at -44 dB).
    for (const auto& c : kDecimations) {
        const double nyquist = c.out_rate / 2, top = c.in_rate / 2;
        for (double u : {0.0, 0.01, 0.05, 0.2, 0.5, 0.9}) {
            const double freq = nyquist + u * (top - nyquist);
            SCOPED_TRACE(testing::Message() << c.in_rate << "->" << c.out_rate << " " << freq << " Hz");
            const auto out = resample_tone(c, freq);
            EXPECT_LT(test::rms_db(out, 1, 0, out.size() / 4, out.size(), 0.5), -100.0);
        }
    }
}

TEST(SincResamplerDecimation, PassbandIsFlatTo90PercentOfTheOutputNyquistFrequency) {
    for (const auto& c : kDecimations) {
        const double top = 0.9 * c.out_rate / 2;
        double lo = 1e9, hi = -1e9;
        for (int i = 0; i <= 12; ++i) {
            const double freq = 50.0 * std::pow(top / 50.0, i / 12.0);
            SCOPED_TRACE(testing::Message() << c.in_rate << "->" << c.out_rate << " " << freq << " Hz");
            const auto out = resample_tone(c, freq);
            const double gain = test::tone_gain_db(out, 1, 0, out.size() / 4, out.size(), freq, c.out_rate, 0.5);
            EXPECT_LT(std::fabs(gain), 0.1);
            lo = std::min(lo, gain);
            hi = std::max(hi, gain);
        }
        EXPECT_LE(hi - lo, 0.1) << c.in_rate << "->" << c.out_rate;
    }
}

TEST(SincResamplerDecimation, BlockSplitsDoNotChangeTheOutput) {
    // The same stream in one call and in blocks of changing sizes: every
    // output lands on the same kernel phase, so the values are identical.
    for (const auto& c : kExactDecimations) {
        SCOPED_TRACE(testing::Message() << c.in_rate << "->" << c.out_rate);
        const auto total = static_cast<std::size_t>(c.in_rate / 50) * 20;
        const auto in = test::noise(total, 3);
        auto whole = make(c.out_rate / c.in_rate, total);
        const auto once = run(whole, in);

        auto split = make(c.out_rate / c.in_rate, total);
        std::vector<float> pieces, scratch(split.max_output_per_block());
        const std::size_t sizes[] = {1, 7, 960, 333, 2, 1500, 64};
        for (std::size_t at = 0, i = 0; at < total; ++i) {
            const std::size_t block = std::min(sizes[i % std::size(sizes)], total - at);
            ASSERT_TRUE(split.set_block_size(block).ok());
            auto n = split.process_interleaved(std::span(in).subspan(at, block), scratch);
            ASSERT_TRUE(n.ok()) << n.error();
            pieces.insert(pieces.end(), scratch.begin(), scratch.begin() + *n);
            at += block;
        }
        EXPECT_EQ(once, pieces);
        EXPECT_EQ(whole.last_index(), split.last_index());
    }
}

TEST(SincResamplerDecimation, KernelLengthFollowsTheOutputBand) {
    // 160 taps at the output rate, in whole groups of 16 input frames; the
    // interpolating kernel keeps its 128 down to a ratio of 0.9.
    const struct {
        double ratio;
        std::size_t taps;
    } cases[] = {{2.0, 128}, {48000.0 / 44100.0, 128}, {44100.0 / 48000.0, 128}, {0.85, 192},
                 {1.0 / 3.0, 480}, {16000.0 / 44100.0, 448}, {1.0 / 6.0, 960}, {1000.0 / 768000.0, 4096}};
    for (const auto& c : cases) {
        auto r = make(c.ratio, 960);
        EXPECT_EQ(r.taps(), c.taps) << c.ratio;
    }
}

#if defined(__x86_64__)
// FNV-1a over the bits of the samples.
std::uint64_t fingerprint(const std::vector<float>& samples) {
    std::uint64_t h = 1469598103934665603ull;
    for (float v : samples) {
        std::uint32_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        for (int i = 0; i < 4; ++i) h = (h ^ ((bits >> (8 * i)) & 0xffu)) * 1099511628211ull;
    }
    return h;
}

TEST(SincResamplerInterpolation, OutputsOfUpsamplingAndNearUnityRatiosAreUnchanged) {
    // Fingerprints of the portable loop's output, recorded before the
    // decimating kernel existed: upsampling and ratios down to 0.9 keep the
    // interpolating kernel bit for bit. Pinned on x86-64, where the portable
    // loop is compiled without fused multiply-adds.
    const struct {
        double in_rate, out_rate;
        std::size_t channels;
        std::uint64_t fingerprint;
    } cases[] = {
        {44100, 48000, 2, 0x228eb7a0d79c130bull}, {16000, 48000, 1, 0xf9ce4d21cd8dd09cull},
        {8000, 16000, 1, 0xa501cd27ccfc8de8ull},    {48000, 44100, 1, 0xd738637b927ce596ull},
    };
    for (const auto& c : cases) {
        const auto block = static_cast<std::size_t>(c.in_rate / 50);
        auto r = make(c.out_rate / c.in_rate, block, c.channels);
        r.use_block_fn(&run_sinc_block_portable);
        const auto out = run(r, test::noise(block * c.channels * 30, 11));
        EXPECT_EQ(fingerprint(out), c.fingerprint) << c.in_rate << "->" << c.out_rate;
    }
}
#endif

}  // namespace
}  // namespace tonvik
