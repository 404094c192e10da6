// Converts interleaved float audio of any rate in 8000..=192000 Hz and any
// channel count into mono at a target rate, for the speech detectors. Input
// arrives in pieces of any length; incomplete channel frames and incomplete
// resampler blocks carry over, so the output does not depend on how the
// input was split. Errors are texts; callers choose the error class.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "dsp/sinc_resampler.hpp"

namespace tonvik {

// A one-channel sinc resampler fed in fixed blocks.
class MonoResampler {
public:
    static Result<MonoResampler, std::string> create(double ratio, double max_relative_ratio, std::size_t block_size);

    // Resamples exactly one block of `count` samples and appends the output.
    Result<void, std::string> process_block(const float* input, std::size_t count, std::vector<float>& output);

    std::size_t block_size() const { return block_size_; }
    std::size_t max_output_per_block() const { return max_output_; }
    SincResampler& resampler() { return resampler_; }
    const SincResampler& resampler() const { return resampler_; }
    // Mono samples waiting for a whole block.
    std::vector<float>& accumulator() { return accumulator_; }

private:
    MonoResampler(SincResampler resampler, std::size_t block_size);

    SincResampler resampler_;
    std::vector<float> accumulator_;
    std::vector<float> output_;
    std::size_t block_size_;
    std::size_t max_output_;
};

class PcmConverter {
public:
    // No fixed 256-sample block, no capture mode.
    static Result<PcmConverter, std::string> create(uint32_t input_rate, uint16_t input_channels,
                                                    uint32_t target_rate);
    // fixed_256_block: resample in blocks of 256 input samples instead of
    // 20 ms. capture_mode: pin the 48000 -> 16000 Hz clock so that every
    // 960 input samples yield exactly 320 output samples.
    static Result<PcmConverter, std::string> new_with_resampler_chunk(uint32_t input_rate, uint16_t input_channels,
                                                                      uint32_t target_rate, bool fixed_256_block,
                                                                      bool capture_mode);
    // The per-frame upsampler of the 8000 Hz detector: every 256 samples at
    // 8000 Hz become exactly 512 samples at 16000 Hz.
    static Result<PcmConverter, std::string> new_8k_to_16k_frame_resampler();

    // Appends the mono output of `input` (interleaved, any length) to `output`.
    Result<void, std::string> convert(std::span<const float> input, std::vector<float>& output);

    uint32_t input_rate() const { return input_rate_; }
    uint16_t input_channels() const { return input_channels_; }
    bool resamples() const { return resampler_.has_value(); }
    const MonoResampler* resampler() const { return resampler_ ? &*resampler_ : nullptr; }
    std::size_t pending_samples() const { return pending_.size(); }

private:
    PcmConverter(std::optional<MonoResampler> resampler, uint32_t input_rate, uint16_t input_channels);
    void downmix_append(std::span<const float> frames);

    std::vector<float> pending_;
    std::vector<float> mono_;
    std::optional<MonoResampler> resampler_;
    uint32_t input_rate_;
    uint16_t input_channels_;
    std::size_t channel_count_;
};

}  // namespace tonvik
