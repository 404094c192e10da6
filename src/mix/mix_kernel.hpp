// The mixer's sample loops: multiply-add of two lanes with their gains,
// clamped to [-1, 1]. Plain loops over restrict pointers so the compiler
// vectorises them (this file is built with -O3).
#pragma once

#include <cstddef>

namespace tonvik {

// out[i] = clamp(mic_gain * mic[i] + system_gain * system[i], -1, 1).
// Returns whether clamping changed any value.
bool mix_clamp(float* out, const float* mic, const float* system, std::size_t n, float mic_gain,
               float system_gain);

// out[i] = clamp(gain * in[i] + other_gain * 0, -1, 1): one lane with the
// other lane's part silent. Returns whether clamping changed any value.
bool mix_clamp_single(float* out, const float* in, std::size_t n, float gain, float other_gain);

}  // namespace tonvik
