// The engine's side of the raw ring: reading it under the raw slot mutex,
// turning overflow and rejected callback buffers into losses, and
// publishing the ring of a freshly started backend.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/diagnostics.hpp"
#include "core/loss.hpp"
#include "core/raw_ring.hpp"
#include "engine/shared_state.hpp"

namespace tonvik {

// Why a backend was (re)started: the first start, a watchdog restart, or a
// source switch (and its rollback).
enum class OpenMode : uint8_t { Initial = 0, Restart = 1, Switch = 2 };

// What one locked read of the raw slot yields.
struct RawSnapshot {
    Result<std::vector<AudioLoss>> losses = std::vector<AudioLoss>{};
    uint64_t epoch = 0;
    NativeFormat native;
    // The popped samples: in the ring itself while `read` holds them (the
    // usual case, released once they are pushed on), or copied into the
    // scratch buffer when they wrap past the ring's end.
    std::span<const float> audio;
    RawRead read;
    uint64_t overflow = 0;
    bool denoise = false;
    bool recovery_pending = false;
    bool discontinuity_pending = false;
};

// Pops up to `max` samples (max <= scratch.size()), in place or through
// `scratch`; with `max` 0 nothing is popped, no loss is computed and no
// flag is consumed.
RawSnapshot snapshot_raw(SharedState& shared, std::span<float> scratch, size_t max);

// With the raw slot mutex held: the diagnostics' losses (corrupt,
// malformed, rejected), then the raw overflow not yet reported.
Result<std::vector<AudioLoss>> capture_losses_locked(SharedState& shared, const RawConsumer& raw,
                                                    NativeFormat native);

// Reports what a backend left in a ring that was never published (its start
// failed): the diagnostics' losses, and the whole overflow total.
void drain_unpublished_capture(SharedState& shared, const RawConsumer& raw, const CaptureDiagnostics& diagnostics,
                               NativeFormat native);

// With the raw slot mutex held: reports the previous ring's losses, then
// installs the new ring, diagnostics and native format and advances the
// epoch, marking the next chunks as recovered (restart) or discontinuous
// (switch).
void publish_raw_locked(SharedState& shared, RawConsumer raw, CaptureDiagnostics diagnostics, NativeFormat native,
                        OpenMode mode);

// Queues each loss as an AudioLoss event, in order.
void queue_losses(SharedState& shared, const std::vector<AudioLoss>& losses);

}  // namespace tonvik
