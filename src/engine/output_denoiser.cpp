#include "engine/output_denoiser.hpp"

namespace tonvik {

std::optional<OutputDenoiser> OutputDenoiser::for_output(OutputFormat format) {
    if (format.sample_rate != kCanonicalRate) return std::nullopt;
    auto denoiser = Denoiser::create(format.channels);
    if (!denoiser.ok()) return std::nullopt;
    return OutputDenoiser(std::move(denoiser).value());
}

void OutputDenoiser::process(std::span<float> samples, uint32_t flags) {
    if ((flags & chunk_flags::DISCONTINUITY) != 0) denoiser_.reset();
    // A chunk holds whole frames of the output, so the length always fits.
    (void)denoiser_.process(samples);
}

}  // namespace tonvik
