/*
 * Checks the user-facing parameters and converts them from milliseconds and seconds into sample
 * counts. derive runs validate first, so the conversions work on finite, bounded values and need
 * no overflow checks of their own. The first failing check decides the error.
 */
#include "whisper/whisper_vad_params.hpp"

#include <algorithm>
#include <cmath>

namespace tonvik {

namespace {

WhisperVadError invalid(WhisperVadParameter field, WhisperVadParameterReason reason) {
    return WhisperVadError::InvalidParameter{field, reason};
}

std::int64_t derive_max_speech_samples(float max_speech_duration_s, std::int64_t pad_samples) {
    // Must come before the cast: the default maximum is the largest float, which does not fit a
    // 64-bit integer, and such a conversion is undefined.
    if (static_cast<double>(max_speech_duration_s) > 100000.0) return kWhisperUnlimitedSpeechSamples;
    // Whole seconds only; below one second this goes negative, meaning no limit.
    const auto seconds = static_cast<std::int64_t>(max_speech_duration_s);
    // Padding on both sides and one frame come off the limit. With 30 ms padding (480 samples), 30
    // s gives 480000 - 960 - 512 = 478528, while 0.5 s gives -1472 and so no limit.
    const std::int64_t v = seconds * kWhisperSampleRate - 2 * pad_samples - kWhisperFrameSamples;
    if (v < 0 || v > 2147483647) return kWhisperUnlimitedSpeechSamples;
    return v;
}

}  // namespace

Result<void, WhisperVadError> WhisperVadParams::validate() const {
    using P = WhisperVadParameter;
    using R = WhisperVadParameterReason;
    // NaN compares false with both bounds and would pass the range check below, hence the separate
    // test.
    if (!std::isfinite(threshold)) return invalid(P::Threshold, R::NotFinite);
    if (threshold < 0.0f || threshold > 1.0f) return invalid(P::Threshold, R::OutOfRange);
    if (!std::isfinite(max_speech_duration_s)) return invalid(P::MaxSpeechDurationS, R::NotFinite);
    if (max_speech_duration_s < 0.0f) return invalid(P::MaxSpeechDurationS, R::OutOfRange);
    if (min_speech_duration_ms > kWhisperMaxDurationMs) return invalid(P::MinSpeechDurationMs, R::OutOfRange);
    if (min_silence_duration_ms > kWhisperMaxDurationMs) return invalid(P::MinSilenceDurationMs, R::OutOfRange);
    if (speech_pad_ms > kWhisperMaxDurationMs) return invalid(P::SpeechPadMs, R::OutOfRange);
    return {};
}

Result<WhisperVadParams::DerivedParams, WhisperVadError> WhisperVadParams::derive() const {
    if (auto checked = validate(); !checked) return fail(checked.error());
    DerivedParams d;
    d.min_speech_samples = 16 * static_cast<std::int64_t>(min_speech_duration_ms);
    d.min_silence_samples = 16 * static_cast<std::int64_t>(min_silence_duration_ms);
    d.speech_pad_samples = 16 * static_cast<std::int64_t>(speech_pad_ms);
    // Needs speech_pad_samples, so the padding has to be converted first.
    d.max_speech_samples = derive_max_speech_samples(max_speech_duration_s, d.speech_pad_samples);
    d.threshold = threshold;
    // A threshold of 0.5 gives about 0.35; 0.1 would go negative and is held at 0.01.
    d.neg_threshold = std::max(threshold - 0.15f, 0.01f);
    return d;
}

}  // namespace tonvik
