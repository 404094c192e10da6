// The streaming whisper-style speech detector: 16 kHz mono audio in pieces
// of any length, one probability per complete 512-sample frame, and an
// ordered stream of events: final segments and, when enabled, provisional
// speech starts, ends and cuts of at most 30 s for live transcription.
//
// A stream is divided into epochs; reset() closes the current one and opens
// the next. Every event carries its sequence number within its epoch
// (consecutive across calls, from 0 in each epoch) and the epoch number.
//
// Input validation failures change nothing. A model failure ends the
// session; the failure carries the events that close the consumer's view
// ("error" reasons), and only reset() reopens it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/result.hpp"
#include "vad/inference_backend.hpp"
#include "whisper/inference_backend_factory.hpp"
#include "whisper/provisional_preview.hpp"
#include "whisper/segment_tracker.hpp"
#include "whisper/whisper_speech_segment.hpp"
#include "whisper/whisper_vad_event.hpp"
#include "whisper/whisper_vad_params.hpp"

namespace tonvik {

inline constexpr std::size_t kWhisperFrameSize = 512;

class WhisperVad {
public:
    using Events = std::vector<WhisperVadEvent>;
    enum class Session : std::uint8_t { Open, Finished, Failed };

    // Samples per epoch: the frame limit of a session times 512.
    static constexpr std::uint64_t kMaxSamples = kWhisperMaxFrames * kWhisperFrameSize;

    // InvalidParameter for bad parameters (checked before the model is
    // built), ModelLoad when the backend cannot be built (its text is not
    // kept). Runs on a CheckedSilero unless given another backend.
    static Result<WhisperVad, WhisperVadError> create(
        const WhisperVadParams& params, bool provisional,
        const InferenceBackendFactory& make_backend = checked_silero_factory());

    // Events completed by these samples (float32 in [-1, 1] at 16 kHz).
    Result<Events, WhisperVadFailure> process(std::span<const float> samples);
    // Infers the zero-padded partial frame, closes provisional speech and
    // the segmentation, ends the epoch. A second call returns nothing.
    Result<Events, WhisperVadFailure> finish();
    // Closes the current epoch (events only if it was open) and opens the next.
    Result<Events, WhisperVadFailure> reset();
    // Fails the session on the caller's behalf: the closing events with
    // Inference; an error when even that is impossible.
    Result<WhisperVadFailure, WhisperVadError> abort();

    // Probabilities computed by the last call, and the epoch-wide index of
    // the first of them.
    std::span<const float> last_probabilities() const { return last_probabilities_; }
    std::uint64_t last_first_frame_index() const { return last_first_frame_; }

    const WhisperVadParams& params() const { return params_; }
    bool provisional() const { return provisional_; }
    Session session() const { return session_; }
    std::uint32_t epoch() const { return epoch_; }
    std::uint64_t next_seq() const { return seq_; }
    std::uint64_t input_samples() const { return input_samples_; }
    std::uint64_t frames() const { return frames_; }

private:
    friend struct WhisperVadTestAccess;

    WhisperVad(const WhisperVadParams& params, const WhisperVadParams::DerivedParams& derived, bool provisional,
               std::unique_ptr<InferenceBackend> backend);

    // Infers one frame; empty on a backend failure or an invalid probability.
    std::optional<float> infer(std::span<const float, kWhisperFrameSize> frame);
    // Appends closing events (provisional end, EpochEnd) from the committed
    // state and advances the sequence counter past them.
    void close_epoch(ProvisionalEndReason end_reason, EpochEndReason epoch_reason, Events& events);
    // Enters the failed session; reuses `events` (already reserved) for the
    // closing events, discarding what the call had collected.
    WhisperVadFailure fail_session(Events events, WhisperVadError error);
    // Checks and reservations shared by reset() and abort().
    Result<Events, WhisperVadError> reserve_closing_events();

    WhisperVadParams params_;
    bool provisional_;
    std::unique_ptr<InferenceBackend> backend_;
    SegmentTracker tracker_;
    ProvisionalPreview preview_;
    std::uint64_t seq_ = 0;
    std::uint64_t input_samples_ = 0;
    std::uint64_t frames_ = 0;
    std::array<float, kWhisperFrameSize> frame_{};
    std::size_t frame_fill_ = 0;
    std::uint32_t epoch_ = 0;
    Session session_ = Session::Open;
    std::vector<float> last_probabilities_;
    std::uint64_t last_first_frame_ = 0;
    std::vector<float> call_probabilities_;  // reused scratch of the current call
};

// Final segments of a whole buffer: a detector without provisional output,
// process, finish. Terminal events of a failure are dropped.
Result<std::vector<WhisperSpeechSegment>, WhisperVadError> whisper_speech_segments(
    std::span<const float> samples, const WhisperVadParams& params,
    const InferenceBackendFactory& make_backend = checked_silero_factory());

}  // namespace tonvik
