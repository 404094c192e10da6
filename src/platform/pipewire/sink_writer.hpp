// The end of a capture: writes samples into the stream's RawSink from the
// PipeWire data thread, until it is halted (after a terminal failure or a
// lost daemon nothing more is pushed). It also reports the audio the graph
// played that never arrived: missed cycles, and the time a restarted daemon
// was away before this capture resumed the previous one.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "core/backend.hpp"
#include "core/clock.hpp"
#include "platform/pipewire/capture_stream.hpp"
#include "platform/pipewire/lane_mixer.hpp"

namespace tonvik::pipewire {

class SinkWriter final : public FrameReceiver, public MixOutput {
public:
    // `resumes_from_ns`: when this capture continues one whose daemon went
    // away, the monotonic time its last audio ended; the time from there to
    // this capture's first audio is reported as lost.
    explicit SinkWriter(RawSink sink, std::optional<int64_t> resumes_from_ns = std::nullopt)
        : sink_(std::move(sink)), resume_from_ns_(resumes_from_ns.value_or(kNone)) {}

    void halt() { halted_.store(true, std::memory_order_release); }
    bool halted() const noexcept { return halted_.load(std::memory_order_acquire); }
    // Loop thread: the daemon answers again after it was lost.
    void request_reopen() { sink_.request_reopen(); }
    // The monotonic time at which the last pushed audio ended; none before
    // the first push.
    std::optional<int64_t> audio_end_ns() const {
        const int64_t end = audio_end_ns_.load(std::memory_order_acquire);
        return end == kNone ? std::nullopt : std::optional<int64_t>(end);
    }

    void on_frames(const float* samples, size_t count) noexcept override {
        push(std::span<const float>(samples, count));
    }
    void on_bad_buffer(BadBuffer kind, uint64_t samples) noexcept override {
        if (kind == BadBuffer::Corrupt) {
            sink_.record_corrupt_buffer(samples);
        } else {
            sink_.record_malformed_buffer(samples);
        }
    }
    void on_missed(uint64_t samples) noexcept override {
        if (!halted()) sink_.record_capture_gap(samples);
    }
    void write(std::span<const float> samples) noexcept override { push(samples); }
    void lost(uint64_t samples) noexcept override { sink_.record_callback_rejected(samples); }

private:
    static constexpr int64_t kNone = INT64_MIN;

    void push(std::span<const float> samples) noexcept {
        if (halted()) return;
        const int64_t now = monotonic_now_ns();
        if (resume_from_ns_ != kNone) {
            sink_.record_gap_before(resume_from_ns_, now, samples.size());
            resume_from_ns_ = kNone;
        }
        sink_.push(samples);
        audio_end_ns_.store(now, std::memory_order_release);
    }

    RawSink sink_;
    std::atomic<bool> halted_{false};
    int64_t resume_from_ns_;  // data thread only after the first push
    std::atomic<int64_t> audio_end_ns_{kNone};
};

// Feeds one lane of a mixer from its capture stream. Only the clock lane
// reports missed cycles: every lane of a capture runs in the same graph
// cycles, and an application lane that stops delivering may just be paused.
class LaneReceiver final : public FrameReceiver {
public:
    LaneReceiver(LaneMixer& mixer, LaneMixer::Lane& lane, SinkWriter& writer)
        : mixer_(mixer), lane_(lane), writer_(writer) {}

    void on_frames(const float* samples, size_t count) noexcept override {
        if (!writer_.halted()) mixer_.push(&lane_, samples, count);
    }
    void on_bad_buffer(BadBuffer kind, uint64_t samples) noexcept override { writer_.on_bad_buffer(kind, samples); }
    void on_missed(uint64_t samples) noexcept override {
        if (lane_.clock()) writer_.on_missed(samples);
    }
    bool counts_missed() const noexcept override { return lane_.clock(); }

private:
    LaneMixer& mixer_;
    LaneMixer::Lane& lane_;
    SinkWriter& writer_;
};

}  // namespace tonvik::pipewire
