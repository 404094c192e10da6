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

// Level of the tone at `freq` in `got[first..last)` (channel `c`), fitted by
// least squares whatever its phase, in dB relative to `amplitude`.
inline double tone_gain_db(const std::vector<float>& got, std::size_t channels, std::size_t c, std::size_t first,
                           std::size_t last, double freq, double rate, double amplitude) {
    double ss = 0.0, cc = 0.0, sc = 0.0, ys = 0.0, yc = 0.0;
    for (std::size_t k = first; k < last; ++k) {
        const double w = 2.0 * std::numbers::pi * freq * static_cast<double>(k) / rate;
        const double s = std::sin(w), co = std::cos(w), y = got[k * channels + c];
        ss += s * s, cc += co * co, sc += s * co, ys += y * s, yc += y * co;
    }
    const double det = ss * cc - sc * sc;
    const double a = (ys * cc - yc * sc) / det, b = (yc * ss - ys * sc) / det;
    return 10.0 * std::log10((a * a + b * b) / (amplitude * amplitude));
}

// Level of `got[first..last)` (channel `c`) in dB relative to a sine of `amplitude`.
inline double rms_db(const std::vector<float>& got, std::size_t channels, std::size_t c, std::size_t first,
                     std::size_t last, double amplitude) {
    double sum = 0.0;
    for (std::size_t k = first; k < last; ++k) sum += static_cast<double>(got[k * channels + c]) * got[k * channels + c];
    return 10.0 * std::log10(sum / static_cast<double>(last - first) / (amplitude * amplitude / 2.0));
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
