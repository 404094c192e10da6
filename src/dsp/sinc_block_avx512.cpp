// AVX-512 loop (the x86-64-v4 variant; called only when simd_level() says
// the processor runs it). A table group of 16 taps is one register; every
// sum keeps two accumulators (even and odd groups). Stereo blocks with a short output
// period also get run_residue, which blends each kernel once per residue.
// GCC 12's AVX-512 intrinsics seed their results with deliberately undefined
// registers, which -Wmaybe-uninitialized reports at the header's own lines.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#else
#include <immintrin.h>
#endif

#include <utility>

#include "dsp/sinc_block_body.hpp"

namespace tonvik {
namespace {

// Blended kernel of group g. A zero fraction gives the row's own values
// exactly (value + 0 * delta).
inline __m512 blend(const float* row, std::size_t g, __m512 frac) {
    const float* value = row + g * 2 * kLanes;
    return _mm512_fmadd_ps(frac, _mm512_load_ps(value + kLanes), _mm512_load_ps(value));
}

inline __m512 row_only(const float* row, std::size_t g) { return _mm512_load_ps(row + g * 2 * kLanes); }

// Group g of one output's kernel: the row shared by all outputs, the
// output's own row, or its row blended by its fraction.
template <Kernel K>
inline __m512 kernel_at(const float* const* rows, std::size_t k, std::size_t g, __m512 shared, __m512 frac) {
    if constexpr (K == Kernel::SharedRow) {
        return shared;
    } else if constexpr (K == Kernel::Row) {
        return row_only(rows[k], g);
    } else {
        return blend(rows[k], g, frac);
    }
}

inline __m256 fold(__m512 v) {
    return _mm256_add_ps(_mm512_castps512_ps256(v), _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1)));
}

// The sums of four registers, in order; the same operations in every lane.
inline __m128 reduce4(__m512 a, __m512 b, __m512 c, __m512 d) {
    const __m256 abcd = _mm256_hadd_ps(_mm256_hadd_ps(fold(a), fold(b)), _mm256_hadd_ps(fold(c), fold(d)));
    return _mm_add_ps(_mm256_castps256_ps128(abcd), _mm256_extractf128_ps(abcd, 1));
}

struct Avx512Kernels : KernelChoice<Avx512Kernels> {
    template <Kernel K, std::size_t N, std::size_t G>
    static void mono_with(const float* const* rows, const float* const* xs, const float* fracs, float* sums,
                          std::size_t runtime_groups) {
        const std::size_t groups = G ? G : runtime_groups;
        __m512 acc[N][2];
        __m512 frac[N];
        for (std::size_t k = 0; k < N; ++k) {
            acc[k][0] = acc[k][1] = _mm512_setzero_ps();
            frac[k] = _mm512_set1_ps(fracs[k]);
        }
        // Even and odd groups in turn, so that the accumulators stay in
        // registers when the group count is known only at run time.
        auto step = [&](std::size_t g, std::size_t half) {
            const __m512 shared = row_only(rows[0], g);
            for (std::size_t k = 0; k < N; ++k) {
                const __m512 kernel = kernel_at<K>(rows, k, g, shared, frac[k]);
                acc[k][half] = _mm512_fmadd_ps(kernel, _mm512_loadu_ps(xs[k] + g * kLanes), acc[k][half]);
            }
        };
        std::size_t g = 0;
        for (; g + 2 <= groups; g += 2) {
            step(g, 0);
            step(g + 1, 1);
        }
        if (g < groups) step(g, 0);
        __m512 total[4];
        for (std::size_t k = 0; k < 4; ++k) total[k] = _mm512_add_ps(acc[k % N][0], acc[k % N][1]);
        _mm_storeu_ps(sums, reduce4(total[0], total[1], total[2], total[3]));
    }

    template <Kernel K, std::size_t N, std::size_t G>
    static void stereo_with(const float* const* rows, const float* const* ls, const float* const* rs,
                            const float* fracs, float* sums, std::size_t runtime_groups) {
        const std::size_t groups = G ? G : runtime_groups;
        __m512 l[N][2], r[N][2];
        __m512 frac[N];
        for (std::size_t k = 0; k < N; ++k) {
            l[k][0] = l[k][1] = r[k][0] = r[k][1] = _mm512_setzero_ps();
            frac[k] = _mm512_set1_ps(fracs[k]);
        }
        auto step = [&](std::size_t g, std::size_t half) {
            const __m512 shared = row_only(rows[0], g);
            for (std::size_t k = 0; k < N; ++k) {
                const __m512 kernel = kernel_at<K>(rows, k, g, shared, frac[k]);
                l[k][half] = _mm512_fmadd_ps(kernel, _mm512_loadu_ps(ls[k] + g * kLanes), l[k][half]);
                r[k][half] = _mm512_fmadd_ps(kernel, _mm512_loadu_ps(rs[k] + g * kLanes), r[k][half]);
            }
        };
        std::size_t g = 0;
        for (; g + 2 <= groups; g += 2) {
            step(g, 0);
            step(g + 1, 1);
        }
        if (g < groups) step(g, 0);
        const std::size_t b = N - 1;
        _mm_storeu_ps(sums, reduce4(_mm512_add_ps(l[0][0], l[0][1]), _mm512_add_ps(r[0][0], r[0][1]),
                                    _mm512_add_ps(l[b][0], l[b][1]), _mm512_add_ps(r[b][0], r[b][1])));
    }
};

