#include "engine/engine_clock.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/clock.hpp"

namespace tonvik {
namespace {

class SteadyClock final : public EngineClock {
public:
    int64_t now_ns() override { return monotonic_now_ns(); }

    void sleep_until(int64_t deadline_ns, const std::atomic<bool>& abort) override {
        const int64_t remaining = deadline_ns - monotonic_now_ns();
        if (remaining <= 0) return;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(remaining);
        std::unique_lock lock(mutex_);
        cv_.wait_until(lock, deadline, [&] { return abort.load(); });
    }

    void wake_all() override {
        // Taking the mutex orders the abort flag's store before a sleeper's
        // check, so that no wake-up is lost.
        { std::lock_guard lock(mutex_); }
        cv_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
};

}  // namespace

std::shared_ptr<EngineClock> make_steady_clock() { return std::make_shared<SteadyClock>(); }

}  // namespace tonvik
