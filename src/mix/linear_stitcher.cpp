#include "mix/linear_stitcher.hpp"

#include <algorithm>
#include <cmath>

namespace tonvik {

std::size_t LinearStitcher::stitchable_frames(std::size_t system_frames, std::size_t mic_frames) const {
    if (system_frames < 1) return 0;
    const double margin = static_cast<double>(system_frames - 1) - phase;
    if (margin < 0.0) return 0;
    const auto frames = static_cast<std::size_t>(std::floor(margin / ratio)) + 1;
    return std::min(frames, mic_frames);
}

void LinearStitcher::pull(SampleFifo& fifo, std::size_t frames, float* out) {
    const std::size_t available = fifo.size() / 2;
    const float* in = fifo.data();
    for (std::size_t i = 0; i < frames; ++i) {
        const double p = phase + ratio * static_cast<double>(i);
        const auto e = static_cast<std::size_t>(p);  // p >= 0: truncation is the floor
        const std::size_t k = std::min(available - 1, e + 1);
        const auto h = static_cast<float>(p - static_cast<double>(e));
        const float l0 = in[2 * e], r0 = in[2 * e + 1];
        out[2 * i] = l0 + (in[2 * k] - l0) * h;
        out[2 * i + 1] = r0 + (in[2 * k + 1] - r0) * h;
    }
    const double x = phase + ratio * static_cast<double>(frames);
    const std::size_t used = std::min(available, static_cast<std::size_t>(x));
    phase = x - static_cast<double>(used);
    fifo.consume(2 * used);
}

void LinearStitcher::account(std::size_t mic_samples, std::size_t mic_backlog, std::size_t system_backlog) {
    since_update += mic_samples;
    if (since_update < StitcherTuning::kUpdateSamples) return;
    since_update = 0;
    const double error = static_cast<double>(mic_backlog) - static_cast<double>(system_backlog);
    smoothed_error += (error - smoothed_error) * StitcherTuning::kSmoothing;
    const double target = std::clamp(1.0 + smoothed_error * StitcherTuning::kErrorGain, StitcherTuning::kMinRatio,
                                     StitcherTuning::kMaxRatio);
    ratio += std::clamp(target - ratio, -StitcherTuning::kMaxStep, StitcherTuning::kMaxStep);
}

}  // namespace tonvik
