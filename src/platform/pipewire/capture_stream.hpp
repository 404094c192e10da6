// A PipeWire capture stream (a Stream/Input/Audio node of ours) linked to a
// target: a device's output (a sink monitor), a microphone, or one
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
    // Before the frames of a callback: `samples` the graph played since the
    // previous callback that never reached this stream.
    virtual void on_missed(uint64_t samples) noexcept = 0;

protected:
    ~FrameReceiver() = default;
};

struct CaptureTarget {
    std::string object;        // target.object: a node name or an object serial
    bool sink_output = false;  // capture what a sink plays rather than a source
};

class SharedStream;

// A capture of a target through one PipeWire stream. Captures of the same
// target, format and connection share one PipeWire stream (one node in the
// graph, one process call per cycle) that hands each buffer to every
// capture's receiver; each capture keeps its own handlers and its own
// account of missed cycles. A stream that failed is never joined: the next
// capture of its target opens a new one.
class CaptureStream {
public:
    // Both run on the loop thread (a capture joining a running stream gets
    // the state and format so far during connect()).
    struct Handlers {
        std::function<void(pw_stream_state state, const char* error)> on_state;
        std::function<void(const AudioFields& format)> on_format;
    };

    static Result<std::unique_ptr<CaptureStream>> connect(Connection& connection, const CaptureTarget& target,
                                                          NativeFormat format, FrameReceiver* receiver,
                                                          Handlers handlers);
    // Leaves the shared stream (disconnecting it when this was its last
    // capture); once it returns the receiver is no longer called.
    ~CaptureStream();

    CaptureStream(const CaptureStream&) = delete;
    CaptureStream& operator=(const CaptureStream&) = delete;

    pw_stream_state state() const;
    bool format_known() const;
    const std::string& target() const { return target_; }

private:
    friend class SharedStream;
    CaptureStream(FrameReceiver* receiver, NativeFormat format, Handlers handlers, std::string target)
        : receiver_(receiver), channels_(format.channels), tracker_(format.sample_rate),
          handlers_(std::move(handlers)), target_(std::move(target)) {}

    // Data thread: the start of a cycle (the graph clock's position, or
    // nothing when it cannot be read) and one buffer's data.
    void begin_cycle(const pw_time* time) noexcept;
    void deliver(const spa_data& d, uint32_t offset, uint32_t size) noexcept;

    SharedStream* shared_ = nullptr;
    FrameReceiver* receiver_;
    uint16_t channels_;
    // Data thread only, except `rebase_`, which the loop thread sets when
    // the stream stops streaming (a pause is not a loss).
    CycleTracker tracker_;
    std::atomic<bool> rebase_{false};
    Handlers handlers_;
    std::string target_;
};

// A hook for tests: called on the data thread when a process callback
// begins (true) and ends (false). Null by default.
using ProcessProbe = void (*)(bool entering);
void set_process_probe(ProcessProbe probe);

}  // namespace tonvik::pipewire
