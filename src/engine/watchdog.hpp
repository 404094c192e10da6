// The watchdog ("tonvik-watchdog"): every 250 ms it reconciles a stream's
// backend event mailbox; after 2 s without processed audio it declares a
// stall and restarts the backend with a growing, jittered back-off.
//
// One thread serves every running stream that keeps time on the same clock
// (all of a process's real streams): each stream has its own schedule of
// rounds, exactly as a thread of its own would keep it, so that a process
// with many captures runs one watchdog thread and wakes once per 250 ms
// rather than once per stream. A round that blocks (a restart waiting for its
// platform) delays the other streams' rounds until it returns.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/thread_spawn.hpp"
#include "core/result.hpp"
#include "engine/shared_state.hpp"

namespace tonvik {

class WatchdogThread;

// A stream's place on its clock's watchdog thread.
class WatchdogRegistration {
public:
    WatchdogRegistration() = default;
    WatchdogRegistration(WatchdogRegistration&&) noexcept = default;
    WatchdogRegistration& operator=(WatchdogRegistration&& other) noexcept;
    ~WatchdogRegistration() { end(); }

    // Starts watching `shared` (first round 250 ms from now). Spawns the
    // clock's thread through `spawn` when none runs; the error is the
    // spawner's reason. `faulted` is set when a fault ended the stream's
    // rounds (the stream then fails with "capture worker panicked").
    static Result<WatchdogRegistration, std::string> watch(std::shared_ptr<SharedState> shared,
                                                          const base::ThreadSpawner& spawn,
                                                          std::shared_ptr<std::atomic<bool>> faulted);

    bool active() const { return thread_ != nullptr; }
    // Ends the stream's rounds, waiting for one in progress; the last stream
    // of a thread ends (and joins) it. Never called on the watchdog thread.
    void end();

private:
    std::shared_ptr<WatchdogThread> thread_;
    uint64_t id_ = 0;
};

// A duration drawn from [d - d/8, d + d/8) using `now_ns` as the only
// source of randomness.
int64_t jittered_backoff(int64_t d_ns, int64_t now_ns);

}  // namespace tonvik
