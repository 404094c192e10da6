#include "engine/denoise_processor.hpp"

#include "core/types.hpp"

namespace tonvik {
namespace {

Denoiser make_stereo_denoiser() {
    // Two channels are always accepted.
    return std::move(Denoiser::create(kCanonicalChannels)).value();
}

}  // namespace

DenoiseInnerProcessor::DenoiseInnerProcessor() : denoiser_(make_stereo_denoiser()) {}

void DenoiseInnerProcessor::process(std::span<float> samples) { (void)denoiser_.process(samples); }

std::vector<float> DenoiseInnerProcessor::flush() { return denoiser_.flush(); }

}  // namespace tonvik
