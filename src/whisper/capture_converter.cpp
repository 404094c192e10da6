#include "whisper/capture_converter.hpp"

#include <algorithm>
#include <limits>

#include "whisper/capture_timeline.hpp"

namespace tonvik {

FixedConverterFactory capture_stage_factory() {
    return [] { return as_stage(PcmConverter::new_with_resampler_chunk(kCaptureRate, 2, 16000, false, true)); };
}

CaptureConverter::CaptureConverter(std::unique_ptr<ConversionStage> stage) : stage_(std::move(stage)) {
    output_.reserve(2 * kBlockFrames);
    zeros_.assign(2 * kBlockFrames, 0.0f);
}

Result<CaptureConverter, std::string> CaptureConverter::create(const FixedConverterFactory& make_stage) {
    if (!make_stage) return fail(std::string("no capture converter"));
    auto stage = make_stage();
    if (!stage) return fail(std::move(stage).error());
    if (!stage.value()) return fail(std::string("no capture converter"));
    return CaptureConverter(std::move(stage).value());
}

Result<std::span<float>, std::string> CaptureConverter::push(std::span<const float> stereo) {
    const std::uint64_t frames = stereo.size() / 2;
    if (frames > std::numeric_limits<std::uint64_t>::max() - input_frames_) {
        return fail(std::string("capture frame count overflows"));
    }
    input_frames_ += frames;
    output_.clear();
    if (auto r = stage_->convert(stereo, output_); !r) return fail(std::move(r).error());
    return take_valid();
}

std::span<float> CaptureConverter::take_valid() {
    const std::uint64_t drop = std::min<std::uint64_t>(output_.size(), delay_remaining_);
    delay_remaining_ -= drop;
    const std::uint64_t allowed = owed() - std::min(owed(), emitted_);
    const std::uint64_t count = std::min<std::uint64_t>(output_.size() - drop, allowed);
    emitted_ += count;
    return std::span<float>(output_).subspan(drop, count);
}

Result<void, std::string> CaptureConverter::drain(std::vector<float>& out) {
    if (input_frames_ == 0) return {};
    // Complete the current block first, then whole blocks of zeros. The
    // delay is shorter than one block's output, so two blocks always do.
    std::uint64_t zero_frames = kBlockFrames - input_frames_ % kBlockFrames;
    for (int blocks = 0; emitted_ < owed(); ++blocks) {
        if (blocks == 3) return fail(std::string("capture conversion did not reach the end of the epoch"));
        output_.clear();
        const std::span<const float> zeros(zeros_.data(), static_cast<std::size_t>(2 * zero_frames));
        if (auto r = stage_->convert(zeros, output_); !r) return fail(std::move(r).error());
        const auto valid = take_valid();
        out.insert(out.end(), valid.begin(), valid.end());
        zero_frames = kBlockFrames;
    }
    return {};
}

}  // namespace tonvik
