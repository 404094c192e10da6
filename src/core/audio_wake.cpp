#include "core/audio_wake.hpp"

#include <algorithm>
#include <chrono>
#include <climits>
#include <thread>

#include "core/clock.hpp"

#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>
#elif defined(__APPLE__)
#include <os/os_sync_wait_on_address.h>
#endif

namespace tonvik {

#if defined(__linux__)
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "the futex word is the atomic itself");

void AudioWake::wake(std::atomic<uint32_t>& word) noexcept {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

// Returns at once when the word no longer holds `seen`; spurious returns and
// signals just go round again in wait_past.
void AudioWake::sleep_while(std::atomic<uint32_t>& word, uint32_t seen, int64_t ns) noexcept {
    timespec relative{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen, &relative, nullptr, 0);
}
#elif defined(__APPLE__)
// macOS 14.4's address wait, the same compare-and-wait as the futex: the
// wake is one system call that never blocks and is made only while a
// thread sleeps.
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "the wait word is the atomic itself");

void AudioWake::wake(std::atomic<uint32_t>& word) noexcept {
    (void)os_sync_wake_by_address_all(&word, sizeof(uint32_t), OS_SYNC_WAKE_BY_ADDRESS_NONE);
}

// Returns at once when the word no longer holds `seen`; timeouts, signals
// and spurious returns just go round again in wait_past.
void AudioWake::sleep_while(std::atomic<uint32_t>& word, uint32_t seen, int64_t ns) noexcept {
    (void)os_sync_wait_on_address_with_timeout(&word, seen, sizeof(uint32_t), OS_SYNC_WAIT_ON_ADDRESS_NONE,
                                               OS_CLOCK_MACH_ABSOLUTE_TIME, static_cast<uint64_t>(ns));
}
#else
// No address wait here: the sequence is polled every 2 ms, as often as the
// audio period of a low-latency device.
void AudioWake::wake(std::atomic<uint32_t>&) noexcept {}

void AudioWake::sleep_while(std::atomic<uint32_t>&, uint32_t, int64_t ns) noexcept {
    std::this_thread::sleep_for(std::chrono::nanoseconds(std::min<int64_t>(ns, 2'000'000)));
}
#endif

bool AudioWake::wait_on(std::atomic<uint32_t>& word, std::atomic<uint32_t>& sleeping, uint32_t seen,
                        int64_t timeout_ns) noexcept {
    const int64_t deadline = monotonic_now_ns() + std::max<int64_t>(timeout_ns, 0);
    sleeping.fetch_add(1, std::memory_order_seq_cst);
    bool woken = false;
    for (;;) {
        if (word.load(std::memory_order_seq_cst) != seen) {
            woken = true;
            break;
        }
        const int64_t left = deadline - monotonic_now_ns();
        if (left <= 0) break;
        sleep_while(word, seen, left);
    }
    sleeping.fetch_sub(1, std::memory_order_seq_cst);
    return woken || word.load(std::memory_order_seq_cst) != seen;
}

bool AudioWake::wait_past(uint32_t seen, int64_t timeout_ns) noexcept {
    return wait_on(sequence_, sleeping_, seen, timeout_ns);
}

bool AudioWake::standby_past(uint32_t seen, int64_t timeout_ns) noexcept {
    return wait_on(standby_, standby_sleeping_, seen, timeout_ns);
}

}  // namespace tonvik
