// An engine clock that only moves when the test steps it. The watchdog
// attaches to it; a step waits until the watchdog sleeps with a deadline in
// the future, jumps to that deadline and waits until the watchdog has
// finished the work it woke up for.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>

#include "engine/engine_clock.hpp"

namespace tonvik::test {

class ManualClock final : public EngineClock {
public:
    explicit ManualClock(int64_t start_ns = 0) : now_(start_ns) {}

    int64_t now_ns() override {
        std::lock_guard lock(mutex_);
        return now_;
    }

    void sleep_until(int64_t deadline_ns, const std::atomic<bool>& abort) override {
        std::unique_lock lock(mutex_);
        auto it = deadlines_.insert(deadline_ns);
        cv_.notify_all();
        cv_.wait(lock, [&] { return now_ >= deadline_ns || abort.load(); });
        deadlines_.erase(it);
        cv_.notify_all();
    }

    void wake_all() override {
        { std::lock_guard lock(mutex_); }
        cv_.notify_all();
    }

    void attach() override {
        std::lock_guard lock(mutex_);
        ++participants_;
    }

    void detach() override {
        {
            std::lock_guard lock(mutex_);
            --participants_;
        }
        cv_.notify_all();
    }

    // Moves to the earliest sleeper's deadline and waits until everyone is
    // asleep again. False when nobody sleeps on this clock any more.
    bool step() {
        std::unique_lock lock(mutex_);
        if (!wait_idle(lock) || participants_ == 0) return false;
        now_ = *deadlines_.begin();
        cv_.notify_all();
        return wait_idle(lock) && participants_ != 0;
    }

    // Steps until the clock reads at least `target_ns`.
    void advance_to(int64_t target_ns) {
        while (now_ns() < target_ns && step()) {
        }
    }

    // Steps `rounds` times.
    void steps(int rounds) {
        for (int i = 0; i < rounds && step(); ++i) {
        }
    }

private:
    // Every participant sleeps with a deadline still ahead (or none is
    // left). Gives up after a generous real-time limit so that a broken
    // engine fails the test instead of hanging it.
    bool wait_idle(std::unique_lock<std::mutex>& lock) {
        return cv_.wait_for(lock, std::chrono::seconds(30), [&] {
            return participants_ == 0 ||
                   (deadlines_.size() == static_cast<size_t>(participants_) && *deadlines_.begin() > now_);
        });
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    int64_t now_;
    std::multiset<int64_t> deadlines_;
    int participants_ = 0;
};

}  // namespace tonvik::test
