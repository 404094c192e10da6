// The whisper VAD on the real Silero engine, over a recorded fixture:
// 0.5 s of silence, "The quick brown fox." (500-1741 ms), 1 s of silence,
// "Speech segments are found." (2741-4269 ms), 0.75 s of silence; 16 kHz
// mono, 16-bit little-endian, synthesised with espeak-ng.
#include <algorithm>
#include <cstdio>
#include <random>

#include <gtest/gtest.h>

#include "whisper/whisper_vad.hpp"

namespace tonvik {
namespace {

using Ev = WhisperVadEvent;

std::vector<float> load_fixture() {
    std::vector<float> out;
    std::FILE* f = std::fopen(TONVIK_WHISPER_TEST_DATA "/speech_16k_s16le.raw", "rb");
    if (!f) return out;
    unsigned char b[2];
    while (std::fread(b, 1, 2, f) == 2) {
        out.push_back(static_cast<float>(static_cast<std::int16_t>(b[0] | (b[1] << 8))) / 32768.0f);
    }
    std::fclose(f);
    return out;
}

struct Utterance {
    std::uint64_t start_ms;
    std::uint64_t end_ms;
};
constexpr Utterance kSpoken[] = {{500, 1741}, {2741, 4269}};

TEST(WhisperVadSilero, SegmentsFollowTheSpokenUtterances) {
    const auto audio = load_fixture();
    ASSERT_EQ(audio.size(), 80296u);
    auto segments = whisper_speech_segments(audio, {});
    ASSERT_TRUE(segments.ok()) << segments.error();
    ASSERT_EQ(segments->size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const auto s = (*segments)[i];
        // Padding and the model's reaction time move the edges a little.
        EXPECT_GE(s.start_ms + 100, kSpoken[i].start_ms);
        EXPECT_LE(s.start_ms, kSpoken[i].start_ms + 150);
        EXPECT_GE(s.end_ms + 100, kSpoken[i].end_ms);
        EXPECT_LE(s.end_ms, kSpoken[i].end_ms + 250);
    }
}

TEST(WhisperVadSilero, StreamingInPiecesAndAfterResetGivesTheSameEvents) {
    const auto audio = load_fixture();
    ASSERT_FALSE(audio.empty());
    auto created = WhisperVad::create({}, true);
    ASSERT_TRUE(created.ok()) << created.error();
    WhisperVad vad = std::move(created).value();

    auto whole = vad.process(audio).value();
    std::vector<float> probabilities(vad.last_probabilities().begin(), vad.last_probabilities().end());
    for (const auto& e : vad.finish().value()) whole.push_back(e);
    // Two provisional utterances, starting near the spoken ones.
    std::vector<std::uint64_t> starts;
    for (const auto& e : whole) {
        if (auto* p = std::get_if<Ev::ProvisionalSpeechStart>(&e.payload)) starts.push_back(p->at_ms);
    }
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_NEAR(static_cast<double>(starts[0]), 500.0, 100.0);
    EXPECT_NEAR(static_cast<double>(starts[1]), 2741.0, 100.0);
    // Digital silence scores low, speech high.
    ASSERT_EQ(probabilities.size(), audio.size() / 512);
    EXPECT_LT(probabilities[5], 0.1f);    // 160-192 ms
    EXPECT_GT(probabilities[35], 0.5f);   // 1120-1152 ms
    EXPECT_LT(probabilities[140], 0.1f);  // 4480-4512 ms

    // The engine is reset with the epoch: the next epoch, fed in random
    // pieces, sees the same audio the same way.
    ASSERT_TRUE(vad.reset().ok());
    std::mt19937 rng(7);
    std::uniform_int_distribution<std::size_t> piece(0, 5000);
    std::vector<WhisperVadEvent> pieces;
    for (std::size_t at = 0; at < audio.size();) {
        const std::size_t n = std::min(piece(rng), audio.size() - at);
        for (const auto& e : vad.process(std::span(audio).subspan(at, n)).value()) pieces.push_back(e);
        at += n;
    }
    for (const auto& e : vad.finish().value()) pieces.push_back(e);
    ASSERT_EQ(pieces.size(), whole.size());
    for (std::size_t i = 0; i < whole.size(); ++i) {
        EXPECT_EQ(pieces[i].epoch, 1u);
        EXPECT_EQ(pieces[i].seq, whole[i].seq);
        EXPECT_EQ(pieces[i].payload, whole[i].payload) << "event " << i;
    }
}

}  // namespace
}  // namespace tonvik
