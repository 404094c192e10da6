// The interpolation kernel of the sinc resampler: a windowed sinc sampled at
// a number of sub-sample phases, stored as float rows ready for SIMD dot
// products.
//
// Two designs share the layout. The interpolating kernel (128 taps, squared
// Blackman-Harris window, cutoff 0.95 of the lower Nyquist frequency, 128
// phases) serves upsampling and ratios near one. The decimating kernel is
// scaled to the output band: its length grows with the decimation factor so
// that, at the output rate, it stays 160 taps of a Kaiser window (beta 14.5)
// with its cutoff at 0.94 of the output Nyquist frequency. That passes 0.9
// of the output Nyquist frequency within 0.03 dB and rejects everything from
// the output Nyquist frequency on by about 138 dB (as designed; float32
// arithmetic leaves a floor near -145 dB), where the interpolating kernel's
// transition band would fold 8 to 9.5 kHz back into a 16 kHz output.
#pragma once

#include <cstddef>
#include <memory>

namespace tonvik {

struct SincKernelSpec {
    enum class Window { SquaredBlackmanHarris, Kaiser };
    // Multiple of 16.
    std::size_t taps = 128;
    // Sub-sample phases per input sample. 128 rows are blended linearly in
    // between; a table built for one fixed rational ratio holds exactly the
    // phases that ratio visits (e.g. 160 for 44.1 -> 16 kHz, 1 for 48 -> 16).
    std::size_t phases = 128;
    // Cutoff as a fraction of the input Nyquist frequency (0 < cutoff <= 1).
    double cutoff = 0.95;
    Window window = Window::SquaredBlackmanHarris;
    // Shape of the Kaiser window.
    double beta = 14.5;

    bool operator<(const SincKernelSpec& o) const;
};

class SincKernelTable {
public:
    // Floats per lane group: one AVX-512 register, two AVX registers.
    static constexpr std::size_t kGroup = 16;

    // The interpolating kernel at a cutoff, and the decimating kernel for an
    // output/input ratio below kDecimateBelow with `phases` phases.
    static SincKernelSpec interpolating(double cutoff);
    static SincKernelSpec decimating(double ratio, std::size_t phases);
    static constexpr double kDecimateBelow = 0.9;
    // The short kernel of a first stage that brings the rate down to
    // `ratio` of its input ahead of a final decimation to `final_ratio` (both
    // of the first stage's input rate, final_ratio < ratio): it passes up to
    // the final output Nyquist frequency and rejects by `rejection_db`
    // everything that would fold back below it, from the stage's output rate
    // less the final output Nyquist frequency on. `phases`: the stage's
    // exact phases (1 for a ratio of 0.5).
    static SincKernelSpec first_stage(double ratio, double final_ratio, std::size_t phases, double rejection_db);
    // first_stage(0.5, final_ratio, 1, 110).
    static SincKernelSpec halving(double final_ratio);

    // Tables are shared between resamplers with the same spec.
    static std::shared_ptr<const SincKernelTable> get(const SincKernelSpec& spec);

    // A row holds, per group of 16 taps, the phase's kernel values followed
    // by the difference to the next phase, so that linear interpolation
    // between adjacent phases is one fused multiply-add per tap.
    std::size_t row_floats() const { return 2 * spec_.taps; }
    // Row of phase s (0 <= s < phases), 64-byte aligned.
    const float* row(std::size_t phase) const { return data_.get() + phase * row_floats(); }
    const SincKernelSpec& spec() const { return spec_; }

    // Kernel value of tap p at phase s, and the difference to phase s + 1.
    float value(std::size_t phase, std::size_t tap) const {
        return row(phase)[(tap / kGroup) * 2 * kGroup + tap % kGroup];
    }
    float delta(std::size_t phase, std::size_t tap) const {
        return row(phase)[(tap / kGroup) * 2 * kGroup + kGroup + tap % kGroup];
    }

    explicit SincKernelTable(const SincKernelSpec& spec);

private:
    struct AlignedFree {
        void operator()(float* p) const;
    };
    SincKernelSpec spec_;
    std::unique_ptr<float[], AlignedFree> data_;
};

}  // namespace tonvik
