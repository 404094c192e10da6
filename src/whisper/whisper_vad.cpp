#include "whisper/whisper_vad.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>

namespace tonvik {

namespace {

using Events = WhisperVad::Events;
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
// Closing events: a limit cut, a cut, a speech end and the epoch end, with room to spare.
constexpr std::uint64_t kClosingEvents = 8;
constexpr std::uint64_t kFinishEvents = 16;

WhisperVadFailure failure(WhisperVadError error) { return WhisperVadFailure{{}, std::move(error)}; }

WhisperVadError overflow(WhisperVadOperation operation) { return WhisperVadError::Overflow{operation}; }

// Reservation up front keeps per-frame appends from reallocating and reports
// an allocation failure before any state changes.
template <class T>
bool try_reserve(std::vector<T>& v, std::uint64_t n) {
    try {
        if (n > v.max_size()) return false;
        v.reserve(static_cast<std::size_t>(n));
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        return false;
    }
}

bool valid_sample(float x) { return std::fabs(x) <= 1.0f; }  // false for NaN

// Appends payloads to a call's event list, numbering them from the sequence
// counter at the start of the call.
struct Emitter {
    Events& events;
    std::uint64_t first_seq;
    std::uint32_t epoch;

    void operator()(const WhisperVadEvent::Payload& payload) const {
        events.push_back(WhisperVadEvent{first_seq + events.size(), epoch, payload});
    }
    void segment(const WhisperSpeechSegment& s) const { (*this)(WhisperVadEvent::Segment{s.start_ms, s.end_ms}); }
};

}  // namespace

WhisperVad::WhisperVad(const WhisperVadParams& params, const WhisperVadParams::DerivedParams& derived,
                       bool provisional, std::unique_ptr<InferenceBackend> backend)
    : params_(params),
      provisional_(provisional),
      backend_(std::move(backend)),
      tracker_(derived),
      preview_(derived.threshold, derived.neg_threshold) {}

Result<WhisperVad, WhisperVadError> WhisperVad::create(const WhisperVadParams& params, bool provisional,
                                                       const InferenceBackendFactory& make_backend) {
    auto derived = params.derive();
    if (!derived) return fail(derived.error());
    if (!make_backend) return fail(WhisperVadError::ModelLoad{});
    auto backend = make_backend();
    if (!backend || !backend.value()) return fail(WhisperVadError::ModelLoad{});
    return WhisperVad(params, derived.value(), provisional, std::move(backend).value());
}

std::optional<float> WhisperVad::infer(std::span<const float, kWhisperFrameSize> frame) {
    // The engine's failure text is not carried: a model failure is reported
    // only as Inference.
    const auto p = backend_->infer(frame);
    if (!p || !std::isfinite(*p) || *p < 0.0f || *p > 1.0f) return std::nullopt;
    return *p;
}

Result<Events, WhisperVadFailure> WhisperVad::process(std::span<const float> samples) {
    if (session_ == Session::Finished) return fail(failure(WhisperVadError::SessionFinished{}));
    if (session_ == Session::Failed) return fail(failure(WhisperVadError::FailedSession{}));
    if (samples.size() > kU64Max - input_samples_) {
        return fail(failure(overflow(WhisperVadOperation::InputSamples)));
    }
    const std::uint64_t total = input_samples_ + samples.size();
    if (total > kMaxSamples) return fail(failure(overflow(WhisperVadOperation::LogicalSamples)));
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (!valid_sample(samples[i])) return fail(failure(WhisperVadError::InvalidPcm{input_samples_ + i}));
    }
    const std::uint64_t new_frames = (frame_fill_ + samples.size()) / kWhisperFrameSize;
    const std::uint64_t reserved = 8 * new_frames + 8;
    if (reserved > kU64Max - seq_) return fail(failure(overflow(WhisperVadOperation::EventSequence)));
    Events events;
    call_probabilities_.clear();
    if (!try_reserve(events, reserved) || !try_reserve(call_probabilities_, new_frames)) {
        return fail(failure(overflow(WhisperVadOperation::Capacity)));
    }

    // Work on copies; they are committed only when the whole call succeeds.
    SegmentTracker tracker = tracker_;
    ProvisionalPreview preview = preview_;
    std::uint64_t frames = frames_;
    const Emitter emit{events, seq_, epoch_};
    auto run_frame = [&](std::span<const float, kWhisperFrameSize> frame) {
        const std::optional<float> p = infer(frame);
        if (!p) return false;
        const std::uint64_t frame_start_ms = 32 * frames;
        if (provisional_) preview.step(frame_start_ms, frame_start_ms + 32, *p, emit);
        tracker.feed_frame(*p, [&](const WhisperSpeechSegment& s) { emit.segment(s); });
        call_probabilities_.push_back(*p);
        ++frames;
        return true;
    };

    std::size_t at = 0;
    while (at < samples.size()) {
        if (frame_fill_ == 0 && samples.size() - at >= kWhisperFrameSize) {
            // Whole frames straight from the input.
            if (!run_frame(samples.subspan(at).first<kWhisperFrameSize>())) {
                return fail(fail_session(std::move(events), WhisperVadError::Inference{}));
            }
            at += kWhisperFrameSize;
            continue;
        }
        const std::size_t take = std::min(kWhisperFrameSize - frame_fill_, samples.size() - at);
        std::copy_n(samples.begin() + at, take, frame_.begin() + frame_fill_);
        frame_fill_ += take;
        at += take;
        if (frame_fill_ == kWhisperFrameSize) {
            frame_fill_ = 0;
            if (!run_frame(frame_)) return fail(fail_session(std::move(events), WhisperVadError::Inference{}));
        }
    }

