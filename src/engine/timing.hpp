// Fixed time limits and batch sizes of the engine's threads.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tonvik::timing {

inline constexpr int64_t kMs = 1'000'000;  // nanoseconds per millisecond

// Watchdog: one round every 250 ms; a stall after 2 s without processed
// audio; restart back-off from 250 ms doubling up to 5 s, slept in slices.
inline constexpr int64_t kWatchdogPeriodNs = 250 * kMs;
inline constexpr int64_t kStallAfterNs = 2000 * kMs;
inline constexpr int64_t kBackoffInitialNs = 250 * kMs;
inline constexpr int64_t kBackoffCapNs = 5000 * kMs;
inline constexpr int64_t kBackoffSliceNs = 50 * kMs;

// Backend mailbox: events handled per pass, passes of a final drain.
inline constexpr int kMailboxPassEvents = 64;
inline constexpr int kFinalDrainPasses = 64;

// Intake: the pause after an iteration that found nothing to do. While
// audio arrives the intake polls every 2 ms; after 100 ms without any
// audio it polls every 10 ms, so that a silent stream costs little CPU
// (a wake-up costs tens of microseconds on a virtual machine).
inline constexpr int64_t kIntakeIdleSleepNs = 2 * kMs;
inline constexpr int64_t kIntakeDeepIdleAfterNs = 100 * kMs;
inline constexpr int64_t kIntakeDeepIdleSleepNs = 10 * kMs;
// Samples taken from the raw ring per iteration (the ring's whole size).
inline constexpr std::size_t kIntakeScratchSamples = 48000;

// processes(): how long the caller waits for the enumeration.
inline constexpr int64_t kProcessEnumerationLimitMs = 3000;

}  // namespace tonvik::timing
