#include "dsp/output_tap.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "core/clock.hpp"
#include "core/types.hpp"
#include "signal_util.hpp"

namespace tonvik {
namespace {

OutputTap make_tap(uint32_t rate, uint16_t channels) {
    auto tap = OutputTap::create(rate, channels);
    EXPECT_TRUE(tap.ok());
    return std::move(tap).value();
}

TEST(OutputTap, CanonicalTapPassesSamplesThroughChunkByChunk) {
    auto tap = make_tap(48000, 2);
    const auto in = test::noise(960 * 2 * 3 + 10, 9);
    for (std::size_t at = 0; at < in.size(); at += 250) {
        ASSERT_TRUE(tap.feed(std::span(in).subspan(at, std::min<std::size_t>(250, in.size() - at))).ok());
    }
    for (std::size_t k = 0; k < 3; ++k) {
        auto chunk = tap.pop();
        ASSERT_TRUE(chunk.has_value());
        EXPECT_EQ(chunk->flags, 0u);
        ASSERT_TRUE(std::equal(chunk->data.begin(), chunk->data.end(), in.begin() + k * 1920));
    }
    EXPECT_FALSE(tap.pop().has_value());
    EXPECT_EQ(tap.buffered_frames(), 5u);
    EXPECT_EQ(tap.next_frame(), 2880u);
}

// A long backlog drains in order whatever the interleaving of feeds, copied,
// handed-over and partial pops: no sample is lost or repeated.
TEST(OutputTap, BacklogDrainsInOrderAcrossFeedsAndPops) {
    auto tap = make_tap(48000, 2);
    const auto in = test::noise(1920 * 40 + 600, 10);
    std::vector<float> out;
    TapChunk chunk;
    std::size_t fed = 0;
    auto feed = [&](std::size_t n) {
        n = std::min(n, in.size() - fed);
        ASSERT_TRUE(tap.feed(std::span(in).subspan(fed, n)).ok());
        fed += n;
    };
    feed(1920 * 25 + 300);  // a backlog of 25 chunks and a bit
    for (int round = 0; fed < in.size() || tap.buffered_frames() > 0; ++round) {
        if (round % 3 == 0) feed(1000);
        const bool got = round % 3 == 0   ? tap.pop_into(chunk)
                         : round % 3 == 1 ? tap.take_into(chunk) || (fed == in.size() && tap.take_partial_into(chunk, true))
                                          : tap.take_partial_into(chunk, fed == in.size());
        if (got) out.insert(out.end(), chunk.data.begin(), chunk.data.end());
        ASSERT_LT(round, 1000);
    }
    EXPECT_EQ(out, in);
    EXPECT_EQ(tap.next_frame(), in.size() / 2);
}

// A taken chunk leaves in the buffer it was assembled in, and a buffer the
// caller hands back is used for a later chunk instead of a new one.
TEST(OutputTap, TakenChunksLeaveInTheBufferTheyWereAssembledIn) {
    auto tap = make_tap(48000, 2);
    const auto in = test::noise(1920 * 3, 11);
    TapChunk chunk;
    ASSERT_TRUE(tap.feed(std::span(in).first(1920)).ok());
    ASSERT_TRUE(tap.take_into(chunk));
    const float* first = chunk.data.data();
    EXPECT_EQ(chunk.data.capacity(), 1920u);
    ASSERT_TRUE(tap.feed(std::span(in).subspan(1920, 1920)).ok());
    ASSERT_TRUE(tap.take_into(chunk));  // hands the first buffer back
    EXPECT_NE(chunk.data.data(), first);
    ASSERT_TRUE(tap.feed(std::span(in).subspan(3840)).ok());
    ASSERT_TRUE(tap.take_into(chunk));
    EXPECT_EQ(chunk.data.data(), first);
    EXPECT_TRUE(std::equal(chunk.data.begin(), chunk.data.end(), in.begin() + 3840));
}

TEST(OutputTap, MonoSixteenKilohertzCadence) {
    auto tap = make_tap(16000, 1);
    const auto canonical = test::sine(960, 440, 48000, 0.5, 2);
    std::vector<std::size_t> popped;
    for (int push = 0; push < 10; ++push) {
        ASSERT_TRUE(tap.feed(canonical).ok());
        std::size_t n = 0;
        while (auto chunk = tap.pop()) {
            ASSERT_EQ(chunk->data.size(), 320u);
            ++n;
        }
        popped.push_back(n);
        EXPECT_LT(tap.buffered_frames(), 320u);
    }
    // 319 frames after the first 20 ms, then 320 per push.
    EXPECT_EQ(popped, (std::vector<std::size_t>{0, 1, 1, 1, 1, 1, 1, 1, 1, 1}));
}

TEST(OutputTap, MonoDownmixAveragesTheChannels) {
    auto tap = make_tap(48000, 1);
    std::vector<float> canonical(960 * 2);
    for (std::size_t i = 0; i < 960; ++i) canonical[2 * i] = 0.25f * (i % 7), canonical[2 * i + 1] = -0.125f * (i % 5);
    ASSERT_TRUE(tap.feed(canonical).ok());
    auto chunk = tap.pop();
    ASSERT_TRUE(chunk.has_value());
    for (std::size_t i = 0; i < 960; ++i) ASSERT_EQ(chunk->data[i], (canonical[2 * i] + canonical[2 * i + 1]) * 0.5f);
}

TEST(OutputTap, FlushPadsTheLastPartialChunk) {
    struct Case {
        std::size_t buffered_frames;
        std::size_t zeros;
        std::vector<uint32_t> flags;
    };
    const Case cases[] = {
        {100, 1720, {chunk_flags::PADDED}},
        {0, 0, {}},
        {960, 0, {0}},
        {960 + 959, 2, {0, chunk_flags::PADDED}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.buffered_frames);
        auto tap = make_tap(48000, 2);
        ASSERT_TRUE(tap.feed(std::vector<float>(c.buffered_frames * 2, 1.0f)).ok());
        const std::size_t before = tap.buffered_frames() * 2;
        ASSERT_TRUE(tap.flush().ok());
        EXPECT_EQ(tap.buffered_frames() * 2 - before, c.zeros);
        std::vector<uint32_t> flags;
        std::vector<float> all;
        while (auto chunk = tap.pop()) {
            flags.push_back(chunk->flags);
            all.insert(all.end(), chunk->data.begin(), chunk->data.end());
        }
        EXPECT_EQ(flags, c.flags);
        for (std::size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], i < before ? 1.0f : 0.0f) << i;
    }
}

TEST(OutputTap, ResamplingTapFlushEmitsTheTailThenPads) {
    auto tap = make_tap(16000, 1);
    ASSERT_TRUE(tap.feed(test::sine(960 + 480, 440, 48000, 0.5, 2)).ok());
    ASSERT_EQ(tap.buffered_frames(), 319u);
    ASSERT_TRUE(tap.flush().ok());
    // The 480 pending canonical frames were resampled as one padded block.
    EXPECT_EQ(tap.buffered_frames(), 640u);
    auto first = tap.pop(), second = tap.pop();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->flags, 0u);
    EXPECT_EQ(second->flags, chunk_flags::PADDED);
    EXPECT_EQ(second->data.back(), 0.0f);
}

