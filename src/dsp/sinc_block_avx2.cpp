// AVX2/FMA loop (the x86-64-v3 variant; called only when simd_level() says
// the processor runs it). A table group of 16 taps is two registers; every sum keeps one
// accumulator per register half.
#include <immintrin.h>

#include "dsp/sinc_block_body.hpp"

namespace tonvik {
namespace {

// Blended kernel of taps [8h, 8h + 8) of group g. A zero fraction gives the
// row's own values exactly (value + 0 * delta).
inline __m256 blend(const float* row, std::size_t g, std::size_t h, __m256 frac) {
    const float* value = row + g * 2 * kLanes + h * 8;
    return _mm256_fmadd_ps(frac, _mm256_load_ps(value + kLanes), _mm256_load_ps(value));
}

inline __m256 row_only(const float* row, std::size_t g, std::size_t h) {
    return _mm256_load_ps(row + g * 2 * kLanes + h * 8);
}

// Taps [8h, 8h + 8) of group g of one output's kernel: the row shared by
// all outputs, the output's own row, or its row blended by its fraction.
template <Kernel K>
inline __m256 kernel_at(const float* const* rows, std::size_t k, std::size_t g, std::size_t h, __m256 shared,
                        __m256 frac) {
    if constexpr (K == Kernel::SharedRow) {
        return shared;
    } else if constexpr (K == Kernel::Row) {
        return row_only(rows[k], g, h);
    } else {
        return blend(rows[k], g, h, frac);
    }
}

// The sums of four registers, in order; the same operations in every lane.
inline __m128 reduce4(__m256 a, __m256 b, __m256 c, __m256 d) {
    const __m256 abcd = _mm256_hadd_ps(_mm256_hadd_ps(a, b), _mm256_hadd_ps(c, d));
    return _mm_add_ps(_mm256_castps256_ps128(abcd), _mm256_extractf128_ps(abcd, 1));
}

struct Avx2Ops : KernelChoice<Avx2Ops> {
    template <Kernel K, std::size_t N, std::size_t G>
    static void mono_with(const float* const* rows, const float* const* xs, const float* fracs, float* sums,
                          std::size_t runtime_groups) {
        const std::size_t groups = G ? G : runtime_groups;
        __m256 acc[N][2];
        __m256 frac[N];
        for (std::size_t k = 0; k < N; ++k) {
            acc[k][0] = acc[k][1] = _mm256_setzero_ps();
            frac[k] = _mm256_set1_ps(fracs[k]);
        }
        for (std::size_t g = 0; g < groups; ++g) {
            for (std::size_t h = 0; h < 2; ++h) {
                const __m256 shared = row_only(rows[0], g, h);
                for (std::size_t k = 0; k < N; ++k) {
                    const __m256 kernel = kernel_at<K>(rows, k, g, h, shared, frac[k]);
                    acc[k][h] = _mm256_fmadd_ps(kernel, _mm256_loadu_ps(xs[k] + g * kLanes + h * 8), acc[k][h]);
                }
            }
        }
        __m256 total[4];
        for (std::size_t k = 0; k < 4; ++k) total[k] = _mm256_add_ps(acc[k % N][0], acc[k % N][1]);
        _mm_storeu_ps(sums, reduce4(total[0], total[1], total[2], total[3]));
    }

    template <Kernel K, std::size_t N, std::size_t G>
    static void stereo_with(const float* const* rows, const float* const* ls, const float* const* rs,
                            const float* fracs, float* sums, std::size_t runtime_groups) {
        const std::size_t groups = G ? G : runtime_groups;
        __m256 l[N][2], r[N][2];
        __m256 frac[N];
        for (std::size_t k = 0; k < N; ++k) {
            l[k][0] = l[k][1] = r[k][0] = r[k][1] = _mm256_setzero_ps();
            frac[k] = _mm256_set1_ps(fracs[k]);
        }
        for (std::size_t g = 0; g < groups; ++g) {
            for (std::size_t h = 0; h < 2; ++h) {
                const __m256 shared = row_only(rows[0], g, h);
                for (std::size_t k = 0; k < N; ++k) {
                    const __m256 kernel = kernel_at<K>(rows, k, g, h, shared, frac[k]);
                    const std::size_t at = g * kLanes + h * 8;
                    l[k][h] = _mm256_fmadd_ps(kernel, _mm256_loadu_ps(ls[k] + at), l[k][h]);
                    r[k][h] = _mm256_fmadd_ps(kernel, _mm256_loadu_ps(rs[k] + at), r[k][h]);
                }
            }
        }
        const std::size_t b = N - 1;
        _mm_storeu_ps(sums, reduce4(_mm256_add_ps(l[0][0], l[0][1]), _mm256_add_ps(r[0][0], r[0][1]),
                                    _mm256_add_ps(l[b][0], l[b][1]), _mm256_add_ps(r[b][0], r[b][1])));
    }

    struct Vec {
        using Reg = __m256;
        static constexpr std::size_t kWidth = 8, kRegs = 5;
        static Reg zero() { return _mm256_setzero_ps(); }
        static Reg madd(float c, const float* x, Reg acc) {
            return _mm256_fmadd_ps(_mm256_set1_ps(c), _mm256_loadu_ps(x), acc);
        }
        static void store_sum(float* out, Reg a, Reg b) { _mm256_storeu_ps(out, _mm256_add_ps(a, b)); }
    };
    static void decimate(const SincBlockJob& job, std::size_t phase, const float* streams, std::size_t outputs,
                         float* sums) {
        decimate_with<Vec>(job, phase, streams, outputs, sums);
    }
};

}  // namespace

double run_sinc_block_avx2(const SincBlockJob& job) { return run_block<Avx2Ops>(job); }

}  // namespace tonvik
