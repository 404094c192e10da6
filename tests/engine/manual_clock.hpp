// A clock that only moves when the test steps it. The watchdog announces
// itself to it; a step waits until the watchdog waits with a deadline in the
// future, jumps to that deadline and waits until the watchdog has finished
// the work it woke up for.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <vector>

#include "base/clock.hpp"

namespace tonvik::test {

class ManualClock final : public base::Clock {
public:
    explicit ManualClock(int64_t start_ns = 0) : now_(start_ns) {}

    base::Instant now() const override { return base::Instant(now_.load()); }
    int64_t now_ns() const { return now_.load(); }

    bool wait_until(base::Instant deadline, base::WakeSignal& signal) override {
        std::multiset<int64_t>::iterator it;
        {
            std::lock_guard lock(mutex_);
            it = deadlines_.insert(deadline.count());
            signals_.push_back(&signal);
        }
        cv_.notify_all();
        // Reads only the atomic time: step() pokes the signal under mutex_.
        const bool notified = signal.wait_while([&] { return now_.load() < deadline.count(); });
        {
            std::lock_guard lock(mutex_);
            deadlines_.erase(it);
            signals_.erase(std::find(signals_.begin(), signals_.end(), &signal));
        }
        cv_.notify_all();
        return notified;
    }

    void expect_thread() override {
        std::lock_guard lock(mutex_);
        ++participants_;
    }
    void unexpect_thread() override { leave_current_thread(); }
    void leave_current_thread() override {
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
        now_.store(*deadlines_.begin());
        for (base::WakeSignal* s : signals_) s->poke();
        return wait_idle(lock) && participants_ != 0;
    }

    // Steps until the clock reads at least `target_ns`.
    void advance_to(int64_t target_ns) {
        while (now_.load() < target_ns && step()) {
        }
    }

    // Moves the time forward to `target_ns`, short of every sleeper's
    // deadline, without waking anyone.
    void jump_to(int64_t target_ns) {
        std::unique_lock lock(mutex_);
        wait_idle(lock);
        now_.store(target_ns);
    }

    // Steps `rounds` times.
    void steps(int rounds) {
        for (int i = 0; i < rounds && step(); ++i) {
        }
    }

private:
    // Every participant waits with a deadline still ahead (or none is
    // left). Gives up after a generous real-time limit so that a broken
    // engine fails the test instead of hanging it.
    bool wait_idle(std::unique_lock<std::mutex>& lock) {
        return cv_.wait_for(lock, std::chrono::seconds(30), [&] {
            return participants_ == 0 ||
                   (deadlines_.size() == static_cast<size_t>(participants_) && *deadlines_.begin() > now_.load());
        });
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::atomic<int64_t> now_;
    std::multiset<int64_t> deadlines_;
    std::vector<base::WakeSignal*> signals_;
    int participants_ = 0;
};

}  // namespace tonvik::test
