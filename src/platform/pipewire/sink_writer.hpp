// The end of a capture: writes samples into the stream's RawSink from the
// PipeWire data thread, until it is halted (after a terminal failure or a
// lost daemon nothing more is pushed).
#pragma once

#include <atomic>

#include "core/backend.hpp"
#include "platform/pipewire/capture_stream.hpp"
#include "platform/pipewire/lane_mixer.hpp"

namespace tonvik::pipewire {

class SinkWriter final : public FrameReceiver, public MixOutput {
public:
    explicit SinkWriter(RawSink sink) : sink_(std::move(sink)) {}

    void halt() { halted_.store(true, std::memory_order_release); }
    bool halted() const noexcept { return halted_.load(std::memory_order_acquire); }

    void on_frames(const float* samples, size_t count) noexcept override {
        if (!halted()) sink_.push(std::span<const float>(samples, count));
    }
    void on_bad_buffer(BadBuffer kind, uint64_t samples) noexcept override {
        if (kind == BadBuffer::Corrupt) {
            sink_.record_corrupt_buffer(samples);
        } else {
            sink_.record_malformed_buffer(samples);
        }
    }
    void write(std::span<const float> samples) noexcept override {
        if (!halted()) sink_.push(samples);
    }
    void lost(uint64_t samples) noexcept override { sink_.record_callback_rejected(samples); }

private:
    RawSink sink_;
    std::atomic<bool> halted_{false};
};

// Feeds one lane of a mixer from its capture stream.
class LaneReceiver final : public FrameReceiver {
public:
    LaneReceiver(LaneMixer& mixer, LaneMixer::Lane& lane, SinkWriter& writer)
        : mixer_(mixer), lane_(lane), writer_(writer) {}

    void on_frames(const float* samples, size_t count) noexcept override {
        if (!writer_.halted()) mixer_.push(&lane_, samples, count);
    }
    void on_bad_buffer(BadBuffer kind, uint64_t samples) noexcept override { writer_.on_bad_buffer(kind, samples); }

private:
    LaneMixer& mixer_;
    LaneMixer::Lane& lane_;
    SinkWriter& writer_;
};

}  // namespace tonvik::pipewire
