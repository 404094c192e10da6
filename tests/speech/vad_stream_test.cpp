// The detector over converted input: any format, any split, format changes,
// the 8000 Hz path.
#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "speech_test_support.hpp"

namespace tonvik {
namespace {

using namespace test;

constexpr float S = 0.9f;
constexpr float Q = 0.0f;

// Interleaved test audio: a few tones and some noise, different per channel.
std::vector<float> test_audio(std::size_t frames, uint16_t channels, uint32_t seed = 1) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> noise(-0.1f, 0.1f);
    std::vector<float> out(frames * channels);
    for (std::size_t i = 0; i < frames; ++i) {
        for (uint16_t c = 0; c < channels; ++c) {
            const double t = static_cast<double>(i);
            out[i * channels + c] = static_cast<float>(0.4 * std::sin(0.013 * t * (c + 1)) + 0.3 * std::sin(0.21 * t)) +
                                    noise(rng);
        }
    }
    return out;
}

std::vector<float> concat_frames(const BackendScript& s) {
    std::vector<float> out;
    for (const auto& f : s.frames_seen) out.insert(out.end(), f.begin(), f.end());
    return out;
}

// Mono at `target` from a converter of its own.
std::vector<float> converted(std::span<const float> in, uint32_t rate, uint16_t channels, uint32_t target) {
    auto c = PcmConverter::create(rate, channels, target);
    EXPECT_TRUE(c.ok());
    std::vector<float> out;
    EXPECT_TRUE(c->convert(in, out).ok());
    return out;
}

TEST(VadStream, AnySplitOfAnyFormatGivesTheSameFramesAndEvents) {
    struct Format {
        uint32_t rate;
        uint16_t channels;
        uint32_t detector_rate;
    };
    const Format formats[] = {{48000, 2, 16000}, {44100, 1, 16000}, {16000, 1, 16000}, {16000, 2, 8000},
                              {8000, 1, 8000},   {22050, 6, 8000}};
    const auto script = runs({{Q, 10}, {S, 40}, {Q, 20}, {S, 15}, {Q, 20}});
    for (const auto& f : formats) {
        SCOPED_TRACE(testing::Message() << f.rate << " Hz x" << f.channels << " -> " << f.detector_rate);
        const auto audio = test_audio(f.rate * 3, f.channels);  // 3 s
        VadConfig config;
        config.sample_rate = f.detector_rate;

        auto run = [&](const std::vector<std::size_t>& pieces) {
            Harness h;
            h.backend->probabilities = script;
            h.backend->record_frames = true;
            Vad vad = h.make(config);
            Events events;
            std::size_t at = 0;
            for (std::size_t i = 0; at < audio.size(); ++i) {
                const std::size_t n = std::min(pieces[i % pieces.size()], audio.size() - at);
                append(events, ok(vad.process_pcm(std::span(audio).subspan(at, n), f.rate, f.channels)));
                at += n;
            }
            append(events, ok(vad.flush()));
            return std::make_pair(events, concat_frames(*h.backend));
        };
        const auto whole = run({audio.size()});
        ASSERT_EQ(whole.first.size(), 4u);  // both segments
        // 20 ms chunks, and ragged pieces that split channel frames.
        EXPECT_EQ(run({f.rate / 50 * f.channels}), whole);
        EXPECT_EQ(run({1, 7, 1000, 333, 4099}), whole);

        // The frames are the converter's output, cut into whole frames.
        const auto mono = f.rate == f.detector_rate && f.channels == 1
                              ? audio
                              : converted(audio, f.rate, f.channels, f.detector_rate);
        const std::size_t n = config.frame_samples();
        if (f.detector_rate == 16000) {
            ASSERT_EQ(whole.second.size(), mono.size() / n * n);
            EXPECT_TRUE(std::equal(whole.second.begin(), whole.second.end(), mono.begin()));
        } else {
            // At 8000 Hz every frame reaches the engine upsampled to 512.
            EXPECT_EQ(whole.second.size(), mono.size() / n * 512);
        }
    }
}

TEST(VadStream, EightKilohertzCountsEightKilohertzSamples) {
    VadConfig config;
    config.sample_rate = 8000;
    Harness h;
    h.backend->probabilities = runs({{Q, 10}, {S, 31}, {Q, 10}});
    Vad vad = h.make(config);
    // Frames of 256 samples: speech from 2560, silence from 10496, padding 240.
    EXPECT_EQ(ok(vad.process_pcm(std::vector<float>(51 * 256, 0.0f), 8000, 1)), segment_events({{2320, 10736}}));
    EXPECT_EQ(vad.segmenter().position(), 51u * 256);
    ASSERT_EQ(h.backend->frame_lengths.size(), 51u);
    for (std::size_t len : h.backend->frame_lengths) EXPECT_EQ(len, 512u);
}

TEST(VadStream, ChangingTheInputFormatDropsTheCarriedSamples) {
    Harness h;
    h.backend->record_frames = true;
    Vad vad = h.make();
    const auto stereo48 = test_audio(1000, 2, 3);  // one 960-frame block converted, 40 frames carried
    const auto mono44 = test_audio(44100, 1, 4);
    const auto mono16 = test_audio(700, 1, 5);
    ASSERT_TRUE(vad.process_pcm(stereo48, 48000, 2).ok());
    EXPECT_TRUE(vad.has_input_converter());
    ASSERT_TRUE(vad.process_pcm(mono44, 44100, 1).ok());
    ASSERT_TRUE(vad.process_pcm(mono16, 16000, 1).ok());
    EXPECT_FALSE(vad.has_input_converter());

    // What each fresh converter makes of its own part, one after the other.
    std::vector<float> expected = converted(stereo48, 48000, 2, 16000);
    const auto part2 = converted(mono44, 44100, 1, 16000);
    expected.insert(expected.end(), part2.begin(), part2.end());
    expected.insert(expected.end(), mono16.begin(), mono16.end());
    const auto seen = concat_frames(*h.backend);
    ASSERT_EQ(seen.size(), expected.size() / 512 * 512);
    EXPECT_TRUE(std::equal(seen.begin(), seen.end(), expected.begin()));
    EXPECT_EQ(vad.remainder_samples(), expected.size() % 512);
}

TEST(VadStream, ResetReturnsToANewDetector) {
    Harness h;
    h.backend->probabilities = runs({{Q, 10}, {S, 31}, {Q, 10}});
    Vad vad = h.make();
    ASSERT_TRUE(vad.process_pcm(test_audio(30000, 2), 48000, 2).ok());
    EXPECT_TRUE(vad.segmenter().triggered());
    ASSERT_TRUE(vad.reset().ok());
    EXPECT_EQ(h.backend->resets, 1);
    EXPECT_FALSE(vad.has_input_converter());
    EXPECT_EQ(vad.remainder_samples(), 0u);
    EXPECT_FALSE(vad.segmenter().triggered());
    EXPECT_EQ(vad.segmenter().position(), 0u);
    EXPECT_EQ(vad.segmenter().last_end(), 0u);
    // The same script from the start gives the same positions again.
    EXPECT_EQ(ok(vad.process_pcm(std::vector<float>(51 * 512, 0.0f), 16000, 1)), segment_events({{4640, 21472}}));
}

}  // namespace
}  // namespace tonvik
