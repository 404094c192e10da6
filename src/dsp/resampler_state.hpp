// A sinc resampler with the buffering the output taps and the normalizer
// need: interleaved input accumulates until whole 20 ms chunks are present,
// each chunk is resampled into a preallocated output buffer and appended to
// the caller's vector.
//
// Decimations below a ratio of 0.42 by a factor that is not whole run in
// two stages, so that the sharp final kernel spans fewer input frames: a
// short kernel first brings the rate down to 3/2 of the output rate when
// that ratio has a table of exact phases (44.1 -> 24 -> 16 kHz: the final
// 2:3 stage computes outputs in vector lanes), else to half the input rate.
// Whole factors (48 -> 16 kHz) stay one stage, whose loop puts outputs in
// vector lanes already.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "core/result.hpp"
#include "dsp/sinc_resampler.hpp"

namespace tonvik {

class ResamplerState {
public:
    // Fixed ratio output_rate / input_rate; input chunks of
    // max(input_rate / 50, 64) frames.
    static Result<ResamplerState> create(uint32_t input_rate, uint32_t output_rate, uint16_t channels);

    // Appends interleaved samples to the input buffer.
    void push(std::span<const float> samples) { input_.insert(input_.end(), samples.begin(), samples.end()); }
    // Resamples every whole chunk buffered and appends the output to `out`;
    // returns the frames appended. Stops at the first failure.
    Result<uint64_t> drain_into(std::vector<float>& out);
    // Resamples what is left (at least one frame), padded with zeros to a
    // whole chunk, appends the output to `out` and empties the input.
    Result<uint64_t> flush_into(std::vector<float>& out);

    std::size_t channels() const { return channels_; }
    std::size_t chunk_frames() const { return chunk_frames_; }
    std::size_t buffered_frames() const { return input_.size() / channels_; }
    // The final stage.
    const SincResampler& resampler() const { return resampler_; }
    // The first stage, when there are two.
    const SincResampler* first_stage() const { return first_ ? &*first_ : nullptr; }

private:
    ResamplerState(SincResampler resampler, std::optional<SincResampler> first, std::size_t channels,
                   std::size_t chunk_frames);
    Result<uint64_t> process_chunk(const float* chunk, std::vector<float>& out, const char* step);

    SincResampler resampler_;
    std::optional<SincResampler> first_;
    // The first stage's output of one chunk.
    std::vector<float> staged_;
    std::vector<float> input_;
    std::vector<float> output_;
    std::size_t channels_;
    std::size_t chunk_frames_;
};

}  // namespace tonvik
