#include "dsp/sinc_kernel_table.hpp"

#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>
#include <new>
#include <numbers>
#include <vector>

namespace tonvik {
namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kHalfLength = SincKernelTable::kTaps / 2.0;

// Blackman-Harris window over [-64, 64), squared.
double squared_blackman_harris(double t) {
    if (t < -kHalfLength || t >= kHalfLength) return 0.0;
    const double theta = 2.0 * kPi * (t + kHalfLength) / SincKernelTable::kTaps;
    const double w = 0.35875 - 0.48829 * std::cos(theta) + 0.14128 * std::cos(2.0 * theta) -
                     0.01168 * std::cos(3.0 * theta);
    return w * w;
}

double sinc(double x) {
    if (x == 0.0) return 1.0;
    return std::sin(kPi * x) / (kPi * x);
}

}  // namespace

void SincKernelTable::AlignedFree::operator()(float* p) const { std::free(p); }

// Phase s interpolates at a position s/128 past the integer sample position:
// tap p weights input sample (index + p), whose distance to the interpolated
// point is p - 63 - s/128. Phase 128 is phase 0 shifted by one sample; it is
// only needed for the differences of phase 127. Every phase is normalised to
// unit sum, so any linear blend of adjacent phases passes DC exactly.
SincKernelTable::SincKernelTable(double cutoff) : cutoff_(cutoff) {
    const std::size_t floats = kPhases * kRowFloats;
    void* memory = std::aligned_alloc(64, floats * sizeof(float));
    if (memory == nullptr) throw std::bad_alloc();
    data_.reset(static_cast<float*>(memory));

    std::vector<double> phases((kPhases + 1) * kTaps);
    for (std::size_t s = 0; s <= kPhases; ++s) {
        double* kernel = &phases[s * kTaps];
        double sum = 0.0;
        for (std::size_t p = 0; p < kTaps; ++p) {
            const double t = static_cast<double>(p) - (kHalfLength - 1.0) -
                             static_cast<double>(s) / static_cast<double>(kPhases);
            kernel[p] = squared_blackman_harris(t) * sinc(cutoff * t);
            sum += kernel[p];
        }
        for (std::size_t p = 0; p < kTaps; ++p) kernel[p] /= sum;
    }
    for (std::size_t s = 0; s < kPhases; ++s) {
        float* out = data_.get() + s * kRowFloats;
        const double* here = &phases[s * kTaps];
        const double* next = &phases[(s + 1) * kTaps];
        for (std::size_t g = 0; g < kGroups; ++g) {
            for (std::size_t k = 0; k < kGroup; ++k) {
                const std::size_t p = g * kGroup + k;
                out[g * 2 * kGroup + k] = static_cast<float>(here[p]);
                out[g * 2 * kGroup + kGroup + k] = static_cast<float>(next[p] - here[p]);
            }
        }
    }
}

std::shared_ptr<const SincKernelTable> SincKernelTable::for_cutoff(double cutoff) {
    // Building a table takes about a millisecond; streams and converters that
    // share a cutoff share the table. Expired entries are rebuilt on demand.
    static std::mutex mutex;
    static std::map<double, std::weak_ptr<const SincKernelTable>> cache;
    std::lock_guard lock(mutex);
    auto& slot = cache[cutoff];
    if (auto table = slot.lock()) return table;
    auto table = std::make_shared<const SincKernelTable>(cutoff);
    slot = table;
    return table;
}

}  // namespace tonvik
