// Two children whose clocks differ by ±300 ppm, mixed for ten minutes of
// simulated audio: the stitcher keeps the backlogs together without
// overflowing a lane FIFO and without audible discontinuities.
#include <gtest/gtest.h>

#include <cmath>

#include "drift_simulation.hpp"
#include "mix/linear_stitcher.hpp"

namespace tonvik {
namespace {

class DriftTest : public ::testing::TestWithParam<double> {};

TEST_P(DriftTest, StitcherFollowsTheMicrophoneClock) {
    test::DriftScenario scenario;
    scenario.system_ppm = GetParam();
    scenario.seconds = 600.0;
    const test::DriftFigures f = test::simulate_drift(scenario);

    EXPECT_EQ(f.mix_failures, 0u);
    EXPECT_EQ(f.fifo_overflow_losses, 0u);
    EXPECT_EQ(f.other_losses, 0u);
    // The controller needs about 120 ms of backlog difference to hold
    // 300 ppm; it never comes near the 0.5 s lane FIFO.
    EXPECT_LT(f.backlog_max_frames, 6000u);
    EXPECT_GE(f.ratio_min, StitcherTuning::kMinRatio);
    EXPECT_LE(f.ratio_max, StitcherTuning::kMaxRatio);
    // The ratio moves towards 1 + ppm and stays on that side of 1.
    const double drift = scenario.system_ppm * 1e-6;
    EXPECT_GT((f.ratio_final - 1.0) / drift, 0.5);
    EXPECT_LT((f.ratio_final - 1.0) / drift, 1.05);
    // Settled: over the last minute the ratio changes slowly and monotonically.
    ASSERT_GE(f.ratio_per_second.size(), 60u);
    const double last_minute = f.ratio_per_second.back() - f.ratio_per_second[f.ratio_per_second.size() - 60];
    EXPECT_LT(std::fabs(last_minute), 0.1 * std::fabs(drift));
    // Every microphone frame is published once; what is missing is still queued.
    EXPECT_LE(f.published_frames, f.mic_frames);
    EXPECT_LE(f.mic_frames - f.published_frames, 6000u + 2 * 960u);
    // A read step of at most the ratio bound between neighbouring samples.
    EXPECT_LE(f.max_jump, f.clean_jump * StitcherTuning::kMaxRatio + 1e-6);
    EXPECT_GT(f.max_jump, f.clean_jump * 0.99);
    std::printf("ppm=%+.0f backlog_max=%llu ratio_final=%.7f max_jump=%.7f clean_jump=%.7f\n", scenario.system_ppm,
                static_cast<unsigned long long>(f.backlog_max_frames), f.ratio_final, f.max_jump, f.clean_jump);
}

INSTANTIATE_TEST_SUITE_P(PlusMinus300ppm, DriftTest, ::testing::Values(300.0, -300.0));

}  // namespace
}  // namespace tonvik
