#include "speech/vad.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "vad/silero_engine.hpp"

namespace tonvik {

namespace {

constexpr std::size_t kEngineFrameSamples = 512;

}  // namespace

VadBackendFactory silero_engine_factory() {
    return []() -> Result<std::unique_ptr<InferenceBackend>, VadError> {
        auto engine = SileroEngine::load();
        if (!engine) return fail(std::move(engine).error());
        return std::unique_ptr<InferenceBackend>(std::make_unique<SileroEngine>(std::move(engine).value()));
    };
}

Vad::Vad(const VadConfig& config, float neg_threshold, VadParts parts, std::unique_ptr<InferenceBackend> backend,
         std::unique_ptr<ConversionStage> upsampler)
    : config_(config),
      parts_(std::move(parts)),
      backend_(std::move(backend)),
      upsampler_(std::move(upsampler)),
      segmenter_(config, neg_threshold),
      frame_samples_(config.frame_samples()) {
    remainder_.reserve(frame_samples_);
    upsampled_.reserve(kEngineFrameSamples);
}

Result<Vad, VadError> Vad::create(const VadConfig& config, VadParts parts) {
    if (auto valid = config.validate(); !valid) return fail(std::move(valid).error());
    if (!parts.backend) return fail(VadError::model_load("no inference backend"));
    auto backend = parts.backend();
    if (!backend) return fail(std::move(backend).error());
    if (!backend.value()) return fail(VadError::model_load("no inference backend"));
    const float neg_threshold = config.resolved_neg_threshold();

    std::unique_ptr<ConversionStage> upsampler;
    if (config.sample_rate == 8000) {
        if (!parts.frame_upsampler) return fail(VadError::model_load("no 8 kHz frame resampler"));
        auto built = parts.frame_upsampler();
        if (!built) return fail(VadError::model_load(std::move(built).error()));
        if (!built.value()) return fail(VadError::model_load("no 8 kHz frame resampler"));
        upsampler = std::move(built).value();
    }
    return Vad(config, neg_threshold, std::move(parts), std::move(backend).value(), std::move(upsampler));
}

Failure<VadError> Vad::stop_with(VadError error) {
    last_error_ = error;
    return fail(std::move(error));
}

Result<Vad::Events, VadError> Vad::process_pcm(std::span<const float> samples, uint32_t input_rate,
                                               uint16_t input_channels) {
    // Input checks come first and never stop the detector.
    if (input_channels == 0) return fail(VadError::invalid_pcm("channels must be nonzero"));
    if (input_rate < kMinInputRate || input_rate > kMaxInputRate) {
        return fail(
            VadError::invalid_pcm("sample rate must be within 8000..=192000 Hz, got " + std::to_string(input_rate)));
    }
    // A non-finite sample would poison the network's recurrent state for
    // the rest of the stream; it is refused before anything is consumed.
    const auto bad = std::find_if(samples.begin(), samples.end(), [](float x) { return !std::isfinite(x); });
    if (bad != samples.end()) {
        return fail(VadError::invalid_pcm("sample " + std::to_string(bad - samples.begin()) + " is not finite"));
    }
    if (last_error_) return fail(*last_error_);

    const bool at_detector_rate = input_channels == 1 && input_rate == config_.sample_rate;
    const bool format_changed =
        converter_ ? (input_rate != converter_rate_ || input_channels != converter_channels_) : !at_detector_rate;
    if (format_changed) {
        if (at_detector_rate) {
            converter_.reset();
        } else {
            auto built = parts_.input_converter
                             ? parts_.input_converter(input_rate, input_channels, config_.sample_rate)
                             : StageResult(fail(std::string("no input converter")));
            if (!built) return fail(VadError::resample(std::move(built).error()));
            if (!built.value()) return fail(VadError::resample("no input converter"));
            // The old converter's carried samples go with it.
            converter_ = std::move(built).value();
            converter_rate_ = input_rate;
            converter_channels_ = input_channels;
        }
    }

    if (!converter_) return process(samples);
    mono_.clear();
    if (auto converted = converter_->convert(samples, mono_); !converted) {
        return stop_with(VadError::resample(std::move(converted).error()));
    }
    return process(mono_);
}

Result<Vad::Events, VadError> Vad::process(std::span<const float> mono) {
    if (last_error_) return fail(*last_error_);
    Events events;
    const std::size_t n = frame_samples_;

    std::optional<VadError> failure;
    auto run_frame = [&](std::span<const float> frame) {
        auto p = infer_frame(frame);
        if (!p) {
            failure = std::move(p).error();
            return false;
        }
        if (const auto closed = segmenter_.feed(*p)) {
            events.push_back({VadEvent::Kind::SpeechStart, closed->start});
            events.push_back({VadEvent::Kind::SpeechEnd, closed->end});
        }
        return true;
    };

    // The carried partial frame first, then whole frames straight from the
    // input; the remainder changes only when the whole call succeeds.
    std::size_t at = 0;
    if (!remainder_.empty()) {
        if (remainder_.size() + mono.size() < n) {
            remainder_.insert(remainder_.end(), mono.begin(), mono.end());
            return events;
        }
        at = n - remainder_.size();
        std::copy(remainder_.begin(), remainder_.end(), frame_.begin());
        std::copy_n(mono.begin(), at, frame_.begin() + static_cast<std::ptrdiff_t>(remainder_.size()));
        if (!run_frame(std::span<const float>(frame_.data(), n))) return stop_with(std::move(*failure));
    }
    for (; mono.size() - at >= n; at += n) {
        if (!run_frame(mono.subspan(at, n))) return stop_with(std::move(*failure));
    }
    remainder_.assign(mono.begin() + static_cast<std::ptrdiff_t>(at), mono.end());
    return events;
}

Result<float, VadError> Vad::infer_frame(std::span<const float> frame) {
    if (config_.sample_rate != 8000) return backend_->infer(frame);
    if (!upsampler_) return fail(VadError::inference("8 kHz resampler is unavailable"));
    upsampled_.clear();
    if (auto converted = upsampler_->convert(frame, upsampled_); !converted) {
        return fail(VadError::inference(std::move(converted).error()));
    }
    if (upsampled_.size() != kEngineFrameSamples) {
        return fail(VadError::inference("8 kHz resampler produced " + std::to_string(upsampled_.size()) +
                                        " samples (expected " + std::to_string(kEngineFrameSamples) + ")"));
    }
    return backend_->infer(upsampled_);
}

Result<Vad::Events, VadError> Vad::flush() {
    if (last_error_) return fail(*last_error_);
    Events events;
    // Samples still in the remainder do not count: the segment ends with
    // the last whole frame.
    if (const auto closed = segmenter_.close_open()) {
        events.push_back({VadEvent::Kind::SpeechStart, closed->start});
        events.push_back({VadEvent::Kind::SpeechEnd, closed->end});
    }
    if (auto r = reset(); !r) return fail(std::move(r).error());
    return events;
}

Result<void, VadError> Vad::reset() {
    std::unique_ptr<ConversionStage> upsampler;
    if (config_.sample_rate == 8000) {
        auto built = parts_.frame_upsampler ? parts_.frame_upsampler()
                                            : StageResult(fail(std::string("no 8 kHz frame resampler")));
        if (!built) return stop_with(VadError::reset(std::move(built).error()));
        if (!built.value()) return stop_with(VadError::reset("no 8 kHz frame resampler"));
        upsampler = std::move(built).value();
    }
    if (auto r = backend_->reset(); !r) return stop_with(VadError::reset(r.error().display()));

    if (upsampler) upsampler_ = std::move(upsampler);
    remainder_.clear();
    segmenter_.reset();
    converter_.reset();
    converter_rate_ = 0;
    converter_channels_ = 0;
    last_error_.reset();
    return {};
}

}  // namespace tonvik
