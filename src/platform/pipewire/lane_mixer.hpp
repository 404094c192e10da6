// Mixes the application streams a capture takes in separately ("lanes")
// into one signal: samples are summed and clamped to [-1, 1].
//
// All lanes are scheduled by the same PipeWire graph cycle, so each cycle
// brings one period of every running lane; the mixer emits as many frames
// as every lane has delivered. A lane that stops delivering (a paused
// stream) holds the others back for at most `lag` frames: beyond that the
// mixer emits anyway and the silent lane counts as silence. The optional
// clock lane (the capture of a device's output, whose content is ignored)
// keeps silence flowing while no application plays.
//
// Everything here runs on one thread (the PipeWire data thread); lanes are
// allocated elsewhere and attached or detached on that thread. Mixing never
// allocates, locks or blocks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace tonvik::pipewire {

class MixOutput {
public:
    virtual void write(std::span<const float> samples) noexcept = 0;
    // Samples a lane could not hold (its buffer was full).
    virtual void lost(uint64_t samples) noexcept = 0;

protected:
    ~MixOutput() = default;
};

class LaneMixer {
public:
    static constexpr size_t kMaxLanes = 64;
    static constexpr size_t kBlockFrames = 512;
    // Frames a lane may hold beyond the lag: the largest PipeWire period.
    static constexpr size_t kMaxPeriodFrames = 8192;

    class Lane {
    public:
        Lane(uint16_t channels, bool clock, size_t capacity_frames);
        bool clock() const { return clock_; }
        size_t buffered() const { return buffered_; }

    private:
        friend class LaneMixer;
        size_t append(const float* samples, size_t frames);  // frames stored
        void consume(size_t frames);

        uint16_t channels_;
        bool clock_;
        std::vector<float> ring_;
        size_t capacity_ = 0;  // frames
        size_t read_ = 0;      // frame index of the oldest buffered frame
        size_t buffered_ = 0;  // frames
    };

    LaneMixer(uint16_t channels, size_t lag_frames, MixOutput& output);

    // A lane for this mixer; allocate it off the data thread.
    std::unique_ptr<Lane> make_lane(bool clock) const;

    // On the data thread. attach() is false when the mixer has no free slot.
    bool attach(Lane* lane) noexcept;
    void detach(Lane* lane) noexcept;
    // Takes one callback's samples for a lane and emits what is ready.
    void push(Lane* lane, const float* samples, size_t count) noexcept;
    size_t lane_count() const { return count_; }

private:
    void emit() noexcept;

    uint16_t channels_;
    size_t lag_;
    MixOutput& output_;
    std::array<Lane*, kMaxLanes> lanes_{};
    size_t count_ = 0;
    std::vector<float> block_;
};

}  // namespace tonvik::pipewire
