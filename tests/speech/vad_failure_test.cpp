// Failures: which stop the detector, which leave it untouched, and that a
// stopped detector answers with the same error until reset.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "speech_test_support.hpp"

namespace tonvik {
namespace {

using namespace test;

constexpr float S = 0.9f;
constexpr float Q = 0.0f;
const std::vector<float> kWorked = runs({{Q, 10}, {S, 31}, {Q, 10}});  // one segment, (4640, 21472)

std::vector<float> frames(std::size_t n, std::size_t frame = 512) { return std::vector<float>(n * frame, 0.0f); }

TEST(VadFailure, InferenceFailureStopsTheDetectorUntilReset) {
    Harness h;
    h.backend->probabilities = runs({{Q, 10}, {S, 31}, {Q, 10}, {S, 10}});
    h.backend->fail_at = 55;
    Vad vad = h.make();
    ASSERT_TRUE(ok(vad.process_pcm(frames(40), 16000, 1)).empty());
    // This call closes the segment at frame 45 and then fails at frame 55:
    // its events are discarded with it.
    auto r = vad.process_pcm(frames(20), 16000, 1);
    ASSERT_FALSE(r.ok());
    const VadError expected = VadError::inference("scripted failure");
    EXPECT_EQ(r.error(), expected);
    EXPECT_EQ(r.error().display(), "inference error: scripted failure");
    EXPECT_EQ(vad.last_error(), expected);

    // Stopped: every call returns the same error, whatever the input...
    EXPECT_EQ(vad.process_pcm(frames(1), 16000, 1).error(), expected);
    EXPECT_EQ(vad.process_pcm(frames(1), 48000, 2).error(), expected);
    EXPECT_EQ(vad.flush().error(), expected);
    EXPECT_EQ(h.backend->resets, 0);  // a stopped flush does not reset
    // ...except invalid input, which is reported first.
    EXPECT_EQ(vad.process_pcm(frames(1), 16000, 0).error().display(),
              "invalid PCM format: channels must be nonzero");

    ASSERT_TRUE(vad.reset().ok());
    EXPECT_FALSE(vad.last_error());
    h.backend->fail_at.reset();
    h.backend->probabilities = kWorked;
    EXPECT_EQ(ok(vad.process_pcm(frames(51), 16000, 1)), segment_events({{4640, 21472}}));
}

TEST(VadFailure, InvalidInputIsRefusedAndChangesNothing) {
    struct Case {
        std::vector<float> samples;
        uint32_t rate;
        uint16_t channels;
        const char* error;
    };
    const float inf = std::numeric_limits<float>::infinity();
    auto with_at = [](std::size_t n, std::size_t at, float v) {
        std::vector<float> s(n, 0.0f);
        s[at] = v;
        return s;
    };
    const Case cases[] = {
        {frames(1), 16000, 0, "invalid PCM format: channels must be nonzero"},
        {frames(1), 7999, 1, "invalid PCM format: sample rate must be within 8000..=192000 Hz, got 7999"},
        {frames(1), 192001, 2, "invalid PCM format: sample rate must be within 8000..=192000 Hz, got 192001"},
        {{}, 0, 0, "invalid PCM format: channels must be nonzero"},
        {with_at(600, 5, std::numeric_limits<float>::quiet_NaN()), 16000, 1,
         "invalid PCM format: sample 5 is not finite"},
        {with_at(1920, 1919, inf), 48000, 2, "invalid PCM format: sample 1919 is not finite"},
        {with_at(1000, 0, -inf), 44100, 1, "invalid PCM format: sample 0 is not finite"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        Harness h;
        h.backend->probabilities = kWorked;
        Vad vad = h.make();
        ASSERT_TRUE(ok(vad.process_pcm(frames(41), 16000, 1)).empty());
        ASSERT_TRUE(ok(vad.process_pcm(std::vector<float>(100, 0.0f), 16000, 1)).empty());
        auto r = vad.process_pcm(c.samples, c.rate, c.channels);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), VadError::Kind::InvalidPcm);
        EXPECT_EQ(r.error().display(), c.error);
        EXPECT_FALSE(vad.last_error());
        EXPECT_EQ(vad.remainder_samples(), 100u);
        EXPECT_EQ(h.backend->frames, 41u);
        // The stream continues as if the call had not happened.
        EXPECT_EQ(ok(vad.process_pcm(std::vector<float>(10 * 512 - 100, 0.0f), 16000, 1)),
                  segment_events({{4640, 21472}}));
    }
}

TEST(VadFailure, FullScaleOverrunsAndEdgeRatesAreAccepted) {
    Harness h;
    Vad vad = h.make();
    EXPECT_TRUE(vad.process_pcm(std::vector<float>(1024, 1.5f), 16000, 1).ok());
    EXPECT_TRUE(vad.process_pcm(frames(1), 8000, 1).ok());
    EXPECT_TRUE(vad.process_pcm(frames(1), 192000, 1).ok());
    EXPECT_TRUE(vad.process_pcm({}, 48000, 2).ok());
}

TEST(VadFailure, ConverterThatCannotBeBuiltKeepsTheOldOne) {
    Harness h;
    h.backend->record_frames = true;
    h.converters->fail_build_from = 1;  // the first converter builds, later ones fail
    Vad vad = h.make();
    std::vector<float> audio(48000 * 2);
    for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<float>(std::sin(0.001 * static_cast<double>(i)));
    const std::span<const float> whole(audio);
    ASSERT_TRUE(vad.process_pcm(whole.first(30000), 48000, 2).ok());
    auto r = vad.process_pcm(frames(2), 44100, 1);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), "resampling error: scripted build failure");
    EXPECT_FALSE(vad.last_error());  // not stopped
    ASSERT_TRUE(vad.process_pcm(whole.subspan(30000), 48000, 2).ok());

    // The 48000 Hz stream went on through its converter as if uninterrupted.
    Harness ref;
    ref.backend->record_frames = true;
    Vad uninterrupted = ref.make();
    ASSERT_TRUE(uninterrupted.process_pcm(whole, 48000, 2).ok());
    EXPECT_EQ(h.backend->frames_seen, ref.backend->frames_seen);
}

