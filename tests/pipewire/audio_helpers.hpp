// Test audio for the PipeWire tests: tone files, players (pw-play child
// processes), a collector draining what a backend captured, and tone
// measurement.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/backend.hpp"

namespace tonvik::pipewire::test {

// A 48000 Hz stereo float WAV file of a sine tone, in a temporary directory.
std::string tone_file(double frequency, double amplitude, double seconds);

// A pw-play child process; killed and reaped when destroyed.
class Player {
public:
    // `target`: a node name or serial for --target; empty: the default.
    explicit Player(const std::string& file, const std::string& target = "");
    ~Player();
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0; }
    // SIGKILL without reaping: the process stays a zombie until the destructor.
    void kill_now();

private:
    pid_t pid_ = -1;
};

// Waits until the pid owns a running output stream in the graph.
bool wait_until_playing(pid_t pid, std::chrono::milliseconds timeout);

// A started backend and the consumer end of its raw ring.
class Capture {
public:
    explicit Capture(std::unique_ptr<CaptureBackend> backend);
    ~Capture();

    Result<void> start();
    // Drains for `duration`, appending to samples().
    void collect(std::chrono::milliseconds duration);
    // Drains until at least `frames` frames arrived or `timeout` passed.
    bool collect_frames(size_t frames, std::chrono::milliseconds timeout);
    Result<void> stop();

    CaptureBackend& backend() { return *backend_; }
    const std::vector<float>& samples() const { return samples_; }
    size_t frames() const { return samples_.size() / 2; }
    void clear() { samples_.clear(); }

private:
    void drain();

    std::unique_ptr<CaptureBackend> backend_;
    std::unique_ptr<RawConsumer> consumer_;
    std::vector<float> samples_;
    bool started_ = false;
};

// The amplitude of a sine at `frequency` in the left channel of the last
// `seconds` of interleaved stereo 48 kHz samples (Hann-windowed DFT bin).
double tone_amplitude(const std::vector<float>& stereo, double frequency, double seconds);
// The RMS of the left channel over the same window.
double tail_rms(const std::vector<float>& stereo, double seconds);
// Peak absolute sample value.
float peak(const std::vector<float>& samples);

double to_db(double ratio);

}  // namespace tonvik::pipewire::test
