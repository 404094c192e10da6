// The block loop shared by every instruction-set variant. Each variant's
// translation unit is compiled with its own target flags and includes this
// file, so everything here has internal linkage and calls no inline library
// function (an out-of-line copy compiled for one target could otherwise be
// picked by the linker for another).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "dsp/sinc_block_kernels.hpp"

namespace tonvik {
namespace {

constexpr std::size_t kLanes = 16;  // taps per table group
// The interpolating kernel: 8 groups of 16 taps at 128 phases. Loops are
// instantiated for it with a compile-time group count (G = 8); longer
// kernels take their count from the job (G = 0).
constexpr std::size_t kGroups = 8;
constexpr std::size_t kRowFloats = 2 * kGroups * kLanes;
constexpr std::size_t kPhaseCount = 128;

template <std::size_t G>
inline std::size_t group_count(const SincBlockJob& job) {
    return G ? G : job.groups;
}

// How the kernel of a group of outputs is formed: one table row shared by
// all, a row each (no fractions), or each blended between two phases.
enum class Kernel { SharedRow, Row, Blend };

template <std::size_t N>
bool all_zero(const float* fracs) {
    for (std::size_t k = 0; k < N; ++k) {
        if (fracs[k] != 0.0f) return false;
    }
    return true;
}

template <std::size_t N>
bool same_row(const float* const* rows) {
    for (std::size_t k = 1; k < N; ++k) {
        if (rows[k] != rows[0]) return false;
    }
    return true;
}

// The kernel choice of the vector variants: `Impl` (the deriving Ops)
// supplies mono_with<K, N> and stereo_with<K, N> for each kind of kernel.
template <class Impl>
struct KernelChoice {
    template <std::size_t N, std::size_t G>
    static void mono(const float* const* rows, const float* const* xs, const float* fracs, float* sums,
                     std::size_t groups) {
        if (!all_zero<N>(fracs)) {
            Impl::template mono_with<Kernel::Blend, N, G>(rows, xs, fracs, sums, groups);
        } else if (same_row<N>(rows)) {
            Impl::template mono_with<Kernel::SharedRow, N, G>(rows, xs, fracs, sums, groups);
        } else {
            Impl::template mono_with<Kernel::Row, N, G>(rows, xs, fracs, sums, groups);
        }
    }
    template <std::size_t N, std::size_t G>
    static void stereo(const float* const* rows, const float* const* ls, const float* const* rs, const float* fracs,
                       float* sums, std::size_t groups) {
        if (!all_zero<N>(fracs)) {
            Impl::template stereo_with<Kernel::Blend, N, G>(rows, ls, rs, fracs, sums, groups);
        } else if (same_row<N>(rows)) {
            Impl::template stereo_with<Kernel::SharedRow, N, G>(rows, ls, rs, fracs, sums, groups);
        } else {
            Impl::template stereo_with<Kernel::Row, N, G>(rows, ls, rs, fracs, sums, groups);
        }
    }
};

// Tap k of a table row (values of 16-tap groups alternate with differences).
inline float row_tap(const float* row, std::size_t k) { return row[(k / kLanes) * 2 * kLanes + k % kLanes]; }

inline SincTap locate_128(double position) {
    const double scaled = position * static_cast<double>(kPhaseCount);  // exact: a power of two
    auto whole = static_cast<std::int64_t>(scaled);
    if (static_cast<double>(whole) > scaled) --whole;  // floor
    return {whole >> 7, static_cast<std::size_t>(whole & 127),
            static_cast<float>(scaled - static_cast<double>(whole))};
}

// A table of the exact phases of one rational ratio: positions land on its
// phases up to the rounding of the accumulated position (~1e-12 samples),
// which is snapped away so that the unblended rows serve; a position further
// off (after a ratio change) blends between phases.
constexpr double kOnPhase = 1e-6;
inline SincTap locate_exact(double position, std::size_t phases) {
    const auto count = static_cast<std::int64_t>(phases);
    const double scaled = position * static_cast<double>(phases);
    double floor = std::floor(scaled);
    double frac = scaled - floor;
    if (frac >= 1.0 - kOnPhase) {
        floor += 1.0;
        frac = 0.0;
    } else if (frac <= kOnPhase) {
        frac = 0.0;
    }
    const auto whole = static_cast<std::int64_t>(floor);
    std::int64_t index = whole / count;
    std::int64_t phase = whole - index * count;
    if (phase < 0) phase += count, --index;
    return {index, static_cast<std::size_t>(phase), static_cast<float>(frac)};
}

template <std::size_t G>
inline SincTap locate(const SincBlockJob& job, double position) {
    if (G == kGroups || job.phases == kPhaseCount) return locate_128(position);
    return locate_exact(position, job.phases);
}

// Ops supplies, for one instruction set:
//   template <N, G> mono(rows, xs, fracs, sums, groups)
//                                   N = 1 or 4 outputs of one channel
//   template <N, G> stereo(rows, ls, rs, fracs, sums, groups)
//                                   N = 1 or 2 outputs of two channels,
//                                   sums L0 R0 L1 R1
// each sum being the row's kernel blended towards the next phase by the
// fraction, applied to 16 * groups samples (G: the group count when known
// at compile time, else 0); a sum's value does not depend on N nor on its
// place in the group. Optionally also
//   run_residue(job, base, outputs, count)  interpolating kernel only: stereo
//                                            outputs that all share `base`'s
//                                            phase and fraction

// Computes every output in time order, in groups of 4 (mono) or 2 (stereo).
template <class Ops, std::size_t G>
double run_in_order(const SincBlockJob& job) {
    const std::size_t count = job.count, channels = job.channel_count;
    const std::size_t groups = group_count<G>(job), row_floats = 2 * kLanes * groups;
    double position = job.start;
    float* out = job.out;
    std::size_t n = 0;
    if (channels == 1) {
        for (; n + 4 <= count; n += 4) {
            const float* rows[4];
            const float* xs[4];
            float fracs[4];
            for (std::size_t k = 0; k < 4; ++k) {
                position += job.step;
                const SincTap tap = locate<G>(job, position);
                rows[k] = job.rows + tap.phase * row_floats;
                xs[k] = job.channels[0] + tap.index;
                fracs[k] = tap.frac;
            }
            Ops::template mono<4, G>(rows, xs, fracs, out, groups);
            out += 4;
        }
    } else if (channels == 2) {
        for (; n + 2 <= count; n += 2) {
            const float* rows[2];
            const float* ls[2];
            const float* rs[2];
            float fracs[2];
            for (std::size_t k = 0; k < 2; ++k) {
                position += job.step;
                const SincTap tap = locate<G>(job, position);
                rows[k] = job.rows + tap.phase * row_floats;
                ls[k] = job.channels[0] + tap.index;
                rs[k] = job.channels[1] + tap.index;
                fracs[k] = tap.frac;
            }
            Ops::template stereo<2, G>(rows, ls, rs, fracs, out, groups);
            out += 4;
        }
    }
    for (; n < count; ++n) {
        position += job.step;
        const SincTap tap = locate<G>(job, position);
        const float* rows[1] = {job.rows + tap.phase * row_floats};
        const float fracs[1] = {tap.frac};
        float sums[4];
        if (channels == 2) {
            const float* ls[1] = {job.channels[0] + tap.index};
            const float* rs[1] = {job.channels[1] + tap.index};
            Ops::template stereo<1, G>(rows, ls, rs, fracs, sums, groups);
            out[0] = sums[0];
            out[1] = sums[1];
        } else {
            for (std::size_t c = 0; c < channels; ++c) {
                const float* xs[1] = {job.channels[c] + tap.index};
                Ops::template mono<1, G>(rows, xs, fracs, sums, groups);
                out[c] = sums[0];
            }
        }
        out += channels;
    }
    return position;
}

// Stereo outputs `period` apart interpolate at the same phase and fraction
// (up to rounding of the accumulated position): their blended kernel is
// computed once per residue by Ops::run_residue.
constexpr float kSameFraction = 1e-6f;
template <class Ops>
double run_by_residue(const SincBlockJob& job) {
    const std::size_t count = job.count, period = job.period;
    double position = job.start;
    for (std::size_t n = 0; n < count; ++n) {
        position += job.step;
        job.taps[n] = locate_128(position);
    }
    for (std::size_t r = 0; r < period; ++r) {
        const SincTap base = job.taps[r];
        std::size_t members = 0;
        for (std::size_t n = r; n < count; n += period) {
            const SincTap& tap = job.taps[n];
            // The accumulated positions carry rounding errors of ~1e-12
            // samples; a fraction within kSameFraction of the residue's
            // (1e-6 / 128 of a sample) takes its kernel, which moves the
            // output by far less than float resolution.
            const float diff = tap.frac - base.frac;
            if (tap.phase == base.phase && diff <= kSameFraction && diff >= -kSameFraction) {
                job.order[members++] = static_cast<std::uint32_t>(n);
                continue;
            }
            // Close to a phase boundary: its own kernel.
            const float* rows[1] = {job.rows + tap.phase * kRowFloats};
            const float* ls[1] = {job.channels[0] + tap.index};
            const float* rs[1] = {job.channels[1] + tap.index};
            const float fracs[1] = {tap.frac};
            float sums[4];
            Ops::template stereo<1, kGroups>(rows, ls, rs, fracs, sums, kGroups);
            job.out[2 * n] = sums[0];
            job.out[2 * n + 1] = sums[1];
        }
        Ops::run_residue(job, base, job.order, members);
    }
    return position;
}

// Integer decimation by D with a one-phase table: output m of the block
// reads x[b + D m + k] for taps k. Split into D phase streams
// S_q[n] = x[b + D n + q], tap k = D j + q of consecutive outputs reads
// consecutive floats of S_q from n = m + j on, so vector lanes hold
// consecutive outputs and need no horizontal sums. Ops::decimate(kernel,
// streams, stride, factor, outputs, sums) computes kDecimationPass sums per
// pass for outputs rounded up to whole passes, every lane by the same
// operations, so a value does not depend on its place in a block.
template <class Ops>
double run_decimating(const SincBlockJob& job, SincTap first) {
    const std::size_t count = job.count, factor = job.decimation;
    const std::size_t taps = job.groups * kLanes, per_stream = taps / factor;
    const std::size_t padded = (count + kDecimationPass - 1) / kDecimationPass * kDecimationPass;
    const std::size_t stride = padded + per_stream, filled = count - 1 + per_stream;
    float* sums = job.streams + factor * stride;
    for (std::size_t c = 0; c < job.channel_count; ++c) {
        const float* x = job.channels[c] + first.index;
        for (std::size_t q = 0; q < factor; ++q) {
            float* stream = job.streams + q * stride;
            for (std::size_t n = 0; n < filled; ++n) stream[n] = x[factor * n + q];
            for (std::size_t n = filled; n < stride; ++n) stream[n] = 0.0f;
        }
        Ops::decimate(job.rows, job.streams, stride, factor, padded, per_stream, sums);
        for (std::size_t m = 0; m < count; ++m) job.out[m * job.channel_count + c] = sums[m];
    }
    double position = job.start;
    for (std::size_t n = 0; n < count; ++n) position += job.step;
    return position;
}

// The taps of a decimation sum in the order they are added: two chains,
// one walking up from the first tap, the other down from the last, so that
// each partial sum stays small until the large taps near the centre arrive
// (summing from one end would add the far tail to a full-size sum and lose
// it to rounding). Calls add(chain, coefficient, stream + offset) per tap.
template <class Add>
inline void for_each_decimation_tap(const float* row, const float* streams, std::size_t stride, std::size_t factor,
                                    std::size_t per_stream, Add&& add) {
    const std::size_t taps = factor * per_stream;
    std::size_t q0 = 0, j0 = 0, q1 = factor - 1, j1 = per_stream - 1;
    for (std::size_t s = 0; s < taps / 2; ++s) {
        add(0, row_tap(row, s), streams + q0 * stride + j0);
        add(1, row_tap(row, taps - 1 - s), streams + q1 * stride + j1);
        if (++q0 == factor) q0 = 0, ++j0;
        if (q1-- == 0) q1 = factor - 1, --j1;
    }
}

// Sums of the integer-decimation loop for `outputs` outputs (a multiple of
// kDecimationPass): four registers of V::kWidth consecutive outputs at a
// time, in the two chains of for_each_decimation_tap (eight independent
// chains in all). V supplies the register type Reg and zero(),
// madd(coefficient, x, acc) and store_sum(out, a, b).
template <class V>
void decimate_with(const float* row, const float* streams, std::size_t stride, std::size_t factor,
                   std::size_t outputs, std::size_t per_stream, float* sums) {
    constexpr std::size_t kRegs = 4, kWidth = V::kWidth;
    for (std::size_t m = 0; m < outputs; m += kRegs * kWidth) {
        typename V::Reg acc[2][kRegs];
        for (auto& chain : acc) {
            for (auto& a : chain) a = V::zero();
        }
        for_each_decimation_tap(row, streams + m, stride, factor, per_stream,
                                [&](std::size_t chain, float coefficient, const float* x) {
                                    for (std::size_t r = 0; r < kRegs; ++r) {
                                        acc[chain][r] = V::madd(coefficient, x + kWidth * r, acc[chain][r]);
                                    }
                                });
        for (std::size_t r = 0; r < kRegs; ++r) V::store_sum(sums + m + kWidth * r, acc[0][r], acc[1][r]);
    }
}

// The decimation loop applies when the block's outputs lie exactly D frames
// apart on the table's one phase.
inline bool decimates_exactly(const SincBlockJob& job, SincTap& first) {
    if (job.decimation == 0 || job.count == 0 || job.phases != 1) return false;
    first = locate_exact(job.start + job.step, 1);
    const SincTap last = locate_exact(job.start + static_cast<double>(job.count) * job.step, 1);
    return first.frac == 0.0f && last.frac == 0.0f &&
           last.index - first.index == static_cast<std::int64_t>((job.count - 1) * job.decimation);
}

template <class Ops>
double run_block(const SincBlockJob& job) {
    if constexpr (requires { Ops::decimate(job.rows, job.streams, std::size_t{}, std::size_t{}, std::size_t{},
                                           std::size_t{}, job.streams); }) {
        SincTap first;
        if (decimates_exactly(job, first)) return run_decimating<Ops>(job, first);
    }
    if (job.groups != kGroups) return run_in_order<Ops, 0>(job);
    if constexpr (requires { Ops::run_residue(job, SincTap{}, job.order, std::size_t{}); }) {
        if (job.channel_count == 2 && job.period > 0 && 2 * job.period <= job.count) {
            return run_by_residue<Ops>(job);
        }
    }
    return run_in_order<Ops, kGroups>(job);
}

}  // namespace
}  // namespace tonvik
