#include "dsp/sinc_block_kernels.hpp"

#include "core/simd.hpp"

namespace tonvik {

SincDecimationPlan SincDecimationPlan::build(std::span<const float> kernel, std::size_t factor,
                                             std::size_t max_outputs) {
    SincDecimationPlan plan;
    const std::size_t taps = kernel.size(), per_stream = taps / factor;
    const std::size_t padded = (max_outputs + kDecimationPass - 1) / kDecimationPass * kDecimationPass;
    plan.factor = factor;
    plan.stride = padded + per_stream;
    for (std::size_t s = 0; s < taps / 2; ++s) {
        for (const std::size_t k : {s, taps - 1 - s}) {
            plan.coefs.push_back(kernel[k]);
            plan.offsets.push_back(static_cast<std::uint32_t>(k % factor * plan.stride + k / factor));
        }
    }
    plan.scratch.assign(factor * plan.stride + padded, 0.0f);
    return plan;
}

SincBlockFn best_sinc_block_fn() {
    static const SincBlockFn chosen =
        simd_pick<SincBlockFn>(&run_sinc_block_portable, TONVIK_SIMD_VARIANT(run_sinc_block_avx2),
                               TONVIK_SIMD_VARIANT(run_sinc_block_avx512));
    return chosen;
}

}  // namespace tonvik
