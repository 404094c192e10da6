// The detector on the real Silero engine, over a recorded fixture: 0.5 s of
// silence, "The quick brown fox." (500-1741 ms), 1 s of silence, "Speech
// segments are found." (2741-4269 ms), 0.75 s of silence; 16 kHz mono,
// 16-bit little-endian, synthesised with espeak-ng.
#include <cstdio>

#include <gtest/gtest.h>

#include "speech/vad.hpp"

namespace tonvik {
namespace {

std::vector<float> load_fixture() {
    std::vector<float> out;
    std::FILE* f = std::fopen(TONVIK_SPEECH_TEST_DATA "/speech_16k_s16le.raw", "rb");
    if (!f) return out;
    unsigned char b[2];
    while (std::fread(b, 1, 2, f) == 2) {
        out.push_back(static_cast<float>(static_cast<int16_t>(b[0] | (b[1] << 8))) / 32768.0f);
    }
    std::fclose(f);
    return out;
}

// The fixture as a capture would deliver it: 48000 Hz stereo.
std::vector<float> as_48k_stereo(const std::vector<float>& mono16) {
    auto up = PcmConverter::create(16000, 1, 48000);
    EXPECT_TRUE(up.ok());
    std::vector<float> mono48;
    EXPECT_TRUE(up->convert(mono16, mono48).ok());
    std::vector<float> out;
    for (float x : mono48) out.insert(out.end(), {x, x});
    return out;
}

struct Utterance {
    double start_ms;
    double end_ms;
};
constexpr Utterance kSpoken[] = {{500, 1741}, {2741, 4269}};

Vad::Events run(uint32_t detector_rate, const std::vector<float>& audio, uint32_t rate, uint16_t channels,
                std::size_t piece) {
    VadConfig config;
    config.sample_rate = detector_rate;
    auto vad = Vad::create(config);
    EXPECT_TRUE(vad.ok()) << vad.error().display();
    Vad::Events events;
    for (std::size_t at = 0; at < audio.size(); at += piece) {
        const std::size_t n = std::min(piece, audio.size() - at);
        auto r = vad->process_pcm(std::span(audio).subspan(at, n), rate, channels);
        EXPECT_TRUE(r.ok()) << r.error().display();
        if (r.ok()) events.insert(events.end(), r->begin(), r->end());
    }
    auto tail = vad->flush();
    EXPECT_TRUE(tail.ok());
    if (tail.ok()) events.insert(events.end(), tail->begin(), tail->end());
    return events;
}

// start_slack_ms: how much later than spoken the second segment may start.
void expect_utterances(const Vad::Events& events, uint32_t rate, double start_slack_ms = 120.0) {
    ASSERT_EQ(events.size(), 4u);
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const auto& start = events[2 * i];
        const auto& end = events[2 * i + 1];
        EXPECT_EQ(start.kind, VadEvent::Kind::SpeechStart);
        EXPECT_EQ(end.kind, VadEvent::Kind::SpeechEnd);
        const double start_ms = 1000.0 * static_cast<double>(start.at_sample) / rate;
        const double end_ms = 1000.0 * static_cast<double>(end.at_sample) / rate;
        // Padding and the model's reaction time move the edges a little.
        EXPECT_GE(start_ms, kSpoken[i].start_ms - 120.0);
        EXPECT_LE(start_ms, kSpoken[i].start_ms + (i == 0 ? 120.0 : start_slack_ms));
        EXPECT_NEAR(end_ms, kSpoken[i].end_ms, 200.0);
    }
}

TEST(VadSilero, FindsTheSpokenUtterances) {
    const auto audio = load_fixture();
    ASSERT_EQ(audio.size(), 80296u);
    const auto direct = run(16000, audio, 16000, 1, audio.size());
    expect_utterances(direct, 16000);

    // Delivered as 48000 Hz stereo in 20 ms chunks, the detector sees
    // nearly the same audio and places the boundaries within a frame or two.
    const auto captured = as_48k_stereo(audio);
    const auto chunked = run(16000, captured, 48000, 2, 1920);
    expect_utterances(chunked, 16000);
    for (std::size_t i = 0; i < std::min(direct.size(), chunked.size()); ++i) {
        EXPECT_NEAR(static_cast<double>(chunked[i].at_sample), static_cast<double>(direct[i].at_sample), 1024.0);
    }

    // The 8000 Hz detector counts 8000 Hz samples. Band-limited to 4 kHz,
    // the word "Speech" scores as speech for only 160 ms, less than the
    // minimum, so its segment starts with the next word.
    expect_utterances(run(8000, captured, 48000, 2, 1920), 8000, 500.0);
}

}  // namespace
}  // namespace tonvik
