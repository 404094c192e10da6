// Parameters of the whisper-style segmentation and the sample-domain values
// the algorithm derives from them.
#pragma once

#include <cstdint>
#include <limits>

#include "core/result.hpp"
#include "whisper/whisper_vad_error.hpp"

namespace tonvik {

// Fixed constants of the segmentation, all at 16000 Hz.
inline constexpr std::uint32_t kWhisperSampleRate = 16000;
inline constexpr std::int64_t kWhisperFrameSamples = 512;
// Segments closer than this (200 ms) are merged into one.
inline constexpr std::int64_t kWhisperMergeGapSamples = 3200;
// A pause longer than this (98 ms) is a preferred point for a forced split.
inline constexpr std::int64_t kWhisperSplitSilenceSamples = 1568;
// Frames per session; frames x 512 stays below 2^31 samples.
inline constexpr std::uint64_t kWhisperMaxFrames = 4194303;
// Upper bound of the millisecond parameters; ms x 16000 stays below 2^31.
inline constexpr std::uint32_t kWhisperMaxDurationMs = 134217;
// max_speech_samples when the maximum imposes no limit (2^30 - 1).
inline constexpr std::int64_t kWhisperUnlimitedSpeechSamples = 1073741823;

struct WhisperVadParams {
    // Sample-domain values at 16000 Hz the algorithm works with.
    struct DerivedParams {
        std::int64_t min_speech_samples = 0;
        std::int64_t min_silence_samples = 0;
        std::int64_t speech_pad_samples = 0;
        std::int64_t max_speech_samples = 0;
        float threshold = 0.0f;
        float neg_threshold = 0.0f;

        bool operator==(const DerivedParams&) const = default;
    };

    float threshold = 0.5f;
    std::uint32_t min_speech_duration_ms = 250;
    std::uint32_t min_silence_duration_ms = 100;
    float max_speech_duration_s = std::numeric_limits<float>::max();
    std::uint32_t speech_pad_ms = 30;

    // Success or the first failing check as InvalidParameter.
    Result<void, WhisperVadError> validate() const;
    // The same checks as validate(), then the derived values.
    Result<DerivedParams, WhisperVadError> derive() const;

    bool operator==(const WhisperVadParams&) const = default;
};

}  // namespace tonvik
