// Asynchronous band-limited sinc resampler with a fixed input block per call.
//
// Kernel (see SincKernelTable): for upsampling and ratios down to 0.9, 128
// taps, windowed by a squared Blackman-Harris window, cutoff 0.95 of the
// lower Nyquist frequency, tabulated at 128 sub-sample phases with linear
// interpolation between adjacent phases. Below 0.9 the decimating kernel:
// T = 160 / ratio taps (rounded up to 16) of a Kaiser window with its cutoff
// at 0.94 of the output Nyquist frequency; at a fixed rational ratio its
// table holds exactly the phases the ratio visits, so no output blends.
//
// Clock: `last_index` is the input position of the previous output relative to
// the start of the current block (history at negative positions). A block of
// B frames yields floor((B - T - 1 - last_index) * ratio) outputs; each output
// first advances the position by 1 / ratio and then interpolates there. After
// the block, last_index = position - B. These rules fix the number of outputs
// of every block exactly, which callers rely on (e.g. 8 kHz to 16 kHz in
// 256 frame blocks: 508 outputs, then 512 for every block).
//
// Delay: output j of a stream (from 0) interpolates the input at
// (j + 1) / ratio - T / 2 frames, i.e. the output lags by T / 2 input frames
// less one output frame; output_delay() reports floor(T / 2 * ratio).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "dsp/sinc_block_kernels.hpp"

namespace tonvik {

class SincKernelTable;
struct SincKernelSpec;

class SincResampler {
public:
    // ratio = output rate / input rate. The ratio may later move within
    // [ratio / max_relative_ratio, ratio * max_relative_ratio] (1.0: fixed).
    // max_block_frames is both the initial and the largest block size.
    static Result<SincResampler, std::string> create(double ratio, double max_relative_ratio,
                                                     std::size_t max_block_frames, std::size_t channels);

    // Halves the rate with the short kernel of SincKernelTable::halving(),
    // ahead of a decimation to final_ratio (< 0.5) of this stage's input
    // rate; a fixed ratio of 0.5.
    static Result<SincResampler, std::string> create_halving(double final_ratio, std::size_t max_block_frames,
                                                             std::size_t channels);
    // Brings the rate down to `ratio` (fixed, with a table of its exact
    // phases) with the short kernel of SincKernelTable::first_stage(), ahead
    // of a decimation to final_ratio (< ratio) of this stage's input rate.
    static Result<SincResampler, std::string> create_first_stage(double ratio, double final_ratio,
                                                                 double rejection_db, std::size_t max_block_frames,
                                                                 std::size_t channels);

    std::size_t channels() const { return channels_; }
    std::size_t block_frames() const { return block_frames_; }
    std::size_t max_block_frames() const { return max_block_frames_; }
    double ratio() const { return ratio_; }
    double last_index() const { return last_index_; }
    // Kernel length in input frames (T above).
    std::size_t taps() const { return kernel_taps_; }

    // The kernel's half length in output frames: floor(T * ratio / 2).
    std::size_t output_delay() const;
    // Frames the next call of process_interleaved will produce.
    std::size_t next_output_frames() const;
    // An upper bound of next_output_frames() over every allowed ratio and block size.
    std::size_t max_output_per_block() const { return max_output_per_block_; }

    // Changes the ratio at once, without a ramp.
    Result<void, std::string> set_ratio(double ratio);
    // Changes the input block size (1 ..= max_block_frames()).
    Result<void, std::string> set_block_size(std::size_t frames);
    // Moves the clock of a fresh resampler so that output j interpolates at
    // input frame j / ratio exactly (no delay; frames before the first read
    // as silence). Whole-buffer conversions use it to stay aligned.
    void start_without_delay() { last_index_ = -static_cast<double>(kernel_taps_ / 2 - 1) - 1.0 / ratio_; }

    // Consumes exactly block_frames() interleaved frames from `in` and writes
    // next_output_frames() interleaved frames to the front of `out`; returns
    // the frames written. Never allocates.
    Result<std::size_t, std::string> process_interleaved(std::span<const float> in, std::span<float> out);

    SincResampler(SincResampler&&) noexcept = default;
    SincResampler& operator=(SincResampler&&) noexcept = default;
    SincResampler(const SincResampler&) = delete;
    SincResampler& operator=(const SincResampler&) = delete;

    // Replaces the inner loop (tests compare the portable and SIMD loops).
    void use_block_fn(SincBlockFn fn) { block_fn_ = fn; }

private:
    SincResampler() = default;
    static SincResampler build(const SincKernelSpec& spec, std::size_t exact_phases, double ratio, double relative,
                               std::size_t max_block_frames, std::size_t channels);

    std::shared_ptr<const SincKernelTable> table_;
    SincBlockFn block_fn_ = nullptr;
    std::size_t kernel_taps_ = 0;
    // Phases of a table built for this fixed ratio (0: a blended table).
    std::size_t exact_phases_ = 0;
    std::size_t channels_ = 0;
    std::size_t max_block_frames_ = 0;
    std::size_t block_frames_ = 0;
    std::size_t history_frames_ = 0;
    std::size_t max_output_per_block_ = 0;
    double initial_ratio_ = 1.0;
    double max_relative_ratio_ = 1.0;
    double ratio_ = 1.0;
    double last_index_ = 0.0;
    // Planar buffers: per channel, history_frames_ + max_block_frames_ floats
    // and spare room, every block start 64-byte aligned.
    std::vector<float> planar_;
    std::size_t planar_offset_ = 0;
    std::size_t channel_stride_ = 0;
    // Frames after each block zeroed before the loop runs.
    std::size_t spare_frames_ = 0;
    std::vector<const float*> block_starts_;
    // Per-output scratch of the inner loop, sized for the largest block.
    std::vector<SincTap> taps_;
    std::vector<uint32_t> order_;
    // Outputs per whole number of input samples at the current ratio (0: none short).
    std::size_t period_ = 0;
    // The loop of outputs in vector lanes, for a fixed ratio of few phases (factor 0: none).
    SincDecimationPlan decimation_;
    // The loop of outputs in vector lanes, for a fixed ratio of many phases (groups 0: none).
    SincPhaseLanePlan lanes_;
};

}  // namespace tonvik
