// Segmentation rules, driven through the detector at its own rate with a
// probability table indexed by frame.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "speech_test_support.hpp"

namespace tonvik {
namespace {

using namespace test;

constexpr float S = 0.9f;
constexpr float Q = 0.0f;
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Feeds `frames` whole frames of mono audio at the detector rate.
Events feed_frames(Vad& vad, std::size_t frames) {
    const std::size_t n = vad.config().frame_samples();
    return ok(vad.process_pcm(std::vector<float>(frames * n, 0.0f), vad.config().sample_rate, 1));
}

// Feeds frames one call each; returns the events with the frame whose call produced them.
std::vector<std::pair<std::size_t, VadEvent>> feed_one_by_one(Vad& vad, std::size_t frames) {
    std::vector<std::pair<std::size_t, VadEvent>> out;
    for (std::size_t i = 0; i < frames; ++i) {
        for (const auto& e : feed_frames(vad, 1)) out.emplace_back(i, e);
    }
    return out;
}

Events all_events(const std::vector<std::pair<std::size_t, VadEvent>>& timed) {
    Events out;
    for (const auto& [frame, e] : timed) out.push_back(e);
    return out;
}

TEST(Segmenter, SegmentIsConfirmedByTheFrameThatCompletesTheSilence) {
    Harness h;
    h.backend->probabilities = runs({{Q, 10}, {S, 31}, {Q, 60}});
    Vad vad = h.make();
    const auto events = feed_one_by_one(vad, 101);
    // Silence from 20992; the fifth silent frame (45) is 2048 samples past it.
    const std::vector<std::pair<std::size_t, VadEvent>> expected = {{45, {kStart, 4640}}, {45, {kEnd, 21472}}};
    EXPECT_EQ(events, expected);
    EXPECT_FALSE(vad.segmenter().triggered());
    EXPECT_EQ(vad.segmenter().last_end(), 21472u);
    EXPECT_EQ(vad.segmenter().position(), 101u * 512);
}

TEST(Segmenter, MinimumLengthAndPaddingRules) {
    struct Case {
        const char* name;
        VadConfig config;
        std::vector<float> probabilities;
        Events expected;
    };
    VadConfig wide_pad;
    wide_pad.speech_pad_ms = 100;  // 1600 samples, as long as the silence that ends a segment
    VadConfig low;
    low.threshold = 0.1f;  // silence below 0.01
    VadConfig explicit_neg;
    explicit_neg.neg_threshold = 0.2f;
    const Case cases[] = {
        {"burst of 7 frames (224 ms) is dropped", {}, runs({{Q, 10}, {S, 7}, {Q, 30}}), {}},
        {"8 frames (256 ms) are kept", {}, runs({{Q, 10}, {S, 8}, {Q, 30}}), segment_events({{4640, 9696}})},
        {"padding stops at sample 0", {}, runs({{S, 20}, {Q, 10}}), segment_events({{0, 10720}})},
        {"a padded start never reaches back past the previous padded end",
         wide_pad,
         runs({{Q, 10}, {S, 20}, {Q, 5}, {S, 20}, {Q, 10}}),
         segment_events({{3520, 16960}, {16960, 29760}})},
        {"speech resumes before the silence is long enough: one segment",
         {},
         runs({{Q, 10}, {S, 10}, {Q, 3}, {S, 10}, {Q, 10}}),
         segment_events({{4640, 17376}})},
        {"probabilities between the thresholds neither open nor end a segment; silence keeps counting",
         {},
         runs({{0.4f, 10}, {S, 31}, {Q, 1}, {0.4f, 8}, {Q, 1}, {Q, 10}}),
         segment_events({{4640, 21472}})},
        {"NaN probabilities change nothing", {}, runs({{kNaN, 10}, {S, 31}, {Q, 1}, {kNaN, 8}, {Q, 10}}),
         segment_events({{4640, 21472}})},
        {"threshold 0.1: 0.02 is not silence, 0.005 is", low,
         runs({{Q, 10}, {S, 31}, {0.02f, 10}, {0.005f, 10}}), segment_events({{4640, 26592}})},
        {"an explicit silence threshold", explicit_neg, runs({{Q, 10}, {S, 31}, {0.3f, 10}, {0.1f, 10}}),
         segment_events({{4640, 26592}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.backend->probabilities = c.probabilities;
        Vad vad = h.make(c.config);
        EXPECT_EQ(feed_frames(vad, c.probabilities.size()), c.expected);
    }
}

TEST(Segmenter, LongSpeechIsSplitAtTheLimit) {
    VadConfig c;
    c.max_speech_ms = 1000;  // 16000 samples
    Harness h;
    // 3 s of speech from frame 10 (5120) to frame 103, then silence.
    h.backend->probabilities = runs({{Q, 10}, {S, 94}, {Q, 40}});
    Vad vad = h.make(c);
    const auto timed = feed_one_by_one(vad, 144);
    // Split at the first frame end more than 16000 past the start (21504,
    // 37888); the last split falls into the pause that began at 53248, and
    // the 1024 samples between it and the end are too short to report.
    const std::vector<std::pair<std::size_t, VadEvent>> expected = {
        {41, {kStart, 4640}},  {41, {kEnd, 21984}},  {73, {kStart, 21984}},
        {73, {kEnd, 38368}},   {105, {kStart, 38368}}, {105, {kEnd, 53728}},
    };
    EXPECT_EQ(timed, expected);
    const auto events = all_events(timed);
    for (std::size_t i = 2; i < events.size(); i += 2) EXPECT_GE(events[i].at_sample, events[i - 1].at_sample);
}

TEST(Segmenter, WithoutALimitSpeechGrowsUnbounded) {
    Harness h;
    h.backend->probabilities = runs({{S, 1000}, {Q, 10}});  // 32 s
    Vad vad = h.make();
    EXPECT_TRUE(feed_frames(vad, 1000).empty());
    EXPECT_EQ(feed_frames(vad, 10), segment_events({{0, 512000 + 480}}));
}

TEST(Segmenter, FlushClosesTheOpenSegmentAtTheLastWholeFrame) {
    Harness h;
    h.backend->probabilities = runs({{Q, 10}, {S, 31}, {S, 7}});
    Vad vad = h.make();
    EXPECT_TRUE(feed_frames(vad, 41).empty());
    // A partial frame does not count towards the end.
    EXPECT_TRUE(ok(vad.process_pcm(std::vector<float>(300, 0.0f), 16000, 1)).empty());
    EXPECT_EQ(vad.remainder_samples(), 300u);
    EXPECT_EQ(ok(vad.flush()), segment_events({{4640, 20992 + 480}}));
    EXPECT_EQ(vad.remainder_samples(), 0u);
    EXPECT_EQ(vad.segmenter().position(), 0u);
    EXPECT_EQ(h.backend->resets, 1);

    // Too short an open segment: nothing. Nothing open: nothing, and the
    // clock restarts at 0 either way.
    h.backend->probabilities = runs({{S, 7}});
    EXPECT_TRUE(feed_frames(vad, 7).empty());
    EXPECT_TRUE(vad.segmenter().triggered());
    EXPECT_TRUE(ok(vad.flush()).empty());
    EXPECT_TRUE(ok(vad.flush()).empty());
    h.backend->probabilities = runs({{Q, 10}, {S, 31}, {Q, 10}});
    EXPECT_EQ(feed_frames(vad, 51), segment_events({{4640, 21472}}));
}

}  // namespace
}  // namespace tonvik
