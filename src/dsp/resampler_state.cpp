#include "dsp/resampler_state.hpp"

#include <algorithm>
#include <string>

namespace tonvik {

ResamplerState::ResamplerState(SincResampler resampler, std::size_t channels, std::size_t chunk_frames)
    : resampler_(std::move(resampler)), channels_(channels), chunk_frames_(chunk_frames) {
    input_.reserve(4 * chunk_frames_ * channels_);
    output_.assign(resampler_.max_output_per_block() * channels_, 0.0f);
}

Result<ResamplerState> ResamplerState::create(uint32_t input_rate, uint32_t output_rate, uint16_t channels) {
    const std::size_t chunk = std::max<std::size_t>(input_rate / 50, 64);
    const double ratio = static_cast<double>(output_rate) / static_cast<double>(input_rate);
    auto resampler = SincResampler::create(ratio, 1.0, chunk, channels);
    if (!resampler.ok()) {
        return fail(Error::backend("failed to construct sinc resampler: " + resampler.error()));
    }
    return ResamplerState(std::move(resampler).value(), channels, chunk);
}

Result<uint64_t> ResamplerState::process_chunk(const float* chunk, std::vector<float>& out, const char* step) {
    if (resampler_.block_frames() > chunk_frames_) {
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
    auto done = resampler_.process_interleaved(std::span(chunk, chunk_frames_ * channels_), output_);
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
