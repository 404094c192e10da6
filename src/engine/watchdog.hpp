// The watchdog thread ("tonvik-watchdog"): every 250 ms it reconciles the
// backend's event mailbox; after 2 s without processed audio it declares a
// stall and restarts the backend with a growing, jittered back-off.
#pragma once

#include <cstdint>

#include "engine/shared_state.hpp"

namespace tonvik {

// The thread body. Contains its own faults: false when one ended it (the
// stream then fails with "capture worker panicked").
bool run_watchdog(SharedState& shared);

// A duration drawn from [d - d/8, d + d/8) using `now_ns` as the only
// source of randomness.
int64_t jittered_backoff(int64_t d_ns, int64_t now_ns);

// Sleeps `d_ns` on the stream's clock in slices of at most 50 ms; returns
// early once the stream is ending.
void sleep_interruptible(SharedState& shared, int64_t d_ns);

}  // namespace tonvik
