// Runs the mixer's passes against two simulated children whose clocks
// differ, on a simulated clock, much faster than real time: the microphone
// delivers silence at exactly 48000 Hz, the system child a sine at
// 48000 Hz × (1 + ppm). Shared by the drift tests and the drift benchmark.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tonvik::test {

struct DriftScenario {
    double system_ppm = 0.0;  // system clock offset against the microphone clock
    double seconds = 600.0;   // simulated duration
    double sine_hz = 440.0;
    float amplitude = 0.5f;
    std::size_t mic_callback_frames = 480;
    std::size_t system_callback_frames = 512;
};

struct DriftFigures {
    uint64_t backlog_max_frames = 0;   // largest |mic backlog − system backlog| after a mixed pass
    uint64_t backlog_final_frames = 0;
    double ratio_final = 1.0;
    double ratio_min = 1.0;
    double ratio_max = 1.0;
    uint64_t fifo_overflow_losses = 0;  // mixFifoOverflow events
    uint64_t other_losses = 0;
    uint64_t mix_failures = 0;
    double max_jump = 0.0;    // largest sample-to-sample step of the mixed left channel
    double clean_jump = 0.0;  // the same for the clean sine
    uint64_t mic_frames = 0;        // produced by the microphone
    uint64_t published_frames = 0;  // published by the mixer
    std::vector<double> ratio_per_second;
};

DriftFigures simulate_drift(const DriftScenario& scenario);

}  // namespace tonvik::test
