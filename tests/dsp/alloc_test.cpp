// Steady-state audio processing must not allocate, counted on the calling
// thread around the per-chunk calls (alloc_count.hpp).
#include <gtest/gtest.h>

#include <vector>

#include "alloc_count.hpp"
#include "dsp/normalizer.hpp"
#include "dsp/pcm_converter.hpp"
#include "signal_util.hpp"

namespace tonvik {
namespace {

TEST(DspAllocation, NormalizerPushAndPopDoNotAllocate) {
    struct Case {
        uint32_t native_rate;
        uint16_t native_channels;
    };
    // 176.4 kHz decimates in two stages (to 72 kHz, then 2:3).
    for (const Case c : {Case{44100, 2}, Case{48000, 1}, Case{16000, 1}, Case{176400, 2}}) {
        SCOPED_TRACE(c.native_rate);
        auto base = Normalizer::create(c.native_rate, c.native_channels, 48000, 2);
        ASSERT_TRUE(base.ok());
        auto capture = std::move(base).value().with_capture_tap();
        ASSERT_TRUE(capture.ok());
        auto built = std::move(capture).value().with_secondary(16000, 1);
        ASSERT_TRUE(built.ok());
        Normalizer n = std::move(built).value();
        // 20 ms pushes with an odd sample now and then (a pending half frame).
        const std::size_t frames = c.native_rate / 50;
        const auto block = test::sine(frames, 440, c.native_rate, 0.3, c.native_channels);
        TapChunk chunk;
        chunk.data.reserve(1920);
        auto round = [&](int64_t pts) {
            ASSERT_TRUE(n.push(block, pts).ok());
            while (n.pop_chunk_into(chunk)) {
            }
            while (n.pop_secondary_into(chunk)) {
            }
            while (n.take_capture_into(chunk, false)) {
            }
        };
        for (int64_t i = 0; i < 20; ++i) round(i * 20'000'000);  // warm-up: buffers reach their size
        const uint64_t before = test::thread_allocations();
        for (int64_t i = 20; i < 200; ++i) round(i * 20'000'000);
        EXPECT_EQ(test::thread_allocations() - before, 0u);
    }
}

TEST(DspAllocation, PcmConverterDoesNotAllocateOnceWarm) {
    auto c = PcmConverter::new_with_resampler_chunk(48000, 2, 16000, false, true);
    ASSERT_TRUE(c.ok());
    const auto in = test::sine(480, 1000, 48000, 0.3, 2);
    std::vector<float> out;
    out.reserve(1024);
    for (int i = 0; i < 10; ++i) {
        out.clear();
        ASSERT_TRUE(c->convert(in, out).ok());
    }
    const uint64_t before = test::thread_allocations();
    for (int i = 0; i < 200; ++i) {
        out.clear();
        ASSERT_TRUE(c->convert(std::span(in).first(i % 2 ? 479 : 481), out).ok());
    }
    EXPECT_EQ(test::thread_allocations() - before, 0u);
}

}  // namespace
}  // namespace tonvik
