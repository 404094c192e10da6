// Turns per-frame speech probabilities (one per 512 samples at 16 kHz) into
// whisper-style speech segments, incrementally: probabilities may arrive in
// any number of calls and each segment is reported as soon as its final
// boundaries are known. A failed call changes nothing.
#pragma once

#include <span>
#include <vector>

#include "core/result.hpp"
#include "whisper/segment_tracker.hpp"
#include "whisper/whisper_speech_segment.hpp"
#include "whisper/whisper_vad_error.hpp"
#include "whisper/whisper_vad_params.hpp"

namespace tonvik {

class WhisperVadPostProcessor {
public:
    static Result<WhisperVadPostProcessor, WhisperVadError> create(const WhisperVadParams& params);

    // Segments completed by these probabilities. Fails with SessionFinished
    // after finish(), Overflow(LogicalSamples) past the session's frame
    // limit, InvalidProbability for a value that is not finite or outside
    // [0, 1] (naming its session-wide frame index).
    Result<std::vector<WhisperSpeechSegment>, WhisperVadError> process(std::span<const float> probabilities);
    // The remaining segments; closes the session. Later calls return nothing.
    Result<std::vector<WhisperSpeechSegment>, WhisperVadError> finish();
    // A new session with the same parameters.
    void reset();

    const WhisperVadParams& params() const { return params_; }
    std::uint64_t frames() const { return tracker_.frames(); }
    bool finished() const { return finished_; }

private:
    WhisperVadPostProcessor(const WhisperVadParams& params, const WhisperVadParams::DerivedParams& derived)
        : params_(params), tracker_(derived) {}

    WhisperVadParams params_;
    SegmentTracker tracker_;
    bool finished_ = false;
};

}  // namespace tonvik
