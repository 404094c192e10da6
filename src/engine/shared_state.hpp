// The state a stream shares with its intake and watchdog threads, and the
// rules for recording failures into it.
//
// Lock order, outermost first: drive.mutex -> backend_mutex -> control_mutex
// -> raw_mutex -> native_mutex / diagnostics_mutex / reported_overflow_mutex
// (drive.mutex is held only around an intake pass, which never takes the
// backend mutex, and is never taken with another mutex held). The events,
// cleanup, terminal, producer-slot and chunk-ring mutexes are innermost and
// never held while another listed mutex is taken.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/clock.hpp"
#include "core/backend.hpp"
#include "core/chunk_ring.hpp"
#include "core/diagnostics.hpp"
#include "core/error.hpp"
#include "core/event.hpp"
#include "core/raw_ring.hpp"
#include "core/audio_wake.hpp"
#include "engine/delivery_signal.hpp"

namespace tonvik {

inline constexpr int64_t kPtsBaseUnset = std::numeric_limits<int64_t>::min();

// The first terminal failure of a stream; never replaced.
class TerminalFailure {
public:
    // Stores `error` unless one is stored already; true when it was stored.
    bool store(const Error& error);
    std::optional<Error> get() const;
    bool failed() const { return failed_.load(); }

private:
    mutable std::mutex mutex_;
    std::optional<Error> error_;
    std::atomic<bool> failed_{false};
};

// One pass of a running intake loop, as a waiting reader runs it.
class IntakePass {
public:
    // Processes what the raw ring holds and delivers the finished chunks,
    // never the final pass; false once the stream failed terminally.
    virtual bool reader_pass() = 0;

protected:
    ~IntakePass() = default;
};

// Who runs the intake's passes. A reader waiting for chunks (registered as
// a reader of the intake wake) runs them itself as the capture callback
// wakes it, so that a chunk costs one thread's wake-up, not two (the intake
// thread's, then the reader's); meanwhile the intake thread stands by, woken
// by audio only while no reader waits, and by the end of the stream.
struct IntakeDrive {
    // Held for every pass, by whichever thread runs it.
    std::mutex mutex;
    // The running intake loop, under `mutex`; null while none runs.
    IntakePass* pass = nullptr;
    // The intake wake's sequence as read before the last pass of the running
    // loop (kNeverSwept: no such pass). While the sequence still holds it,
    // nothing was notified since that pass looked, and a reader need not
    // make another: an empty pass is this one comparison.
    static constexpr uint64_t kNeverSwept = UINT64_MAX;
    std::atomic<uint64_t> swept{kNeverSwept};
};

struct SharedState {
    SharedState(std::unique_ptr<CaptureBackend> backend, NativeFormat native, std::shared_ptr<base::Clock> clock);

    // The watchdog's time base; `wake` ends its sleep once the stream is ending.
    const std::shared_ptr<base::Clock> clock;
    base::WakeSignal wake;

    // --- consumer-facing queues and records ---
    std::mutex events_mutex;
    std::deque<Event> events;  // unbounded FIFO for the consumer
    std::mutex cleanup_mutex;
    std::vector<Error> cleanup_errors;  // in order, without duplicates
    TerminalFailure terminal;

    std::atomic<float> gain{1.0f};

    // --- the backend and its current raw ring ---
    std::mutex backend_mutex;
    std::unique_ptr<CaptureBackend> backend;
    std::mutex raw_mutex;
    std::optional<RawConsumer> raw;
    std::mutex native_mutex;
    NativeFormat native;
    std::mutex diagnostics_mutex;
    std::optional<CaptureDiagnostics> diagnostics;
    std::mutex reported_overflow_mutex;
    uint64_t reported_overflow = 0;
    std::atomic<uint64_t> epoch{0};           // bumped on every raw ring published
    std::atomic<int64_t> last_activity{0};    // clock time of the last processed audio

    // --- output producers, parked here while no intake thread runs ---
    std::mutex producer_mutex;
    std::optional<ChunkProducer> producer;
    std::mutex secondary_producer_mutex;
    std::optional<SecondaryChunkProducer> secondary_producer;
    std::mutex capture_producer_mutex;
    std::optional<ChunkProducer> capture_producer;

    // Output frames already numbered on each output.
    std::atomic<uint64_t> primary_frames{0};
    std::atomic<uint64_t> secondary_frames{0};
    std::atomic<uint64_t> capture_frames{0};

    // --- delivery ---
    std::mutex control_mutex;  // serializes pause/resume, polling, event reconciliation
    std::atomic<uint64_t> generation{0};
    std::atomic<int64_t> pts_base{kPtsBaseUnset};
    // Wakes the intake thread: notified by the capture callback (through
    // the RawSink) and by everything else the intake must act on (a new raw
    // ring, the final pass).
    const std::shared_ptr<AudioWake> intake_wake = std::make_shared<AudioWake>();
    // Raised after chunks were delivered and when the intake thread exits
    // (after a stop's final pass, or on a terminal failure); readers wait on it.
    DeliverySignal delivery;
    IntakeDrive drive;

    std::atomic<bool> backend_stopped{false};
    std::atomic<bool> capture_tap_enabled{false};
    std::atomic<bool> ending{false};
    std::atomic<bool> recovery_pending{false};
    std::atomic<bool> stop_requested{false};
    std::atomic<bool> discontinuity_pending{false};
    std::atomic<bool> paused{false};
    std::atomic<bool> denoise{false};

    void queue_event(Event event);
    std::optional<Event> pop_event();
    size_t queued_events();
    // Drops the `count` oldest queued events.
    void discard_oldest_events(size_t count);

    // Appends a cleanup failure once and queues it as a ShutdownError event.
    void record_cleanup(const Error& error);
    // A backend's stop failure: skipped when it is the terminal failure,
    // otherwise recorded with the Stop context.
    void record_backend_cleanup(const Error& error);
    std::vector<Error> cleanup_snapshot();
    size_t cleanup_count();
    void discard_oldest_cleanup(size_t count);

    // Records the first terminal failure (taking the control mutex) and
    // announces it; later failures are discarded silently.
    void fail_terminal(const Error& error);
    // The same with the control mutex already held by the caller.
    void fail_terminal_locked(const Error& error);
    void deny_permission(Permission permission, std::string detail);

    // Under the raw slot mutex: sets `ending`, clears `recovery_pending`;
    // then wakes the watchdog, the intake thread and waiting readers.
    void mark_ending();

    // The raw time of the first delivered chunk becomes the base; returns
    // `raw_pts` relative to it (saturating).
    int64_t relative_pts(int64_t raw_pts);
};

}  // namespace tonvik
