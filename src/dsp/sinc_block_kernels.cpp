#include "dsp/sinc_block_kernels.hpp"

namespace tonvik {

SincBlockFn best_sinc_block_fn() {
#if defined(__x86_64__)
    static const SincBlockFn chosen = [] {
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx512f")) return &run_sinc_block_avx512;
        if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return &run_sinc_block_avx2;
        return &run_sinc_block_portable;
    }();
    return chosen;
#else
    return &run_sinc_block_portable;
#endif
}

}  // namespace tonvik
