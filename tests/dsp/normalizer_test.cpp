#include "dsp/normalizer.hpp"

#include <gtest/gtest.h>

#include "core/types.hpp"
#include "signal_util.hpp"

namespace tonvik {
namespace {

Normalizer make(uint32_t native_rate, uint16_t native_channels, uint32_t out_rate = 48000, uint16_t out_ch = 2) {
    auto n = Normalizer::create(native_rate, native_channels, out_rate, out_ch);
    EXPECT_TRUE(n.ok());
    return std::move(n).value();
}

std::vector<TapChunk> drain_primary(Normalizer& n) {
    std::vector<TapChunk> out;
    while (auto c = n.pop_chunk_with_metadata()) out.push_back(std::move(*c));
    return out;
}

TEST(NormalizerCreate, ChecksRunInOrder) {
    struct Case {
        uint32_t native_rate;
        uint16_t native_channels;
        uint32_t out_rate;
        uint16_t out_channels;
        Error error;
    };
    const Error positive = Error::invalid_arg("native rate and channels must be positive");
    const Error mono_stereo = Error::unsupported_format("native input supports only mono or stereo");
    const Case cases[] = {
        {0, 2, 48000, 2, positive},
        {48000, 0, 48000, 2, positive},
        {0, 3, 0, 0, positive},
        {48000, 3, 0, 0, mono_stereo},
        {1, 1, 48000, 2, Error::unsupported_format("native sample_rate 1 Hz out of supported range 8000..=768000")},
        {7999, 2, 0, 0, Error::unsupported_format("native sample_rate 7999 Hz out of supported range 8000..=768000")},
        {768001, 2, 48000, 2,
         Error::unsupported_format("native sample_rate 768001 Hz out of supported range 8000..=768000")},
        {44100, 2, 1000, 3, Error::unsupported_format("output channels must be 1 or 2, got 3")},
        {44100, 1, 1000, 1,
         Error::unsupported_format("output sample_rate 1000 Hz out of supported range 4000..=384000")},
    };
    for (const auto& c : cases) {
        auto n = Normalizer::create(c.native_rate, c.native_channels, c.out_rate, c.out_channels);
        ASSERT_FALSE(n.ok());
        EXPECT_EQ(n.error(), c.error) << n.error().to_string();
    }
    for (uint32_t rate : {8000u, 11025u, 768000u}) EXPECT_TRUE(Normalizer::create(rate, 1, 48000, 2).ok()) << rate;
    auto secondary = make(48000, 2).with_secondary(16000, 3);
    ASSERT_FALSE(secondary.ok());
    EXPECT_EQ(secondary.error(), Error::unsupported_format("output channels must be 1 or 2, got 3"));
}

TEST(NormalizerPush, CanonicalStereoPassesThroughBitExactly) {
    auto n = make(48000, 2);
    const auto in = test::noise(1920, 4);
    // Odd slice lengths leave half frames pending between pushes.
    std::size_t at = 0;
    for (std::size_t len : {3u, 1u, 1000u, 915u, 1u}) {
        ASSERT_TRUE(n.push(std::span(in).subspan(at, len), 0).ok());
        at += len;
        EXPECT_EQ(n.pending_samples(), at % 2);
    }
    auto chunks = drain_primary(n);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].data, in);
    EXPECT_EQ(chunks[0].flags, 0u);
}

TEST(NormalizerPush, MonoIsDuplicatedAndAveragedBack) {
    auto n = make(48000, 1, 48000, 1);
    const auto in = test::noise(960, 8);
    ASSERT_TRUE(n.push(in, 0).ok());
    auto chunks = drain_primary(n);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].data, in);
}

TEST(NormalizerPush, PendingHalfFrameKeepsTheTimeOfItsSample) {
    auto n = make(48000, 2);
    ASSERT_TRUE(n.push(std::vector<float>{0.1f, 0.2f, 0.3f}, 1000).ok());
    EXPECT_EQ(n.primary().anchor(), (TapAnchor{0, 1000}));
    // The completing push is anchored at the pending sample's time
    // (1000 + 1 frame of 20833 ns), not at its own.
    ASSERT_TRUE(n.push(std::vector<float>{0.4f}, 999'999).ok());
    EXPECT_EQ(n.primary().anchor(), (TapAnchor{1, 21833}));
    EXPECT_EQ(n.pending_samples(), 0u);
    EXPECT_EQ(n.canonical_frames(), 2u);
}

TEST(NormalizerPush, PrimaryTimesFollowTheLatestAnchor) {
    auto n = make(48000, 2);
    ASSERT_TRUE(n.push(std::vector<float>(1000 * 2), 5'000'000).ok());
    ASSERT_TRUE(n.push(std::vector<float>(1000 * 2), 900'000'000).ok());
    auto chunks = drain_primary(n);
    ASSERT_EQ(chunks.size(), 2u);
    // Anchor (1000, 900 ms): chunk 0 starts 1000 frames earlier, chunk 1 40 frames earlier.
    EXPECT_EQ(chunks[0].pts_ns, 900'000'000 - 1000 * 20833);
    EXPECT_EQ(chunks[1].pts_ns, 900'000'000 - 40 * 20833);
}

TEST(NormalizerFlush, PadsThePrimaryAndSecondary) {
    auto built = make(48000, 2).with_secondary(48000, 1);
    ASSERT_TRUE(built.ok());
    auto n = std::move(built).value();
    ASSERT_TRUE(n.push(std::vector<float>(100 * 2, 0.5f), 0).ok());
    ASSERT_TRUE(n.flush().ok());
    EXPECT_EQ(n.state(), Normalizer::State::Flushed);
    EXPECT_TRUE(n.flush().ok());
    auto chunks = drain_primary(n);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].flags, chunk_flags::PADDED);
    for (std::size_t i = 0; i < 1920; ++i) ASSERT_EQ(chunks[0].data[i], i < 200 ? 0.5f : 0.0f) << i;
    auto secondary = n.pop_secondary_with_metadata();
    ASSERT_TRUE(secondary.has_value());
    EXPECT_EQ(secondary->data.size(), 960u);
    EXPECT_EQ(secondary->flags, chunk_flags::PADDED);
    // A push reopens a flushed normalizer.
    ASSERT_TRUE(n.push(std::vector<float>(4, 0.0f), 0).ok());
    EXPECT_EQ(n.state(), Normalizer::State::Open);
}