TEST(VadFailure, ConversionFailureStopsTheDetector) {
    Harness h;
    Vad vad = h.make();
    ASSERT_TRUE(vad.process_pcm(frames(3), 48000, 2).ok());
    h.converters->fail_convert = true;
    const VadError expected = VadError::resample("scripted conversion failure");
    EXPECT_EQ(vad.process_pcm(frames(3), 48000, 2).error(), expected);
    EXPECT_EQ(vad.last_error(), expected);
    h.converters->fail_convert = false;
    EXPECT_EQ(vad.process_pcm(frames(3), 16000, 1).error(), expected);
    ASSERT_TRUE(vad.reset().ok());
    EXPECT_TRUE(vad.process_pcm(frames(3), 48000, 2).ok());
}

TEST(VadFailure, EightKilohertzUpsamplerFailures) {
    VadConfig config;
    config.sample_rate = 8000;
    struct Case {
        int drop_output;
        bool fail_convert;
        const char* error;
    };
    const Case cases[] = {
        {1, false, "inference error: 8 kHz resampler produced 511 samples (expected 512)"},
        {-3, false, "inference error: 8 kHz resampler produced 515 samples (expected 512)"},
        {0, true, "inference error: scripted conversion failure"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        Harness h;
        Vad vad = h.make(config);
        ASSERT_TRUE(vad.process_pcm(frames(2, 256), 8000, 1).ok());
        h.upsamplers->drop_output = c.drop_output;
        h.upsamplers->fail_convert = c.fail_convert;
        auto r = vad.process_pcm(frames(2, 256), 8000, 1);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().display(), c.error);
        EXPECT_EQ(vad.last_error(), r.error());
        EXPECT_EQ(h.backend->frames, 2u);
        // The fault is scripted for every upsampler; clear it before reset builds a new one.
        h.upsamplers->drop_output = 0;
        h.upsamplers->fail_convert = false;
        ASSERT_TRUE(vad.reset().ok());
        EXPECT_EQ(h.upsamplers->builds, 2);
        EXPECT_TRUE(vad.process_pcm(frames(2, 256), 8000, 1).ok());
    }
}

TEST(VadFailure, FailedResetStopsTheDetector) {
    {
        Harness h;
        Vad vad = h.make();
        h.backend->fail_reset = true;
        auto r = vad.reset();
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().display(), "reset error: inference error: scripted reset failure");
        EXPECT_EQ(vad.process_pcm(frames(1), 16000, 1).error(), r.error());
        h.backend->fail_reset = false;
        EXPECT_TRUE(vad.reset().ok());
        EXPECT_TRUE(vad.process_pcm(frames(1), 16000, 1).ok());
    }
    {
        // At 8000 Hz the upsampler is built first; when that fails the
        // backend is not touched.
        VadConfig config;
        config.sample_rate = 8000;
        Harness h;
        Vad vad = h.make(config);
        h.upsamplers->fail_build_from = 1;
        auto r = vad.reset();
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().display(), "reset error: scripted build failure");
        EXPECT_EQ(h.backend->resets, 0);
        EXPECT_EQ(vad.flush().error(), r.error());
    }
}

TEST(VadFailure, FlushWhoseResetFailsDiscardsItsEvents) {
    Harness h;
    h.backend->probabilities = kWorked;
    Vad vad = h.make();
    ASSERT_TRUE(vad.process_pcm(frames(41), 16000, 1).ok());
    h.backend->fail_reset = true;
    auto r = vad.flush();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), VadError::Kind::Reset);
    EXPECT_EQ(vad.last_error(), r.error());
}

}  // namespace
}  // namespace tonvik
