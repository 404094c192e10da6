#include "denoise/denoiser.hpp"

#include <algorithm>
#include <utility>

#include "denoise/speex_suppressor.hpp"

namespace tonvik {
namespace {

constexpr float kToInt16Range = 32768.0f;
constexpr float kFromInt16Range = 1.0f / 32768.0f;

// Clamps to [-1, 1]; NaN passes unchanged.
float clamp_unit(float x) {
    if (x < -1.0f) return -1.0f;
    if (x > 1.0f) return 1.0f;
    return x;
}

}  // namespace

Result<Denoiser, DenoiseError> Denoiser::create(std::uint16_t channels) {
    return create(channels, make_speex_suppressor);
}

Result<Denoiser, DenoiseError> Denoiser::create(std::uint16_t channels,
                                                NoiseSuppressorFactory factory) {
    if (channels != 1 && channels != 2) return fail(DenoiseError::InvalidChannels{channels});
    return Denoiser(channels, std::move(factory));
}

Denoiser::Denoiser(std::uint16_t channels, NoiseSuppressorFactory factory)
    : channels_(channels),
      factory_(std::move(factory)),
      states_(channels),
      inputs_(channels),
      delay_(kFrame * channels, 0.0f) {
    reset();
}

void Denoiser::reset() {
    for (auto& state : states_) state = factory_();
    for (auto& input : inputs_) input.fill(0.0f);
    pending_ = kFrame;
}

void Denoiser::run_frame() {
    const std::size_t ch = channels_;
    for (std::size_t c = 0; c < ch; ++c) {
        const auto& input = inputs_[c];
        for (std::size_t i = 0; i < kFrame; ++i) scratch_[i] = input[i] * kToInt16Range;
        states_[c]->process_frame(scratch_, output_);
        for (std::size_t i = 0; i < kFrame; ++i) {
            delay_[i * ch + c] = clamp_unit(output_[i] * kFromInt16Range);
        }
    }
    pending_ = 0;
}

Result<void, DenoiseError> Denoiser::process(std::span<float> samples) {
    const std::size_t ch = channels_;
    if (samples.size() % ch != 0) {
        return fail(DenoiseError::InvalidLength{samples.size(), channels_});
    }
    const std::size_t frames = samples.size() / ch;
    std::size_t pos = 0;
    while (pos < frames) {
        if (pending_ == kFrame) run_frame();
        // The delay line holds kFrame - pending_ undelivered frames, exactly
        // as many as fit before the next frame is complete.
        const std::size_t n = std::min(kFrame - pending_, frames - pos);
        float* io = samples.data() + pos * ch;
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t c = 0; c < ch; ++c) inputs_[c][pending_ + i] = io[i * ch + c];
        }
        std::copy_n(delay_.begin() + static_cast<std::ptrdiff_t>(pending_ * ch), n * ch, io);
        pending_ += n;
        pos += n;
    }
    if (pending_ == kFrame) run_frame();
    return {};
}

std::vector<float> Denoiser::flush() {
    const std::size_t ch = channels_;
    std::vector<float> tail(kFrame * ch, 0.0f);
    // First what is left of the processed frame, then the pending input
    // padded with zeros to a frame; the padding's output is dropped.
    const std::size_t undelivered = (kFrame - pending_) * ch;
    std::copy_n(delay_.begin() + static_cast<std::ptrdiff_t>(pending_ * ch), undelivered,
                tail.begin());
    if (pending_ > 0) {
        const std::size_t taken = pending_ * ch;
        for (auto& input : inputs_) std::fill(input.begin() + static_cast<std::ptrdiff_t>(pending_), input.end(), 0.0f);
        run_frame();
        std::copy_n(delay_.begin(), taken, tail.begin() + static_cast<std::ptrdiff_t>(undelivered));
    }
    reset();
    return tail;
}

}  // namespace tonvik
