#include "dsp/sinc_block_kernels.hpp"

#include "core/simd.hpp"

namespace tonvik {

SincBlockFn best_sinc_block_fn() {
    static const SincBlockFn chosen =
        simd_pick<SincBlockFn>(&run_sinc_block_portable, TONVIK_SIMD_VARIANT(run_sinc_block_avx2),
                               TONVIK_SIMD_VARIANT(run_sinc_block_avx512));
    return chosen;
}

}  // namespace tonvik
