/*
 * Drives capture blocks through a converter into a detector, with process checking a block before
 * it commits to it. At a break, finish_epoch drains and closes the old epoch and reinitialize
 * prepares the next; the converter's output then goes through feed_mono to the detector. anchor_
 * and epoch_started_ describe the current epoch, while run_ describes contiguous input and
 * outlives a failure, so later blocks can still be told from a break. Failures of conversion or
 * detection go through conversion_failure or vad_failure, which set the Failed state and gather
 * closing events.
 */
#include "whisper/whisper_vad_tap.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "whisper/capture_timeline.hpp"

namespace tonvik {

namespace {

using Events = WhisperVadTap::Events;

WhisperVadTapFailure refused(WhisperVadTapError error) { return WhisperVadTapFailure{{}, std::move(error)}; }

// Rounds up without adding first, so values near the 64-bit maximum cannot wrap: 7 gives 2 + 1 =
// 3.
std::uint64_t ceil_third(std::uint64_t v) { return v / 3 + (v % 3 != 0); }

void append(Events& to, std::vector<WhisperVadEvent>& from) {
    for (auto& e : from) to.emplace_back(std::move(e));
}

}  // namespace

WhisperVadTap::WhisperVadTap(WhisperVad detector, CaptureConverter converter, FixedConverterFactory make_converter)
    : detector_(std::move(detector)), converter_(std::move(converter)), make_converter_(std::move(make_converter)) {}

Result<WhisperVadTap, WhisperVadTapError> WhisperVadTap::create(const WhisperVadParams& params, bool provisional,
                                                                const InferenceBackendFactory& make_backend,
                                                                FixedConverterFactory make_converter) {
    // Checked ahead of the converter and the detector so that a bad parameter is the error
    // reported even when those could not be built either.
    if (auto valid = params.validate(); !valid) return fail(WhisperVadTapError(std::move(valid).error()));
    auto converter = CaptureConverter::create(make_converter);
    if (!converter) return fail(WhisperVadTapError::UnsupportedConversionClock{});
    auto detector = WhisperVad::create(params, provisional, make_backend);
    if (!detector) return fail(WhisperVadTapError(std::move(detector).error()));
    return WhisperVadTap(std::move(detector).value(), std::move(converter).value(), std::move(make_converter));
}

Result<Events, WhisperVadTapFailure> WhisperVadTap::process(std::span<const float> stereo, std::uint64_t frame_index,
                                                            std::int64_t pts_ns, bool discontinuity) {
    using E = WhisperVadTapError;
    // Validation: nothing changes when any of it fails.
    if (state_ == State::Stopped) return fail(refused(E::Stopped{}));
    if (stereo.size() % 2 != 0) return fail(refused(E::InvalidStereoLength{}));
    for (std::size_t i = 0; i < stereo.size(); ++i) {
        if (!(std::fabs(stereo[i]) <= 1.0f)) return fail(refused(E::InvalidPcm{i}));  // NaN fails too
    }
    const std::uint64_t f = stereo.size() / 2;
    if (frame_index > std::numeric_limits<std::uint64_t>::max() - f) {
        return fail(refused(E::CaptureSampleOverflow{}));
    }
    if (!capture_pts_in_range(pts_ns)) return fail(refused(E::PtsOutOfRange{pts_ns}));
    // The block's end is computed in the wide type, since adding the duration could leave 64 bits;
    // saturate_ns narrows it for the error.
    if (const WideNs end = pts_ns + capture_frames_to_ns(f); !capture_pts_in_range(end)) {
        return fail(refused(E::PtsOutOfRange{saturate_ns(end)}));
    }

    const auto run_end_pts = [](const Run& r) { return r.start_pts_ns + capture_frames_to_ns(r.frames); };
    // An unflagged empty block is not a break. Otherwise index and timestamp must both match
    // exactly: a run from frame 1000 with 480 frames expects frame 1480 and a timestamp 10000000
    // ns after its start. Measuring from the run's start keeps rounding from adding up over
    // blocks.
    const bool breaks = discontinuity || (f > 0 && run_ &&
                                          (frame_index != run_->start_frame + run_->frames ||
                                           WideNs{pts_ns} != run_end_pts(*run_)));

    // The epoch this block ends up in must fit one detector session, and
    // its timestamps the supported domain.
    const std::uint64_t before = breaks ? 0 : converter_.input_frames();
    // The first test keeps before + f from wrapping in the second. After a break the count starts
    // at zero because the converter will be replaced.
    if (f > std::numeric_limits<std::uint64_t>::max() - before || ceil_third(before + f) > kMaxEpochSamples) {
        return fail(refused(WhisperVadError::Overflow{WhisperVadOperation::LogicalSamples}));
    }
    const std::uint64_t v = before + f;
    if (!breaks && anchor_) {
        if (const WideNs t = anchor_->pts_ns + capture_frames_to_ns(v); !capture_pts_in_range(t)) {
            return fail(refused(E::PtsOutOfRange{saturate_ns(t)}));
        }
    }
    // Worked on as a copy, so the range failure below leaves run_ as it was.
    std::optional<Run> run = run_;
    // A flagged empty block also starts a run, of zero frames, and the next block has to continue
    // from that position or counts as a break itself.
    if (breaks || (f > 0 && !run)) {
        run = Run{frame_index, pts_ns, f};
    } else if (f > 0) {
        run->frames += f;
        if (const WideNs t = run_end_pts(*run); !capture_pts_in_range(t)) {
            return fail(refused(E::PtsOutOfRange{saturate_ns(t)}));
        }
    }
    // Validation ends here. The run advances even when a failed tap then refuses the block;
    // otherwise the next contiguous block would look like a break and restart the tap.
    run_ = run;

    Events events;
    if (state_ == State::Failed) {
        // Only a break restarts a failed tap.
        if (!breaks) return fail(refused(E::FailedSession{}));
        if (auto r = reinitialize(events); !r) return fail(WhisperVadTapFailure{std::move(events), r.error()});
    } else if (breaks && anchor_) {
        // Finishing comes first because reinitialize replaces the converter, which may still owe
        // the old epoch its last samples.
        if (auto r = finish_epoch(events); !r) return fail(WhisperVadTapFailure{std::move(events), r.error()});
        if (auto r = reinitialize(events); !r) return fail(WhisperVadTapFailure{std::move(events), r.error()});
    }
    if (f == 0) return events;

    if (!anchor_) anchor_ = Anchor{frame_index, pts_ns};
    auto mono = converter_.push(stereo);
    if (!mono) {
        auto error = conversion_failure(events);
        return fail(WhisperVadTapFailure{std::move(events), std::move(error)});
    }
    if (auto r = feed_mono(mono.value(), events); !r) {
        return fail(WhisperVadTapFailure{std::move(events), r.error()});
    }
    return events;
}

WhisperVadTap::Outcome WhisperVadTap::feed_mono(std::span<float> mono, Events& events) {
    if (mono.empty()) return {};
    for (float& x : mono) {
        if (!std::isfinite(x)) return fail(conversion_failure(events));
        // The input is within full scale, but band-limiting a signal that
        // touches it overshoots a little; that is the resampler's doing,
        // not a fault of the audio, so it is clipped back.
        x = std::clamp(x, -1.0f, 1.0f);
    }
    if (!epoch_started_) {
        const Anchor a = anchor_.value_or(Anchor{0, 0});
        events.emplace_back(WhisperEpochStart{0, a.frame_index, a.pts_ns, detector_.epoch()});
        // Set before the detector runs: if it fails on these first samples, vad_failure must know
        // that the consumer has seen an epoch start and needs the closing events.
        epoch_started_ = true;
    }
    auto r = detector_.process(mono);
    if (!r) return fail(vad_failure(std::move(r).error(), events));
    append(events, r.value());
    return {};
}

WhisperVadTap::Outcome WhisperVadTap::finish_epoch(Events& events) {
    if (!anchor_) return {};
    // Drains only when the input so far is owed more output than was emitted. The tail may be the
    // epoch's first output, in which case feed_mono opens the epoch here.
    if (converter_.input_frames() > 0 && converter_.emitted() < converter_.owed()) {
        drained_.clear();
        if (auto r = converter_.drain(drained_); !r) return fail(conversion_failure(events));
        if (auto r = feed_mono(drained_, events); !r) return r;
    }
    if (epoch_started_) {
        auto r = detector_.finish();
        if (!r) return fail(vad_failure(std::move(r).error(), events));
        append(events, r.value());
    }
    anchor_.reset();
    epoch_started_ = false;
    return {};
}

WhisperVadTap::Outcome WhisperVadTap::reinitialize(Events& events) {
    auto converter = CaptureConverter::create(make_converter_);
    if (!converter) {
        // Marked failed so that a later break or flush tries the rebuild again.
        state_ = State::Failed;
        return fail(WhisperVadTapError::UnsupportedConversionClock{});
    }
    // The old epoch was finished or failed already; the detector's own
    // closing events for it are not passed on.
    if (auto r = detector_.reset(); !r) return fail(vad_failure(std::move(r).error(), events));
    // The new converter is installed only once the detector has accepted the reset. The fields
    // below are cleared here too because a failed epoch did not reach the end of finish_epoch.
    converter_ = std::move(converter).value();
    anchor_.reset();
    epoch_started_ = false;
    state_ = State::Running;
    return {};
}

WhisperVadTapError WhisperVadTap::vad_failure(WhisperVadFailure failure, Events& events) {
    // Closing events are passed on only if the epoch start was. The failure's own events take
    // precedence; without any, aborting the detector supplies them, and if that fails too the
    // original error is still the one returned.
    if (epoch_started_) {
        if (!failure.terminal_events.empty()) {
            append(events, failure.terminal_events);
        } else if (auto aborted = detector_.abort(); aborted) {
            append(events, aborted->terminal_events);
        }
    }
    state_ = State::Failed;
    return WhisperVadTapError(std::move(failure.error));
}

WhisperVadTapError WhisperVadTap::conversion_failure(Events& events) {
    state_ = State::Failed;
    auto aborted = detector_.abort();
    // An abort that fails replaces the conversion error with its own; the state is already Failed
    // by then.
    if (!aborted) return WhisperVadTapError(std::move(aborted).error());
    if (epoch_started_) append(events, aborted->terminal_events);
    return WhisperVadTapError::Conversion{};
}

Result<Events, WhisperVadTapFailure> WhisperVadTap::flush() {
    Events events;
    switch (state_) {
        case State::Stopped:
            return fail(refused(WhisperVadTapError::Stopped{}));
        case State::Failed:
            // No finish_epoch here: the failed call has already handed out what closing events it
            // could gather.
            if (auto r = reinitialize(events); !r) return fail(WhisperVadTapFailure{std::move(events), r.error()});
            break;
        case State::Running:
            if (!anchor_) break;
            if (auto r = finish_epoch(events); !r) return fail(WhisperVadTapFailure{std::move(events), r.error()});
            if (auto r = reinitialize(events); !r) return fail(WhisperVadTapFailure{std::move(events), r.error()});
            break;
    }
    // Without a run the next block has nothing to be compared with, so any index and timestamp are
    // accepted as its start.
    run_.reset();
    return events;
}

Result<Events, WhisperVadTapFailure> WhisperVadTap::stop() {
    // A failed or already stopped tap has no epoch left to close, so this succeeds with no events.
    if (state_ != State::Running) {
        state_ = State::Stopped;
        return Events{};
    }
    Events events;
    // On failure the tap is left Failed, not Stopped; a second stop call then completes the stop.
    if (auto r = finish_epoch(events); !r) return fail(WhisperVadTapFailure{std::move(events), r.error()});
    state_ = State::Stopped;
    return events;
}

}  // namespace tonvik
