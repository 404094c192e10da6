// Reads the system lane at a slowly steered rate so that both lane backlogs
// stay equal: the microphone is the master clock, and the system audio is
// resampled by linear interpolation with a read ratio that follows the
// smoothed backlog difference.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mix/sample_fifo.hpp"

namespace tonvik {

struct StitcherTuning {
    // A ratio update happens every 100 ms of consumed microphone audio.
    static constexpr uint64_t kUpdateSamples = 9600;
    static constexpr double kSmoothing = 0.1;
    // Ratio change per sample of backlog difference (microphone − system):
    // 0.0005 at 200 ms of difference.
    static constexpr double kErrorGain = -2.6041666666666667e-8;
    static constexpr double kMinRatio = 0.9995;
    static constexpr double kMaxRatio = 1.0005;
    static constexpr double kMaxStep = 2e-5;
};

struct LinearStitcher {
    double phase = 0.0;           // fractional read position into the system FIFO, in frames
    double ratio = 1.0;           // system frames consumed per output frame
    double smoothed_error = 0.0;  // smoothed backlog difference, in samples
    uint64_t since_update = 0;    // microphone samples consumed since the last ratio update

    // Output frames the system FIFO of `system_frames` frames can feed with
    // every read position inside it, limited to `mic_frames`.
    std::size_t stitchable_frames(std::size_t system_frames, std::size_t mic_frames) const;

    // Writes `frames` interpolated stereo frames read from `fifo` starting at
    // `phase` with step `ratio`, then removes the whole frames passed over and
    // keeps the fractional rest in `phase`. Every read position must lie
    // inside the FIFO.
    void pull(SampleFifo& fifo, std::size_t frames, float* out);

    // Accounts `mic_samples` of consumed microphone audio and, every
    // kUpdateSamples, steers the ratio from the backlogs left after the pass.
    void account(std::size_t mic_samples, std::size_t mic_backlog, std::size_t system_backlog);
};

}  // namespace tonvik
