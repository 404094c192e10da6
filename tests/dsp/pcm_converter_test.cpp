#include "dsp/pcm_converter.hpp"

#include <gtest/gtest.h>

#include "signal_util.hpp"

namespace tonvik {
namespace {

PcmConverter make(uint32_t rate, uint16_t channels, uint32_t target, bool fixed = false, bool capture = false) {
    auto c = PcmConverter::new_with_resampler_chunk(rate, channels, target, fixed, capture);
    EXPECT_TRUE(c.ok()) << c.error();
    return std::move(c).value();
}

std::vector<float> convert_in_pieces(PcmConverter& c, const std::vector<float>& in, std::size_t piece) {
    std::vector<float> out;
    for (std::size_t at = 0; at < in.size(); at += piece) {
        auto r = c.convert(std::span(in).subspan(at, std::min(piece, in.size() - at)), out);
        EXPECT_TRUE(r.ok()) << r.error();
    }
    return out;
}

TEST(PcmConverter, AtTheTargetRateOnlyDownmixes) {
    auto mono = make(16000, 1, 16000);
    EXPECT_FALSE(mono.resamples());
    const auto in = test::noise(1001, 2);
    EXPECT_EQ(convert_in_pieces(mono, in, 333), in);

    auto stereo = make(16000, 2, 16000);
    std::vector<float> out;
    ASSERT_TRUE(stereo.convert(std::vector<float>{0.5f, 0.25f, 1.0f}, out).ok());
    EXPECT_EQ(out, (std::vector<float>{0.375f}));
    EXPECT_EQ(stereo.pending_samples(), 1u);
    // The left-over sample pairs with the first sample of the next call.
    ASSERT_TRUE(stereo.convert(std::vector<float>{-0.5f, 0.125f}, out).ok());
    EXPECT_EQ(out, (std::vector<float>{0.375f, 0.25f}));
    EXPECT_EQ(stereo.pending_samples(), 1u);
}

TEST(PcmConverter, SplittingTheInputNeverChangesTheOutput) {
    for (uint16_t channels : {1, 2, 3}) {
        SCOPED_TRACE(channels);
        const auto in = test::noise(48000 / 4 * channels + 5, channels);
        auto whole = make(48000, channels, 16000);
        const auto expected = convert_in_pieces(whole, in, in.size());
        ASSERT_FALSE(expected.empty());
        for (std::size_t piece : {1u, 7u, 1000u}) {
            auto split = make(48000, channels, 16000);
            ASSERT_EQ(convert_in_pieces(split, in, piece), expected) << piece;
        }
    }
}

TEST(PcmConverter, NothingComesOutBeforeAWholeBlock) {
    auto c = make(48000, 2, 16000);
    std::vector<float> out;
    ASSERT_TRUE(c.convert(std::vector<float>(959 * 2 + 1, 0.1f), out).ok());
    EXPECT_TRUE(out.empty());
    ASSERT_TRUE(c.convert(std::vector<float>(1, 0.1f), out).ok());
    EXPECT_EQ(out.size(), 319u);
}

TEST(PcmConverter, ConstructionErrors) {
    struct Case {
        uint32_t rate;
        uint16_t channels;
        const char* text;  // nullptr: accepted
    };
    const Case cases[] = {
        {48000, 0, "invalid PCM format: channels must be nonzero"},
        {7999, 0, "invalid PCM format: channels must be nonzero"},
        {7999, 1, "invalid PCM format: sample rate must be within 8000..=192000 Hz, got 7999"},
        {192001, 2, "invalid PCM format: sample rate must be within 8000..=192000 Hz, got 192001"},
        {0, 2, "invalid PCM format: sample rate must be within 8000..=192000 Hz, got 0"},
        {8000, 1, nullptr},
        {192000, 6, nullptr},
    };
    for (const auto& c : cases) {
        auto r = PcmConverter::create(c.rate, c.channels, 16000);
        if (c.text == nullptr) {
            EXPECT_TRUE(r.ok()) << c.rate;
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), c.text);
        }
    }
    auto zero_target = PcmConverter::create(16000, 1, 0);
    ASSERT_FALSE(zero_target.ok());
    EXPECT_EQ(zero_target.error(), "failed to construct sinc resampler: resample ratio 0 must be a finite positive number");
}

TEST(PcmConverter, FrameUpsamplerDoublesEveryFrame) {
    auto r = PcmConverter::new_8k_to_16k_frame_resampler();
    ASSERT_TRUE(r.ok()) << r.error();
    const auto in = test::sine(256 * 40, 440, 8000);
    std::vector<float> out;
    for (std::size_t f = 0; f < 40; ++f) {
        const std::size_t before = out.size();
        ASSERT_TRUE(r->convert(std::span(in).subspan(f * 256, 256), out).ok());
        ASSERT_EQ(out.size() - before, 512u) << f;
    }
}

TEST(PcmConverter, CaptureModeAcceptsOnlyTheFortyEightToSixteenClock) {
    struct Case {
        uint32_t rate, target;
        bool ok, resamples;
    };
    const Case cases[] = {
        {48000, 16000, true, true},  {44100, 16000, false, false}, {47999, 16000, false, false},
        {48200, 16000, false, false}, {48000, 8000, false, false},  {16000, 16000, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        auto r = PcmConverter::new_with_resampler_chunk(c.rate, 2, c.target, false, true);
        ASSERT_EQ(r.ok(), c.ok);
        if (!c.ok) {
            EXPECT_EQ(r.error(), "unsupported capture conversion clock");
        } else {
            EXPECT_EQ(r->resamples(), c.resamples);
        }
    }
}

TEST(PcmConverter, CaptureModeYields320PerBlockFromTheFirstBlock) {
    auto c = make(48000, 2, 16000, false, true);
    const auto in = test::sine(960 * 100, 1000, 48000, 0.5, 2);
    std::vector<float> out;
    for (std::size_t b = 0; b < 100; ++b) {
        const std::size_t before = out.size();
        ASSERT_TRUE(c.convert(std::span(in).subspan(b * 1920, 1920), out).ok());
        ASSERT_EQ(out.size() - before, 320u) << b;
    }
    // The priming puts output j on the input at 3(j - 80) less 1/128 of an
    // input sample, on the exact 3:1 grid the detector timeline assumes.
    EXPECT_LT(test::residual_db(out, 1, 0, 100, out.size(), 1000, 16000, 240.0078125 / 48000, 0.5), -90.0);
}

}  // namespace
}  // namespace tonvik
