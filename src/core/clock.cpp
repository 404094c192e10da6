#include "core/clock.hpp"

#include <chrono>

namespace tonvik {

int64_t monotonic_now_ns() {
    using Clock = std::chrono::steady_clock;
    static const Clock::time_point base = Clock::now();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - base).count();
}

int64_t ClockNormalizer::normalize(int64_t native_ns) {
    if (!origin_) {
        origin_ = Origin{native_ns, monotonic_now_ns()};
        return origin_->monotonic_ns;
    }
    // Wrapping arithmetic, done in unsigned to stay defined.
    return static_cast<int64_t>(static_cast<uint64_t>(native_ns) - static_cast<uint64_t>(origin_->native_ns) +
                                static_cast<uint64_t>(origin_->monotonic_ns));
}

}  // namespace tonvik