TEST(OutputTap, ExactAndApproximateTimelines) {
    struct Case {
        bool exact;
        TapAnchor anchor;
        int64_t first, second;
    };
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    const Case cases[] = {
        {true, {0, 0}, 0, 20'000'000},
        {false, {0, 0}, 0, 19'999'680},
        // An anchor ahead of the chunk: exact rounds toward negative infinity.
        {true, {1000, 0}, -20'833'334, -833'334},
        {false, {1000, 0}, -20'833'000, -833'320},
        // Exact saturates; approximate wraps.
        {true, {0, kMax - 5}, kMax - 5, kMax},
        {false, {0, kMax - 5}, kMax - 5, static_cast<int64_t>(static_cast<uint64_t>(kMax - 5) + 19'999'680)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.exact << " " << c.anchor.frame);
        auto tap = make_tap(48000, 2);
        tap.set_exact(c.exact);
        tap.set_anchor(c.anchor);
        ASSERT_TRUE(tap.feed(std::vector<float>(960 * 2 * 2, 0.0f)).ok());
        EXPECT_EQ(tap.pop()->pts_ns, c.first);
        EXPECT_EQ(tap.pop()->pts_ns, c.second);
    }
}

TEST(OutputTap, UnanchoredChunksUseTheMonotonicClock) {
    auto tap = make_tap(48000, 2);
    ASSERT_TRUE(tap.feed(std::vector<float>(1920, 0.0f)).ok());
    const int64_t before = monotonic_now_ns();
    auto chunk = tap.pop();
    const int64_t after = monotonic_now_ns();
    ASSERT_TRUE(chunk.has_value());
    EXPECT_GE(chunk->pts_ns, before);
    EXPECT_LE(chunk->pts_ns, after);
}

TEST(OutputTap, AnchoringMapsCanonicalFramesToTheTapRate) {
    auto approx = make_tap(16000, 1);
    ASSERT_TRUE(approx.anchor_to_canonical(48000, 7).ok());
    EXPECT_EQ(approx.anchor(), (TapAnchor{16000, 7}));
    ASSERT_TRUE(approx.anchor_to_canonical(std::numeric_limits<uint64_t>::max(), 7).ok());

    auto exact = make_tap(96000, 2);
    exact.set_exact(true);
    ASSERT_TRUE(exact.anchor_to_canonical((uint64_t{1} << 62) + 1, 1).ok());
    EXPECT_EQ(exact.anchor()->frame, (uint64_t{1} << 63) + 2);
    auto exhausted = exact.anchor_to_canonical(uint64_t{1} << 63, 1);
    ASSERT_FALSE(exhausted.ok());
    EXPECT_EQ(exhausted.error(), Error::invalid_state("canonical output timeline exhausted"));
}

TEST(OutputTap, PartialPopDeliversAShortFinalChunkUnpadded) {
    auto tap = make_tap(48000, 2);
    tap.set_exact(true);
    tap.set_anchor({0, 1000});
    ASSERT_TRUE(tap.feed(std::vector<float>((960 + 300) * 2, 0.5f)).ok());
    TapChunk chunk;
    ASSERT_TRUE(tap.take_partial_into(chunk, false));
    EXPECT_EQ(chunk.data.size(), 1920u);
    EXPECT_FALSE(tap.take_partial_into(chunk, false));
    ASSERT_TRUE(tap.take_partial_into(chunk, true));
    EXPECT_EQ(chunk.data.size(), 600u);
    EXPECT_EQ(chunk.pts_ns, 1000 + 20'000'000);
    EXPECT_EQ(chunk.flags, 0u);
    EXPECT_FALSE(tap.take_partial_into(chunk, true));
}

TEST(OutputTap, FormatValidationMatchesOutputFormat) {
    struct Case {
        uint32_t rate;
        uint16_t channels;
        const char* text;
    };
    for (const Case c : {Case{48000, 0, "output channels must be 1 or 2, got 0"},
                         Case{3999, 3, "output channels must be 1 or 2, got 3"},
                         Case{3999, 1, "output sample_rate 3999 Hz out of supported range 4000..=384000"},
                         Case{384001, 2, "output sample_rate 384001 Hz out of supported range 4000..=384000"}}) {
        auto tap = OutputTap::create(c.rate, c.channels);
        ASSERT_FALSE(tap.ok());
        EXPECT_EQ(tap.error(), Error::unsupported_format(c.text));
    }
    EXPECT_TRUE(OutputTap::create(4000, 1).ok());
    EXPECT_TRUE(OutputTap::create(384000, 2).ok());
}

}  // namespace
}  // namespace tonvik
