// Per-frame inference allocates nothing once the engine is built (the
// program's allocation functions count calls: alloc_counter.cpp).
#include <gtest/gtest.h>

#include <cmath>

#include "vad/checked_silero.hpp"

size_t allocation_count();

TEST(SileroEngine, InferenceDoesNotAllocate) {
    auto engine = tonvik::CheckedSilero::load();
    ASSERT_TRUE(engine.ok());
    std::vector<float> frame(tonvik::SileroEngine::kFrameSamples);
    for (size_t k = 0; k < frame.size(); ++k) frame[k] = 0.2f * std::sin(0.05f * static_cast<float>(k));
    ASSERT_TRUE(engine->infer_checked_16k_frame(frame).ok());
    const size_t before = allocation_count();
    for (int k = 0; k < 50; ++k) {
        auto p = engine->infer_checked_16k_frame(frame);
        ASSERT_TRUE(p.ok());
    }
    ASSERT_TRUE(engine->reset().ok());
    EXPECT_EQ(allocation_count() - before, 0u);
}