TEST(NormalizerFlush, IncompleteFrameFailureIsSticky) {
    auto n = make(48000, 2);
    ASSERT_TRUE(n.push(std::vector<float>(3, 0.5f), 0).ok());
    auto first = n.flush();
    ASSERT_FALSE(first.ok());
    const Error expected = Error::backend("incomplete native frame at flush")
                               .with_context(ErrorContext{Operation::Flush, std::nullopt, std::nullopt});
    EXPECT_EQ(first.error(), expected);
    EXPECT_EQ(n.state(), Normalizer::State::Failed);
    // Every later flush or non-empty push returns the stored error; empty pushes succeed.
    auto second = n.flush();
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error(), expected);
    auto pushed = n.push(std::vector<float>(2, 0.0f), 0);
    ASSERT_FALSE(pushed.ok());
    EXPECT_EQ(pushed.error(), expected);
    EXPECT_TRUE(n.push(std::span<const float>(), 0).ok());
    EXPECT_EQ(n.state(), Normalizer::State::Failed);
    // The complete frame was delivered and padded before the failure.
    auto chunks = drain_primary(n);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].data[0], 0.5f);
}

TEST(NormalizerResampled, FeedsEveryTapWithItsOwnCadenceAndTimeline) {
    auto built = make(44100, 2).with_capture_tap();
    ASSERT_TRUE(built.ok());
    auto secondary = std::move(built).value().with_secondary(16000, 1);
    ASSERT_TRUE(secondary.ok());
    auto n = std::move(secondary).value();

    const auto in = test::sine(44100, 997, 44100, 0.5, 2);
    const int64_t t0 = 1'000'000'000;
    std::size_t primary_frames = 0, secondary_frames = 0, capture_chunks = 0;
    std::vector<float> primary;
    TapChunk chunk;
    for (std::size_t at = 0; at < in.size(); at += 2 * 441) {
        const int64_t pts = t0 + static_cast<int64_t>(at / 2) * 1'000'000'000 / 44100;
        ASSERT_TRUE(n.push(std::span(in).subspan(at, 2 * 441), pts).ok());
        while (n.pop_chunk_into(chunk)) {
            ASSERT_EQ(chunk.data.size(), 1920u);
            primary.insert(primary.end(), chunk.data.begin(), chunk.data.end());
            primary_frames += 960;
        }
        while (n.pop_secondary_into(chunk)) {
            ASSERT_EQ(chunk.data.size(), 320u);
            secondary_frames += 320;
        }
        while (n.take_capture_into(chunk, false)) {
            ASSERT_EQ(chunk.data.size(), 1920u);
            // Anchored once at the first push: times advance by exactly 20 ms.
            EXPECT_EQ(chunk.pts_ns, t0 + static_cast<int64_t>(capture_chunks) * 20'000'000);
            EXPECT_EQ(chunk.flags, 0u);
            ++capture_chunks;
        }
    }
    // One second in: everything but the resamplers' start-up and the
    // chunking of each stage is out.
    EXPECT_GE(primary_frames, 47040u);
    EXPECT_GE(secondary_frames, 15360u);
    EXPECT_EQ(capture_chunks * 960 + n.buffered_capture_frames(), n.canonical_frames());
    const double delay_s = 64.0 / 44100 - 1.0 / 48000;
    EXPECT_LT(test::residual_db(primary, 2, 0, 200, primary_frames, 997, 48000, delay_s, 0.5), -90.0);

    ASSERT_TRUE(n.flush().ok());
    // The capture tap is never padded: its short tail comes with `final`.
    const uint64_t tail = n.buffered_capture_frames();
    ASSERT_GT(tail, 0u);
    while (n.take_capture_into(chunk, false)) {
    }
    auto last = n.pop_capture_with_metadata(true);
    if (tail % 960 != 0) {
        ASSERT_TRUE(last.has_value());
        EXPECT_EQ(last->data.size(), (tail % 960) * 2);
    }
    EXPECT_FALSE(n.pop_capture_with_metadata(true).has_value());
    auto padded = drain_primary(n);
    ASSERT_FALSE(padded.empty());
    EXPECT_EQ(padded.back().flags, chunk_flags::PADDED);
}

}  // namespace
}  // namespace tonvik
