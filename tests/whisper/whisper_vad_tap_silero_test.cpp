// The capture tap on the real Silero engine: the spoken fixture (see
// whisper_vad_silero_test.cpp) delivered as a capture stream would deliver
// it, 48000 Hz stereo in 20 ms blocks.
#include <cstdio>

#include <gtest/gtest.h>

#include "whisper/capture_timeline.hpp"
#include "whisper/whisper_vad_tap.hpp"

namespace tonvik {
namespace {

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

TEST(WhisperVadTapSilero, CaptureBlocksGiveTheSegmentsOfTheSpokenAudio) {
    const auto audio = load_fixture();
    ASSERT_EQ(audio.size(), 80296u);
    auto reference = whisper_speech_segments(audio, {});
    ASSERT_TRUE(reference.ok());
    ASSERT_EQ(reference->size(), 2u);

    auto up = PcmConverter::create(16000, 1, 48000);
    ASSERT_TRUE(up.ok());
    std::vector<float> mono48;
    ASSERT_TRUE(up->convert(audio, mono48).ok());
    std::vector<float> stereo;
    for (float x : mono48) stereo.insert(stereo.end(), {x, x});

    auto created = WhisperVadTap::create({}, true);
    ASSERT_TRUE(created.ok()) << created.error();
    WhisperVadTap tap = std::move(created).value();
    const std::uint64_t first_frame = 48000 * 60;  // the capture has run for a minute
    const std::int64_t first_pts = 60000000000;
    WhisperVadTap::Events events;
    for (std::size_t at = 0; at < stereo.size(); at += 1920) {
        const std::size_t n = std::min<std::size_t>(1920, stereo.size() - at);
        const std::uint64_t frames = at / 2;
        auto r = tap.process(std::span(stereo).subspan(at, n), first_frame + frames,
                             first_pts + static_cast<std::int64_t>(capture_frames_to_ns(frames)), false);
        ASSERT_TRUE(r.ok()) << r.error();
        events.insert(events.end(), r->begin(), r->end());
    }
    auto tail = tap.stop();
    ASSERT_TRUE(tail.ok()) << tail.error();
    events.insert(events.end(), tail->begin(), tail->end());

    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), AttachedWhisperVadEvent(WhisperEpochStart{0, first_frame, first_pts, 0}));
    std::vector<WhisperVadEvent::Segment> segments;
    std::uint64_t seq = 0;
    for (std::size_t i = 1; i < events.size(); ++i) {
        const auto* e = std::get_if<WhisperVadEvent>(&events[i]);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->seq, seq++);
        EXPECT_EQ(e->epoch, 0u);
        if (auto* s = std::get_if<WhisperVadEvent::Segment>(&e->payload)) segments.push_back(*s);
    }
    EXPECT_EQ(std::get<WhisperVadEvent>(events.back()).payload,
              WhisperVadEvent::Payload(WhisperVadEvent::EpochEnd{EpochEndReason::Finish}));
    // Through two resamplers the audio arrives 4 ms late and slightly
    // changed; the segment edges stay within a frame or two.
    ASSERT_EQ(segments.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(static_cast<double>(segments[i].start_ms), static_cast<double>((*reference)[i].start_ms), 64.0);
        EXPECT_NEAR(static_cast<double>(segments[i].end_ms), static_cast<double>((*reference)[i].end_ms), 64.0);
    }
}

}  // namespace
}  // namespace tonvik
