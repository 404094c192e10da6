#include <cmath>
#include <limits>
#include <optional>

#include <gtest/gtest.h>

#include "whisper/whisper_vad_params.hpp"

namespace tonvik {
namespace {

using P = WhisperVadParameter;
using R = WhisperVadParameterReason;

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

struct ValidationCase {
    const char* what;
    WhisperVadParams params;
    std::optional<WhisperVadError::InvalidParameter> expected;  // empty: valid
};

WhisperVadParams with(auto change) {
    WhisperVadParams p;
    change(p);
    return p;
}

TEST(WhisperVadParams, ValidationBoundariesAndCheckOrder) {
    const ValidationCase cases[] = {
        {"defaults", {}, std::nullopt},
        {"threshold 0", with([](auto& p) { p.threshold = 0.0f; }), std::nullopt},
        {"threshold 1", with([](auto& p) { p.threshold = 1.0f; }), std::nullopt},
        {"threshold NaN", with([](auto& p) { p.threshold = kNan; }), {{P::Threshold, R::NotFinite}}},
        {"threshold +inf", with([](auto& p) { p.threshold = kInf; }), {{P::Threshold, R::NotFinite}}},
        {"threshold -inf", with([](auto& p) { p.threshold = -kInf; }), {{P::Threshold, R::NotFinite}}},
        {"threshold below 0", with([](auto& p) { p.threshold = -1e-6f; }), {{P::Threshold, R::OutOfRange}}},
        {"threshold above 1", with([](auto& p) { p.threshold = std::nextafter(1.0f, 2.0f); }),
         {{P::Threshold, R::OutOfRange}}},
        {"max speech 0", with([](auto& p) { p.max_speech_duration_s = 0.0f; }), std::nullopt},
        {"max speech largest float", with([](auto& p) { p.max_speech_duration_s = 3.4028234663852886e38f; }),
         std::nullopt},
        {"max speech NaN", with([](auto& p) { p.max_speech_duration_s = kNan; }),
         {{P::MaxSpeechDurationS, R::NotFinite}}},
        {"max speech +inf", with([](auto& p) { p.max_speech_duration_s = kInf; }),
         {{P::MaxSpeechDurationS, R::NotFinite}}},
        {"max speech -1", with([](auto& p) { p.max_speech_duration_s = -1.0f; }),
         {{P::MaxSpeechDurationS, R::OutOfRange}}},
        {"max speech -tiny", with([](auto& p) { p.max_speech_duration_s = -1e-30f; }),
         {{P::MaxSpeechDurationS, R::OutOfRange}}},
        {"min speech 134217", with([](auto& p) { p.min_speech_duration_ms = 134217; }), std::nullopt},
        {"min speech 134218", with([](auto& p) { p.min_speech_duration_ms = 134218; }),
         {{P::MinSpeechDurationMs, R::OutOfRange}}},
        {"min silence 134217", with([](auto& p) { p.min_silence_duration_ms = 134217; }), std::nullopt},
        {"min silence 134218", with([](auto& p) { p.min_silence_duration_ms = 134218; }),
         {{P::MinSilenceDurationMs, R::OutOfRange}}},
        {"pad 134217", with([](auto& p) { p.speech_pad_ms = 134217; }), std::nullopt},
        {"pad max u32", with([](auto& p) { p.speech_pad_ms = 0xFFFFFFFFu; }), {{P::SpeechPadMs, R::OutOfRange}}},
        // The first failing check decides: threshold, then the maximum, then
        // the three durations in the order min speech, min silence, padding.
        {"threshold before max speech", with([](auto& p) {
             p.threshold = 2.0f;
             p.max_speech_duration_s = kNan;
         }),
         {{P::Threshold, R::OutOfRange}}},
        {"max speech before durations", with([](auto& p) {
             p.max_speech_duration_s = -2.0f;
             p.min_speech_duration_ms = 200000;
         }),
         {{P::MaxSpeechDurationS, R::OutOfRange}}},
        {"min silence before pad", with([](auto& p) {
             p.min_silence_duration_ms = 200000;
             p.speech_pad_ms = 200000;
         }),
         {{P::MinSilenceDurationMs, R::OutOfRange}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto validated = c.params.validate();
        auto derived = c.params.derive();
        ASSERT_EQ(validated.ok(), !c.expected.has_value());
        ASSERT_EQ(derived.ok(), !c.expected.has_value());
        if (c.expected) {
            EXPECT_EQ(validated.error(), WhisperVadError(*c.expected));
            EXPECT_EQ(derived.error(), WhisperVadError(*c.expected));
        }
    }
}

TEST(WhisperVadParams, DerivedSampleCounts) {
    WhisperVadParams p;
    p.min_speech_duration_ms = 250;
    p.min_silence_duration_ms = 100;
    p.speech_pad_ms = 30;
    auto d = p.derive().value();
    EXPECT_EQ(d.min_speech_samples, 4000);
    EXPECT_EQ(d.min_silence_samples, 1600);
    EXPECT_EQ(d.speech_pad_samples, 480);
    EXPECT_EQ(d.threshold, 0.5f);
    EXPECT_EQ(d.neg_threshold, 0.5f - 0.15f);  // single precision
    EXPECT_EQ(d.max_speech_samples, kWhisperUnlimitedSpeechSamples);

    p.threshold = 0.1f;  // 0.1 - 0.15 is floored
    EXPECT_EQ(p.derive().value().neg_threshold, 0.01f);
}

TEST(WhisperVadParams, MaxSpeechSamplesDropsFractionsAndTreatsShortMaximaAsUnlimited) {
    struct Case {
        float seconds;
        std::uint32_t pad_ms;
        std::int64_t expected;
    };
    const Case cases[] = {
        {0.0f, 30, kWhisperUnlimitedSpeechSamples},
        {0.9f, 30, kWhisperUnlimitedSpeechSamples},
        {1.0f, 30, 16000 - 960 - 512},
        {1.9f, 30, 16000 - 960 - 512},
        {1.0f, 0, 16000 - 512},
        {1.0f, 500, kWhisperUnlimitedSpeechSamples},  // 16000 - 16000 - 512 < 0
        {2.0f, 484, 32000 - 2 * 7744 - 512},
        {100000.0f, 30, 100000LL * 16000 - 960 - 512},
        {100001.0f, 30, kWhisperUnlimitedSpeechSamples},
        {3.4028234663852886e38f, 30, kWhisperUnlimitedSpeechSamples},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        WhisperVadParams p;
        p.max_speech_duration_s = c.seconds;
        p.speech_pad_ms = c.pad_ms;
        EXPECT_EQ(p.derive().value().max_speech_samples, c.expected);
    }
}

TEST(WhisperVadError, DisplayTexts) {
    using E = WhisperVadError;
    const std::pair<E, const char*> cases[] = {
        {E::InvalidParameter{P::Threshold, R::NotFinite},
         "whisper VAD error: InvalidParameter { field: Threshold, reason: NotFinite }"},
        {E::InvalidParameter{P::MinSpeechDurationMs, R::OutOfRange},
         "whisper VAD error: InvalidParameter { field: MinSpeechDurationMs, reason: OutOfRange }"},
        {E::InvalidParameter{P::MinSilenceDurationMs, R::OutOfRange},
         "whisper VAD error: InvalidParameter { field: MinSilenceDurationMs, reason: OutOfRange }"},
        {E::InvalidParameter{P::MaxSpeechDurationS, R::NotFinite},
         "whisper VAD error: InvalidParameter { field: MaxSpeechDurationS, reason: NotFinite }"},
        {E::InvalidParameter{P::SpeechPadMs, R::OutOfRange},
         "whisper VAD error: InvalidParameter { field: SpeechPadMs, reason: OutOfRange }"},
        {E::InvalidProbability{3}, "whisper VAD error: InvalidProbability { frame: 3 }"},
        {E::InvalidPcm{7}, "whisper VAD error: InvalidPcm { sample: 7 }"},
        {E::InvalidPcm{18446744073709551615ull}, "whisper VAD error: InvalidPcm { sample: 18446744073709551615 }"},
        {E::Overflow{WhisperVadOperation::LogicalSamples}, "whisper VAD error: Overflow { operation: LogicalSamples }"},
        {E::Overflow{WhisperVadOperation::InputSamples}, "whisper VAD error: Overflow { operation: InputSamples }"},
        {E::Overflow{WhisperVadOperation::EventSequence}, "whisper VAD error: Overflow { operation: EventSequence }"},
        {E::Overflow{WhisperVadOperation::Epoch}, "whisper VAD error: Overflow { operation: Epoch }"},
        {E::Overflow{WhisperVadOperation::Capacity}, "whisper VAD error: Overflow { operation: Capacity }"},
        {E::SessionFinished{}, "whisper VAD error: SessionFinished"},
        {E::Inference{}, "whisper VAD error: Inference"},
        {E::ModelLoad{}, "whisper VAD error: ModelLoad"},
        {E::FailedSession{}, "whisper VAD error: FailedSession"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.display(), text);
}

TEST(WhisperVadError, CodesFollowVariantOrder) {
    using E = WhisperVadError;
    const E in_order[] = {E::InvalidParameter{}, E::InvalidProbability{}, E::InvalidPcm{}, E::Overflow{},
                          E::SessionFinished{},  E::Inference{},          E::ModelLoad{},  E::FailedSession{}};
    const char* names[] = {"InvalidParameter", "InvalidProbability", "InvalidPcm", "Overflow",
                           "SessionFinished",  "Inference",          "ModelLoad",  "FailedSession"};
    for (std::uint8_t i = 0; i < 8; ++i) {
        EXPECT_EQ(in_order[i].code(), i);
        EXPECT_STREQ(in_order[i].name(), names[i]);
    }
}

}  // namespace
}  // namespace tonvik
