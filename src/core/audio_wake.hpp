// Wakes one consumer thread when its producers changed something, at a cost
// the audio callback can pay: notify() is one atomic increment and one atomic
// load, plus one address wake (a futex on Linux, os_sync_wake_by_address_any
// on macOS) only while the consumer actually sleeps. It
// never blocks, allocates or locks. The consumer reads sequence() before it
// looks for work and waits past it only when it found none, so that nothing
// notified in between is missed.
#pragma once

#include <atomic>
#include <cstdint>

namespace tonvik {

class AudioWake {
public:
    uint32_t sequence() const noexcept { return sequence_.load(std::memory_order_seq_cst); }

    // Any thread, the audio callback included.
    void notify() noexcept {
        // Sequentially consistent on both sides: either this load sees the
        // consumer sleeping, or the consumer's check after announcing its
        // sleep sees the new sequence and does not sleep.
        sequence_.fetch_add(1, std::memory_order_seq_cst);
        if (sleeping_.load(std::memory_order_seq_cst) != 0) wake();
    }

    // One consumer thread: sleeps until sequence() differs from `seen` or
    // `timeout_ns` passes; true when it changed. Where the platform offers
    // no address wait, it sleeps in short slices instead.
    bool wait_past(uint32_t seen, int64_t timeout_ns) noexcept;

    // Whether the consumer is inside wait_past (for tests).
    bool sleeping() const noexcept { return sleeping_.load(std::memory_order_seq_cst) != 0; }

private:
    void wake() noexcept;
    // Sleeps at most `ns` while the sequence holds `seen`.
    void sleep_while(uint32_t seen, int64_t ns) noexcept;

    alignas(64) std::atomic<uint32_t> sequence_{0};
    std::atomic<uint32_t> sleeping_{0};
};

}  // namespace tonvik
