// Inner loops of the sinc resampler: one call computes every output of one
// input block. A portable loop and, on x86-64 processors that have them,
// AVX2/FMA and AVX-512 loops; all follow the same position arithmetic in
// double precision and differ only in the rounding of float sums. Within one
// variant an output's value does not depend on which other outputs it was
// computed with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tonvik {

// Where one output interpolates: integer sample position, table phase and
// the blend fraction between that phase and the next.
struct SincTap {
    std::int64_t index = 0;
    std::size_t phase = 0;
    float frac = 0.0f;
};

struct SincBlockJob {
    // Kernel table rows (SincKernelTable layout), 64-byte aligned: `groups`
    // groups of 16 taps at `phases` phases per input sample.
    const float* rows = nullptr;
    std::size_t groups = 8;
    std::size_t phases = 128;
    // Per channel, a pointer to the block's first sample; the history
    // precedes it in the same buffer.
    const float* const* channels = nullptr;
    std::size_t channel_count = 0;
    // Interleaved output, `count` frames.
    float* out = nullptr;
    std::size_t count = 0;
    // Position of the previous output relative to the block start, and the
    // input distance between outputs (1 / ratio).
    double start = 0.0;
    double step = 0.0;
    // When a whole number of input samples is `period` outputs long (e.g.
    // 147 samples = 160 outputs at 44.1 -> 48 kHz) and the fractions are not
    // all zero, outputs `period` apart interpolate at the same fraction and
    // may share their blended kernel; 0 otherwise.
    std::size_t period = 0;
    // Scratch of `count` entries each.
    SincTap* taps = nullptr;
    std::uint32_t* order = nullptr;
    // Integer decimation with a one-phase table (e.g. 3 for 48 -> 16 kHz),
    // else 0; the plan and scratch of its loop (see SincDecimationPlan).
    std::size_t decimation = 0;
    std::size_t stream_stride = 0;
    const float* decimation_coefs = nullptr;
    const std::uint32_t* decimation_offsets = nullptr;
    float* streams = nullptr;
};

// Outputs computed per pass of the integer-decimation loops.
inline constexpr std::size_t kDecimationPass = 160;

// The integer-decimation loop of the SIMD variants. Decimating by D, output
// m of a block reads x[b + D m + k] for taps k; split into D phase streams
// S_q[n] = x[b + D n + q] (each `stride` floats), tap k = D j + q of
// consecutive outputs reads consecutive floats of S_q from n = m + j on, so
// vector lanes hold consecutive outputs and need no horizontal sums. The
// taps are summed in two chains, one walking up from the first tap, the
// other down from the last, so that each partial sum stays small until the
// large taps near the centre arrive (summing from one end would add the far
// tail to a full-size sum and lose it to rounding): `coefs` and `offsets`
// (q * stride + j) list the taps in that order, the chains alternating.
struct SincDecimationPlan {
    std::size_t factor = 0;
    std::size_t stride = 0;
    std::vector<float> coefs;
    std::vector<std::uint32_t> offsets;
    // Phase streams, then the sums of one channel.
    std::vector<float> scratch;

    // `kernel` holds the one-phase kernel's taps (a multiple of factor);
    // blocks produce at most `max_outputs` outputs.
    static SincDecimationPlan build(std::span<const float> kernel, std::size_t factor, std::size_t max_outputs);
};
// Each returns the position of the last output (or `start` when count is 0).
using SincBlockFn = double (*)(const SincBlockJob&);

double run_sinc_block_portable(const SincBlockJob& job);
#if defined(__x86_64__)
double run_sinc_block_avx2(const SincBlockJob& job);
double run_sinc_block_avx512(const SincBlockJob& job);
#endif

// The fastest loop this processor supports (chosen once, see core/simd.hpp).
SincBlockFn best_sinc_block_fn();

}  // namespace tonvik
