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
    // The whole sample and the phase without an integer division (which
    // would cost more than the output's dot product of a short kernel).
    const auto whole = static_cast<std::int64_t>(floor);
    auto index = static_cast<std::int64_t>(std::floor(floor / static_cast<double>(count)));
    std::int64_t phase = whole - index * count;
    if (phase < 0) phase += count, --index;
    if (phase >= count) phase -= count, ++index;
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

// S_q[n] = x[F n + q] for n < frames (F: the factor, or `runtime` when 0);
// a known factor lets the compiler vectorise the split.
template <std::size_t F>
void split_streams(const float* x, float* streams, std::size_t stride, std::size_t frames, std::size_t runtime = 0) {
    const std::size_t factor = F ? F : runtime;
    for (std::size_t q = 0; q < factor; ++q) {
        float* __restrict stream = streams + q * stride;
        for (std::size_t n = 0; n < frames; ++n) stream[n] = x[factor * n + q];
    }
}

// out[t * step] = sums[t] for t < count (step: S, or `runtime` when 0).
template <std::size_t S>
void scatter(const float* __restrict sums, float* __restrict out, std::size_t count, std::size_t runtime = 0) {
    const std::size_t step = S ? S : runtime;
    for (std::size_t t = 0; t < count; ++t) out[t * step] = sums[t];
}

// The decimation loop (see SincDecimationPlan): for each of the first P
// outputs (`first`: where they lie), fills the phase streams of each channel
// from that output's first frame and has Ops::decimate(job, phase, streams,
// outputs, sums) compute the sums of every P-th output from it (rounded up
// to whole passes; every lane by the same operations, so a value does not
// depend on its place in a block).
template <class Ops>
double run_decimating(const SincBlockJob& job, const SincTap* first) {
    const std::size_t count = job.count, factor = job.decimation, stride = job.stream_stride, cycle = job.cycle;
    const std::size_t per_stream = job.groups * kLanes / factor;
    float* sums = job.streams + factor * stride;
    for (std::size_t r = 0; r < cycle && r < count; ++r) {
        const std::size_t outputs = (count - r + cycle - 1) / cycle;
        const std::size_t padded = (outputs + kDecimationPass - 1) / kDecimationPass * kDecimationPass;
        const std::size_t filled = outputs - 1 + per_stream;
        for (std::size_t c = 0; c < job.channel_count; ++c) {
            const float* x = job.channels[c] + first[r].index;
            if (factor == 3) {
                split_streams<3>(x, job.streams, stride, filled);
            } else if (factor == 2) {
                split_streams<2>(x, job.streams, stride, filled);
            } else {
                split_streams<0>(x, job.streams, stride, filled, factor);
            }
            for (std::size_t q = 0; q < factor; ++q) {
                float* stream = job.streams + q * stride;
                for (std::size_t n = filled; n < stride; ++n) stream[n] = 0.0f;
            }
            Ops::decimate(job, first[r].phase, job.streams, padded, sums);
            float* out = job.out + r * job.channel_count + c;
            const std::size_t step = cycle * job.channel_count;
            if (step == 1) {
                scatter<1>(sums, out, outputs);
            } else if (step == 2) {
                scatter<2>(sums, out, outputs);
            } else if (step == 4) {
                scatter<4>(sums, out, outputs);
            } else {
                scatter<0>(sums, out, outputs, step);
            }
        }
    }
    // Every output lies on a table phase: the caller snaps the clock to the
    // phase grid, so the product serves as well as the running sum (whose
    // chain of dependent additions would cost as much as a tenth of the block).
    return job.start + static_cast<double>(count) * job.step;
}

// Sums of the decimation loop for one table phase: V::kRegs registers of
// V::kWidth consecutive outputs at a time, each in two chains (V supplies
// the register type Reg and zero(), madd(coefficient, x, acc) and
// store_sum(out, a, b)).
template <class V>
void decimate_with(const SincBlockJob& job, std::size_t phase, const float* streams, std::size_t outputs,
                   float* sums) {
    constexpr std::size_t kRegs = V::kRegs, kWidth = V::kWidth;
    const std::size_t terms = job.terms;
    const float* coefs = job.decimation_coefs + phase * terms;
    const std::uint32_t* offsets = job.decimation_offsets + phase * terms;
    for (std::size_t m = 0; m < outputs; m += kRegs * kWidth) {
        typename V::Reg up[kRegs], down[kRegs];
        for (std::size_t r = 0; r < kRegs; ++r) up[r] = down[r] = V::zero();
        for (std::size_t i = 0; i < terms; i += 2) {
            const float* x0 = streams + m + offsets[i];
            const float* x1 = streams + m + offsets[i + 1];
            for (std::size_t r = 0; r < kRegs; ++r) up[r] = V::madd(coefs[i], x0 + kWidth * r, up[r]);
            for (std::size_t r = 0; r < kRegs; ++r) down[r] = V::madd(coefs[i + 1], x1 + kWidth * r, down[r]);
        }
        for (std::size_t r = 0; r < kRegs; ++r) V::store_sum(sums + m + kWidth * r, up[r], down[r]);
    }
}

