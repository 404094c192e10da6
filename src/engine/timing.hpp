// Fixed time limits and batch sizes of the engine's threads.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tonvik::timing {

inline constexpr int64_t kMs = 1'000'000;  // nanoseconds per millisecond

// Watchdog: one round every 250 ms; a stall after 2 s without processed
// audio; restart back-off from 250 ms doubling up to 5 s (the stream's next
// round waits that much longer).
inline constexpr int64_t kWatchdogPeriodNs = 250 * kMs;
inline constexpr int64_t kStallAfterNs = 2000 * kMs;
inline constexpr int64_t kBackoffInitialNs = 250 * kMs;
inline constexpr int64_t kBackoffCapNs = 5000 * kMs;

// Backend mailbox: events handled per pass, passes of a final drain.
inline constexpr int kMailboxPassEvents = 64;
inline constexpr int kFinalDrainPasses = 64;

// Intake: it sleeps until the capture callback (or a stop, or a new raw
// ring) wakes it, so that it runs once per audio period; without a wake it
// makes a pass every 100 ms anyway, in case a change came without one.
inline constexpr int64_t kIntakeFallbackWakeNs = 100 * kMs;
// While a reader waits for chunks it runs the intake's passes and the audio
// does not wake the intake thread, which then looks by itself only once a
// second (audio that comes once no reader waits wakes it again).
inline constexpr int64_t kIntakeStandbyWakeNs = 1000 * kMs;
// A reader's wait runs the intake's passes for at most a day at a time
// (the caller's wait goes on), so that the deadline cannot overflow.
inline constexpr int64_t kReaderWaitLimitNs = 24 * 3600 * 1000 * kMs;
// Samples taken from the raw ring per iteration (the ring's whole size).
inline constexpr std::size_t kIntakeScratchSamples = 48000;

// processes(): how long the caller waits for the enumeration.
inline constexpr int64_t kProcessEnumerationLimitMs = 3000;

}  // namespace tonvik::timing
