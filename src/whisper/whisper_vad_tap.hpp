// Attaches a streaming whisper VAD to a capture stream. The caller hands
// over every block of the capture tap in order (48000 Hz stereo, its
// capture frame index, its timestamp, a discontinuity mark); the tap
// converts it to 16000 Hz mono on an exact 3:1 grid, starts a new detector
// epoch whenever the capture timeline breaks, prefixes each epoch with an
// epoch start that ties it to its first capture frame and timestamp, and
// turns every failure into a value that still carries the events that
// close the consumer's view.
//
// Validation failures change nothing. A conversion or detector failure
// leaves the tap failed: contiguous blocks are refused until a timeline
// break or a flush restarts it in the next epoch. After stop every call
// but stop fails with Stopped.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/result.hpp"
#include "whisper/attached_whisper_vad_event.hpp"
#include "whisper/capture_converter.hpp"
#include "whisper/inference_backend_factory.hpp"
#include "whisper/whisper_vad.hpp"
#include "whisper/whisper_vad_params.hpp"
#include "whisper/whisper_vad_tap_error.hpp"

namespace tonvik {

class WhisperVadTap {
public:
    using Events = std::vector<AttachedWhisperVadEvent>;
    enum class State : std::uint8_t { Running, Failed, Stopped };

    // The first block of an epoch.
    struct Anchor {
        std::uint64_t frame_index;
        std::int64_t pts_ns;
        bool operator==(const Anchor&) const = default;
    };
    // The contiguous stretch of capture blocks seen so far.
    struct Run {
        std::uint64_t start_frame;
        std::int64_t start_pts_ns;
        std::uint64_t frames;
        bool operator==(const Run&) const = default;
    };

    // Epoch length limit in capture frames: ceil(frames / 3) detector
    // samples must stay within one detector session.
    static constexpr std::uint64_t kMaxEpochSamples = WhisperVad::kMaxSamples;

    // A detector InvalidParameter (checked first), UnsupportedConversionClock
    // when the converter cannot be built, or the detector's ModelLoad.
    static Result<WhisperVadTap, WhisperVadTapError> create(
        const WhisperVadParams& params, bool provisional,
        const InferenceBackendFactory& make_backend = checked_silero_factory(),
        FixedConverterFactory make_converter = capture_stage_factory());

    // One capture block: interleaved stereo samples in [-1, 1].
    Result<Events, WhisperVadTapFailure> process(std::span<const float> stereo, std::uint64_t frame_index,
                                                 std::int64_t pts_ns, bool discontinuity);
    // Closes the current epoch and prepares the next; the next block starts
    // it without a timeline check.
    Result<Events, WhisperVadTapFailure> flush();
    // Closes the current epoch for good.
    Result<Events, WhisperVadTapFailure> stop();

    State state() const { return state_; }
    const std::optional<Anchor>& anchor() const { return anchor_; }
    const std::optional<Run>& run() const { return run_; }
    bool epoch_started() const { return epoch_started_; }
    const WhisperVad& detector() const { return detector_; }
    const CaptureConverter& converter() const { return converter_; }

private:
    friend struct WhisperVadTapTestAccess;
    using Outcome = Result<void, WhisperVadTapError>;

    WhisperVadTap(WhisperVad detector, CaptureConverter converter, FixedConverterFactory make_converter);

    // Flushes the converter, feeds the tail and finishes the detector.
    Outcome finish_epoch(Events& events);
    // A fresh converter and the detector's next epoch; clears the failure.
    Outcome reinitialize(Events& events);
    // Hands converted samples to the detector, opening the epoch first.
    Outcome feed_mono(std::span<float> mono, Events& events);
    // The tap fails with a detector failure; closing events as far as the
    // consumer saw the epoch.
    WhisperVadTapError vad_failure(WhisperVadFailure failure, Events& events);
    // The tap fails because conversion did; the detector is aborted.
    WhisperVadTapError conversion_failure(Events& events);

    WhisperVad detector_;
    CaptureConverter converter_;
    FixedConverterFactory make_converter_;
    std::optional<Anchor> anchor_;
    std::optional<Run> run_;
    bool epoch_started_ = false;
    State state_ = State::Running;
    std::vector<float> drained_;  // the epoch's tail, reused
};

}  // namespace tonvik
