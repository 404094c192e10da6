// The bookkeeping one generation of the mix backend shares with its mixer
// thread: the primary failure, cleanup failures, events waiting for the
// consumer, coalesced losses and the clipping flag. It also gates the
// publication of mixed audio: once a primary failure is recorded, nothing
// more reaches the stream's sink.
#pragma once

#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "core/backend.hpp"
#include "core/error.hpp"
#include "core/event.hpp"
#include "core/loss.hpp"

namespace tonvik {

class Notices {
public:
    Notices() = default;
    Notices(const Notices&) = delete;
    Notices& operator=(const Notices&) = delete;

    // Records a runtime failure; the first one becomes the primary failure and
    // is announced once as a "terminalError" event.
    void fail(Error error);
    // Records a failure the caller reports itself (a start failure): it
    // becomes the primary failure if none exists, without an event.
    void retain_primary(Error error);
    // Records a cleanup failure and queues a "shutdownError" event for it.
    void cleanup(Error error);
    // Adds a loss, merging it with a pending loss of the same key.
    void loss(const AudioLoss& loss);
    // Queues an event drained from a child at stop.
    void queue_final(Event event);
    // Mixed audio was clamped; reported as one "clipped" event per poll.
    void set_clipped() { clipped_.store(true, std::memory_order_relaxed); }

    // Pushes mixed audio into the sink unless a primary failure exists.
    // Called by the mixer thread only; takes no lock.
    void publish(RawSink& sink, std::span<const float> samples);

    // A due "terminalError" event for the primary failure.
    std::optional<Event> take_terminal();
    // The next notice: terminal error, queued event, pending loss, "clipped".
    std::optional<Event> poll();
    // The primary failure and the cleanup failures, for the shutdown report.
    ShutdownReport report() const;

    // Read by the mixer loop every pass, without locking.
    bool failed() const { return failed_.load(std::memory_order_acquire); }

private:
    void record_primary(Error error, bool announce);

    std::atomic<bool> failed_{false};
    // Publication gate: a publish raises `publishing_` before it tests
    // `failed_`, and a failure raises `failed_` before it waits for
    // `publishing_` to drop, so after fail() returns no audio is published.
    std::atomic<bool> publishing_{false};
    std::atomic<bool> clipped_{false};

    mutable std::mutex mutex_;
    std::vector<Error> cleanup_;
    std::deque<Event> events_;
    std::vector<AudioLoss> losses_;
    std::optional<Error> primary_;
    bool terminal_pending_ = false;
};

// Adds two loss sizes where 0 means "unknown": unknown stays unknown, and a
// sum that does not fit is unknown too.
uint64_t merge_loss_samples(uint64_t a, uint64_t b);

}  // namespace tonvik
