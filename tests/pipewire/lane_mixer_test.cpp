// The lane mixer: sums and clamps lanes period by period, holds lanes back
// for a silent one only up to the lag, lets a clock lane drive silence, and
// never reorders or loses samples of a lane that keeps up.
#include <gtest/gtest.h>

#include <vector>

#include "platform/pipewire/lane_mixer.hpp"

namespace tonvik::pipewire {
namespace {

class CollectingOutput final : public MixOutput {
public:
    void write(std::span<const float> samples) noexcept override { out.insert(out.end(), samples.begin(), samples.end()); }
    void lost(uint64_t samples) noexcept override { lost_samples += samples; }
    std::vector<float> out;
    uint64_t lost_samples = 0;
};

constexpr size_t kLag = 64;

// Stereo frames with both channels at `value`.
std::vector<float> frames(size_t n, float value) { return std::vector<float>(n * 2, value); }

class LaneMixerTest : public ::testing::Test {
protected:
    CollectingOutput output;
    LaneMixer mixer{2, kLag, output};

    std::unique_ptr<LaneMixer::Lane> attached(bool clock = false) {
        auto lane = mixer.make_lane(clock);
        EXPECT_TRUE(mixer.attach(lane.get()));
        return lane;
    }
    void push(LaneMixer::Lane* lane, const std::vector<float>& samples) {
        mixer.push(lane, samples.data(), samples.size());
    }
};

TEST_F(LaneMixerTest, EmitsTheClampedSumOnceEveryLaneDeliveredItsPeriod) {
    auto a = attached();
    auto b = attached();
    push(a.get(), frames(16, 0.25f));
    EXPECT_TRUE(output.out.empty());
    push(b.get(), frames(16, 0.5f));
    EXPECT_EQ(output.out, frames(16, 0.75f));

    output.out.clear();
    push(a.get(), frames(8, 0.8f));
    push(b.get(), frames(8, 0.7f));
    push(a.get(), frames(8, -0.9f));
    push(b.get(), frames(8, -0.9f));
    std::vector<float> expected = frames(8, 1.0f);
    const auto low = frames(8, -1.0f);
    expected.insert(expected.end(), low.begin(), low.end());
    EXPECT_EQ(output.out, expected);
}

TEST_F(LaneMixerTest, SilentLaneHoldsTheOthersBackOnlyUpToTheLag) {
    auto playing = attached();
    auto paused = attached();
    push(playing.get(), frames(kLag, 0.5f));
    EXPECT_TRUE(output.out.empty());
    // Beyond the lag the backlog's oldest frames go out; the paused lane
    // counts as silence.
    push(playing.get(), frames(10, 0.5f));
    EXPECT_EQ(output.out, frames(10, 0.5f));
    // Its late frames join the mix where it stands.
    output.out.clear();
    push(paused.get(), frames(kLag, 0.25f));
    EXPECT_EQ(output.out, frames(kLag, 0.75f));
}

TEST_F(LaneMixerTest, ClockLaneAloneDrivesSilenceAndAddsNoContent) {
    auto clock = attached(true);
    push(clock.get(), frames(32, 0.9f));
    EXPECT_EQ(output.out, frames(32, 0.0f));

    output.out.clear();
    auto app = attached();
    push(clock.get(), frames(16, 0.9f));
    push(app.get(), frames(16, 0.25f));
    EXPECT_EQ(output.out, frames(16, 0.25f));
    // An application lane that stops is padded once the clock runs a lag ahead.
    output.out.clear();
    push(clock.get(), frames(kLag + 8, 0.9f));
    EXPECT_EQ(output.out, frames(8, 0.0f));
}

TEST_F(LaneMixerTest, DetachingALaneReleasesWhatItHeldBack) {
    auto a = attached();
    auto b = attached();
    push(a.get(), frames(20, 0.5f));
    EXPECT_TRUE(output.out.empty());
    mixer.detach(b.get());
    EXPECT_EQ(output.out, frames(20, 0.5f));
    EXPECT_EQ(mixer.lane_count(), 1u);
}

TEST_F(LaneMixerTest, KeepsOrderAcrossRingWrapsAndCountsOverflow) {
    auto a = attached();
    auto b = attached();
    // A ramp in uneven periods; b follows with zeros.
    std::vector<float> expected;
    float next = 0;
    for (int period = 0; period < 500; ++period) {
        const size_t n = 17 + period % 29;
        std::vector<float> ramp;
        for (size_t i = 0; i < n; ++i, next += 1.0f / 65536) {
            ramp.push_back(next);
            ramp.push_back(-next);
        }
        expected.insert(expected.end(), ramp.begin(), ramp.end());
        push(a.get(), ramp);
        push(b.get(), frames(n, 0.0f));
    }
    EXPECT_EQ(output.out, expected);
    EXPECT_EQ(output.lost_samples, 0u);

    // A lane holds the lag plus one maximal period; more is lost.
    mixer.detach(b.get());
    output.out.clear();
    auto c = attached();
    auto d = attached();
    push(c.get(), frames(kLag + LaneMixer::kMaxPeriodFrames + 5, 0.1f));
    EXPECT_EQ(output.lost_samples, 5u * 2);
}

TEST_F(LaneMixerTest, RefusesLanesBeyondItsSlots) {
    std::vector<std::unique_ptr<LaneMixer::Lane>> lanes;
    for (size_t i = 0; i < LaneMixer::kMaxLanes; ++i) lanes.push_back(attached());
    auto extra = mixer.make_lane(false);
    EXPECT_FALSE(mixer.attach(extra.get()));
    EXPECT_EQ(mixer.lane_count(), LaneMixer::kMaxLanes);
}

}  // namespace
}  // namespace tonvik::pipewire
