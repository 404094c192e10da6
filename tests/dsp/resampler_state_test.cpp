#include "dsp/resampler_state.hpp"

#include <gtest/gtest.h>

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
    const auto in = test::noise(882 * 2 * 7 + 300, 5);
    auto whole = ResamplerState::create(44100, 48000, 2);
    auto split = ResamplerState::create(44100, 48000, 2);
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
