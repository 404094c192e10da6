// One capture session: owns one backend, the consumer ends of the output
// rings and two worker threads ("tonvik-intake", "tonvik-watchdog"). The
// consumer opens it, starts it, polls chunks and events without blocking
// (or waits for the next chunk), may pause, resume, change gain or switch
// the source, and finally stops it, which yields a shutdown report. Every
// method belongs to the one consumer thread unless it says otherwise; the
// workers share state through SharedState.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "core/backend.hpp"
#include "core/chunk_ring.hpp"
#include "core/error.hpp"
#include "core/event.hpp"
#include "base/clock.hpp"
#include "base/thread_spawn.hpp"
#include "core/types.hpp"
#include "engine/shared_state.hpp"
#include "engine/watchdog.hpp"

namespace tonvik {

// Seams for tests: the clock of the watchdog's supervision and the spawner
// of the worker threads. Empty members take the real ones.
struct StreamHooks {
    std::shared_ptr<base::Clock> clock;
    base::ThreadSpawner spawn;
};

// How a source switch treats the engine's integrated noise suppression.
enum class DenoiseMode : uint8_t { Keep, Off, On };

class Stream {
public:
    // Validates the configuration and the backend's native format; the
    // backend is dropped on failure. The stream is not started.
    static Result<std::unique_ptr<Stream>> open(StreamConfig config, std::unique_ptr<CaptureBackend> backend,
                                                StreamHooks hooks = {});

    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    // Stops the stream (discarding the result).
    ~Stream();

    // Adds the 48000 Hz stereo capture tap; only before the first start.
    Status enable_capture_tap();
    Status start();

    // Non-blocking reads. Nothing once the stream failed terminally.
    std::optional<AudioChunk> poll_chunk();
    std::optional<SecondaryChunk> poll_secondary();
    std::optional<AudioChunk> poll_capture();
    std::optional<Event> poll_event();

    // Waiting for chunks. delivery_sequence() changes whenever the intake
    // thread delivered chunks and when it ends (after a stop's final pass,
    // or on a terminal failure). Take it before polling; when the poll found
    // nothing, wait_for_delivery(seen, timeout) blocks until it changes
    // (true) or `timeout` passes (false). Both may be called from any thread.
    uint64_t delivery_sequence() const;
    bool wait_for_delivery(uint64_t seen, std::chrono::nanoseconds timeout) const;
    // Whether a reader is inside wait_for_delivery (it then runs the
    // intake's passes itself as audio arrives).
    bool reader_waiting() const;

    void pause();
    Status resume();
    bool is_paused() const;

    float gain() const;
    Status set_gain(float gain);
    // Integrated noise suppression on the intake thread: the primary output
    // (when it is 48000 Hz with one or two channels) and the capture tap are
    // denoised as their chunks go out, and the final pass delivers each
    // denoiser's tail as a last chunk of its own. Takes effect when the
    // intake thread next builds its normalizer (start, restart, switch).
    void set_denoise(bool enabled);

    NativeFormat native_format() const;
    uint64_t dropped_chunks() const;
    // Primary output frames numbered so far (delivered or discarded while
    // paused); continues across stop and start.
    uint64_t numbered_frames() const { return shared_->primary_frames.load(); }
    // The terminal failure, stopping the backend first if it still runs.
    std::optional<Error> terminal_error();

    // Stops once: backend, then workers; later calls return the same result.
    Status stop_checked();
    std::optional<ShutdownReport> shutdown_report() const;

    // Replaces the running source; formats, numbering and time base go on.
    // `mode` says what becomes of the integrated noise suppression.
    Status switch_source(const StreamConfig& config, DenoiseMode mode = DenoiseMode::Keep);
    // Replaces the running backend by an already built one.
    Status switch_backend(std::unique_ptr<CaptureBackend> backend, DenoiseMode mode);

    const StreamConfig& config() const { return config_; }
    bool started() const { return started_; }

private:
    Stream(StreamConfig config, std::shared_ptr<SharedState> shared, ChunkConsumer consumer,
           std::optional<SecondaryChunkConsumer> secondary_consumer, base::ThreadSpawner spawn);

    // Joins both workers, recording a faulted one as a cleanup error.
    void join_workers();

    StreamConfig config_;
    std::shared_ptr<SharedState> shared_;
    ChunkConsumer consumer_;
    std::optional<SecondaryChunkConsumer> secondary_consumer_;
    std::optional<ChunkConsumer> capture_consumer_;
    std::optional<ShutdownReport> report_;
    std::thread intake_;
    WatchdogRegistration watchdog_;
    std::shared_ptr<std::atomic<bool>> intake_faulted_;
    std::shared_ptr<std::atomic<bool>> watchdog_faulted_;
    base::ThreadSpawner spawn_;
    bool started_ = false;
};

}  // namespace tonvik
