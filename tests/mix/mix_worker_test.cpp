#include "mix/mix_worker.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "mix/linear_stitcher.hpp"
#include "mix_rig.hpp"

namespace tonvik {
namespace {

using test::kMs;
using test::MixRig;

// Left = frame index, right = minus the frame index.
std::vector<float> ramp_frames(std::size_t n) {
    std::vector<float> out(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        out[2 * i] = static_cast<float>(i);
        out[2 * i + 1] = -static_cast<float>(i);
    }
    return out;
}

TEST(MixStitchedPass, ReadsTheSystemFifoAtTheRatioFromThePhase) {
    struct Case {
        double phase, ratio;
        std::size_t system_frames, mic_frames;
        std::size_t produced;
        double phase_after;
        std::size_t system_left;
    };
    const Case cases[] = {
        // q = floor(998.75) + 1: the phase carries over, 999 system frames go.
        {0.25, 1.0, 1000, 2000, 999, 0.25, 1},
        {0.0, 1.0, 1000, 2000, 1000, 0.0, 0},
        {0.25, 1.0, 1000, 500, 500, 0.25, 500},  // limited by the microphone
        {0.5, 1.0005, 1000, 2000, 999, 0.5 + 1.0005 * 999 - 999, 1},
        {0.5, 0.9995, 1000, 2000, 999, 0.5 + 0.9995 * 999 - 999, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "phase " << c.phase << " ratio " << c.ratio);
        // The microphone part is silenced by its gain; the system ramp is
        // scaled into range.
        MixRig rig(0.0f, 1e-4f);
        rig.worker->system().fifo().append(ramp_frames(c.system_frames));
        rig.worker->mic().fifo().append(MixRig::frames(c.mic_frames, 0.3f));
        LinearStitcher& s = rig.worker->stitcher();
        s.phase = c.phase;
        s.ratio = c.ratio;
        EXPECT_EQ(rig.worker->pass(100 * kMs), MixPass::Mixed);

        const auto out = rig.published();
        ASSERT_EQ(out.size(), 2 * c.produced);
        for (std::size_t i = 0; i < c.produced; i += 97) {
            const double position = c.phase + c.ratio * static_cast<double>(i);
            EXPECT_NEAR(out[2 * i], 1e-4 * position, 1e-7);
            EXPECT_NEAR(out[2 * i + 1], -1e-4 * position, 1e-7);
        }
        EXPECT_EQ(rig.worker->mic().fifo().size(), 2 * (c.mic_frames - c.produced));
        EXPECT_EQ(rig.worker->system().fifo().size(), 2 * c.system_left);
        EXPECT_NEAR(s.phase, c.phase_after, 1e-9);
    }
}

TEST(MixRatio, BacklogDifferenceSteersTheRatioWithinBounds) {
    struct Case {
        std::size_t mic_backlog, system_backlog;
        double bound;
    };
    for (const Case& c : {Case{48000, 0, StitcherTuning::kMinRatio}, Case{0, 48000, StitcherTuning::kMaxRatio}}) {
        LinearStitcher s;
        // Nothing changes before 100 ms of microphone audio was consumed.
        s.account(9598, c.mic_backlog, c.system_backlog);
        EXPECT_EQ(s.ratio, 1.0);
        double previous = s.ratio;
        for (int update = 0; update < 200; ++update) {
            s.account(update == 0 ? 2 : 9600, c.mic_backlog, c.system_backlog);
            EXPECT_LE(std::fabs(s.ratio - previous), StitcherTuning::kMaxStep * (1 + 1e-9));
            EXPECT_GE(s.ratio, StitcherTuning::kMinRatio);
            EXPECT_LE(s.ratio, StitcherTuning::kMaxRatio);
            // A larger microphone backlog reads the system lane slower.
            if (c.mic_backlog > c.system_backlog) EXPECT_LT(s.ratio, 1.0);
            else EXPECT_GT(s.ratio, 1.0);
            previous = s.ratio;
        }
        EXPECT_NEAR(s.ratio, c.bound, 1e-12);
    }
    // The first update: smoothed error 4800 → target 0.999875, limited to one step.
    LinearStitcher s;
    s.account(9600, 48000, 0);
    EXPECT_DOUBLE_EQ(s.smoothed_error, 4800.0);
    EXPECT_DOUBLE_EQ(s.ratio, 1.0 - 2e-5);
}

TEST(MixClamp, SumsAreClampedAndClippingIsReported) {
    struct Case {
        float gain, mic, system, out;
        bool clipped;
    };
    const Case cases[] = {
        {1.0f, 0.8f, 0.5f, 1.0f, true},
        {0.5f, 0.8f, 0.5f, 0.65f, false},
        {1.0f, -0.8f, -0.5f, -1.0f, true},
        {1.0f, 0.5f, 0.5f, 1.0f, false},  // exactly at the bound is not clipping
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.mic << " + " << c.system << " at gain " << c.gain);
        MixRig rig(c.gain, c.gain);
        rig.mic_sink->push(MixRig::frames(960, c.mic));
        rig.system_sink->push(MixRig::frames(960, c.system));
        EXPECT_EQ(rig.run(kMs), MixPass::Idle);
        const auto out = rig.published();
        ASSERT_EQ(out.size(), 1920u);
        for (float v : out) ASSERT_FLOAT_EQ(v, c.out);
        const auto events = rig.events();
        EXPECT_EQ(events, c.clipped ? std::vector<Event>{Event::clipped()} : std::vector<Event>{});
    }
}

// A lane that delivers nothing is waited for 60 ms, no longer: at startup and
// after it stops in mid-stream; then the other lane is published alone.
TEST(MixSilentLane, OtherLaneIsPublishedAloneAfter60ms) {
    for (MixLane silent : {MixLane::SystemAudio, MixLane::Microphone}) {
        SCOPED_TRACE(mix_lane_py_str(silent));
        MixRig rig(1.0f, 0.5f);
        RawSink& speaking = silent == MixLane::SystemAudio ? *rig.mic_sink : *rig.system_sink;
        const float alone = silent == MixLane::SystemAudio ? 0.2f : 0.1f;  // 0.2 at gain 1, or at gain 0.5

        speaking.push(MixRig::frames(960, 0.2f));
        EXPECT_EQ(rig.run(kMs), MixPass::Idle);
        EXPECT_EQ(rig.run(60 * kMs - 1), MixPass::Idle);  // 59.999999 ms is under the limit
        EXPECT_TRUE(rig.published().empty());
        EXPECT_EQ(rig.run(60 * kMs), MixPass::Idle);
        auto out = rig.published();
        ASSERT_EQ(out.size(), 1920u);
        for (float v : out) ASSERT_FLOAT_EQ(v, alone);

        // Both lanes deliver: stitched mixing, the stitcher mid-frame, so
        // one frame of each lane stays behind.
        rig.worker->stitcher().phase = 0.5;
        rig.mic_sink->push(MixRig::frames(960, 0.2f));
        rig.system_sink->push(MixRig::frames(960, 0.4f));
        rig.run(100 * kMs);
        out = rig.published();
        ASSERT_EQ(out.size(), 2u * 959);
        for (float v : out) ASSERT_FLOAT_EQ(v, 0.4f);

        // The silent lane stops again at 100 ms.
        // What both lanes still cover is mixed at once (one frame at most).
        speaking.push(MixRig::frames(960, 0.2f));
        EXPECT_EQ(rig.run(120 * kMs), MixPass::Idle);
        out = rig.published();
        EXPECT_LE(out.size(), 2u);
        EXPECT_EQ(rig.run(160 * kMs - 1), MixPass::Idle);
        EXPECT_TRUE(rig.published().empty());
        rig.run(160 * kMs);
        const auto rest = rig.published();
        out.insert(out.end(), rest.begin(), rest.end());
        // The two leftover frames mix; the new audio is published alone.
        ASSERT_EQ(out.size(), 2u * 961);
        EXPECT_GT(out[0], alone);
        for (std::size_t i = 2; i < out.size(); ++i) ASSERT_FLOAT_EQ(out[i], alone);
        EXPECT_TRUE(rig.worker->mic().fifo().empty());
        EXPECT_TRUE(rig.worker->system().fifo().empty());
        EXPECT_EQ(rig.worker->stitcher().phase, 0.0);  // a straight pass resets the phase
        EXPECT_TRUE(rig.events().empty());
    }
}

TEST(MixLaneFifo, OverflowKeepsTheNewestSamplesAndReportsTheLoss) {
    MixRig rig;
    ChildLane& lane = rig.worker->system();
    std::vector<float> old(46160);
    std::iota(old.begin(), old.end(), 0.0f);
    lane.fifo().append(old);
    std::vector<float> fresh(3840);
    std::iota(fresh.begin(), fresh.end(), 100000.0f);
    rig.system_sink->push(fresh);
    std::vector<float> scratch(48000);
    ASSERT_TRUE(lane.ingest(scratch, kMs).ok());

    // 50000 samples after the append: the oldest 2000 go.
    const auto held = lane.fifo().samples();
    ASSERT_EQ(held.size(), 48000u);
    EXPECT_EQ(held.front(), 2000.0f);
    EXPECT_EQ(held[44159], 46159.0f);
    EXPECT_EQ(held[44160], 100000.0f);
    EXPECT_EQ(held.back(), 100000.0f + 3839);
    const auto loss = AudioLoss::make(LossPath::mix_fifo(MixLane::SystemAudio), LossReason::MixFifoOverflow, 2000,
                                      48000, 2);
    EXPECT_EQ(rig.events(), std::vector<Event>{Event::audio_loss(*loss)});
}

TEST(MixLaneLosses, RawOverflowAndRejectedBuffersCarryTheLane) {
    MixRig rig(1.0f, 1.0f, {44100, 1});
    RawSink& sink = *rig.mic_sink;
    sink.push(std::vector<float>(48000 + 300, 0.1f));
    sink.record_callback_rejected(441);
    sink.record_corrupt_buffer(0);
    ASSERT_TRUE(rig.worker->mic().losses().ok());
    const std::vector<Event> expected = {
        Event::audio_loss(*AudioLoss::raw_overflow(MixLane::Microphone, 300, 44100, 1)),
        Event::audio_loss(*AudioLoss::make(LossPath::capture(MixLane::Microphone), LossReason::CorruptBuffer, 0,
                                           44100, 1)),
        Event::audio_loss(*AudioLoss::make(LossPath::capture(MixLane::Microphone), LossReason::CallbackRejected,
                                           441, 44100, 1)),
    };
    EXPECT_EQ(rig.events(), expected);
    ASSERT_TRUE(rig.worker->mic().losses().ok());
    EXPECT_TRUE(rig.events().empty());  // each loss is reported once
}

TEST(MixFinalPass, DrainsFlushesAndPadsTheShorterLane) {
    MixRig rig;
    rig.worker->finish(kMs);
    EXPECT_TRUE(rig.published().empty());  // nothing held: nothing published

    MixRig tail;
    tail.worker->system().fifo().append(MixRig::frames(500, 0.5f));
    tail.mic_sink->push(MixRig::frames(1000, 0.25f));  // still in the raw ring
    tail.worker->finish(kMs);
    const auto out = tail.published();
    // The microphone's last chunk is completed with zeros by the flush.
    ASSERT_EQ(out.size(), 2u * 1920);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const float expected = i < 1000 ? 0.75f : i < 2000 ? 0.25f : 0.0f;
        ASSERT_FLOAT_EQ(out[i], expected) << i;
    }
}

TEST(MixFailure, NothingIsMixedAfterAFailure) {
    MixRig rig;
    rig.mic_sink->push(MixRig::frames(960, 0.1f));
    rig.system_sink->push(MixRig::frames(960, 0.1f));
    rig.notices->fail(Error::device_lost());
    EXPECT_EQ(rig.worker->pass(kMs), MixPass::Failed);
    EXPECT_TRUE(rig.published().empty());
}

TEST(MixLaneFormat, ResampledMonoLaneMixesAtCanonicalRate) {
    MixRig rig(1.0f, 1.0f, {44100, 1}, {48000, 2});
    // Half a second of each; the resampled lane settles on its constant.
    for (int block = 0; block < 50; ++block) {
        rig.mic_sink->push(std::vector<float>(441, 0.25f));
        rig.system_sink->push(MixRig::frames(480, 0.5f));
        rig.run((block + 1) * 10 * kMs);
    }
    const auto out = rig.published();
    ASSERT_GT(out.size(), 2u * 19000);
    for (std::size_t i = out.size() - 2000; i < out.size(); ++i) EXPECT_NEAR(out[i], 0.75f, 1e-3);
}

}  // namespace
}  // namespace tonvik