// The decimation loop applies when the block's outputs lie on the table's
// phases, every P-th one exactly M frames after the one before; `first`
// receives the first P outputs' taps.
inline bool decimates_exactly(const SincBlockJob& job, SincTap* first) {
    if (job.decimation == 0 || job.count == 0 || job.phases != job.cycle) return false;
    for (std::size_t r = 0; r < job.cycle && r < job.count; ++r) {
        first[r] = locate_exact(job.start + static_cast<double>(r + 1) * job.step, job.phases);
        if (first[r].frac != 0.0f) return false;
    }
    const std::size_t n = job.count - 1, r = n % job.cycle;
    const SincTap last = locate_exact(job.start + static_cast<double>(job.count) * job.step, job.phases);
    return last.frac == 0.0f && last.phase == first[r].phase &&
           last.index - first[r].index == static_cast<std::int64_t>(n / job.cycle * job.decimation);
}

// Outputs in vector lanes on a table of many exact phases (see
// SincPhaseLanePlan): Ops::phase_lanes<R>(row, row_floats, xs, width, sums)
// computes the 16 lanes of R consecutive groups, the first one's
// coefficients at `row` in the table's first row, the inputs of group r
// from xs[r] on.
template <class Ops>
double run_phase_lanes(const SincBlockJob& job, SincTap first) {
    const std::size_t count = job.count, phases = job.phases, width = job.lane_width;
    const auto factor = static_cast<std::int64_t>(job.lane_factor);
    const std::size_t u0 = job.lane_position[first.phase];
    std::int64_t period = first.index - static_cast<std::int64_t>(job.lane_offset[u0]);
    std::int64_t bases[kLaneBatchMax], firsts[kLaneBatchMax];
    std::size_t filled = 0, group = 0;
    auto flush = [&] {
        for (std::size_t c = 0; c < job.channel_count; ++c) {
            const float* xs[kLaneBatchMax];
            float sums[kLaneBatchMax * kLanes];
            for (std::size_t r = 0; r < filled; ++r) xs[r] = job.channels[c] + bases[r];
            const float* row = job.lane_table + group * 2 * kLanes;
            static_assert(kLaneBatchMax == 4);
            switch (filled) {
                case 4: Ops::template phase_lanes<4>(row, job.lane_row, xs, width, sums); break;
                case 3: Ops::template phase_lanes<3>(row, job.lane_row, xs, width, sums); break;
                case 2: Ops::template phase_lanes<2>(row, job.lane_row, xs, width, sums); break;
                default: Ops::template phase_lanes<1>(row, job.lane_row, xs, width, sums); break;
            }
            for (std::size_t r = 0; r < filled; ++r) {
                const float* lanes = sums + r * kLanes;
                const std::int64_t n = firsts[r];
                if (n >= 0 && n + static_cast<std::int64_t>(kLanes) <= static_cast<std::int64_t>(count)) {
                    float* out = job.out + static_cast<std::size_t>(n) * job.channel_count + c;
                    if (job.channel_count == 1) {
                        for (std::size_t l = 0; l < kLanes; ++l) out[l] = lanes[l];
                    } else {
                        for (std::size_t l = 0; l < kLanes; ++l) out[l * job.channel_count] = lanes[l];
                    }
                    continue;
                }
                // A group the block's first or last output falls in.
                for (std::size_t l = 0; l < kLanes; ++l) {
                    const std::int64_t at = n + static_cast<std::int64_t>(l);
                    if (at >= 0 && at < static_cast<std::int64_t>(count)) {
                        job.out[static_cast<std::size_t>(at) * job.channel_count + c] = lanes[l];
                    }
                }
            }
        }
        filled = 0;
    };
    std::size_t u = u0 / kLanes * kLanes;
    for (std::int64_t n = static_cast<std::int64_t>(u) - static_cast<std::int64_t>(u0);
         n < static_cast<std::int64_t>(count); n += kLanes) {
        if (filled == 0) group = u / kLanes;
        bases[filled] = period + job.lane_offset[u];
        firsts[filled++] = n;
        if (filled == kLaneBatchMax) flush();
        u += kLanes;
        if (u == phases) u = 0, period += factor;
    }
    if (filled) flush();
    return job.start + static_cast<double>(count) * job.step;
}

// The phase-lane loop applies when the block's outputs lie on the table's
// phases where the plan expects them.
inline bool lanes_exactly(const SincBlockJob& job, SincTap& first) {
    if (job.lane_groups == 0 || job.count == 0) return false;
    first = locate_exact(job.start + job.step, job.phases);
    if (first.frac != 0.0f) return false;
    const SincTap last = locate_exact(job.start + static_cast<double>(job.count) * job.step, job.phases);
    const std::size_t u0 = job.lane_position[first.phase], u = u0 + job.count - 1;
    const std::size_t wraps = u / job.phases, at = u % job.phases;
    const std::int64_t expected = first.index - static_cast<std::int64_t>(job.lane_offset[u0]) +
                                  static_cast<std::int64_t>(wraps * job.lane_factor + job.lane_offset[at]);
    return last.frac == 0.0f && last.index == expected && job.lane_position[last.phase] == at;
}

template <class Ops>
double run_block(const SincBlockJob& job) {
    if constexpr (requires { Ops::template phase_lanes<1>(job.out, std::size_t{}, nullptr, std::size_t{}, job.out); }) {
        SincTap first;
        if (lanes_exactly(job, first)) return run_phase_lanes<Ops>(job, first);
    }
    if constexpr (requires { Ops::decimate(job, std::size_t{}, job.streams, std::size_t{}, job.streams); }) {
        SincTap first[kMaxDecimationCycle];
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
