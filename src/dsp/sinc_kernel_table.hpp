// The interpolation kernel of the sinc resampler: a windowed sinc sampled at
// 128 sub-sample phases, stored as float rows ready for SIMD dot products.
#pragma once

#include <cstddef>
#include <memory>

namespace tonvik {

class SincKernelTable {
public:
    static constexpr std::size_t kTaps = 128;
    static constexpr std::size_t kPhases = 128;
    // Floats per lane group: one AVX-512 register, two AVX registers.
    static constexpr std::size_t kGroup = 16;
    static constexpr std::size_t kGroups = kTaps / kGroup;
    // A row holds, per group of 16 taps, the phase's kernel values followed by
    // the difference to the next phase, so that linear interpolation between
    // adjacent phases is one fused multiply-add per tap.
    static constexpr std::size_t kRowFloats = 2 * kTaps;

    // The table for a cutoff given as a fraction of the input Nyquist
    // frequency (0 < cutoff <= 1). Tables are shared between resamplers with
    // the same cutoff.
    static std::shared_ptr<const SincKernelTable> for_cutoff(double cutoff);

    // Row of phase s (0 <= s < kPhases), 64-byte aligned.
    const float* row(std::size_t phase) const { return data_.get() + phase * kRowFloats; }
    double cutoff() const { return cutoff_; }

    // Kernel value of tap p at phase s, and the difference to phase s + 1.
    float value(std::size_t phase, std::size_t tap) const {
        return row(phase)[(tap / kGroup) * 2 * kGroup + tap % kGroup];
    }
    float delta(std::size_t phase, std::size_t tap) const {
        return row(phase)[(tap / kGroup) * 2 * kGroup + kGroup + tap % kGroup];
    }

    explicit SincKernelTable(double cutoff);

private:
    struct AlignedFree {
        void operator()(float* p) const;
    };
    double cutoff_;
    std::unique_ptr<float[], AlignedFree> data_;
};

}  // namespace tonvik
