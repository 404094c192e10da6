#include "dsp/sinc_block_kernels.hpp"

#include <cmath>
#include <cstdint>

#include "dsp/sinc_kernel_table.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TONVIK_SINC_X86 1
#endif

namespace tonvik {
namespace {

constexpr std::size_t kGroup = SincKernelTable::kGroup;
constexpr std::size_t kGroups = SincKernelTable::kGroups;
constexpr double kPhases = static_cast<double>(SincKernelTable::kPhases);

// Integer sample position, table phase and blend fraction of a position.
struct Tap {
    std::int64_t index;
    std::size_t phase;
    float frac;
};

inline Tap locate(double position) {
    const double scaled = position * kPhases;  // exact: a power of two
    const double whole = std::floor(scaled);
    const auto sub = static_cast<std::int64_t>(whole);
    return {sub >> 7, static_cast<std::size_t>(sub & 127), static_cast<float>(scaled - whole)};
}

// Eight independent accumulators per group keep the loop vectorisable
// without reassociating floating-point sums.
inline float dot_portable(const float* __restrict row, const float* __restrict x, float frac) {
    float acc[kGroup] = {};
    for (std::size_t g = 0; g < kGroups; ++g) {
        const float* value = row + g * 2 * kGroup;
        const float* delta = value + kGroup;
        const float* in = x + g * kGroup;
        for (std::size_t k = 0; k < kGroup; ++k) acc[k] += (value[k] + frac * delta[k]) * in[k];
    }
    return ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7]));
}

#ifdef TONVIK_SINC_X86

__attribute__((target("avx2,fma"))) inline float hsum256(__m256 v) {
    const __m128 lo = _mm256_castps256_ps128(v);
    const __m128 hi = _mm256_extractf128_ps(v, 1);
    __m128 s = _mm_add_ps(lo, hi);
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_shuffle_ps(s, s, 0x55));
    return _mm_cvtss_f32(s);
}

// Blended kernel of one group of 8 taps.
__attribute__((target("avx2,fma"))) inline __m256 kernel8(const float* row, std::size_t g, __m256 frac) {
    const float* value = row + g * 2 * kGroup;
    return _mm256_fmadd_ps(frac, _mm256_load_ps(value + kGroup), _mm256_load_ps(value));
}

__attribute__((target("avx2,fma"))) float dot_avx2(const float* row, const float* x, float frac_scalar) {
    const __m256 frac = _mm256_set1_ps(frac_scalar);
    __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
    __m256 a2 = _mm256_setzero_ps(), a3 = _mm256_setzero_ps();
    for (std::size_t g = 0; g < kGroups; g += 4) {
        a0 = _mm256_fmadd_ps(kernel8(row, g + 0, frac), _mm256_loadu_ps(x + (g + 0) * kGroup), a0);
        a1 = _mm256_fmadd_ps(kernel8(row, g + 1, frac), _mm256_loadu_ps(x + (g + 1) * kGroup), a1);
        a2 = _mm256_fmadd_ps(kernel8(row, g + 2, frac), _mm256_loadu_ps(x + (g + 2) * kGroup), a2);
        a3 = _mm256_fmadd_ps(kernel8(row, g + 3, frac), _mm256_loadu_ps(x + (g + 3) * kGroup), a3);
    }
    return hsum256(_mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3)));
}

// Both channels share the blended kernel.
__attribute__((target("avx2,fma"))) void dot2_avx2(const float* row, const float* xl, const float* xr,
                                                   float frac_scalar, float* out) {
    const __m256 frac = _mm256_set1_ps(frac_scalar);
    __m256 l0 = _mm256_setzero_ps(), l1 = _mm256_setzero_ps();
    __m256 r0 = _mm256_setzero_ps(), r1 = _mm256_setzero_ps();
    for (std::size_t g = 0; g < kGroups; g += 2) {
        const __m256 k0 = kernel8(row, g, frac);
        const __m256 k1 = kernel8(row, g + 1, frac);
        l0 = _mm256_fmadd_ps(k0, _mm256_loadu_ps(xl + g * kGroup), l0);
        r0 = _mm256_fmadd_ps(k0, _mm256_loadu_ps(xr + g * kGroup), r0);
        l1 = _mm256_fmadd_ps(k1, _mm256_loadu_ps(xl + (g + 1) * kGroup), l1);
        r1 = _mm256_fmadd_ps(k1, _mm256_loadu_ps(xr + (g + 1) * kGroup), r1);
    }
    out[0] = hsum256(_mm256_add_ps(l0, l1));
    out[1] = hsum256(_mm256_add_ps(r0, r1));
}

__attribute__((target("avx2,fma"))) double run_sinc_block_avx2(const SincBlockJob& job) {
    double position = job.start;
    const std::size_t channels = job.channel_count;
    float* out = job.out;
    for (std::size_t n = 0; n < job.count; ++n) {
        position += job.step;
        const Tap tap = locate(position);
        const float* row = job.table->row(tap.phase);
        if (channels == 2) {
            dot2_avx2(row, job.channels[0] + tap.index, job.channels[1] + tap.index, tap.frac, out);
        } else {
            for (std::size_t c = 0; c < channels; ++c) out[c] = dot_avx2(row, job.channels[c] + tap.index, tap.frac);
        }
        out += channels;
    }
    return position;
}

#endif  // TONVIK_SINC_X86

}  // namespace

double run_sinc_block_portable(const SincBlockJob& job) {
    double position = job.start;
    const std::size_t channels = job.channel_count;
    float* out = job.out;
    for (std::size_t n = 0; n < job.count; ++n) {
        position += job.step;
        const Tap tap = locate(position);
        const float* row = job.table->row(tap.phase);
        for (std::size_t c = 0; c < channels; ++c) out[c] = dot_portable(row, job.channels[c] + tap.index, tap.frac);
        out += channels;
    }
    return position;
}

SincBlockFn best_sinc_block_fn() {
#ifdef TONVIK_SINC_X86
    static const SincBlockFn chosen = [] {
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return &run_sinc_block_avx2;
        return &run_sinc_block_portable;
    }();
    return chosen;
#else
    return &run_sinc_block_portable;
#endif
}

}  // namespace tonvik
