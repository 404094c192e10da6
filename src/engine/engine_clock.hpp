// The time base of the engine's supervision: stall detection, restart
// back-off and the watchdog's rounds all read and sleep through this
// interface, so that a test can run them on a clock it steps by hand.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace tonvik {

class EngineClock {
public:
    virtual ~EngineClock() = default;

    // Nanoseconds on a monotonic time line.
    virtual int64_t now_ns() = 0;
    // Sleeps until now_ns() >= deadline_ns, or returns early once `abort`
    // reads true (checked again after every wake_all()).
    virtual void sleep_until(int64_t deadline_ns, const std::atomic<bool>& abort) = 0;
    // Wakes every sleeper so that it re-checks its abort flag.
    virtual void wake_all() = 0;

    // A thread that sleeps on this clock for its whole life (the watchdog)
    // announces itself before it is spawned and leaves when it ends, so
    // that a hand-stepped clock knows whom to wait for.
    virtual void attach() {}
    virtual void detach() {}
};

// A clock over monotonic_now_ns() that really sleeps. Each call returns a
// new instance (its sleepers are woken only by its own wake_all()).
std::shared_ptr<EngineClock> make_steady_clock();

}  // namespace tonvik
