// Plays a sine tone from the test process itself through a PipeWire output
// stream, so that tests can give one process several streams and exclude
// the calling process.
#pragma once

#include <chrono>
#include <memory>

namespace tonvik::pipewire::test {

class SelfPlayer {
public:
    // Starts playing to the default output device; check playing().
    SelfPlayer(double frequency, double amplitude);
    ~SelfPlayer();
    SelfPlayer(const SelfPlayer&) = delete;
    SelfPlayer& operator=(const SelfPlayer&) = delete;

    // Waits until the stream runs.
    bool wait_playing(std::chrono::milliseconds timeout);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tonvik::pipewire::test
