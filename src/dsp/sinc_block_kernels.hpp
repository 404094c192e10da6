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
    // Decimation in vector lanes (see SincDecimationPlan): outputs `cycle`
    // apart share a table phase and lie `decimation` input frames apart
    // (48 -> 16 kHz: 1 and 3; 24 -> 16 kHz: 2 and 3); decimation is 0 when
    // the ratio has no such plan. Per phase, `terms` coefficients and their
    // stream offsets; the scratch of its loop.
    std::size_t decimation = 0;
    std::size_t cycle = 0;
    std::size_t terms = 0;
    std::size_t stream_stride = 0;
    const float* decimation_coefs = nullptr;
    const std::uint32_t* decimation_offsets = nullptr;
    // The same taps by residue class (the AVX-512 loop): per phase,
    // class_counts[phase] classes of `class_taps` coefficients each.
    std::size_t class_taps = 0;
    std::size_t max_classes = 0;
    const std::uint32_t* class_counts = nullptr;
    const std::uint32_t* class_offsets = nullptr;
    const float* class_coefs = nullptr;
    std::size_t main_terms = 0;
    const float* main_coefs = nullptr;
    const std::uint32_t* main_offsets = nullptr;
    float* streams = nullptr;
    // Outputs in vector lanes for a table of many exact phases (see
    // SincPhaseLanePlan); lane_groups is 0 when the ratio has no such plan.
    std::size_t lane_groups = 0;
    std::size_t lane_width = 0;
    std::size_t lane_row = 0;
    std::size_t lane_factor = 0;
    const float* lane_table = nullptr;
    const std::uint32_t* lane_position = nullptr;
    const std::uint32_t* lane_offset = nullptr;
};

// Floats per AVX-512 register: the residue classes of the decimation plan.
inline constexpr std::size_t kLaneWidth = 16;
// Groups of 16 outputs the phase-lane loop computes at once.
inline constexpr std::size_t kLaneBatchMax = 4;
// Outputs computed per pass of the decimation loops.
inline constexpr std::size_t kDecimationPass = 160;
// The most table phases (outputs per cycle) a decimation plan serves: each
// phase splits the block into its own streams, worth it only while a phase
// has many outputs per block.
inline constexpr std::size_t kMaxDecimationCycle = 4;

// The decimation loop of the SIMD variants. For a ratio of P outputs per M
// input frames whose table holds exactly its P phases, outputs r, r + P,
// r + 2P, ... of a block share one phase and read x[b + M t + k] for taps k
// (b: output r's first frame). Split into M phase streams
// S_q[n] = x[b + M n + q] (each `stride` floats), tap k = M j + q of
// consecutive such outputs reads consecutive floats of S_q from n = t + j on,
// so vector lanes hold consecutive outputs and need no horizontal sums. The
// taps are summed in two chains, one walking up from the first tap, the
// other down from the last, so that each partial sum stays small until the
// large taps near the centre arrive (summing from one end would add the far
// tail to a full-size sum and lose it to rounding): per phase, `coefs` and
// `offsets` (q * stride + j) list the taps in that order, the chains
// alternating. Taps that are exactly zero (every other tap of a half-band
// kernel) are left out; each phase lists the same even number of terms,
// padded with zero coefficients.
//
//
// The AVX-512 loop groups the taps of a stream by their offset's residue
// modulo 16 instead: the taps j0, j0 + 16, ... (a residue class, up to
// `class_taps` of them, zero-padded) of 16 consecutive outputs read input
// vectors 16 floats apart, so each vector loaded serves up to class_taps
// accumulators of adjacent output groups. The classes leave out the largest
// taps (the main lobe), which follow them as two chains (`main_coefs` and
// `main_offsets`, ordered like coefs and offsets): the classes' sums stay
// small until the main lobe arrives, as in the chain order; classes with
// only zero taps are left out, the classes with the largest taps come last.
struct SincDecimationPlan {
    std::size_t factor = 0;
    std::size_t cycle = 0;
    std::size_t terms = 0;
    std::size_t stride = 0;
    std::vector<float> coefs;
    std::vector<std::uint32_t> offsets;
    std::size_t class_taps = 0;
    std::size_t max_classes = 0;
    std::vector<std::uint32_t> class_counts;
    // Per phase, max_classes entries: q * stride + j0 and the class's taps.
    std::vector<std::uint32_t> class_offsets;
    std::vector<float> class_coefs;
    // Per phase, main_terms taps of the main lobe as two chains (like
    // coefs and offsets), summed after the classes.
    std::size_t main_terms = 0;
    std::vector<float> main_coefs;
    std::vector<std::uint32_t> main_offsets;
    // Phase streams, then the sums of one channel.
    std::vector<float> scratch;

    // `kernels` holds the taps of each of the `cycle` phases, one after the
    // other (taps a multiple of factor); blocks produce at most
    // `max_outputs` outputs.
    static SincDecimationPlan build(std::span<const float> kernels, std::size_t cycle, std::size_t factor,
                                    std::size_t max_outputs);
};

// Outputs in vector lanes for a fixed ratio of P outputs per M input frames
// (P a multiple of 16, gcd(P, M) = 1) on a table of its P exact phases,
// such as 44.1 -> 24 kHz (80 and 147). Output u of a period (counted from
// the one on phase 0) lies offset(u) = floor(u M / P) frames after that one,
// on phase u M mod P. The 16 outputs of group g (u = 16 g + l) read the
// input from the group's first frame b on: lane l weights x[b + o] with its
// kernel moved by offset(u) - offset(16 g), so one broadcast input sample
// serves all lanes, each with its own coefficient (zero outside the lane's
// kernel). Each lane sums in two chains, one up from o = 0, one down from
// o = width - 1, meeting at width / 2. The loop computes up to
// kLaneBatchMax consecutive groups at once: row i of the table holds, for
// each group in turn (the first kLaneBatchMax - 1 again after the last, so
// that consecutive groups always lie side by side), the coefficient vectors
// of o = i and o = width - 1 - i. Every output of a block is computed in its group,
// lanes outside the block discarded, so a value does not depend on the
// block it falls in.
struct SincPhaseLanePlan {
    std::size_t groups = 0;
    std::size_t width = 0;
    std::size_t factor = 0;
    // Reads reach this many frames past the last output's kernel.
    std::size_t overreach = 0;
    // The coefficients, 64-byte aligned at table(), width / 2 rows of
    // row_floats.
    std::size_t row_floats = 0;
    std::vector<float> storage;
    std::size_t table_start = 0;
    // position[phase] = u; offset[u] for u in 0 ..= P.
    std::vector<std::uint32_t> position;
    std::vector<std::uint32_t> offset;

    // `kernels` holds the taps of each of the `phases` phases, one after the
    // other; `factor` is M. Leaves groups at 0 when P is no multiple of 16
    // or the table would take more than 1 MB.
    static SincPhaseLanePlan build(std::span<const float> kernels, std::size_t phases, std::size_t factor);
    const float* table() const { return storage.data() + table_start; }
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
