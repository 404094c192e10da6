/*
 * Rearranges the taps of a polyphase sinc kernel into coefficient and offset tables for vector
 * loops, and picks the block loop to run. The decimation plan first sorts the taps of every phase
 * into chains and classes, because its table sizes are maxima over all phases, and then writes the
 * flat arrays. The phase-lane plan works out where the outputs of one period fall, sizes its table
 * from that and fills it last. Neither computes a filter: both copy the given taps and pad with
 * zeros.
 */
#include "dsp/sinc_block_kernels.hpp"

#include <algorithm>
#include <cmath>

#include "core/simd.hpp"

namespace tonvik {

namespace {

// The taps of `ks` (ascending) as two alternating chains, one walking up
// from the first, the other down from the last; an odd count ends with a
// zero term (-1).
std::vector<std::ptrdiff_t> two_chains(const std::vector<std::size_t>& ks) {
    std::vector<std::ptrdiff_t> order;
    // The two indices meet in the middle: {2, 5, 9} gives 2, 9, 5, -1, because in the second round
    // j has come down to i and the middle tap must not be listed twice.
    for (std::size_t i = 0, j = ks.size(); i < j; ++i) {
        order.push_back(static_cast<std::ptrdiff_t>(ks[i]));
        order.push_back(--j > i ? static_cast<std::ptrdiff_t>(ks[j]) : -1);
    }
    return order;
}

// Main-lobe taps the residue classes leave to the two chains.
constexpr std::size_t kMainLobeTaps = 16;

}  // namespace

SincDecimationPlan SincDecimationPlan::build(std::span<const float> kernels, std::size_t cycle, std::size_t factor,
                                             std::size_t max_outputs) {
    SincDecimationPlan plan;
    const std::size_t taps = kernels.size() / cycle, per_stream = taps / factor;
    // Rounded up to whole passes of 160 outputs, so a maximum of 200 reserves room for 320.
    const std::size_t padded = (max_outputs + kDecimationPass - 1) / kDecimationPass * kDecimationPass;
    plan.factor = factor;
    plan.cycle = cycle;
    plan.class_taps = (per_stream + kLaneWidth - 1) / kLaneWidth;
    // Room for the zero-padded classes' reads past the last tap; whole
    // vectors keep every stream 64-byte aligned.
    plan.stride = padded + plan.class_taps * kLaneWidth;
    // Tap k lies in stream k % factor at index k / factor: with factor 3, tap 7 is at stride + 2.
    // Padding terms point at 0, which is inside the streams, and carry a zero coefficient.
    auto offset = [&](std::ptrdiff_t k) {
        return k < 0 ? 0u : static_cast<std::uint32_t>(k % factor * plan.stride + k / factor);
    };
    std::vector<std::vector<std::ptrdiff_t>> all(cycle), lobe(cycle);
    std::vector<std::vector<std::uint32_t>> classes(cycle);
    std::vector<std::vector<float>> rest(cycle);
    for (std::size_t s = 0; s < cycle; ++s) {
        const float* kernel = kernels.data() + s * taps;
        std::vector<std::size_t> nonzero;
        for (std::size_t k = 0; k < taps; ++k) {
            if (kernel[k] != 0.0f) nonzero.push_back(k);
        }
        all[s] = two_chains(nonzero);
        plan.terms = std::max(plan.terms, all[s].size());

        // The largest taps, in the chains' order; the classes sum the rest.
        std::vector<std::size_t> largest = nonzero;
        // At most a quarter of the nonzero taps: 40 of them give 10, and the limit of 16 is
        // reached at 64.
        const std::size_t main_count = std::min(kMainLobeTaps, nonzero.size() / 4);
        std::partial_sort(largest.begin(), largest.begin() + static_cast<std::ptrdiff_t>(main_count), largest.end(),
                          [&](std::size_t a, std::size_t b) { return std::fabs(kernel[a]) > std::fabs(kernel[b]); });
        largest.resize(main_count);
        // The partial sort left them by magnitude, but two_chains needs ascending positions.
        std::sort(largest.begin(), largest.end());
        lobe[s] = two_chains(largest);
        plan.main_terms = std::max(plan.main_terms, lobe[s].size());
        rest[s].assign(kernel, kernel + taps);
        // Cleared so that the classes do not add a tap the main-lobe chains already carry.
        for (std::size_t k : largest) rest[s][k] = 0.0f;

        for (std::size_t q = 0; q < factor; ++q) {
            for (std::size_t j0 = 0; j0 < kLaneWidth; ++j0) {
                bool any = false;
                for (std::size_t j = j0; j < per_stream; j += kLaneWidth) any = any || rest[s][factor * j + q] != 0.0f;
                // Stream and residue packed into one number, taken apart again with / and % by
                // kLaneWidth.
                if (any) classes[s].push_back(static_cast<std::uint32_t>(q * kLaneWidth + j0));
            }
        }
        // Classes with the largest taps last: the sums stay small until the
        // largest taps arrive.
        auto peak = [&](std::uint32_t c) {
            float most = 0.0f;
            for (std::size_t j = c % kLaneWidth; j < per_stream; j += kLaneWidth) {
                most = std::max(most, std::fabs(rest[s][factor * j + c / kLaneWidth]));
            }
            return most;
        };
        // Stable, so classes with equal peaks keep their order by stream and residue, and the
        // order of summation is reproducible.
        std::stable_sort(classes[s].begin(), classes[s].end(),
                         [&](std::uint32_t a, std::uint32_t b) { return peak(a) < peak(b); });
        plan.max_classes = std::max(plan.max_classes, classes[s].size());
    }
    // Writes exactly `count` entries per phase, filling short ones with zero terms, so that phase
    // s starts at s * count in the flat arrays.
    auto append = [&](const std::vector<std::ptrdiff_t>& order, std::size_t count, const float* kernel,
                      std::vector<float>& coefs, std::vector<std::uint32_t>& offsets) {
        for (std::size_t i = 0; i < count; ++i) {
            const std::ptrdiff_t k = i < order.size() ? order[i] : -1;
            coefs.push_back(k < 0 ? 0.0f : kernel[k]);
            offsets.push_back(offset(k));
        }
    };
    // These sizes need the final max_classes, hence the second loop over the phases. Slots a phase
    // does not use stay zero.
    plan.class_counts.assign(cycle, 0);
    plan.class_offsets.assign(cycle * plan.max_classes, 0);
    plan.class_coefs.assign(cycle * plan.max_classes * plan.class_taps, 0.0f);
    for (std::size_t s = 0; s < cycle; ++s) {
        const float* kernel = kernels.data() + s * taps;
        append(all[s], plan.terms, kernel, plan.coefs, plan.offsets);
        append(lobe[s], plan.main_terms, kernel, plan.main_coefs, plan.main_offsets);
        plan.class_counts[s] = static_cast<std::uint32_t>(classes[s].size());
        for (std::size_t i = 0; i < classes[s].size(); ++i) {
            const std::size_t q = classes[s][i] / kLaneWidth, j0 = classes[s][i] % kLaneWidth;
            const std::size_t slot = s * plan.max_classes + i;
            plan.class_offsets[slot] = static_cast<std::uint32_t>(q * plan.stride + j0);
            // With 40 taps per stream a class has room for 3 coefficients; residue 10 fills two (j
            // = 10 and 26) and the third stays zero.
            for (std::size_t a = 0; j0 + kLaneWidth * a < per_stream; ++a) {
                plan.class_coefs[slot * plan.class_taps + a] = rest[s][factor * (j0 + kLaneWidth * a) + q];
            }
        }
    }
    // The streams start 64-byte aligned (a spare vector in front).
    plan.scratch.assign(factor * plan.stride + padded + kLaneWidth, 0.0f);
    return plan;
}

SincPhaseLanePlan SincPhaseLanePlan::build(std::span<const float> kernels, std::size_t phases, std::size_t factor) {
    SincPhaseLanePlan plan;
    // Zero passes the remainder test, so it is checked separately, before the division by phases
    // below.
    if (phases % kLaneWidth != 0 || phases == 0) return plan;
    const std::size_t taps = kernels.size() / phases;
    plan.groups = phases / kLaneWidth;
    plan.factor = factor;
    plan.position.assign(phases, 0);
    plan.offset.assign(phases + 1, 0);
    for (std::size_t u = 0; u <= phases; ++u) {
        // For 80 phases and factor 147, output 1 lies 1 frame on at phase 67, so position[67] = 1.
        // Without a common divisor every phase is hit once; the extra entry offset[phases] equals
        // factor, the length of a period.
        plan.offset[u] = static_cast<std::uint32_t>(u * factor / phases);
        if (u < phases) plan.position[u * factor % phases] = static_cast<std::uint32_t>(u);
    }
    std::size_t spread = 0;
    for (std::size_t g = 0; g < plan.groups; ++g) {
        // The offsets never decrease, so last minus first is the furthest any lane's kernel is
        // moved within its group.
        spread = std::max<std::size_t>(spread, plan.offset[kLaneWidth * g + kLaneWidth - 1] - plan.offset[kLaneWidth * g]);
    }
    // Rounded up to even so that both chains have the same length: 128 taps and a spread of 27
    // give 156.
    plan.width = (taps + spread + 1) / 2 * 2;
    plan.overreach = spread + 2;
    // With 5 groups there are 8 slots, and slots 5 to 7 repeat groups 0 to 2, so a batch starting
    // at group 4 reads on without wrapping.
    const std::size_t slots = plan.groups + kLaneBatchMax - 1;
    plan.row_floats = slots * 2 * kLaneWidth;
    // The table grows with phases times kernel length (44.1 -> 16 kHz in
    // one stage: 0.4 MB); past 1 MB the blocks take the ordinary loop.
    if (plan.width / 2 * plan.row_floats > (std::size_t{1} << 18)) return SincPhaseLanePlan{};
    // The spare 16 floats leave room to move the start to the next 64-byte boundary, at most 15
    // floats on.
    plan.storage.assign(plan.width / 2 * plan.row_floats + kLaneWidth, 0.0f);
    const auto address = reinterpret_cast<std::uintptr_t>(plan.storage.data());
    // An address 16 bytes past a boundary gives 48 bytes, or 12 floats. The index fits this buffer
    // only, so storage must not be reallocated afterwards.
    plan.table_start = (64 - address % 64) % 64 / sizeof(float);
    float* table = plan.storage.data() + plan.table_start;
    for (std::size_t slot = 0; slot < slots; ++slot) {
        const std::size_t g = slot % plan.groups;
        for (std::size_t l = 0; l < kLaneWidth; ++l) {
            const std::size_t u = kLaneWidth * g + l;
            const std::size_t shift = plan.offset[u] - plan.offset[kLaneWidth * g];
            const float* kernel = kernels.data() + (u * factor % phases) * taps;
            for (std::size_t p = 0; p < taps; ++p) {
                // Row i holds o = i, then o = width - 1 - i.
                const std::size_t o = shift + p;
                // With width 156, o = 10 goes to the first vector of row 10 and o = 150 to the
                // second vector of row 5. As o is at most taps + spread - 1, it stays below width
                // and the row cannot underflow.
                const bool up = o < plan.width / 2;
                const std::size_t row = up ? o : plan.width - 1 - o;
                table[row * plan.row_floats + (2 * slot + (up ? 0 : 1)) * kLaneWidth + l] = kernel[p];
            }
        }
    }
    return plan;
}

// The local static is initialised on the first call, which the language makes thread-safe; later
// calls return the same pointer, so the choice cannot change while blocks are being processed.
SincBlockFn best_sinc_block_fn() {
    static const SincBlockFn chosen =
        simd_pick<SincBlockFn>(&run_sinc_block_portable, TONVIK_SIMD_VARIANT(run_sinc_block_avx2),
                               TONVIK_SIMD_VARIANT(run_sinc_block_avx512));
    return chosen;
}

}  // namespace tonvik
