// Test signals and error measures shared by the dsp tests.
#pragma once

#include <cmath>
#include <cstddef>
#include <numbers>
#include <vector>

namespace tonvik::test {

inline std::vector<float> sine(std::size_t frames, double freq, double rate, double amplitude = 0.5,
                               std::size_t channels = 1) {
    std::vector<float> out(frames * channels);
    for (std::size_t i = 0; i < frames; ++i) {
        const auto v = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * freq * i / rate));
        for (std::size_t c = 0; c < channels; ++c) out[i * channels + c] = v;
    }
    return out;
}

// Residual of `got[first..last)` (channel `c` of `channels`) against the
// sine A*sin(2*pi*freq*(k/rate - delay_s)), in dB relative to the sine's power.
inline double residual_db(const std::vector<float>& got, std::size_t channels, std::size_t c, std::size_t first,
                          std::size_t last, double freq, double rate, double delay_s, double amplitude) {
    double err = 0.0, ref = 0.0;
    for (std::size_t k = first; k < last; ++k) {
        const double want = amplitude * std::sin(2.0 * std::numbers::pi * freq * (k / rate - delay_s));
        const double d = got[k * channels + c] - want;
        err += d * d;
        ref += want * want;
    }
    return 10.0 * std::log10(err / ref);
}

// Deterministic noise in [-0.5, 0.5).
inline std::vector<float> noise(std::size_t n, unsigned seed = 1) {
    std::vector<float> out(n);
    unsigned state = seed * 2654435761u + 1u;
    for (auto& v : out) {
        state = state * 1664525u + 1013904223u;
        v = static_cast<float>(state >> 8) / 16777216.0f - 0.5f;
    }
    return out;
}

}  // namespace tonvik::test
