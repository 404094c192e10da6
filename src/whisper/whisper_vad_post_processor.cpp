/*
 * Guards a segment tracker with the checks that let a call fail without side effects. process and
 * finish do everything that can be refused, including reserving the output, before they touch the
 * tracker, whose sink then appends completed segments to the result. finished_ blocks further
 * input until reset.
 */
#include "whisper/whisper_vad_post_processor.hpp"

#include <cmath>
#include <new>
#include <stdexcept>

namespace tonvik {

namespace {

using Segments = std::vector<WhisperSpeechSegment>;

// Reserves up front so that the per-frame loop never reallocates and an
// allocation failure is reported before any state changes.
bool try_reserve(Segments& out, std::size_t n) {
    // reserve throws length_error for a count beyond max_size and bad_alloc when memory runs out;
    // both become a plain refusal.
    try {
        out.reserve(n);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        return false;
    }
}

bool valid_probability(float p) { return std::isfinite(p) && p >= 0.0f && p <= 1.0f; }

}  // namespace

Result<WhisperVadPostProcessor, WhisperVadError> WhisperVadPostProcessor::create(const WhisperVadParams& params) {
    auto derived = params.derive();
    if (!derived) return fail(derived.error());
    return WhisperVadPostProcessor(params, derived.value());
}

Result<Segments, WhisperVadError> WhisperVadPostProcessor::process(std::span<const float> probabilities) {
    if (finished_) return fail(WhisperVadError::SessionFinished{});
    const std::uint64_t frames = tracker_.frames();
    // Subtracting avoids a sum that could wrap. With 4194300 frames already counted, 3 more are
    // accepted and 4 are refused.
    if (probabilities.size() > kWhisperMaxFrames - frames) {
        return fail(WhisperVadError::Overflow{WhisperVadOperation::LogicalSamples});
    }
    // A full pass before feeding, so a bad value late in the input cannot leave earlier frames
    // consumed. With 100 frames counted, a bad third value is reported as 102.
    for (std::size_t i = 0; i < probabilities.size(); ++i) {
        if (!valid_probability(probabilities[i])) return fail(WhisperVadError::InvalidProbability{frames + i});
    }
    Segments out;
    // A frame completes at most a few segments; five per frame is ample.
    if (!try_reserve(out, 5 * probabilities.size())) {
        return fail(WhisperVadError::Overflow{WhisperVadOperation::Capacity});
    }
    auto sink = [&out](const WhisperSpeechSegment& s) { out.push_back(s); };
    for (float p : probabilities) tracker_.feed_frame(p, sink);
    return out;
}

Result<Segments, WhisperVadError> WhisperVadPostProcessor::finish() {
    Segments out;
    if (finished_) return out;
    // Reserving before the tracker finishes keeps the session open on failure, so finish can be
    // called again.
    if (!try_reserve(out, 4)) return fail(WhisperVadError::Overflow{WhisperVadOperation::Capacity});
    tracker_.finish([&out](const WhisperSpeechSegment& s) { out.push_back(s); });
    finished_ = true;
    return out;
}

void WhisperVadPostProcessor::reset() {
    tracker_.reset();
    finished_ = false;
}

}  // namespace tonvik
