// Portable loop: sixteen independent accumulators per sum keep it
// vectorisable by the compiler without reassociating float sums.
#include "dsp/sinc_block_body.hpp"

namespace tonvik {
namespace {

// A nonzero G fixes the group count at compile time and runtime_groups is ignored; G = 0 uses the
// runtime value. Each group reads 32 floats of the row but 16 input samples.
template <std::size_t G>
float dot(const float* __restrict row, const float* __restrict x, float frac, std::size_t runtime_groups) {
    const std::size_t groups = G ? G : runtime_groups;
    float acc[kLanes] = {};
    for (std::size_t g = 0; g < groups; ++g) {
        const float* value = row + g * 2 * kLanes;
        const float* delta = value + kLanes;
        const float* in = x + g * kLanes;
        for (std::size_t k = 0; k < kLanes; ++k) acc[k] += (value[k] + frac * delta[k]) * in[k];
    }
    float s[4];
    // Folds 16 sums to 4 and then to 1, with s[0] taking lanes 0, 8, 4 and 12. Float addition is
    // not associative, so another order would change the low bits of the output.
    for (std::size_t k = 0; k < 4; ++k) s[k] = (acc[k] + acc[k + 8]) + (acc[k + 4] + acc[k + 12]);
    return (s[0] + s[2]) + (s[1] + s[3]);
}

// The operations run_block is instantiated with. Each output gets its own dot product, so its
// value does not depend on N; stereo writes left and right sums alternately.
struct PortableOps {
    template <std::size_t N, std::size_t G>
    static void mono(const float* const* rows, const float* const* xs, const float* fracs, float* sums,
                     std::size_t groups) {
        for (std::size_t k = 0; k < N; ++k) sums[k] = dot<G>(rows[k], xs[k], fracs[k], groups);
    }
    template <std::size_t N, std::size_t G>
    static void stereo(const float* const* rows, const float* const* ls, const float* const* rs, const float* fracs,
                       float* sums, std::size_t groups) {
        for (std::size_t k = 0; k < N; ++k) {
            sums[2 * k] = dot<G>(rows[k], ls[k], fracs[k], groups);
            sums[2 * k + 1] = dot<G>(rows[k], rs[k], fracs[k], groups);
        }
    }
};

}  // namespace

double run_sinc_block_portable(const SincBlockJob& job) { return run_block<PortableOps>(job); }

}  // namespace tonvik