// The blended kernel of one phase in registers: K[1..8] hold the 128 taps,
// K[0] and K[9] are zero so that shifted views can borrow lanes from them.
struct PhaseKernel {
    __m512 k[10];
};

struct StereoSums {
    __m512 l, r;
};

// Applies the kernel moved m = index % 16 lanes later, as nine groups lined
// up with input read from the 16-aligned position at or below the output's
// first sample, so that no input load straddles cache lines. The extra lanes
// carry zero weights (they read up to 15 buffered samples on either side of
// the window, always initialised). The move is a
// two-register permute with a per-output index vector (no branch per shift).
// Three accumulators per sum keep the dependency chains short.
inline StereoSums dot_stereo(const PhaseKernel& kernel, const float* l, const float* r, std::int64_t index) {
    const int m = static_cast<int>(index & 15);
    const std::int64_t base = index - m;
    const __m512i lanes = _mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    const __m512i pick = _mm512_add_epi32(lanes, _mm512_set1_epi32(16 - m));
    __m512 a[3] = {_mm512_setzero_ps(), _mm512_setzero_ps(), _mm512_setzero_ps()};
    __m512 b[3] = {_mm512_setzero_ps(), _mm512_setzero_ps(), _mm512_setzero_ps()};
    for (int g = 0; g < 9; ++g) {
        const __m512 k = _mm512_permutex2var_ps(kernel.k[g], pick, kernel.k[g + 1]);
        a[g % 3] = _mm512_fmadd_ps(k, _mm512_load_ps(l + base + 16 * g), a[g % 3]);
        b[g % 3] = _mm512_fmadd_ps(k, _mm512_load_ps(r + base + 16 * g), b[g % 3]);
    }
    return {_mm512_add_ps(_mm512_add_ps(a[0], a[1]), a[2]), _mm512_add_ps(_mm512_add_ps(b[0], b[1]), b[2])};
}

struct Avx512Ops : Avx512Kernels {
    // Stereo outputs listed in `order` share the tap `base`'s phase and
    // fraction: its kernel is blended once into registers and applied,
    // shifted, to each of them. Needs 64-byte aligned channel buffers.
    static void run_residue(const SincBlockJob& job, const SincTap& base, const std::uint32_t* order,
                            std::size_t members) {
        const float* row = job.rows + base.phase * kRowFloats;
        PhaseKernel kernel;
        const __m512 frac = _mm512_set1_ps(base.frac);
        kernel.k[0] = kernel.k[9] = _mm512_setzero_ps();
        for (std::size_t g = 0; g < kGroups; ++g) kernel.k[g + 1] = blend(row, g, frac);
        const float* x0 = job.channels[0];
        const float* x1 = job.channels[1];
        for (std::size_t i = 0; i < members; i += 2) {
            const std::uint32_t a = order[i], b = order[i + 1 < members ? i + 1 : i];
            const StereoSums sa = dot_stereo(kernel, x0, x1, job.taps[a].index);
            const StereoSums sb = dot_stereo(kernel, x0, x1, job.taps[b].index);
            const __m128 sums = reduce4(sa.l, sa.r, sb.l, sb.r);
            _mm_storel_pi(reinterpret_cast<__m64*>(job.out + 2 * a), sums);
            _mm_storeh_pi(reinterpret_cast<__m64*>(job.out + 2 * b), sums);
        }
    }

