// Early, provisional speech boundaries for live transcription. Uses the same
// thresholds as the segmentation but none of its duration rules: speech starts
// on the first frame at or above the threshold and ends on the first frame
// below neg_threshold, and ongoing speech is cut into windows of at most 30 s
// so that a transcriber can work on them before the speech ends.
#pragma once

#include <cstdint>

#include "whisper/whisper_vad_event.hpp"

namespace tonvik {

class ProvisionalPreview {
public:
    static constexpr std::uint64_t kMaxWindowMs = 30000;

    ProvisionalPreview(float threshold, float neg_threshold) : threshold_(threshold), neg_threshold_(neg_threshold) {}

    bool speaking() const { return speaking_; }
    std::uint64_t now_ms() const { return now_ms_; }

    // One frame starting at frame_start_ms whose audio reaches now_ms.
    // `emit` receives WhisperVadEvent payloads in order.
    template <class Emit>
    void step(std::uint64_t frame_start_ms, std::uint64_t now_ms, float probability, Emit&& emit) {
        now_ms_ = now_ms;
        if (probability >= threshold_) {
            if (!speaking_) {
                speaking_ = true;
                start_ms_ = frame_start_ms;
                emit(WhisperVadEvent::ProvisionalSpeechStart{frame_start_ms});
            } else if (now_ms >= start_ms_ + kMaxWindowMs) {
                limit_cut(emit);
            }
        } else if (speaking_ && probability < neg_threshold_) {
            if (frame_start_ms >= start_ms_ + kMaxWindowMs) limit_cut(emit);
            if (frame_start_ms > start_ms_) {
                emit(WhisperVadEvent::ProvisionalCut{ProvisionalCutReason::Hysteresis, start_ms_, frame_start_ms});
            }
            emit(WhisperVadEvent::ProvisionalSpeechEnd{ProvisionalEndReason::Hysteresis, frame_start_ms});
            speaking_ = false;
        } else if (speaking_ && now_ms >= start_ms_ + kMaxWindowMs) {
            limit_cut(emit);
        }
    }

    // Ends open provisional speech at the stored now, for the given reason
    // (Finish, Reset or Error).
    template <class Emit>
    void close(ProvisionalEndReason reason, Emit&& emit) {
        if (!speaking_) return;
        if (now_ms_ >= start_ms_ + kMaxWindowMs) limit_cut(emit);
        if (now_ms_ > start_ms_) {
            emit(WhisperVadEvent::ProvisionalCut{cut_reason(reason), start_ms_, now_ms_});
        }
        emit(WhisperVadEvent::ProvisionalSpeechEnd{reason, now_ms_});
        speaking_ = false;
    }

    void reset() {
        speaking_ = false;
        start_ms_ = 0;
        now_ms_ = 0;
    }

private:
    template <class Emit>
    void limit_cut(Emit& emit) {
        emit(WhisperVadEvent::ProvisionalCut{ProvisionalCutReason::Limit, start_ms_, start_ms_ + kMaxWindowMs});
        start_ms_ += kMaxWindowMs;
    }

    static ProvisionalCutReason cut_reason(ProvisionalEndReason reason) {
        switch (reason) {
            case ProvisionalEndReason::Finish: return ProvisionalCutReason::Finish;
            case ProvisionalEndReason::Reset: return ProvisionalCutReason::Reset;
            case ProvisionalEndReason::Error: return ProvisionalCutReason::Error;
            case ProvisionalEndReason::Hysteresis: break;
        }
        return ProvisionalCutReason::Hysteresis;
    }

    float threshold_;
    float neg_threshold_;
    bool speaking_ = false;
    std::uint64_t start_ms_ = 0;
    std::uint64_t now_ms_ = 0;
};

}  // namespace tonvik
