#include "mix/mix_kernel.hpp"

namespace tonvik {
namespace {

// Written with comparisons rather than std::clamp so that the loop body has
// no branches; a NaN passes through and counts as changed.
inline float clamp_unit(float v) {
    const float lo = v < -1.0f ? -1.0f : v;
    return lo > 1.0f ? 1.0f : lo;
}

}  // namespace

bool mix_clamp(float* __restrict out, const float* __restrict mic, const float* __restrict system, std::size_t n,
               float mic_gain, float system_gain) {
    int changed = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const float w = mic_gain * mic[i] + system_gain * system[i];
        const float c = clamp_unit(w);
        changed |= (c != w);
        out[i] = c;
    }
    return changed != 0;
}

bool mix_clamp_single(float* __restrict out, const float* __restrict in, std::size_t n, float gain,
                      float other_gain) {
    const float silent = other_gain * 0.0f;
    int changed = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const float w = gain * in[i] + silent;
        const float c = clamp_unit(w);
        changed |= (c != w);
        out[i] = c;
    }
    return changed != 0;
}

}  // namespace tonvik
