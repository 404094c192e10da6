#include "dsp/resampler_state.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace tonvik {

namespace {

// The halving stage applies below this ratio: its kernel grows as the ratio
// nears 0.5 (64 taps at 44.1 -> 16 kHz, 128 at 0.42).
constexpr double kHalveBelow = 0.42;

bool whole_factor(double ratio) {
    const double factor = std::nearbyint(1.0 / ratio);
    return std::fabs(factor - 1.0 / ratio) < 1e-9 * factor;
}

}  // namespace

ResamplerState::ResamplerState(SincResampler resampler, std::optional<SincResampler> halving, std::size_t channels,
                               std::size_t chunk_frames)
    : resampler_(std::move(resampler)), halving_(std::move(halving)), channels_(channels), chunk_frames_(chunk_frames) {
    input_.reserve(4 * chunk_frames_ * channels_);
    output_.assign(resampler_.max_output_per_block() * channels_, 0.0f);
    if (halving_) halved_.assign(halving_->max_output_per_block() * channels_, 0.0f);
}

Result<ResamplerState> ResamplerState::create(uint32_t input_rate, uint32_t output_rate, uint16_t channels) {
    const std::size_t chunk = std::max<std::size_t>(input_rate / 50, 64);
    const double ratio = static_cast<double>(output_rate) / static_cast<double>(input_rate);
    std::optional<SincResampler> halving;
    if (ratio > 0.0 && ratio < kHalveBelow && !whole_factor(ratio)) {
        auto made = SincResampler::create_halving(ratio, chunk, channels);
        if (!made.ok()) return fail(Error::backend("failed to construct sinc resampler: " + made.error()));
        halving = std::move(made).value();
    }
    const std::size_t final_block = halving ? halving->max_output_per_block() : chunk;
    auto resampler = SincResampler::create(halving ? 2.0 * ratio : ratio, 1.0, final_block, channels);
    if (!resampler.ok()) {
        return fail(Error::backend("failed to construct sinc resampler: " + resampler.error()));
    }
    return ResamplerState(std::move(resampler).value(), std::move(halving), channels, chunk);
}

Result<uint64_t> ResamplerState::process_chunk(const float* chunk, std::vector<float>& out, const char* step) {
    std::span<const float> in(chunk, chunk_frames_ * channels_);
    if (halving_) {
        auto halved = halving_->process_interleaved(in, halved_);
        if (!halved.ok()) return fail(Error::backend(std::string(step) + halved.error()));
        if (*halved == 0) return uint64_t{0};
        if (auto sized = resampler_.set_block_size(*halved); !sized.ok()) {
            return fail(Error::backend(std::string(step) + sized.error()));
        }
        in = std::span<const float>(halved_.data(), *halved * channels_);
    } else if (resampler_.block_frames() > chunk_frames_) {
        return fail(Error::backend("resampler interleaved input adapter failed: chunk holds " +
                                   std::to_string(chunk_frames_) + " frames, " +
                                   std::to_string(resampler_.block_frames()) + " needed"));
    }
    const std::size_t produced = resampler_.next_output_frames();
    if (output_.size() < produced * channels_) {
        return fail(Error::backend("resampler interleaved output adapter failed: buffer holds " +
                                   std::to_string(output_.size() / channels_) + " frames, " +
                                   std::to_string(produced) + " needed"));
    }
    auto done = resampler_.process_interleaved(in, output_);
    if (!done.ok()) return fail(Error::backend(std::string(step) + done.error()));
    out.insert(out.end(), output_.begin(), output_.begin() + static_cast<std::ptrdiff_t>(*done * channels_));
    return static_cast<uint64_t>(*done);
}

Result<uint64_t> ResamplerState::drain_into(std::vector<float>& out) {
    const std::size_t chunk_samples = chunk_frames_ * channels_;
    uint64_t total = 0;
    std::size_t consumed = 0;
    Result<uint64_t> outcome = uint64_t{0};
    while (input_.size() - consumed >= chunk_samples) {
        auto frames = process_chunk(input_.data() + consumed, out, "resampler processing failed: ");
        consumed += chunk_samples;
        if (!frames.ok()) {
            outcome = std::move(frames);
            break;
        }
        total += *frames;
    }
    input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(consumed));
    if (!outcome.ok()) return outcome;
    return total;
}

Result<uint64_t> ResamplerState::flush_into(std::vector<float>& out) {
    // Whole chunks first (callers normally drained them already).
    auto drained = drain_into(out);
    if (!drained.ok()) return drained;
    if (input_.size() < channels_) return *drained;
    // The padding zeros stand for silence after the end of the stream.
    input_.resize(chunk_frames_ * channels_, 0.0f);
    auto frames = process_chunk(input_.data(), out, "resampler flush processing failed: ");
    input_.clear();
    if (!frames.ok()) return frames;
    return *drained + *frames;
}

}  // namespace tonvik
