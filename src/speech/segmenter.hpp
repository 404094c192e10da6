// Hysteresis segmentation of per-frame speech probabilities: a segment opens
// on the first frame at or above the threshold and closes after enough
// frames below the silence threshold; segments shorter than the minimum are
// dropped, padding widens the reported ones without letting them overlap,
// and an optional maximum length splits long speech.
//
// Every count and position is in samples at the detector's rate.
#pragma once

#include <cstdint>
#include <optional>

#include "speech/vad_config.hpp"

namespace tonvik {

// A reported segment, padded: [start, end).
struct SpeechSpan {
    uint64_t start = 0;
    uint64_t end = 0;
    bool operator==(const SpeechSpan&) const = default;
};

class Segmenter {
public:
    // From a validated configuration and its resolved silence threshold.
    Segmenter(const VadConfig& config, float neg_threshold);

    // Consumes the probability of the next frame; returns the segment it
    // closed, if any (at most one per frame).
    std::optional<SpeechSpan> feed(float probability);
    // Splits an open segment that has grown past the maximum length by `now`.
    std::optional<SpeechSpan> check_max_speech(uint64_t now);
    // Closes an open segment at the current position (the end of the last
    // frame), subject to the minimum length, and leaves the segmenter idle.
    std::optional<SpeechSpan> close_open();
    // Back to position 0 with nothing open; the configuration stays.
    void reset();

    uint64_t min_speech_samples() const { return min_speech_samples_; }
    uint64_t min_silence_samples() const { return min_silence_samples_; }
    uint64_t speech_pad_samples() const { return speech_pad_samples_; }
    uint64_t max_speech_samples() const { return max_speech_samples_; }
    uint64_t frame_samples() const { return frame_samples_; }
    float threshold() const { return threshold_; }
    float neg_threshold() const { return neg_threshold_; }
    bool triggered() const { return triggered_; }
    uint64_t speech_start() const { return speech_start_; }
    uint64_t silence_start() const { return silence_start_; }
    uint64_t position() const { return position_; }
    uint64_t last_end() const { return last_end_; }

private:
    // Reports [speech_start, end) padded, unless it is shorter than the minimum.
    std::optional<SpeechSpan> close_at(uint64_t end);

    uint64_t min_speech_samples_;
    uint64_t min_silence_samples_;
    uint64_t speech_pad_samples_;
    uint64_t max_speech_samples_;  // 0: no limit
    uint64_t frame_samples_;
    float threshold_;
    float neg_threshold_;

    uint64_t speech_start_ = 0;   // unpadded start of the open segment
    uint64_t silence_start_ = 0;  // start of the current silence; 0: none
    uint64_t position_ = 0;       // first sample of the next frame
    uint64_t last_end_ = 0;       // padded end of the last reported segment
    bool triggered_ = false;      // a segment is open
};

}  // namespace tonvik