    struct Vec {
        using Reg = __m512;
        static constexpr std::size_t kWidth = 16, kRegs = 10;
        static Reg zero() { return _mm512_setzero_ps(); }
        static Reg madd(float c, const float* x, Reg acc) {
            return _mm512_fmadd_ps(_mm512_set1_ps(c), _mm512_loadu_ps(x), acc);
        }
        static void store_sum(float* out, Reg a, Reg b) { _mm512_storeu_ps(out, _mm512_add_ps(a, b)); }
    };
    // The residue classes of one phase (see SincDecimationPlan), N taps
    // each: per pass, kRegs registers of 16 consecutive outputs; each input
    // vector loaded feeds every register whose class tap it meets.
    template <std::size_t N>
    static void decimate_classes(const SincBlockJob& job, std::size_t phase, const float* streams,
                                 std::size_t outputs, float* sums) {
        constexpr std::size_t kRegs = Vec::kRegs;
        const std::size_t classes = job.class_counts[phase];
        const std::uint32_t* offsets = job.class_offsets + phase * job.max_classes;
        const float* coefs = job.class_coefs + phase * job.max_classes * N;
        const float* main_coefs = job.main_coefs + phase * job.main_terms;
        const std::uint32_t* main_offsets = job.main_offsets + phase * job.main_terms;
        for (std::size_t m = 0; m < outputs; m += kRegs * kLanes) {
            __m512 total[kRegs];
            for (std::size_t r = 0; r < kRegs; ++r) total[r] = _mm512_setzero_ps();
            for (std::size_t i = 0; i < classes; ++i) {
                const float* x = streams + m + offsets[i];
                __m512 k[N];
#pragma GCC unroll 16
                for (std::size_t a = 0; a < N; ++a) k[a] = _mm512_set1_ps(coefs[i * N + a]);
#pragma GCC unroll 32
                for (std::size_t u = 0; u < kRegs + N - 1; ++u) {
                    const __m512 v = _mm512_loadu_ps(x + kLanes * u);
#pragma GCC unroll 16
                    for (std::size_t a = 0; a < N; ++a) {
                        if (u >= a && u - a < kRegs) total[u - a] = _mm512_fmadd_ps(k[a], v, total[u - a]);
                    }
                }
            }
            // The main lobe last, in two chains (the first continues the classes' sums,
            // which stay small without it).
            __m512 down[kRegs];
            for (std::size_t r = 0; r < kRegs; ++r) down[r] = _mm512_setzero_ps();
            for (std::size_t i = 0; i < job.main_terms; i += 2) {
                const float* x0 = streams + m + main_offsets[i];
                const float* x1 = streams + m + main_offsets[i + 1];
                const __m512 c0 = _mm512_set1_ps(main_coefs[i]), c1 = _mm512_set1_ps(main_coefs[i + 1]);
                for (std::size_t r = 0; r < kRegs; ++r) {
                    total[r] = _mm512_fmadd_ps(c0, _mm512_loadu_ps(x0 + kLanes * r), total[r]);
                }
                for (std::size_t r = 0; r < kRegs; ++r) {
                    down[r] = _mm512_fmadd_ps(c1, _mm512_loadu_ps(x1 + kLanes * r), down[r]);
                }
            }
            for (std::size_t r = 0; r < kRegs; ++r) {
                _mm512_storeu_ps(sums + m + kLanes * r, _mm512_add_ps(total[r], down[r]));
            }
        }
    }

    // R consecutive groups of 16 outputs on a table of many exact phases
    // (see SincPhaseLanePlan): per lane two chains meeting at width / 2.
    template <std::size_t R>
    static void phase_lanes(const float* row, std::size_t row_floats, const float* const* xs, std::size_t width,
                            float* sums) {
        __m512 up[R], down[R];
        const float* x[R];
        for (std::size_t r = 0; r < R; ++r) {
            up[r] = down[r] = _mm512_setzero_ps();
            x[r] = xs[r];
        }
        // o walks up from the first tap, b down from the last; row by row
        // the table holds their coefficients side by side, group by group.
        for (std::ptrdiff_t o = 0, b = static_cast<std::ptrdiff_t>(width) - 1; o < b; ++o, --b) {
            for (std::size_t r = 0; r < R; ++r) {
                up[r] = _mm512_fmadd_ps(_mm512_load_ps(row + 32 * r), _mm512_set1_ps(x[r][o]), up[r]);
                down[r] = _mm512_fmadd_ps(_mm512_load_ps(row + 32 * r + 16), _mm512_set1_ps(x[r][b]), down[r]);
            }
            row += row_floats;
        }
        for (std::size_t r = 0; r < R; ++r) _mm512_storeu_ps(sums + kLanes * r, _mm512_add_ps(up[r], down[r]));
    }

    template <std::size_t... N>
    static bool decimate_classes_of(std::index_sequence<N...>, const SincBlockJob& job, std::size_t phase,
                                    const float* streams, std::size_t outputs, float* sums) {
        return ((job.class_taps == N + 1 && (decimate_classes<N + 1>(job, phase, streams, outputs, sums), true)) ||
                ...);
    }

    static void decimate(const SincBlockJob& job, std::size_t phase, const float* streams, std::size_t outputs,
                         float* sums) {
        // Up to 10 class taps the registers hold the 10 sums, the taps and an input vector.
        if (!decimate_classes_of(std::make_index_sequence<10>(), job, phase, streams, outputs, sums)) {
            decimate_with<Vec>(job, phase, streams, outputs, sums);
        }
    }
};

}  // namespace

double run_sinc_block_avx512(const SincBlockJob& job) { return run_block<Avx512Ops>(job); }

}  // namespace tonvik