    tracker_ = tracker;
    preview_ = preview;
    input_samples_ = total;
    last_probabilities_.swap(call_probabilities_);
    last_first_frame_ = frames_;
    frames_ = frames;
    seq_ += events.size();
    return events;
}

Result<Events, WhisperVadFailure> WhisperVad::finish() {
    if (session_ == Session::Failed) return fail(failure(WhisperVadError::FailedSession{}));
    if (session_ == Session::Finished) {
        last_probabilities_.clear();
        return Events{};
    }
    if (kFinishEvents > kU64Max - seq_) return fail(failure(overflow(WhisperVadOperation::EventSequence)));
    Events events;
    call_probabilities_.clear();
    if (!try_reserve(events, kFinishEvents) || !try_reserve(call_probabilities_, 1)) {
        return fail(failure(overflow(WhisperVadOperation::Capacity)));
    }

    SegmentTracker tracker = tracker_;
    ProvisionalPreview preview = preview_;
    std::uint64_t frames = frames_;
    const Emitter emit{events, seq_, epoch_};
    auto emit_segment = [&](const WhisperSpeechSegment& s) { emit.segment(s); };

    std::size_t last_frame_segments = events.size();
    if (frame_fill_ > 0) {
        std::fill(frame_.begin() + frame_fill_, frame_.end(), 0.0f);
        frame_fill_ = 0;
        const std::optional<float> p = infer(frame_);
        if (!p) return fail(fail_session(std::move(events), WhisperVadError::Inference{}));
        // The padded frame's provisional events end at the true end of the audio.
        if (provisional_) preview.step(32 * frames, input_samples_ / 16, *p, emit);
        last_frame_segments = events.size();
        tracker.feed_frame(*p, emit_segment);
        call_probabilities_.push_back(*p);
        ++frames;
    }
    // Provisional speech closes before the last frame's segments.
    const std::size_t closing = events.size();
    if (provisional_) preview.close(ProvisionalEndReason::Finish, emit);
    if (closing != events.size()) {
        std::rotate(events.begin() + last_frame_segments, events.begin() + closing, events.end());
        for (std::size_t i = last_frame_segments; i < events.size(); ++i) events[i].seq = seq_ + i;
    }
    tracker.finish(emit_segment);
    emit(WhisperVadEvent::EpochEnd{EpochEndReason::Finish});

    tracker_ = tracker;
    preview_ = preview;
    last_probabilities_.swap(call_probabilities_);
    last_first_frame_ = frames_;
    frames_ = frames;
    seq_ += events.size();
    session_ = Session::Finished;
    return events;
}

Result<Events, WhisperVadError> WhisperVad::reserve_closing_events() {
    if (kClosingEvents > kU64Max - seq_) return fail(overflow(WhisperVadOperation::EventSequence));
    Events events;
    if (!try_reserve(events, kClosingEvents)) return fail(overflow(WhisperVadOperation::Capacity));
    return events;
}

Result<Events, WhisperVadFailure> WhisperVad::reset() {
    if (epoch_ == std::numeric_limits<std::uint32_t>::max()) {
        return fail(failure(overflow(WhisperVadOperation::Epoch)));
    }
    auto reserved = reserve_closing_events();
    if (!reserved) return fail(failure(reserved.error()));
    Events events = std::move(reserved).value();
    if (!backend_->reset()) return fail(fail_session(std::move(events), WhisperVadError::Inference{}));
    if (session_ == Session::Open) close_epoch(ProvisionalEndReason::Reset, EpochEndReason::Reset, events);

    tracker_.reset();
    preview_.reset();
    session_ = Session::Open;
    ++epoch_;
    seq_ = 0;
    input_samples_ = 0;
    frames_ = 0;
    frame_fill_ = 0;
    last_probabilities_.clear();
    last_first_frame_ = 0;
    return events;
}

Result<WhisperVadFailure, WhisperVadError> WhisperVad::abort() {
    auto reserved = reserve_closing_events();
    if (!reserved) return fail(reserved.error());
    return fail_session(std::move(reserved).value(), WhisperVadError::Inference{});
}

void WhisperVad::close_epoch(ProvisionalEndReason end_reason, EpochEndReason epoch_reason, Events& events) {
    const Emitter emit{events, seq_, epoch_};
    if (provisional_) preview_.close(end_reason, emit);
    emit(WhisperVadEvent::EpochEnd{epoch_reason});
    seq_ += events.size();
}

WhisperVadFailure WhisperVad::fail_session(Events events, WhisperVadError error) {
    events.clear();
    if (session_ == Session::Open) close_epoch(ProvisionalEndReason::Error, EpochEndReason::Error, events);
    session_ = Session::Failed;
    frame_fill_ = 0;
    tracker_.clear_segments();
    last_probabilities_.clear();
    last_first_frame_ = frames_;
    return WhisperVadFailure{std::move(events), std::move(error)};
}

Result<std::vector<WhisperSpeechSegment>, WhisperVadError> whisper_speech_segments(
    std::span<const float> samples, const WhisperVadParams& params, const InferenceBackendFactory& make_backend) {
    auto vad = WhisperVad::create(params, false, make_backend);
    if (!vad) return fail(vad.error());
    auto processed = vad->process(samples);
    if (!processed) return fail(processed.error().error);
    auto finished = vad->finish();
    if (!finished) return fail(finished.error().error);
    std::vector<WhisperSpeechSegment> segments;
    try {
        segments.reserve(processed->size() + finished->size());
    } catch (const std::exception&) {
        return fail(overflow(WhisperVadOperation::Capacity));
    }
    for (const Events* list : {&processed.value(), &finished.value()}) {
        for (const auto& e : *list) {
            if (auto* s = std::get_if<WhisperVadEvent::Segment>(&e.payload)) segments.push_back({s->start_ms, s->end_ms});
        }
    }
    return segments;
}

}  // namespace tonvik
