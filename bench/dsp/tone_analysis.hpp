// Measurements of a resampled test tone: least-squares fit of a sine of known
// frequency (with DC), its power and the residual's power.
#pragma once

#include <cmath>
#include <cstddef>
#include <numbers>
#include <vector>

namespace tonvik::bench {

struct ToneFit {
    double tone_power = 0.0;      // power of the fitted sine
    double residual_power = 0.0;  // power of everything else
    double thdn_db() const { return 10.0 * std::log10(residual_power / tone_power); }
    double gain_db(double amplitude) const { return 10.0 * std::log10(tone_power / (amplitude * amplitude / 2.0)); }
};

// Fits a*sin + b*cos + c at `freq` over samples [first, last) of channel `c`.
inline ToneFit fit_tone(const std::vector<float>& x, std::size_t channels, std::size_t c, std::size_t first,
                        std::size_t last, double freq, double rate) {
    double m[3][3] = {}, v[3] = {};
    const double w = 2.0 * std::numbers::pi * freq / rate;
    for (std::size_t k = first; k < last; ++k) {
        const double basis[3] = {std::sin(w * k), std::cos(w * k), 1.0};
        for (int i = 0; i < 3; ++i) {
            v[i] += basis[i] * x[k * channels + c];
            for (int j = 0; j < 3; ++j) m[i][j] += basis[i] * basis[j];
        }
    }
    // Gaussian elimination of the 3x3 normal equations.
    for (int i = 0; i < 3; ++i) {
        for (int r = i + 1; r < 3; ++r) {
            const double f = m[r][i] / m[i][i];
            for (int j = i; j < 3; ++j) m[r][j] -= f * m[i][j];
            v[r] -= f * v[i];
        }
    }
    double coef[3];
    for (int i = 2; i >= 0; --i) {
        double s = v[i];
        for (int j = i + 1; j < 3; ++j) s -= m[i][j] * coef[j];
        coef[i] = s / m[i][i];
    }
    ToneFit fit;
    fit.tone_power = (coef[0] * coef[0] + coef[1] * coef[1]) / 2.0;
    double residual = 0.0;
    for (std::size_t k = first; k < last; ++k) {
        const double model = coef[0] * std::sin(w * k) + coef[1] * std::cos(w * k) + coef[2];
        const double d = x[k * channels + c] - model;
        residual += d * d;
    }
    fit.residual_power = residual / static_cast<double>(last - first);
    return fit;
}

inline double rms_db(const std::vector<float>& x, std::size_t first, std::size_t last) {
    double s = 0.0;
    for (std::size_t k = first; k < last; ++k) s += static_cast<double>(x[k]) * x[k];
    return 10.0 * std::log10(s / static_cast<double>(last - first));
}

}  // namespace tonvik::bench
