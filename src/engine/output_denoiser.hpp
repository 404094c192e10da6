// Integrated noise suppression of one delivered output (the primary output
// or the capture tap that a whisper attachment reads), run by the intake
// thread on each chunk as it goes out: after gain, before levels. A chunk
// that does not continue the previous one starts a fresh stream, and the
// final pass delivers the tail (the denoiser's whole delay) as a chunk of
// its own, so that every captured sample comes out.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/types.hpp"
#include "denoise/denoiser.hpp"

namespace tonvik {

class OutputDenoiser {
public:
    // A denoiser for an output of `format`; none for a format the denoiser
    // does not run at (it needs 48000 Hz with one or two channels).
    static std::optional<OutputDenoiser> for_output(OutputFormat format);

    // Denoises one chunk in place, `delay()` frames behind; with
    // DISCONTINUITY in `flags` the chunk starts a fresh stream. Does not
    // allocate.
    void process(std::span<float> samples, uint32_t flags);
    // Everything the denoiser still holds (delay() frames) and a fresh stream.
    std::vector<float> flush() { return denoiser_.flush(); }

    uint16_t channels() const { return denoiser_.channels(); }
    std::size_t delay() const { return denoiser_.delay(); }

private:
    explicit OutputDenoiser(Denoiser denoiser) : denoiser_(std::move(denoiser)) {}

    Denoiser denoiser_;
};

}  // namespace tonvik
