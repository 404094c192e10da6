// Inner loops of the sinc resampler: one call computes every output of one
// input block. A portable loop and, on x86-64 machines that have them, an
// AVX2/FMA loop; both follow the same position arithmetic in double precision.
#pragma once

#include <cstddef>

namespace tonvik {

class SincKernelTable;

struct SincBlockJob {
    const SincKernelTable* table = nullptr;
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
};

// Each returns the position of the last output (or `start` when count is 0).
using SincBlockFn = double (*)(const SincBlockJob&);

double run_sinc_block_portable(const SincBlockJob& job);
// The fastest loop this processor supports.
SincBlockFn best_sinc_block_fn();

}  // namespace tonvik
