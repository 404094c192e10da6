#include "speech/segmenter.hpp"

#include <algorithm>

namespace tonvik {

namespace {

uint64_t ms_to_samples(uint32_t rate, uint32_t ms) {
    return static_cast<uint64_t>(rate) * static_cast<uint64_t>(ms) / 1000;
}

uint64_t saturating_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

Segmenter::Segmenter(const VadConfig& config, float neg_threshold)
    : min_speech_samples_(ms_to_samples(config.sample_rate, config.min_speech_ms)),
      min_silence_samples_(ms_to_samples(config.sample_rate, config.min_silence_ms)),
      speech_pad_samples_(ms_to_samples(config.sample_rate, config.speech_pad_ms)),
      max_speech_samples_(ms_to_samples(config.sample_rate, config.max_speech_ms)),
      frame_samples_(config.frame_samples()),
      threshold_(config.threshold),
      neg_threshold_(neg_threshold) {}

std::optional<SpeechSpan> Segmenter::close_at(uint64_t end) {
    if (saturating_sub(end, speech_start_) < min_speech_samples_) return std::nullopt;
    const SpeechSpan span{std::max(last_end_, saturating_sub(speech_start_, speech_pad_samples_)),
                          end + speech_pad_samples_};
    last_end_ = span.end;
    return span;
}

std::optional<SpeechSpan> Segmenter::feed(float p) {
    const uint64_t a = position_;
    position_ = a + frame_samples_;
    if (p >= threshold_) {
        silence_start_ = 0;
        if (!triggered_) {
            triggered_ = true;
            speech_start_ = a;
        }
    } else if (p < neg_threshold_ && triggered_) {
        if (silence_start_ == 0) silence_start_ = a;
        if (saturating_sub(a, silence_start_) >= min_silence_samples_) {
            const auto closed = close_at(silence_start_);
            triggered_ = false;
            silence_start_ = 0;
            return closed;
        }
    }
    // Anything else (between the thresholds, NaN, silence while idle)
    // changes nothing but the position.
    return check_max_speech(a + frame_samples_);
}

std::optional<SpeechSpan> Segmenter::check_max_speech(uint64_t now) {
    if (!triggered_ || max_speech_samples_ == 0 || saturating_sub(now, speech_start_) <= max_speech_samples_) {
        return std::nullopt;
    }
    // Split at the pause in progress if there is one, else right here; the
    // segment stays open from the split point on.
    const uint64_t split = silence_start_ != 0 ? silence_start_ : now;
    const auto closed = close_at(split);
    speech_start_ = split;
    silence_start_ = 0;
    return closed;
}

std::optional<SpeechSpan> Segmenter::close_open() {
    if (!triggered_) return std::nullopt;
    const auto closed = close_at(position_);
    triggered_ = false;
    silence_start_ = 0;
    return closed;
}

void Segmenter::reset() {
    triggered_ = false;
    speech_start_ = 0;
    silence_start_ = 0;
    position_ = 0;
    last_end_ = 0;
}

}  // namespace tonvik
