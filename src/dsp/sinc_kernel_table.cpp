#include "dsp/sinc_kernel_table.hpp"

#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>
#include <new>
#include <numbers>
#include <tuple>
#include <vector>

namespace tonvik {
namespace {

constexpr double kPi = std::numbers::pi;
// The decimating kernel at the output rate: length, window shape and cutoff
// (as a fraction of the output Nyquist frequency).
constexpr double kDecimatingOutputTaps = 160.0;
constexpr double kDecimatingCutoff = 0.94;

// Blackman-Harris window over [-half, half), squared.
double squared_blackman_harris(double t, double half) {
    if (t < -half || t >= half) return 0.0;
    const double theta = kPi * (t + half) / half;
    const double w = 0.35875 - 0.48829 * std::cos(theta) + 0.14128 * std::cos(2.0 * theta) -
                     0.01168 * std::cos(3.0 * theta);
    return w * w;
}

// Modified Bessel function of the first kind, order 0 (power series; the
// terms fall off fast for the arguments a Kaiser window needs).
double bessel_i0(double x) {
    double sum = 1.0, term = 1.0;
    const double q = x * x / 4.0;
    for (int k = 1; k < 200 && term > 1e-17 * sum; ++k) {
        term *= q / (static_cast<double>(k) * static_cast<double>(k));
        sum += term;
    }
    return sum;
}

double kaiser(double t, double half, double beta) {
    const double x = t / half;
    if (x < -1.0 || x > 1.0) return 0.0;
    return bessel_i0(beta * std::sqrt(1.0 - x * x)) / bessel_i0(beta);
}

double sinc(double x) {
    if (x == 0.0) return 1.0;
    return std::sin(kPi * x) / (kPi * x);
}

}  // namespace

bool SincKernelSpec::operator<(const SincKernelSpec& o) const {
    return std::tie(taps, phases, cutoff, window, beta) < std::tie(o.taps, o.phases, o.cutoff, o.window, o.beta);
}

SincKernelSpec SincKernelTable::interpolating(double cutoff) { return {128, 128, cutoff, SincKernelSpec::Window::SquaredBlackmanHarris}; }

SincKernelSpec SincKernelTable::decimating(double ratio, std::size_t phases) {
    const auto taps = static_cast<std::size_t>(std::ceil(kDecimatingOutputTaps / ratio / kGroup)) * kGroup;
    return {taps, phases, kDecimatingCutoff * ratio, SincKernelSpec::Window::Kaiser};
}

SincKernelSpec SincKernelTable::first_stage(double ratio, double final_ratio, std::size_t phases,
                                            double rejection_db) {
    // Kaiser's estimates for the stopband: beta, and the length for a
    // transition from the final output Nyquist frequency (final_ratio / 2
    // of the input rate) to its mirror about the stage's output Nyquist
    // frequency (ratio / 2), where the cutoff lies.
    const double transition = ratio - final_ratio;
    const double length = (rejection_db - 7.95) / (14.36 * transition);
    const auto taps = static_cast<std::size_t>(std::ceil(length / kGroup)) * kGroup;
    return {taps, phases, ratio, SincKernelSpec::Window::Kaiser, 0.1102 * (rejection_db - 8.7)};
}

SincKernelSpec SincKernelTable::halving(double final_ratio) { return first_stage(0.5, final_ratio, 1, 110.0); }

void SincKernelTable::AlignedFree::operator()(float* p) const { std::free(p); }

// Phase s interpolates at a position s/phases past the integer sample
// position: tap p weights input sample (index + p), whose distance to the
// interpolated point is p - (taps/2 - 1) - s/phases. Phase `phases` is phase
// 0 shifted by one sample; it is only needed for the differences of the last
// phase. Every phase is normalised to unit sum, so any linear blend of
// adjacent phases passes DC exactly.
SincKernelTable::SincKernelTable(const SincKernelSpec& spec) : spec_(spec) {
    const std::size_t taps = spec.taps, phases = spec.phases;
    const double half = static_cast<double>(taps) / 2.0;
    void* memory = std::aligned_alloc(64, phases * row_floats() * sizeof(float));
    if (memory == nullptr) throw std::bad_alloc();
    data_.reset(static_cast<float*>(memory));

    std::vector<double> kernels((phases + 1) * taps);
    for (std::size_t s = 0; s <= phases; ++s) {
        double* kernel = &kernels[s * taps];
        double sum = 0.0;
        for (std::size_t p = 0; p < taps; ++p) {
            const double t = static_cast<double>(p) - (half - 1.0) -
                             static_cast<double>(s) / static_cast<double>(phases);
            const double w = spec.window == SincKernelSpec::Window::Kaiser ? kaiser(t, half, spec.beta)
                                                                           : squared_blackman_harris(t, half);
            kernel[p] = w * sinc(spec.cutoff * t);
            sum += kernel[p];
        }
        for (std::size_t p = 0; p < taps; ++p) kernel[p] /= sum;
    }
    for (std::size_t s = 0; s < phases; ++s) {
        float* out = data_.get() + s * row_floats();
        const double* here = &kernels[s * taps];
        const double* next = &kernels[(s + 1) * taps];
        for (std::size_t g = 0; g < taps / kGroup; ++g) {
            for (std::size_t k = 0; k < kGroup; ++k) {
                const std::size_t p = g * kGroup + k;
                out[g * 2 * kGroup + k] = static_cast<float>(here[p]);
                out[g * 2 * kGroup + kGroup + k] = static_cast<float>(next[p] - here[p]);
            }
        }
    }
}

std::shared_ptr<const SincKernelTable> SincKernelTable::get(const SincKernelSpec& spec) {
    // Building a table takes about a millisecond per 128 phases of 128 taps;
    // streams and converters with the same spec share it. Expired entries
    // are rebuilt on demand.
    static std::mutex mutex;
    static std::map<SincKernelSpec, std::weak_ptr<const SincKernelTable>> cache;
    std::lock_guard lock(mutex);
    auto& slot = cache[spec];
    if (auto table = slot.lock()) return table;
    auto table = std::make_shared<const SincKernelTable>(spec);
    slot = table;
    return table;
}

}  // namespace tonvik
