// One PipeWire capture stream (a Stream/Input/Audio node of ours) linked to
// a target: a device's output (a sink monitor), a microphone, or one
// application's output stream. It asks for interleaved f32 at a fixed rate
// and channel count and hands every buffer to a FrameReceiver on the
// realtime data thread, together with the frames the graph played while the
// stream missed its cycles. Create and destroy it with the loop lock held.
#pragma once

#include <cstdint>
#include <functional>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <pipewire/pipewire.h>

#include "core/result.hpp"
#include "core/types.hpp"
#include "platform/pipewire/connection.hpp"
#include "platform/pipewire/cycle_tracker.hpp"
#include "platform/pipewire/pod_format.hpp"

namespace tonvik::pipewire {

// Receives captured samples on the data thread. Implementations never
// allocate, lock or block.
class FrameReceiver {
public:
    enum class BadBuffer : uint8_t { Corrupt, Malformed };
    virtual void on_frames(const float* samples, size_t count) noexcept = 0;
    virtual void on_bad_buffer(BadBuffer kind, uint64_t samples) noexcept = 0;
    // Before the frames that follow: `samples` the graph played that never
    // reached this stream.
    virtual void on_missed(uint64_t samples) noexcept = 0;
    // Whether on_missed counts: only then does the stream hold a callback's
    // frames back until the next callback confirms a loss before them. A
    // receiver that ignores losses gets every frame at once.
    virtual bool counts_missed() const noexcept { return true; }

protected:
    ~FrameReceiver() = default;
};

struct CaptureTarget {
    std::string object;        // target.object: a node name or an object serial
    bool sink_output = false;  // capture what a sink plays rather than a source
};

class CaptureStream {
public:
    // Both run on the loop thread.
    struct Handlers {
        std::function<void(pw_stream_state state, const char* error)> on_state;
        std::function<void(const AudioFields& format)> on_format;
    };

    static Result<std::unique_ptr<CaptureStream>> connect(Connection& connection, const CaptureTarget& target,
                                                          NativeFormat format, FrameReceiver* receiver,
                                                          Handlers handlers);
    // Disconnects; once it returns the receiver is no longer called.
    ~CaptureStream();

    CaptureStream(const CaptureStream&) = delete;
    CaptureStream& operator=(const CaptureStream&) = delete;

    pw_stream_state state() const { return state_; }
    bool format_known() const { return format_known_; }
    const std::string& target() const { return target_; }

private:
    explicit CaptureStream(NativeFormat format) : channels_(format.channels), tracker_(format.sample_rate) {}
    static void on_state_changed(void* data, pw_stream_state old, pw_stream_state state, const char* error);
    static void on_param_changed(void* data, uint32_t id, const spa_pod* param);
    static void on_process(void* data);

    pw_stream* stream_ = nullptr;
    spa_hook listener_{};
    FrameReceiver* receiver_ = nullptr;
    uint32_t frame_bytes_ = 0;
    uint16_t channels_;
    // Data thread only, except `rebase_`, which the loop thread sets when
    // the stream stops streaming (a pause is not a loss).
    CycleTracker tracker_;
    std::atomic<bool> rebase_{false};
    // A callback's frames held back while the tracker waits for the next
    // callback to confirm a loss before them (allocated at connect).
    std::vector<float> held_;
    size_t held_samples_ = 0;
    Handlers handlers_;
    pw_stream_state state_ = PW_STREAM_STATE_UNCONNECTED;
    bool format_known_ = false;
    std::string target_;
};

// A hook for tests: called on the data thread when a process callback
// begins (true) and ends (false). Null by default.
using ProcessProbe = void (*)(bool entering);
void set_process_probe(ProcessProbe probe);

}  // namespace tonvik::pipewire
